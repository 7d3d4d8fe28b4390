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
