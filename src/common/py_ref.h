// py_ref owns one strong reference to a Python object (or none).
#ifndef KEZPY_COMMON_PY_REF_H
#define KEZPY_COMMON_PY_REF_H

#include <Python.h>

#ifdef Py_GIL_DISABLED
#error "kezpy relies on the interpreter lock: a free-threaded CPython is not supported (see docs/free-threading.md)"
#endif

namespace kezpy {

class py_ref {
public:
    py_ref() noexcept = default;
    py_ref(const py_ref &) = delete;
    py_ref &operator=(const py_ref &) = delete;
    py_ref(py_ref &&other) noexcept : object_(other.release()) {}
    py_ref &operator=(py_ref &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~py_ref() { Py_XDECREF(object_); }

    // Takes over a new reference (which may be null).
    static py_ref steal(PyObject *object) noexcept { return py_ref(object); }
    // Adds a reference of its own to a borrowed object.
    static py_ref borrow(PyObject *object) noexcept {
        Py_XINCREF(object);
        return py_ref(object);
    }

    PyObject *get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives the reference to the caller.
    PyObject *release() noexcept {
        PyObject *object = object_;
        object_ = nullptr;
        return object;
    }
    void reset(PyObject *object = nullptr) noexcept {
        PyObject *old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

private:
    explicit py_ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

}  // namespace kezpy

#endif
