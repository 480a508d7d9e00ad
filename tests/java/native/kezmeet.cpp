// An extension module made for isolated interpreters (multi-phase
// initialisation, declared safe with a lock per interpreter) whose meet()
// waits for other callers while holding its caller's interpreter lock: the
// callers all arrive only when their interpreters' locks are not one lock.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Shared by every interpreter of the process, on purpose.
std::atomic<long> arrivals{0};
std::atomic<bool> gave_up{false};

// meet(target): counts the caller in and waits, lock held, until `target`
// callers have arrived (True) or 10 s have passed (False; later callers then
// give up at once, so that a run that cannot meet ends soon).
PyObject *meet(PyObject *, PyObject *target_object) {
    long target = PyLong_AsLong(target_object);
    if (target == -1 && PyErr_Occurred()) return nullptr;
    ++arrivals;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrivals.load() < target) {
        if (gave_up.load() || std::chrono::steady_clock::now() > deadline) {
            gave_up = true;
            Py_RETURN_FALSE;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_RETURN_TRUE;
}

PyMethodDef methods[] = {
    {"meet", meet, METH_O, "Waits, holding the lock, for `target` callers in all."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#ifdef Py_mod_multiple_interpreters
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "kezmeet", "A multi-phase test module.", 0, methods,
    slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_kezmeet() { return PyModuleDef_Init(&definition); }
