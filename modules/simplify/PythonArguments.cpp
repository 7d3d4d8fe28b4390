/*
 * Supports Python extension functions written by hand against the C API: it sorts call arguments
 * into slots, converts single values to C types and adds traceback entries. ParseArguments comes
 * first and hands out borrowed references, which the converters can then take one by one. Parsing
 * and conversion report failure by returning false with a Python exception set. The calling thread
 * must hold the GIL throughout.
 */
#include "modules/simplify/PythonArguments.h"

#include <frameobject.h>

#include <climits>

namespace Velmora
{
namespace
{
// With 2 required of 4, five arguments give "at most 4" and one gives "at least 2"; when both
// bounds agree the wording becomes "exactly".
void RaiseArgumentCount(const ArgumentNames &form, Py_ssize_t found)
{
    const Py_ssize_t minimum = form.required;
    const Py_ssize_t maximum = form.count;
    Py_ssize_t expected = maximum;
    const char *moreOrLess = "at most";
    if (found < minimum)
    {
        expected = minimum;
        moreOrLess = "at least";
    }
    if (minimum == maximum) moreOrLess = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", form.function,
                 moreOrLess, expected, expected == 1 ? "" : "s", found);
}

// The index of the argument named `key`, or -1.
Py_ssize_t FindName(const ArgumentNames &form, PyObject *key)
{
    for (Py_ssize_t i = 0; i < form.count; i++)
        if (PyUnicode_CompareWithASCIIString(key, form.names[i]) == 0) return i;
    return -1;
}
} // namespace

// Slots of omitted optional arguments are not written, so they keep what the caller put there.
// Filled slots own no reference and rely on args and kwargs staying alive.
bool ParseArguments(const ArgumentNames &form, PyObject *args, PyObject *kwargs, PyObject **values)
{
    const Py_ssize_t positional = PyTuple_GET_SIZE(args);
    if (positional > form.count)
    {
        RaiseArgumentCount(form, positional);
        return false;
    }
    for (Py_ssize_t i = 0; i < positional; i++) values[i] = PyTuple_GET_ITEM(args, i);
    const bool haveKeywords = kwargs && PyDict_GET_SIZE(kwargs) > 0;

    // Required arguments not given by position must come as keywords.
    for (Py_ssize_t i = positional; i < form.required; i++)
    {
        // Only presence is checked here; the keyword loop stores the value. The error reports the
        // index of the first missing argument as the number given.
        PyObject *value = haveKeywords ? PyDict_GetItemString(kwargs, form.names[i]) : nullptr;
        if (!value)
        {
            RaiseArgumentCount(form, i);
            return false;
        }
    }
    if (!haveKeywords) return true;

    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value))
    {
        // Must precede FindName, whose comparison expects a string object.
        if (!PyUnicode_Check(key))
        {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", form.function);
            return false;
        }
        const Py_ssize_t index = FindName(form, key);
        if (index < 0)
        {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", form.function, key);
            return false;
        }
        // A slot below the positional count is already filled, so the keyword would name the same
        // argument twice.
        if (index < positional)
        {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", form.function, key);
            return false;
        }
        values[index] = value;
    }
    return true;
}

bool ToInt32(PyObject *object, int32_t &out)
{
    const long value = PyLong_AsLong(object);
    // -1 is also a legitimate value, so only a pending exception marks failure; none may be
    // pending on entry.
    if (value == -1 && PyErr_Occurred()) return false;
    // Matters where long has 64 bits: 2147483648 converts to long but does not fit int32_t.
    if (value > INT32_MAX || value < INT32_MIN)
    {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool ToDouble(PyObject *object, double &out)
{
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool ToBool(PyObject *object, bool &out)
{
    const int truth = PyObject_IsTrue(object);
    // A negative result means the object's own truth test raised; out is left unchanged.
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

void AddTraceback(const char *functionName, const char *fileName, int line, PyObject *globals)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    // Sets the pending exception aside, taking ownership of its parts, so that building the code
    // and frame objects cannot disturb it.
    PyErr_Fetch(&type, &value, &traceback);
    PyCodeObject *code = PyCode_NewEmpty(fileName, functionName, line);
    PyFrameObject *frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // A failure to build the entry leaves the original exception as it was.
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    // Has to follow the restore, because the entry is attached to the exception currently pending.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
}
} // namespace Velmora
