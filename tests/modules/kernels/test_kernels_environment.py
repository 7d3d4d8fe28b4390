"""The per-kernel environments: each function is bound to a closure over its own environment, a call runs
only while that environment is there, and the constants and the raised exception come through pickle.loads."""
import contextlib
import importlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from kernel_calls import KERNELS, Array

SCALAR_TYPES = {"f64": "float64", "f32": "float32", "i64": "int64", "i16": "int16"}


def _function(name):
    return getattr(importlib.import_module(KERNELS[name][0]), name)


def _signature(name):
    """The kernel's name and argument types as a valid call of it shows them."""
    _, descriptions, build = KERNELS[name]
    types = [
        "%s %d-D %s" % (value.dtype.name, value.ndim, desc.layout) if isinstance(desc, Array)
        else SCALAR_TYPES[desc.kind]
        for desc, value in zip(descriptions, build())
    ]
    return "%s(%s)" % (name, ", ".join(types))


@contextlib.contextmanager
def _environment_replaced(function, replacement):
    """Removes the environment of the function's closure (replacement None) or puts another object there."""
    closure = function.__self__
    saved = closure.env
    try:
        if replacement is None:
            del closure.env
        else:
            closure.env = replacement
        yield
    finally:
        closure.env = saved


def test_every_kernel_has_its_own_environment():
    environments, constants = set(), set()
    for name, (module_name, _, _) in KERNELS.items():
        module = importlib.import_module(module_name)
        function = getattr(module, name)
        closure = function.__self__
        assert type(closure).__name__ == "Closure" and type(closure).__module__ == module_name
        env = closure.env
        assert type(env).__name__ == "Environment" and type(env).__module__ == module_name
        assert env.globals is module.__dict__
        assert type(env.consts) is list and env.consts == []
        environments.add(id(env))
        constants.add(id(env.consts))
    assert len(environments) == len(constants) == len(KERNELS)


@pytest.mark.parametrize("name", sorted(KERNELS))
@pytest.mark.parametrize("replacement", [None, 42, {}], ids=["removed", "an int", "a dict"])
def test_a_call_without_its_environment_raises_and_runs_again_once_it_is_back(name, replacement):
    function = _function(name)
    with _environment_replaced(function, replacement):
        with pytest.raises(RuntimeError) as raised:
            function(*KERNELS[name][2]())
        assert str(raised.value) == "missing Environment: " + _signature(name)
        # The count of arguments is checked first.
        with pytest.raises(TypeError, match="expected %d arguments" % len(KERNELS[name][1])):
            function()
    function(*KERNELS[name][2]())


def test_a_call_without_its_environment_converts_no_argument():
    conversions = []

    class Factor:
        def __float__(self):
            conversions.append(self)
            return 0.5

    quality = np.ones((2, 2), np.float32)
    args = [quality, np.zeros((2, 2), bool), np.ones((2, 2), np.float32), Factor()]
    function = _function("apply_occlusion_quality_float32")
    with _environment_replaced(function, None), pytest.raises(RuntimeError, match="missing Environment: "):
        function(*args)
    assert conversions == [] and (quality == 1).all()
    # The environment of another kernel serves as well: the check is that there is one.
    with _environment_replaced(function, _function("minimum_at_float32").__self__.env):
        function(*args)
    assert len(conversions) == 1 and (quality == 0.5).all()


STAND_IN = textwrap.dedent(
    """
    import pickle
    import sys
    import types

    import numpy

    # pickle as the kernel module finds it at import, with loads replaced.
    real_loads = pickle.loads
    loaded = []

    def loads(data):
        loaded.append(real_loads(data))
        return {answer}

    stand_in = types.ModuleType("pickle")
    stand_in.__dict__.update(pickle.__dict__)
    stand_in.loads = loads
    sys.modules["pickle"] = stand_in
    try:
        import {module}
    except Exception as error:
        print("import failed:", type(error).__name__, error)
        sys.exit(0)
    print("loaded at import:", loaded)
    """
)


def _run_with_stand_in(module, answer, then=""):
    code = STAND_IN.format(module=module, answer=answer) + textwrap.dedent(then)
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), here]))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


@pytest.mark.parametrize("module", ["_tarnwick", "_brackwater"])
@pytest.mark.parametrize("answer, type_name", [("()", "tuple"), ("None", "NoneType"), ("{}", "dict"),
                                               ("'[]'", "str")])
def test_constants_that_are_not_a_list_end_the_import(module, answer, type_name):
    assert _run_with_stand_in(module, answer) == [
        "import failed: TypeError environment constants should be a list, got '%s'" % type_name]


def test_a_failing_loads_ends_the_import_with_its_error():
    lines = _run_with_stand_in("_brackwater", "1 // 0")
    assert lines == ["import failed: ZeroDivisionError integer division or modulo by zero"]


def test_constants_are_loaded_at_import_and_the_exception_when_it_is_raised():
    # The real constants come through at import, one list per kernel; a list subclass is a list.
    answer = "type('Constants', (list,), {})(loaded[-1]) if loaded[-1] == [] else (ValueError, ('from loads',), None)"
    then = """
        print("constants:", [type(f.__self__.env.consts).__name__ for f in [{module}.trace_rays_f8]])
        # Two tetrahedra and one ray through their shared face, recorded while sigma is 0.
        from kernel_calls import KERNELS
        args = KERNELS["trace_rays_f8"][2]()
        args[8] = 0.0
        try:
            {module}.trace_rays_f8(*args)
        except Exception as error:
            print("raised:", type(error).__name__, error.args, error.__traceback__.tb_next)
        print("loaded when raised:", loaded[-1])
    """.format(module="_brackwater")
    lines = _run_with_stand_in("_brackwater", answer, then)
    assert lines == [
        "loaded at import: [[]]",
        "constants: ['Constants']",
        "raised: ValueError ('from loads',) None",
        "loaded when raised: (<class 'ZeroDivisionError'>, ('division by zero',), None)",
    ]
