"""project_float64 and project_visible_float64."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

# X = x, Y = y, Z = z: with fx = fy = 1 and cx = cy = 0 a cell at height 1 projects to (x, y).
IDENTITY = np.array([1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0])
# The same with negative zeros in the first two rows, which keep the sign of a zero u or v.
SIGNED_IDENTITY = np.array([1.0, -0.0, -0.0, -0.0, -0.0, 1.0, -0.0, -0.0, 0, 0, 1.0, 0])


def _outputs(shape, fill=-7.0):
    return [np.full(shape, fill) for _ in range(3)]


def run_project(xs, ys, zs, P=IDENTITY, intrinsics=(1.0, 1.0, 0.0, 0.0), shape=None):
    u, v, depth = _outputs(shape or zs.shape)
    _tarnwick.project_float64(xs, ys, zs, P, *intrinsics, u, v, depth)
    return u, v, depth


def run_visible(xs, ys, zs, width, height, P=IDENTITY, intrinsics=(1.0, 1.0, 0.0, 0.0), shape=None):
    u, v, depth = _outputs(shape or zs.shape)
    visible = np.zeros(shape or zs.shape, bool)
    col_range = np.array([-5, -5], np.int64)
    _tarnwick.project_visible_float64(xs, ys, zs, P, *intrinsics, width, height, u, v, depth, visible, col_range)
    return u, v, depth, visible, col_range


def random_problem(rng, rows, cols):
    xs = rng.uniform(-1, 1, cols)
    ys = rng.uniform(-1, 1, rows)
    zs = rng.uniform(-0.5, 0.5, (rows, cols))
    P = rng.normal(size=12)
    P[8:12] = [0.05, -0.05, 0.3, 2.0]  # mostly in front of the view, some cells near Z = 0
    return xs, ys, zs, P, (300.0, 280.0, 32.0, 24.0)


@pytest.mark.parametrize("rows,cols", [(1, 1), (7, 13), (40, 3)])
def test_matches_reference_on_random_grids(rng, rows, cols):
    xs, ys, zs, P, intrinsics = random_problem(rng, rows, cols)
    zs[0, 0] = np.nan
    expected = ref.project_visible(xs, ys, zs, P, *intrinsics, 64, 48)
    got = run_visible(xs, ys, zs, 64, 48, P, intrinsics)
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)
    for g, e in zip(run_project(xs, ys, zs, P, intrinsics), expected[:3]):
        np.testing.assert_array_equal(g, e)


def test_outputs_larger_than_the_grid_are_addressed_by_their_own_rows(rng):
    xs, ys, zs, P, intrinsics = random_problem(rng, 4, 5)
    expected = ref.project_visible(xs, ys, zs, P, *intrinsics, 64, 48)
    got = run_visible(np.append(xs, 9.0), np.append(ys, 9.0), zs, 64, 48, P, intrinsics, shape=(6, 8))
    for g, e in zip(got[:4], expected[:4]):
        np.testing.assert_array_equal(g[:4, :5], e)
    assert np.all(got[0][4:, :] == -7.0) and np.all(got[0][:, 5:] == -7.0)
    np.testing.assert_array_equal(got[4], expected[4])


@pytest.mark.parametrize("rows,cols,col_range", [(0, 5, (5, 0)), (3, 0, (0, 0))])
def test_empty_grid_writes_only_col_range(rows, cols, col_range):
    zs = np.zeros((rows, cols))
    u, v, depth, visible, got = run_visible(np.zeros(cols), np.zeros(rows), zs, 4, 4)
    assert tuple(got) == col_range
    run_project(np.zeros(cols), np.zeros(rows), zs)


@pytest.mark.parametrize(
    "x,y,z,visible",
    [
        (0.0, 0.0, 1e-9, False),  # the depth limit is strict
        (0.0, 0.0, 2e-9, True),
        (9.0, 0.0, 1.0, True),  # u = width - 1
        (-0.0, 0.0, 1.0, True),
        (9.5, 0.0, 1.0, False),  # u = width - 0.5
        (0.0, 5.0, 1.0, True),  # v = height - 1
        (0.0, 5.5, 1.0, False),
        (-1e-300, 0.0, 1.0, False),
        (1.0, 1.0, -1.0, False),  # behind the view: u = v = -1, finite
        (1e308, 0.0, 0.5, False),  # u overflows to infinity
    ],
)
def test_visibility_limits(x, y, z, visible):
    u, v, depth, got, col_range = run_visible(np.array([x]), np.array([y]), np.array([[z]]), 10, 6,
                                              SIGNED_IDENTITY, intrinsics=(1.0, 1.0, -0.0, -0.0))
    assert u[0, 0] == x / z and np.signbit(u[0, 0]) == np.signbit(x / z)
    assert got[0, 0] == visible
    assert tuple(col_range) == ((0, 1) if visible else (1, 0))
    assert depth[0, 0] == z


def test_behind_the_view_is_finite_and_hidden():
    u, v, depth, visible, _ = run_visible(np.array([2.0]), np.array([3.0]), np.array([[-2.0]]), 10, 10)
    assert (u[0, 0], v[0, 0], depth[0, 0]) == (-1.0, -1.5, -2.0)
    assert not visible[0, 0]


def test_nan_height_flows_through():
    u, v, depth, visible, col_range = run_visible(np.array([1.0]), np.array([1.0]), np.array([[np.nan]]), 4, 4)
    assert np.isnan(u[0, 0]) and np.isnan(v[0, 0]) and np.isnan(depth[0, 0])
    assert not visible[0, 0] and tuple(col_range) == (1, 0)


def test_col_range_spans_the_visible_columns():
    xs = np.arange(10.0)
    zs = np.full((3, 10), -1.0)  # hidden everywhere ...
    zs[0, 3] = 1.0  # ... except column 3 of row 0
    zs[2, 7] = 1.0  # and column 7 of row 2
    assert tuple(run_visible(xs, np.zeros(3), zs, 20, 20)[4]) == (3, 8)


def test_zero_depth_raises_after_the_earlier_cells():
    zs = np.ones((4, 3))
    zs[2, 1] = 0.0
    xs, ys = np.arange(3.0), np.arange(4.0)
    u, v, depth = _outputs((4, 3))
    visible = np.zeros((4, 3), bool)
    col_range = np.array([-5, -5], np.int64)
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        _tarnwick.project_visible_float64(xs, ys, zs, IDENTITY, 1.0, 1.0, 0.0, 0.0, 10, 10, u, v, depth, visible,
                                          col_range)
    written = np.zeros((4, 3), bool)
    written.ravel()[:7] = True
    np.testing.assert_array_equal(depth == 1.0, written)
    np.testing.assert_array_equal(u[written], np.tile(xs, 3)[:7])
    assert np.all(u[~written] == -7.0) and np.all(v[~written] == -7.0)
    np.testing.assert_array_equal(visible, written)
    assert tuple(col_range) == (-5, -5)
    # A negative zero is zero as well.
    zs[2, 1] = -0.0
    with pytest.raises(ZeroDivisionError):
        run_project(xs, ys, zs)


def test_products_come_before_the_division():
    # (X * fx) / Z differs from X * (fx / Z) for these values.
    xs, ys, zs = np.array([0.1]), np.array([0.7]), np.array([[3.0]])
    u, v, depth = run_project(xs, ys, zs, intrinsics=(0.3, 0.9, 0.125, -2.0))
    assert u[0, 0] == (0.1 * 0.3) / 3.0 + 0.125
    assert v[0, 0] == (0.7 * 0.9) / 3.0 - 2.0
