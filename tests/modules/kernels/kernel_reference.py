"""Plain NumPy versions of the texturing kernels, written from their formulas, for the tests and the benchmark.

Each function returns fresh arrays instead of writing into the caller's. They compute in the same element
types and the same order of operations as the kernels, so results agree bit for bit where the kernel is
deterministic; they do not model the kernels' division errors.
"""
import numpy as np

F32 = np.float32
REMAP_OUTSIDE = F32(-1000000.0)


def _quiet():
    return np.errstate(all="ignore")


# --- Projection ---


def _project_grid(xs, ys, zs, P):
    rows, cols = zs.shape
    x = xs[:cols][None, :]
    y = ys[:rows][:, None]
    X = ((P[0] * x + P[1] * y) + P[2] * zs) + P[3]
    Y = ((P[4] * x + P[5] * y) + P[6] * zs) + P[7]
    Z = ((P[8] * x + P[9] * y) + P[10] * zs) + P[11]
    return X, Y, Z


def project(xs, ys, zs, P, fx, fy, cx, cy):
    """Pixel column, pixel row and projective depth of every grid cell: (u, v, depth)."""
    with _quiet():
        X, Y, Z = _project_grid(xs, ys, zs, P)
        return (X * fx) / Z + cx, (Y * fy) / Z + cy, Z


def project_visible(xs, ys, zs, P, fx, fy, cx, cy, width, height):
    """(u, v, depth, visible, col_range) of the projection with the image test."""
    u, v, depth = project(xs, ys, zs, P, fx, fy, cx, cy)
    with _quiet():
        visible = (
            (depth > 1e-9)
            & np.isfinite(u)
            & np.isfinite(v)
            & (u >= 0)
            & (u <= float(width - 1))
            & (v >= 0)
            & (v <= float(height - 1))
        )
    columns = np.flatnonzero(visible.any(axis=0))
    cols = zs.shape[1]
    col_range = np.array([columns[0], columns[-1] + 1] if columns.size else [cols, 0], dtype=np.int64)
    return u, v, depth, visible, col_range


# --- View quality ---


def view_quality(u, v, depth, zs, valid, cx, cy, fx, fy, z_level, gain):
    """The view-quality map: 0 where not valid."""
    with _quiet():
        a = (u - cx) / fx
        b = (v - cy) / fy
        dist = np.sqrt((a * a + b * b) + 1.0) * np.abs(depth)
        dist = np.where(dist < 1e-9, 1e-9, dist)
        t = (z_level - zs.astype(np.float64)) / dist
        t = np.where(t < 0, 0.0, t)
        t = np.where(t > 1, 1.0, t)
        quality = (gain / dist).astype(F32) * t.astype(F32)
    return np.where(valid, quality, F32(0)).astype(F32)


def apply_occlusion_quality(quality, visible, weight, factor):
    """quality scaled by factor where not visible and then by weight, in float32."""
    s = np.where(visible, F32(1), F32(factor)).astype(F32)
    with _quiet():
        return (s * quality) * weight


# --- Remap ---


def prepare_remap(u, v, valid):
    """(map_x, map_y): the float32 coordinates where valid, -1000000 elsewhere."""
    with _quiet():
        return (np.where(valid, u.astype(F32), REMAP_OUTSIDE), np.where(valid, v.astype(F32), REMAP_OUTSIDE))


# --- Z-buffer ---


def _cells(q, n):
    """Truncated cell indices of the quotients q clamped into 0..n-1, non-finite quotients giving 0."""
    q = np.where(np.isfinite(q), q, 0.0)
    return np.clip(np.trunc(np.clip(q, -1.0, float(n))), 0, n - 1).astype(np.int64)


def zbuffer_accumulate(zbuf, u, v, depth, valid, width, cell):
    """The z-buffer after the accumulation: per cell the least float32 depth, NaN winning."""
    out = zbuf.copy()
    rows, cols = depth.shape
    valid = valid[:rows, :cols].astype(bool)
    with _quiet():
        qx = u[:rows, :cols][valid] / float(cell)
        qy = v[:rows, :cols][valid] / float(cell)
    x = _cells(qx, width)
    k = np.trunc(qy).astype(np.int64) * width + x
    k = np.where(k < 0, k + out.size, k)
    np.minimum.at(out, k, depth[valid].astype(F32))
    return out


def zbuffer_test(zbuf, u, v, depth, width, height, cell, tol):
    """Visibility of every sample against the z-buffer."""
    with _quiet():
        x = _cells(u / float(cell), width)
        y = _cells(v / float(cell), height)
        z = zbuf[y * width + x] * F32(1.0 + tol)
        return z >= depth.astype(F32)


# --- Scatter ---


def minimum_at(target, indices, values):
    """target after scattering values by indices with a NaN-winning minimum."""
    out = target.copy()
    np.minimum.at(out, indices, values)
    return out


def pair_bounds(labels, bounds):
    """bounds widened by the rows and columns of each label 0 .. K-1."""
    out = bounds.astype(np.int64)
    rows, cols = np.indices(labels.shape)
    take = (labels >= 0) & (labels < bounds.shape[0])
    b = labels[take]
    np.minimum.at(out[:, 0], b, rows[take])
    np.maximum.at(out[:, 1], b, rows[take])
    np.minimum.at(out[:, 2], b, cols[take])
    np.maximum.at(out[:, 3], b, cols[take])
    return out.astype(np.int32)


# --- Best two views ---


def top2_accumulate(best_score, second_score, best_rgb, second_rgb, best_view, second_view, rgb, score, view,
                    row0=0, col0=0):
    """The six accumulators after offering one view, and the count of changed pixels. The accumulators share
    one shape; the view covers rows row0.. and columns col0.. of it (negative ones wrapping), without repeats."""
    bs, ss, brgb, srgb, bv, sv = (a.copy() for a in (best_score, second_score, best_rgb, second_rgb, best_view,
                                                      second_view))
    rows = row0 + np.arange(score.shape[0])
    cols = col0 + np.arange(score.shape[1])
    r, c = np.ix_(np.where(rows < 0, rows + bs.shape[0], rows), np.where(cols < 0, cols + bs.shape[1], cols))
    view = np.full(score.shape, np.uint16(view & 0xFFFF).view(np.int16))
    colour = rgb[:, :, :3]
    with _quiet():
        beats_best = score > bs[r, c]
        beats_second = ~beats_best & (score > ss[r, c])
    best, second = beats_best[..., None], beats_second[..., None]
    new_ss = np.where(beats_best, bs[r, c], np.where(beats_second, score, ss[r, c]))
    new_srgb = np.where(best, brgb[r, c, :3], np.where(second, colour, srgb[r, c, :3]))
    new_sv = np.where(beats_best, bv[r, c], np.where(beats_second, view, sv[r, c]))
    bs[r, c] = np.where(beats_best, score, bs[r, c])
    brgb[r, c, :3] = np.where(best, colour, brgb[r, c, :3])
    bv[r, c] = np.where(beats_best, view, bv[r, c])
    ss[r, c], srgb[r, c, :3], sv[r, c] = new_ss, new_srgb, new_sv
    return [bs, ss, brgb, srgb, bv, sv], int(np.count_nonzero(beats_best | beats_second))


def top2_finalize(best_weight, second_weight, best_rgb, second_rgb, mix, blend, has_best):
    """The output colour of every pixel (three channels)."""
    a, b, t = best_weight[..., None], second_weight[..., None], mix[..., None]
    p, q = best_rgb[..., :3].astype(F32), second_rgb[..., :3].astype(F32)
    with _quiet():
        s = a + b
        d = np.where(s < F32(1e-6), F32(1e-6), s)
        x = ((a * p + b * q) / d) * t + p * (F32(1) - t)
        blended = np.where(x > 255, F32(255), np.where(x >= 0, x, F32(0))).astype(np.uint8)
    white = np.full(p.shape, 255, np.uint8)
    return np.where(blend[..., None], blended, np.where(has_best[..., None], best_rgb[..., :3], white))


# --- Seams ---


def seam_prepare(label_a, label_b, weight_a, weight_b):
    """(pair_key, pair_sign, pair_mask)."""
    a, b = label_a.astype(np.int32), label_b.astype(np.int32)
    key = np.minimum(a, b) * 4096 + np.maximum(a, b)
    sign = np.where(a > b, F32(-1), F32(1)).astype(F32)
    with _quiet():
        mask = (weight_a > 0) & (weight_b > F32(1e-6))
    return key, sign, mask


def seam_shift(side, frac, band, first, second):
    """(shift_a1, shift_a2, shift_b1, shift_b2)."""
    with _quiet():
        positive = side > 0
        half = frac * F32(0.5)
        h = np.where(band, np.where(positive, half, F32(1) - half), np.where(positive, F32(0), F32(1))).astype(F32)
        toward_a = np.where(positive, -h, F32(1) - h)
        toward_b = np.where(positive, F32(1) - h, -h)
        return toward_a * first, toward_a * second, toward_b * first, toward_b * second


def seam_assign_window(labels, src_a, src_b, dst_a, dst_b, label, row0, row1, col0, col1):
    """(dst_a, dst_b) after copying the window's pixels of the given label; arrays of one shape."""
    out_a, out_b = dst_a.copy(), dst_b.copy()
    if row1 <= row0 or col1 <= col0:
        return out_a, out_b
    rows, cols = np.arange(row0, row1), np.arange(col0, col1)
    index = np.ix_(np.where(rows < 0, rows + labels.shape[0], rows), np.where(cols < 0, cols + labels.shape[1], cols))
    take = labels[index].astype(np.int64) == label
    for out, src in ((out_a, src_a), (out_b, src_b)):
        region = out[index]
        region[take] = src[index][take]
        out[index] = region
    return out_a, out_b


# --- Ray walk ---


def tetrahedral_cells(points, simplices, neighbors):
    """(neighbors, face_normals, face_offsets) of tetrahedra whose face k lies opposite vertex k, with
    normals pointing out of their cells."""
    normals = np.zeros((len(simplices), 4, 3))
    offsets = np.zeros((len(simplices), 4))
    for c, simplex in enumerate(simplices):
        corners = points[simplex]
        for k in range(4):
            face = np.delete(corners, k, axis=0)
            n = np.cross(face[1] - face[0], face[2] - face[0])
            if np.dot(n, corners[k] - face[0]) > 0:
                n = -n
            normals[c, k] = n
            offsets[c, k] = np.dot(n, face[0])
    return np.ascontiguousarray(neighbors, np.int32), normals, offsets


def trace_rays(neighbors, face_normals, face_offsets, origins, directions, max_dist, start_cells, ray_weights,
               sigma, t_start, step_eps, max_steps, neighbor_side, capacity):
    """The walk one ray and one step at a time: (result, facets, weights, end_cells, steps); facets and
    weights hold the entries written, end_cells and steps the per-ray values (None where left alone)."""
    import math

    facets, weights = [], []
    rays = len(origins)
    end_cells, steps = [None] * rays, [None] * rays
    if rays == 0:
        return 0, facets, weights, end_cells, steps
    if max_steps <= 0:
        return 0, facets, weights, [-1] * rays, [0] * rays
    two_sigma_squared = (sigma + sigma) * sigma

    def dot(n, x):
        return (n[0] * x[0] + n[1] * x[1]) + n[2] * x[2]

    for i in range(rays):
        end_cells[i], steps[i] = -1, 0
        c = int(start_cells[i])
        if c < 0:
            continue
        O, d = [float(x) for x in origins[i]], [float(x) for x in directions[i]]
        P = [d[a] * t_start + O[a] for a in range(3)]
        t = t_start
        for _ in range(max_steps):
            steps[i] += 1
            best, e = math.inf, -1
            for k in range(4):
                n = [float(x) for x in face_normals[c, k]]
                den = dot(n, d)
                if den <= 1e-12:
                    continue
                ahead = float(face_offsets[c, k]) - dot(n, P)
                dist = (ahead if ahead > 0.0 else 0.0) / den
                if dist < best:
                    best, e = dist, k
            if e < 0:
                break
            t_hit = t + best
            if t_hit >= max_dist[i]:
                end_cells[i] = c
                break
            m = int(neighbors[c, e])
            if m < 0:
                end_cells[i] = c
                break
            if len(facets) >= capacity:
                return -1, facets, weights, end_cells, steps
            if neighbor_side:
                back = next((k for k in range(4) if neighbors[m, k] == c), 0)
                facets.append(m * 4 + back)
            else:
                facets.append(c * 4 + e)
            weights.append((1.0 - math.exp(((-t_hit) * t_hit) / two_sigma_squared)) * float(ray_weights[i]))
            s = best + step_eps
            P = [P[a] + s * d[a] for a in range(3)]
            t = t + s
            c = m
    return len(facets), facets, weights, end_cells, steps
