#ifndef KEZPY_HOST_MODULE_LOADER_H
#define KEZPY_HOST_MODULE_LOADER_H

#include <Python.h>

namespace kezpy {

// What create_py_module does, but for the error report: the search-path
// statements, the trace lines around the import of the module named by the
// str `name`, and the module's address. A new reference, or null with the
// import's error left set for the caller. The caller holds the lock and has
// no error set.
PyObject *import_module(PyObject *name);

}  // namespace kezpy

#endif
