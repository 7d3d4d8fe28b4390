"""The module frame: import, the function table, argument conversion and the errors of a call."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _tarnwick
from kernel_calls import KERNELS

UNBOX = "can't unbox array from PyObject into native value.  The object maybe of a different type"


def _occlusion_args(factor=0.25):
    quality = np.full((2, 3), 2.0, np.float32)
    visible = np.array([[True, False, True], [False, True, False]])
    weight = np.full((2, 3), 0.5, np.float32)
    return [quality, visible, weight, factor]


def test_function_table():
    names = sorted(n for n, (module, _, _) in KERNELS.items() if module == "_tarnwick")
    public = sorted(n for n in dir(_tarnwick) if not n.startswith("_"))
    assert public == names and len(names) == 18
    for name in names:
        function = getattr(_tarnwick, name)
        assert function.__name__ == name
        assert function.__doc__ is None
        assert function.__module__ == "_tarnwick"


def test_keywords_are_ignored():
    args = _occlusion_args()
    assert _tarnwick.apply_occlusion_quality_float32(*args, extra=1) is None
    np.testing.assert_array_equal(args[0], [[1, 0.25, 1], [0.25, 1, 0.25]])
    with pytest.raises(TypeError, match="apply_occlusion_quality_float32 expected 4 arguments, got 3"):
        _tarnwick.apply_occlusion_quality_float32(*args[:3], factor=0.25)


def test_array_item_size_is_the_only_type_check():
    args = _occlusion_args()
    args[0] = args[0].tolist()
    with pytest.raises(TypeError) as raised:
        _tarnwick.apply_occlusion_quality_float32(*args)
    assert str(raised.value) == UNBOX
    args = _occlusion_args()
    args[2] = args[2].astype(np.float64)
    with pytest.raises(TypeError) as raised:
        _tarnwick.apply_occlusion_quality_float32(*args)
    assert str(raised.value) == UNBOX
    # An int32 weight is read as the float32 values of its bytes.
    args = _occlusion_args()
    args[2] = np.full((2, 3), 0.5, np.float32).view(np.int32)
    _tarnwick.apply_occlusion_quality_float32(*args)
    np.testing.assert_array_equal(args[0], [[1, 0.25, 1], [0.25, 1, 0.25]])


def test_subclass_of_ndarray_is_accepted():
    class Tagged(np.ndarray):
        pass

    args = _occlusion_args()
    args[0] = args[0].view(Tagged)
    _tarnwick.apply_occlusion_quality_float32(*args)
    np.testing.assert_array_equal(np.asarray(args[0]), [[1, 0.25, 1], [0.25, 1, 0.25]])


@pytest.mark.parametrize(
    "factor,expected",
    [
        ("2.5", 2.5),
        (np.float64(0.5), 0.5),
        (3, 3.0),
        (True, 1.0),
        (0.1, float(np.float32(0.1))),  # rounded to float32
        (1e300, np.inf),
    ],
)
def test_float_scalar_conversion(factor, expected):
    args = _occlusion_args(factor)
    args[0][...] = 1.0
    args[2][...] = 1.0
    _tarnwick.apply_occlusion_quality_float32(*args)
    assert args[0][0, 1] == np.float32(expected)


@pytest.mark.parametrize("factor", [None, "abc", object(), [1.0]])
def test_float_scalar_failure_is_the_generic_type_error(factor):
    with pytest.raises(TypeError, match="bad argument type for built-in operation"):
        _tarnwick.apply_occlusion_quality_float32(*_occlusion_args(factor))


def _zbuffer_test_cells(width_arg):
    """Runs zbuffer_test_float64 with a sample at u = 3.5 and the given width argument; returns visibility."""
    visible = np.zeros((1, 1), bool)
    zbuf = np.array([0, 0, 5, 0], np.float32)  # only column 2 passes a depth of 1
    args = [visible, zbuf, np.full((1, 1), 3.5), np.zeros((1, 1)), np.ones((1, 1)), width_arg, 1, 1, 0.0]
    _tarnwick.zbuffer_test_float64(*args)
    return bool(visible[0, 0])


@pytest.mark.parametrize(
    "width,error",
    [
        (2.9, None),  # truncated to 2: column 3.5 clamps to 1, not visible
        (3, None),  # column 3.5 clamps to 2: visible
        ("3", None),
        (np.int64(3), None),
        ("3.0", ValueError),
        (2**63, OverflowError),
        (-(2**63) - 1, OverflowError),
        (None, TypeError),
    ],
)
def test_int_scalar_conversion(width, error):
    if error is not None:
        with pytest.raises(error):
            _zbuffer_test_cells(width)
    else:
        assert _zbuffer_test_cells(width) == (int(float(width)) == 3)


def test_division_error_keeps_what_was_written_and_reference_counts():
    xs, ys = np.arange(3.0), np.arange(3.0)
    zs = np.ones((3, 3))
    zs[1, 1] = -5.0  # Z = 0.2 * z + 1 vanishes here
    P = np.array([1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 0.2, 1.0])
    outputs = [np.full((3, 3), -7.0) for _ in range(3)]
    args = [xs, ys, zs, P, 1.0, 1.0, 0.0, 0.0] + outputs
    before = [sys.getrefcount(a) for a in args[:4] + outputs]
    with pytest.raises(ZeroDivisionError) as raised:
        _tarnwick.project_float64(*args)
    assert str(raised.value) == "division by zero"
    assert raised.value.args == ("division by zero",)
    assert [sys.getrefcount(a) for a in args[:4] + outputs] == before
    depth = outputs[2].ravel()
    assert np.all(depth[:4] == 1.2) and np.all(depth[4:] == -7.0)


FAKE_NUMPY = textwrap.dedent(
    """
    import ctypes

    # A stand-in for NumPy's C-API capsule: a function table whose version queries answer as configured.
    ABI, FEATURE, ENDIAN = {abi}, {feature}, {endian}
    _answers = [ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: ABI), ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: FEATURE),
                ctypes.CFUNCTYPE(ctypes.c_int)(lambda: ENDIAN)]
    _table = (ctypes.c_void_p * 400)()
    _table[0] = ctypes.cast(_answers[0], ctypes.c_void_p)
    _table[211] = ctypes.cast(_answers[1], ctypes.c_void_p)
    _table[210] = ctypes.cast(_answers[2], ctypes.c_void_p)
    _new = ctypes.pythonapi.PyCapsule_New
    _new.restype = ctypes.py_object
    _new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    _ARRAY_API = {capsule}
    """
)


@pytest.mark.parametrize(
    "abi,feature,endian,capsule,message",
    [
        ("0x1000009", 13, 1, "_new(_table, None, None)",
         "module was compiled against NumPy C-API version 0xe (NumPy 1.20) but the running NumPy has C-API "
         "version 0xd."),
        ("0x2000001", 18, 1, "_new(_table, None, None)",
         "module compiled against ABI version 0x2000000 but this version of numpy is 0x2000001"),
        ("0x1000009", 16, 2, "_new(_table, None, None)",
         "FATAL: module compiled as little endian, but detected different endianness at runtime"),
        ("0x1000009", 16, 0, "_new(_table, None, None)", "FATAL: module compiled as unknown endian"),
        ("0x1000009", 16, 1, "42", "_ARRAY_API is not PyCapsule object"),
    ],
)
def test_import_fails_cleanly_with_an_unusable_numpy(tmp_path, abi, feature, endian, capsule, message):
    package = tmp_path / "numpy" / "_core"
    package.mkdir(parents=True)
    (tmp_path / "numpy" / "__init__.py").write_text("")
    (package / "__init__.py").write_text("")
    (package / "_multiarray_umath.py").write_text(
        FAKE_NUMPY.format(abi=abi, feature=feature, endian=endian, capsule=capsule)
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    probe = "try:\n import _tarnwick\nexcept ImportError as e:\n print('ImportError:', e)\n"
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "ImportError: numpy._core.multiarray failed to import" in done.stdout
    assert "RuntimeError: " + message in done.stderr


class _Meddler:
    """A number whose conversion changes an array taken before it."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        self.change()
        return 0.25


def test_arrays_changed_by_a_later_conversion_are_read_afresh():
    args = _occlusion_args()
    quality = args[0]
    args[3] = _Meddler(lambda: quality.resize((1, 2), refcheck=False))
    quality[...] = 2.0
    _tarnwick.apply_occlusion_quality_float32(*args)  # works on the resized array only
    np.testing.assert_array_equal(quality, [[1.0, 0.25]])
    args = _occlusion_args()
    weight = args[2]

    def retype():
        weight.dtype = np.int16  # (2, 3) float32 becomes (2, 6) int16

    args[3] = _Meddler(retype)
    with pytest.raises(TypeError) as raised:
        _tarnwick.apply_occlusion_quality_float32(*args)
    assert str(raised.value) == UNBOX
