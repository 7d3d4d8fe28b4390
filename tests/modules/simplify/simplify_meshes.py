"""Meshes for the simplification tests and the benchmark, made from formulas so that every run sees the same."""
import numpy as np


def bump(directions, amplitude):
    """Radius of a smooth sphere-like surface along unit directions (amplitude 0 gives the unit sphere)."""
    x, y, z = directions.T
    return 1.0 + amplitude * (np.sin(3.0 * x) * np.cos(2.0 * y) + 0.5 * np.sin(4.0 * z + 1.0))


def cube_sphere(n, amplitude=0.0):
    """Closed, consistently outward-oriented sphere-like mesh of 12 n^2 triangles: every face of a cube cut into
    n x n squares, two triangles each, its lattice points pushed onto the surface r = bump(direction)."""
    m = n + 1
    a, b = np.meshgrid(np.arange(m, dtype=np.int64), np.arange(m, dtype=np.int64), indexing="ij")
    a, b = a.ravel(), b.ravel()
    points, quads = [], []
    for axis in range(3):
        for side in (0, n):
            coords = [None, None, None]
            coords[axis] = np.full_like(a, side)
            coords[(axis + 1) % 3] = a
            coords[(axis + 2) % 3] = b
            first = len(points) * m * m
            points.append((coords[0] * m + coords[1]) * m + coords[2])
            corner = first + (a * m + b).reshape(m, m)[:n, :n].ravel()
            quads.append(np.stack([corner, corner + m, corner + m + 1, corner + 1], axis=1))
    # Weld the points that neighbouring cube faces share.
    keys, index = np.unique(np.concatenate(points), return_inverse=True)
    lattice = np.stack([keys // (m * m), (keys // m) % m, keys % m], axis=1).astype(np.float64) * (2.0 / n) - 1.0
    directions = lattice / np.linalg.norm(lattice, axis=1)[:, None]
    vertices = directions * bump(directions, amplitude)[:, None]
    quads = index[np.concatenate(quads)]
    faces = np.concatenate([quads[:, [0, 1, 2]], quads[:, [0, 2, 3]]])
    # Orient every triangle outwards.
    p = vertices[faces]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    inward = np.einsum("ij,ij->i", normal, p.mean(axis=1)) < 0
    faces[inward] = faces[inward][:, [0, 2, 1]]
    return vertices, faces.astype(np.int32)


def _radius(directions, rng, noise):
    """A lumpy radius along unit directions: a polynomial bump plus uniform noise of the given amplitude."""
    x, y, z = directions.T
    bump = 0.12 * x * y - 0.08 * z * z * x + 0.05 * (y * y * y - z)
    return 1.0 + bump + noise * (rng.random(len(directions)) - 0.5)


def scan(n=65, seed=7, noise=0.004):
    """A closed, noisy scan-like surface of 12 n^2 triangles (n 65: 50,700), made with exactly rounded operations
    only (uniform random numbers, + - * / and square roots), so that it comes out the same on every machine."""
    vertices, faces = cube_sphere(n)
    rng = np.random.default_rng(seed)
    return vertices * _radius(vertices, rng, noise)[:, None], faces


def midpoint_subdivided(vertices, faces, times):
    """Each triangle cut into four at its edge midpoints, `times` over: large flat regions of coplanar triangles."""
    for _ in range(times):
        edges = np.sort(np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]]), axis=1)
        unique, inverse = np.unique(edges, axis=0, return_inverse=True)
        inverse = inverse.reshape(-1)
        middle = len(vertices) + inverse.reshape(3, -1).T  # midpoints of the edges (0,1), (1,2), (2,0)
        vertices = np.concatenate([vertices, (vertices[unique[:, 0]] + vertices[unique[:, 1]]) * 0.5])
        a, b, c = faces.T
        m01, m12, m20 = middle.T
        faces = np.concatenate([np.stack(t, axis=1) for t in
                                ((a, m01, m20), (m01, b, m12), (m20, m12, c), (m01, m12, m20))]).astype(np.int32)
    return vertices, faces


def grid(n, size=1.0):
    """Flat open square [0, size]^2 in the plane z = 0, n x n squares of two triangles each, normals along +z."""
    m = n + 1
    x, y = np.meshgrid(np.linspace(0.0, size, m), np.linspace(0.0, size, m), indexing="ij")
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(m * m)], axis=1)
    a, b = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    v00 = (a * m + b).ravel()
    v10, v01, v11 = v00 + m, v00 + 1, v00 + m + 1
    faces = np.concatenate([np.stack([v00, v10, v11], axis=1), np.stack([v00, v11, v01], axis=1)])
    return vertices, faces.astype(np.int32)


def tetrahedron():
    """Regular tetrahedron of edge length 1, faces oriented outwards."""
    s = 1.0 / np.sqrt(8.0)
    vertices = np.array([[s, s, s], [s, -s, -s], [-s, s, -s], [-s, -s, s]])
    faces = np.array([[0, 1, 2], [0, 3, 1], [0, 2, 3], [1, 3, 2]], dtype=np.int32)
    return vertices, faces


# --- Checks ---


def triangle_normals(vertices, faces):
    """Unit normals (p1 - p0) x (p2 - p0) / length of every triangle."""
    p = vertices[faces]
    normal = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    return normal / np.linalg.norm(normal, axis=1)[:, None]


def triangle_areas(vertices, faces):
    p = vertices[faces]
    return 0.5 * np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1)


def closed_manifold_problems(faces, vertex_count):
    """What keeps the mesh from being a closed, consistently oriented 2-manifold: an empty list when it is one.
    Every directed edge must occur once and its reverse once, every vertex must be used, and the triangles around
    each vertex must form a single fan."""
    problems = []
    f = np.asarray(faces, dtype=np.int64)
    if ((f[:, 0] == f[:, 1]) | (f[:, 1] == f[:, 2]) | (f[:, 2] == f[:, 0])).any():
        problems.append("a triangle repeats a vertex")
    tails = np.concatenate([f[:, 0], f[:, 1], f[:, 2]])
    heads = np.concatenate([f[:, 1], f[:, 2], f[:, 0]])
    keys = tails * vertex_count + heads
    if len(np.unique(keys)) != len(keys):
        problems.append("a directed edge occurs twice")
    if not np.isin(heads * vertex_count + tails, keys).all():
        problems.append("an edge lacks its opposite half: open border or inconsistent orientation")
    if len(np.unique(f)) != vertex_count:
        problems.append("a vertex is used by no triangle")
    # Around corner a of (a, b, c) the fan steps from b to c; one cycle per vertex.
    order = np.argsort(tails, kind="stable")
    starts = np.searchsorted(tails[order], np.arange(vertex_count + 1))
    thirds = np.concatenate([f[:, 2], f[:, 0], f[:, 1]])
    for v in range(vertex_count):
        entries = order[starts[v]:starts[v + 1]]
        step = dict(zip(heads[entries].tolist(), thirds[entries].tolist()))
        if not step:
            continue
        first = next(iter(step))
        current, length = step[first], 1
        while current != first and current in step and length <= len(step):
            current, length = step[current], length + 1
        if current != first or length != len(step):
            problems.append("the triangles around vertex %d form no single fan" % v)
            break
    return problems


def surface_samples(vertices, faces, per_triangle, rng):
    """Random points on every triangle, `per_triangle` each, uniform in area within a triangle."""
    p = vertices[faces]
    u = rng.random((len(faces), per_triangle, 1))
    w = rng.random((len(faces), per_triangle, 1))
    flip = (u + w) > 1
    u, w = np.where(flip, 1 - u, u), np.where(flip, 1 - w, w)
    points = p[:, None, 0] + u * (p[:, None, 1] - p[:, None, 0]) + w * (p[:, None, 2] - p[:, None, 0])
    return points.reshape(-1, 3)


def _segment_distances(points, a, b):
    ab = b - a
    t = np.clip(np.einsum("ij,ij->i", points - a, ab) / np.einsum("ij,ij->i", ab, ab), 0.0, 1.0)
    return np.linalg.norm(points - (a + t[:, None] * ab), axis=1)


def point_triangle_distances(points, a, b, c):
    """Euclidean distance from each point to the triangle (a, b, c) of the same row."""
    normal = np.cross(b - a, c - a)
    normal /= np.linalg.norm(normal, axis=1)[:, None]
    height = np.einsum("ij,ij->i", points - a, normal)
    foot = points - height[:, None] * normal
    inside = np.ones(len(points), dtype=bool)
    for p, q in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("ij,ij->i", np.cross(q - p, foot - p), normal) >= 0
    edges = np.minimum(_segment_distances(points, a, b),
                       np.minimum(_segment_distances(points, b, c), _segment_distances(points, c, a)))
    return np.where(inside, np.abs(height), edges)


def distances_to_mesh(points, vertices, faces, candidates=16):
    """Distance from each point to the mesh, taken over the `candidates` triangles with the nearest centroids: an
    upper bound of the true distance, equal to it unless the nearest triangle is a far-reaching sliver."""
    from scipy.spatial import cKDTree

    p = vertices[faces]
    _, nearest = cKDTree(p.mean(axis=1)).query(points, k=min(candidates, len(faces)))
    nearest = nearest.reshape(len(points), -1)
    best = np.full(len(points), np.inf)
    for column in nearest.T:
        best = np.minimum(best, point_triangle_distances(points, p[column, 0], p[column, 1], p[column, 2]))
    return best
