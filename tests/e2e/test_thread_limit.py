"""A run under a limit on the user's processes, as on a shared machine that has used up its threads: the program
finishes on the threads it can start, with the output of a one-thread run. The run takes a user id that owns no
other process, so that the limit counts only the run's own threads (the main thread and two helpers of the
program's own besides the pool's workers)."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import SANITIZED

UNUSED_UID = 54321


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("prlimit") or SANITIZED,
                    reason="needs root to run as another user, setpriv and prlimit, and a plain build")
@pytest.mark.parametrize("processes", [6, 8])
def test_a_run_under_a_process_limit_finishes_with_the_serial_output(velmora, sample_file, processes):
    folder = tempfile.mkdtemp(prefix="velmora_limit_", dir="/tmp")
    try:
        os.chmod(folder, 0o777)
        points = os.path.join(folder, "torus.ply")
        shutil.copy(sample_file("torus.ply", "torus", count=3000, noise=0.001), points)
        os.chmod(points, 0o644)
        # The build's own folder may be closed to other users (a checkout in a private temporary folder).
        program = os.path.join(folder, "Velmora")
        shutil.copy(velmora, program)
        os.chmod(program, 0o755)
        serial = os.path.join(folder, "serial.ply")
        limited = os.path.join(folder, "limited.ply")
        common = ["--in", points, "--depth", "6"]
        subprocess.run([velmora, "--out", serial, "--parallel", "2"] + common, check=True, capture_output=True)
        run = subprocess.run(["setpriv", "--reuid=%d" % UNUSED_UID, "--regid=%d" % UNUSED_UID, "--clear-groups",
                              "prlimit", "--nproc=%d" % processes, program, "--out", limited] + common,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stdout + run.stderr
        with open(serial, "rb") as a, open(limited, "rb") as b:
            assert a.read() == b.read()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
