#include "python.h"

#include <Python.h>

namespace kezpy_test {

std::string eval_repr(const std::string &expression) {
    PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject *value = PyRun_String(expression.c_str(), Py_eval_input, main_dict, main_dict);
    if (value == nullptr) {
        PyErr_Print();
        return "<error>";
    }
    PyObject *text = PyObject_Repr(value);
    Py_DECREF(value);
    if (text == nullptr) {
        PyErr_Print();
        return "<error>";
    }
    std::string result = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    return result;
}

bool run_python(const std::string &statements) {
    PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject *value = PyRun_String(statements.c_str(), Py_file_input, main_dict, main_dict);
    if (value == nullptr) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(value);
    return true;
}

}  // namespace kezpy_test
