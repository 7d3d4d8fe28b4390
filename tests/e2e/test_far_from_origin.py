"""Samples far from the origin, or of extreme size: double positions reconstruct as the same samples at the
origin and the mesh keeps their detail; float positions too coarse for the depth asked for are reported with
what they still resolve."""
import numpy as np
import pytest

from conftest import check_surface, meshcheck, samples

DEPTH = "6"

# (case, centre, radius, positions stored as double, expected vertex type of the mesh, mean distance allowed
# beyond that at the origin (in radii; also loosens the distance and face-count checks), warning texts)
CASES = [
    ("origin float", (0.0, 0.0, 0.0), 1.0, False, "float", 0, []),
    ("origin double", (0.0, 0.0, 0.0), 1.0, True, "float", 0, []),
    # Float values near 101 lie 2^-17 apart, 1/4500 of a cell of depth 6: the samples need no frame of their
    # own, and the mesh keeps the input's float type.
    ("100 float", (100.0, 0.0, 0.0), 1.0, False, "float", 0, []),
    ("100 double", (100.0, -50.0, 0.0), 1.0, True, "float", 0, []),
    ("100 float ascii --ascii", (100.0, 0.0, 0.0), 1.0, False, "float", 0, []),
    # Near 1000 they lie 1/16384 apart, 1/560 of a cell.
    ("1000 double", (1000.0, 5.0, 0.0), 1.0, True, "float", 0, []),
    ("1e7 double", (1e7, 1e7, 1e7), 1.0, True, "double", 0, []),
    ("1e7 double ascii", (1e7, -1e7, 3e6), 1.0, True, "double", 0, []),
    # A text mesh keeps every digit of its double positions, as a binary one does.
    ("3e6 double ascii --ascii", (3e6, -2e6, 1e6), 1.0, True, "double", 0, []),
    # Extra vertex values go through the records' flat buffer, on the way in and to the mesh's temporary files.
    ("1e7 double values", (1e7, 1e7, 1e7), 1.0, True, "double", 0, []),
    ("1e7 double values inCore", (1e7, 1e7, 1e7), 1.0, True, "double", 0, []),
    # Float positions near 1e5 lie 1/128 apart: enough for depth 6 once the driver moves them in double; the
    # samples themselves are off by up to half of that.
    ("1e5 float", (1e5, 1e5, 1e5), 1.0, False, "double", 2.0**-8, []),
    ("1e30 double", (1e30, 1e30, 1e30), 1e20, True, "double", 0, []),
    ("radius 1e300 double", (0.0, 0.0, 0.0), 1e300, True, "double", 0, []),
    ("radius 1e-300 double", (0.0, 0.0, 0.0), 1e-300, True, "double", 0, []),
    # Subnormal positions: the box is scaled up by more than the largest finite power of two.
    ("radius 1e-310 double", (0.0, 0.0, 0.0), 1e-310, True, "double", 0, []),
    # Float positions near 1e7 lie 1 apart: three values across the sphere, too few for a surface.
    ("1e7 float", (1e7, 1e7, 1e7), 1.0, False, None, 0,
     ["The sample positions are stored as float", "neighbouring values lie 1 apart",
      "holds only 3 distinct positions", "which resolve depth 1 at most, not depth 6",
      "too few for a surface; store the positions as double"]),
    # Near 1e6 they lie 1/16 apart: depth 5 at most, so depth 6 runs with a warning.
    ("1e6 float", (1e6, 1e6, 1e6), 1.0, False, "double", 2.0**-4,
     ["The sample positions are stored as float", "neighbouring values lie 0.0625 apart",
      "which resolve depth 5 at most, not depth 6", "the mesh shows no finer detail than that depth"]),
]


@pytest.mark.parametrize("case,center,radius,double,vertex_type,quantization,warnings", CASES,
                         ids=[c[0] for c in CASES])
def test_far_samples_reconstruct_as_at_the_origin(run, sample_file, tmp_path, case, center, radius, double,
                                                  vertex_type, quantization, warnings):
    path = sample_file("in.ply", "sphere", count=6000, center=center, scale=radius, double=double,
                       binary="ascii" not in case, extra="values" in case)
    r = run("--in", path, "--out", "mesh.ply", "--depth", DEPTH, *(["--inCore"] if "inCore" in case else []),
            *(["--ascii"] if "--ascii" in case else []))
    for text in warnings:
        assert text in r.err, r.err
    if vertex_type is None:
        # Refused before the solve, with the reason as the last line and no mesh.
        assert r.code == 1, r.err
        assert "[EXCEPTION]" in r.err and r.err.rstrip().endswith(warnings[-1]), r.err
        assert not (tmp_path / "mesh.ply").exists()
        return
    assert r.code == 0, r.err
    assert (r.err == "") == (not warnings), r.err
    mesh = str(tmp_path / "mesh.ply")
    ply = meshcheck.Ply(mesh)
    assert ply.types("vertex")[:3] == [vertex_type] * 3
    if "values" in case:
        # The extra value, the distance from the origin, reaches the vertices (as a float weighted mean).
        assert ply.properties("vertex") == ["x", "y", "z", "quality"]
        quality = ply.vertex_array("quality")[:, 0]
        assert np.allclose(quality, np.linalg.norm(center), rtol=1e-5), quality
    far = check_surface(mesh, "sphere", 0.02 + quantization, center, radius)

    # The same samples at the origin give the same surface.
    origin = sample_file("origin_samples.ply", "sphere", count=6000)
    assert run("--in", origin, "--out", "origin.ply", "--depth", DEPTH).code == 0
    near = meshcheck.check(str(tmp_path / "origin.ply"), "sphere")
    assert abs(far["faces"] - near["faces"]) <= (0.01 + quantization) * near["faces"], (far, near)
    assert far["mean_distance"] <= 1.5 * near["mean_distance"] + 1e-4 + quantization, (far, near)


def test_near_samples_give_the_mesh_of_the_samples_moved_to_the_origin(run, sample_file, tmp_path):
    # Without a frame of their own, samples at x = 100 give the mesh of the same samples at the origin, moved:
    # its vertices are those rounded to float, where they lie.
    far = sample_file("far.ply", "sphere", count=3000, center=(100.0, 0.0, 0.0))
    assert run("--in", far, "--out", "far_mesh.ply", "--depth", DEPTH).code == 0
    again = sample_file("again.ply", "sphere", count=3000, center=(100.0, 0.0, 0.0))
    assert run("--in", again, "--out", "again_mesh.ply", "--depth", DEPTH).code == 0
    assert (tmp_path / "far_mesh.ply").read_bytes() == (tmp_path / "again_mesh.ply").read_bytes()
    ply = meshcheck.Ply(str(tmp_path / "far_mesh.ply"))
    assert ply.types("vertex")[:3] == ["float"] * 3
    check_surface(str(tmp_path / "far_mesh.ply"), "sphere", 0.02, (100.0, 0.0, 0.0))


def write_text_samples(path, center, digits, position_type=None, count=6000):
    """A unit sphere at center, its positions written with the printf form digits: as a PLY text file whose
    header gives the positions position_type, or, without one, as a text sample file."""
    p, n = samples.make_samples("sphere", count, 0.0, 3, center, 1.0)
    with open(path, "w") as f:
        if position_type:
            f.write("ply\nformat ascii 1.0\nelement vertex %d\n" % count)
            f.write("".join("property %s %s\n" % (position_type, k) for k in "xyz"))
            f.write("".join("property float n%s\n" % k for k in "xyz") + "end_header\n")
        for a, b in zip(p, n):
            f.write(" ".join(digits % v for v in a) + " " + " ".join("%.6g" % v for v in b) + "\n")


# (case, file, position type in a PLY header (None: text samples), printf form of the positions, centre, depth,
# vertex type of the mesh (None: refused), texts of the error stream)
DIGITS = [
    # The header says float, the digits hold millimetres at 1e7, and the reader keeps them in double.
    ("float header, millimetres at 1e7", "in.ply", "float", "%.3f", (1e7, 1e7, 1e7), DEPTH, "double", []),
    ("double header, millimetres at 1e7", "in.ply", "double", "%.3f", (1e7, 1e7, 1e7), DEPTH, "double", []),
    # Seven significant digits at 1e7 are whole numbers: two values across the sphere.
    ("text, seven digits at 1e7", "in.txt", None, "%.7g", (1e7, 1e7, 1e7), DEPTH, None,
     ["The sample positions are written with too few digits", "neighbouring values lie 1 apart",
      "holds only 2 distinct positions", "too few for a surface; write the positions with more digits"]),
    ("float header, seven digits at 1e7", "in.ply", "float", "%.7g", (1e7, 1e7, 1e7), DEPTH, None,
     ["The sample positions are written with too few digits",
      "too few for a surface; write the positions with more digits"]),
    # Two decimals: steps of 0.01, wider than the cells of depth 8 (0.0086), which they cannot resolve.
    ("text, two decimals at the origin", "in.txt", None, "%.2f", (0.0, 0.0, 0.0), "8", "float",
     ["The sample positions are written with too few digits", "neighbouring values lie 0.01 apart",
      "which resolve depth 7 at most, not depth 8", "the mesh shows no finer detail than that depth"]),
    ("text, two decimals at the origin, depth 7", "in.txt", None, "%.2f", (0.0, 0.0, 0.0), "7", "float", []),
]


@pytest.mark.parametrize("case,name,position_type,digits,center,depth,vertex_type,texts", DIGITS,
                         ids=[c[0] for c in DIGITS])
def test_precision_is_judged_by_the_values_read(run, tmp_path, case, name, position_type, digits, center, depth,
                                                vertex_type, texts):
    write_text_samples(str(tmp_path / name), center, digits, position_type)
    r = run("--in", name, "--out", "mesh.ply", "--depth", depth)
    for text in texts:
        assert text in r.err, r.err
    if vertex_type is None:
        assert r.code == 1, r.err
        assert r.err.rstrip().endswith(texts[-1]), r.err
        assert not (tmp_path / "mesh.ply").exists()
        return
    assert r.code == 0, r.err
    assert (r.err == "") == (not texts), r.err
    assert meshcheck.Ply(str(tmp_path / "mesh.ply")).types("vertex")[:3] == [vertex_type] * 3
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.03, center)


def test_samples_that_coincide_in_double_are_still_one_point(run, sample_file, tmp_path):
    # A unit sphere at 1e30 is one double value: the samples do lie at one point.
    path = sample_file("in.ply", "sphere", count=500, center=(1e30, 1e30, 1e30), double=True)
    r = run("--in", path, "--out", "mesh.ply", "--depth", DEPTH)
    assert r.code != 0
    lines = r.err.strip().splitlines()
    assert "Every sample lies at the same point (1e+30, 1e+30, 1e+30)" in r.err, r.err
    assert lines[-1].strip().startswith("Cannot fit the samples into the unit cube: box side 0"), r.err
    assert not (tmp_path / "mesh.ply").exists()


def test_user_transform_of_far_samples_is_applied_in_double(run, sample_file, tmp_path):
    # The transform moves the far samples back to the origin; the mesh is in the input file's coordinates.
    center = (2e7, -1e7, 5e6)
    path = sample_file("in.ply", "sphere", count=6000, center=center, double=True)
    m = np.eye(4)
    m[:3, 3] = [-c for c in center]
    (tmp_path / "x.txt").write_text(" ".join("%.9g" % v for v in m.T.flatten()))
    r = run("--in", path, "--out", "mesh.ply", "--depth", DEPTH, "--xForm", "x.txt")
    assert r.code == 0, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02, center)


# (case, radius of a float sphere at 1e7, whose positions lie 1 apart; uniform scale of the user's transform,
# --width after it, warning texts: a refusal when they end in "too few for a surface")
WIDTH_CASES = [
    # Cells 0.5 wide where the file has the positions: finer than their spacing across a box of 5 positions.
    ("scaled up, too coarse", 2.0, 1000.0, 500.0,
     ["neighbouring values lie 1 apart", "which resolve depth 2 at most, not cells of width 0.5",
      "too few for a surface; store the positions as double"]),
    # Cells 20 wide there, well above the spacing of the positions.
    ("scaled down, fine", 1000.0, 0.001, 0.02, []),
]


@pytest.mark.parametrize("case,radius,scale,width,warnings", WIDTH_CASES, ids=[c[0] for c in WIDTH_CASES])
def test_cell_width_is_checked_against_the_positions_in_file_units(run, sample_file, tmp_path, case, radius, scale,
                                                                    width, warnings):
    center = (1e7, 1e7, 1e7)
    path = sample_file("in.ply", "sphere", count=6000, center=center, scale=radius)
    (tmp_path / "x.txt").write_text(" ".join("%.9g" % v for v in np.diag([scale, scale, scale, 1.0]).flatten()))
    r = run("--in", path, "--out", "mesh.ply", "--width", width, "--xForm", "x.txt")
    if warnings:
        assert r.code == 1, r.err
        for text in warnings:
            assert text in r.err, r.err
        assert "[EXCEPTION]" in r.err and r.err.rstrip().endswith(warnings[-1]), r.err
        assert not (tmp_path / "mesh.ply").exists()
        return
    assert r.code == 0 and r.err == "", r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02, center, radius)


# A quarter turn about the x axis, column by column; it changes every normal of the torus but those along x.
QUARTER_TURN = "1 0 0 0 0 0 1 0 0 -1 0 0 0 0 0 1"


@pytest.mark.parametrize("center,xform", [((0.0, 0.0, 0.0), True), ((3e6, -2e6, 1e6), False), ((3e6, -2e6, 1e6), True)],
                         ids=["origin rotated", "far", "far rotated"])
def test_gradients_are_in_the_input_frame(run, sample_file, tmp_path, center, xform):
    path = sample_file("in.ply", "torus", count=6000, center=center, double=True)
    (tmp_path / "rot.txt").write_text(QUARTER_TURN)
    r = run("--in", path, "--out", "mesh.ply", "--depth", DEPTH, "--gradients",
            *(["--xForm", "rot.txt"] if xform else []))
    assert r.code == 0, r.err
    mesh = str(tmp_path / "mesh.ply")
    check_surface(mesh, "torus", 0.02, center)
    ply = meshcheck.Ply(mesh)
    local = ply.vertex_array("x", "y", "z") - np.asarray(center)
    g = ply.vertex_array("nx", "ny", "nz")
    # The torus's normal at the vertex, from its signed distance.
    def distance(p):
        return samples.signed_distance("torus", p)

    h = 1e-6
    normal = np.stack([distance(local + h * e) - distance(local - h * e) for e in np.eye(3)], axis=1)
    cos = np.sum(g * normal, axis=1) / (np.linalg.norm(g, axis=1) * np.linalg.norm(normal, axis=1))
    # Along the normal at (nearly) every vertex, all pointing the same way.
    assert abs(np.mean(cos)) > 0.99, np.mean(cos)


def test_tree_and_grid_files_say_their_transform_is_single_precision(run, sample_file, tmp_path):
    path = sample_file("in.ply", "sphere", count=3000, center=(1e7, 1e7, 1e7), double=True)
    r = run("--in", path, "--out", "mesh.ply", "--depth", "4", "--grid", "grid.g", "--tree", "tree.t")
    assert r.code == 0, r.err
    assert "store their transform in single precision" in r.err, r.err
    assert "to within about 1 " in r.err, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.05, (1e7, 1e7, 1e7))
