#!/usr/bin/python3
"""Times the Velmora program on generated torus samples over a few sizes and depths.

    /usr/bin/python3 bench/reconstruction_bench.py [--velmora build/release/app/Velmora] [--repeats 3]

For each case it prints the point count, the depth, the wall and processor seconds of the best run (from the
program's own "--performance" report), its peak memory, the size of the mesh and the mean distance of the mesh
vertices to the true torus. The machine's hardware thread count is printed first: the program runs its heavy
passes on all of them.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import meshcheck  # noqa: E402

CASES = [(20000, 7), (100000, 8), (400000, 9), (1000000, 10)]


def run_once(velmora, points, mesh, depth):
    """The (wall, cpu, peak MB) figures of one run, read from its performance report."""
    result = subprocess.run([velmora, "--in", points, "--out", mesh, "--depth", str(depth), "--performance"],
                            capture_output=True, text=True, check=True)
    times = re.search(r"Time \(Wall/CPU\): ([0-9.]+) / ([0-9.]+)", result.stdout)
    memory = re.search(r"Peak Memory \(MB\): ([0-9]+)", result.stdout)
    return float(times.group(1)), float(times.group(2)), int(memory.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velmora", default=os.path.join(ROOT, "build", "release", "app", "Velmora"))
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--largest", type=int, default=len(CASES), help="how many of the cases to run")
    args = parser.parse_args()

    print("hardware threads: %d" % os.cpu_count())
    print("%9s %6s %9s %9s %9s %10s %10s" % ("points", "depth", "wall s", "cpu s", "peak MB", "faces", "mean dist"))
    with tempfile.TemporaryDirectory() as folder:
        for count, depth in CASES[:args.largest]:
            points = os.path.join(folder, "torus_%d.ply" % count)
            mesh = os.path.join(folder, "mesh_%d.ply" % count)
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "samples.py"), "torus", points, "--count",
                            str(count), "--noise", "0.001", "--seed", "3", "--binary"], check=True)
            runs = [run_once(args.velmora, points, mesh, depth) for _ in range(args.repeats)]
            wall, cpu, peak = min(runs)
            report = meshcheck.check(mesh, "torus")
            print("%9d %6d %9.2f %9.2f %9d %10d %10.5f" % (count, depth, wall, cpu, peak, report["faces"],
                                                            report["mean_distance"]))


if __name__ == "__main__":
    main()
