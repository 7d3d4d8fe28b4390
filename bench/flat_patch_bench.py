#!/usr/bin/python3
"""The extraction of a scanned-floor-like plane against a sphere with as many mesh vertices.

    /usr/bin/python3 bench/flat_patch_bench.py [--depth 10] [--count 1000000] [--repeats 2] [--bench PATH]

The plane is --count samples on z = 0 over [-1, 1]^2 with normals +z and Gaussian noise 0.001 along them: a large,
slightly noisy flat square parallel to the slices of the sweep, whose iso-surface crosses the unit cube from side
to side. Its element keys differ in two coordinates only, the case in which a weak key hash puts many keys into one
bucket. The sphere (unit radius, the same noise) is reconstructed at the same depth with its box enlarged so that its
mesh has about as many vertices as the plane's. Both run through bench_levelset (--bench, built with the release
build), on one thread and on all threads; the script prints each extraction sub-step, the whole extraction and the
plane's time per sphere time, per mesh vertex.
"""
import argparse
import math
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STEPS = ["corners", "vertices", "edges", "surface", "set table", "extract"]
BEST = re.compile(r"^(corners|vertices|edges|surface|set table|extract)\s+([0-9.]+)\s+([0-9.]+)", re.M)
COUNTS = re.compile(r"vertices / faces: ([0-9]+) / ([0-9]+)")


def run(bench, shape, depth, count, scale, repeats):
    result = subprocess.run([bench, "--shape", shape, "--depth", str(depth), "--count", str(count), "--scale",
                             "%.4f" % scale, "--repeats", str(repeats)], capture_output=True, text=True, check=True)
    figures = {name: (float(one), float(many)) for name, one, many in BEST.findall(result.stdout)}
    vertices = int(COUNTS.search(result.stdout).group(1))
    return figures, vertices


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "release", "bench", "bench_levelset"))
    parser.add_argument("--depth", type=int, default=10)
    parser.add_argument("--count", type=int, default=1000000)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()

    plane, planeVertices = run(args.bench, "plane", args.depth, args.count, 1.1, args.repeats)
    # Mesh vertices grow with the surface's area in cells of the finest depth: scale the sphere's box to match.
    probe, probeVertices = run(args.bench, "sphere", args.depth, args.count, 1.1, 1)
    scale = 1.1 * math.sqrt(probeVertices / planeVertices)
    sphere, sphereVertices = run(args.bench, "sphere", args.depth, args.count, scale, args.repeats)

    print("depth %d, %d samples each; mesh vertices: plane %d, sphere %d (box scale %.3f)" %
          (args.depth, args.count, planeVertices, sphereVertices, scale))
    print("%-10s %21s %21s %21s" % ("", "plane (s)", "sphere (s)", "plane / sphere"))
    print("%-10s %10s %10s %10s %10s %10s %10s" % ("step", "1 thread", "all", "1 thread", "all", "1 thread", "all"))
    perVertex = sphereVertices / planeVertices
    for step in STEPS:
        p, s = plane[step], sphere[step]
        ratio = [p[k] / s[k] * perVertex if s[k] > 0 else float("nan") for k in range(2)]
        print("%-10s %10.2f %10.2f %10.2f %10.2f %10.2f %10.2f" % (step, p[0], p[1], s[0], s[1], ratio[0], ratio[1]))
    print("(the ratios are per mesh vertex)")


if __name__ == "__main__":
    main()
