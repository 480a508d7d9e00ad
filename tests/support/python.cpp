#include "python.h"

#include <Python.h>

namespace kezpy_test {
namespace {

// The UTF-8 of `text`, a new reference to a str that it releases, or
// "<error>" (the traceback printed) when it is NULL.
std::string utf8_taken(PyObject *text) {
    if (text == nullptr) {
        PyErr_Print();
        return "<error>";
    }
    std::string result = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    return result;
}

}  // namespace

std::string eval_repr(const std::string &expression) {
    PyObject *value = eval_in_main(expression.c_str());
    if (value == nullptr) {
        PyErr_Print();
        return "<error>";
    }
    PyObject *text = PyObject_Repr(value);
    Py_DECREF(value);
    return utf8_taken(text);
}

bool run_python(const std::string &statements) {
    PyObject *value = exec_in_main(statements.c_str());
    if (value == nullptr) {
        PyErr_Print();
        return false;
    }
    Py_DECREF(value);
    return true;
}

std::string ascii_of(PyObject *object, std::size_t limit) {
    if (object == nullptr) return "<null>";
    std::string result = utf8_taken(PyObject_ASCII(object));
    if (result.size() > limit) result = result.substr(0, limit) + "...";
    return result;
}

long traced_growth(int repetitions, const std::function<void()> &body) {
    body();
    if (!run_python("import tracemalloc\ntracemalloc.start()")) return -1;
    body();
    run_python("kezpy_traced_before = tracemalloc.get_traced_memory()[0]");
    for (int i = 0; i < repetitions; ++i) body();
    run_python(
        "kezpy_traced_growth = tracemalloc.get_traced_memory()[0] - kezpy_traced_before\n"
        "tracemalloc.stop()");
    return std::stol(eval_repr("kezpy_traced_growth"));
}

void bind_global(const char *name, PyObject *object) {
    PyDict_SetItemString(main_globals(), name, object);
}

}  // namespace kezpy_test
