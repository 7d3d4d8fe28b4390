"""Fixtures of the end-to-end tests: the program under test, sample files and a runner.

VELMORA names the program; VELMORA_SANITIZED is set for the sanitizer build, whose runs are slower.
"""
import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))

import meshcheck  # noqa: E402
import samples  # noqa: E402

SANITIZED = os.environ.get("VELMORA_SANITIZED", "") not in ("", "0", "OFF")


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="I/N",
                     help="run only the tests whose position among those collected is I modulo N")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("--shard")
    if not shard:
        return
    index, count = (int(v) for v in shard.split("/"))
    if not 0 <= index < count:
        raise pytest.UsageError("--shard: I/N needs 0 <= I < N, not " + shard)
    kept = [item for k, item in enumerate(items) if k % count == index]
    config.hook.pytest_deselected(items=[item for k, item in enumerate(items) if k % count != index])
    items[:] = kept


@pytest.fixture(scope="session")
def velmora():
    path = os.environ.get("VELMORA")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("VELMORA must name the Velmora program")
    # The runs start in their own folders.
    return os.path.abspath(path)


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.out = completed.stdout
        self.err = completed.stderr


@pytest.fixture
def run(velmora, tmp_path):
    """run(*arguments, serial=True): the program in tmp_path; serial runs use the pool's plain loop, the others
    the program's default threading on every processor, beside the other tests that share the machine."""

    def _run(*arguments, serial=True, timeout=900):
        args = [velmora] + [str(a) for a in arguments]
        if serial:
            args += ["--parallel", "2"]
        completed = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=timeout)
        return Run(completed)

    return _run


@pytest.fixture
def sample_file(tmp_path):
    """sample_file(name, shape, count=..., **options): writes a sample file into tmp_path, returns its path."""

    def _make(name, shape="sphere", count=3000, noise=0.0, seed=3, center=(0.0, 0.0, 0.0), scale=1.0,
              binary=True, colors=False, extra=False, double=False):
        p, n = samples.make_samples(shape, count, noise, seed, center, scale)
        path = str(tmp_path / name)
        samples.write_samples(path, p, n, binary=binary, colors=samples.colours_of(p) if colors else None,
                              extra=samples.np.linalg.norm(p, axis=1) if extra else None, double=double)
        return path

    return _make


def check_surface(path, shape, tolerance, center=(0.0, 0.0, 0.0), scale=1.0):
    """Asserts that the mesh at path is a closed oriented 2-manifold of the shape's topology near the surface."""
    r = meshcheck.check(path, shape, center, scale)
    assert r["faces"] > 0, r
    assert r["manifold"], r
    assert r["euler"] == r["expected_euler"], r
    assert r["pieces"] == 1, r
    assert r["max_distance"] <= tolerance, r
    return r
