"""Inputs that hold part of their data, or something besides it, end the run with status 1, a message that names
the file and where the fault lies, and no output; optional vertex properties of any type are carried to the
mesh."""
import numpy as np
import pytest

from conftest import check_surface, meshcheck, samples

COUNT = 300
ORIENTED = ("x", "y", "z", "nx", "ny", "nz")


def points(count=COUNT):
    return samples.make_samples("sphere", count, 0.0, 3, (0.0, 0.0, 0.0), 1.0)


def text_lines(colors=False):
    """The lines of a text sample file of COUNT records, six numbers each (nine with colours)."""
    p, n = points()
    c = samples.colours_of(p)
    return [" ".join("%.7g" % v for v in list(p[i]) + list(n[i])) + ("" if not colors else
            " " + " ".join(str(int(v)) for v in c[i])) for i in range(COUNT)]


def edit_line(lines, number, edit):
    """lines with line `number` (from 1) replaced by edit(its words)."""
    words = lines[number - 1].split()
    return lines[:number - 1] + [" ".join(edit(words))] + lines[number:]


def text_file(lines):
    return "\n".join(lines) + "\n"


def bnpts_bytes():
    p, n = points()
    record = np.zeros(COUNT, dtype=[("p", "<f4", 3), ("n", "<f4", 3)])
    record["p"], record["n"] = p, n
    return record.tobytes()


def ply_text(rows, declared=None, extra=()):
    """An ASCII PLY of oriented points with the further properties extra ("type name") and the text rows."""
    header = "ply\nformat ascii 1.0\nelement vertex %d\n" % (len(rows) if declared is None else declared)
    header += "".join("property float %s\n" % n for n in ORIENTED) + "".join("property %s\n" % e for e in extra)
    return header + "end_header\n" + "".join(r + "\n" for r in rows)


def ply_binary(trailing=b""):
    header = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % COUNT
    header += "".join("property float %s\n" % n for n in ORIENTED) + "end_header\n"
    return header.encode("ascii") + bnpts_bytes() + trailing


PARTIAL = " numbers in all, not a whole number of records)"
HEADER_LINES = 10

# (name, files {name: bytes or text}, arguments, texts that the error stream holds in this order, its last line)
CASES = [
    ("bnpts cut inside a record", {"in.bnpts": bnpts_bytes()[:4000]}, ["--in", "in.bnpts"], (),
     "in.bnpts, byte 3984: the file ends inside record 167, after 16 of its 24 bytes (4000 bytes in all, not a "
     "whole number of records)"),
    ("text word on line 150", {"in.txt": text_file(edit_line(text_lines(), 150, lambda w: w[:2] + ["abc"] + w[3:]))},
     ["--in", "in.txt"], (), "in.txt, line 150, record 150 value 3 of 6: Not a number: abc"),
    ("text number missing on line 100", {"in.txt": text_file(edit_line(text_lines(), 100, lambda w: w[:5]))},
     ["--in", "in.txt"], (), "in.txt, line 300: the file ends inside record 300, after 5 of its 6 numbers (1799" +
     PARTIAL),
    ("text colour missing on line 40", {"in.txt": text_file(edit_line(text_lines(True), 40, lambda w: w[:8]))},
     ["--in", "in.txt", "--colors"], (),
     "in.txt, line 300: the file ends inside record 300, after 8 of its 9 numbers (2699" + PARTIAL),
    ("text hexadecimal float", {"in.txt": text_file(edit_line(text_lines(), 7, lambda w: ["0x1p-1"] + w[1:]))},
     ["--in", "in.txt"], (), "in.txt, line 7, record 7 value 1 of 6: Not a number: 0x1p-1"),
    ("text infinity", {"in.txt": text_file(edit_line(text_lines(), 20, lambda w: w[:4] + ["inf"] + w[5:]))},
     ["--in", "in.txt"], (), "in.txt, line 20, record 20 value 5 of 6: Not a number: inf"),
    ("missing transform", {}, ["--in", "s.ply", "--xForm", "absent.txt"],
     ("Cannot open the transform file absent.txt: No such file or directory",),
     "Could not read x-form from: absent.txt"),
    ("short transform", {"x.txt": "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0\n"}, ["--in", "s.ply", "--xForm", "x.txt"],
     ("x.txt, line 5: the file ends after 15 of the 16 numbers of the transform",), "Failed to read xform"),
    ("hexadecimal transform", {"x.txt": "0x1p1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"},
     ["--in", "s.ply", "--xForm", "x.txt"],
     ("x.txt, line 1: number 1 of the 16 of the transform is not a number: 0x1p1",), "Failed to read xform"),
    ("ply record after the declared ones", {"in.ply": ply_text(text_lines(), declared=COUNT - 1)}, ["--in", "in.ply"],
     (), "in.ply, line %d: data after the last declared record (the header ends with 299 records of element "
     "'vertex')" % (HEADER_LINES + COUNT)),
    ("ply bytes after the declared ones", {"in.ply": ply_binary(b"\0" * 30)}, ["--in", "in.ply"], (),
     "in.ply, byte %d: 30 bytes after the last declared record (the header ends with 300 records of element "
     "'vertex')" % (len(ply_binary()))),
    ("ply hexadecimal float", {"in.ply": ply_text(edit_line(text_lines(), 5, lambda w: ["0x1p-1"] + w[1:]))},
     ["--in", "in.ply"], (),
     "in.ply, line %d, element 'vertex' record 5 of 300, property 'x' (float): Not a number: 0x1p-1" %
     (HEADER_LINES + 5)),
]


@pytest.mark.parametrize("in_core", [False, True], ids=["streamed", "inCore"])
@pytest.mark.parametrize("name,files,arguments,before,last", CASES, ids=[c[0] for c in CASES])
def test_partial_input_fails_naming_the_place_and_writes_nothing(run, sample_file, tmp_path, name, files, arguments,
                                                                  before, last, in_core):
    if "s.ply" in arguments:
        sample_file("s.ply", "sphere", count=1000)
    for file_name, data in files.items():
        (tmp_path / file_name).write_bytes(data if isinstance(data, bytes) else data.encode("ascii"))
    existing = sorted(p.name for p in tmp_path.iterdir())
    r = run(*arguments, "--out", "mesh.ply", "--grid", "g.grid", "--tree", "t.tree", "--depth", "4",
            *(["--inCore"] if in_core else []))
    assert r.code == 1, (r.code, r.err)
    at = 0
    for text in before:
        assert text in r.err[at:], r.err
        at = r.err.index(text, at) + len(text)
    assert "[EXCEPTION]" in r.err[at:], r.err
    assert r.err.rstrip("\n").split("\n")[-1].strip() == last, r.err
    assert sorted(p.name for p in tmp_path.iterdir()) == existing


# The further vertex property's type in the input, and the type that carries it to the mesh.
CARRIED = [("int8", "char"), ("short", "int"), ("int16", "int"), ("ushort", "uint"), ("uint16", "uint")]


@pytest.mark.parametrize("given,written", CARRIED, ids=[c[0] for c in CARRIED])
def test_narrow_vertex_properties_are_carried_to_the_mesh(run, tmp_path, given, written):
    p, n = samples.make_samples("sphere", 3000, 0.0, 3, (0.0, 0.0, 0.0), 1.0)
    # A label of 1 on the upper half and 100 on the lower: both survive, and the mesh keeps them apart.
    labels = np.where(p[:, 2] > 0, 1, 100)
    rows = [" ".join("%.7g" % v for v in list(p[i]) + list(n[i])) + " %d" % labels[i] for i in range(len(p))]
    (tmp_path / "in.ply").write_text(ply_text(rows, extra=["%s label" % given]))
    r = run("--in", "in.ply", "--out", "mesh.ply", "--depth", "5")
    assert r.code == 0, r.err
    mesh = str(tmp_path / "mesh.ply")
    check_surface(mesh, "sphere", 0.02)
    ply = meshcheck.Ply(mesh)
    types = dict(zip(ply.properties("vertex"), ply.types("vertex")))
    assert types["label"] == written, types
    position, label = ply.vertex_array("x", "y", "z"), ply.vertex_array("label")[:, 0]
    assert label.min() >= 1 and label.max() <= 100
    assert np.all(label[position[:, 2] > 0.5] < 50) and np.all(label[position[:, 2] < -0.5] > 50)
