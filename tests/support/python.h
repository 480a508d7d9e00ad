// Small helpers for looking at the interpreter from tests.
#ifndef KEZPY_TESTS_PYTHON_H
#define KEZPY_TESTS_PYTHON_H

#include <string>

namespace kezpy_test {

// The repr() of a Python expression evaluated in __main__ ("<error>" when it
// raises; the traceback is printed). The caller holds the interpreter lock.
std::string eval_repr(const std::string &expression);

// Runs statements in __main__; false when they raise (traceback printed).
bool run_python(const std::string &statements);

}  // namespace kezpy_test

#endif
