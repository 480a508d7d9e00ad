// Uses both headers the way a native module does: starts the interpreter,
// imports a module with the lock held, and stops it. The converters need a
// JVM; naming one here proves that convert.h compiles and links.
#include <kezpy/convert.h>
#include <kezpy/interpreter.h>

#include <cstdio>

int main() {
    auto *const converter = &ConvertPydictToJhmap;
    if (py_initialize() != 1) return 1;
    PyGILState_STATE lock = PyGILState_Ensure();
    PyObject *module = create_py_module("json");
    bool imported = module != nullptr;
    Py_XDECREF(module);
    PyGILState_Release(lock);
    if (py_finalize() != 0) return 2;
    std::printf("consumer: CPython %s, json %s, converter at %p\n", Py_GetVersion(),
                imported ? "imported" : "missing", reinterpret_cast<void *>(converter));
    return imported ? 0 : 3;
}
