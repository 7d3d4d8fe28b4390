"""The Python test harness itself: NumPy is importable from the interpreter the modules are built for."""
import numpy as np


def test_numpy_is_available(rng):
    assert rng.integers(0, 10, size=4).shape == (4,)
    assert np.__version__
