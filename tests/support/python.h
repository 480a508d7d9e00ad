// Small helpers for looking at the interpreter from tests.
#ifndef KEZPY_TESTS_PYTHON_H
#define KEZPY_TESTS_PYTHON_H

#include <Python.h>

#include <cstddef>
#include <functional>
#include <string>

namespace kezpy_test {

// Whether the calling thread holds the interpreter lock, asked of the current
// thread state (PyGILState_Check answers 1 on every thread once a
// sub-interpreter has been made, on 3.9 to 3.12). Any thread, lock or not.
inline bool this_thread_holds_lock() {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    PyThreadState *current = _PyThreadState_UncheckedGet();  // of the thread holding the lock
    return current != nullptr && current->thread_id == PyThread_get_thread_ident();
#endif
}

// ---- __main__'s namespace. Defined here, so that code which does not link
// python.cpp (the Java test module, the benchmarks) can use them too. The
// caller holds the interpreter lock.

// __main__'s globals (borrowed); NULL with the Python error set when there is
// no __main__ module.
inline PyObject *main_globals() {
    PyObject *main_module = PyImport_AddModule("__main__");  // borrowed
    return main_module != nullptr ? PyModule_GetDict(main_module) : nullptr;
}

// The global `name` of __main__ (borrowed), NULL when it is not bound.
inline PyObject *main_global(const char *name) {
    PyObject *globals = main_globals();
    return globals != nullptr ? PyDict_GetItemString(globals, name) : nullptr;
}

// Evaluates an expression (Py_eval_input) or runs statements (Py_file_input)
// with __main__'s globals as globals and locals: a new reference (None for
// statements), or NULL with the Python error left set for the caller.
inline PyObject *eval_in_main(const char *expression) {
    PyObject *globals = main_globals();
    return globals != nullptr ? PyRun_String(expression, Py_eval_input, globals, globals) : nullptr;
}
inline PyObject *exec_in_main(const char *statements) {
    PyObject *globals = main_globals();
    return globals != nullptr ? PyRun_String(statements, Py_file_input, globals, globals) : nullptr;
}

// ---- Defined in python.cpp.

// Prints `what` and then the Python error, if one is set, and aborts: for
// the test support's own Python calls, which are not what is tested, so that
// a failure is reported where it happened. The caller holds the lock.
[[noreturn, gnu::cold]] void abort_with_python_error(const char *what);

// Runs statements in a namespace of their own (with the builtins): that
// namespace, a new reference, or NULL with the Python error left set.
PyObject *python_namespace(const char *statements);

// The repr() of a Python expression evaluated in __main__ ("<error>" when it
// raises; the traceback is printed). The caller holds the interpreter lock.
std::string eval_repr(const std::string &expression);

// Runs statements in __main__; false when they raise (traceback printed).
bool run_python(const std::string &statements);

// ascii() of an object ("<null>" for NULL, "<error>" when ascii() raises, the
// traceback printed), cut to its first `limit` characters and "..." when it is
// longer. The caller holds the lock.
std::string ascii_of(PyObject *object, std::size_t limit = std::string::npos);

// Empty when `actual` is `expected` in every detail, else what differs first
// (with the path to it): the same exact types (1 and 1.0 differ, True and 1
// too), floats with the same bits (any NaN matching any NaN, -0.0 differing
// from 0.0), ints, bools and strs equal (strs code point by code point, lone
// surrogates included), lists element by element, dicts with the same keys
// (in the same order when `ordered`) and the same values. Every converter
// test, fuzz target and benchmark check compares Python results with it.
std::string python_difference(PyObject *actual, PyObject *expected, bool ordered);

// How many bytes the interpreter's traced memory (tracemalloc) grew while
// `body` ran `repetitions` times, after one run to warm caches up.
long traced_growth(int repetitions, const std::function<void()> &body);

// Binds `object` (borrowed) to `name` in __main__, so tests can look at it
// from Python.
void bind_global(const char *name, PyObject *object);

}  // namespace kezpy_test

#endif
