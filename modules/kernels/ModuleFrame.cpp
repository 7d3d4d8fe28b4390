#include "modules/kernels/ModuleFrame.h"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdarg>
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
constexpr unsigned int NewestAbiVersion = 0x2000000;
// Feature version from which dtype descriptors have the NumPy 2 layout.
constexpr unsigned int NumPy2FeatureVersion = 18;

unsigned int RunningFeatureVersion = 0;

// The heads of NumPy's dtype descriptor in its two layouts; only the fields up to the item size are read.
struct DescriptorHead1
{
    PyObject_HEAD PyTypeObject *typeobj;
    char kind, type, byteorder, flags;
    int type_num;
    int elsize;
};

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

bool NativeByteOrder(PyArrayObject *array)
{
    // The modules run on little-endian NumPy only (checked at import): '>' is the one foreign order.
    return reinterpret_cast<DescriptorHead1 *>(PyArray_DESCR(array))->byteorder != '>';
}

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
    RunningFeatureVersion = featureVersion;
    return true;
}

PyObject *CreateModule(PyModuleDef &definition)
{
    PyObject *module = PyModule_Create2(&definition, ApiVersion);
    if (!module) return nullptr;
    if (!ImportNumPy())
    {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

Call::Call(const char *kernel, PyObject *args, Py_ssize_t count) : _kernel(kernel), _args(args)
{
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given != count)
        _fail(PyExc_TypeError, "%s expected %zd argument%s, got %zd", kernel, count, count == 1 ? "" : "s", given);
}

PyObject *Call::_nextArgument() { return PyTuple_GET_ITEM(_args, _next++); }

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
    if (_failed) return *this;
    const int position = static_cast<int>(_next) + 1;
    PyObject *object = _nextArgument();
    if (!PyArray_Check(object) || ItemSize(reinterpret_cast<PyArrayObject *>(object)) != ElementSize(element))
        return _fail(PyExc_TypeError,
                     "can't unbox array from PyObject into native value.  The object maybe of a different type");
    _pending[_pendingCount++] = {&view, ndim, layout, access};
    view.array = object;
    view.position = position;
    view.name = name;
    return _capture(_pending[_pendingCount - 1]);
}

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
    if (_failed) return *this;
    PyObject *number = PyNumber_Float(_nextArgument());
    if (!number)
    {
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
    double wide = 0;
    float64(wide, name);
    if (!_failed) value = static_cast<float>(wide);
    return *this;
}

Call &Call::int64(int64_t &value, const char *)
{
    if (_failed) return *this;
    PyObject *number = PyNumber_Long(_nextArgument());
    if (!number)
    {
        _failed = true;
        return *this;
    }
    const long long converted = PyLong_AsLongLong(number);
    Py_DECREF(number);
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
    int64_t wide = 0;
    int64(wide, name);
    if (!_failed) value = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(wide) & 0xFFFFu));
    return *this;
}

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
    return _fail(PyExc_ValueError, "%s: %s", _kernel, text);
}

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

bool Call::_raiseFailure(const Kernels::KernelStatus &status) const
{
    if (status.succeeded()) return false;
    switch (status.code)
    {
    case Kernels::KernelStatus::DIVISION_BY_ZERO:
        PyErr_Clear();
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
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
    return PyLong_FromLongLong(status.result);
}
} // namespace KernelModule
} // namespace Velmora
