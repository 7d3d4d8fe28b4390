"""Bad inputs end the run with the error's text on the error stream and a non-zero status, and leave no output
file behind."""
import pytest

from conftest import meshcheck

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


def envelope(faces, vertices=4):
    text = HEADER + "element vertex %d\nproperty float x\nproperty float y\nproperty float z\n" % vertices
    text += "element face %d\nproperty list uchar int vertex_indices\nend_header\n" % len(faces)
    text += "".join("%d %d %d\n" % (i % 2, i // 2 % 2, i // 4) for i in range(vertices))
    return text + "".join("%d %s\n" % (len(f), " ".join(map(str, f))) for f in faces)


# (name, files to write {name: text}, extra arguments, expected text of the error stream)
CASES = [
    ("missing ply", {}, ["--in", "absent.ply"], "Failed to open ply file for reading: absent.ply"),
    ("missing binary", {}, ["--in", "absent.bnpts"], "Failed to open file for reading: absent.bnpts"),
    ("missing text", {}, ["--in", "absent.xyz"], "Failed to open file for reading: absent.xyz"),
    ("ply without normals", {"in.ply": ply_without("nz")}, ["--in", "in.ply"], "Ply file does not contain normals"),
    ("ply without positions", {"in.ply": ply_without("y")}, ["--in", "in.ply"],
     "Ply file does not contain positions"),
    ("no samples", {"in.txt": ""}, ["--in", "in.txt"], "Cannot fit the samples into the unit cube"),
    ("bad boundary", {}, ["--in", "s.ply", "--bType", "0"], "Not a valid boundary type: 0"),
    ("bad degree", {}, ["--in", "s.ply", "--degree", "3"], "Only B-Splines of degree 1 - 2 are supported"),
    ("short transform", {"x.txt": " ".join(["1"] * 15)}, ["--in", "s.ply", "--xForm", "x.txt"],
     "Failed to read xform"),
    ("envelope quad", {"e.ply": envelope([(0, 1, 2, 3)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "Not a simplex"),
    ("envelope index", {"e.ply": envelope([(0, 1, 2), (0, 2, 9)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "has vertex index 9 outside the 4 vertices"),
    ("envelope missing", {}, ["--in", "s.ply", "--envelope", "absent.ply"], "absent.ply"),
    ("envelope negative index", {"e.ply": envelope([(0, -1, 2)])}, ["--in", "s.ply", "--envelope", "e.ply"],
     "has vertex index -1 outside the 4 vertices"),
    ("depth -1 without width", {}, ["--in", "s.ply", "--depth", "-1"],
     "System depth must be given: set a depth or a finest cell width"),
    ("unwritable mesh", {}, ["--in", "s.ply", "--out", "no/such/dir/mesh.ply"],
     "Could not create ply file for writing: no/such/dir/mesh.ply"),
    ("ply property the mesh cannot carry", {"in.ply": ply_with(["int16 label"], ["0 0 0 0 0 1 7", "1 0 0 0 0 1 8"])},
     ["--in", "in.ply"], "Unsupported type of vertex property 'label': int16"),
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
