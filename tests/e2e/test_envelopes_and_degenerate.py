"""Envelopes that reach outside the cube, face the wrong way, enclose no sample or have quads, and sample sets
that span no surface: each run holds its envelope or ends with the reason, and degenerate samples leave no
output."""
import numpy as np
import pytest

from conftest import check_surface, meshcheck, samples
from test_errors import HEADER, icosphere, sphere_points, write_points

# The six faces of the box on the corners (x, y, z) of index x + 2 y + 4 z, counter-clockwise from outside.
QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]


def box(half, center=(0.0, 0.0, 0.0), reverse=(), quad=False, unused=None, double=False):
    """A closed box mesh of the half size half (one or one per axis), stored as float or double; the triangles
    listed in reverse are turned, with quad its first face is one quad; unused is the position of a ninth vertex
    that no face uses."""
    h = np.broadcast_to(np.array(half, float), 3)
    corners = [np.array(center, float) + h * (x, y, z) for z in (-1, 1) for y in (-1, 1) for x in (-1, 1)]
    if unused is not None:
        corners.append(np.array(unused, float))
    faces = [t for q in QUADS for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3]))]
    if quad:
        faces = [QUADS[0]] + faces[2:]
    faces = [f[::-1] if reverse == "all" or i in reverse else f for i, f in enumerate(faces)]
    text = HEADER + "element vertex %d\n" % len(corners)
    text += "".join("property %s %s\n" % ("double" if double else "float", n) for n in "xyz")
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(faces)
    text += "".join("%r %r %r\n" % tuple(c) for c in corners)
    return text + "".join("%d %s\n" % (len(f), " ".join(map(str, f))) for f in faces)


def boxes(*parts):
    """One envelope of several boxes, each (half size, centre, turned inwards)."""
    corners, faces = [], []
    for half, center, inwards in parts:
        first = len(corners)
        corners += [np.array(center, float) + half * np.array((x, y, z)) for z in (-1, 1) for y in (-1, 1)
                    for x in (-1, 1)]
        for q in QUADS:
            for t in ((q[0], q[1], q[2]), (q[0], q[2], q[3])):
                faces.append(tuple(first + i for i in (t[::-1] if inwards else t)))
    text = HEADER + "element vertex %d\nproperty float x\nproperty float y\nproperty float z\n" % len(corners)
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(faces)
    return text + "".join("%r %r %r\n" % tuple(c) for c in corners) + "".join("3 %d %d %d\n" % f for f in faces)


def first_vertex_at(text, x):
    """The mesh text with its first vertex moved to (x, 0, 0)."""
    head, body = text.split("end_header\n")
    lines = body.split("\n")
    lines[0] = "%r 0 0" % x
    return head + "end_header\n" + "\n".join(lines)


GROWS = "the cube grows by a factor of "
OUTSIDE = " cells of depth 6 that hold samples lie outside the envelope"
# Samples stored in double where float has a spacing of 1 and of 2.
FAR7 = {"center": (1e7,) * 3, "double": True}
FAR30 = {"center": (3e7,) * 3, "double": True}
# (name, envelope text, extra arguments, exit code, texts of the error stream in this order[, where the samples
# lie])
ENVELOPES = [
    ("box at 1.3", box(1.3), [], 0, [GROWS]),
    ("sphere twice as large", icosphere(2.0, 3), [], 0, [GROWS]),
    ("sphere ten times as large", icosphere(10.0, 3), ["--depth", "9"], 0, [GROWS]),
    # The grown cube holds the samples in a few of its cells.
    ("sphere a million times as large", icosphere(1e6, 2), [], 1,
     [GROWS, "The 3000 samples gather in one cluster that fits into 2 x 2 x 2 cells of depth 5"]),
    ("box moved off the points", box(0.5, center=(5, 0, 0)), [], 1, [GROWS, "The envelope encloses no sample: "]),
    ("box inside the sphere", box(0.3), [], 1, ["The envelope encloses no sample: all "]),
    ("box reversed", box(1.06, reverse="all"), [], 0, ["faces inwards (its enclosed volume is negative)"]),
    # Each part is judged: the larger box beside the samples faces inwards, the one around them outwards.
    ("box around the samples beside a larger inward one", boxes((1.06, (0, 0, 0), False), (2.0, (6, 0, 0), True)),
     [], 1, ["Envelope e.ply has parts that face opposite ways: the part of triangle 0 faces outwards, the part of "
             "triangle 12 inwards, and neither lies inside the other"]),
    # A part facing inwards inside an outward one is a cavity, which holds no sample here; it bounds the
    # function as the outer part does.
    ("box with a cavity inside the sphere", boxes((1.06, (0, 0, 0), False), (0.3, (0, 0, 0), True)), [], 0, []),
    # Far smaller than a cell, however small: it encloses no sample.
    ("sphere scaled by 1e-6", icosphere(1e-6, 2), [], 1, ["The envelope encloses no sample: "]),
    ("sphere scaled by 1e-7", icosphere(1e-7, 2), [], 1, ["The envelope encloses no sample: "]),
    ("sphere scaled by 1e-8", icosphere(1e-8, 2), [], 1, ["The envelope encloses no sample: "]),
    ("sphere scaled by 1e-12", icosphere(1e-12, 2), [], 1, ["The envelope encloses no sample: "]),
    # One vertex far away: the envelope's extent is the trouble, not its flatness.
    ("sphere with a vertex at 1e6", first_vertex_at(icosphere(1.2, 2), 1e6), [], 1,
     ["Envelope e.ply reaches too far for what it encloses: it is 1e+06 across", "as vertex 0 at (1e+06, 0, 0) lies"]),
    ("sphere with a vertex at 3e38", first_vertex_at(icosphere(1.2, 2), 3e38), [], 1,
     ["Envelope e.ply reaches too far for what it encloses: ", "as vertex 0 at (3e+38, 0, 0) lies"]),
    ("box with one triangle reversed", box(1.06, reverse=(3,)), [], 1,
     ["is not consistently oriented: triangles 3 and 8 both run along edge (4, 6) from 4 to 6"]),
    ("box with a quad", box(1.06, quad=True), [], 1,
     ["Envelope e.ply: face 0 has 4 vertices, but an envelope's faces must be triangles", "Not a simplex"]),
    # The name many writers give the face list; without any list the faces name no vertices.
    ("box with vertex_index lists", box(1.06).replace("vertex_indices", "vertex_index"), [], 0, []),
    ("box with faces of no vertex list", box(1.06).replace("vertex_indices", "corners"), [], 1,
     ['e.ply: the element "face" has no list "vertex_indices" (nor "vertex_index"): its 12 faces name no vertices',
      "Envelope e.ply: face 0 has 0 vertices, but an envelope's faces must be triangles", "Not a simplex"]),
    ("box through the samples", box(0.8), [], 0, [OUTSIDE]),
    # Far from the origin the envelope keeps its double positions until it is mapped near the samples.
    ("box through the samples far away", box(0.6, center=FAR7["center"], double=True), [], 0, [OUTSIDE], FAR7),
    ("thin box through the samples farther away", box((1.5, 1.5, 0.45), center=FAR30["center"], double=True), [], 0,
     [GROWS, OUTSIDE], FAR30),
    ("box at 1.3 with scale 0", box(1.3), ["--scale", "0"], 1,
     ["The envelope reaches outside the unit cube, by ", "cannot grow to hold the envelope"]),
    # A vertex that no triangle uses is no part of the envelope: it neither flattens it nor grows the cube.
    ("box with an unused vertex far away", box(1.06, unused=(3000, 0, 0)), [], 0, []),
    ("box with an unused vertex near", box(1.06, unused=(5, 0, 0)), [], 0, []),
]


@pytest.mark.parametrize("case", ENVELOPES, ids=lambda c: c[0])
def test_envelope_is_held_or_refused_with_its_reason(run, sample_file, tmp_path, case):
    name, text, options, code, messages, *where = case
    where = where[0] if where else {}
    sample_file("s.ply", "sphere", count=3000, **where)
    (tmp_path / "e.ply").write_text(text)
    before = sorted(p.name for p in tmp_path.iterdir())
    depth = [] if "--depth" in options else ["--depth", "6"]
    r = run("--in", "s.ply", "--envelope", "e.ply", "--out", "mesh.ply", *depth, *options)
    assert r.code == code, (r.code, r.err)
    position = 0
    for message in messages:
        assert r.err.find(message, position) >= 0, r.err
        position = r.err.find(message, position)
    assert "Leaf node is unknown" not in r.err
    assert (GROWS in r.err) == (GROWS in messages), r.err
    if code:
        # The reason is the report's last line; nothing is written.
        assert messages[-1] in r.err.rstrip().splitlines()[-1], r.err
        assert sorted(p.name for p in tmp_path.iterdir()) == before
    else:
        # Held as the envelope that fits, or (cutting through the samples) bounding part of them.
        mesh = str(tmp_path / "mesh.ply")
        if "through" in name or "cavity" in name:
            assert len(meshcheck.Ply(mesh).faces()) > 0
        else:
            check_surface(mesh, "sphere", 0.03, center=where.get("center", (0.0, 0.0, 0.0)))


def test_grown_cube_is_the_cube_of_the_scale_it_names(run, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=3000)
    (tmp_path / "e.ply").write_text(icosphere(2.0, 3))
    r = run("--in", "s.ply", "--envelope", "e.ply", "--depth", "6", "--out", "grown.ply")
    assert r.code == 0, r.err
    scale = float(r.err.split("as with a scale factor (--scale) of ")[1].split(",")[0])
    assert 2.0 < scale < 2.1, r.err
    r = run("--in", "s.ply", "--envelope", "e.ply", "--depth", "6", "--out", "scaled.ply", "--scale", repr(scale))
    assert r.code == 0, r.err
    assert "The envelope reaches outside" not in r.err
    grown = meshcheck.Ply(str(tmp_path / "grown.ply")).vertex_array("x", "y", "z")
    scaled = meshcheck.Ply(str(tmp_path / "scaled.ply")).vertex_array("x", "y", "z")
    assert abs(len(grown) - len(scaled)) <= len(scaled) // 100, (len(grown), len(scaled))
    for mesh in ("grown.ply", "scaled.ply"):
        check_surface(str(tmp_path / mesh), "sphere", 0.03)


def spanless_inputs():
    p, n = sphere_points(300)
    one_normal = n * 0
    one_normal[7] = n[7]
    t = np.linspace(0, 1, 300)[:, None]
    two = p.copy()
    two[150:] += (1e6, 0, 0)
    return [
        ("one usable normal", p, one_normal, ["Only 1 of the 300 samples are usable, too few for a surface: 299 have "
                                              "a zero or non-finite normal"]),
        ("on one line", t * (1.0, 2.0, 3.0), np.tile((0.0, 0.0, 1.0), (300, 1)),
         ["All 300 samples lie on one line, within 1/16 of a cell of depth 8 of it: they span no surface"]),
        ("on an axis", t * (1.0, 0, 0), np.tile((0.0, 1.0, 0.0), (300, 1)), ["All 300 samples lie on one line"]),
        ("two clusters far apart", two, n, ["The 300 samples gather in 2 clusters that each fit into 2 x 2 x 2 cells "
                                            "of depth 7"]),
    ]


@pytest.mark.parametrize("case", spanless_inputs(), ids=lambda c: c[0])
def test_samples_that_span_no_surface_fail_with_the_reason_and_no_output(run, tmp_path, case):
    name, positions, normals, messages = case
    write_points(tmp_path / "in.ply", positions, normals)
    before = sorted(p.name for p in tmp_path.iterdir())
    r = run("--in", "in.ply", "--out", "mesh.ply", "--grid", "g.grid", "--tree", "t.tree")
    assert r.code == 1, (r.code, r.err)
    assert "[EXCEPTION]" in r.err, r.err
    for message in messages:
        assert message in r.err, r.err
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def spread_inputs():
    rng = np.random.default_rng(5)
    plane = rng.uniform(-1, 1, (2000, 3)) * (1, 1, 0)
    p, n = sphere_points(400)
    near = p.copy()
    near[200:] += (6, 0, 0)
    rod, rod_normals = samples.make_samples("sphere", 2000, 0.0, 4)
    return [
        # (name, positions, normals, extra arguments)
        ("flat patch", plane, np.tile((0.0, 0.0, 1.0), (2000, 1)), []),
        ("sparse samples, each alone in its cell", p, n, ["--depth", "10"]),
        ("thin rod", rod * (5.0, 0.05, 0.05), rod_normals, []),
        ("two spheres apart", near, n, []),
    ]


@pytest.mark.parametrize("case", spread_inputs(), ids=lambda c: c[0])
def test_spread_samples_still_reconstruct(run, tmp_path, case):
    name, positions, normals, options = case
    write_points(tmp_path / "in.ply", positions, normals)
    r = run("--in", "in.ply", "--out", "mesh.ply", *options)
    assert r.code == 0, r.err
    assert len(meshcheck.Ply(str(tmp_path / "mesh.ply")).faces()) > 0
