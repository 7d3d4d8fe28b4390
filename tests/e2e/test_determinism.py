"""The same input and options give the same bytes whatever the threads: every output of a run (mesh, grid, tree)
is compared byte for byte with the first run of its row, made on every processor with the default back end,
schedule and chunk size. The processor set of a run is an affinity mask set for the child process, so the
table runs alike on any machine.
"""
import os
import subprocess

import pytest

from conftest import SANITIZED
from test_errors import icosphere

PROCESSORS = sorted(os.sched_getaffinity(0))


def processors(count):
    """The first `count` processors this process may run on (all of them when it may run on fewer)."""
    return PROCESSORS[:count] if count else PROCESSORS


# The variants each row runs besides its first run: (name, processor count (0: all), extra options).
VARIANTS = [
    ("one processor", 1, []),
    ("two processors, async", 2, ["--parallel", "1"]),
    ("three processors, static", 3, ["--schedule", "0"]),
    ("five processors, chunk 16", 5, ["--chunkSize", "16"]),
    ("eight processors, static, chunk 1", 8, ["--schedule", "0", "--chunkSize", "1"]),
    ("all processors, none", 0, ["--parallel", "2"]),
]
# Runs of the sanitizer build are several times slower: there each row runs the variants that differ most from its
# first run (one processor, another back end, the static schedule in chunks of one), and the repeat test fewer runs.
if SANITIZED:
    VARIANTS = [VARIANTS[0], VARIANTS[1], VARIANTS[4]]
REPEATS = 5 if SANITIZED else 10

# (name, sample file options, options, outputs). Options are combined so that few rows cover them all: every
# output kind, both degrees, the three boundary types, streamed and in-core input, text and binary output.
ROWS = [
    ("grid and tree, degree 1, Neumann, streamed", dict(shape="torus", noise=0.01),
     ["--depth", "6", "--degree", "1", "--bType", "3"], ["--grid", "g.grid", "--tree", "t.tree"]),
    ("degree 2, free, in core, exact, linear fit", dict(shape="box", noise=0.005),
     ["--depth", "6", "--degree", "2", "--bType", "1", "--inCore", "--exact", "--linearFit"],
     ["--grid", "g.grid", "--tree", "t.tree"]),
    ("colours, density, text output, confidence", dict(shape="torus", noise=0.01, colors=True),
     ["--depth", "6", "--colors", "--density", "--ascii", "--confidence"], ["--out", "m.ply"]),
    ("Dirichlet, gradients, polygons, non-manifold, extra data", dict(shape="sphere", noise=0.01, extra=True),
     ["--depth", "6", "--bType", "2", "--gradients", "--polygonMesh", "--nonManifold"],
     ["--out", "m.ply", "--tree", "t.tree"]),
    ("envelope, degree 2, binary", dict(shape="sphere", noise=0.01),
     ["--depth", "6", "--degree", "2", "--envelope", "e.ply"], ["--out", "m.ply", "--grid", "g.grid"]),
]


def outputs_of(outputs):
    return [outputs[k + 1] for k in range(0, len(outputs), 2)]


def run_in(velmora, folder, cpus, arguments):
    """Runs the program in `folder` on the processors `cpus`."""
    folder.mkdir(exist_ok=True)
    completed = subprocess.run([velmora] + arguments, cwd=folder, capture_output=True, text=True, timeout=600,
                               preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert completed.returncode == 0, completed.stderr


@pytest.fixture
def prepared(sample_file, tmp_path):
    """prepared(row): writes the row's sample file (and envelope), returns its input options."""

    def _prepare(row):
        name, sample_options, _, _ = row
        path = sample_file("in.ply", count=4000, seed=5, **sample_options)
        (tmp_path / "e.ply").write_text(icosphere(1.06, 2))
        return ["--in", path]

    return _prepare


def run_row(velmora, tmp_path, prepared, row, variants):
    """The first run of the row and its variants: {output name: [bytes of the first run, bytes per variant]}."""
    name, _, options, outputs = row
    inputs = prepared(row)
    envelope = ["--envelope", str(tmp_path / "e.ply")] if "--envelope" in options else []
    options = [o for o in options if o not in ("--envelope", "e.ply")] + envelope
    files = outputs_of(outputs)
    results = {f: [] for f in files}
    for k, (variant, count, extra) in enumerate([("first", 0, [])] + variants):
        folder = tmp_path / ("run%d" % k)
        run_in(velmora, folder, processors(count), inputs + options + outputs + extra)
        for f in files:
            results[f].append((variant, (folder / f).read_bytes()))
    return results


def differing(results, kinds):
    """The (output, variant) pairs whose bytes differ from the first run's, for outputs of the given kinds."""
    return [(f, variant) for f, runs in results.items() if f.split(".")[-1] in kinds
            for variant, data in runs[1:] if data != runs[0][1]]


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_outputs_do_not_depend_on_the_threads(velmora, tmp_path, prepared, row):
    results = run_row(velmora, tmp_path, prepared, row, VARIANTS)
    assert differing(results, ("grid", "tree", "ply")) == []


def test_repeated_threaded_runs_give_the_same_bytes(velmora, tmp_path, prepared):
    row = ("repeat", dict(shape="torus", noise=0.01, colors=True), ["--depth", "6", "--colors"],
           ["--out", "m.ply", "--grid", "g.grid", "--tree", "t.tree"])
    results = run_row(velmora, tmp_path, prepared, row, [("again %d" % k, 0, []) for k in range(REPEATS - 1)])
    assert differing(results, ("grid", "tree", "ply")) == []
