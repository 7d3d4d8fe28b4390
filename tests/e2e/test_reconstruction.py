"""The program on generated samples of known surfaces: the mesh lies on the true surface and is a closed,
consistently oriented 2-manifold of the right topology."""
import os

import numpy as np
import pytest

from conftest import check_surface, meshcheck

# (shape, input name, options, tolerance in shape units)
CASES = [
    ("sphere", "sphere.ply", ["--depth", "5"], 0.02),
    ("sphere", "sphere.bnpts", ["--depth", "5", "--degree", "2", "--bType", "1"], 0.02),
    ("torus", "torus.ply", ["--depth", "6", "--degree", "2"], 0.02),
    ("torus", "torus.txt", ["--depth", "6", "--bType", "2"], 0.02),
    ("box", "box.ply", ["--depth", "6", "--degree", "2", "--bType", "2"], 0.03),
    ("box", "box.bnpts", ["--depth", "5", "--exact", "--linearFit"], 0.05),
    # Extensions are compared without regard to case.
    ("sphere", "upper.BNPTS", ["--depth", "5", "--confidence"], 0.02),
]


@pytest.mark.parametrize("shape,name,options,tolerance", CASES, ids=[c[1] + " " + " ".join(c[2]) for c in CASES])
def test_mesh_lies_on_the_true_surface(run, sample_file, tmp_path, shape, name, options, tolerance):
    center, scale = (0.3, -2.0, 5.0), 2.5
    path = sample_file(name, shape, count=6000, center=center, scale=scale)
    r = run("--in", path, "--out", "mesh.ply", *options)
    assert r.code == 0, r.err
    assert r.out == ""
    check_surface(str(tmp_path / "mesh.ply"), shape, tolerance, center, scale)


def test_noisy_samples_still_give_the_surface(run, sample_file, tmp_path):
    path = sample_file("noisy.ply", "sphere", count=8000, noise=0.01)
    r = run("--in", path, "--out", "mesh.ply", "--depth", "5", "--samplesPerNode", "3")
    assert r.code == 0, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.04)


def test_inward_normals_give_the_same_surface(run, tmp_path):
    p, n = meshcheck.samples.make_samples("sphere", 3000, seed=5)
    meshcheck.samples.write_samples(str(tmp_path / "in.ply"), p, -n, binary=True)
    r = run("--in", "in.ply", "--out", "mesh.ply", "--depth", "5")
    assert r.code == 0, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02)


# (radius, normal length): coordinates and normals whose squares, cubes or sums leave the float range.
SCALES = [(1e20, 1.0), (1e-20, 1.0), (1.0, 1e30), (1.0, 1e-30), (1e30, 1e30)]


@pytest.mark.parametrize("radius,normal_length", SCALES, ids=["%g %g" % s for s in SCALES])
def test_far_scales_give_the_surface_of_the_unit_copy(run, tmp_path, radius, normal_length):
    center = (3.0 * radius, -1.0 * radius, 2.0 * radius)
    p, n = meshcheck.samples.make_samples("sphere", 3000, seed=5, center=center, scale=radius)
    meshcheck.samples.write_samples(str(tmp_path / "in.ply"), p, n * normal_length, binary=True)
    r = run("--in", "in.ply", "--out", "mesh.ply", "--depth", "5")
    assert r.code == 0, r.err
    far = check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02, center, radius)
    unit, un = meshcheck.samples.make_samples("sphere", 3000, seed=5)
    meshcheck.samples.write_samples(str(tmp_path / "unit.ply"), unit, un, binary=True)
    assert run("--in", "unit.ply", "--out", "unit_mesh.ply", "--depth", "5").code == 0
    near = check_surface(str(tmp_path / "unit_mesh.ply"), "sphere", 0.02)
    assert abs(far["vertices"] - near["vertices"]) <= near["vertices"] // 50
    assert abs(far["mean_distance"] - near["mean_distance"]) < 2e-3


# The default threading, with the machine's default wait behaviour: a run that collapses when the tests beside it
# keep every processor busy does not finish within the timeout.
@pytest.mark.parametrize("options", [["--depth", "6"], ["--depth", "6", "--degree", "2", "--bType", "2"]],
                         ids=["degree 1 free", "degree 2 Neumann"])
def test_threaded_run_gives_the_serial_surface(run, sample_file, tmp_path, options):
    path = sample_file("torus.ply", "torus", count=6000)
    serial = run("--in", path, "--out", "serial.ply", *options)
    threaded = run("--in", path, "--out", "threaded.ply", *options, serial=False, timeout=300)
    assert serial.code == 0 and threaded.code == 0, serial.err + threaded.err
    a = check_surface(str(tmp_path / "serial.ply"), "torus", 0.02)
    b = check_surface(str(tmp_path / "threaded.ply"), "torus", 0.02)
    # Sums over threads may round differently; the surface may not.
    assert abs(a["vertices"] - b["vertices"]) <= a["vertices"] // 100
    assert abs(a["mean_distance"] - b["mean_distance"]) < 1e-3


@pytest.mark.parametrize("name,kind,options", [("s.ply", {}, ["--gradients", "--density"]),
                                              ("s.ply", {"colors": True, "extra": True}, ["--density"]),
                                              ("s.bnpts", {"colors": True}, ["--colors", "--gradients"])],
                         ids=["plain", "values", "colours"])
def test_in_core_buffers_write_the_same_file(run, sample_file, tmp_path, name, kind, options):
    path = sample_file(name, "sphere", count=3000, **kind)
    for extra in ([], ["--inCore"]):
        r = run("--in", path, "--out", "mesh%d.ply" % len(extra), "--depth", "5", *options, *extra)
        assert r.code == 0, r.err
    assert (tmp_path / "mesh0.ply").read_bytes() == (tmp_path / "mesh1.ply").read_bytes()


def test_transform_changes_only_the_placement_of_the_tree(run, sample_file, tmp_path):
    center, scale = (1.0, 2.0, 3.0), 1.5
    path = sample_file("sphere.ply", "sphere", count=4000, center=center, scale=scale)
    # A rotation about z, a scaling and a translation, column by column.
    c, s = np.cos(0.7), np.sin(0.7)
    m = np.array([[2 * c, -2 * s, 0, 5], [2 * s, 2 * c, 0, -1], [0, 0, 2, 0.5], [0, 0, 0, 1]])
    (tmp_path / "xform.txt").write_text(" ".join("%.9g" % v for v in m.T.ravel()))
    r = run("--in", path, "--out", "mesh.ply", "--depth", "5", "--xForm", "xform.txt")
    assert r.code == 0, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.02, center, scale)


def test_envelope_around_the_samples_keeps_the_surface(run, sample_file, tmp_path):
    path = sample_file("sphere.ply", "sphere", count=4000)
    # A box of half side 1.06 around the unit sphere, inside the unit cube of the tree (which spans the samples'
    # box enlarged by 1.1), triangles counter-clockwise from outside.
    corners = [(x, y, z) for z in (-1.06, 1.06) for y in (-1.06, 1.06) for x in (-1.06, 1.06)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    triangles = [t for q in quads for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]
    text = "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(triangles)
    text += "".join("%g %g %g\n" % c for c in corners) + "".join("3 %d %d %d\n" % t for t in triangles)
    (tmp_path / "envelope.ply").write_text(text)
    for erode in ([], ["--noErode"]):
        r = run("--in", path, "--out", "mesh.ply", "--depth", "5", "--envelope", "envelope.ply", *erode)
        assert r.code == 0, r.err
        check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.03)


def test_grid_coordinates_count_finest_cells(run, sample_file, tmp_path):
    path = sample_file("sphere.ply", "sphere", count=3000)
    r = run("--in", path, "--out", "mesh.ply", "--depth", "5", "--gridCoordinates")
    assert r.code == 0, r.err
    ply = meshcheck.Ply(str(tmp_path / "mesh.ply"))
    p = ply.vertex_array("x", "y", "z")
    # The tree below the unit cube is 5 levels deep: positions lie in [0, 32], the sphere's extent with the default
    # scale 1.1 spans 32 / 1.1 cells.
    assert p.min() >= 0 and p.max() <= 32
    extent = p.max(axis=0) - p.min(axis=0)
    assert np.allclose(extent, 32 / 1.1, rtol=0.03), extent
    manifold, euler, _ = meshcheck.topology(len(p), ply.faces())
    assert manifold and euler == 2


def test_polygon_mesh_and_non_manifold_options_keep_a_closed_surface(run, sample_file, tmp_path):
    path = sample_file("torus.ply", "torus", count=4000)
    r = run("--in", path, "--out", "poly.ply", "--depth", "5", "--polygonMesh")
    assert r.code == 0, r.err
    ply = meshcheck.Ply(str(tmp_path / "poly.ply"))
    faces = ply.faces()
    assert any(len(f) > 3 for f in faces)
    manifold, euler, _ = meshcheck.topology(len(ply.data["vertex"]), faces)
    assert manifold and euler == 0
    r = run("--in", path, "--out", "tri.ply", "--depth", "5", "--nonManifold")
    assert r.code == 0, r.err
    assert meshcheck.check(str(tmp_path / "tri.ply"), "torus")["triangles"]


def test_verbose_run_reports_its_steps(run, sample_file):
    path = sample_file("sphere.ply", "sphere", count=2000)
    r = run("--in", path, "--out", "mesh.ply", "--depth", "4", "--verbose")
    assert r.code == 0, r.err
    lines = r.out.splitlines()
    assert lines[0] == "*" * 61 and lines[2] == "** Running Velmora (Version 1.0) **"
    assert "\t--depth 4" in lines and "\t--verbose" in lines
    for label in ("Input Points / Samples: 2000 / ", "# Read input into tree: ", "#     Got normal field: ",
                  "#       Finalized tree: ", "# Linear system solved: ", "Iso-Value: ", "Vertices / Faces: ",
                  "#            Got Faces: ", "#          Total Solve: "):
        assert any(line.startswith(label) for line in lines), label


def test_performance_report_comes_last(run, sample_file):
    path = sample_file("sphere.ply", "sphere", count=2000)
    r = run("--in", path, "--depth", "4", "--performance")
    assert r.code == 0, r.err
    lines = r.out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("Time (Wall/CPU): ") and lines[1].startswith("Peak Memory (MB): ")
