#!/usr/bin/python3
"""Reads a PLY mesh and checks it against one of the shapes of samples.py.

Reports the vertex and face counts, the distance of the vertices to the true surface (in units of the shape's
scale), whether the mesh is a closed, consistently oriented 2-manifold, and its Euler characteristic. Exits 1
when the mesh is not closed and manifold, when its Euler characteristic is not the shape's, or when the largest
distance exceeds --tolerance.

Usage: meshcheck.py MESH.ply SHAPE [--center X Y Z] [--scale F] [--tolerance T]
"""
import argparse
import sys

import numpy as np

import samples

_TYPES = {"char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1", "short": "i2", "int16": "i2",
          "ushort": "u2", "uint16": "u2", "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
          "float": "f4", "float32": "f4", "double": "f8", "float64": "f8"}


class Ply:
    """The elements of a PLY file: header lines, format, per element its properties and its data."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        end = data.find(b"end_header\n")
        if not data.startswith(b"ply\n") or end < 0:
            raise ValueError("not a PLY file: %s" % path)
        self.header = data[:end].decode("ascii").split("\n")[:-1] + ["end_header"]
        body = data[end + len("end_header\n"):]
        self.format = None
        self.elements = []  # (name, count, [(property, type) or (property, (count type, item type))])
        for line in self.header[1:-1]:
            words = line.split()
            if words[0] == "format":
                self.format = words[1]
            elif words[0] == "element":
                self.elements.append((words[1], int(words[2]), []))
            elif words[0] == "property":
                if words[1] == "list":
                    self.elements[-1][2].append((words[4], (words[2], words[3])))
                else:
                    self.elements[-1][2].append((words[2], words[1]))
        self.data = {}
        if self.format == "ascii":
            tokens = body.split()
            at = 0
            for name, count, props in self.elements:
                rows = []
                for _ in range(count):
                    row = []
                    for _, t in props:
                        if isinstance(t, tuple):
                            k = int(tokens[at])
                            row.append([int(v) for v in tokens[at + 1:at + 1 + k]])
                            at += 1 + k
                        else:
                            row.append(float(tokens[at]))
                            at += 1
                    rows.append(row)
                self.data[name] = rows
            self.trailing = len(tokens) - at
        elif self.format in ("binary_little_endian", "binary_big_endian"):
            order = "<" if self.format == "binary_little_endian" else ">"
            at = 0
            for name, count, props in self.elements:
                if all(not isinstance(t, tuple) for _, t in props):
                    dtype = np.dtype([(p, order + _TYPES[t]) for p, t in props])
                    rows = np.frombuffer(body, dtype=dtype, count=count, offset=at)
                    at += dtype.itemsize * count
                    self.data[name] = [list(r) for r in rows]
                else:
                    rows = []
                    for _ in range(count):
                        row = []
                        for _, t in props:
                            if isinstance(t, tuple):
                                ct, it = (np.dtype(order + _TYPES[x]) for x in t)
                                k = int(np.frombuffer(body, ct, 1, at)[0])
                                at += ct.itemsize
                                row.append([int(v) for v in np.frombuffer(body, it, k, at)])
                                at += it.itemsize * k
                            else:
                                dt = np.dtype(order + _TYPES[t])
                                row.append(np.frombuffer(body, dt, 1, at)[0])
                                at += dt.itemsize
                        rows.append(row)
                    self.data[name] = rows
            self.trailing = len(body) - at
        else:
            raise ValueError("unknown PLY format: %s" % self.format)

    def properties(self, element):
        for name, _, props in self.elements:
            if name == element:
                return [p for p, _ in props]
        return []

    def types(self, element):
        for name, _, props in self.elements:
            if name == element:
                return [t for _, t in props]
        return []

    def vertex_array(self, *names):
        props = self.properties("vertex")
        rows = self.data.get("vertex", [])
        return np.array([[r[props.index(n)] for n in names] for r in rows], dtype=np.float64).reshape(-1, len(names))

    def faces(self):
        props = self.properties("face")
        if "vertex_indices" not in props:
            return []
        i = props.index("vertex_indices")
        return [r[i] for r in self.data.get("face", [])]


def topology(vertex_count, faces):
    """(closed and consistently oriented 2-manifold, Euler characteristic, number of connected pieces)."""
    directed = {}
    for f in faces:
        for a, b in zip(f, f[1:] + f[:1]):
            directed[(a, b)] = directed.get((a, b), 0) + 1
    manifold = bool(faces)
    for (a, b), k in directed.items():
        # Every directed edge once, and its reverse once: closed, manifold along edges, consistently oriented.
        if k != 1 or directed.get((b, a), 0) != 1 or a == b:
            manifold = False
            break
    edges = len(directed) // 2
    used = sorted({v for f in faces for v in f})
    parent = {v: v for v in used}

    def find(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v

    for f in faces:
        for v in f[1:]:
            parent[find(v)] = find(f[0])
    pieces = len({find(v) for v in used})
    if len(used) != vertex_count:
        manifold = False
    # Vertex manifoldness: the faces around each vertex form one fan.
    if manifold:
        around = {}
        for f in faces:
            for k, v in enumerate(f):
                around.setdefault(v, []).append((f[k - 1], f[(k + 1) % len(f)]))
        for v, pairs in around.items():
            nxt = {a: b for a, b in pairs}
            start = pairs[0][0]
            a, steps = start, 0
            while True:
                a = nxt.get(a)
                steps += 1
                if a is None or a == start or steps > len(pairs):
                    break
            if a != start or steps != len(pairs):
                manifold = False
                break
    return manifold, vertex_count - edges + len(faces), pieces


def check(path, shape, center=(0.0, 0.0, 0.0), scale=1.0):
    """A dictionary of the mesh's figures against the shape."""
    ply = Ply(path)
    positions = ply.vertex_array("x", "y", "z")
    faces = ply.faces()
    local = (positions - np.asarray(center)) / scale
    distance = np.abs(samples.signed_distance(shape, local)) if len(local) else np.zeros(0)
    manifold, euler, pieces = topology(len(positions), faces)
    return {"vertices": len(positions), "faces": len(faces), "max_distance": float(distance.max(initial=0)),
            "mean_distance": float(distance.mean()) if len(distance) else 0.0, "manifold": manifold,
            "euler": euler, "pieces": pieces, "expected_euler": samples.euler_characteristic(shape),
            "triangles": all(len(f) == 3 for f in faces)}


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mesh")
    parser.add_argument("shape", choices=samples.SHAPES)
    parser.add_argument("--center", type=float, nargs=3, default=(0.0, 0.0, 0.0))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--tolerance", type=float, default=0.05)
    args = parser.parse_args(argv)
    r = check(args.mesh, args.shape, args.center, args.scale)
    print("%s: %d vertices, %d faces" % (args.mesh, r["vertices"], r["faces"]))
    print("distance to the true %s: mean %.5f, max %.5f (tolerance %.3f)"
          % (args.shape, r["mean_distance"], r["max_distance"], args.tolerance))
    print("closed oriented 2-manifold: %s, Euler characteristic %d (expected %d), %d piece(s)"
          % ("yes" if r["manifold"] else "no", r["euler"], r["expected_euler"], r["pieces"]))
    good = r["manifold"] and r["euler"] == r["expected_euler"] and r["max_distance"] <= args.tolerance
    print("check: %s" % ("passed" if good else "FAILED"))
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
