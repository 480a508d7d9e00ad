// Module import for the application's native modules.
#include "kezpy/interpreter.h"

#include "../common/saved_error.h"
#include "../common/trace.h"
#include "error_report.h"
#include "search_path.h"

// By value, as the exported signature says.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
extern "C" PyObject *create_py_module(std::string module_name) {
    // An error the caller left set is put aside for the call and set again
    // on return: the statements and the import run without it, and what
    // they raise is printed and cleared before it comes back.
    kezpy::saved_python_error callers_error;
    kezpy::run_search_path_statements();
    kezpy::trace_line("create_py_module");
    PyObject *module = PyImport_ImportModule(module_name.c_str());
    kezpy::trace_line("create_py_module_finished");
    kezpy::trace_pointer(module);
    if (PyErr_Occurred()) kezpy::print_and_clear_error();
    return module;
}
