"""Option values that cannot steer anything are refused before any work: the run ends with the option, the value
as given and the values it takes, and reads and writes nothing. Numbers that the options took before still give
the same values."""
import pytest

INDENT = " " * len("[EXCEPTION] ")


def refused(option, value, expected, reason=None):
    return 'Invalid value "%s" for --%s: %s' % (value, option, "%s; expected %s" % (reason, expected)
                                                 if reason else "expected " + expected)


DEPTH = "-1 (derived from --width) or a depth of 0 or more"
DERIVED = "-1 (derived) or a depth of 0 or more"
NOT_INT = "not an integer"
NOT_FINITE = "not a finite number"
ANY = "any finite number"
BEYOND_INT = "beyond the range of a 32-bit integer"
TOO_SMALL = "too close to 0 for a 32-bit float, which would hold it as "

# (arguments, last line of the error report)
CASES = [
    (["--depth", "abc"], refused("depth", "abc", DEPTH, NOT_INT)),
    (["--depth", "4x"], refused("depth", "4x", DEPTH, NOT_INT)),
    (["--depth", "4.5"], refused("depth", "4.5", DEPTH, NOT_INT)),
    (["--depth", ""], refused("depth", "", DEPTH, NOT_INT)),
    (["--depth", "-2"], refused("depth", "-2", DEPTH)),
    (["--depth", "-1"], "System depth must be given: set a depth or a finest cell width"),
    (["--solveDepth", "x"], refused("solveDepth", "x", DERIVED, NOT_INT)),
    (["--kernelDepth", "-3"], refused("kernelDepth", "-3", DERIVED)),
    (["--envelopeDepth", "2e1"], refused("envelopeDepth", "2e1", DERIVED, NOT_INT)),
    (["--baseDepth", "-99999999999"], refused("baseDepth", "-99999999999", DERIVED, BEYOND_INT)),
    (["--depth", "99999999999"], refused("depth", "99999999999", DEPTH, BEYOND_INT)),
    (["--depth", "99999999999999999999"], refused("depth", "99999999999999999999", DEPTH, BEYOND_INT)),
    (["--iters", "99999999999999999999"], refused("iters", "99999999999999999999", "1 or more", BEYOND_INT)),
    (["--iters", "4294967297"], refused("iters", "4294967297", "1 or more", BEYOND_INT)),
    (["--scale", "1e-400"], refused("scale", "1e-400", ANY, TOO_SMALL + "0")),
    (["--width", "1e-400"], refused("width", "1e-400", ANY, TOO_SMALL + "0")),
    (["--pointWeight", "1e-400"], refused("pointWeight", "1e-400", ANY, TOO_SMALL + "0")),
    (["--pointWeight", "-1e-50"], refused("pointWeight", "-1e-50", ANY, TOO_SMALL + "-0")),
    (["--samplesPerNode", "1e-40"], refused("samplesPerNode", "1e-40", "a number above 0", TOO_SMALL + "9.99995e-41")),
    # A value that is not there is not the default.
    (["--depth"], "Missing value for --depth: it is the last argument"),
    (["--scale"], "Missing value for --scale: it is the last argument"),
    (["--envelope"], "Missing value for --envelope: it is the last argument"),
    (["--fullDepth", "-2"], refused("fullDepth", "-2", "-1 (the solution depth) or a depth of 0 or more")),
    (["--baseVCycles", "-1"], refused("baseVCycles", "-1", "0 or more")),
    (["--iters", "0"], refused("iters", "0", "1 or more")),
    (["--iters", "-5"], refused("iters", "-5", "1 or more")),
    (["--maxMemory", "abc"], refused("maxMemory", "abc", "0 (no limit) or a limit of 1 GB or more", NOT_INT)),
    (["--maxMemory", "0.5"], refused("maxMemory", "0.5", "0 (no limit) or a limit of 1 GB or more", NOT_INT)),
    (["--maxMemory", "-1"], refused("maxMemory", "-1", "0 (no limit) or a limit of 1 GB or more")),
    (["--alignDir", "-1"],
     refused("alignDir", "-1", "0 to 8 (a fixed direction) or 9 or more (chosen from the samples)")),
    (["--chunkSize", "many"], refused("chunkSize", "many", "1 or more", NOT_INT)),
    (["--schedule", "dynamic"], refused("schedule", "dynamic", "0 (static) or 1 (dynamic)", NOT_INT)),
    (["--parallel", "2x"], refused("parallel", "2x", "0 (open mp), 1 (async) or 2 (none)", NOT_INT)),
    (["--degree", "abc"], refused("degree", "abc", "1 or 2", NOT_INT)),
    (["--degree", "3"], "Only B-Splines of degree 1 - 2 are supported"),
    (["--bType", "0"], "Not a valid boundary type: 0"),
    (["--bType", "4"], "Not a valid boundary type: 4"),
    (["--scale", "nan"], refused("scale", "nan", ANY, NOT_FINITE)),
    (["--scale", "-inf"], refused("scale", "-inf", ANY, NOT_FINITE)),
    (["--scale", "1e39"], refused("scale", "1e39", ANY, NOT_FINITE)),
    (["--scale", "1.1x"], refused("scale", "1.1x", ANY, NOT_FINITE)),
    (["--width", "inf"], refused("width", "inf", ANY, NOT_FINITE)),
    (["--pointWeight", "nan"], refused("pointWeight", "nan", ANY, NOT_FINITE)),
    (["--lowDepthCutOff", "low"], refused("lowDepthCutOff", "low", ANY, NOT_FINITE)),
    (["--cgAccuracy", "nan"], refused("cgAccuracy", "nan", "a number of 0 or more", NOT_FINITE)),
    (["--cgAccuracy", "-0.001"], refused("cgAccuracy", "-0.001", "a number of 0 or more")),
    (["--samplesPerNode", "0"], refused("samplesPerNode", "0", "a number above 0")),
    (["--data", "-1"], refused("data", "-1", "a number above 0")),
    # The last value given counts, as for every option.
    (["--iters", "4", "--iters", "0"], refused("iters", "0", "1 or more")),
]


@pytest.mark.parametrize("arguments,message", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_value_is_refused_before_any_work(run, tmp_path, arguments, message):
    # The input does not exist: reading it would fail with another message.
    # Nothing runs in parallel: the pool keeps its default back end, which a case may be about.
    r = run("--in", "absent.ply", "--out", "mesh.ply", "--grid", "g.grid", "--tree", "t.tree", *arguments,
            serial=False)
    assert r.code == 1, (r.code, r.err)
    lines = r.err.rstrip("\n").split("\n")
    assert lines[-3].startswith("[EXCEPTION] "), r.err
    assert lines[-2] == INDENT + "main", r.err
    assert lines[-1] == INDENT + message, r.err
    assert r.out == ""
    assert list(tmp_path.iterdir()) == []


# (arguments, usage line that shows the value taken)
TAKEN = [
    (["--depth", " +12 "], "\t[--depth <maximum reconstruction depth>=12]"),
    (["--depth", "2147483647"], "\t[--depth <maximum reconstruction depth>=2147483647]"),
    (["--scale", "-0e-999"], "\t[--scale <scale factor>=-0.000000]"),
    (["--scale", "1.2e-38"], "\t[--scale <scale factor>=0.000000]"),
    (["--depth", "-1", "--width", "0.01"], "\t[--depth <maximum reconstruction depth>=-1]"),
    (["--fullDepth", "0"], "\t[--fullDepth <full depth>=0]"),
    (["--baseVCycles", "0"], "\t[--baseVCycles <coarse MG solver v-cycles>=0]"),
    (["--iters", "1"], "\t[--iters <iterations>=1]"),
    (["--scale", "0"], "\t[--scale <scale factor>=0.000000]"),
    (["--scale", "-1"], "\t[--scale <scale factor>=-1.000000]"),
    (["--scale", "2.5e0"], "\t[--scale <scale factor>=2.500000]"),
    (["--samplesPerNode", "1e-3"], "\t[--samplesPerNode <minimum number of samples per node>=0.001000]"),
    (["--data", ".5"], "\t[--data <pull factor>=0.500000]"),
    (["--cgAccuracy", "0"], "\t[--cgAccuracy <cg solver accuracy>=0]"),
    (["--alignDir", "9"], "\t[--alignDir <alignment direction>=9]"),
    (["--lowDepthCutOff", "-2"], "\t[--lowDepthCutOff <low depth cut-off>=-2.000000]"),
    (["--maxMemory", "0"], "\t[--maxMemory <maximum memory (in GB)>=0]"),
]


@pytest.mark.parametrize("arguments,line", TAKEN, ids=[" ".join(c[0]) for c in TAKEN])
def test_numbers_are_taken_as_before(run, arguments, line):
    r = run(*arguments, serial=False)
    assert r.code == 0, r.err
    assert line + "\n" in r.out, r.out
    assert "[EXCEPTION]" not in r.err, r.err


def test_pool_settings_out_of_range_only_warn(run):
    r = run("--chunkSize", "0", "--schedule", "5", serial=False)
    assert r.code == 0, r.err
    assert "Chunk size must be positive: 0, keeping 128" in r.err
    assert "Unknown schedule type: 5, keeping dynamic" in r.err


# (arguments, texts of the last line of the error report): complete trees too large for any memory this test
# runs with, or for the limit given, refused before they are built.
FULL_TREES = [
    (["--depth", "14", "--fullDepth", "-1"],
     ["--fullDepth -1 (the solution depth, 14) makes the tree complete down to depth 14: 5026338869833 nodes",
      "give a --fullDepth of "]),
    (["--depth", "9", "--fullDepth", "-1", "--maxMemory", "1"],
     ["--fullDepth -1 (the solution depth, 9) makes the tree complete down to depth 9: 153391689 nodes, which need "
      "about 64.3 GB, more than the 1.0 GB of --maxMemory (the machine has ", "give a --fullDepth of 6 or less"]),
    (["--fullDepth", "14", "--maxMemory", "1"], ["--fullDepth 14 (the solution depth, 8) makes the tree complete",
                                                 "more than the 1.0 GB of --maxMemory"]),
]


@pytest.mark.parametrize("arguments,texts", FULL_TREES, ids=[" ".join(c[0]) for c in FULL_TREES])
def test_full_tree_that_cannot_fit_is_refused_with_its_size(run, sample_file, tmp_path, arguments, texts):
    sample_file("s.ply", "sphere", count=300)
    r = run("--in", "s.ply", "--out", "mesh.ply", *arguments)
    assert r.code == 1, (r.code, r.err)
    last = r.err.rstrip("\n").split("\n")[-1]
    for text in texts:
        assert text in last, r.err
    assert not (tmp_path / "mesh.ply").exists()
