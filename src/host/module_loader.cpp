// Module import for the application's native modules.
#include "kezpy/interpreter.h"

#include "../common/py_ref.h"
#include "../common/trace.h"
#include "search_path.h"

namespace {

// Prints and clears the pending error the way PyErr_Print does (sys.last_*
// set, sys.excepthook called), but without its handling of SystemExit, which
// would end the host process: neither a SystemExit raised by the module nor
// one raised by the hook ends it. A failing hook's own error is dropped and
// the error is shown by the built-in display.
void print_error() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    kezpy::py_ref owned_type = kezpy::py_ref::steal(type);
    kezpy::py_ref owned_value = kezpy::py_ref::steal(value);
    kezpy::py_ref owned_traceback = kezpy::py_ref::steal(traceback);

    PyObject *none = Py_None;
    PySys_SetObject("last_type", type != nullptr ? type : none);
    PySys_SetObject("last_value", value != nullptr ? value : none);
    PySys_SetObject("last_traceback", traceback != nullptr ? traceback : none);

    // A reference of our own: the hook may replace sys.excepthook.
    kezpy::py_ref hook = kezpy::py_ref::borrow(PySys_GetObject("excepthook"));
    if (hook) {
        kezpy::py_ref result = kezpy::py_ref::steal(PyObject_CallFunctionObjArgs(
            hook.get(), type != nullptr ? type : none, value != nullptr ? value : none,
            traceback != nullptr ? traceback : none, nullptr));
        if (result) return;
        // A failing hook: drop its error and fall back to the built-in display.
        PyErr_Clear();
    }
    PyErr_Display(type, value, traceback);
}

}  // namespace

extern "C" PyObject *create_py_module(std::string module_name) {
    kezpy::run_search_path_statements();
    kezpy::trace_line("create_py_module");
    PyObject *module = PyImport_ImportModule(module_name.c_str());
    kezpy::trace_line("create_py_module_finished");
    kezpy::trace_pointer(module);
    if (PyErr_Occurred()) print_error();
    return module;
}
