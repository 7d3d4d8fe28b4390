"""The class layer of dorvane.Simplify: arguments, conversions, errors, docstrings, logging and module state."""
import copy
import logging
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import dorvane.Simplify as module
from dorvane.Simplify import Simplify

import simplify_meshes as meshes

# A small mesh with one vertex that no face uses (index 4).
VERTICES = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [0.0, 1.0, 0.0], [5.0, 5.0, 5.0]])
FACES = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int32)


def run_fresh(code):
    """Runs `code` in a new interpreter with the same environment and returns its standard output."""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def traceback_names(excinfo):
    names, tb = [], excinfo.tb
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def last_traceback_name(excinfo):
    return traceback_names(excinfo)[-1]


def mesh_now():
    return Simplify().getMesh()


def assert_mesh_equal(a, b):
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


@pytest.fixture
def loaded():
    """An instance that set the small mesh."""
    s = Simplify()
    s.setMesh(VERTICES, FACES)
    return s


@pytest.fixture
def dorvane_debug(caplog):
    """Lets DEBUG records of the logger "dorvane" through and returns the capture."""
    caplog.set_level(logging.DEBUG, logger="dorvane")
    return caplog


def dorvane_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "dorvane"]


# --- Module state ---


def test_fresh_module_has_an_empty_mesh_and_an_empty_holder():
    out = run_fresh(
        "import dorvane.Simplify as m\n"
        "v, f, n = m.Simplify().getMesh()\n"
        "print(v.shape, v.dtype, f.shape, f.dtype, n.shape, n.dtype, m._REF.faces, m._REF.verts)\n"
    )
    assert out.strip() == "(0, 3) float64 (0, 3) int32 (0, 3) float64 None None"


def test_reimport_gives_the_same_module_and_keeps_the_mesh():
    out = run_fresh(
        "import sys, numpy as np\n"
        "import dorvane.Simplify as a\n"
        "a.Simplify().setMesh(np.eye(3), np.array([[0, 1, 2]]))\n"
        "del sys.modules['dorvane.Simplify']\n"
        "import dorvane.Simplify as b\n"
        "print(a is b, a.Simplify is b.Simplify, b.Simplify().getMesh()[1].tolist())\n"
    )
    assert out.strip() == "True True [[0, 1, 2]]"


def test_import_warns_of_nothing_and_refuses_a_second_interpreter():
    out = run_fresh(
        "import warnings\n"
        "warnings.simplefilter('error')\n"
        "import dorvane.Simplify\n"
        "try:\n"
        "    import _xxsubinterpreters as sub\n"
        "except ImportError:\n"
        "    print('no subinterpreters')\n"
        "else:\n"
        "    other = sub.create()\n"
        "    try:\n"
        "        sub.run_string(other, 'import dorvane.Simplify')\n"
        "    except Exception as e:\n"
        "        print(e)\n"
        "    sub.destroy(other)\n"
    )
    if out.strip() == "no subinterpreters":
        pytest.skip("this Python has no subinterpreter module")
    assert "ImportError" in out and "one interpreter per process." in out


def test_module_objects():
    assert module.np is np
    assert module._time.__name__ == "time"
    assert module._hidden_ref.__doc__ == "Hidden Python object to keep a reference to our numpy arrays\n    "
    assert Simplify.__module__ == "dorvane.Simplify"


def test_setmesh_keeps_the_callers_arrays_in_the_holder():
    faces = FACES.astype(np.int64)
    vertices = VERTICES.astype(np.float32)
    Simplify().setMesh(vertices, faces)
    assert module._REF.faces is faces and module._REF.verts is vertices


# --- Docstrings and defaults ---

DOCSTRINGS = {
    "setMesh": [
        (0, "Method to set the mesh of the simplifier object."), (0, ""), (8, "Arguments"), (8, "---------"),
        (8, "vertices : numpy.ndarray"), (12, "array of vertices of shape (n_vertices,3)"),
        (8, "faces : numpy.ndarray"), (12, "array of faces of shape (n_faces,3)"),
        (8, "face_colors : numpy.ndarray"), (12, "array of face_colors of shape (n_faces,3)"),
        (12, "this is not yet implemented"), (8, ""),
    ],
    "getMesh": [
        (0, "Gets the mesh from the simplify object once the simplification is done"), (0, ""), (8, "Returns"),
        (8, "-------"), (8, "verts : numpy.ndarray"), (12, "array of vertices of shape (n_vertices,3)"),
        (8, "faces : numpy.ndarray"), (12, "array of faces of shape (n_faces,3)"), (8, "norms : numpy.ndarray"),
        (12, "array of normals of shape (n_faces,3)"), (8, ""),
    ],
    "simplify_mesh": [
        (0, "Simplify mesh"), (0, ""), (12, "Parameters"), (12, "----------"), (12, "target_count : int"),
        (16, "Target number of triangles, not used if lossless is True"), (12, "update_rate : int"),
        (16, "Number of iterations between each update."), (16, "If lossless flag is set to True, rate is 1"),
        (12, "aggressiveness : float"), (16, "Parameter controlling the growth rate of the threshold at each"),
        (16, "iteration when lossless is False."), (12, "max_iterations : int"),
        (16, "Maximal number of iterations"), (12, "verbose : bool"), (16, "control verbosity"),
        (12, "lossless : bool"), (16, "Use the lossless simplification method"),
        (12, "threshold_lossless : float"), (16, "Maximal error after which a vertex is not deleted, only for"),
        (16, "lossless method."), (12, "alpha : float"), (16, "Parameter for controlling the threshold growth"),
        (12, "K : int"), (16, "Parameter for controlling the thresold growth"), (12, "preserve_border : Bool"),
        (16, "Flag for preserving vertices on open border"), (0, ""), (12, "Note"), (12, "----"),
        (12, "threshold = alpha*pow( iteration + K, agressiveness)"), (8, ""),
    ],
    "simplify_mesh_lossless": [
        (0, "Simplify mesh using lossless method"), (0, ""), (12, "Parameters"), (12, "----------"),
        (12, "verbose : bool"), (16, "Control verbosity"), (12, "epsilon : float"),
        (16, "Maximal error after which a vertex is not deleted"), (12, "max_iterations : int"),
        (16, "Maximum number of iterations"), (8, ""),
    ],
}


@pytest.mark.parametrize("method", sorted(DOCSTRINGS))
def test_docstrings(method):
    expected = "\n".join(" " * blanks + text for blanks, text in DOCSTRINGS[method])
    assert getattr(Simplify, method).__doc__ == expected


def test_defaults_as_the_signatures_show_them():
    import inspect

    def defaults(method):
        return {name: p.default for name, p in inspect.signature(getattr(Simplify, method)).parameters.items()
                if p.default is not inspect.Parameter.empty}

    assert defaults("setMesh") == {"face_colors": None}
    assert defaults("simplify_mesh") == {
        "target_count": 100, "update_rate": 5, "aggressiveness": 7.0, "max_iterations": 100, "verbose": True,
        "lossless": False, "threshold_lossless": 0.001, "alpha": 1e-9, "K": 3, "preserve_border": True}
    assert defaults("simplify_mesh_lossless") == {
        "verbose": True, "epsilon": 0.001, "max_iterations": 9999, "preserve_border": False}


def test_constructor_ignores_its_arguments_and_the_class_can_be_subclassed():
    s = Simplify(1, 2, colour="red")
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        s.simplify_mesh()

    class Own(Simplify):
        pass

    own = Own(3)
    own.note = "instances of subclasses have a dict"
    own.setMesh(VERTICES, FACES)
    own.simplify_mesh(verbose=False)
    del own
    assert len(mesh_now()[0]) == 4  # compacted


def test_instances_refuse_pickling_and_copying(loaded):
    message = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (lambda: pickle.dumps(loaded), lambda: copy.copy(loaded), lambda: copy.deepcopy(loaded),
                    lambda: loaded.__reduce__(), lambda: loaded.__setstate__({})):
        with pytest.raises(TypeError, match=message):
            attempt()


# --- Argument errors: each leaves the mesh as it was ---

ARGUMENT_ERRORS = [
    ("setMesh", lambda s: s.setMesh(), TypeError, "setMesh() takes at least 2 positional arguments (0 given)"),
    ("setMesh", lambda s: s.setMesh(VERTICES), TypeError, "setMesh() takes at least 2 positional arguments (1 given)"),
    ("setMesh", lambda s: s.setMesh(vertices=VERTICES), TypeError,
     "setMesh() takes at least 2 positional arguments (1 given)"),
    ("setMesh", lambda s: s.setMesh(faces=FACES), TypeError,
     "setMesh() takes at least 2 positional arguments (0 given)"),
    ("setMesh", lambda s: s.setMesh(VERTICES, FACES, None, 1), TypeError,
     "setMesh() takes at most 3 positional arguments (4 given)"),
    ("setMesh", lambda s: s.setMesh(VERTICES, FACES, colors=None), TypeError,
     "setMesh() got an unexpected keyword argument 'colors'"),
    ("setMesh", lambda s: s.setMesh(VERTICES, FACES, vertices=VERTICES), TypeError,
     "setMesh() got multiple values for keyword argument 'vertices'"),
    ("getMesh", lambda s: s.getMesh(1), TypeError, "getMesh() takes exactly 0 positional arguments (1 given)"),
    ("getMesh", lambda s: s.getMesh(x=1), TypeError, "getMesh() got an unexpected keyword argument 'x'"),
    ("simplify_mesh", lambda s: s.simplify_mesh(*range(11)), TypeError,
     "simplify_mesh() takes at most 10 positional arguments (11 given)"),
    ("simplify_mesh", lambda s: s.simplify_mesh(100, target_count=5), TypeError,
     "simplify_mesh() got multiple values for keyword argument 'target_count'"),
    ("simplify_mesh", lambda s: s.simplify_mesh(k=3), TypeError,
     "simplify_mesh() got an unexpected keyword argument 'k'"),
    ("simplify_mesh_lossless", lambda s: s.simplify_mesh_lossless(True, 0.1, 10, False, 1), TypeError,
     "simplify_mesh_lossless() takes at most 4 positional arguments (5 given)"),
    ("simplify_mesh_lossless", lambda s: s.simplify_mesh_lossless(eps=0.1), TypeError,
     "simplify_mesh_lossless() got an unexpected keyword argument 'eps'"),
    # Conversions.
    ("simplify_mesh", lambda s: s.simplify_mesh(target_count="10"), TypeError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(target_count=10.0), TypeError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(update_rate=2**31), OverflowError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(K=-2**31 - 1), OverflowError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(alpha="small"), TypeError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(max_iterations=2**40), OverflowError, None),
    ("simplify_mesh", lambda s: s.simplify_mesh(max_iterations=None), TypeError, None),
    ("simplify_mesh_lossless", lambda s: s.simplify_mesh_lossless(epsilon=None), TypeError, None),
    ("simplify_mesh_lossless", lambda s: s.simplify_mesh_lossless(max_iterations=2**31), OverflowError, None),
    # The refused rebuild rate (a negative one acts as its absolute value).
    ("simplify_mesh", lambda s: s.simplify_mesh(update_rate=0), ValueError, "update_rate"),
    ("simplify_mesh", lambda s: s.simplify_mesh(update_rate=0, lossless=True), ValueError, "update_rate"),
]


@pytest.mark.parametrize("method, call, error, message", ARGUMENT_ERRORS)
def test_argument_errors_leave_the_mesh_alone(loaded, dorvane_debug, method, call, error, message):
    before = mesh_now()
    with pytest.raises(error) as excinfo:
        call(loaded)
    if message is not None:
        assert message in str(excinfo.value)
    assert last_traceback_name(excinfo) == "dorvane.Simplify.Simplify." + method
    # No pass ran: not even the compaction, which would drop the unused vertex.
    assert_mesh_equal(mesh_now(), before)
    assert dorvane_messages(dorvane_debug) == []


def test_max_iterations_is_converted_after_the_view_check():
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        Simplify().simplify_mesh(max_iterations="many")


def test_truth_values_are_taken_by_their_truth(loaded, dorvane_debug):
    loaded.simplify_mesh(verbose=[], lossless=0, preserve_border="yes")
    assert dorvane_messages(dorvane_debug) == []


# --- setMesh: refused arrays ---

def _read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


SET_MESH_ERRORS = [
    ("float faces", VERTICES, FACES.astype(np.float64), TypeError, "faces array must be of integer type"),
    ("faces without dtype", VERTICES, FACES.tolist(), AttributeError, None),
    ("vertices without astype", VERTICES.tolist(), FACES, AttributeError, None),
    ("1-D faces", VERTICES, FACES.ravel(), ValueError, r"Buffer has wrong number of dimensions \(expected 2, got 1\)"),
    ("3-D vertices", VERTICES[None], FACES, ValueError, r"Buffer has wrong number of dimensions \(expected 2, got 3\)"),
    ("faces with 2 columns", VERTICES, FACES[:, :2], ValueError, "3 columns"),
    ("vertices with 2 columns", VERTICES[:, :2], FACES, ValueError, "3 columns"),
    ("empty 1-D faces", VERTICES, np.zeros(0, dtype=np.int32), ValueError, "expected 2, got 1"),
    ("index = vertex count", VERTICES, np.array([[0, 1, 5]]), ValueError, r"\[0, 5\)"),
    ("negative index", VERTICES, np.array([[0, 1, 2], [-1, 1, 2]]), ValueError, r"face 1 .*\[0, 5\)"),
    ("index that wraps to a valid int32", VERTICES, np.array([[0, 1, 2**32 + 1]]), ValueError, "4294967297"),
    ("index below int32", VERTICES, np.array([[0, 1, -2**32]]), ValueError, "-4294967296"),
    ("faces and no vertices", np.zeros((0, 3)), FACES, ValueError, r"\[0, 0\)"),
    ("text vertices", VERTICES.astype(str).astype(object) + "x", FACES, ValueError, None),
    ("read-only int32 faces", VERTICES, _read_only(FACES), (ValueError, BufferError), None),
]


@pytest.mark.parametrize("name, vertices, faces, error, message", SET_MESH_ERRORS, ids=[c[0] for c in SET_MESH_ERRORS])
def test_set_mesh_refuses_bad_arrays_and_changes_nothing(loaded, name, vertices, faces, error, message):
    before = mesh_now()
    fresh = Simplify()
    with pytest.raises(error, match=message) as excinfo:
        fresh.setMesh(vertices, faces)
    assert last_traceback_name(excinfo) == "dorvane.Simplify.Simplify.setMesh"
    assert_mesh_equal(mesh_now(), before)
    # The instance got no view either, and the holder has the arrays handed over.
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        fresh.simplify_mesh()
    assert module._REF.faces is faces and module._REF.verts is vertices


def test_non_finite_coordinates_are_accepted_and_never_collapsed(dorvane_debug):
    vertices, faces = meshes.cube_sphere(12)
    vertices[7] = np.nan
    vertices[300] = [np.inf, 0.0, -np.inf]
    s = Simplify()
    s.setMesh(vertices, faces)
    s.simplify_mesh(target_count=len(faces) // 4)
    v, f, _ = s.getMesh()
    assert len(f) < len(faces) // 2
    assert np.isnan(v).any(axis=1).sum() == 1
    assert np.isinf(v).any(axis=1).sum() == 1
    assert meshes.closed_manifold_problems(f, len(v)) == []


# --- setMesh and getMesh: conversions and strides ---

def test_get_mesh_right_after_set_mesh_returns_the_converted_input():
    s = Simplify()
    s.setMesh(VERTICES.astype(np.float32), FACES.astype(np.int64), face_colors=np.ones((2, 3)))
    v, f, n = s.getMesh()
    assert (v.dtype, f.dtype, n.dtype) == (np.float64, np.int32, np.float64)
    np.testing.assert_array_equal(v, VERTICES)  # the unused vertex too
    np.testing.assert_array_equal(f, FACES)
    np.testing.assert_array_equal(n, np.zeros((2, 3)))


@pytest.mark.parametrize("layout", ["fortran", "reversed rows", "every other row", "extra columns", "uint8 faces"])
def test_strided_arrays_are_read_through_their_strides(layout, rng):
    vertices = rng.random((10, 3))
    faces = rng.integers(0, 10, size=(6, 3)).astype(np.int32)
    given_v, given_f = vertices, faces
    if layout == "fortran":
        given_v, given_f = np.asfortranarray(vertices), np.asfortranarray(faces)
    elif layout == "reversed rows":
        given_v, given_f = vertices[::-1], faces[::-1]
        vertices, faces = vertices[::-1], faces[::-1]
    elif layout == "every other row":
        big_v = np.repeat(vertices, 2, axis=0)
        big_f = np.repeat(faces, 2, axis=0)
        given_v, given_f = big_v[::2], big_f[::2]
    elif layout == "extra columns":
        given_v = np.concatenate([vertices, rng.random((10, 2))], axis=1)
        given_f = np.concatenate([faces, np.full((6, 1), 99, dtype=np.int32)], axis=1)
    elif layout == "uint8 faces":
        given_f = faces.astype(np.uint8)
    Simplify().setMesh(given_v, given_f)
    v, f, _ = mesh_now()
    np.testing.assert_array_equal(v, vertices)
    np.testing.assert_array_equal(f, faces)


# --- Shared mesh, own views ---

def test_instances_share_the_mesh_but_not_the_views(dorvane_debug):
    m1 = meshes.cube_sphere(6)
    m2 = meshes.cube_sphere(8)
    a, b = Simplify(), Simplify()
    a.setMesh(*m1)
    np.testing.assert_array_equal(b.getMesh()[1], m1[1])
    with pytest.raises(AttributeError, match="Memoryview is not initialized"):
        b.simplify_mesh()
    b.setMesh(*m2)
    a.simplify_mesh(target_count=100)
    closing = dorvane_messages(dorvane_debug)[-1]
    count_after = len(a.getMesh()[1])
    # The pass worked on m2, but the first count is that of a's own last setMesh.
    assert count_after <= 100
    assert re.fullmatch(r"simplified mesh in \S+ seconds from %d to %d triangles" % (len(m1[1]), count_after),
                        closing)


# --- Logging ---

def test_quiet_passes_log_nothing(dorvane_debug):
    s = Simplify()
    s.setMesh(*meshes.cube_sphere(8))
    s.simplify_mesh(verbose=False)
    s.simplify_mesh_lossless(verbose=False)
    assert dorvane_messages(dorvane_debug) == []


def test_progress_thresholds_and_closing_record(dorvane_debug):
    vertices, faces = meshes.cube_sphere(10)
    s = Simplify()
    s.setMesh(vertices, faces)
    s.simplify_mesh(target_count=0, max_iterations=11)
    records = [r for r in dorvane_debug.records if r.name == "dorvane"]
    assert all(r.levelno == logging.DEBUG for r in records)
    messages = [r.getMessage() for r in records]
    progress = [re.fullmatch(r"iteration (\d+) - triangles (\d+) threshold (\S+)", m) for m in messages[:-1]]
    assert all(progress), messages
    assert [int(m.group(1)) for m in progress] == [0, 5, 10]
    assert int(progress[0].group(2)) == len(faces)
    assert progress[0].group(3) == "2.187e-06"
    assert [float(m.group(3)) for m in progress] == pytest.approx([2.187e-06, 0.002097152, 0.062748517], rel=1e-5)
    closing = re.fullmatch(r"simplified mesh in (\S+) seconds from (\d+) to (\d+) triangles", messages[-1])
    assert closing, messages[-1]
    seconds = float(closing.group(1))
    assert seconds >= 0 and round(seconds, 4) == seconds
    assert int(closing.group(2)) == len(faces) and int(closing.group(3)) == len(s.getMesh()[1])


def test_a_failing_progress_log_is_reported_as_unraisable_and_the_pass_completes(monkeypatch, dorvane_debug):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    logger = logging.getLogger("dorvane")

    def refuse_progress(record):
        if record.getMessage().startswith(("iteration", "lossless")):
            raise RuntimeError("no progress please")
        return True

    logger.addFilter(refuse_progress)
    try:
        vertices, faces = meshes.cube_sphere(8)
        s = Simplify()
        s.setMesh(vertices, faces)
        s.simplify_mesh(target_count=50)
        s.simplify_mesh_lossless()
    finally:
        logger.removeFilter(refuse_progress)
    assert len(s.getMesh()[1]) <= 50
    assert len(reports) >= 2 and all(r.object == "dorvane.Simplify.log_message" for r in reports)
    assert all(isinstance(r.exc_value, RuntimeError) for r in reports)
    # The closing records went through.
    assert [m for m in dorvane_messages(dorvane_debug) if m.startswith("simplified")] != []


def test_a_failing_closing_log_is_raised_after_the_pass(dorvane_debug):
    logger = logging.getLogger("dorvane")

    def refuse_closing(record):
        if record.getMessage().startswith("simplified"):
            raise RuntimeError("no closing please")
        return True

    s = Simplify()
    s.setMesh(*meshes.cube_sphere(8))
    logger.addFilter(refuse_closing)
    try:
        with pytest.raises(RuntimeError, match="no closing please") as excinfo:
            s.simplify_mesh_lossless()
    finally:
        logger.removeFilter(refuse_closing)
    assert "dorvane.Simplify.Simplify.simplify_mesh_lossless" in traceback_names(excinfo)
    # The pass ran: its first rebuild set the normals.
    np.testing.assert_allclose(np.linalg.norm(s.getMesh()[2], axis=1), 1.0)


def test_calls_back_into_the_module_from_a_progress_log_are_refused(monkeypatch, dorvane_debug):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    logger = logging.getLogger("dorvane")
    other = Simplify()
    other.setMesh(VERTICES, FACES)
    calls = [lambda: other.setMesh(VERTICES, FACES), lambda: other.getMesh(), lambda: other.simplify_mesh(),
             lambda: other.simplify_mesh_lossless()]

    def reenter(record):
        if record.getMessage().startswith(("iteration", "lossless")) and calls:
            calls.pop()()
        return True

    vertices, faces = meshes.cube_sphere(10)
    s = Simplify()
    s.setMesh(vertices, faces)
    logger.addFilter(reenter)
    try:
        s.simplify_mesh(target_count=0, max_iterations=16)
        s.simplify_mesh_lossless()
    finally:
        logger.removeFilter(reenter)
    assert calls == []
    assert [type(r.exc_value) for r in reports] == [RuntimeError] * 4
    assert all("the mesh is being simplified" in str(r.exc_value) for r in reports)
    v, f, _ = s.getMesh()
    assert meshes.closed_manifold_problems(f, len(v)) == []
