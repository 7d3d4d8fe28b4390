/*
 * Turns a Python call into checked array views and scalars, and a kernel's outcome into a Python
 * result or exception. CreateModule loads NumPy's C interface, readies the two static types and
 * then binds each function to a closure, in that order, because each step uses what the one before
 * set up. During a call, a Call consumes the argument tuple from left to right, settle examines
 * the arrays again once all scalars are converted, and shape checks come after it. The first
 * failure is kept in _failed and turns the later steps into no-ops, except that a missing
 * environment lets them collect a signature for its message.
 */
#include "modules/kernels/ModuleFrame.h"

// Must stand before the NumPy header, which reads it to decide which old declarations to hide.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>
#include <structmember.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace Velmora
{
namespace KernelModule
{
namespace
{
// Oldest and newest NumPy C interfaces the modules run against: C-API feature version 14 (NumPy 1.20) and
// ABI version 0x2000000 (NumPy 2).
constexpr unsigned int OldestFeatureVersion = 14;
// The import test refuses only greater values, so the lower ABI numbers of NumPy 1 pass as well.
constexpr unsigned int NewestAbiVersion = 0x2000000;
// Feature version from which dtype descriptors have the NumPy 2 layout.
constexpr unsigned int NumPy2FeatureVersion = 18;

// Stays 0 until ImportNumPy succeeds. ItemSize picks the descriptor layout by it, so no array may
// be measured before that.
unsigned int RunningFeatureVersion = 0;

// The heads of NumPy's dtype descriptor in its two layouts; only the fields up to the item size are read.
struct DescriptorHead1
{
    PyObject_HEAD PyTypeObject *typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
};

// The wide flags field moves the item size: on a usual 64-bit build it lies at byte 32 in the
// first layout and at byte 40 here, so reading through the wrong head would return flag bits as a
// size.
struct DescriptorHead2
{
    PyObject_HEAD PyTypeObject *typeobj;
    char kind, type, byteorder, former_flags;
    int type_num;
    npy_uint64 flags;
    npy_intp elsize;
};

int64_t ItemSize(PyArrayObject *array)
{
    PyArray_Descr *descriptor = PyArray_DESCR(array);
    if (RunningFeatureVersion >= NumPy2FeatureVersion) return reinterpret_cast<DescriptorHead2 *>(descriptor)->elsize;
    return reinterpret_cast<DescriptorHead1 *>(descriptor)->elsize;
}

// The byte order character lies before the point where the two layouts part, so the first head
// serves for both.
bool NativeByteOrder(PyArrayObject *array)
{
    // The modules run on little-endian NumPy only (checked at import): '>' is the one foreign order.
    return reinterpret_cast<DescriptorHead1 *>(PyArray_DESCR(array))->byteorder != '>';
}

// The item size that array() demands of an argument; 0 is returned only for a value outside the
// enumeration.
int64_t ElementSize(Element element)
{
    switch (element)
    {
    case Element::BOOL:
    case Element::UINT8:
        return 1;
    case Element::INT16:
        return 2;
    case Element::INT32:
    case Element::FLOAT32:
        return 4;
    case Element::INT64:
    case Element::FLOAT64:
        return 8;
    }
    return 0;
}

const char *ElementName(Element element)
{
    switch (element)
    {
    case Element::BOOL:
        return "bool";
    case Element::UINT8:
        return "uint8";
    case Element::INT16:
        return "int16";
    case Element::INT32:
        return "int32";
    case Element::INT64:
        return "int64";
    case Element::FLOAT32:
        return "float32";
    case Element::FLOAT64:
        return "float64";
    }
    return "";
}

// Writes lengths the way Python prints a tuple: {5} gives "(5,)", and {-1, 4, 3} gives "(any, 4,
// 3)" when negative lengths stand for free axes.
std::string ShapeText(const int64_t *lengths, int count, bool anyForNegative)
{
    std::string text = "(";
    for (int d = 0; d < count; d++)
    {
        if (d) text += ", ";
        text += anyForNegative && lengths[d] < 0 ? std::string("any") : std::to_string(lengths[d]);
    }
    return text + (count == 1 ? ",)" : ")");
}

// --- Environments and closures ---

// Pickled forms (protocol 0): the constant list of every kernel (an empty list), and the description of the
// exception a kernel raises, (ZeroDivisionError, ("division by zero",), None) as class, arguments and source
// location.
constexpr char PickledConstants[] = "(lp0\n.";
constexpr char PickledDivisionByZero[] = "(cbuiltins\nZeroDivisionError\np0\n(Vdivision by zero\np1\ntp2\nNtp3\n.";

// pickle.loads as found at import; kept for the life of the process, like the module.
PyObject *Loads = nullptr;

// Owns a reference to each of its two fields; EnvironmentClear gives them up.
struct EnvironmentObject
{
    PyObject_HEAD PyObject *globals;
    PyObject *consts;
};

// Owns its reference to env, which Python code can set to any object, so its type must be tested
// before it is used as an environment.
struct ClosureObject
{
    PyObject_HEAD PyObject *env;
};

// The environment refers to the module's dictionary, which holds the functions and so their closures: both
// types take part in the collection of cycles.
int EnvironmentTraverse(PyObject *object, visitproc visit, void *arg)
{
    EnvironmentObject *self = reinterpret_cast<EnvironmentObject *>(object);
    // Py_VISIT skips a null field and returns from this function at once when the visitor reports
    // a nonzero value.
    Py_VISIT(self->globals);
    Py_VISIT(self->consts);
    return 0;
}

// Runs both from the cycle collector and from Deallocate. Py_CLEAR nulls the field before it drops
// the reference, so code triggered by the release sees no dangling pointer and a second run does
// nothing.
int EnvironmentClear(PyObject *object)
{
    EnvironmentObject *self = reinterpret_cast<EnvironmentObject *>(object);
    Py_CLEAR(self->globals);
    Py_CLEAR(self->consts);
    return 0;
}

int ClosureTraverse(PyObject *object, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<ClosureObject *>(object)->env);
    return 0;
}

int ClosureClear(PyObject *object)
{
    Py_CLEAR(reinterpret_cast<ClosureObject *>(object)->env);
    return 0;
}

// Untracking comes first so that the collector cannot traverse an object whose fields are being
// released. The template argument gives each type its own tp_dealloc with the matching clear
// function.
template <int (*Clear)(PyObject *)> void Deallocate(PyObject *object)
{
    PyObject_GC_UnTrack(object);
    Clear(object);
    Py_TYPE(object)->tp_free(object);
}

// T_OBJECT reads a null field as None, whereas the T_OBJECT_EX of the closure raises
// AttributeError for a deleted env.
PyMemberDef EnvironmentMembers[] = {
    {"globals", T_OBJECT, offsetof(EnvironmentObject, globals), READONLY, nullptr},
    {"consts", T_OBJECT, offsetof(EnvironmentObject, consts), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The closure's environment may be replaced or deleted; a call checks it each time.
PyMemberDef ClosureMembers[] = {
    {"env", T_OBJECT_EX, offsetof(ClosureObject, env), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Qualified type names, "<module>.Environment" and "<module>.Closure", filled at import.
char EnvironmentName[64];
// The type objects keep pointers to these buffers, so they must last as long as the types; a name
// beyond 63 characters is cut.
char ClosureName[64];

// Static types, neither subclassed nor created from Python; their slots are set in PrepareTypes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject EnvironmentType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ClosureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

bool PrepareTypes(const char *moduleName)
{
    // A type that is ready must not have its slots rewritten, so creating the module again in the
    // same process keeps the types and names of the first time.
    if (EnvironmentType.tp_flags & Py_TPFLAGS_READY) return true;
    std::snprintf(EnvironmentName, sizeof(EnvironmentName), "%s.Environment", moduleName);
    std::snprintf(ClosureName, sizeof(ClosureName), "%s.Closure", moduleName);
    EnvironmentType.tp_name = EnvironmentName;
    EnvironmentType.tp_basicsize = sizeof(EnvironmentObject);
    // Without Py_TPFLAGS_BASETYPE Python refuses subclasses, which is why HasEnvironment can
    // compare types exactly. Py_TPFLAGS_HAVE_GC ties the type to PyObject_GC_New, the traverse
    // function and the untracking in Deallocate.
    EnvironmentType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    EnvironmentType.tp_dealloc = Deallocate<EnvironmentClear>;
    EnvironmentType.tp_traverse = EnvironmentTraverse;
    EnvironmentType.tp_clear = EnvironmentClear;
    EnvironmentType.tp_members = EnvironmentMembers;
    ClosureType.tp_name = ClosureName;
    ClosureType.tp_basicsize = sizeof(ClosureObject);
    ClosureType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ClosureType.tp_dealloc = Deallocate<ClosureClear>;
    ClosureType.tp_traverse = ClosureTraverse;
    ClosureType.tp_clear = ClosureClear;
    ClosureType.tp_members = ClosureMembers;
    return PyType_Ready(&EnvironmentType) == 0 && PyType_Ready(&ClosureType) == 0;
}

// The order of the tests matters: the cast holds only for a real closure, and env must be non-null
// before its type is read.
bool HasEnvironment(PyObject *closure)
{
    return Py_IS_TYPE(closure, &ClosureType) && reinterpret_cast<ClosureObject *>(closure)->env != nullptr &&
           Py_IS_TYPE(reinterpret_cast<ClosureObject *>(closure)->env, &EnvironmentType);
}

// A new reference to pickle.loads(pickled), null with the Python exception set on failure.
PyObject *Unpickle(const char *pickled, Py_ssize_t size)
{
    PyObject *bytes = PyBytes_FromStringAndSize(pickled, size);
    if (!bytes) return nullptr;
    // Loads must be set by now; BindKernels fetches it before it makes the first closure.
    PyObject *loaded = PyObject_CallOneArg(Loads, bytes);
    Py_DECREF(bytes);
    return loaded;
}

// A closure over a new environment of the module's globals and the kernel's loaded constants.
PyObject *NewClosure(PyObject *globals)
{
    // The size leaves out the terminating zero of the literal, which is not part of the pickle.
    PyObject *consts = Unpickle(PickledConstants, sizeof(PickledConstants) - 1);
    if (!consts) return nullptr;
    if (!PyList_Check(consts))
    {
        PyErr_Format(PyExc_TypeError, "environment constants should be a list, got '%s'", Py_TYPE(consts)->tp_name);
        Py_DECREF(consts);
        return nullptr;
    }
    // PyObject_GC_New leaves the fields uninitialised. Both are filled before PyObject_GC_Track,
    // because from then on the collector may traverse the object at any allocation.
    EnvironmentObject *env = PyObject_GC_New(EnvironmentObject, &EnvironmentType);
    if (!env)
    {
        Py_DECREF(consts);
        return nullptr;
    }
    // The dictionary arrives as a borrowed reference, so the environment takes its own.
    env->globals = Py_NewRef(globals);
    // The reference to consts moves into the environment here; a later failure therefore releases
    // env alone, and consts goes with it.
    env->consts = consts;
    PyObject_GC_Track(env);
    ClosureObject *closure = PyObject_GC_New(ClosureObject, &ClosureType);
    if (!closure)
    {
        Py_DECREF(env);
        return nullptr;
    }
    // The only reference to env passes to the closure, so there is no matching release.
    closure->env = reinterpret_cast<PyObject *>(env);
    PyObject_GC_Track(closure);
    return reinterpret_cast<PyObject *>(closure);
}

// Replaces each function of the method table by one bound to its own closure.
bool BindKernels(PyObject *module, PyModuleDef &definition)
{
    PyObject *pickle = PyImport_ImportModule("pickle");
    if (!pickle) return false;
    // Creating the module again replaces the stored function and releases the previous one.
    Py_XSETREF(Loads, PyObject_GetAttrString(pickle, "loads"));
    Py_DECREF(pickle);
    if (!Loads) return false;
    PyObject *globals = PyModule_GetDict(module);
    PyObject *name = PyModule_GetNameObject(module);
    if (!name) return false;
    bool bound = true;
    // Ends at the entry with a null name, or at the first function that cannot be bound, with its
    // exception left set.
    for (PyMethodDef *entry = definition.m_methods; bound && entry->ml_name; entry++)
    {
        PyObject *closure = NewClosure(globals);
        // The closure becomes the function's self, which the Call constructor later inspects. The
        // function holds its own reference to it, so the local one is dropped.
        PyObject *function = closure ? PyCFunction_NewEx(entry, closure, name) : nullptr;
        Py_XDECREF(closure);
        // Overwrites the function of the same name that PyModule_Create2 made, whose self is the
        // module and would fail HasEnvironment.
        bound = function && PyObject_SetAttrString(module, entry->ml_name, function) == 0;
        Py_XDECREF(function);
    }
    Py_DECREF(name);
    return bound;
}

// Raises the stored exception of a kernel that failed, as its class called with its argument tuple.
void RaiseStoredException()
{
    // Unpickling runs Python code, which must not start with an exception pending.
    PyErr_Clear();
    PyObject *description = Unpickle(PickledDivisionByZero, sizeof(PickledDivisionByZero) - 1);
    // The exception of the failed unpickling stays set, so the caller can still return null.
    if (!description) return;
    // The size is tested before the items are read, because PyTuple_GET_ITEM does no bounds check.
    if (PyTuple_Check(description) && PyTuple_GET_SIZE(description) == 3 &&
        PyExceptionClass_Check(PyTuple_GET_ITEM(description, 0)) && PyTuple_Check(PyTuple_GET_ITEM(description, 1)))
        PyErr_SetObject(PyTuple_GET_ITEM(description, 0), PyTuple_GET_ITEM(description, 1));
    else
        PyErr_SetString(PyExc_SystemError, "unknown error when calling native function");
    Py_DECREF(description);
}

// Expects an exception to be set: PyErr_Print writes it to stderr and clears it, and the general
// ImportError takes its place. Returning false lets callers fail in one statement.
bool RaiseImportFailure()
{
    PyErr_Print();
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    return false;
}
} // namespace

bool ImportNumPy()
{
    PyObject *numpy = PyImport_ImportModule("numpy._core._multiarray_umath");
    // NumPy 2 moved the package from numpy.core to numpy._core. Only a missing module leads to the
    // old path; any other import error is reported as it is.
    if (!numpy && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
    {
        PyErr_Clear();
        numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!numpy) return RaiseImportFailure();
    PyObject *capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
    Py_DECREF(numpy);
    if (!capsule) return RaiseImportFailure();
    if (!PyCapsule_CheckExact(capsule))
    {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return RaiseImportFailure();
    }
    // NumPy's capsule carries no name, so the expected name is null. The PyArray_ functions used
    // below are called through this table, and none of them may run before it is set.
    PyArray_API = static_cast<void **>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (!PyArray_API)
    {
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return RaiseImportFailure();
    }
    const unsigned int abiVersion = PyArray_GetNDArrayCVersion();
    if (abiVersion > NewestAbiVersion)
    {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     NewestAbiVersion, abiVersion);
        return RaiseImportFailure();
    }
    const unsigned int featureVersion = PyArray_GetNDArrayCFeatureVersion();
    // The version must be at least 14, so 13 is refused; the message prints both in hexadecimal,
    // 14 as 0xe.
    if (featureVersion < OldestFeatureVersion)
    {
        PyErr_Format(PyExc_RuntimeError,
                     "module was compiled against NumPy C-API version 0x%x (NumPy 1.20) but the running NumPy has "
                     "C-API version 0x%x. Check the section C-API incompatibility at the Troubleshooting "
                     "ImportError section at "
                     "https://numpy.org/devdocs/user/troubleshooting-importerror.html#c-api-incompatibility for "
                     "indications on how to solve this problem.",
                     OldestFeatureVersion, featureVersion);
        return RaiseImportFailure();
    }
    const int endianness = PyArray_GetEndianness();
    if (endianness == NPY_CPU_UNKNOWN_ENDIAN)
    {
        PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
        return RaiseImportFailure();
    }
    if (endianness != NPY_CPU_LITTLE)
    {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return RaiseImportFailure();
    }
    // Set last, so a nonzero value means that every check above has passed.
    RunningFeatureVersion = featureVersion;
    return true;
}

PyObject *CreateModule(PyModuleDef &definition)
{
    PyObject *module = PyModule_Create2(&definition, ApiVersion);
    if (!module) return nullptr;
    // The tests run from left to right and stop at the first failure: closures need the ready
    // types, and the exception of the failing step reaches the import.
    if (!ImportNumPy() || !PrepareTypes(definition.m_name) || !BindKernels(module, definition))
    {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// The exact argument count lets _nextArgument read the tuple without bounds checks, provided the
// chain takes as many arguments as count says.
Call::Call(PyObject *self, const char *kernel, PyObject *args, Py_ssize_t count) : _kernel(kernel), _args(args)
{
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given != count)
        _fail(PyExc_TypeError, "%s expected %zd argument%s, got %zd", kernel, count, count == 1 ? "" : "s", given);
    else if (!HasEnvironment(self))
    {
        // No Python exception is set yet; settle raises it once the chain has added every argument
        // to the signature, so a caller must not return null before calling settle.
        _failed = _missingEnvironment = true;
        _identifier = std::string(kernel) + "(";
    }
}

PyObject *Call::_nextArgument() { return PyTuple_GET_ITEM(_args, _next++); }

// Builds the signature piece by piece: an int32 matrix and a float64 scalar after "trace_rays_f8("
// give "trace_rays_f8(int32 2-D C, float64", and settle adds the closing parenthesis.
void Call::_describe(const char *element, int ndim, Layout layout)
{
    if (!_missingEnvironment) return;
    if (_identifier.back() != '(') _identifier += ", ";
    _identifier += element;
    if (ndim > 0) _identifier += " " + std::to_string(ndim) + "-D " + (layout == Layout::C ? "C" : "A");
}

// Formats with vsnprintf, so printf rules hold and text beyond 511 characters is cut. It returns
// the call itself so that a check can fail and keep the chain going in one statement.
Call &Call::_fail(PyObject *type, const char *format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    PyErr_SetString(type, text);
    _failed = true;
    return *this;
}

Call &Call::array(ArrayView &view, const char *name, Element element, int ndim, Layout layout, Access access)
{
    if (_failed)
    {
        _describe(ElementName(element), ndim, layout);
        return *this;
    }
    // Positions in messages count from 1 and are taken before _nextArgument moves on.
    const int position = static_cast<int>(_next) + 1;
    PyObject *object = _nextArgument();
    if (!PyArray_Check(object) || ItemSize(reinterpret_cast<PyArrayObject *>(object)) != ElementSize(element))
        return _fail(PyExc_TypeError,
                     "can't unbox array from PyObject into native value.  The object maybe of a different type");
    // Keeps the address of the caller's view for settle, so the view must outlive the chain. The
    // array itself is borrowed from the argument tuple.
    _pending[_pendingCount++] = {&view, ndim, layout, access};
    view.array = object;
    view.position = position;
    view.name = name;
    return _capture(_pending[_pendingCount - 1]);
}

// Runs once when the array is taken and again from settle, so it rewrites each derived field
// instead of adding to it.
Call &Call::_capture(const Pending &pending)
{
    ArrayView &view = *pending.view;
    PyArrayObject *array = reinterpret_cast<PyArrayObject *>(view.array);
    if (PyArray_NDIM(array) != pending.ndim)
        return _fail(PyExc_TypeError, "%s: argument %d '%s' must have %d dimension%s, got %d", _kernel, view.position,
                     view.name, pending.ndim, pending.ndim == 1 ? "" : "s", PyArray_NDIM(array));
    if (!NativeByteOrder(array))
        return _fail(PyExc_TypeError, "%s: argument %d '%s' must be in native byte order", _kernel, view.position,
                     view.name);
    const int flags = PyArray_FLAGS(array);
    if (pending.layout == Layout::C && !(flags & NPY_ARRAY_C_CONTIGUOUS))
        return _fail(PyExc_ValueError, "%s: argument %d '%s' must be C-contiguous", _kernel, view.position, view.name);
    if (!(flags & NPY_ARRAY_ALIGNED))
        return _fail(PyExc_ValueError, "%s: argument %d '%s' must be aligned", _kernel, view.position, view.name);
    if (pending.access == Access::WRITE && !(flags & NPY_ARRAY_WRITEABLE))
        return _fail(PyExc_ValueError, "%s: argument %d '%s' must be writable", _kernel, view.position, view.name);
    view.ndim = pending.ndim;
    view.itemSize = ItemSize(array);
    view.data = static_cast<char *>(PyArray_DATA(array));
    view.size = 1;
    // Axes beyond the array's own get length and stride 0 but do not enter the size: a 5 x 4 array
    // has shape {5, 4, 0} and size 20. Strides are in bytes.
    for (int d = 0; d < 3; d++)
    {
        view.shape[d] = d < view.ndim ? PyArray_DIMS(array)[d] : 0;
        view.strides[d] = d < view.ndim ? PyArray_STRIDES(array)[d] : 0;
        if (d < view.ndim) view.size *= view.shape[d];
    }
    return *this;
}

Call &Call::settle()
{
    if (_missingEnvironment)
    {
        PyErr_Format(PyExc_RuntimeError, "missing Environment: %s)", _identifier.c_str());
        return *this;
    }
    // Scalar conversions can call __float__ or __index__ methods, which may reshape an array or
    // replace its memory. Capturing again refreshes pointers and lengths before a kernel uses
    // them.
    for (int p = 0; p < _pendingCount && !_failed; p++)
    {
        PyArrayObject *array = reinterpret_cast<PyArrayObject *>(_pending[p].view->array);
        // The caller's conversion code may have changed the element type of an array taken before.
        if (ItemSize(array) != _pending[p].view->itemSize)
            return _fail(PyExc_TypeError,
                         "can't unbox array from PyObject into native value.  The object maybe of a different type");
        _capture(_pending[p]);
    }
    return *this;
}

Call &Call::float64(double &value, const char *)
{
    if (_failed)
    {
        _describe("float64");
        return *this;
    }
    PyObject *number = PyNumber_Float(_nextArgument());
    if (!number)
    {
        // The original error is replaced by the plain TypeError of PyErr_BadArgument, while int64
        // keeps the one it got.
        PyErr_Clear();
        PyErr_BadArgument();
        _failed = true;
        return *this;
    }
    value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    return *this;
}

Call &Call::float32(float &value, const char *name)
{
    if (_failed)
    {
        _describe("float32");
        return *this;
    }
    double wide = 0;
    // Consumes the one argument through float64 and narrows it only on success, so value is
    // untouched after a failure.
    float64(wide, name);
    if (!_failed) value = static_cast<float>(wide);
    return *this;
}

Call &Call::int64(int64_t &value, const char *)
{
    if (_failed)
    {
        _describe("int64");
        return *this;
    }
    // Accepts what Python's int() accepts, so a float is truncated towards zero: 2.9 becomes 2.
    PyObject *number = PyNumber_Long(_nextArgument());
    if (!number)
    {
        _failed = true;
        return *this;
    }
    const long long converted = PyLong_AsLongLong(number);
    Py_DECREF(number);
    // -1 is both a valid value and the error mark, so only a pending exception, such as an
    // overflow beyond 64 bits, tells them apart.
    if (converted == -1 && PyErr_Occurred())
    {
        _failed = true;
        return *this;
    }
    value = converted;
    return *this;
}

Call &Call::int16(int16_t &value, const char *name)
{
    if (_failed)
    {
        _describe("int16");
        return *this;
    }
    int64_t wide = 0;
    int64(wide, name);
    // Keeps the low 16 bits instead of refusing large values: 70000 becomes 4464, 40000 becomes
    // -25536, and -1 stays -1.
    if (!_failed) value = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(wide) & 0xFFFFu));
    return *this;
}

// Compares only the axes the view has and skips negative needs. With needs of (-1, 4, 3), a shape
// of (10, 4, 2) fails on the last axis. It reads captured lengths, so it belongs after settle.
Call &Call::shapeAtLeast(const ArrayView &view, int64_t d0, int64_t d1, int64_t d2)
{
    if (_failed) return *this;
    const int64_t needed[3] = {d0, d1, d2};
    for (int d = 0; d < view.ndim; d++)
        if (needed[d] >= 0 && view.shape[d] < needed[d])
            return _fail(PyExc_ValueError, "%s: argument %d '%s' has shape %s but needs at least %s", _kernel,
                         view.position, view.name, ShapeText(view.shape, view.ndim, false).c_str(),
                         ShapeText(needed, view.ndim, true).c_str());
    return *this;
}

Call &Call::require(bool condition, const char *format, ...)
{
    if (_failed || condition) return *this;
    char text[400];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument and not as the format, so a percent sign in it is
    // not interpreted again.
    return _fail(PyExc_ValueError, "%s: %s", _kernel, text);
}

// Works like require but raises IndexError, for conditions on index values.
Call &Call::requireIndex(bool condition, const char *format, ...)
{
    if (_failed || condition) return *this;
    char text[400];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    return _fail(PyExc_IndexError, "%s: %s", _kernel, text);
}

// Returns true when it has set an exception, which tells finish and finishCount to return null.
bool Call::_raiseFailure(const Kernels::KernelStatus &status) const
{
    if (status.succeeded()) return false;
    switch (status.code)
    {
    case Kernels::KernelStatus::DIVISION_BY_ZERO:
        RaiseStoredException();
        break;
    case Kernels::KernelStatus::INDEX_OUT_OF_RANGE:
        PyErr_Format(PyExc_IndexError, "%s: %s", _kernel, status.message);
        break;
    default:
        PyErr_SetString(PyExc_SystemError, "unknown error when calling native function");
        break;
    }
    return true;
}

PyObject *Call::finish(const Kernels::KernelStatus &status) const
{
    if (_raiseFailure(status)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *Call::finishCount(const Kernels::KernelStatus &status) const
{
    if (_raiseFailure(status)) return nullptr;
    // A new reference, or null with the exception set if Python cannot allocate the number.
    return PyLong_FromLongLong(status.result);
}
} // namespace KernelModule
} // namespace Velmora
