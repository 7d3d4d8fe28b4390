#!/usr/bin/python3
"""Oriented sample points on surfaces with known signed distance functions, written as Velmora input files.

Shapes (all centred at the origin before --center and --scale are applied):
  sphere  radius 1
  torus   major radius 1, minor radius 0.35, around the z axis
  box     a rounded box with half extents (1, 0.7, 0.5) and rounding radius 0.15

Points are spread evenly over the surface; normals point outwards. --noise moves every point along a random
direction by a Gaussian of that standard deviation (in shape units) and leaves the normal as it was.

Formats by extension: .ply (ASCII, or binary with --binary), .bnpts (binary records of six floats, plus three
bytes of colour with --colors), anything else text (six numbers per line, plus three with --colors).
--colors adds a colour derived from the position; --extra adds one float property "quality" (PLY only);
--double stores the positions of a PLY file as "double" instead of "float".

Usage: samples.py SHAPE OUT [--count N] [--noise S] [--seed K] [--center X Y Z] [--scale F] [--binary]
                  [--colors] [--extra] [--flip] [--double]
"""
import argparse
import sys

import numpy as np

SHAPES = ("sphere", "torus", "box")
TORUS_R, TORUS_r = 1.0, 0.35
BOX_HALF, BOX_ROUND = np.array([1.0, 0.7, 0.5]), 0.15


def signed_distance(shape, p):
    """Signed distance (negative inside) of the points p (n x 3, shape units) to the shape's surface."""
    p = np.asarray(p, dtype=np.float64)
    if shape == "sphere":
        return np.linalg.norm(p, axis=1) - 1.0
    if shape == "torus":
        q = np.hypot(p[:, 0], p[:, 1]) - TORUS_R
        return np.hypot(q, p[:, 2]) - TORUS_r
    if shape == "box":
        q = np.abs(p) - (BOX_HALF - BOX_ROUND)
        outside = np.linalg.norm(np.maximum(q, 0.0), axis=1)
        inside = np.minimum(np.max(q, axis=1), 0.0)
        return outside + inside - BOX_ROUND
    raise ValueError("unknown shape: %s" % shape)


def euler_characteristic(shape):
    """V - E + F of a closed surface of the shape's topology."""
    return 0 if shape == "torus" else 2


def _gradient(shape, p, h=1e-6):
    g = np.empty_like(p)
    for a in range(3):
        e = np.zeros(3)
        e[a] = h
        g[:, a] = (signed_distance(shape, p + e) - signed_distance(shape, p - e)) / (2 * h)
    return g / np.linalg.norm(g, axis=1, keepdims=True)


def surface_samples(shape, count, rng):
    """count points spread evenly over the surface and their outward unit normals."""
    if shape == "sphere":
        n = rng.normal(size=(count, 3))
        n /= np.linalg.norm(n, axis=1, keepdims=True)
        return n.copy(), n
    if shape == "torus":
        u = rng.uniform(0, 2 * np.pi, size=4 * count)
        v = rng.uniform(0, 2 * np.pi, size=4 * count)
        # Area element (R + r cos v): rejection keeps the density even.
        keep = rng.uniform(0, TORUS_R + TORUS_r, size=4 * count) < TORUS_R + TORUS_r * np.cos(v)
        u, v = u[keep][:count], v[keep][:count]
        n = np.stack([np.cos(v) * np.cos(u), np.cos(v) * np.sin(u), np.sin(v)], axis=1)
        c = np.stack([TORUS_R * np.cos(u), TORUS_R * np.sin(u), np.zeros_like(u)], axis=1)
        return c + TORUS_r * n, n
    if shape == "box":
        # Uniform points of a thin shell around the surface, projected onto it along the distance gradient.
        bound = BOX_HALF + 0.05
        points = np.empty((0, 3))
        while len(points) < count:
            p = rng.uniform(-bound, bound, size=(8 * count, 3))
            points = np.concatenate([points, p[np.abs(signed_distance(shape, p)) < 0.02]])
        p = points[:count]
        n = _gradient(shape, p)
        p = p - signed_distance(shape, p)[:, None] * n
        return p, _gradient(shape, p)
    raise ValueError("unknown shape: %s" % shape)


def make_samples(shape, count=20000, noise=0.0, seed=1, center=(0.0, 0.0, 0.0), scale=1.0):
    """(positions, normals) in model coordinates: the shape's samples times scale plus center."""
    rng = np.random.default_rng(seed)
    p, n = surface_samples(shape, count, rng)
    if noise > 0:
        d = rng.normal(size=p.shape)
        d /= np.linalg.norm(d, axis=1, keepdims=True)
        p = p + d * rng.normal(scale=noise, size=(len(p), 1))
    return p * scale + np.asarray(center, dtype=np.float64), n


def colours_of(positions):
    """A colour per point from its position, 0 to 255."""
    lo, hi = positions.min(axis=0), positions.max(axis=0)
    return np.clip((positions - lo) / np.maximum(hi - lo, 1e-12) * 255.0, 0, 255).astype(np.uint8)


def write_samples(path, positions, normals, binary=False, colors=None, extra=None, double=False):
    """Writes the samples in the format that path's extension names (see the module text); with double, a PLY
    file stores the positions as "double"."""
    positions = np.asarray(positions, dtype=np.float64 if double and path.lower().endswith(".ply") else np.float32)
    normals = np.asarray(normals, dtype=np.float32)
    n = len(positions)
    lower = path.lower()
    if lower.endswith(".ply"):
        p = "f8" if double else "f4"
        names = [("x", p), ("y", p), ("z", p), ("nx", "f4"), ("ny", "f4"), ("nz", "f4")]
        if colors is not None:
            names += [("red", "u1"), ("green", "u1"), ("blue", "u1")]
        if extra is not None:
            names += [("quality", "f4")]
        record = np.zeros(n, dtype=[(k, "<" + t if t != "u1" else t) for k, t in names])
        for i, k in enumerate(("x", "y", "z")):
            record[k] = positions[:, i]
            record["n" + k] = normals[:, i]
        if colors is not None:
            for i, k in enumerate(("red", "green", "blue")):
                record[k] = colors[:, i]
        if extra is not None:
            record["quality"] = extra
        ply_type = {"f4": "float", "f8": "double", "u1": "uchar"}
        header = "ply\nformat %s 1.0\nelement vertex %d\n" % ("binary_little_endian" if binary else "ascii", n)
        header += "".join("property %s %s\n" % (ply_type[t], k) for k, t in names) + "end_header\n"
        with open(path, "wb") as f:
            f.write(header.encode("ascii"))
            if binary:
                f.write(record.tobytes())
            else:
                for r in record:
                    f.write((" ".join(repr(float(v)) if isinstance(v, np.floating) else str(int(v)) for v in r)
                             + "\n").encode("ascii"))
    elif lower.endswith(".bnpts"):
        fields = [("p", "<f4", 3), ("n", "<f4", 3)] + ([("c", "u1", 3)] if colors is not None else [])
        record = np.zeros(n, dtype=fields)
        record["p"], record["n"] = positions, normals
        if colors is not None:
            record["c"] = colors
        with open(path, "wb") as f:
            f.write(record.tobytes())
    else:
        with open(path, "w") as f:
            for i in range(n):
                values = list(positions[i]) + list(normals[i])
                line = " ".join("%.7g" % v for v in values)
                if colors is not None:
                    line += " " + " ".join(str(int(c)) for c in colors[i])
                f.write(line + "\n")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shape", choices=SHAPES)
    parser.add_argument("out")
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--noise", type=float, default=0.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--center", type=float, nargs=3, default=(0.0, 0.0, 0.0))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--binary", action="store_true")
    parser.add_argument("--colors", action="store_true")
    parser.add_argument("--extra", action="store_true")
    parser.add_argument("--flip", action="store_true", help="point the normals inwards")
    parser.add_argument("--double", action="store_true", help="PLY positions as double")
    args = parser.parse_args(argv)
    p, n = make_samples(args.shape, args.count, args.noise, args.seed, args.center, args.scale)
    if args.flip:
        n = -n
    write_samples(args.out, p, n, binary=args.binary, colors=colours_of(p) if args.colors else None,
                  extra=np.linalg.norm(p, axis=1) if args.extra else None, double=args.double)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
