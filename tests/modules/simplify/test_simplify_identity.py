"""Output identity of the passes: every (mesh, options) case must give byte for byte the mesh whose digest was taken
from the build before the simplifier was reworked for speed. A changed digest means a collapse changed.

The meshes are made from a seed with exactly rounded operations only (uniform random numbers, + - * / and
square roots), so that they come out the same on every machine. To take the digests again from a build:
    PYTHONPATH=<build>/python /usr/bin/python3 tests/modules/simplify/test_simplify_identity.py --write
"""
import hashlib
import json
import os
import sys

import numpy as np
import pytest

import simplify_meshes as meshes

DIGESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "simplify_digests.json")


def open_sheet(n=110, seed=11):
    """A curved open sheet with holes: a grid of 2 n^2 triangles bent along a polynomial, about 6% of its
    triangles dropped at random, so that it has an outer border and many inner ones."""
    vertices, faces = meshes.grid(n)
    rng = np.random.default_rng(seed)
    x, y = vertices[:, 0], vertices[:, 1]
    vertices[:, 2] = 0.3 * x * (1 - x) * y - 0.2 * y * y * x + 0.002 * (rng.random(len(x)) - 0.5)
    return vertices, faces[rng.random(len(faces)) >= 0.06]


def soup(seed=3):
    """Degenerate and non-manifold input: a sphere with doubled and flipped faces, repeated corners, coincident
    points and a patch of zero-area triangles, so that NaN normals and errors take part."""
    vertices, faces = meshes.scan(12, seed, noise=0.01)
    rng = np.random.default_rng(seed + 1)
    extra = faces[rng.integers(0, len(faces), 40)]
    repeated = faces[rng.integers(0, len(faces), 10)].copy()
    repeated[:, 2] = repeated[:, 0]
    coincident = np.repeat(vertices[:5], 2, axis=0)
    base = len(vertices)
    flat = base + np.array([[0, 1, 2], [2, 3, 4], [4, 5, 6], [6, 7, 8], [1, 3, 9]], dtype=np.int32)
    vertices = np.concatenate([vertices, coincident])
    return vertices, np.concatenate([faces, extra[:, ::-1], extra, repeated, flat]).astype(np.int32)


def shuffled_sheet(seed=13, n=110):
    """The open sheet with its vertices and triangles in random order and unused vertices among them, as a mesh
    whose numbering says nothing about where things lie: corners of one triangle far apart in the table."""
    vertices, faces = open_sheet(n)
    rng = np.random.default_rng(seed)
    vertices = np.concatenate([vertices, rng.random((40, 3))])
    order = rng.permutation(len(vertices))  # order[k]: the old vertex that comes k-th
    new_index = np.empty(len(vertices), dtype=np.int64)
    new_index[order] = np.arange(len(vertices))
    return vertices[order], new_index[faces][rng.permutation(len(faces))].astype(np.int32)


MESHES = {
    "scan": meshes.scan,
    "subdivided": lambda: meshes.midpoint_subdivided(*meshes.scan(14, seed=5), 2),
    "open sheet": open_sheet,
    "soup": soup,
    "shuffled sheet": shuffled_sheet,
}

# Above 131,072 triangles the sweep loads the records of the candidates ahead of their trials, also of candidates
# that earlier collapses deleted or changed before their turn; the results must not differ.
LARGE_MESHES = {
    "large subdivided": lambda: meshes.midpoint_subdivided(*meshes.scan(30, seed=5), 2),
    "large shuffled sheet": lambda: shuffled_sheet(seed=17, n=280),
}
LARGE_OPTIONS = ["defaults to 10%", "update every iteration"]

# (name, method, keyword arguments); a target_count below 1 is a fraction of the input's triangles.
OPTIONS = [
    ("defaults to 10%", "simplify_mesh", {"target_count": 0.1}),
    ("update every iteration", "simplify_mesh", {"target_count": 0.1, "update_rate": 1, "aggressiveness": 8.0}),
    ("slow threshold, 25%", "simplify_mesh", {"target_count": 0.25, "update_rate": 3, "aggressiveness": 5.0}),
    ("iteration limit", "simplify_mesh", {"target_count": 0.02, "max_iterations": 7}),
    ("alpha and K", "simplify_mesh", {"target_count": 0.1, "alpha": 1e-7, "K": 1}),
    ("negative rate", "simplify_mesh", {"target_count": 0.05, "update_rate": -2, "aggressiveness": 9.0}),
    ("borders free", "simplify_mesh", {"target_count": 0.1, "preserve_border": False}),
    ("lossless switch", "simplify_mesh", {"target_count": 0, "lossless": True, "threshold_lossless": 1e-4,
                                          "max_iterations": 6}),
    ("lossless switch, borders free", "simplify_mesh", {"target_count": 0, "lossless": True,
                                                        "threshold_lossless": 1e-3, "max_iterations": 4,
                                                        "preserve_border": False}),
    ("lossless pass", "simplify_mesh_lossless", {"max_iterations": 12}),
    ("lossless pass, borders kept", "simplify_mesh_lossless", {"epsilon": 1e-5, "max_iterations": 8,
                                                               "preserve_border": True}),
    ("two passes", "twice", {"target_count": 0.3}),
    # More iterations than the triangles' marks of a collapse can tell apart: they are cleared on the way.
    ("many slow iterations", "simplify_mesh", {"target_count": 0.05, "aggressiveness": 1.5, "alpha": 1e-10, "K": 1,
                                               "max_iterations": 700, "update_rate": 300}),
]


def digest(vertices, faces, method, arguments):
    """sha256 of the bytes of the vertex, face and normal arrays that the pass leaves."""
    from dorvane.Simplify import Simplify

    arguments = dict(arguments, verbose=False)
    if "target_count" in arguments and arguments["target_count"] < 1:
        arguments["target_count"] = int(len(faces) * arguments["target_count"])
    s = Simplify()
    s.setMesh(vertices, faces)
    if method == "twice":
        s.simplify_mesh(**arguments)
        arguments["target_count"] //= 3
        s.simplify_mesh(**arguments)
    else:
        getattr(s, method)(**arguments)
    h = hashlib.sha256()
    for array in s.getMesh():
        h.update(np.ascontiguousarray(array).tobytes())
    return h.hexdigest()


def case_key(mesh, option):
    return "%s / %s" % (mesh, option)


@pytest.fixture(scope="module")
def stored():
    with open(DIGESTS) as f:
        return json.load(f)


@pytest.fixture(scope="module", params=sorted(MESHES))
def mesh(request):
    return request.param, MESHES[request.param]()


def test_every_option_set_gives_the_stored_mesh(mesh, stored):
    name, (vertices, faces) = mesh
    changed = [option for option, method, arguments in OPTIONS
               if digest(vertices, faces, method, arguments) != stored[case_key(name, option)]]
    assert changed == [], "output changed on %s for: %s" % (name, ", ".join(changed))


@pytest.mark.parametrize("name", sorted(LARGE_MESHES))
def test_large_tables_give_the_stored_mesh(name, stored):
    vertices, faces = LARGE_MESHES[name]()
    assert len(faces) > 131072
    changed = [option for option, method, arguments in OPTIONS if option in LARGE_OPTIONS and
               digest(vertices, faces, method, arguments) != stored[case_key(name, option)]]
    assert changed == [], "output changed on %s for: %s" % (name, ", ".join(changed))


def test_the_meshes_are_what_the_digests_were_taken_from():
    # The inputs themselves, so that a change of the generators is not mistaken for a change of the passes.
    with open(DIGESTS) as f:
        inputs = json.load(f)["inputs"]
    for name, make in list(MESHES.items()) + list(LARGE_MESHES.items()):
        vertices, faces = make()
        h = hashlib.sha256(vertices.tobytes() + faces.tobytes()).hexdigest()
        assert h == inputs[name], name


def _write():
    table = {"inputs": {}}
    for name, make in sorted(list(MESHES.items()) + list(LARGE_MESHES.items())):
        vertices, faces = make()
        table["inputs"][name] = hashlib.sha256(vertices.tobytes() + faces.tobytes()).hexdigest()
        for option, method, arguments in OPTIONS:
            if name in LARGE_MESHES and option not in LARGE_OPTIONS:
                continue
            table[case_key(name, option)] = digest(vertices, faces, method, arguments)
            print(case_key(name, option), len(faces), table[case_key(name, option)][:16])
    with open(DIGESTS, "w") as f:
        json.dump(table, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    _write()
