"""zbuffer_accumulate_float64, zbuffer_test_float64 and zbuffer_test_strided_float64."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

F32 = np.float32


def samples(us, vs, depths):
    return [np.array(us, float).reshape(1, -1), np.array(vs, float).reshape(1, -1),
            np.array(depths, float).reshape(1, -1)]


def accumulate(zbuf, us, vs, depths, width, cell=1, valid=None):
    u, v, depth = samples(us, vs, depths)
    valid = np.ones(depth.shape, bool) if valid is None else np.array(valid).reshape(depth.shape)
    _tarnwick.zbuffer_accumulate_float64(zbuf, u, v, depth, valid, width, cell)
    return zbuf


def visibility(zbuf, us, vs, depths, width, height, cell=1, tol=0.0, strided=False):
    u, v, depth = samples(us, vs, depths)
    visible = np.zeros(depth.shape, bool)
    function = _tarnwick.zbuffer_test_strided_float64 if strided else _tarnwick.zbuffer_test_float64
    function(visible, np.asarray(zbuf, F32), u, v, depth, width, height, cell, tol)
    return visible[0]


BOTH = pytest.mark.parametrize("strided", [False, True])


@pytest.mark.parametrize("shape", [(0, 4), (3, 0)])
@pytest.mark.parametrize("cell", [0, 2])
def test_empty_samples_change_nothing(shape, cell):
    zbuf = np.full(4, 7.0, F32)
    empty = np.zeros(shape)
    _tarnwick.zbuffer_accumulate_float64(zbuf, empty, empty, empty, np.ones(shape, bool), 2, cell)
    visible = np.ones(shape, bool)
    _tarnwick.zbuffer_test_float64(visible, zbuf, empty, empty, empty, 2, 2, cell, 0.0)
    _tarnwick.zbuffer_test_strided_float64(visible, zbuf, empty.T.T, empty, empty, 2, 2, cell, 0.0)
    assert np.all(zbuf == 7.0)


def test_accumulate_with_zero_cell_raises_only_for_a_valid_sample():
    zbuf = np.full(4, 7.0, F32)
    u = np.zeros((8, 3))
    valid = np.zeros((8, 3), bool)
    _tarnwick.zbuffer_accumulate_float64(zbuf, u, u, u, valid, 2, 0)
    valid[5, 1] = True
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        _tarnwick.zbuffer_accumulate_float64(zbuf, u, u, u, valid, 2, 0)
    assert np.all(zbuf == 7.0)


@BOTH
def test_test_kernels_with_zero_cell_raise_before_writing(strided):
    with pytest.raises(ZeroDivisionError):
        visibility([1.0], [0.0], [0.0], [1.0], 1, 1, cell=0, strided=strided)


@pytest.mark.parametrize(
    "u,v,cell",
    [
        (-0.5 * 4, 0.0, 4),  # truncated toward zero: column 0
        (-100.0, 0.0, 4),
        (np.nan, 0.0, 4),
        (np.inf, 0.0, 4),  # non-finite quotients give column 0
        (-np.inf, 0.0, 4),
        (1.0, 0.0, 4.0),  # a float cell size is truncated like int()
    ],
)
def test_columns_that_land_in_column_zero(u, v, cell):
    zbuf = np.full(6, 9.0, F32)  # 3 columns x 2 rows
    accumulate(zbuf, [u], [v], [1.0], width=3, cell=cell)
    np.testing.assert_array_equal(zbuf, [1, 9, 9, 9, 9, 9])
    recorded = np.array([1, 9, 9, 9, 9, 9], F32)
    assert visibility(recorded, [u], [v], [1.0], 3, 2, cell=cell)
    assert not visibility(recorded, [u], [v], [2.0], 3, 2, cell=cell)


@BOTH
def test_samples_beyond_the_grid_are_clamped(strided):
    width, height, cell = 3, 2, 4
    zbuf = np.full(6, 9.0, F32)
    accumulate(zbuf, [10.0 * width * cell], [cell * 1.5], [1.0], width, cell)
    np.testing.assert_array_equal(zbuf, [9, 9, 9, 9, 9, 1])
    recorded = np.array([9, 9, 9, 9, 9, 1], F32)
    # The last column, the last row, and both, in the test kernels.
    got = visibility(recorded, [1e9, 0.0, 1e300, -1e300], [cell * 1.5, 1e9, 1e300, np.inf], [5.0] * 4, width,
                     height, cell, strided=strided)
    np.testing.assert_array_equal(got, [False, True, False, True])


def test_accumulate_keeps_the_nearest_depth_and_nan():
    for depths in ([5.0, 3.0, 4.0], [3.0, 5.0, 4.0]):
        assert accumulate(np.full(1, np.inf, F32), [0.5] * 3, [0.5] * 3, depths, 1)[0] == 3.0
    assert np.isnan(accumulate(np.full(1, np.inf, F32), [0.5] * 3, [0.5] * 3, [2.0, np.nan, 1.0], 1)[0])
    assert np.isnan(accumulate(np.full(1, np.nan, F32), [0.5], [0.5], [1.0], 1)[0])
    # Invalid samples take no part.
    assert accumulate(np.full(1, 7.0, F32), [0.5, 0.5], [0.5, 0.5], [1.0, 2.0], 1, valid=[False, True])[0] == 2.0


def test_depths_compare_in_float32():
    assert accumulate(np.full(1, 1.0, F32), [0.0], [0.0], [1.00000001], 1)[0] == 1.0
    assert visibility([1.0], [0.0], [0.0], [1.00000001], 1, 1)[0]


@BOTH
def test_tolerance_in_float32(strided):
    tol = 0.01
    limit = F32(2.5) * F32(1.0 + tol)
    got = visibility([2.5] * 4, [0.0] * 4, [0.0] * 4, [limit, np.nextafter(limit, F32(9)), np.nan, 1.0], 1, 1,
                       tol=tol, strided=strided)
    np.testing.assert_array_equal(got, [True, False, False, True])
    assert not visibility([np.nan], [0.0], [0.0], [1.0], 1, 1, strided=strided)[0]
    # With tol -1 the factor is 0: only depths of 0 or less pass a finite record, nothing passes infinity.
    got = visibility([2.5] * 3, [0.0] * 3, [0.0] * 3, [0.0, -1.0, 1e-30], 1, 1, tol=-1.0, strided=strided)
    np.testing.assert_array_equal(got, [True, True, False])
    assert not visibility([np.inf], [0.0], [0.0], [-5.0], 1, 1, tol=-1.0, strided=strided)[0]


def test_negative_flat_index_counts_from_the_end():
    zbuf = np.full(6, 9.0, F32)  # width 3
    accumulate(zbuf, [1.0], [-1.0], [1.0], 3)  # row -1, column 1: index -2
    np.testing.assert_array_equal(zbuf, [9, 9, 9, 9, 1, 9])


@pytest.mark.parametrize("v", [2.0, 1e30, -3.0, np.nan, np.inf, -np.inf])
def test_accumulate_raises_index_error_outside_the_buffer(v):
    zbuf = np.full(6, 9.0, F32)
    with pytest.raises(IndexError, match="zbuffer_accumulate_float64: sample \\(0, 1\\)"):
        accumulate(zbuf, [0.0, 0.0], [0.0, v], [1.0, 2.0], 3)
    np.testing.assert_array_equal(zbuf, [1, 9, 9, 9, 9, 9])  # the first sample stays written


def test_accumulate_rejects_an_empty_row():
    with pytest.raises(ValueError, match="width must be at least 1"):
        accumulate(np.full(6, 9.0, F32), [0.0], [0.0], [1.0], 0)


@pytest.mark.parametrize("width,height,size", [(0, 1, 4), (1, 0, 4), (3, 2, 5), (2**62, 4, 8)])
def test_test_kernels_reject_a_grid_larger_than_the_buffer(width, height, size):
    with pytest.raises(ValueError):
        visibility(np.ones(size), [0.0], [0.0], [0.0], width, height)


@pytest.mark.parametrize("rows,cols,cell", [(1, 1, 1), (23, 41, 4), (64, 3, 7), (5, 5, -3)])
def test_matches_reference(rng, rows, cols, cell):
    width, height = 9, 7
    u = rng.uniform(-10, width * abs(cell) + 10, (rows, cols))
    v = rng.uniform(0, height * abs(cell), (rows, cols)) * np.sign(cell)
    depth = rng.uniform(0.5, 9.0, (rows, cols))
    depth.ravel()[::13] = np.nan
    u.ravel()[::17] = np.inf
    valid = rng.random((rows, cols)) < 0.7
    zbuf = rng.uniform(1, 9, width * height).astype(F32)
    expected = ref.zbuffer_accumulate(zbuf, u, v, depth, valid, width, cell)
    got = zbuf.copy()
    _tarnwick.zbuffer_accumulate_float64(got, u, v, depth, valid, width, cell)
    np.testing.assert_array_equal(got, expected)

    expected = ref.zbuffer_test(got, u, v, depth, width, height, cell, 0.05)
    visible = np.zeros((rows, cols), bool)
    _tarnwick.zbuffer_test_float64(visible, got, u, v, depth, width, height, cell, 0.05)
    np.testing.assert_array_equal(visible, expected)
    visible[...] = False
    _tarnwick.zbuffer_test_strided_float64(visible, got, np.asfortranarray(u), np.asfortranarray(v),
                                           np.asfortranarray(depth), width, height,
                                           cell, 0.05)
    np.testing.assert_array_equal(visible, expected)


def test_strided_samples_wider_than_a_column_block(rng):
    width, height, cell = 9, 7, 4
    u = rng.uniform(-5, 40, (150, 6))
    v = rng.uniform(-5, 30, (150, 6))
    depth = rng.uniform(0, 9, (150, 6))
    zbuf = rng.uniform(1, 9, width * height).astype(F32)
    expected = ref.zbuffer_test(zbuf, u.T, v.T, depth.T, width, height, cell, 0.0)
    visible = np.zeros((6, 150), bool)
    _tarnwick.zbuffer_test_strided_float64(visible, zbuf, u.T, v.T, depth.T, width, height, cell, 0.0)
    np.testing.assert_array_equal(visible, expected)
