#include "gc_pause.h"

namespace kezpy {

#if PY_VERSION_HEX >= 0x030A0000

gc_pause::gc_pause() noexcept : was_enabled_(PyGC_Disable()) {}

gc_pause::~gc_pause() {
    if (was_enabled_) PyGC_Enable();
}

#else

namespace {

// Calls gc.<name>() and gives its truth value (0 when it fails), leaving any
// error that was set before as it was.
int call_gc(const char *name) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    int truth = 0;
    PyObject *gc = PyImport_ImportModule("gc");
    if (gc != nullptr) {
        PyObject *result = PyObject_CallMethod(gc, name, nullptr);
        if (result != nullptr) truth = PyObject_IsTrue(result) == 1;
        Py_XDECREF(result);
        Py_DECREF(gc);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return truth;
}

}  // namespace

gc_pause::gc_pause() noexcept : was_enabled_(call_gc("isenabled")) {
    if (was_enabled_) call_gc("disable");
}

gc_pause::~gc_pause() {
    if (was_enabled_) call_gc("enable");
}

#endif

}  // namespace kezpy
