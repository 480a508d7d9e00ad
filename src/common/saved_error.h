// Puts aside the Python error that a converter's caller left set, for the
// length of a scope, so that the conversion neither sees nor clears it.
#ifndef KEZPY_COMMON_SAVED_ERROR_H
#define KEZPY_COMMON_SAVED_ERROR_H

#include <Python.h>

namespace kezpy {

// Takes the error indicator on construction (none set afterwards) and sets it
// again on destruction. If the scope ends with an error of its own set, that
// error stays set and the caller's becomes its __context__, as Python chains
// an exception raised while another one is handled.
class saved_python_error {
public:
    saved_python_error() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    saved_python_error(const saved_python_error &) = delete;
    saved_python_error &operator=(const saved_python_error &) = delete;
    ~saved_python_error() {
        if (type_ == nullptr) return;
        if (!PyErr_Occurred()) {
            PyErr_Restore(type_, value_, traceback_);
            return;
        }
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyErr_NormalizeException(&type_, &value_, &traceback_);
        if (value_ != nullptr && traceback_ != nullptr)
            PyException_SetTraceback(value_, traceback_);
        if (value != nullptr && value_ != nullptr && value != value_)
            PyException_SetContext(value, value_);  // takes the reference to value_
        else
            Py_XDECREF(value_);
        Py_XDECREF(type_);
        Py_XDECREF(traceback_);
        PyErr_Restore(type, value, traceback);
    }

private:
    PyObject *type_ = nullptr;
    PyObject *value_ = nullptr;
    PyObject *traceback_ = nullptr;
};

}  // namespace kezpy

#endif
