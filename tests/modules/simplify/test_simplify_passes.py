"""The edge-collapse passes seen through dorvane.Simplify: quality, topology, borders and the pass schedules."""
import logging
import re

import numpy as np
import pytest

from dorvane.Simplify import Simplify

import simplify_meshes as meshes


def simplified(vertices, faces, method="simplify_mesh", **arguments):
    s = Simplify()
    s.setMesh(vertices, faces)
    getattr(s, method)(**arguments)
    return s.getMesh()


@pytest.fixture
def dorvane_debug(caplog):
    caplog.set_level(logging.DEBUG, logger="dorvane")
    return caplog


def dorvane_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "dorvane"]


def border_vertices(faces):
    """Indices of the vertices on edges that only one triangle holds."""
    edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
    unique, counts = np.unique(edges, axis=0, return_counts=True)
    return np.unique(unique[counts == 1])


@pytest.fixture(scope="module")
def bumpy_sphere():
    """About 100,000 triangles of a closed sphere-like surface."""
    return meshes.cube_sphere(91, amplitude=0.1)


def test_sphere_to_ten_percent_stays_closed_manifold_and_close_to_the_surface(bumpy_sphere, rng):
    vertices, faces = bumpy_sphere
    assert len(faces) == 99372 and meshes.closed_manifold_problems(faces, len(vertices)) == []
    target = len(faces) // 10
    v, f, n = simplified(vertices, faces, target_count=target, verbose=False)

    assert target - 2 <= len(f) <= target
    assert meshes.closed_manifold_problems(f, len(v)) == []
    edges = 3 * len(f) // 2
    assert len(v) - edges + len(f) == 2  # still a sphere

    # Both ways: points on the result to the original surface, and the original vertices to the result.
    forward = meshes.distances_to_mesh(meshes.surface_samples(v, f, 2, rng), vertices, faces, candidates=8)
    backward = meshes.distances_to_mesh(vertices[rng.permutation(len(vertices))[:20000]], v, f, candidates=8)
    for d in (forward, backward):
        assert d.max() < 0.02 and d.mean() < 0.002, (d.max(), d.mean())
    # Consistently outwards, and no triangle turned over.
    assert (np.einsum("ij,ij->i", meshes.triangle_normals(v, f), v[f].mean(axis=1)) > 0).all()

    # Each normal read back is that of an original triangle at the start of the pass, even where corners moved.
    from scipy.spatial import cKDTree

    distance, _ = cKDTree(meshes.triangle_normals(vertices, faces)).query(n)
    assert distance.max() < 1e-12
    assert np.abs(n - meshes.triangle_normals(v, f)).max() > 1e-3


def test_a_closed_mesh_ignores_preserve_border():
    vertices, faces = meshes.cube_sphere(20, amplitude=0.1)
    kept = simplified(vertices, faces, target_count=500, verbose=False, preserve_border=True)
    free = simplified(vertices, faces, target_count=500, verbose=False, preserve_border=False)
    for a, b in zip(kept, free):
        np.testing.assert_array_equal(a, b)


def test_preserve_border_keeps_every_border_vertex_of_an_open_mesh():
    vertices, faces = meshes.grid(30)
    vertices[:, 2] = 0.1 * np.sin(3 * vertices[:, 0]) * np.cos(2 * vertices[:, 1])  # curved, so errors differ
    ring = vertices[border_vertices(faces)]
    v, f, _ = simplified(vertices, faces, target_count=300, verbose=False, preserve_border=True)
    assert len(f) <= 300
    result_ring = v[border_vertices(f)]
    assert len(result_ring) == len(ring)
    np.testing.assert_array_equal(np.unique(result_ring, axis=0), np.unique(ring, axis=0))


def test_lossless_keeps_a_flat_grid_flat_and_with_preserved_borders_its_outline(dorvane_debug):
    vertices, faces = meshes.grid(20)
    area = meshes.triangle_areas(vertices, faces).sum()
    v, f, n = simplified(vertices, faces, method="simplify_mesh_lossless", preserve_border=True)
    assert len(f) < len(faces) // 4
    assert (v[:, 2] == 0).all() and (n == [0.0, 0.0, 1.0]).all()
    assert meshes.triangle_areas(v, f).sum() == pytest.approx(area, rel=1e-12)
    ring = border_vertices(f)
    np.testing.assert_array_equal(np.unique(v[ring], axis=0), np.unique(vertices[border_vertices(faces)], axis=0))
    # Not one triangle turned over.
    assert (meshes.triangle_normals(v, f)[:, 2] > 0).all()
    messages = dorvane_messages(dorvane_debug)
    assert messages[0] == "lossless iteration 0\n"
    assert [int(m.split()[2]) for m in messages[:-1]] == list(range(len(messages) - 1))

    # With the default the border edges may collapse too (border vertices go to midpoints): still flat.
    v, f, n = simplified(vertices, faces, method="simplify_mesh_lossless", verbose=False)
    assert (v[:, 2] == 0).all() and (meshes.triangle_normals(v, f)[:, 2] > 0).all()


def test_lossless_stops_at_once_when_no_edge_is_cheap_enough(dorvane_debug):
    # Every edge of the regular tetrahedron of edge 1 costs 2/9.
    vertices, faces = meshes.tetrahedron()
    for epsilon in (0.001, 2.0 / 9.0 * (1 - 1e-12)):
        dorvane_debug.clear()
        v, f, n = simplified(vertices, faces, method="simplify_mesh_lossless", epsilon=epsilon)
        np.testing.assert_array_equal(v, vertices)
        np.testing.assert_array_equal(f, faces)
        np.testing.assert_allclose(n, meshes.triangle_normals(vertices, faces), atol=1e-15)
        messages = dorvane_messages(dorvane_debug)
        assert messages[0] == "lossless iteration 0\n" and len(messages) == 2
        assert re.fullmatch(r"simplified mesh in \S+ seconds from 4 to 4 triangles", messages[1])


def test_lossless_switch_keeps_the_count_in_its_messages(dorvane_debug):
    # Border vertices take part, so that the sweep does not end at the corner triangle that comes first.
    vertices, faces = meshes.grid(16)
    v, f, _ = simplified(vertices, faces, lossless=True, max_iterations=12, target_count=10, preserve_border=False)
    progress = dorvane_messages(dorvane_debug)[:-1]
    assert progress == ["iteration %d - triangles %d threshold 0.001" % (i, len(faces)) for i in (0, 5, 10)]
    assert len(f) < len(faces)


@pytest.mark.parametrize("arguments", [{"target_count": 10**6}, {"max_iterations": 0}, {"max_iterations": -4}])
def test_no_iteration_only_compacts(arguments, dorvane_debug):
    vertices, faces = meshes.cube_sphere(4)
    extra = np.concatenate([vertices[:5], [[9.0, 9.0, 9.0]], vertices[5:]])  # index 5 is used by no face
    shifted = np.where(faces >= 5, faces + 1, faces)
    v, f, n = simplified(extra, shifted, **arguments)
    np.testing.assert_array_equal(v, vertices)
    np.testing.assert_array_equal(f, faces)
    np.testing.assert_array_equal(n, np.zeros_like(n))
    assert len(dorvane_messages(dorvane_debug)) == 1  # only the closing record


def test_a_second_pass_starts_from_the_compacted_first():
    vertices, faces = meshes.cube_sphere(16, amplitude=0.1)
    s = Simplify()
    s.setMesh(vertices, faces)
    s.simplify_mesh(target_count=1000, verbose=False)
    v1, f1, _ = s.getMesh()
    s.simplify_mesh(target_count=300, verbose=False)
    v2, f2, n2 = s.getMesh()
    assert len(f2) <= 300 and meshes.closed_manifold_problems(f2, len(v2)) == []
    # The second pass recomputed the normals from the first result.
    from scipy.spatial import cKDTree

    distance, _ = cKDTree(meshes.triangle_normals(v1, f1)).query(n2)
    assert distance.max() < 1e-12


def test_a_huge_K_does_not_overflow_the_threshold(dorvane_debug):
    vertices, faces = meshes.cube_sphere(6)
    simplified(vertices, faces, target_count=0, K=2**31 - 1, aggressiveness=1.0, alpha=1e-12, max_iterations=11)
    thresholds = [float(m.split()[-1]) for m in dorvane_messages(dorvane_debug)[:-1]]
    assert thresholds == pytest.approx([(2**31 - 1 + i) * 1e-12 for i in (0, 5, 10)], rel=1e-5)


@pytest.mark.parametrize("negative, positive, lossless", [
    (-1, 1, False),
    (-3, 3, False),
    (-2**31, 2**31 - 1, False),  # no int32 holds its absolute value: only iteration 0 rebuilds, as with the largest
    (-2, 2, True),
])
def test_a_negative_update_rate_acts_as_its_absolute_value(negative, positive, lossless, dorvane_debug):
    vertices, faces = meshes.cube_sphere(12, amplitude=0.2)
    runs = []
    for rate in (negative, positive):
        dorvane_debug.clear()
        mesh = simplified(vertices, faces, target_count=150, update_rate=rate, lossless=lossless, max_iterations=40,
                          threshold_lossless=1e-4)
        runs.append((mesh, dorvane_messages(dorvane_debug)[:-1]))  # progress, without the timed closing record
    (mesh, progress), (expected, expected_progress) = runs
    for got, want in zip(mesh, expected):
        np.testing.assert_array_equal(got, want)
    assert progress == expected_progress and progress
    assert len(mesh[1]) < len(faces)


def _soup(kind, rng):
    if kind == "random soup":
        n = int(rng.integers(1, 40))
        return rng.random((n, 3)), rng.integers(0, n, (int(rng.integers(0, 100)), 3))
    if kind == "coincident and collinear points":
        n = int(rng.integers(1, 40))
        return rng.integers(0, 3, (n, 3)).astype(float), rng.integers(0, n, (int(rng.integers(0, 100)), 3))
    if kind == "sphere with doubled and flipped faces":
        v, f = meshes.cube_sphere(int(rng.integers(1, 5)), 0.1)
        extra = f[rng.integers(0, len(f), 8)]
        return v, np.concatenate([f, extra[:, ::-1], extra])
    v, f = meshes.grid(int(rng.integers(1, 7)))  # grid with holes
    return v, f[rng.random(len(f)) < 0.7]


@pytest.mark.parametrize("kind", ["random soup", "coincident and collinear points",
                                  "sphere with doubled and flipped faces", "grid with holes"])
def test_degenerate_and_non_manifold_input_gives_a_valid_mesh(kind, rng):
    s = Simplify()
    for trial in range(12):
        s.setMesh(*_soup(kind, rng))
        if trial % 3 == 0:
            s.simplify_mesh(target_count=int(rng.integers(0, 30)), update_rate=int(rng.integers(1, 4)),
                            verbose=False, preserve_border=bool(trial % 2), max_iterations=30)
        elif trial % 3 == 1:
            s.simplify_mesh_lossless(verbose=False, epsilon=float(rng.uniform(0, 1)), max_iterations=40)
        else:
            s.simplify_mesh(lossless=True, threshold_lossless=0.5, target_count=0, max_iterations=15, verbose=False,
                            preserve_border=False)
        v, f, n = s.getMesh()
        assert len(n) == len(f)
        assert len(f) == 0 or (f.min() >= 0 and f.max() < len(v))
        assert len(np.unique(f)) == len(v)  # compacted: every vertex is used
