"""Bad inputs end the run with the error's text on the error stream and a non-zero status, and leave no output
file behind."""
import numpy as np
import pytest

from conftest import check_surface, meshcheck, samples

HEADER = "ply\nformat ascii 1.0\n"


def ply_without(missing):
    names = [n for n in ("x", "y", "z", "nx", "ny", "nz") if n != missing]
    text = HEADER + "element vertex 2\n" + "".join("property float %s\n" % n for n in names) + "end_header\n"
    return text + "0 0 0 0 0\n1 1 1 1 1\n"


def ply_with(extra, rows):
    """An ASCII PLY of oriented points with the further vertex properties extra ("type name") and text rows."""
    names = ["float %s" % n for n in ("x", "y", "z", "nx", "ny", "nz")] + extra
    text = HEADER + "element vertex %d\n" % len(rows) + "".join("property %s\n" % n for n in names)
    return text + "end_header\n" + "".join(row + "\n" for row in rows)


def envelope(faces, vertices=4, names=("x", "y", "z")):
    text = HEADER + "element vertex %d\n" % vertices + "".join("property float %s\n" % n for n in names)
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(faces)
    text += "".join(" ".join(str(c) for c in (i % 2, i // 2 % 2, i // 4)[:len(names)]) + "\n" for i in range(vertices))
    return text + "".join("%d %s\n" % (len(f), " ".join(map(str, f))) for f in faces)


def raised_in(function, message):
    """Lines 2 and 3 of an error report: the function that raises it, then the message."""
    indent = " " * len("[EXCEPTION] ")
    return "\n%s%s\n%s%s" % (indent, function, indent, message)


DRIVER = "Velmora::Program::Execute"

# (name, files to write {name: text}, extra arguments, expected text of the error stream)
CASES = [
    ("missing ply", {}, ["--in", "absent.ply"], "Failed to open ply file for reading: absent.ply"),
    ("missing binary", {}, ["--in", "absent.bnpts"], "Failed to open file for reading: absent.bnpts"),
    ("missing text", {}, ["--in", "absent.xyz"], "Failed to open file for reading: absent.xyz"),
    ("ply without normals", {"in.ply": ply_without("nz")}, ["--in", "in.ply"],
     raised_in("main", "Ply file does not contain normals")),
    ("ply without positions", {"in.ply": ply_without("y")}, ["--in", "in.ply"],
     raised_in("main", "Ply file does not contain positions")),
    ("no samples", {"in.txt": ""}, ["--in", "in.txt"], "Cannot fit the samples into the unit cube"),
    # Refused with the option values, before the input is read.
    ("bad boundary", {}, ["--in", "s.ply", "--bType", "0"], raised_in("main", "Not a valid boundary type: 0")),
    ("bad degree", {}, ["--in", "s.ply", "--degree", "3"],
     raised_in("main", "Only B-Splines of degree 1 - 2 are supported")),
    ("short transform", {"x.txt": " ".join(["1"] * 15)}, ["--in", "s.ply", "--xForm", "x.txt"],
     raised_in(DRIVER, "Failed to read xform")),
    ("envelope quad", {"e.ply": envelope([(0, 1, 2, 3)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     raised_in(DRIVER, "Not a simplex")),
    ("envelope index", {"e.ply": envelope([(0, 1, 2), (0, 2, 9)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "has vertex index 9 outside the 4 vertices"),
    ("envelope missing", {}, ["--in", "s.ply", "--envelope", "absent.ply"], "absent.ply"),
    ("envelope negative index", {"e.ply": envelope([(0, -1, 2)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "has vertex index -1 outside the 4 vertices"),
    ("depth -1 without width", {}, ["--in", "s.ply", "--depth", "-1"],
     "System depth must be given: set a depth or a finest cell width"),
    ("unwritable mesh", {}, ["--in", "s.ply", "--out", "no/such/dir/mesh.ply"],
     "Could not create ply file for writing: no/such/dir/mesh.ply"),
    # The tree file comes first: the mesh is not written either.
    ("unwritable tree", {}, ["--in", "s.ply", "--out", "mesh.ply", "--tree", "no/such/dir/t.tree"],
     raised_in(DRIVER, "Failed to open file for writing: no/such/dir/t.tree")),
    ("empty mesh name", {}, ["--in", "s.ply", "--out", ""], "Mesh file name is empty"),
    ("mesh name of a folder", {"sub/keep.txt": ""}, ["--in", "s.ply", "--out", "sub"],
     "Mesh file name names a folder: sub"),
    ("mesh name ending in a slash", {}, ["--in", "s.ply", "--out", "mesh/"], "Mesh file name names a folder: mesh/"),
    ("envelope without z", {"e.ply": envelope([(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)], names=("x", "y"))},
     ["--in", "s.ply", "--envelope", "e.ply"],
     'Envelope e.ply has no vertex positions: its vertices lack "z"'),
    ("open envelope", {"e.ply": envelope([(0, 2, 1), (0, 1, 3), (0, 3, 2)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "Envelope e.ply is not a closed triangle mesh: edge (1, 2) borders only one triangle"),
    ("doubled envelope", {"e.ply": envelope([(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)] * 2)},
     ["--in", "s.ply", "--envelope", "e.ply"],
     "Envelope e.ply is not a closed triangle mesh: edge (0, 1) is shared by 4 triangles"),
    ("flat envelope", {"e.ply": envelope([(0, 1, 2), (0, 2, 1)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "Envelope e.ply encloses no volume: the closed mesh is flat"),
    ("singular transform", {"x.txt": "1 0 0 0  0 1 0 0  0 0 0 0  0 0 0 1"}, ["--in", "s.ply", "--xForm", "x.txt"],
     "Singular transform in x.txt: determinant 0"),
    # A fault in the file: a warning says where, then the reader's own message.
    ("malformed ply header", {"in.ply": ply_with([], ["0 0 0 0 0 1"] * 2).replace("vertex 2", "vertex 2 00")},
     ["--in", "in.ply"], ("Malformed header in in.ply, line 3: ", "Failed to open ply file for reading: in.ply")),
    ("ply value out of range", {"in.ply": ply_with(["uchar red"], ["0 0 0 0 0 1 7", "1 0 0 0 0 1 300"])},
     ["--in", "in.ply"],
     "in.ply, line 13, element 'vertex' record 2 of 2, property 'red' (uchar): Integer out of range"),
    ("ply record short of a value", {"in.ply": ply_with([], ["0 0 0 0 0 1", "1 0 0 0 0"])}, ["--in", "in.ply"],
     "in.ply, line 12, element 'vertex' record 2 of 2, property 'nz' (float): the line ends before the value"),
    ("ply body cut short", {"in.ply": ply_with([], ["0 0 0 0 0 1"]).replace("vertex 1", "vertex 2")},
     ["--in", "in.ply"],
     ("in.ply ends after line 11, before element 'vertex' record 2 of 2", "Unexpected end of file")),
    ("envelope header", {"e.ply": envelope([(0, 1, 2)]).replace("ascii 1.0", "ascii 2.0")},
     ["--in", "s.ply", "--envelope", "e.ply"],
     ("Malformed header in e.ply, line 2: unknown version", "Could not create ply file for reading: e.ply")),
]


@pytest.mark.parametrize("name,files,arguments,message", CASES, ids=[c[0] for c in CASES])
def test_bad_input_fails_with_its_message_and_no_output(run, sample_file, tmp_path, name, files, arguments,
                                                        message):
    if "s.ply" in arguments:
        sample_file("s.ply", "sphere", count=1000)
    for file_name, text in files.items():
        (tmp_path / file_name).parent.mkdir(exist_ok=True)
        (tmp_path / file_name).write_text(text)
    before = sorted(p.name for p in tmp_path.iterdir())
    # Every output is asked for, unless the case is about one of them.
    outputs = [] if "--out" in arguments else ["--out", "mesh.ply", "--grid", "g.grid", "--tree", "t.tree"]
    depth = [] if "--depth" in arguments else ["--depth", "4"]
    r = run(*arguments, *outputs, *depth)
    assert r.code == 1, (r.code, r.err)
    # A tuple of texts: all of them, in this order.
    at = 0
    for text in message if isinstance(message, tuple) else (message,):
        assert text in r.err[at:], r.err
        at = r.err.index(text, at) + len(text)
    assert "[EXCEPTION]" in r.err, r.err
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_no_input_prints_the_usage(run):
    r = run()
    assert r.code == 0
    assert r.out.startswith("Usage: ") and "--in" in r.out


def test_warnings_do_not_stop_the_run(run, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=2000)
    r = run("--in", "s.ply", "--out", "mesh.ply", "--depth", "4", "--solveDepth", "9", "--unknownOption")
    assert r.code == 0, r.err
    assert "[WARNING]" in r.err and "Invalid option: --unknownOption" in r.err
    assert "Solution depth cannot exceed system depth: 9 <= 4" in r.err
    assert meshcheck.check(str(tmp_path / "mesh.ply"), "sphere")["manifold"]


def icosphere(radius, subdivisions):
    """A closed sphere mesh, triangles counter-clockwise seen from outside."""
    t = (1 + 5 ** 0.5) / 2
    v = [np.array(p, float) for p in [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
                                       (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]]
    v = [p / np.linalg.norm(p) for p in v]
    f = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4), (11, 10, 2), (10, 7, 6),
         (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8), (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10),
         (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle, finer = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                m = v[a] + v[b]
                v.append(m / np.linalg.norm(m))
                middle[key] = len(v) - 1
            return middle[key]

        for a, b, c in f:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            finer += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        f = finer
    text = HEADER + "element vertex %d\nproperty float x\nproperty float y\nproperty float z\n" % len(v)
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(f)
    return text + "".join("%r %r %r\n" % tuple(p * radius) for p in v) + "".join("3 %d %d %d\n" % t for t in f)


def test_envelope_outside_the_cube_grows_it_and_names_the_scale_that_holds_it(run, sample_file, tmp_path):
    sample_file("s.ply", "sphere", count=3000)
    (tmp_path / "e.ply").write_text(icosphere(2.0, 3))
    r = run("--in", "s.ply", "--envelope", "e.ply", "--depth", "6", "--out", "mesh.ply", "--tree", "t.tree")
    assert r.code == 0, r.err
    warning = r.err.index("The envelope reaches outside the unit cube the samples were scaled into, by ")
    assert "Leaf node is unknown" not in r.err
    scale = float(r.err[warning:].split("as with a scale factor (--scale) of ")[1].split(",")[0])
    assert 2.0 < scale < 2.1, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.03)

    # The scale it names holds the envelope: no warning, and the sphere inside it.
    r = run("--in", "s.ply", "--envelope", "e.ply", "--depth", "6", "--out", "mesh.ply",
            "--scale", "%.2f" % (scale + 0.01))
    assert r.code == 0, r.err
    assert "The envelope reaches outside" not in r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.03)


def write_points(path, positions, normals):
    samples.write_samples(str(path), np.asarray(positions, float), np.asarray(normals, float), binary=True)


def sphere_points(count):
    return samples.make_samples("sphere", count, 0.0, 3)


def degenerate_inputs():
    p, n = sphere_points(300)
    outlier = p.copy()
    outlier[0] = (1e20, 0, 0)
    return [
        ("two points", p[:2], n[:2], [], ["too few for a surface", "The reconstructed surface is empty"]),
        ("five points", p[:5], n[:5], [], ["too few for a surface", "The reconstructed surface is empty"]),
        ("far outlier", outlier, n, [], ["The 300 samples fall into only 2 cells of depth 8: a few far points "
                                         "dominate the bounding box"]),
        ("zero normals", p, n * 0, [], ["No sample with a usable normal: all 300 samples have a zero or non-finite "
                                        "normal"]),
        ("NaN normals", p, n * np.nan, [], ["No sample with a usable normal: all 300 samples"]),
        ("all outside with scale 0", p + 5, n, ["--scale", "0"], ["Every sample lies outside the unit cube"]),
        ("no points", p[:0], n[:0], [], ["The samples' bounding box is empty",
                                         "Cannot fit the samples into the unit cube: box side -inf"]),
    ]


@pytest.mark.parametrize("case", degenerate_inputs(), ids=lambda c: c[0])
def test_samples_without_a_surface_fail_with_the_reason_and_no_output(run, tmp_path, case):
    name, positions, normals, options, messages = case
    write_points(tmp_path / "in.ply", positions, normals)
    before = sorted(p.name for p in tmp_path.iterdir())
    r = run("--in", "in.ply", "--out", "mesh.ply", "--grid", "g.grid", "--tree", "t.tree", *options)
    assert r.code == 1, (r.code, r.err)
    assert "[EXCEPTION]" in r.err, r.err
    position = 0
    for message in messages:
        # In this order: the warning that says why before the error.
        assert r.err.find(message, position) >= 0, r.err
        position = r.err.find(message, position)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
