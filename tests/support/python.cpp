/*
 * Runs Python text, renders objects as strings and compares results for tests. eval_repr and
 * run_python work in __main__ and print the traceback on failure, while python_namespace leaves
 * the error set for its caller. python_difference recurses through lists and dicts and returns the
 * first mismatch, with the index or key put in front at each level on the way out. traced_growth
 * carries its measurements from one step to the next in globals of __main__.
 */
#include "python.h"

#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void abort_with_python_error(const char *what) {
    // abort does not flush stdio buffers, so pending test output is written first and appears
    // before the error message.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

PyObject *python_namespace(const char *statements) {
    PyObject *globals = PyDict_New();
    // The statements find names such as isinstance through the __builtins__ entry of their
    // globals. When either step fails, globals may be NULL, hence the XDECREF.
    if (globals == nullptr ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(globals);
        return nullptr;
    }
    PyObject *result = PyRun_String(statements, Py_file_input, globals, globals);
    if (result == nullptr) {
        Py_DECREF(globals);
        return nullptr;
    }
    Py_DECREF(result);
    return globals;
}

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
    // ascii() output has one byte per character, so cutting at a byte count cannot split a
    // character. The dots come on top of the limit: a limit of 10 gives up to 13 characters.
    if (result.size() > limit) result = result.substr(0, limit) + "...";
    return result;
}

std::string python_difference(PyObject *actual, PyObject *expected, bool ordered) {
    // With the types known to be identical, the branches below need to test only actual.
    if (Py_TYPE(actual) != Py_TYPE(expected))
        return "type " + std::string(Py_TYPE(actual)->tp_name) + " instead of " +
               Py_TYPE(expected)->tp_name + ": " + ascii_of(actual) + " vs " + ascii_of(expected);
    if (PyFloat_CheckExact(actual)) {
        double a = PyFloat_AS_DOUBLE(actual), b = PyFloat_AS_DOUBLE(expected);
        // Comparing bytes separates 0.0 from -0.0, which == would call equal. NaNs are accepted
        // first because their payload bits may differ.
        if ((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0) return "";
        return ascii_of(actual) + " instead of " + ascii_of(expected);
    }
    if (PyList_CheckExact(actual)) {
        if (PyList_GET_SIZE(actual) != PyList_GET_SIZE(expected))
            return "list " + ascii_of(actual) + " instead of " + ascii_of(expected);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(actual); ++i) {
            std::string d = python_difference(PyList_GET_ITEM(actual, i),
                                              PyList_GET_ITEM(expected, i), ordered);
            if (!d.empty()) return "[" + std::to_string(i) + "]: " + d;
        }
        return "";
    }
    if (PyDict_CheckExact(actual)) {
        // Equal sizes let the loop below walk actual alone: if each of its keys is found in
        // expected, expected has no extra ones. They also ensure that the ordered walk does not
        // run out of expected entries.
        if (PyDict_Size(actual) != PyDict_Size(expected))
            return "dict of " + std::to_string(PyDict_Size(actual)) + " entries instead of " +
                   std::to_string(PyDict_Size(expected)) + ": " + ascii_of(actual) + " vs " +
                   ascii_of(expected);
        Py_ssize_t at_actual = 0, at_expected = 0;
        PyObject *key, *item, *expected_key, *expected_item;  // borrowed
        while (PyDict_Next(actual, &at_actual, &key, &item)) {
            if (ordered) {
                // Both dicts advance in step, so the entries compared are those at the same
                // insertion position.
                PyDict_Next(expected, &at_expected, &expected_key, &expected_item);
                std::string d = python_difference(key, expected_key, ordered);
                if (!d.empty()) return "key order: " + d;
            } else {
                expected_item = PyDict_GetItemWithError(expected, key);
                if (expected_item == nullptr) return "unexpected key " + ascii_of(key);
            }
            std::string d = python_difference(item, expected_item, ordered);
            if (!d.empty()) return "[" + ascii_of(key) + "]: " + d;
        }
        return "";
    }
    int equal = PyObject_RichCompareBool(actual, expected, Py_EQ);
    // A comparison that raises gives -1 and is therefore reported as a difference, not as
    // equality.
    return equal == 1 ? "" : ascii_of(actual) + " instead of " + ascii_of(expected);
}

// body runs repetitions + 2 times. The first run fills caches untraced; the second runs under
// tracemalloc, so that memory each run keeps and replaces is already counted in the baseline. With
// 100 repetitions, a leak of 32 bytes per run would add 3200 bytes to the result.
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
    // The dict takes its own reference, so the caller keeps and must still release the one it
    // holds.
    PyDict_SetItemString(main_globals(), name, object);
}

}  // namespace kezpy_test
