// The Python side shared by the kernel modules: NumPy's C API at import, the per-kernel environments that the
// functions are bound to, the conversion and checking of call arguments into kernel views and scalars, and the
// turning of a kernel's outcome into a result or exception.
//
// Each kernel function is bound to a closure object holding the kernel's environment (the module's globals and
// the kernel's constant list); a call runs only while its closure holds an environment. The constant lists and
// the description of the exception a kernel raises are kept pickled and loaded with pickle.loads: the
// constants at import, the description when it is raised.
//
// A wrapper converts its arguments strictly from left to right through one Call; the first failure sets the
// Python exception and turns every later step into a no-op, so a wrapper checks the Call once after its
// conversions and once after its size checks:
//
//     Call call(self, "kernel", args, 3);
//     ArrayView a, b;
//     double f;
//     call.array(a, "a", Element::FLOAT32, 2, Layout::C, Access::WRITE).array(b, ...).float64(f, "f");
//     if (!call.settle()) return nullptr;
//     call.shapeAtLeast(b, a.shape[0], a.shape[1]);
//     if (!call) return nullptr;
//     return call.finish(Kernels::Kernel(AsMatrix<float>(a), ...));
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "modules/kernels/KernelTypes.h"

#include <cstdint>
#include <string>

namespace Velmora
{
namespace KernelModule
{
enum class Element
{
    BOOL,
    UINT8,
    INT16,
    INT32,
    INT64,
    FLOAT32,
    FLOAT64
};

// C: contiguous by rows and addressed from the shape alone; A: any strides.
enum class Layout
{
    C,
    A
};

enum class Access
{
    READ,
    WRITE
};

// What a kernel sees of one array argument. The argument tuple keeps the array alive for the call.
struct ArrayView
{
    PyObject *array = nullptr;
    int position = 0;
    const char *name = "";
    int ndim = 0;
    int64_t size = 0;
    int64_t itemSize = 0;
    char *data = nullptr;
    int64_t shape[3] = {0, 0, 0};
    int64_t strides[3] = {0, 0, 0};
};

// The C-API version the modules are created with.
constexpr int ApiVersion = 1013;

// Creates a kernel module from its definition (single-phase, no per-module state), imports NumPy's array C API
// for it and replaces every function of the method table by one bound to a closure over a new environment of
// that kernel; null with the Python exception set on failure.
PyObject *CreateModule(PyModuleDef &definition);

// Imports NumPy's array C API and checks its versions and byte order. Returns false with ImportError
// "numpy._core.multiarray failed to import" set (the cause printed first) when NumPy is unusable.
bool ImportNumPy();

// One call of a kernel function: its arguments, converted in order, and the first failure.
class Call
{
  public:
    // Fails with the interpreter's wrong-count TypeError unless `args` holds exactly `count` items. When the
    // closure `self` holds no environment, the conversions only note the argument types, and settle() fails
    // with RuntimeError "missing Environment: " and the kernel's name with those types.
    Call(PyObject *self, const char *kernel, PyObject *args, Py_ssize_t count);

    explicit operator bool() const { return !_failed; }

    // The next argument as an array of the given element size, dimensions and layout; written arrays must be
    // writable.
    Call &array(ArrayView &view, const char *name, Element element, int ndim, Layout layout, Access access);
    // The next argument converted as float() converts.
    Call &float64(double &value, const char *name);
    // As float64, then rounded to the nearest float32.
    Call &float32(float &value, const char *name);
    // The next argument converted as int() converts; OverflowError outside the int64 range.
    Call &int64(int64_t &value, const char *name);
    // As int64, keeping the low 16 bits read as a signed value.
    Call &int16(int16_t &value, const char *name);

    // Reads the geometry of every array taken once more and checks it again. Called after the last
    // conversion: converting a scalar may run the caller's code, which may reshape an array taken before.
    Call &settle();

    // ValueError unless the array has at least these lengths in its first dimensions (-1: any length).
    Call &shapeAtLeast(const ArrayView &view, int64_t d0, int64_t d1 = -1, int64_t d2 = -1);
    // ValueError with the message (after the kernel's name) unless `condition` holds.
    Call &require(bool condition, const char *format, ...) __attribute__((format(printf, 3, 4)));
    // IndexError with the message (after the kernel's name) unless `condition` holds.
    Call &requireIndex(bool condition, const char *format, ...) __attribute__((format(printf, 3, 4)));

    // The call's result: None, or for a counting kernel a Python int of the count; the kernel's failure as its
    // Python exception.
    PyObject *finish(const Kernels::KernelStatus &status) const;
    PyObject *finishCount(const Kernels::KernelStatus &status) const;

  private:
    static constexpr int MaxArrays = 17;

    struct Pending
    {
        ArrayView *view;
        int ndim;
        Layout layout;
        Access access;
    };

    PyObject *_nextArgument();
    void _describe(const char *element, int ndim = 0, Layout layout = Layout::C);
    Call &_capture(const Pending &pending);
    Call &_fail(PyObject *type, const char *format, ...) __attribute__((format(printf, 3, 4)));
    bool _raiseFailure(const Kernels::KernelStatus &status) const;

    const char *_kernel;
    PyObject *_args;
    Py_ssize_t _next = 0;
    bool _failed = false;
    bool _missingEnvironment = false;
    std::string _identifier;
    Pending _pending[MaxArrays] = {};
    int _pendingCount = 0;
};

// One method-table entry: positional arguments in a tuple, keywords accepted and ignored, no docstring.
inline PyMethodDef MethodEntry(const char *name, PyCFunctionWithKeywords function)
{
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function)),
            METH_VARARGS | METH_KEYWORDS, nullptr};
}

// Kernel views of a converted array; the element type must match the size the array was converted for.
template <typename T> Kernels::Vector<T> AsVector(const ArrayView &view)
{
    return {reinterpret_cast<T *>(view.data), view.shape[0]};
}

template <typename T> Kernels::Matrix<T> AsMatrix(const ArrayView &view)
{
    return {reinterpret_cast<T *>(view.data), view.shape[0], view.shape[1]};
}

template <typename T> Kernels::StridedMatrix<T> AsStrided(const ArrayView &view)
{
    return {view.data, view.shape[0], view.shape[1], view.strides[0], view.strides[1]};
}

template <typename T> Kernels::Tensor3<T> AsTensor3(const ArrayView &view)
{
    return {reinterpret_cast<T *>(view.data), view.shape[0], view.shape[1], view.shape[2]};
}
} // namespace KernelModule
} // namespace Velmora
