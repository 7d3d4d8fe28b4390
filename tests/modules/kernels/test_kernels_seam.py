"""seam_prepare_int16, seam_shift_fields and seam_assign_pair_window."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

F32 = np.float32


def prepare(label_a, label_b, weight_a, weight_b):
    arrays = [np.array(label_a, np.int16), np.array(label_b, np.int16), np.array(weight_a, F32),
              np.array(weight_b, F32)]
    shape = arrays[2].shape
    outputs = [np.zeros(shape, np.int32), np.zeros(shape, F32), np.zeros(shape, bool)]
    _tarnwick.seam_prepare_int16(*arrays, *outputs)
    return outputs


def test_pair_keys_and_signs():
    key, sign, _ = prepare([[3, 7, 1, -1, -32768]], [[7, 3, 1, 2, 32767]], np.ones((1, 5)), np.ones((1, 5)))
    np.testing.assert_array_equal(key, [[12295, 12295, 4097, -4094, -32768 * 4096 + 32767]])
    np.testing.assert_array_equal(sign, [[1, -1, 1, 1, 1]])


def test_pair_mask_thresholds():
    weights = [(0.5, 1e-6), (0.5, 2e-6), (0, 1), (np.nan, 1), (1e-30, 1), (1, np.nan)]
    a, b = np.array(weights, F32).T
    mask = prepare(np.zeros((1, 6)), np.zeros((1, 6)), a[None], b[None])[2]
    np.testing.assert_array_equal(mask, [[False, True, False, False, True, False]])


def test_prepare_matches_reference(rng):
    label_a, label_b = rng.integers(-3, 4096, (2, 21, 31)).astype(np.int16)
    weight_a, weight_b = rng.uniform(-1, 1, (2, 21, 31)).astype(F32)
    for got, expected in zip(prepare(label_a, label_b, weight_a, weight_b),
                             ref.seam_prepare(label_a, label_b, weight_a, weight_b)):
        np.testing.assert_array_equal(got, expected)


def shift(side, frac, band, f1=3.0, f2=-5.0):
    arrays = [np.array([[x]], dtype) for x, dtype in ((side, F32), (frac, F32), (band, bool), (f1, F32), (f2, F32))]
    outputs = [np.full((1, 1), 99.0, F32) for _ in range(4)]
    _tarnwick.seam_shift_fields(*outputs, *arrays)
    return tuple(float(o[0, 0]) for o in outputs)


@pytest.mark.parametrize(
    "side,frac,band,expected",
    [
        (1.0, 0.7, False, (0, 0, 3, -5)),
        (-1.0, 0.7, False, (0, 0, -3, 5)),
        (1.0, 1.0, True, (-1.5, 2.5, 1.5, -2.5)),
        (-1.0, 1.0, True, (1.5, -2.5, -1.5, 2.5)),
        (1.0, 0.0, True, (0, 0, 3, -5)),  # frac 0 inside the band: as outside
        (-1.0, 0.0, True, (0, 0, -3, 5)),
        (0.0, 1.0, True, (1.5, -2.5, -1.5, 2.5)),  # side 0 and NaN take the other side's formulas
        (np.nan, 0.5, False, (0, 0, -3, 5)),
        (1.0, 0.5, True, (-0.75, 1.25, 2.25, -3.75)),
    ],
)
def test_shift_portions(side, frac, band, expected):
    assert shift(side, frac, band) == expected


def test_shift_matches_reference(rng):
    shape = (23, 19)
    side = rng.normal(size=shape).astype(F32)
    side[0, :5] = [0, np.nan, -0.0, 1e-30, -1e-30]
    frac = rng.random(shape).astype(F32)
    band = rng.random(shape) < 0.5
    first, second = rng.normal(size=(2,) + shape).astype(F32)
    outputs = [np.zeros(shape, F32) for _ in range(4)]
    _tarnwick.seam_shift_fields(*outputs, side, frac, band, first, second)
    for got, expected in zip(outputs, ref.seam_shift(side, frac, band, first, second)):
        np.testing.assert_array_equal(got, expected)


def assign(labels, label, window, shape=(4, 5)):
    src_a, src_b = np.full(shape, 1.0, F32), np.full(shape, 2.0, F32)
    dst_a, dst_b = np.zeros(shape, F32), np.zeros(shape, F32)
    _tarnwick.seam_assign_pair_window(labels, src_a, src_b, dst_a, dst_b, label, *window)
    return dst_a, dst_b


def test_window_edges():
    labels = np.full((4, 5), 5, np.int32)
    dst_a, dst_b = assign(labels, 5, (2, 2, 0, 5))
    assert not dst_a.any() and not dst_b.any()
    dst_a, _ = assign(labels, 5, (-1, 0, 1, 3))  # the last row
    expected = np.zeros((4, 5), bool)
    expected[3, 1:3] = True
    np.testing.assert_array_equal(dst_a == 1.0, expected)
    dst_a, _ = assign(labels, 2**32 + 5, (0, 4, 0, 5))  # compared in 64 bits
    assert not dst_a.any()


@pytest.mark.parametrize("window", [(0, 5, 0, 5), (-5, 0, 0, 1), (0, 1, 3, 6), (0, 1, -6, -5), (0, 2**63 - 1, 0, 1)])
def test_window_outside_the_arrays_raises(window):
    with pytest.raises(IndexError, match="seam_assign_pair_window: rows"):
        assign(np.ones((4, 5), np.int32), 1, window)


def test_empty_window_is_never_checked():
    dst_a, _ = assign(np.ones((4, 5), np.int32), 1, (100, 50, 0, 1))
    assert not dst_a.any()


def test_assign_matches_reference(rng):
    labels = rng.integers(0, 4, (13, 17)).astype(np.int32)
    src_a, src_b = rng.normal(size=(2, 13, 17)).astype(F32)
    for window in [(2, 9, 3, 15), (-13, -1, -17, 0), (-4, 3, 0, 17)]:
        dst_a, dst_b = rng.normal(size=(2, 13, 17)).astype(F32)
        expected = ref.seam_assign_window(labels, src_a, src_b, dst_a, dst_b, 2, *window)
        _tarnwick.seam_assign_pair_window(labels, src_a, src_b, dst_a, dst_b, 2, *window)
        np.testing.assert_array_equal(dst_a, expected[0])
        np.testing.assert_array_equal(dst_b, expected[1])
