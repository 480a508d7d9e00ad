// Module import for the application's native modules and the Java API.
#include "module_loader.h"

#include "kezpy/interpreter.h"

#include "../common/saved_error.h"
#include "../common/trace.h"
#include "error_report.h"
#include "search_path.h"

namespace {

// The statements, then `import` between the trace lines.
template <typename Import>
PyObject *traced_import(Import import) {
    kezpy::run_search_path_statements();
    kezpy::trace_line("create_py_module");
    PyObject *module = import();
    kezpy::trace_line("create_py_module_finished");
    kezpy::trace_pointer(module);
    return module;
}

}  // namespace

PyObject *kezpy::import_module(PyObject *name) {
    return traced_import([name] { return PyImport_Import(name); });
}

// By value, as the exported signature says.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
extern "C" PyObject *create_py_module(std::string module_name) {
    // An error the caller left set is put aside for the call and set again
    // on return: the statements and the import run without it, and what
    // they raise is printed and cleared before it comes back.
    kezpy::saved_python_error callers_error;
    PyObject *module =
        traced_import([&module_name] { return PyImport_ImportModule(module_name.c_str()); });
    if (PyErr_Occurred()) kezpy::print_and_clear_error();
    return module;
}
