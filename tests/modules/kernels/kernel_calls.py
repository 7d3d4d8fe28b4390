"""A valid small call of every kernel, with what each argument is, for the tests that break one argument.

KERNELS maps a function name to (module name, argument descriptions, builder). The builder returns a fresh
list of arguments for a call that succeeds. An array's description is Array(layout, written, cover): layout
"C" or "A", whether the kernel writes it, and the dimensions it must cover (shrinking one of them by one
element makes the call too small). A scalar's description is Scalar(kind) with kind "f64", "f32", "i64"
or "i16".
"""
from collections import namedtuple

import numpy as np

Array = namedtuple("Array", "layout written cover")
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
