"""top2_accumulate, top2_accumulate_window and top2_finalize."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

F32 = np.float32


def accumulators(shape, channels=3):
    return [np.full(shape, -np.inf, F32), np.full(shape, -np.inf, F32), np.zeros(shape + (channels,), np.uint8),
            np.zeros(shape + (channels,), np.uint8), np.full(shape, -1, np.int16), np.full(shape, -1, np.int16)]


def offer(acc, score, colour, view, window=None):
    score = np.array(score, F32).reshape(np.shape(score) or (1, 1))
    rgb = np.empty(score.shape + (len(colour),), np.uint8)
    rgb[...] = colour
    if window is None:
        return _tarnwick.top2_accumulate(*acc, rgb, score, view)
    return _tarnwick.top2_accumulate_window(*acc, rgb, score, view, *window)


def pixel(acc):
    bs, ss, brgb, srgb, bv, sv = acc
    return float(bs.flat[0]), float(ss.flat[0]), tuple(brgb[0, 0]), tuple(srgb[0, 0]), int(bv.flat[0]), int(
        sv.flat[0])


def test_best_and_second_of_three_views():
    acc = accumulators((1, 1))
    counts = [offer(acc, s, (v, v, v), v) for s, v in ((0.5, 1), (0.9, 2), (0.7, 3))]
    assert counts == [1, 1, 1]
    assert pixel(acc) == (F32(0.9), F32(0.7), (2, 2, 2), (3, 3, 3), 2, 3)


def test_equal_and_nan_scores():
    acc = accumulators((1, 1))
    offer(acc, 0.9, (1, 1, 1), 1)
    offer(acc, 0.5, (2, 2, 2), 2)
    assert offer(acc, 0.9, (3, 3, 3), 3) == 1  # equal to the best: beats the second
    assert pixel(acc) == (F32(0.9), F32(0.9), (1, 1, 1), (3, 3, 3), 1, 3)
    assert offer(acc, 0.9, (4, 4, 4), 4) == 0  # equal to both
    assert offer(acc, np.nan, (5, 5, 5), 5) == 0
    assert pixel(acc)[4:] == (1, 3)
    acc[0][...] = np.nan  # a NaN best is never beaten: offers compete for second place
    assert offer(acc, 2.0, (6, 6, 6), 6) == 1
    assert pixel(acc)[1:] == (2.0, (1, 1, 1), (6, 6, 6), 1, 6)


@pytest.mark.parametrize("view,stored", [(70000, 4464), (65537, 1), (-1, -1), (32768, -32768), (2.9, 2)])
def test_view_id_keeps_its_low_16_bits(view, stored):
    acc = accumulators((1, 1))
    offer(acc, 1.0, (0, 0, 0), view)
    assert acc[4][0, 0] == stored


def test_view_id_out_of_int64_range_raises():
    with pytest.raises(OverflowError):
        offer(accumulators((1, 1)), 1.0, (0, 0, 0), 2**64)


def test_fourth_channel_is_left_alone():
    acc = accumulators((1, 1), channels=4)
    acc[2][..., 3] = 42
    acc[3][..., 3] = 43
    offer(acc, 1.0, (1, 2, 3, 99), 1)
    offer(acc, 2.0, (4, 5, 6, 99), 2)
    assert tuple(acc[2][0, 0]) == (4, 5, 6, 42) and tuple(acc[3][0, 0]) == (1, 2, 3, 43)


def test_window_lands_at_its_offset():
    acc = accumulators((12, 24))
    assert offer(acc, np.ones((2, 3)), (9, 9, 9), 5, window=(10, 20)) == 6
    touched = acc[4] == 5
    expected = np.zeros((12, 24), bool)
    expected[10:12, 20:23] = True
    np.testing.assert_array_equal(touched, expected)
    acc = accumulators((12, 24))
    offer(acc, np.ones((2, 3)), (9, 9, 9), 5, window=(-1, 0))  # first window row lands in the last image row
    assert np.all(acc[4][11, :3] == 5) and np.all(acc[4][0, :3] == 5) and np.count_nonzero(acc[4] == 5) == 6


@pytest.mark.parametrize("window", [(11, 0), (0, 22), (-13, 0), (0, -25), (2**62, 0), (-(2**63), 0)])
def test_window_outside_the_image_raises(window):
    acc = accumulators((12, 24))
    with pytest.raises(IndexError, match="top2_accumulate_window: the window of 2 x 3 pixels"):
        offer(acc, np.ones((2, 3)), (9, 9, 9), 5, window=window)
    assert np.all(acc[4] == -1)


def random_view(rng, shape):
    score = rng.random(shape).astype(F32)
    score[rng.random(shape) < 0.05] = np.nan
    return rng.integers(0, 256, shape + (3,), dtype=np.uint8), score


def test_accumulation_matches_reference(rng):
    acc = accumulators((17, 23))
    expected = [a.copy() for a in acc]
    for view in range(6):
        rgb, score = random_view(rng, (17, 23))
        expected, count = ref.top2_accumulate(*expected, rgb, score, view)
        assert _tarnwick.top2_accumulate(*acc, rgb, score, view) == count
        for got, e in zip(acc, expected):
            np.testing.assert_array_equal(got, e)
    for view, window in enumerate([(3, 4), (-5, -6), (0, 0), (-17, 11)]):
        rgb, score = random_view(rng, (5, 9))
        expected, count = ref.top2_accumulate(*expected, rgb, score, 40 + view, *window)
        assert _tarnwick.top2_accumulate_window(*acc, rgb, score, 40 + view, *window) == count
        for got, e in zip(acc, expected):
            np.testing.assert_array_equal(got, e)


def finalize(a, b, mix, p, q, blend=True, has_best=True):
    arrays = [np.array([[a]], F32), np.array([[b]], F32), np.full((1, 1, 3), p, np.uint8),
              np.full((1, 1, 3), q, np.uint8), np.array([[mix]], F32), np.array([[blend]]), np.array([[has_best]])]
    out = np.full((1, 1, 3), 7, np.uint8)
    _tarnwick.top2_finalize(out, *arrays)
    return int(out[0, 0, 0])


@pytest.mark.parametrize(
    "a,b,mix,p,q,expected",
    [
        (0, 0, 1, 100, 200, 0),  # divisor 1e-6 over a zero sum: black
        (0.3, 0.2, 0, 100, 200, 100),  # no mix: the best colour
        (1, 3, 1, 100, 200, 175),
        (1, 1, 2.549, 0, 200, 254),  # 254.9 is truncated
        (1, 1, 2.559, 0, 200, 255),  # 255.9 is clamped
        (1, 1, -0.03, 0, 200, 0),  # -3
        (np.nan, 1, 1, 100, 200, 0),  # NaN gives 0
        (1e-9, 0, 1, 100, 200, 0),  # 1e-9 * 100 / 1e-6
    ],
)
def test_blend(a, b, mix, p, q, expected):
    assert finalize(a, b, mix, p, q) == expected


def test_fallbacks_without_blend():
    assert finalize(1, 1, 1, 100, 200, blend=False, has_best=True) == 100
    assert finalize(1, 1, 1, 100, 200, blend=False, has_best=False) == 255
    assert finalize(1, 3, 1, 100, 200, blend=True, has_best=False) == 175  # blend wins


def test_finalize_matches_reference(rng):
    shape = (19, 29)
    best_weight, second_weight = rng.uniform(0, 2, (2,) + shape).astype(F32)
    best_weight[rng.random(shape) < 0.1] = 0
    second_weight[best_weight == 0] = 0
    mix = rng.uniform(-0.5, 1.5, shape).astype(F32)
    best_rgb, second_rgb = rng.integers(0, 256, (2,) + shape + (4,), dtype=np.uint8)
    blend, has_best = rng.random((2,) + shape) < 0.5
    out = np.full(shape + (4,), 7, np.uint8)
    _tarnwick.top2_finalize(out, best_weight, second_weight, best_rgb, second_rgb, mix, blend, has_best)
    np.testing.assert_array_equal(out[..., :3], ref.top2_finalize(best_weight, second_weight, best_rgb, second_rgb,
                                                                    mix, blend, has_best))
    assert np.all(out[..., 3] == 7)
