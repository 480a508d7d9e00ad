// An extension module made the old way (single-phase initialisation: its
// init function returns a finished module and it could keep state in
// globals), which an isolated interpreter must refuse to import.
#include <Python.h>

namespace {

PyObject *answer(PyObject *, PyObject *) { return PyLong_FromLong(42); }

PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, "Gives 42."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "kezsingle", "A single-phase test module.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kezsingle() { return PyModule_Create(&definition); }
