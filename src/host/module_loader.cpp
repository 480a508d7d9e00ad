// Module import for the application's native modules.
#include "kezpy/interpreter.h"

#include "../common/py_ref.h"
#include "../common/trace.h"
#include "search_path.h"

namespace {

// Prints and clears the pending error the way PyErr_Print does, without its
// handling of SystemExit, which would end the host process.
void print_system_exit() {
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

    PyObject *hook = PySys_GetObject("excepthook");  // borrowed
    if (hook != nullptr) {
        kezpy::py_ref result = kezpy::py_ref::steal(PyObject_CallFunctionObjArgs(
            hook, type != nullptr ? type : none, value != nullptr ? value : none,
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
    if (PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit))
            print_system_exit();
        else
            PyErr_Print();
    }
    return module;
}
