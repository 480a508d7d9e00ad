// Small helpers for looking at the interpreter from tests.
#ifndef KEZPY_TESTS_PYTHON_H
#define KEZPY_TESTS_PYTHON_H

#include <Python.h>

#include <functional>
#include <string>

namespace kezpy_test {

// The repr() of a Python expression evaluated in __main__ ("<error>" when it
// raises; the traceback is printed). The caller holds the interpreter lock.
std::string eval_repr(const std::string &expression);

// Runs statements in __main__; false when they raise (traceback printed).
bool run_python(const std::string &statements);

// ascii() of an object ("<null>" for NULL). The caller holds the lock.
std::string ascii_of(PyObject *object);

// How many bytes the interpreter's traced memory (tracemalloc) grew while
// `body` ran `repetitions` times, after one run to warm caches up.
long traced_growth(int repetitions, const std::function<void()> &body);

// Binds `object` (borrowed) to `name` in __main__, so tests can look at it
// from Python.
void bind_global(const char *name, PyObject *object);

}  // namespace kezpy_test

#endif
