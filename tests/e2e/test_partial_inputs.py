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
WIDTH = ("in.txt: each of its 300 lines holds %d numbers, which is no whole number of records of %d numbers (nor is a "
         "record a whole number of lines): a sample holds 6 numbers (position, normal), or 9 with --colors (position, "
         "normal, colour)")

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
    # The numbers add up to whole records of the other kind.
    ("text lines of 9 numbers without --colors", {"in.txt": text_file(text_lines(True))}, ["--in", "in.txt"], (),
     WIDTH % (9, 6)),
    ("text lines of 6 numbers with --colors", {"in.txt": text_file(text_lines())}, ["--in", "in.txt", "--colors"], (),
     WIDTH % (6, 9)),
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
    # Samples without a finite position are dropped: with nothing else there is no box to fit.
    ("ply of nan positions only",
     {"in.ply": ply_text(["nan nan nan " + " ".join(line.split()[3:]) for line in text_lines()])}, ["--in", "in.ply"],
     ("The samples' bounding box is empty: no sample with a finite position was read",),
     "Cannot fit the samples into the unit cube: box side -inf"),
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


# An integer property that is the same on every sample, beyond the float precision or not.
CONSTANT = [("int", 16777217), ("int", -7), ("uint", 4000000001), ("uchar", 100), ("int16", 30001)]


@pytest.mark.parametrize("binary", [False, True], ids=["ascii", "binary"])
@pytest.mark.parametrize("given,value", CONSTANT, ids=["%s %d" % c for c in CONSTANT])
def test_integer_vertex_properties_are_carried_exactly(run, tmp_path, given, value, binary):
    p, n = samples.make_samples("sphere", 3000, 0.0, 3, (0.0, 0.0, 0.0), 1.0)
    rows = [" ".join("%.7g" % v for v in list(p[i]) + list(n[i])) + " %d" % value for i in range(len(p))]
    (tmp_path / "in.ply").write_text(ply_text(rows, extra=["%s label" % given]))
    r = run("--in", "in.ply", "--out", "mesh.ply", "--depth", "5", *([] if binary else ["--ascii"]))
    assert r.code == 0, r.err
    labels = meshcheck.Ply(str(tmp_path / "mesh.ply")).vertex_array("label")[:, 0]
    assert len(labels) > 1000 and set(labels.tolist()) == {value}, sorted(set(labels.tolist()))[:5]


def unusable(position_every=0, position=None, normal_every=0, normal=None, count=3000):
    """Sphere samples where every position_every-th one from the second on has the given position, and every
    normal_every-th one from the fourth on the given normal."""
    p, n = samples.make_samples("sphere", count, 0.0, 3, (0.0, 0.0, 0.0), 1.0)
    if position_every:
        p[1::position_every] = position
    if normal_every:
        n[3::normal_every] = normal
    return p, n


def numbers_a_line(width):
    """The text of sphere samples with `width` numbers on each line."""
    p, n = unusable()
    numbers = ["%.7g" % v for i in range(len(p)) for v in list(p[i]) + list(n[i])]
    return "".join(" ".join(numbers[k:k + width]) + "\n" for k in range(0, len(numbers), width))


NAN, INF = float("nan"), float("inf")
NO_POSITION = "%d have a position that is not finite (the first is record 2)"
NO_NORMAL = "%d have a zero or non-finite normal (the first is record 4)"
# (name, file name, its samples or text, binary, the reasons of the one warning, none for a run without one)
READ = [
    ("ascii ply with nan positions", "in.ply", unusable(2, (NAN, 0, 0)), False, [NO_POSITION % 1500]),
    ("binary ply with nan positions", "in.ply", unusable(2, (NAN, 0, 0)), True, [NO_POSITION % 1500]),
    ("ascii ply with inf positions", "in.ply", unusable(3, (0, -INF, 0)), False, [NO_POSITION % 1000]),
    ("bnpts with zero normals", "in.bnpts", unusable(normal_every=2, normal=(0, 0, 0)), True, [NO_NORMAL % 1499]),
    ("binary ply with both", "in.ply", unusable(4, (1, 2, NAN), 4, (NAN, 0, 1)), True,
     [NO_POSITION % 750, NO_NORMAL % 750]),
    # Records that span lines evenly read whole.
    ("text of one number a line", "in.txt", numbers_a_line(1), False, None),
    ("text of a position or a normal a line", "in.txt", numbers_a_line(3), False, None),
    ("text of two records a line", "in.txt", numbers_a_line(12), False, None),
]


@pytest.mark.parametrize("name,file_name,data,binary,reasons", READ, ids=[c[0] for c in READ])
def test_unusable_samples_are_dropped_with_one_warning(run, tmp_path, name, file_name, data, binary, reasons):
    path = tmp_path / file_name
    if isinstance(data, str):
        path.write_text(data)
    else:
        samples.write_samples(str(path), *data, binary=binary)
    r = run("--in", file_name, "--out", "mesh.ply", "--depth", "5")
    assert r.code == 0, r.err
    check_surface(str(tmp_path / "mesh.ply"), "sphere", 0.03)
    if reasons is None:
        assert "[WARNING]" not in r.err, r.err
        return
    dropped = [line.strip() for line in r.err.splitlines() if line.strip().startswith("Dropped ")]
    count = sum(int(reason.split()[0]) for reason in reasons)
    assert dropped == ["Dropped %d of the 3000 samples: %s" % (count, ", ".join(reasons))], r.err
