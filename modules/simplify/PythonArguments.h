// Argument handling of the module's methods: positional and keyword arguments matched to names, conversion to
// the C types the passes take, and traceback entries named after the method that failed. Valid on the C API of
// Python 3.10 and later; every function runs with the interpreter's lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace Velmora
{
// An owned reference, released when it goes out of scope.
class PyRef
{
  public:
    PyRef() = default;
    explicit PyRef(PyObject *object) : _object(object) {}
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    ~PyRef() { Py_XDECREF(_object); }

    PyObject *get() const { return _object; }
    explicit operator bool() const { return _object != nullptr; }
    // Gives up ownership.
    PyObject *release()
    {
        PyObject *object = _object;
        _object = nullptr;
        return object;
    }
    void reset(PyObject *object)
    {
        Py_XDECREF(_object);
        _object = object;
    }

  private:
    PyObject *_object = nullptr;
};

struct ArgumentNames
{
    const char *function;     // name in messages, without the class
    const char *const *names; // in positional order
    Py_ssize_t count;         // number of arguments
    Py_ssize_t required;      // the first `required` arguments have no default
};

// Matches `args` and `kwargs` to the names. values[i] receives a borrowed reference to argument i, and is left
// as it is when the argument is not given (so callers preset the defaults). Returns false with TypeError set on
// a wrong positional count, a missing required argument, an unknown keyword or a keyword that repeats a
// positional argument.
bool ParseArguments(const ArgumentNames &form, PyObject *args, PyObject *kwargs, PyObject **values);

// Conversions with the host's usual errors: a 32-bit signed integer through __index__ (TypeError, OverflowError
// outside the range), a double through __float__ or __index__, and a truth value. Return false with an error set.
bool ToInt32(PyObject *object, int32_t &out);
bool ToDouble(PyObject *object, double &out);
bool ToBool(PyObject *object, bool &out);

// Appends a traceback entry for `functionName` (at `fileName`, `line`) to the exception being raised; `globals`
// is the module dict.
void AddTraceback(const char *functionName, const char *fileName, int line, PyObject *globals);
} // namespace Velmora
