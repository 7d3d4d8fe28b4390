#!/usr/bin/python3
"""The time the program takes over a PLY input whose vertex element declares many properties.

    /usr/bin/python3 bench/ply_header_bench.py [--lines 10000 40000 100000] [--samples 0] [--program PATH ...]

Each input is a binary PLY whose vertex element has, besides x, y, z, nx, ny, nz, the given number of further
"uchar" properties, each of them to be carried to the mesh, and --samples sphere samples. The header is parsed and
every property requested; with no samples the run then ends with its refusal of an empty input, so that the figure
is the cost of the header alone; with samples they are reconstructed at depth 4 and every value is carried. Prints,
per program and per number of property lines, the wall seconds of one run and the seconds per 10^4 lines; with two
programs also the first's time per the second's.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import samples  # noqa: E402


def write_input(path, lines, count):
    p, n = samples.make_samples("sphere", count, 0.0, 3, (0.0, 0.0, 0.0), 1.0) if count else ([], [])
    header = "ply\nformat binary_little_endian 1.0\nelement vertex %d\n" % len(p)
    header += "".join("property float %s\n" % k for k in ("x", "y", "z", "nx", "ny", "nz"))
    header += "".join("property uchar p%d\n" % i for i in range(lines)) + "end_header\n"
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        extra = bytes(lines)
        for i in range(len(p)):
            f.write(struct.pack("<6f", *p[i], *n[i]) + extra)


def seconds(program, path, folder, count):
    start = time.monotonic()
    result = subprocess.run([program, "--in", path, "--out", os.path.join(folder, "mesh.ply"), "--depth", "4"],
                            capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if result.returncode != (0 if count else 1):
        sys.exit("%s failed: %s" % (program, result.stderr.strip().splitlines()[-1:]))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, nargs="+", default=[10000, 40000, 100000])
    parser.add_argument("--samples", type=int, default=0)
    parser.add_argument("--program", nargs="+", default=[os.path.join(ROOT, "build", "release", "app", "Velmora")])
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for lines in args.lines:
            path = os.path.join(folder, "in.ply")
            write_input(path, lines, args.samples)
            figures = [seconds(program, path, folder, args.samples) for program in args.program]
            row = "%7d lines" % lines + "".join("   %8.2f s (%.3f s per 10^4)" % (s, s * 1e4 / lines) for s in figures)
            if len(figures) == 2:
                row += "   ratio %.3g" % (figures[0] / figures[1])
            print(row, flush=True)


if __name__ == "__main__":
    main()
