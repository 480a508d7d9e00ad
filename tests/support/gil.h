// Holds the interpreter lock for a scope (tests and examples only).
#ifndef KEZPY_TESTS_GIL_H
#define KEZPY_TESTS_GIL_H

#include <Python.h>

namespace kezpy_test {

class gil {
public:
    gil() : state_(PyGILState_Ensure()) {}
    ~gil() { PyGILState_Release(state_); }
    gil(const gil &) = delete;
    gil &operator=(const gil &) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace kezpy_test

#endif
