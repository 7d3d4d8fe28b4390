"""minimum_at_float32 and pair_bounds_int32."""
import numpy as np
import pytest

import _tarnwick
import kernel_reference as ref

F32 = np.float32
BIG = 1 << 30


def minimum_at(target, indices, values):
    target = np.array(target, F32)
    _tarnwick.minimum_at_float32(target, np.array(indices, np.int64), np.array(values, F32))
    return target


@pytest.mark.parametrize(
    "target,indices,values,expected",
    [
        ([5, 5], [0, 0, 1], [3, 4, 7], [3, 5]),
        ([9, 9, 9, 9], [-1], [1], [9, 9, 9, 1]),
        ([1, 9], [0, 0], [np.nan, 0], [np.nan, 9]),  # a NaN arrives and stays
        ([np.nan, 9], [0], [0], [np.nan, 9]),
        ([0.0, 9], [0], [-0.0], [0.0, 9]),  # equal values leave the element alone
        ([5, 5], [], [], [5, 5]),
    ],
)
def test_minimum_examples(target, indices, values, expected):
    got = minimum_at(target, indices, values)
    np.testing.assert_array_equal(got, expected)
    assert np.signbit(got[0]) == np.signbit(F32(expected[0]))


def test_minimum_takes_values_up_to_the_index_count():
    target = np.full(3, 9.0, F32)
    _tarnwick.minimum_at_float32(target, np.array([1], np.int64), np.array([4, -100, -100], F32))
    np.testing.assert_array_equal(target, [9, 4, 9])


@pytest.mark.parametrize("bad", [4, -5, 2**62, -(2**63)])
def test_minimum_index_out_of_range(bad):
    target = np.full(4, 9.0, F32)
    with pytest.raises(IndexError, match=r"minimum_at_float32: indices\[1\] = %d " % bad):
        _tarnwick.minimum_at_float32(target, np.array([2, bad, 0], np.int64), np.array([1, 2, 3], F32))
    np.testing.assert_array_equal(target, [9, 9, 1, 9])  # the update before the bad index stays


def test_minimum_matches_reference(rng):
    target = rng.normal(size=50).astype(F32)
    indices = rng.integers(-50, 50, 2000)
    values = rng.normal(size=2000).astype(F32)
    values[::97] = np.nan
    expected = ref.minimum_at(target, indices, values)
    _tarnwick.minimum_at_float32(target, indices, values)
    np.testing.assert_array_equal(target, expected)


def fresh_bounds(count, columns=4):
    bounds = np.tile(np.array([BIG, -1, BIG, -1], np.int32), (count, 1))
    return np.hstack([bounds, np.full((count, columns - 4), 77, np.int32)])


def test_pair_bounds_example():
    bounds = fresh_bounds(3, columns=5)
    _tarnwick.pair_bounds_int32(np.array([[0, 1], [1, -1]], np.int32), bounds)
    np.testing.assert_array_equal(bounds[:, :4], [[0, 0, 0, 0], [0, 1, 0, 1], [BIG, -1, BIG, -1]])
    assert np.all(bounds[:, 4] == 77)  # columns beyond the fourth are left alone
    labels = np.array([[2, 2, 0]], np.int32)  # label 2 equals the row count of bounds: skipped
    bounds = fresh_bounds(2)
    _tarnwick.pair_bounds_int32(labels, bounds)
    np.testing.assert_array_equal(bounds, [[0, 0, 2, 2], [BIG, -1, BIG, -1]])


def test_pair_bounds_reads_its_starting_values():
    bounds = np.array([[1, 1, 1, 1]], np.int32)
    _tarnwick.pair_bounds_int32(np.zeros((3, 3), np.int32), bounds)
    np.testing.assert_array_equal(bounds, [[0, 2, 0, 2]])


def test_pair_bounds_matches_reference(rng):
    labels = rng.integers(-2, 9, (37, 53)).astype(np.int32)
    bounds = fresh_bounds(7)
    bounds[3] = [10, 20, 10, 20]
    expected = ref.pair_bounds(labels, bounds)
    _tarnwick.pair_bounds_int32(labels, bounds)
    np.testing.assert_array_equal(bounds, expected)
