#!/usr/bin/python3
"""Times dorvane.Simplify on a closed sphere-like mesh of about 1,000,000 triangles decimated to 10%.

Run with the build's Python folder on the path, for example
    PYTHONPATH=build/release/python /usr/bin/python3 bench/simplify_bench.py
(without PYTHONPATH, build/release/python of this checkout is used). Prints the machine's thread and core counts,
the times of setMesh, simplify_mesh and getMesh (best and median of the repeats), the rate, the peak memory of the
process and the quality of the result. The passes run on the calling thread.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "modules", "simplify"))

import numpy as np  # noqa: E402

import simplify_meshes as meshes  # noqa: E402


def physical_cores():
    """Distinct (physical id, core id) pairs of /proc/cpuinfo, or None when it does not tell."""
    cores, physical = set(), "0"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key == "physical id":
                    physical = value
                elif key == "core id":
                    cores.add((physical, value))
    except OSError:
        return None
    return len(cores) or None


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2.0**20


def import_simplify():
    try:
        from dorvane.Simplify import Simplify
    except ImportError:
        sys.path.insert(0, os.path.join(ROOT, "build", "release", "python"))
        from dorvane.Simplify import Simplify
    return Simplify


def measure(mesh_file, ratio, repeat):
    """Runs in a process of its own that holds only the loaded arrays, so that its peak memory is the module's."""
    Simplify = import_simplify()
    with np.load(mesh_file) as data:
        vertices, faces = data["vertices"], data["faces"]
    target = int(len(faces) * ratio)
    rss_loaded = current_rss_mb()

    times = {"setMesh": [], "simplify_mesh": [], "getMesh": []}
    s = Simplify()
    for _ in range(repeat):
        t0 = time.perf_counter()
        s.setMesh(vertices, faces)
        t1 = time.perf_counter()
        s.simplify_mesh(target_count=target, verbose=False)
        t2 = time.perf_counter()
        v, f, _ = s.getMesh()
        t3 = time.perf_counter()
        times["setMesh"].append(t1 - t0)
        times["simplify_mesh"].append(t2 - t1)
        times["getMesh"].append(t3 - t2)

    print("target: %d triangles, result: %d triangles, %d vertices" % (target, len(f), len(v)))
    for name, values in times.items():
        print("%-14s best %8.4f s   median %8.4f s" % (name, min(values), statistics.median(values)))
    best = min(times["simplify_mesh"])
    print("rate: %.2f million input triangles per second" % (len(faces) / best / 1e6))
    print("peak memory of the module: %.0f MB above the %.0f MB of the process with the input arrays loaded"
          % (peak_rss_mb() - rss_loaded, rss_loaded))

    radius = np.linalg.norm(v, axis=1)
    deviation = np.abs(radius - meshes.bump(v / radius[:, None], 0.1))
    problems = meshes.closed_manifold_problems(f, len(v))
    print("result: %s; vertex distance to the surface max %.2e, mean %.2e" %
          ("closed manifold" if not problems else "; ".join(problems), deviation.max(), deviation.mean()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--subdivisions", type=int, default=290,
                        help="squares per cube edge; the mesh has 12 n^2 triangles (default 290: 1,009,200)")
    parser.add_argument("--ratio", type=float, default=0.1, help="fraction of triangles to keep (default 0.1)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs (default 3)")
    parser.add_argument("--measure", metavar="MESH_FILE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.ratio, args.repeat)
        return

    import_simplify()
    logical = os.cpu_count()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else logical
    print("machine: %s hardware threads (%d usable), %s physical cores" % (logical, usable, physical_cores()))
    print("threads used by a pass: 1 (the calling thread)")

    start = time.perf_counter()
    vertices, faces = meshes.cube_sphere(args.subdivisions, amplitude=0.1)
    print("mesh: %d vertices, %d triangles, built in %.2f s" % (len(vertices), len(faces),
                                                               time.perf_counter() - start))
    with tempfile.TemporaryDirectory() as folder:
        mesh_file = os.path.join(folder, "mesh.npz")
        np.savez(mesh_file, vertices=vertices, faces=faces)
        del vertices, faces
        sys.stdout.flush()
        subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", mesh_file, "--ratio", str(args.ratio),
                        "--repeat", str(args.repeat)], check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                            p for p in sys.path if p)))


if __name__ == "__main__":
    main()
