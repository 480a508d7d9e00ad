#include "error_report.h"

#include <Python.h>

#include "../common/py_ref.h"

namespace kezpy {

// Prints and clears the pending error the way PyErr_Print does (sys.last_*
// set, sys.excepthook called), but without its handling of SystemExit, which
// would end the host process: neither a SystemExit raised by the module nor
// one raised by the hook ends it. A failing hook's own error is dropped and
// the error is shown by the built-in display.
void print_and_clear_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    py_ref owned_type = py_ref::steal(type);
    py_ref owned_value = py_ref::steal(value);
    py_ref owned_traceback = py_ref::steal(traceback);

    PyObject *none = Py_None;
    PySys_SetObject("last_type", type != nullptr ? type : none);
    PySys_SetObject("last_value", value != nullptr ? value : none);
    PySys_SetObject("last_traceback", traceback != nullptr ? traceback : none);

    // A reference of our own: the hook may replace sys.excepthook.
    py_ref hook = py_ref::borrow(PySys_GetObject("excepthook"));
    if (hook) {
        py_ref result = py_ref::steal(PyObject_CallFunctionObjArgs(
            hook.get(), type != nullptr ? type : none, value != nullptr ? value : none,
            traceback != nullptr ? traceback : none, nullptr));
        if (result) return;
        // A failing hook: drop its error and fall back to the built-in display.
        PyErr_Clear();
    }
    PyErr_Display(type, value, traceback);
}

}  // namespace kezpy
