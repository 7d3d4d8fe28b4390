"""Calls with one bad argument raise a Python exception before the kernel runs, and never crash.

The table is generated from kernel_calls.KERNELS: for every kernel, each argument in turn is replaced by a
bad value of every kind that applies to it, the others staying valid.
"""
import importlib

import numpy as np
import pytest

from kernel_calls import KERNELS, Array

UNBOX = "can't unbox array from PyObject into native value.  The object maybe of a different type"
OTHER_ITEMSIZE = {1: np.int16, 2: np.int32, 4: np.float64, 8: np.float32}


def _non_contiguous(a):
    """The same values in a view whose last axis steps over every other element."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    view = wide[..., ::2]
    view[...] = a
    return view


def _misaligned(a):
    """The same values starting one byte into a buffer, so not aligned for the element type."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def _shrunk(a, dim):
    return a[(slice(None),) * dim + (slice(0, a.shape[dim] - 1),)].copy()


def _array_mutations(desc, a):
    """(label, bad value, expected exception, expected text or None) for one array argument."""
    yield "list", a.tolist(), TypeError, UNBOX
    yield "itemsize", a.astype(OTHER_ITEMSIZE[a.itemsize]), TypeError, UNBOX
    yield "extra dimension", a[..., None], TypeError, None
    if a.ndim > 1:
        yield "missing dimension", a.reshape(-1), TypeError, None
    if a.itemsize > 1:
        yield "byte order", a.astype(a.dtype.newbyteorder()), TypeError, None
        yield "misaligned", _misaligned(a), ValueError, None
    if desc.layout == "C":
        yield "not contiguous", _non_contiguous(a), ValueError, None
    if desc.written:
        yield "read-only", _read_only(a), ValueError, None
    for dim in desc.cover:
        yield "dimension %d too short" % dim, _shrunk(a, dim), ValueError, None
    for dim in desc.index_cover:
        yield "dimension %d too short for the window" % dim, _shrunk(a, dim), IndexError, None


def _scalar_mutations(desc):
    yield "object", object(), TypeError, None
    if desc.kind in ("f64", "f32"):
        yield "text", "not a number", TypeError, None
    else:
        yield "text", "not a number", ValueError, None
        yield "too large", 2**63, OverflowError, None


def _cases():
    for name, (module, descs, build) in sorted(KERNELS.items()):
        valid = build()
        for position, desc in enumerate(descs):
            mutations = (
                _array_mutations(desc, valid[position]) if isinstance(desc, Array) else _scalar_mutations(desc)
            )
            for label, bad, error, text in mutations:
                yield pytest.param(module, name, position, bad, error, text, id="%s-%d-%s" % (name, position + 1, label))


@pytest.mark.parametrize("module,name,position,bad,error,text", list(_cases()))
def test_bad_argument_raises(module, name, position, bad, error, text):
    function = getattr(importlib.import_module(module), name)
    args = KERNELS[name][2]()
    args[position] = bad
    with pytest.raises(error) as raised:
        function(*args)
    if text is not None:
        assert str(raised.value) == text


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_valid_call_and_wrong_counts(name):
    module, descs, build = KERNELS[name]
    function = getattr(importlib.import_module(module), name)
    args = build()
    assert len(args) == len(descs)
    function(*args)
    for args in (build()[:-1], build() + [0], []):
        with pytest.raises(TypeError, match="%s expected %d arguments, got %d" % (name, len(descs), len(args))):
            function(*args)
