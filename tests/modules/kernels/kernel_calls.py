"""A valid small call of every kernel, with what each argument is, for the tests that break one argument.

KERNELS maps a function name to (module name, argument descriptions, builder). The builder returns a fresh
list of arguments for a call that succeeds. An array's description is Array(layout, written, cover,
index_cover): layout "C" or "A", whether the kernel writes it, the dimensions it must cover (shrinking one of
them by one element makes the call too small: ValueError), and those that a window or an index must fit
(shrinking one gives IndexError). A scalar's description is Scalar(kind) with kind "f64", "f32", "i64" or
"i16".
"""
from collections import namedtuple

import numpy as np

import kernel_reference as ref

Array = namedtuple("Array", "layout written cover index_cover", defaults=((),))
Scalar = namedtuple("Scalar", "kind")

ROWS, COLS = 3, 4


def _grid(dtype=np.float64, fill=None, shape=(ROWS, COLS)):
    if fill is not None:
        return np.full(shape, fill, dtype=dtype)
    return np.arange(np.prod(shape), dtype=np.float64).reshape(shape).astype(dtype)


def _mask(shape=(ROWS, COLS)):
    mask = np.ones(shape, dtype=bool)
    mask[0, 0] = False
    return mask


def _projection_matrix():
    return np.array([1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 0.1, 5.0])


def _project():
    return [np.linspace(0, 3, COLS), np.linspace(0, 2, ROWS), _grid(), _projection_matrix(), 10.0, 10.0, 2.0,
            2.0, _grid(fill=0.0), _grid(fill=0.0), _grid(fill=0.0)]


def _project_visible():
    args = _project()
    return args[:8] + [8, 8] + args[8:] + [np.zeros((ROWS, COLS), bool), np.zeros(2, np.int64)]


def _quality_inputs():
    return [_grid(), _grid() + 0.5, _grid(fill=10.0), _grid(np.float32, 1.0), _mask(), 1.0, 1.0, 5.0, 5.0, 4.0,
            20.0]


def _zbuffer_samples():
    return [_grid() * 0.5, _grid() * 0.25, _grid() + 1.0]


def _accumulators(shape=(ROWS, COLS)):
    scores = [np.full(shape, -np.inf, np.float32), np.full(shape, -np.inf, np.float32)]
    colours = [np.zeros(shape + (3,), np.uint8), np.zeros(shape + (3,), np.uint8)]
    views = [np.full(shape, -1, np.int16), np.full(shape, -1, np.int16)]
    return scores + colours + views


def _offer(shape=(ROWS, COLS)):
    return [np.full(shape + (3,), 7, np.uint8), _grid(np.float32, shape=shape), 3]


def _finalize():
    blend = _mask()
    has_best = np.zeros((ROWS, COLS), bool)
    has_best[1] = True
    return [np.zeros((ROWS, COLS, 3), np.uint8), _grid(np.float32, 1.0), _grid(np.float32, 3.0),
            np.full((ROWS, COLS, 3), 100, np.uint8), np.full((ROWS, COLS, 3), 200, np.uint8),
            _grid(np.float32, 0.5), blend, has_best]


# Two tetrahedra sharing the face x + y + z = 1 (face 0 of both), and one ray that crosses it.
TWO_CELL_POINTS = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]])
TWO_CELL_SIMPLICES = np.array([[0, 1, 2, 3], [4, 1, 2, 3]])
TWO_CELL_NEIGHBORS = np.array([[1, -1, -1, -1], [0, -1, -1, -1]])


def _trace_rays():
    cells = ref.tetrahedral_cells(TWO_CELL_POINTS, TWO_CELL_SIMPLICES, TWO_CELL_NEIGHBORS)
    rays = [np.array([[0.1, 0.1, 0.1], [0.2, 0.1, 0.1]]), np.array([[1.0, 1, 1], [1.0, 1, 1]]), np.array([0.5, 0.5]),
            np.array([0, 0], np.int32), np.array([1.0, 2.0])]
    outputs = [np.zeros(4, np.int64), np.zeros(4), np.zeros(2, np.int32), np.zeros(2, np.int64)]
    return list(cells) + rays + [1.0, 0.0, 1e-9, 8, 0] + outputs


R_C = Array("C", False, (0, 1))
R_A = Array("A", False, (0, 1))
W_C = Array("C", True, (0, 1))
EXTENT_C = Array("C", False, ())
EXTENT_A = Array("A", False, ())
F64, F32, I64, I16 = Scalar("f64"), Scalar("f32"), Scalar("i64"), Scalar("i16")

KERNELS = {
    "apply_occlusion_quality_float32": (
        "_tarnwick",
        [Array("C", True, ()), R_C, R_C, F32],
        lambda: [_grid(np.float32), _mask(), _grid(np.float32, 0.5), 0.25],
    ),
    "prepare_remap_float64": (
        "_tarnwick",
        [R_C, R_C, EXTENT_C, W_C, W_C],
        lambda: [_grid(), _grid(), _mask(), _grid(np.float32, 0), _grid(np.float32, 0)],
    ),
    "prepare_remap_quality_strided_float64": (
        "_tarnwick",
        [R_A, R_A, R_A, R_A, EXTENT_A] + [F64] * 6 + [W_C, W_C, W_C],
        lambda: _quality_inputs() + [_grid(np.float32, 0) for _ in range(3)],
    ),
    "prepare_remap_strided_float64": (
        "_tarnwick",
        [R_A, R_A, EXTENT_A, W_C, W_C],
        lambda: [_grid(), _grid(), _mask(), _grid(np.float32, 0), _grid(np.float32, 0)],
    ),
    "project_float64": (
        "_tarnwick",
        [Array("C", False, (0,)), Array("C", False, (0,)), EXTENT_C, Array("C", False, (0,))] + [F64] * 4
        + [W_C] * 3,
        _project,
    ),
    "project_visible_float64": (
        "_tarnwick",
        [Array("C", False, (0,)), Array("C", False, (0,)), EXTENT_C, Array("C", False, (0,))] + [F64] * 4
        + [I64, I64] + [W_C] * 4 + [Array("C", True, (0,))],
        _project_visible,
    ),
    "projection_quality_strided_float64": (
        "_tarnwick",
        [R_A, R_A, R_A, R_A, EXTENT_A] + [F64] * 6 + [W_C],
        lambda: _quality_inputs() + [_grid(np.float32, 0)],
    ),
    "minimum_at_float32": (
        "_tarnwick",
        [Array("C", True, ()), EXTENT_C, Array("C", False, (0,))],
        lambda: [np.zeros(8, np.float32), np.array([0, 3, -1, 3], np.int64), np.array([1, -2, 3, -4], np.float32)],
    ),
    "pair_bounds_int32": (
        "_tarnwick",
        [EXTENT_C, Array("C", True, (1,))],
        lambda: [np.arange(ROWS * COLS, dtype=np.int32).reshape(ROWS, COLS) % 5,
                 np.tile(np.array([99, -1, 99, -1], np.int32), (4, 1))],
    ),
    "seam_assign_pair_window": (
        "_tarnwick",
        [Array("C", False, (), (0, 1))] * 3 + [Array("C", True, (), (0, 1))] * 2 + [I64] * 5,
        lambda: [np.ones((ROWS, COLS), np.int32), _grid(np.float32), _grid(np.float32), _grid(np.float32, 0),
                 _grid(np.float32, 0), 1, 0, ROWS, -COLS, COLS],
    ),
    "seam_prepare_int16": (
        "_tarnwick",
        [R_C, R_C, EXTENT_C, R_C, W_C, W_C, W_C],
        lambda: [_grid(np.int16), _grid(np.int16)[::-1].copy(), _grid(np.float32), _grid(np.float32, 1.0),
                 _grid(np.int32, 0), _grid(np.float32, 0), np.zeros((ROWS, COLS), bool)],
    ),
    "seam_shift_fields": (
        "_tarnwick",
        [W_C] * 4 + [R_C, EXTENT_C, R_C, R_C, R_C],
        lambda: [_grid(np.float32, 0) for _ in range(4)] + [_grid(np.float32) - 5, _grid(np.float32) / 12, _mask(),
                                                            _grid(np.float32), _grid(np.float32, 2.0)],
    ),
    "top2_accumulate": (
        "_tarnwick",
        [Array("C", True, (0, 1)), Array("C", True, (0, 1)), Array("C", True, (0, 1, 2)),
         Array("C", True, (0, 1, 2)), Array("C", True, (0, 1)), Array("C", True, (0, 1)),
         Array("C", False, (0, 1, 2)), EXTENT_C, I16],
        lambda: _accumulators() + _offer(),
    ),
    "top2_accumulate_window": (
        "_tarnwick",
        [Array("C", True, (), (0, 1)), Array("C", True, (), (0, 1)), Array("C", True, (2,), (0, 1)),
         Array("C", True, (2,), (0, 1)), Array("C", True, (), (0, 1)), Array("C", True, (), (0, 1)),
         Array("C", False, (0, 1, 2)), EXTENT_C, I16, I64, I64],
        lambda: _accumulators() + _offer((2, 3)) + [1, 1],
    ),
    "top2_finalize": (
        "_tarnwick",
        [Array("C", True, (0, 1, 2)), R_C, R_C, Array("C", False, (0, 1, 2)), Array("C", False, (0, 1, 2)), R_C, R_C,
         EXTENT_C],
        _finalize,
    ),
    "trace_rays_f8": (
        "_brackwater",
        [Array("C", False, (1,)), Array("C", False, (1, 2)), Array("C", False, (1,)), Array("C", False, (1,)),
         Array("C", False, (0, 1)), Array("C", False, (0,)), Array("C", False, (0,)), Array("C", False, (0,)),
         F64, F64, F64, I64, I64, Array("C", True, ()), Array("C", True, (0,)), Array("C", True, (0,)),
         Array("C", True, (0,))],
        _trace_rays,
    ),
    "zbuffer_accumulate_float64": (
        "_tarnwick",
        [Array("C", True, ()), R_C, R_C, EXTENT_C, R_C, I64, I64],
        lambda: [np.full(16, np.inf, np.float32)] + _zbuffer_samples() + [_mask(), 4, 1],
    ),
    "zbuffer_test_float64": (
        "_tarnwick",
        [W_C, Array("C", False, (0,)), R_C, R_C, EXTENT_C, I64, I64, I64, F64],
        lambda: [np.zeros((ROWS, COLS), bool), np.ones(16, np.float32)] + _zbuffer_samples() + [4, 4, 1, 0.0],
    ),
    "zbuffer_test_strided_float64": (
        "_tarnwick",
        [W_C, Array("C", False, (0,)), R_A, R_A, EXTENT_A, I64, I64, I64, F64],
        lambda: [np.zeros((ROWS, COLS), bool), np.ones(16, np.float32)] + _zbuffer_samples() + [4, 4, 1, 0.0],
    ),
}
