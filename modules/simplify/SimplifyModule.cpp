// The extension module dorvane.Simplify: class Simplify hands a NumPy triangle mesh to the simplifier's one
// process-wide mesh, runs a pass and reads the result back. Written against the C API of Python 3.10, which
// later versions keep. Every call holds the interpreter's lock until it returns.
#include "modules/simplify/PythonArguments.h"
#include "modules/simplify/Simplifier.h"

// Both macros have to be defined before arrayobject.h is included, because that header reads them
// to choose its declarations. This one hides the API deprecated as of NumPy 1.7, so array fields
// are reached through accessors such as PyArray_DATA.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// Honoured by NumPy headers from 1.25 on: require only the C API of NumPy 1.20.
#define NPY_TARGET_VERSION NPY_1_20_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace Velmora
{
namespace
{
// Used for traceback entries and the version warning. SimplifySpec and the context string in
// LogMessage spell the name out themselves, so a rename has to touch those as well.
const char *const ModuleName = "dorvane.Simplify";
const char *const SourceName = "SimplifyModule.cpp";

// The one mesh of the process, shared by every instance.
Simplifier TheMesh;

// Module-wide objects, set once by the first execution of the module.
PyObject *TheModule = nullptr;
// -1 means that no interpreter has claimed the module yet. CreateModule stores the ID of the first
// one and refuses others, because the globals here hold Python objects that belong to one
// interpreter.
int64_t OwnerInterpreter = -1;
// These three are owned references that are kept once set, so the methods use them without null
// checks. The module attributes np, _time and _REF name the same objects, but rebinding those from
// Python does not change what the methods use.
PyObject *NumPy = nullptr;
PyObject *TimeFunction = nullptr;
PyObject *HiddenRef = nullptr;

// Set while a pass runs. The progress messages run Python code (logging handlers and filters), which could call
// back into the module; the mesh must not change or be read half-way, so such calls are refused.
bool PassRunning = false;

// An instance owns no mesh, just the buffers its last setMesh took. They keep the converted arrays
// alive, and the face count in facesView supplies the "from" number of the closing log record.
struct SimplifyObject
{
    // The object header has to come first, so that a PyObject pointer and a SimplifyObject pointer
    // can be cast into each other. The macro brings its own semicolon, which makes facesView a
    // separate field.
    PyObject_HEAD Py_buffer facesView;
    Py_buffer verticesView;
    // Each flag tells whether its view holds a buffer that still has to be released. tp_alloc
    // fills new objects with zeros, so both start out false, and setMesh sets them together.
    bool hasFacesView;
    bool hasVerticesView;
};

// The module dict, for traceback entries.
PyObject *Globals() { return TheModule ? PyModule_GetDict(TheModule) : nullptr; }

// True, with RuntimeError set, when called from inside a pass.
bool RefuseInsidePass()
{
    // Another thread can get the interpreter's lock while a logging handler runs Python code. It
    // sees the same flag and gets the same RuntimeError.
    if (!PassRunning) return false;
    PyErr_SetString(PyExc_RuntimeError, "the mesh is being simplified: no Simplify method can run until the pass ends");
    return true;
}

// Returns nullptr after adding a traceback entry named after the failing method.
PyObject *Fail(const char *method, int line)
{
    // The caller sets the exception before coming here. A failure in setMesh gives the entry
    // "dorvane.Simplify.Simplify.setMesh"; snprintf would cut a longer name off at 127 characters
    // instead of writing past the array.
    char name[128];
    std::snprintf(name, sizeof(name), "%s.Simplify.%s", ModuleName, method);
    AddTraceback(name, SourceName, line, Globals());
    return nullptr;
}

// --- Logging ---

// Sends `text` to logging.getLogger("dorvane").debug; returns false with the exception set.
bool LogDebug(PyObject *text)
{
    // Import and lookups are repeated for each message and nothing is cached, so a replaced
    // logging.getLogger takes effect at once.
    PyRef fromList(Py_BuildValue("(s)", "getLogger"));
    if (!fromList) return false;
    PyRef logging(PyImport_ImportModuleLevel("logging", nullptr, nullptr, fromList.get(), 0));
    if (!logging) return false;
    PyRef getLogger(PyObject_GetAttrString(logging.get(), "getLogger"));
    if (!getLogger) return false;
    PyRef logger(PyObject_CallFunction(getLogger.get(), "s", "dorvane"));
    if (!logger) return false;
    // With the format "O" a tuple would be spread into separate arguments; `text` is a str, so it
    // arrives as one. As no further arguments follow, logging does not treat a percent sign in the
    // text as formatting.
    PyRef result(PyObject_CallMethod(logger.get(), "debug", "O", text));
    return bool(result);
}

// The progress callback of the passes. An exception while logging cannot stop the pass: it goes to the
// unraisable hook.
void LogMessage(char *text, int)
{
    if (!text) return;
    // "replace" turns bytes that are not valid UTF-8 into the replacement character, so a badly
    // encoded message is still logged.
    PyRef message(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace"));
    if (!message || !LogDebug(message.get()))
    {
        PyRef context(PyUnicode_FromString("dorvane.Simplify.log_message"));
        PyErr_WriteUnraisable(context.get());
        // No exception may stay pending here: the pass goes on, later callbacks call into Python
        // again, and the method finally returns None, which the interpreter rejects while an error
        // is set.
        PyErr_Clear();
    }
}

// --- Views ---

// A writable strided 2-D buffer of `object` with items of the given kind ('i' for int32, 'd' for float64) and at
// least three columns. Returns false with ValueError (or the host's buffer error) set.
bool GetRowsView(PyObject *object, char kind, const char *what, Py_buffer &view)
{
    // PyBUF_RECORDS asks for strides, the item format and write access. A read-only array that
    // astype hands back unchanged is therefore refused, while one that had to be converted passes,
    // since the new copy is writable.
    if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS) < 0) return false;
    const char *format = view.format ? view.format : "B";
    // Skips a byte order mark that leaves the items native on a little-endian machine. '>' stays
    // in place and fails the kind test below, so big-endian data is refused.
    if (*format == '@' || *format == '=' || *format == '<') format++;
    // 'l' is the C long, which has 4 bytes on some platforms, such as Windows, and 8 on others,
    // such as 64-bit Linux. The item size decides, so 'l' passes just where it really is an int32.
    const bool intKind = kind == 'i' && (format[0] == 'i' || format[0] == 'l') && view.itemsize == 4;
    const bool doubleKind = kind == 'd' && format[0] == 'd' && view.itemsize == 8;
    // The number of dimensions is tested first because shape[1] exists only from two dimensions
    // on: an array of shape (4,) ends here. Shape (n, 4) is accepted, and the fourth column is
    // ignored.
    if (view.ndim != 2)
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", 2, view.ndim);
    else if ((!intKind && !doubleKind) || format[1] != '\0')
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                     kind == 'i' ? "int" : "double", view.format ? view.format : "B");
    else if (view.shape[1] < 3)
        PyErr_Format(PyExc_ValueError, "%s array must have 3 columns, got shape (%zd, %zd)", what, view.shape[0],
                     view.shape[1]);
    else if (view.shape[0] > std::numeric_limits<int32_t>::max())
        PyErr_Format(PyExc_ValueError, "%s array has %zd rows, more than %d", what, view.shape[0],
                     std::numeric_limits<int32_t>::max());
    else
        return true;
    // Released after the message is formatted, since the message reads the view's shape and
    // format. When the function returns true the caller owns the view and has to release it.
    PyBuffer_Release(&view);
    return false;
}

// array.astype(dtype=<dtype>, subok=False, copy=False)
PyObject *AsType(PyObject *array, const char *dtype)
{
    // With copy=False, astype returns the very same object when the array already has the dtype
    // and is no subclass. setMesh relies on this when it compares the result with the original to
    // see whether a conversion took place. The result is a new reference in both cases.
    PyRef astype(PyObject_GetAttrString(array, "astype"));
    if (!astype) return nullptr;
    PyRef empty(PyTuple_New(0));
    PyRef keywords(Py_BuildValue("{s:s,s:O,s:O}", "dtype", dtype, "subok", Py_False, "copy", Py_False));
    if (!empty || !keywords) return nullptr;
    return PyObject_Call(astype.get(), empty.get(), keywords.get());
}

// The conversion to int32 wraps wider indices around; one that does not fit would turn into a different, possibly
// valid index. Returns false with ValueError set when the original `faces` hold such a value.
bool IndicesFitInt32(PyObject *faces, const Py_buffer &converted)
{
    // numpy.min raises an error for an array without items, and without rows there is no index to
    // check.
    if (converted.shape[0] == 0) return true;
    // Only the three columns that are read.
    PyRef key(Py_BuildValue("(NN)", PySlice_New(nullptr, nullptr, nullptr),
                            PySlice_New(nullptr, PyRef(PyLong_FromLong(3)).get(), nullptr)));
    // The key stands for faces[:, :3]. The "N" codes hand both slices over to the tuple, so they
    // need no release of their own.
    if (!key) return false;
    PyRef indices(PyObject_GetItem(faces, key.get()));
    if (!indices) return false;
    // The smallest and the largest value are enough to judge the whole array. For example, an
    // int64 index 4294967297 would become 1 in int32; here it is the maximum, exceeds 2147483647
    // and is reported with its original value.
    PyRef low(PyObject_CallMethod(NumPy, "min", "O", indices.get()));
    if (!low) return false;
    PyRef high(PyObject_CallMethod(NumPy, "max", "O", indices.get()));
    if (!high) return false;
    PyRef lowest(PyLong_FromLong(std::numeric_limits<int32_t>::min()));
    PyRef highest(PyLong_FromLong(std::numeric_limits<int32_t>::max()));
    if (!lowest || !highest) return false;
    const int below = PyObject_RichCompareBool(low.get(), lowest.get(), Py_LT);
    const int above = PyObject_RichCompareBool(high.get(), highest.get(), Py_GT);
    // The comparison returns -1 when it fails, which would count as true in the tests below, so
    // errors are sorted out first.
    if (below < 0 || above < 0) return false;
    if (!below && !above) return true;
    PyErr_Format(PyExc_ValueError, "face index %S is outside [0, number of vertices)", below ? low.get() : high.get());
    return false;
}

// The buffer's strides are in bytes and may leave gaps or be negative, so slices and reversed
// arrays are read in place. The rows point into view.buf and can be used just as long as the view
// is held.
template <typename T> Simplifier::StridedRows<T> RowsOf(const Py_buffer &view)
{
    return Simplifier::StridedRows<T>(view.buf, static_cast<size_t>(view.shape[0]), view.strides[0], view.strides[1]);
}

// numpy.zeros((rows, 3), dtype=numpy.<dtype>), checked to be a C-contiguous array of that type.
PyObject *Zeros(size_t rows, const char *dtype, int typeNumber)
{
    PyRef zeros(PyObject_GetAttrString(NumPy, "zeros"));
    PyRef type(PyObject_GetAttrString(NumPy, dtype));
    if (!zeros || !type) return nullptr;
    // The outer parentheses build the argument tuple and the inner ones the shape, so the call
    // becomes zeros((rows, 3), dtype=...) and not zeros(rows, 3).
    PyRef args(Py_BuildValue("((nn))", static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(3)));
    PyRef keywords(Py_BuildValue("{s:O}", "dtype", type.get()));
    if (!args || !keywords) return nullptr;
    PyRef array(PyObject_Call(zeros.get(), args.get(), keywords.get()));
    if (!array) return nullptr;
    // numpy.zeros is looked up at run time and could have been replaced. getMesh writes through a
    // plain typed pointer, so another item type or a layout with gaps would send the values to the
    // wrong places.
    if (!PyArray_Check(array.get()) || PyArray_TYPE(reinterpret_cast<PyArrayObject *>(array.get())) != typeNumber ||
        !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject *>(array.get())))
    {
        PyErr_SetString(PyExc_TypeError, "numpy.zeros did not return a C-contiguous array of the requested type");
        return nullptr;
    }
    return array.release();
}

// Does no check of its own, so it is meant for arrays that came from Zeros with the matching type.
// The pointer is borrowed and ends with the array.
template <typename T> T *DataOf(PyObject *array)
{
    return static_cast<T *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)));
}

// --- Class Simplify ---

PyObject *Simplify_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // The constructor takes no arguments of its own and ignores any it is given.
    return type->tp_alloc(type, 0);
}

// Does nothing, so calling __init__ again on an instance keeps its views; setMesh is what gives an
// instance its state.
int Simplify_init(PyObject *, PyObject *, PyObject *) { return 0; }

// The views go first because their Py_buffer structs lie inside the memory that tp_free gives
// back. TheMesh is left as it is, since it does not belong to the instance.
void Simplify_dealloc(PyObject *object)
{
    SimplifyObject *self = reinterpret_cast<SimplifyObject *>(object);
    if (self->hasFacesView) PyBuffer_Release(&self->facesView);
    if (self->hasVerticesView) PyBuffer_Release(&self->verticesView);
    // Instances of a heap type hold a reference to it.
    PyTypeObject *type = Py_TYPE(object);
    // The type was read before this call because the object is gone afterwards, and its reference
    // is dropped last because tp_free is still reached through it.
    type->tp_free(object);
    Py_DECREF(type);
}

// The part up to the "--" line is a signature: CPython cuts it from __doc__ and offers it as
// __text_signature__, which inspect.signature reads. It has to start with the method's name and
// should change together with the defaults in the code. The other doc strings here work the same
// way.
PyDoc_STRVAR(setMeshDoc, "setMesh($self, vertices, faces, face_colors=None)\n--\n\n"
                         "Method to set the mesh of the simplifier object.\n"
                         "\n"
                         "        Arguments\n"
                         "        ---------\n"
                         "        vertices : numpy.ndarray\n"
                         "            array of vertices of shape (n_vertices,3)\n"
                         "        faces : numpy.ndarray\n"
                         "            array of faces of shape (n_faces,3)\n"
                         "        face_colors : numpy.ndarray\n"
                         "            array of face_colors of shape (n_faces,3)\n"
                         "            this is not yet implemented\n"
                         "        ");

PyObject *Simplify_setMesh(PyObject *object, PyObject *args, PyObject *kwargs)
{
    static const char *const names[] = {"vertices", "faces", "face_colors"};
    static const ArgumentNames form = {"setMesh", names, 3, 2};
    SimplifyObject *self = reinterpret_cast<SimplifyObject *>(object);
    PyObject *values[3] = {nullptr, nullptr, Py_None};
    if (!ParseArguments(form, args, kwargs, values)) return Fail("setMesh", __LINE__);
    if (RefuseInsidePass()) return Fail("setMesh", __LINE__);
    PyObject *vertices = values[0];
    PyObject *faces = values[1];

    // The last arrays handed over stay alive until the next call, whatever happens below.
    if (PyObject_SetAttrString(HiddenRef, "faces", faces) < 0 ||
        PyObject_SetAttrString(HiddenRef, "verts", vertices) < 0)
        return Fail("setMesh", __LINE__);

    // The type is tested before the conversion because astype would quietly cut 1.7 down to 1.
    // Boolean arrays are refused too, as numpy.bool_ is not a subtype of numpy.integer.
    PyRef dtype(PyObject_GetAttrString(faces, "dtype"));
    if (!dtype) return Fail("setMesh", __LINE__);
    PyRef integer(PyObject_GetAttrString(NumPy, "integer"));
    if (!integer) return Fail("setMesh", __LINE__);
    PyRef isInteger(PyObject_CallMethod(NumPy, "issubdtype", "OO", dtype.get(), integer.get()));
    if (!isInteger) return Fail("setMesh", __LINE__);
    const int integral = PyObject_IsTrue(isInteger.get());
    if (integral < 0) return Fail("setMesh", __LINE__);
    if (!integral)
    {
        PyErr_SetString(PyExc_TypeError, "faces array must be of integer type");
        return Fail("setMesh", __LINE__);
    }

    // Both arrays are converted and checked before anything of the instance or the mesh changes.
    PyRef facesArray(AsType(faces, "int32"));
    if (!facesArray) return Fail("setMesh", __LINE__);
    Py_buffer facesView;
    // From here on facesView holds a buffer, so each failure below has to release it until the
    // instance takes it over.
    if (!GetRowsView(facesArray.get(), 'i', "faces", facesView)) return Fail("setMesh", __LINE__);
    PyRef verticesArray(AsType(vertices, "float64"));
    Py_buffer verticesView;
    if (!verticesArray || !GetRowsView(verticesArray.get(), 'd', "vertices", verticesView))
    {
        // If GetRowsView failed, it has already released the vertex view, and if the conversion
        // failed there never was one. That leaves the face view to give back.
        PyBuffer_Release(&facesView);
        return Fail("setMesh", __LINE__);
    }
    const Simplifier::StridedRows<int32_t> faceRows = RowsOf<int32_t>(facesView);
    const Simplifier::StridedRows<double> vertexRows = RowsOf<double>(verticesView);
    // When astype returned the same object the data was int32 all along and nothing can have
    // wrapped. Otherwise the original array is examined, since the converted one no longer shows
    // the wide values.
    if (facesArray.get() != faces && !IndicesFitInt32(faces, facesView))
    {
        PyBuffer_Release(&facesView);
        PyBuffer_Release(&verticesView);
        return Fail("setMesh", __LINE__);
    }
    // A result of at least faceRows.count means that no bad row was found. With 4 vertices, for
    // instance, the face (0, 1, 4) is refused because 4 lies outside [0, 4). Negative values that
    // fit int32 are also caught here and not in IndicesFitInt32.
    const size_t bad = Simplifier::findInvalidFaceRow(faceRows, vertexRows.count);
    if (bad < faceRows.count)
    {
        PyErr_Format(PyExc_ValueError, "face %zd holds (%d, %d, %d): every index must lie in [0, %zd)",
                     static_cast<Py_ssize_t>(bad), faceRows(bad, 0), faceRows(bad, 1), faceRows(bad, 2),
                     static_cast<Py_ssize_t>(vertexRows.count));
        // The views are given back after the message is built, because faceRows reads its three
        // numbers from the face buffer.
        PyBuffer_Release(&facesView);
        PyBuffer_Release(&verticesView);
        return Fail("setMesh", __LINE__);
    }

    // The old views have to be released before they are overwritten, or their references to the
    // earlier arrays would be lost and the arrays would stay in memory.
    if (self->hasFacesView) PyBuffer_Release(&self->facesView);
    if (self->hasVerticesView) PyBuffer_Release(&self->verticesView);
    // The plain copy moves ownership to the instance, so the local views must not be released
    // after this point. vertexRows and faceRows stay usable because they were built from the data
    // address and strides, not from the address of the local structs.
    self->facesView = facesView;
    self->verticesView = verticesView;
    self->hasFacesView = self->hasVerticesView = true;
    try
    {
        TheMesh.setMeshFromExternal(vertexRows, faceRows);
    }
    catch (const std::bad_alloc &)
    {
        // A C++ exception must not travel through the interpreter's C code, so it ends here as
        // MemoryError. The instance keeps the new views in this case.
        PyErr_NoMemory();
        return Fail("setMesh", __LINE__);
    }
    Py_RETURN_NONE;
}

PyDoc_STRVAR(getMeshDoc, "getMesh($self)\n--\n\n"
                         "Gets the mesh from the simplify object once the simplification is done\n"
                         "\n"
                         "        Returns\n"
                         "        -------\n"
                         "        verts : numpy.ndarray\n"
                         "            array of vertices of shape (n_vertices,3)\n"
                         "        faces : numpy.ndarray\n"
                         "            array of faces of shape (n_faces,3)\n"
                         "        norms : numpy.ndarray\n"
                         "            array of normals of shape (n_faces,3)\n"
                         "        ");

// Reads the shared mesh, whichever instance filled it, and therefore ignores its own object. All
// three arrays are allocated before the first is filled, so a failed allocation returns no
// half-filled result. The arrays are new on each call.
PyObject *Simplify_getMesh(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const ArgumentNames form = {"getMesh", nullptr, 0, 0};
    if (!ParseArguments(form, args, kwargs, nullptr)) return Fail("getMesh", __LINE__);
    if (RefuseInsidePass()) return Fail("getMesh", __LINE__);
    PyRef faces(Zeros(TheMesh.triangles.size(), "int32", NPY_INT32));
    if (!faces) return Fail("getMesh", __LINE__);
    PyRef verts(Zeros(TheMesh.vertices.size(), "float64", NPY_FLOAT64));
    if (!verts) return Fail("getMesh", __LINE__);
    PyRef norms(Zeros(TheMesh.triangles.size(), "float64", NPY_FLOAT64));
    if (!norms) return Fail("getMesh", __LINE__);
    TheMesh.getFaces(DataOf<int32_t>(faces.get()));
    TheMesh.getVertices(DataOf<double>(verts.get()));
    TheMesh.getNormals(DataOf<double>(norms.get()));
    // The tuple takes its own references, so the three PyRefs can drop theirs on return. Note the
    // order: vertices come first although the faces were allocated first.
    PyObject *result = PyTuple_Pack(3, verts.get(), faces.get(), norms.get());
    if (!result) return Fail("getMesh", __LINE__);
    return result;
}

// Calls the module's bound time function.
PyObject *Now() { return PyObject_CallNoArgs(TimeFunction); }

// Runs `pass` on the mesh. If memory runs out part-way, the mesh is compacted to the triangles that are left,
// which keeps it consistent, and MemoryError is raised.
template <typename Pass> bool RunPass(const Pass &pass)
{
    // Both exits below clear the flag again; if it stayed set, all four mesh methods would raise
    // RuntimeError from then on.
    PassRunning = true;
    try
    {
        pass();
        PassRunning = false;
        return true;
    }
    catch (const std::bad_alloc &)
    {
        PassRunning = false;
        TheMesh.compactMesh();
        // Puts the table back to its default state, so that entries from the broken-off pass are
        // not carried over into later work on the compacted mesh.
        TheMesh.refs = Simplifier::RefTable();
        PyErr_NoMemory();
        return false;
    }
}

// The closing record: "simplified mesh in <round(t1 - t0, 4)> seconds from <before> to <after> triangles".
bool LogClosing(PyObject *t0, PyObject *t1, Py_ssize_t before, Py_ssize_t after)
{
    PyRef elapsed(PyNumber_Subtract(t1, t0));
    if (!elapsed) return false;
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    // Python's own round is used, so an elapsed time of 1.23456 is logged as 1.2346.
    PyRef rounded(PyObject_CallMethod(builtins.get(), "round", "Oi", elapsed.get(), 4));
    if (!rounded) return false;
    PyRef format(PyUnicode_FromString("simplified mesh in {} seconds from {} to {} triangles"));
    if (!format) return false;
    PyRef text(PyObject_CallMethod(format.get(), "format", "Onn", rounded.get(), before, after));
    return text && LogDebug(text.get());
}

PyDoc_STRVAR(simplifyMeshDoc,
             "simplify_mesh($self, target_count=100, update_rate=5, aggressiveness=7.0, max_iterations=100, "
             "verbose=True, lossless=False, threshold_lossless=0.001, alpha=1e-09, K=3, preserve_border=True)\n--\n\n"
             "Simplify mesh\n"
             "\n"
             "            Parameters\n"
             "            ----------\n"
             "            target_count : int\n"
             "                Target number of triangles, not used if lossless is True\n"
             "            update_rate : int\n"
             "                Number of iterations between each update.\n"
             "                If lossless flag is set to True, rate is 1\n"
             "            aggressiveness : float\n"
             "                Parameter controlling the growth rate of the threshold at each\n"
             "                iteration when lossless is False.\n"
             "            max_iterations : int\n"
             "                Maximal number of iterations\n"
             "            verbose : bool\n"
             "                control verbosity\n"
             "            lossless : bool\n"
             "                Use the lossless simplification method\n"
             "            threshold_lossless : float\n"
             "                Maximal error after which a vertex is not deleted, only for\n"
             "                lossless method.\n"
             "            alpha : float\n"
             "                Parameter for controlling the threshold growth\n"
             "            K : int\n"
             "                Parameter for controlling the thresold growth\n"
             "            preserve_border : Bool\n"
             "                Flag for preserving vertices on open border\n"
             "\n"
             "            Note\n"
             "            ----\n"
             "            threshold = alpha*pow( iteration + K, agressiveness)\n"
             "        ");

PyObject *Simplify_simplify_mesh(PyObject *object, PyObject *args, PyObject *kwargs)
{
    static const char *const names[] = {
        "target_count", "update_rate", "aggressiveness", "max_iterations", "verbose", "lossless", "threshold_lossless",
        "alpha",        "K",           "preserve_border"};
    static const ArgumentNames form = {"simplify_mesh", names, 10, 0};
    SimplifyObject *self = reinterpret_cast<SimplifyObject *>(object);
    // An entry that is still null after parsing means that the argument was not given, and the
    // default in the matching local variable stays.
    PyObject *values[10] = {};
    if (!ParseArguments(form, args, kwargs, values)) return Fail("simplify_mesh", __LINE__);
    if (RefuseInsidePass()) return Fail("simplify_mesh", __LINE__);

    int32_t target_count = 100, update_rate = 5, K = 3, max_iterations = 100;
    double aggressiveness = 7.0, threshold_lossless = 0.001, alpha = 1e-9;
    bool verbose = true, lossless = false, preserve_border = true;
    // The chain stops at the first conversion that fails and passes its exception on. values[3],
    // max_iterations, is left out here and follows further down, so a bad value for it is reported
    // after the check for a missing mesh.
    if ((values[0] && !ToInt32(values[0], target_count)) || (values[1] && !ToInt32(values[1], update_rate)) ||
        (values[2] && !ToDouble(values[2], aggressiveness)) || (values[4] && !ToBool(values[4], verbose)) ||
        (values[5] && !ToBool(values[5], lossless)) || (values[6] && !ToDouble(values[6], threshold_lossless)) ||
        (values[7] && !ToDouble(values[7], alpha)) || (values[8] && !ToInt32(values[8], K)) ||
        (values[9] && !ToBool(values[9], preserve_border)))
        return Fail("simplify_mesh", __LINE__);

    // Without verbose no callback is handed to the pass and LogClosing is skipped further down.
    Simplifier::LogCallback callback = verbose ? LogMessage : nullptr;
    // The flag belongs to the instance: a setMesh call on another instance does not satisfy this
    // test, although the mesh is shared.
    if (!self->hasFacesView)
    {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return Fail("simplify_mesh", __LINE__);
    }
    // This is the face count last handed to setMesh, not the current size of the mesh. After 1000
    // faces are set and reduced to 500, a second pass down to 200 logs "from 1000 to 200".
    const Py_ssize_t before = self->facesView.shape[0];
    PyRef t0(Now());
    if (!t0) return Fail("simplify_mesh", __LINE__);
    // Converted only now, after the start time is taken.
    if (values[3] && !ToInt32(values[3], max_iterations)) return Fail("simplify_mesh", __LINE__);
    // The rebuild schedule takes the iteration number modulo the rate, so a negative rate acts as its absolute
    // value and only 0 has no meaning.
    if (update_rate == 0)
    {
        PyErr_SetString(PyExc_ValueError, "update_rate must not be 0");
        return Fail("simplify_mesh", __LINE__);
    }
    if (!RunPass(
            [&]
            {
                TheMesh.simplifyMesh(target_count, update_rate, aggressiveness, callback, max_iterations, alpha, K,
                                     lossless, threshold_lossless, preserve_border);
            }))
        return Fail("simplify_mesh", __LINE__);
    // An exception from here on, for example while the closing record is logged, reaches the
    // caller although the mesh is already simplified. This differs from LogMessage, where such
    // errors go to the unraisable hook.
    PyRef t1(Now());
    if (!t1) return Fail("simplify_mesh", __LINE__);
    const Py_ssize_t after = static_cast<Py_ssize_t>(TheMesh.triangles.size());
    if (verbose && !LogClosing(t0.get(), t1.get(), before, after)) return Fail("simplify_mesh", __LINE__);
    Py_RETURN_NONE;
}

PyDoc_STRVAR(simplifyMeshLosslessDoc, "simplify_mesh_lossless($self, verbose=True, epsilon=0.001, max_iterations=9999, "
                                      "preserve_border=False)\n--\n\n"
                                      "Simplify mesh using lossless method\n"
                                      "\n"
                                      "            Parameters\n"
                                      "            ----------\n"
                                      "            verbose : bool\n"
                                      "                Control verbosity\n"
                                      "            epsilon : float\n"
                                      "                Maximal error after which a vertex is not deleted\n"
                                      "            max_iterations : int\n"
                                      "                Maximum number of iterations\n"
                                      "        ");

// Follows the same steps as simplify_mesh: parse, refuse inside a pass, convert, check for a view,
// run between two clock readings and log.
PyObject *Simplify_simplify_mesh_lossless(PyObject *object, PyObject *args, PyObject *kwargs)
{
    static const char *const names[] = {"verbose", "epsilon", "max_iterations", "preserve_border"};
    static const ArgumentNames form = {"simplify_mesh_lossless", names, 4, 0};
    SimplifyObject *self = reinterpret_cast<SimplifyObject *>(object);
    PyObject *values[4] = {};
    if (!ParseArguments(form, args, kwargs, values)) return Fail("simplify_mesh_lossless", __LINE__);
    if (RefuseInsidePass()) return Fail("simplify_mesh_lossless", __LINE__);

    // The defaults differ from simplify_mesh: borders are not preserved and up to 9999 iterations
    // are allowed. max_iterations is converted with the others here, so a bad value is reported
    // before a missing mesh.
    bool verbose = true, preserve_border = false;
    double epsilon = 0.001;
    int32_t max_iterations = 9999;
    if ((values[0] && !ToBool(values[0], verbose)) || (values[1] && !ToDouble(values[1], epsilon)) ||
        (values[2] && !ToInt32(values[2], max_iterations)) || (values[3] && !ToBool(values[3], preserve_border)))
        return Fail("simplify_mesh_lossless", __LINE__);

    Simplifier::LogCallback callback = verbose ? LogMessage : nullptr;
    if (!self->hasFacesView)
    {
        PyErr_SetString(PyExc_AttributeError, "Memoryview is not initialized");
        return Fail("simplify_mesh_lossless", __LINE__);
    }
    const Py_ssize_t before = self->facesView.shape[0];
    PyRef t0(Now());
    if (!t0) return Fail("simplify_mesh_lossless", __LINE__);
    // Capturing by reference is enough because RunPass calls the lambda before it returns.
    if (!RunPass([&] { TheMesh.simplifyMeshLossless(callback, epsilon, max_iterations, preserve_border); }))
        return Fail("simplify_mesh_lossless", __LINE__);
    PyRef t1(Now());
    if (!t1) return Fail("simplify_mesh_lossless", __LINE__);
    const Py_ssize_t after = static_cast<Py_ssize_t>(TheMesh.triangles.size());
    if (verbose && !LogClosing(t0.get(), t1.get(), before, after)) return Fail("simplify_mesh_lossless", __LINE__);
    Py_RETURN_NONE;
}

const char *const NoPickling = "no default __reduce__ due to non-trivial __cinit__";

// pickle and copy.copy reach this through object.__reduce_ex__, which calls an overridden
// __reduce__. An instance holds raw buffer views, which a pickle cannot carry.
PyObject *Simplify_reduce(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, NoPickling);
    return Fail("__reduce__", __LINE__);
}

PyObject *Simplify_setstate(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError, NoPickling);
    return Fail("__setstate__", __LINE__);
}

// METH_KEYWORDS makes the interpreter pass a third argument, so the flags have to match the real
// function signatures hidden by the casts. The step through void (*)() keeps compilers from
// warning about the mismatched types.
PyMethodDef SimplifyMethods[] = {
    {"setMesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Simplify_setMesh)),
     METH_VARARGS | METH_KEYWORDS, setMeshDoc},
    {"getMesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Simplify_getMesh)),
     METH_VARARGS | METH_KEYWORDS, getMeshDoc},
    {"simplify_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Simplify_simplify_mesh)),
     METH_VARARGS | METH_KEYWORDS, simplifyMeshDoc},
    {"simplify_mesh_lossless",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Simplify_simplify_mesh_lossless)),
     METH_VARARGS | METH_KEYWORDS, simplifyMeshLosslessDoc},
    {"__reduce__", Simplify_reduce, METH_NOARGS, nullptr},
    {"__setstate__", Simplify_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot SimplifySlots[] = {{Py_tp_new, reinterpret_cast<void *>(Simplify_new)},
                               {Py_tp_init, reinterpret_cast<void *>(Simplify_init)},
                               {Py_tp_dealloc, reinterpret_cast<void *>(Simplify_dealloc)},
                               {Py_tp_methods, SimplifyMethods},
                               {0, nullptr}};

// The part of the name before the last dot becomes the type's __module__. The item size 0 means
// instances of fixed size, and Py_TPFLAGS_BASETYPE lets Python code derive from the class.
PyType_Spec SimplifySpec = {"dorvane.Simplify.Simplify", sizeof(SimplifyObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, SimplifySlots};

// --- Module ---

// Sets module.<attribute> = moduleSpec.<name> when the import record has it (and, unless allowNone, it is not None).
bool CopySpecAttribute(PyObject *moduleSpec, PyObject *module, const char *name, const char *attribute, bool allowNone)
{
    PyRef value(PyObject_GetAttrString(moduleSpec, name));
    if (!value)
    {
        // A missing attribute is no error and leaves the module without the entry; other
        // exceptions are passed on and end the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // For __path__ the value None is skipped, because the import system takes a module that has
    // this attribute for a package.
    if (value.get() == Py_None && !allowNone) return true;
    return PyObject_SetAttrString(module, attribute, value.get()) == 0;
}

PyObject *CreateModule(PyObject *moduleSpec, PyModuleDef *)
{
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1 && PyErr_Occurred()) return nullptr;
    if (OwnerInterpreter == -1)
        OwnerInterpreter = interpreter;
    else if (interpreter != OwnerInterpreter)
    {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (TheModule)
    {
        // The caller receives a reference of its own while TheModule keeps the first. If the
        // module is deleted from sys.modules and imported again, the same module object with the
        // same mesh comes back.
        Py_INCREF(TheModule);
        return TheModule;
    }
    PyRef name(PyObject_GetAttrString(moduleSpec, "name"));
    if (!name) return nullptr;
    PyRef module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!CopySpecAttribute(moduleSpec, module.get(), "loader", "__loader__", true) ||
        !CopySpecAttribute(moduleSpec, module.get(), "origin", "__file__", true) ||
        !CopySpecAttribute(moduleSpec, module.get(), "parent", "__package__", true) ||
        !CopySpecAttribute(moduleSpec, module.get(), "submodule_search_locations", "__path__", false))
        return nullptr;
    return module.release();
}

// Warns when the running interpreter is not the one the module was compiled for.
bool CheckVersion()
{
    int major = 0, minor = 0;
    // A version text that cannot be read counts as matching. Just major and minor are compared, so
    // 3.10.1 and 3.10.9 give no warning.
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return true;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    // A null category means RuntimeWarning. The call returns -1 when warnings are turned into
    // errors, and ExecModule then lets the import fail.
    return PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, ModuleName, "does not match", major, minor) == 0;
}

// The holder of the last arrays handed to setMesh.
bool MakeHiddenRef(PyObject *module)
{
    // A class written in Python gives its instances a __dict__, which setMesh needs to store
    // attributes on them. Running the source in the module's dict also makes _hidden_ref an
    // attribute of the module.
    static const char *const source = "class _hidden_ref(object):\n"
                                      "    def __init__(self):\n"
                                      "        self.faces = None\n"
                                      "        self.verts = None\n";
    PyObject *dict = PyModule_GetDict(module);
    PyRef result(PyRun_String(source, Py_file_input, dict, dict));
    if (!result) return false;
    // A borrowed reference, kept alive by the dict, so it must not go into a PyRef, which would
    // release it.
    PyObject *cls = PyDict_GetItemString(dict, "_hidden_ref");
    if (!cls) return false;
    if (PyObject_SetAttrString(
            cls, "__doc__",
            PyRef(PyUnicode_FromString("Hidden Python object to keep a reference to our numpy arrays\n    ")).get()) <
        0)
        return false;
    PyRef instance(PyObject_CallNoArgs(cls));
    if (!instance) return false;
    if (PyModule_AddObjectRef(module, "_REF", instance.get()) < 0) return false;
    // The instance now has two owners, the attribute _REF and this global, so deleting _REF from
    // Python does not leave setMesh with a dead object.
    HiddenRef = instance.release();
    return true;
}

int ExecModule(PyObject *module)
{
    if (TheModule)
    {
        // CreateModule hands out the existing module on a repeated import. Its setup is done, and
        // running it again would make a second type and a second holder.
        if (TheModule == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'Simplify' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (!CheckVersion()) return -1;
    // Fills the table of NumPy functions and types behind macros such as PyArray_Check, so it has
    // to run before Zeros is first used.
    if (_import_array() < 0)
    {
        if (!PyErr_ExceptionMatches(PyExc_ImportError))
        {
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            // Fetching clears the error and hands over three references, each of which may be
            // null, hence Py_XDECREF. `value` is released after its text has gone into the new
            // message.
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_Format(PyExc_ImportError, "the NumPy C API could not be imported: %S", value ? value : Py_None);
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        return -1;
    }

    PyRef timeModule(PyImport_ImportModule("time"));
    if (!timeModule) return -1;
    PyRef timeFunction(PyObject_GetAttrString(timeModule.get(), "time"));
    // PyModule_AddObjectRef takes a reference of its own, so the PyRef still owns one that can be
    // moved into the global at the end.
    if (!timeFunction || PyModule_AddObjectRef(module, "_time", timeFunction.get()) < 0) return -1;
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy || PyModule_AddObjectRef(module, "np", numpy.get()) < 0) return -1;

    if (!MakeHiddenRef(module)) return -1;
    PyRef simplifyType(PyType_FromSpec(&SimplifySpec));
    if (!simplifyType || PyModule_AddObjectRef(module, "Simplify", simplifyType.get()) < 0) return -1;

    // No step below can fail. TheModule is set last, so after an earlier failure it is still null
    // and a new import runs the whole setup again.
    TimeFunction = timeFunction.release();
    NumPy = numpy.release();
    Py_INCREF(module);
    TheModule = module;
    return 0;
}

// The import system runs these in order: CreateModule supplies the module object, then ExecModule
// fills it.
PyModuleDef_Slot ModuleSlots[] = {{Py_mod_create, reinterpret_cast<void *>(CreateModule)},
                                  {Py_mod_exec, reinterpret_cast<void *>(ExecModule)},
                                  {0, nullptr}};

// The size 0 means that the module has no memory of its own, as its state lies in the globals
// above. A negative size is not allowed for a module that is set up through slots.
PyModuleDef ModuleDefinition = {PyModuleDef_HEAD_INIT, "Simplify", nullptr, 0,      nullptr,
                                ModuleSlots,           nullptr,    nullptr, nullptr};
} // namespace
} // namespace Velmora

// The import system looks this function up by name, "PyInit_" plus the last part of the module's
// name. It returns just the definition; no module exists until the slots run.
PyMODINIT_FUNC PyInit_Simplify(void) { return PyModuleDef_Init(&Velmora::ModuleDefinition); }
