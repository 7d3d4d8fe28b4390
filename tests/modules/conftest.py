"""Shared pytest set-up for the extension modules: the build puts them on PYTHONPATH."""
import numpy as np
import pytest


@pytest.fixture
def rng():
    """A seeded generator so that random cases repeat."""
    return np.random.default_rng(12345)
