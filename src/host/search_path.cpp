#include "search_path.h"

#include <Python.h>

#include "../common/py_ref.h"
#include "error_report.h"
#include "lifecycle.h"

namespace kezpy {
namespace {

const char *const statements[] = {
    "import sys",
    "import os",
    "sdk_path = os.getenv('KEZ_PKGS')",
    "sys.path.append(sdk_path)",
};
constexpr int statement_count = sizeof statements / sizeof statements[0];
constexpr int append_statement = 3;

// The compiled statements of the running interpreter (new references), or
// null where not compiled yet. A code object belongs to the interpreter that
// made it: they are dropped before finalisation (drop_search_path_statements)
// or, when the interpreter was finalised without the library, forgotten by
// the exit hook, since they are gone with that interpreter.
PyObject *compiled[statement_count] = {};
// The names the membership check looks up, interned (new references of the
// same interpreter's, kept and dropped with the code).
enum { name_sys, name_sdk_path, name_path, name_builtins, name_count };
const char *const name_texts[name_count] = {"sys", "sdk_path", "path", "__builtins__"};
PyObject *names[name_count] = {};
bool exit_hook_registered = false;

void forget_compiled() {
    for (PyObject *&code : compiled) code = nullptr;
    for (PyObject *&name : names) name = nullptr;
    exit_hook_registered = false;
}

bool make_names() {
    for (int i = 0; i < name_count; ++i) {
        if (names[i] == nullptr) names[i] = PyUnicode_InternFromString(name_texts[i]);
        if (names[i] == nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether `sys.path` of the namespace already holds its `sdk_path`. Any
// failure to tell (a name unbound, a comparison that raises) answers no, so
// that the statement runs and reports what is wrong itself.
bool search_path_holds_sdk_path(PyObject *globals) {
    if (!make_names()) return false;
    PyObject *sys = PyDict_GetItem(globals, names[name_sys]);            // borrowed
    PyObject *sdk_path = PyDict_GetItem(globals, names[name_sdk_path]);  // borrowed
    if (sys == nullptr || sdk_path == nullptr) return false;
    py_ref path = py_ref::steal(PyObject_GetAttr(sys, names[name_path]));
    int holds = path ? PySequence_Contains(path.get(), sdk_path) : -1;
    if (holds < 0) PyErr_Clear();
    return holds == 1;
}

// A __main__ that Python code took out of sys.modules is made anew by
// PyImport_AddModule, and one that it put there may be any module: neither
// has __builtins__. CPython 3.10 and later run code in such globals with the
// interpreter's builtins; 3.7 to 3.9 with builtins of None alone, where every
// import fails. The globals get the interpreter's builtins, as the original
// __main__ has them. Failing that (no memory), the statements report what
// fails themselves.
void give_builtins(PyObject *globals) {
    if (!make_names()) return;
    if (PyDict_GetItem(globals, names[name_builtins]) != nullptr) return;
    if (PyDict_SetItem(globals, names[name_builtins], PyEval_GetBuiltins()) != 0) PyErr_Clear();
}

}  // namespace

namespace {

// The statements in an isolated interpreter of a pool: compiled at each run,
// with no object of the main interpreter's.
void run_uncached(PyObject *globals) {
    for (int i = 0; i < statement_count; ++i) {
        if (i == append_statement) {
            PyObject *sys = PyDict_GetItemString(globals, "sys");            // borrowed
            PyObject *sdk_path = PyDict_GetItemString(globals, "sdk_path");  // borrowed
            py_ref path = py_ref::steal(sys != nullptr ? PyObject_GetAttrString(sys, "path") : nullptr);
            const int holds = path && sdk_path != nullptr ? PySequence_Contains(path.get(), sdk_path) : -1;
            PyErr_Clear();
            if (holds == 1) continue;
        }
        py_ref result =
            py_ref::steal(PyRun_String(statements[i], Py_file_input, globals, globals));
        if (!result) print_and_clear_error();
    }
}

}  // namespace

void run_search_path_statements() {
    PyObject *main = PyImport_AddModule("__main__");  // borrowed
    if (main == nullptr) {
        print_and_clear_error();
        return;
    }
    PyObject *globals = PyModule_GetDict(main);  // borrowed
    if (!in_main_interpreter()) {
        run_uncached(globals);
        return;
    }
    give_builtins(globals);
    if (!exit_hook_registered) exit_hook_registered = Py_AtExit(forget_compiled) == 0;
    for (int i = 0; i < statement_count; ++i) {
        if (compiled[i] == nullptr) {
            compiled[i] = Py_CompileString(statements[i], "<string>", Py_file_input);
            if (compiled[i] == nullptr) {
                print_and_clear_error();
                continue;
            }
        }
        if (i == append_statement && search_path_holds_sdk_path(globals)) continue;
        py_ref result = py_ref::steal(PyEval_EvalCode(compiled[i], globals, globals));
        if (!result) print_and_clear_error();
    }
}

void drop_search_path_statements() {
    for (PyObject *&code : compiled) Py_CLEAR(code);
    for (PyObject *&name : names) Py_CLEAR(name);
}

}  // namespace kezpy
