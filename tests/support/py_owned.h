// A strong reference to a Python object owned by a test, released when it
// goes. The caller holds the interpreter lock whenever one is released.
#ifndef KEZPY_TESTS_PY_OWNED_H
#define KEZPY_TESTS_PY_OWNED_H

#include <Python.h>

#include <memory>

namespace kezpy_test {

struct py_decref {
    void operator()(PyObject *object) const { Py_DECREF(object); }
};
using py_owned = std::unique_ptr<PyObject, py_decref>;

}  // namespace kezpy_test

#endif
