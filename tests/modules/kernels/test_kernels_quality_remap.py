"""projection_quality_strided_float64, apply_occlusion_quality_float32 and the three remap kernels."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

F32 = np.float32
OUTSIDE = F32(-1000000.0)


def quality_inputs(rng, rows, cols):
    u = rng.uniform(0, 64, (rows, cols))
    v = rng.uniform(0, 48, (rows, cols))
    depth = rng.uniform(-20, 20, (rows, cols))
    depth.ravel()[::7] = 0.0
    zs = rng.uniform(-2, 4, (rows, cols)).astype(F32)
    valid = rng.random((rows, cols)) < 0.8
    u.ravel()[::11] = np.nan
    return [u, v, depth, zs, valid]


SCALARS = [32.0, 24.0, 50.0, 45.0, 3.0, 20.0]  # cx, cy, fx, fy, z_level, gain


def run_quality(arrays, scalars=SCALARS, fill=-3.0):
    quality = np.full(arrays[4].shape, fill, F32)
    _tarnwick.projection_quality_strided_float64(*arrays, *scalars, quality)
    return quality


def run_remap_quality(arrays, scalars=SCALARS, fill=-3.0):
    outputs = [np.full(arrays[4].shape, fill, F32) for _ in range(3)]
    _tarnwick.prepare_remap_quality_strided_float64(*arrays, *scalars, *outputs)
    return outputs


def single(u=32.0, v=24.0, depth=10.0, zs=0.0, valid=True):
    return [np.array([[u]]), np.array([[v]]), np.array([[depth]]), np.array([[zs]], F32), np.array([[valid]])]


@pytest.mark.parametrize(
    "z_level,depth,expected",
    [
        (10.0, 10.0, 2.0),  # dist 10, t 1
        (5.0, 10.0, 1.0),  # t 0.5
        (-5.0, 10.0, 0.0),  # t clamped to 0
        (100.0, 10.0, 2.0),  # t clamped to 1
        (10.0, -10.0, 2.0),  # |depth|
        (10.0, 0.0, F32(20.0 / 1e-9)),  # dist raised to 1e-9
    ],
)
def test_quality_examples(z_level, depth, expected):
    scalars = [32.0, 24.0, 50.0, 45.0, z_level, 20.0]
    assert run_quality(single(depth=depth), scalars)[0, 0] == F32(expected)
    assert run_remap_quality(single(depth=depth), scalars)[2][0, 0] == F32(expected)


@pytest.mark.parametrize("rows,cols", [(1, 1), (9, 17), (33, 2)])
def test_quality_matches_reference(rng, rows, cols):
    arrays = quality_inputs(rng, rows, cols)
    expected = ref.view_quality(*arrays, *SCALARS)
    np.testing.assert_array_equal(run_quality(arrays), expected)
    map_x, map_y, quality = run_remap_quality(arrays)
    np.testing.assert_array_equal(quality, expected)
    expected_x, expected_y = ref.prepare_remap(*arrays[:2], arrays[4])
    np.testing.assert_array_equal(map_x, expected_x)
    np.testing.assert_array_equal(map_y, expected_y)


def _views(arrays):
    """Views of any strides holding the values of arrays: transposed, reversed, stepped and broadcast."""
    def transposed(a):
        return np.ascontiguousarray(a.T).T

    def reversed_rows(a):
        return np.ascontiguousarray(a[::-1])[::-1]

    def stepped(a):
        wide = np.zeros((2 * a.shape[0], 3 * a.shape[1]), a.dtype)
        wide[::2, ::3] = a
        return wide[::2, ::3]

    return {"transposed": [transposed(a) for a in arrays], "reversed": [reversed_rows(a) for a in arrays],
            "stepped": [stepped(a) for a in arrays]}


def test_strided_inputs_read_like_contiguous_copies(rng):
    arrays = quality_inputs(rng, 6, 5)
    expected_quality = run_quality(arrays)
    expected_maps = run_remap_quality(arrays)
    for label, views in _views(arrays).items():
        assert not all(view.flags.c_contiguous for view in views), label
        np.testing.assert_array_equal(run_quality(views), expected_quality, err_msg=label)
        for got, expected in zip(run_remap_quality(views), expected_maps):
            np.testing.assert_array_equal(got, expected, err_msg=label)
        maps = [np.zeros((6, 5), F32), np.zeros((6, 5), F32)]
        _tarnwick.prepare_remap_strided_float64(views[0], views[1], views[4], *maps)
        for got, expected in zip(maps, expected_maps[:2]):
            np.testing.assert_array_equal(got, expected, err_msg=label)
    # A broadcast row (stride 0) is read as repeated values.
    row = np.broadcast_to(arrays[2][0], (6, 5))
    arrays[2] = row
    np.testing.assert_array_equal(run_quality(arrays), run_quality([np.array(a) for a in arrays]))


def test_quality_with_zero_focal_length():
    valid = np.zeros((3, 5), bool)
    arrays = [np.ones((3, 5)), np.ones((3, 5)), np.ones((3, 5)), np.zeros((3, 5), F32), valid]
    scalars = [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]
    assert np.all(run_quality(arrays, scalars) == 0)  # nothing valid: no error
    valid[1, 3] = True
    valid[2, 0] = True
    quality = np.full((3, 5), -3.0, F32)
    with pytest.raises(ZeroDivisionError, match="^division by zero$"):
        _tarnwick.projection_quality_strided_float64(*arrays, *scalars, quality)
    assert np.all(quality.ravel()[:8] == 0) and np.all(quality.ravel()[8:] == -3.0)
    scalars[3] = -0.0  # fy as a negative zero, fx non-zero
    scalars[2] = 1.0
    with pytest.raises(ZeroDivisionError):
        run_quality(arrays, scalars)


def test_remap_quality_with_zero_focal_length_writes_the_failing_maps():
    valid = np.array([[False, False, True, True]])
    u = np.array([[1.5, 2.5, 3.5, 4.5]])
    arrays = [u, u + 1, np.ones((1, 4)), np.zeros((1, 4), F32), valid]
    outputs = [np.full((1, 4), -3.0, F32) for _ in range(3)]
    with pytest.raises(ZeroDivisionError):
        _tarnwick.prepare_remap_quality_strided_float64(*arrays, 0.0, 0.0, 0.0, 1.0, 1.0, 1.0, *outputs)
    map_x, map_y, quality = outputs
    np.testing.assert_array_equal(map_x, [[OUTSIDE, OUTSIDE, 3.5, -3.0]])
    np.testing.assert_array_equal(map_y, [[OUTSIDE, OUTSIDE, 4.5, -3.0]])
    np.testing.assert_array_equal(quality, [[0, 0, -3.0, -3.0]])


def test_nan_focal_length_gives_nan_quality():
    arrays = single()
    quality = run_quality(arrays, [32.0, 24.0, np.nan, 45.0, 10.0, 20.0])
    assert np.isnan(quality[0, 0])


@pytest.mark.parametrize("strided", [False, True])
def test_remap_values(strided):
    u = np.array([[1.5, 0.1, 7.0, np.inf], [np.nan, 1e300, 2.0, 3.0]])
    v = np.array([[2.25, 0.2, 8.0, 1.0], [1.0, 1.0, -1e300, 4.0]])
    valid = np.array([[True, True, False, True], [True, True, True, False]])
    maps = [np.zeros((2, 4), F32), np.zeros((2, 4), F32)]
    function = _tarnwick.prepare_remap_strided_float64 if strided else _tarnwick.prepare_remap_float64
    function(u, v, valid, *maps)
    np.testing.assert_array_equal(maps[0], [[1.5, F32(0.1), OUTSIDE, np.inf], [np.nan, np.inf, 2.0, OUTSIDE]])
    np.testing.assert_array_equal(maps[1], [[2.25, F32(0.2), OUTSIDE, 1.0], [1.0, 1.0, -np.inf, OUTSIDE]])


def test_remap_of_an_empty_grid_writes_nothing():
    maps = [np.full((2, 5), 9.0, F32), np.full((2, 5), 9.0, F32)]
    _tarnwick.prepare_remap_float64(np.zeros((0, 5)), np.zeros((0, 5)), np.zeros((0, 5), bool), *maps)
    _tarnwick.prepare_remap_strided_float64(np.zeros((0, 5)), np.zeros((0, 5)), np.zeros((0, 5), bool), *maps)
    assert np.all(maps[0] == 9.0) and np.all(maps[1] == 9.0)


def test_remap_matches_reference(rng):
    u, v = rng.normal(size=(2, 37, 23)) * 100
    valid = rng.random((37, 23)) < 0.5
    expected = ref.prepare_remap(u, v, valid)
    maps = [np.zeros((37, 23), F32), np.zeros((37, 23), F32)]
    _tarnwick.prepare_remap_float64(u, v, valid, *maps)
    for got, e in zip(maps, expected):
        np.testing.assert_array_equal(got, e)


def test_occlusion_examples():
    quality = np.full((1, 3), 2.0, F32)
    weight = np.full((1, 3), 0.5, F32)
    _tarnwick.apply_occlusion_quality_float32(quality, np.array([[True, False, False]]), weight, 0.25)
    np.testing.assert_array_equal(quality, [[1.0, 0.25, 0.25]])


def test_occlusion_matches_reference(rng):
    quality = rng.normal(size=(29, 31)).astype(F32)
    visible = rng.random((29, 31)) < 0.6
    weight = rng.uniform(0, 2, (29, 31)).astype(F32)
    expected = ref.apply_occlusion_quality(quality, visible, weight, F32(0.3))
    _tarnwick.apply_occlusion_quality_float32(quality, visible, weight, 0.3)
    np.testing.assert_array_equal(quality, expected)


def test_occlusion_with_overlapping_arrays_equals_the_sequential_loop(rng):
    base = rng.uniform(0.5, 2.0, 101).astype(F32)
    visible = rng.random((1, 100)) < 0.5
    expected = base.copy()
    for j in range(100):  # quality = base[1:], weight = base[:-1]: each weight is the previous result
        s = F32(1) if visible[0, j] else F32(0.75)
        expected[j + 1] = (s * expected[j + 1]) * expected[j]
    buffer = base.copy()
    _tarnwick.apply_occlusion_quality_float32(buffer[1:].reshape(1, 100), visible, buffer[:-1].reshape(1, 100), 0.75)
    np.testing.assert_array_equal(buffer, expected)


def test_transposed_inputs_wider_than_a_column_block(rng):
    arrays = quality_inputs(rng, 7, 150)
    transposed = [np.ascontiguousarray(a.T).T for a in arrays]
    for got, expected in zip(run_remap_quality(transposed), run_remap_quality(arrays)):
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(run_quality(transposed), run_quality(arrays))
    maps, expected = [np.zeros((7, 150), F32) for _ in range(2)], [np.zeros((7, 150), F32) for _ in range(2)]
    _tarnwick.prepare_remap_strided_float64(transposed[0], transposed[1], transposed[4], *maps)
    _tarnwick.prepare_remap_float64(arrays[0], arrays[1], arrays[4], *expected)
    for got, e in zip(maps, expected):
        np.testing.assert_array_equal(got, e)


def test_quality_reading_its_own_output_equals_the_sequential_loop(rng):
    # zs is the transpose of the output, so elements below the diagonal read heights written before them.
    n = 66
    u, v, depth = rng.uniform(0, 64, (3, n, n))
    valid = rng.random((n, n)) < 0.9
    quality = rng.uniform(-2, 4, (n, n)).astype(F32)
    expected = quality.copy()
    for i in range(n):
        for j in range(n):
            expected[i, j] = ref.view_quality(u[i, j], v[i, j], depth[i, j], expected[j, i], valid[i, j], *SCALARS)
    _tarnwick.projection_quality_strided_float64(u, v, depth, quality.T, valid, *SCALARS, quality)
    np.testing.assert_array_equal(quality, expected)
