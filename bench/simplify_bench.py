#!/usr/bin/python3
"""Times dorvane.Simplify.simplify_mesh on the kinds of mesh users simplify, each to 10% of its triangles, beside
the reference simplifier of the system's package (its bench target bench_meshopt_simplify, built where the package
is installed) and, with --baseline, beside another build of the module.

Rows:
  scan        a closed noisy scan-like surface of 52,272 triangles
  program-8   the program's mesh of a generated 1,000,000-point scan at depth 8 (9, 10 likewise)
  subdivided  the scan midpoint-subdivided twice: 836,352 triangles with large flat regions

Run on one processor, for example
    taskset -c 3 /usr/bin/python3 bench/simplify_bench.py --baseline /work/baseline/python
Only the simplify_mesh call is timed (and the reference's call alone), in processor time of the measuring process, so
that time lost to other programs of a shared machine does not count. Every measurement runs in a fresh process;
the sides alternate within each repeat so that a noisy machine slows them alike. Prints per row the median time of
every side, the ratios, the peak memory of setMesh and the call above the process with the arrays loaded, and
whether the outputs of the two module builds are byte for byte the same. The program's meshes are made once with build/release/app/Velmora and
kept in --cache.
"""
import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "modules", "simplify"))

import numpy as np  # noqa: E402

ROWS = ["scan", "program-8", "program-9", "subdivided", "program-10"]


def current_rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2.0**20


def peak_rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise OSError("no VmHWM in /proc/self/status")


def read_binary_ply(path):
    """Positions and triangles of a binary little-endian PLY file whose faces are all triangles."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").split("\n")
    if "format binary_little_endian 1.0" not in header:
        raise ValueError("%s: not a binary little-endian PLY file" % path)
    sizes = {"char": "i1", "uchar": "u1", "short": "i2", "ushort": "u2", "int": "i4", "uint": "u4", "float": "f4",
             "double": "f8", "int8": "i1", "uint8": "u1", "int32": "i4", "uint32": "u4", "float32": "f4",
             "float64": "f8"}
    elements, current = [], None
    for line in header:
        words = line.split()
        if words and words[0] == "element":
            current = (words[1], int(words[2]), [])
            elements.append(current)
        elif words and words[0] == "property":
            current[2].append(("<" + sizes[words[2]], "<" + sizes[words[3]]) if words[1] == "list"
                              else (words[2], "<" + sizes[words[1]]))
    at, vertices, faces = end, None, None
    for name, count, props in elements:
        if name == "vertex":
            dtype = np.dtype([(p, t) for p, t in props])
            rows = np.frombuffer(data, dtype, count, at)
            vertices = np.stack([rows["x"], rows["y"], rows["z"]], axis=1).astype(np.float64)
        elif name == "face":
            (count_type, index_type), = props
            dtype = np.dtype([("n", count_type), ("i", index_type, 3)])
            rows = np.frombuffer(data, dtype, count, at)
            if (rows["n"] != 3).any():
                raise ValueError("%s: a face is not a triangle" % path)
            faces = rows["i"].astype(np.int32)
        else:
            raise ValueError("%s: unexpected element %s" % (path, name))
        at += dtype.itemsize * count
    return vertices, faces


def make_mesh(row, cache, program):
    """The mesh of a row as an .npz file in the cache, made when missing."""
    path = os.path.join(cache, row + ".npz")
    if os.path.exists(path):
        return path
    import simplify_meshes as meshes

    if row == "scan":
        vertices, faces = meshes.scan(66, seed=7)
    elif row == "subdivided":
        vertices, faces = meshes.midpoint_subdivided(*meshes.scan(66, seed=7), 2)
    else:
        points = os.path.join(cache, "points.ply")
        if not os.path.exists(points):
            subprocess.run([sys.executable, os.path.join(ROOT, "tools", "samples.py"), "torus", points, "--count",
                            "1000000", "--noise", "0.002", "--binary"], check=True)
        ply = os.path.join(cache, row + ".ply")
        depth = row.split("-")[1]
        print("making the depth-%s mesh with %s" % (depth, program), flush=True)
        subprocess.run([program, "--in", points, "--out", ply, "--depth", depth], check=True,
                       stdout=subprocess.DEVNULL)
        vertices, faces = read_binary_ply(ply)
        os.remove(ply)
    np.savez(path, vertices=vertices, faces=faces)
    return path


def write_raw(npz, raw):
    """The mesh in the reference bench's input format."""
    with np.load(npz) as data:
        vertices, faces = data["vertices"], data["faces"]
    with open(raw, "wb") as f:
        f.write(np.array([len(vertices), len(faces)], dtype=np.int64).tobytes())
        f.write(np.ascontiguousarray(vertices, dtype=np.float64).tobytes())
        f.write(np.ascontiguousarray(faces, dtype=np.int32).tobytes())


def measure(mesh_file, ratio):
    """In a process of its own: one timed simplify_mesh call; prints time, counts, memory and the output digest."""
    from dorvane.Simplify import Simplify

    with np.load(mesh_file) as data:
        vertices, faces = data["vertices"], data["faces"]
    s = Simplify()
    rss_loaded = current_rss_mb()
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restarts the peak resident size from the present one
    s.setMesh(vertices, faces)
    start = time.process_time()
    s.simplify_mesh(target_count=int(len(faces) * ratio), verbose=False)
    seconds = time.process_time() - start
    peak = peak_rss_mb()
    h = hashlib.sha256()
    result = s.getMesh()
    for array in result:
        h.update(np.ascontiguousarray(array).tobytes())
    print("%.6f %d %.1f %s" % (seconds, len(result[1]), peak - rss_loaded, h.hexdigest()))


def run_module(python_dir, mesh_file, ratio):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([python_dir, os.path.join(ROOT, "tests", "modules",
                                                                                "simplify")]))
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--measure", mesh_file, "--ratio", str(ratio)],
                         check=True, env=env, capture_output=True, text=True).stdout.split()
    return float(out[0]), int(out[1]), float(out[2]), out[3]


def run_reference(program, raw, target):
    out = subprocess.run([program, raw, str(target)], check=True, capture_output=True, text=True).stdout.split()
    return float(out[1]), int(out[3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", nargs="+", choices=ROWS, default=ROWS)
    parser.add_argument("--ratio", type=float, default=0.1, help="fraction of triangles to keep (default 0.1)")
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of every side (default 3)")
    parser.add_argument("--python", default=os.path.join(ROOT, "build", "release", "python"),
                        help="the module build to time (default build/release/python of this checkout)")
    parser.add_argument("--baseline", help="another module build to time beside it, e.g. the landed one")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "release", "app", "Velmora"))
    parser.add_argument("--reference", default=os.path.join(ROOT, "build", "release", "bench",
                                                            "bench_meshopt_simplify"),
                        help="the reference simplifier's bench target (skipped when missing)")
    parser.add_argument("--cache", default=os.path.join(ROOT, "build", "simplify-bench"),
                        help="folder for the meshes (default build/simplify-bench)")
    parser.add_argument("--measure", metavar="MESH_FILE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        measure(args.measure, args.ratio)
        return

    os.makedirs(args.cache, exist_ok=True)
    usable = len(os.sched_getaffinity(0))
    print("machine: %d hardware threads, %d usable by this run" % (os.cpu_count(), usable))
    reference = args.reference if os.path.exists(args.reference) else None
    if not reference:
        print("reference simplifier: not built (install libmeshoptimizer-dev and rebuild)")
    sides = [("new", args.python)] + ([("baseline", args.baseline)] if args.baseline else [])
    print("%-11s %9s | %s%s | %s" % ("row", "triangles", " ".join("%9s" % s for s, _ in sides),
                                      " reference" if reference else "",
                                      "  ".join(["new/ref"] * bool(reference) + ["new/base"] * bool(args.baseline)
                                                + ["peak MB " + s for s, _ in sides] + ["same output"])))
    for row in args.rows:
        mesh_file = make_mesh(row, args.cache, args.program)
        with np.load(mesh_file) as data:
            triangles = len(data["faces"])
        target = int(triangles * args.ratio)
        raw = os.path.join(args.cache, row + ".raw")
        if reference and not os.path.exists(raw):
            write_raw(mesh_file, raw)
        times = {name: [] for name, _ in sides}
        times["reference"] = []
        peaks, digests = {}, {}
        for _ in range(args.repeat):
            for name, python_dir in sides:
                seconds, _, peak, digest = run_module(python_dir, mesh_file, args.ratio)
                times[name].append(seconds)
                peaks[name] = max(peaks.get(name, 0.0), peak)
                digests[name] = digest
            if reference:
                times["reference"].append(run_reference(reference, raw, target)[0])
        median = {name: statistics.median(values) for name, values in times.items() if values}
        cells = ["%9.3f" % median[name] for name, _ in sides]
        ratios = []
        if reference:
            cells.append("%9.3f" % median["reference"])
            ratios.append("%7.2f" % (median["new"] / median["reference"]))
        if args.baseline:
            ratios.append("%8.2f" % (median["new"] / median["baseline"]))
        ratios += ["%13.0f" % peaks[name] for name, _ in sides]
        ratios.append("yes" if len(set(digests.values())) == 1 else "NO")
        print("%-11s %9d | %s | %s" % (row, triangles, " ".join(cells), "  ".join(ratios)), flush=True)


if __name__ == "__main__":
    main()
