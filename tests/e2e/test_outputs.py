"""What the program writes: the mesh file's header and records per option set and data kind, the grid file and
the tree file."""
import os
import resource
import signal
import struct
import subprocess

import numpy as np
import pytest

from conftest import check_surface, meshcheck

POSITION = [("x", "float"), ("y", "float"), ("z", "float")]
GRADIENT = [("nx", "float"), ("ny", "float"), ("nz", "float")]
DENSITY = [("value", "float")]
COLOUR = [("red", "uchar"), ("green", "uchar"), ("blue", "uchar")]

# (input name, sample options, program options, vertex properties)
HEADERS = [
    ("s.ply", {}, [], POSITION),
    ("s.ply", {}, ["--gradients"], POSITION + GRADIENT),
    ("s.ply", {}, ["--density"], POSITION + DENSITY),
    ("s.ply", {}, ["--gradients", "--density", "--inCore"], POSITION + GRADIENT + DENSITY),
    ("s.bnpts", {"colors": True}, ["--colors"], POSITION + COLOUR),
    ("s.txt", {"colors": True}, ["--colors", "--density", "--inCore"], POSITION + DENSITY + COLOUR),
    ("s.ply", {"colors": True}, ["--gradients"], POSITION + GRADIENT + COLOUR),
    ("s.ply", {"extra": True}, ["--density"], POSITION + DENSITY + [("quality", "float")]),
    ("s.ply", {"colors": True, "extra": True}, [], POSITION + COLOUR + [("quality", "float")]),
]


@pytest.mark.parametrize("name,sample_options,options,properties", HEADERS,
                         ids=["%s %s %s" % (h[0], sorted(h[1]), " ".join(h[2])) for h in HEADERS])
def test_vertex_properties_follow_the_options_and_the_data(run, sample_file, tmp_path, name, sample_options,
                                                           options, properties):
    path = sample_file(name, "sphere", count=3000, **sample_options)
    r = run("--in", path, "--out", "mesh", "--depth", "4", *options)
    assert r.code == 0, r.err
    ply = meshcheck.Ply(str(tmp_path / "mesh.ply"))
    assert ply.format == "binary_little_endian"
    assert not any(line.startswith("comment") for line in ply.header)
    assert [e[0] for e in ply.elements] == ["vertex", "face"]
    assert list(zip(ply.properties("vertex"), ply.types("vertex"))) == properties
    assert ply.properties("face") == ["vertex_indices"] and ply.types("face") == [("int", "int")]
    assert ply.trailing == 0
    vertices = ply.vertex_array(*[p for p, _ in properties])
    assert len(vertices) > 100
    faces = ply.faces()
    assert all(0 <= i < len(vertices) for f in faces for i in f)
    names = [p for p, _ in properties]
    if "nx" in names:
        g = vertices[:, 3:6]
        radial = vertices[:, 0:3] / np.linalg.norm(vertices[:, 0:3], axis=1, keepdims=True)
        # The gradient of the implicit function is normal to the sphere.
        cos = np.abs(np.sum(g * radial, axis=1)) / np.linalg.norm(g, axis=1)
        assert np.median(cos) > 0.99
    if "value" in names:
        assert np.all(vertices[:, names.index("value")] > 0)
    if "red" in names:
        # The input colour grows with x; so does the extrapolated one.
        red = vertices[:, names.index("red")]
        assert np.corrcoef(vertices[:, 0], red)[0, 1] > 0.9
    if "quality" in names:
        # The input value is the distance from the centre, 1 on the sphere.
        assert np.allclose(vertices[:, names.index("quality")], 1.0, atol=0.05)


def test_ascii_mesh_matches_the_binary_one(run, sample_file, tmp_path):
    path = sample_file("s.ply", "sphere", count=3000)
    assert run("--in", path, "--out", "a.ply", "--depth", "4", "--ascii", "--gradients").code == 0
    assert run("--in", path, "--out", "b.ply", "--depth", "4", "--gradients").code == 0
    a, b = meshcheck.Ply(str(tmp_path / "a.ply")), meshcheck.Ply(str(tmp_path / "b.ply"))
    assert a.format == "ascii" and a.header[1] == "format ascii 1.0"
    assert b.header[1] == "format binary_little_endian 1.0"
    assert a.trailing == 0
    names = ("x", "y", "z", "nx", "ny", "nz")
    np.testing.assert_allclose(a.vertex_array(*names), b.vertex_array(*names), rtol=1e-5, atol=1e-6)
    assert a.faces() == b.faces()


def test_output_name_gains_the_extension_once(run, sample_file, tmp_path):
    path = sample_file("s.ply", "sphere", count=2000)
    for name in ("named", "kept.ply", "upper.PLY", "mixed.Ply"):
        assert run("--in", path, "--out", name, "--depth", "4").code == 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept.ply", "mixed.Ply", "named.ply", "s.ply",
                                                          "upper.PLY"]
    check_surface(str(tmp_path / "upper.PLY"), "sphere", 0.05)


# (option, file name, extra options): --inCore keeps the mesh buffers out of temporary files, so that the limit
# meets the mesh file itself.
OUTPUTS = [("--out", "mesh.ply", ["--inCore"]), ("--grid", "g.grid", []), ("--tree", "t.tree", [])]


def run_limited(velmora, tmp_path, arguments, file_size):
    """The program with the largest file it may write set to file_size bytes, as on a nearly full disk."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([velmora] + arguments + ["--parallel", "2"], cwd=tmp_path, capture_output=True, text=True,
                          preexec_fn=limit, timeout=900)


@pytest.mark.parametrize("option,name,extra", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_a_failed_write_keeps_the_earlier_file_and_names_the_reason(velmora, run, sample_file, tmp_path, option,
                                                                     name, extra):
    sample_file("s.ply", "sphere", count=3000)
    (tmp_path / name).write_bytes(b"earlier output")
    before = sorted(p.name for p in tmp_path.iterdir())
    r = run_limited(velmora, tmp_path, ["--in", "s.ply", option, name, "--depth", "5"] + extra, 16384)
    assert r.returncode == 1, r.stderr
    assert "Failed to write %s: File too large" % name in r.stderr, r.stderr
    assert (tmp_path / name).read_bytes() == b"earlier output"
    assert sorted(p.name for p in tmp_path.iterdir()) == before

    # A complete write replaces it, and leaves nothing beside it.
    r = run("--in", "s.ply", option, name, "--depth", "5", *extra)
    assert r.code == 0, r.err
    assert (tmp_path / name).read_bytes() != b"earlier output"
    assert sorted(p.name for p in tmp_path.iterdir()) == before


# The message of each output whose file cannot be created.
CANNOT_CREATE = {"--out": "Could not create ply file for writing: ", "--grid": "Failed to open grid file for writing: ",
                 "--tree": "Failed to open file for writing: "}


@pytest.mark.parametrize("option,name,extra", OUTPUTS, ids=[o[0] for o in OUTPUTS])
def test_an_output_in_a_missing_or_read_only_folder_names_the_reason(run, sample_file, tmp_path, option, name,
                                                                      extra):
    sample_file("s.ply", "sphere", count=2000)
    target = "no/such/dir/" + name
    r = run("--in", "s.ply", option, target, "--depth", "4")
    assert r.code == 1, r.err
    assert "Cannot create a file beside %s: No such file or directory" % target in r.err, r.err
    assert CANNOT_CREATE[option] + target in r.err, r.err

    if os.geteuid() == 0:
        pytest.skip("folder permissions do not bind the superuser")
    folder = tmp_path / "locked"
    folder.mkdir()
    (folder / name).write_bytes(b"earlier output")
    folder.chmod(0o555)
    try:
        r = run("--in", "s.ply", option, "locked/" + name, "--depth", "4")
    finally:
        folder.chmod(0o755)
    assert r.code == 1, r.err
    assert "Cannot create a file beside locked/%s: Permission denied" % name in r.err, r.err
    assert (folder / name).read_bytes() == b"earlier output"
    assert sorted(p.name for p in folder.iterdir()) == [name]


def test_a_memory_limit_above_the_runs_needs_lets_it_pass_with_all_threads(run, sample_file, tmp_path):
    path = sample_file("s.ply", "sphere", count=20000)
    r = run("--in", path, "--out", "mesh.ply", "--depth", "7", "--maxMemory", "1", serial=False)
    assert r.code == 0, r.err
    assert "Failed to set memory limit" not in r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02)


def read_grid(path):
    data = open(path, "rb").read()
    lines, at = [], 0
    for _ in range(7):
        end = data.index(b"\n", at)
        lines.append(data[at:end].decode("ascii"))
        at = end + 1
    res = [int(v) for v in lines[2].split()]
    xform = np.array([[float(v) for v in line.split()] for line in lines[3:7]])
    values = np.frombuffer(data, "<f4", offset=at)
    return lines[:2], res, xform, values


@pytest.mark.parametrize("primal", [False, True])
def test_grid_file_samples_the_function_in_input_coordinates(run, sample_file, tmp_path, primal):
    center, scale = (2.0, 0.0, -1.0), 3.0
    path = sample_file("s.ply", "sphere", count=3000, center=center, scale=scale)
    extra = ["--primalGrid"] if primal else []
    r = run("--in", path, "--grid", "g.grid", "--depth", "4", *extra)
    assert r.code == 0, r.err
    head, res, xform, values = read_grid(str(tmp_path / "g.grid"))
    n = 17 if primal else 16
    assert head == ["G3", "1 FLOAT"] and res == [n, n, n] and len(values) == n ** 3
    assert np.allclose(xform[3], [0, 0, 0, 1])
    # Index -> model coordinates; the function is on one side of its iso-value inside the sphere, on the other
    # outside.
    i, j, k = np.meshgrid(np.arange(n), np.arange(n), np.arange(n), indexing="ij")
    index = np.stack([i.ravel(), j.ravel(), k.ravel(), np.ones(n ** 3)], axis=1)
    model = (index @ xform.T)[:, :3]
    value = values.reshape(n, n, n).transpose(2, 1, 0).ravel()  # x fastest in the file
    r_local = np.linalg.norm(model - center, axis=1) / scale
    inside, outside = value[r_local < 0.6], value[r_local > 1.4]
    assert len(inside) and len(outside)
    assert inside.min() > outside.max() or inside.max() < outside.min()


def test_tree_file_frames_the_tree_and_the_coefficients(run, sample_file, tmp_path):
    path = sample_file("s.ply", "sphere", count=3000)
    r = run("--in", path, "--tree", "t.tree", "--depth", "4", "--degree", "2", "--bType", "3")
    assert r.code == 0, r.err
    data = (tmp_path / "t.tree").read_bytes()
    assert struct.unpack_from("<6i", data, 0) == (0, 3, 3, 8, 8, 8)
    node_count, max_depth, depth_offset, base_depth = struct.unpack_from("<4i", data, 24)
    assert max_depth == 4 and depth_offset >= 1
    at = 24 + 16

    # Node records of 32 bytes; the children pointer (bytes 16 to 23) tells which nodes have children.
    def walk(records):
        nonlocal at
        for has_children in records:
            if has_children:
                block = [struct.unpack_from("<Q", data, at + 32 * c + 16)[0] != 0 for c in range(8)]
                at += 8 * 32
                walk(block)

    root_children = struct.unpack_from("<Q", data, at + 16)[0] != 0
    at += 32
    walk([root_children])
    (levels,) = struct.unpack_from("<i", data, at)
    at += 4
    last = None
    for d in range(levels):
        starts = struct.unpack_from("<%di" % (2 ** d + 1), data, at)
        at += 4 * (2 ** d + 1)
        assert list(starts) == sorted(starts)
        last = starts[-1]
    at += 64
    (count,) = struct.unpack_from("<Q", data, at)
    at += 8
    assert count == last
    assert len(data) == at + 4 * count
    assert np.all(np.isfinite(np.frombuffer(data, "<f4", count, at)))


def test_no_output_named_writes_nothing(run, sample_file, tmp_path):
    path = sample_file("s.ply", "sphere", count=2000)
    r = run("--in", path, "--depth", "4", "--verbose")
    assert r.code == 0, r.err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["s.ply"]
    assert r.out.splitlines()[-1].startswith("#          Total Solve: ")


def test_cell_width_chooses_the_depth(run, sample_file, tmp_path):
    # The unit cube spans 1.1 x the sphere's diameter 2: cells of width 0.05 need ceil(log2(2.2 / 0.05)) = 6 levels,
    # and the grid of the finest depth has 2^6 cells per axis.
    path = sample_file("s.ply", "sphere", count=3000)
    r = run("--in", path, "--grid", "g.grid", "--width", "0.05", "--fullDepth", "4")
    assert r.code == 0, r.err
    _, res, _, values = read_grid(str(tmp_path / "g.grid"))
    assert res == [64, 64, 64] and len(values) == 64 ** 3
