// Start-up, query and shut-down of the embedded interpreter.
#include "kezpy/interpreter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "../common/trace.h"
#include "search_path.h"
#include "start.h"

namespace {

// The thread state that start-up detached from the starting thread. It is
// kept only so that a shut-down from another thread can delete it (see
// py_finalize); it is read and written only by start-up and shut-down, which
// never overlap.
PyThreadState *startup_state = nullptr;

// A JVM opens this library, and so libpython, with RTLD_LOCAL. C extension
// modules (_json, _ctypes, numpy, ...) are not linked against libpython and
// expect its symbols in the global scope, so promote the already loaded
// library there. Nothing is loaded that is not loaded already.
void make_python_symbols_global() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&Py_IsInitialized), &info) == 0 || info.dli_fname == nullptr)
        return;
    void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    // The library stays loaded through this library's own dependency on it;
    // closing the handle only drops the count that dlopen added.
    if (handle != nullptr) dlclose(handle);
}

// Py_Initialize without the interpreter's signal handlers (the JVM owns
// SIGINT, SIGPIPE and SIGXFSZ, and processes launched from Java must not
// inherit an ignored SIGPIPE) and without the fault handler, which would turn
// the SIGSEGV that the JVM uses for its own null checks into a crash.
void start_interpreter() {
#if PY_VERSION_HEX >= 0x03080000
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    // Leave the host's locale environment alone.
    preconfig.coerce_c_locale = 0;
    preconfig.coerce_c_locale_warn = 0;
    preconfig.parse_argv = 0;
    if (PyStatus_Exception(Py_PreInitialize(&preconfig))) return;

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    config.configure_c_stdio = 0;
    config.install_signal_handlers = 0;
    config.faulthandler = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    (void)status;  // Py_IsInitialized() tells the caller what happened.
#else
    Py_InitializeEx(0);
    if (!Py_IsInitialized()) return;
    // Before 3.8 PYTHONFAULTHANDLER arms the handler inside Py_InitializeEx;
    // give the JVM its handlers back at once.
    PyObject *faulthandler = PyImport_ImportModule("faulthandler");
    if (faulthandler != nullptr) {
        PyObject *result = PyObject_CallMethod(faulthandler, "disable", nullptr);
        Py_XDECREF(result);
        Py_DECREF(faulthandler);
    }
    PyErr_Clear();
#endif
}

// PyEval_InitThreads and PyEval_ThreadsInitialized are deprecated since 3.9
// and removed in 3.13; since 3.7 the start routine creates the lock anyway.
int init_thread_support() {
#if PY_VERSION_HEX < 0x030D0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    PyEval_InitThreads();
    return PyEval_ThreadsInitialized();
#pragma GCC diagnostic pop
#else
    return 1;
#endif
}

// Whether `state` is still one of the interpreter's thread states.
bool is_live_thread_state(PyThreadState *state) {
    PyInterpreterState *interpreter = PyThreadState_Get()->interp;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(interpreter); t != nullptr;
         t = PyThreadState_Next(t)) {
        if (t == state) return true;
    }
    return false;
}

// An embedded interpreter takes sys.executable from the first "python3" on
// PATH, which may be another build or version; multiprocessing and code that
// runs sys.executable would start that one. Name the interpreter installed
// with this one instead (<base_exec_prefix>/bin/pythonX.Y, else pythonX),
// when it exists; otherwise leave sys.executable as Python found it.
void name_own_executable() {
    PyObject *prefix = PySys_GetObject("base_exec_prefix");  // borrowed
    if (prefix == nullptr || !PyUnicode_Check(prefix)) return;
    const char *prefix_text = PyUnicode_AsUTF8(prefix);
    if (prefix_text == nullptr) {
        PyErr_Clear();
        return;
    }
    const std::string bin = std::string(prefix_text) + "/bin/python";
    const std::string candidates[] = {
        bin + std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION),
        bin + std::to_string(PY_MAJOR_VERSION),
    };
    for (const std::string &candidate : candidates) {
        if (access(candidate.c_str(), X_OK) != 0) continue;
        PyObject *path = PyUnicode_DecodeFSDefault(candidate.c_str());
        if (path == nullptr) break;
        PySys_SetObject("executable", path);
        PySys_SetObject("_base_executable", path);
        Py_DECREF(path);
        break;
    }
    PyErr_Clear();
}

}  // namespace

void kezpy::start_interpreter_if_stopped() {
    if (Py_IsInitialized()) return;
    make_python_symbols_global();
    start_interpreter();
    if (Py_IsInitialized()) name_own_executable();
}

extern "C" {

int py_initialize(void) {
    kezpy::trace_line("py_initialize");
    // Already running: the steps below would need the lock that this thread
    // does not hold, and would append KEZ_PKGS once more.
    if (Py_IsInitialized()) return 1;

    kezpy::start_interpreter_if_stopped();
    if (!Py_IsInitialized()) return 0;

    kezpy::run_search_path_statements();

    if (!init_thread_support()) return 0;  // the calling thread keeps the lock

    startup_state = PyThreadState_Get();
    PyEval_ReleaseThread(startup_state);
    return 1;
}

int py_isInitialized(void) { return Py_IsInitialized(); }

int py_finalize(void) {
    kezpy::trace_line("py_finalize");
    PyThreadState *parked = startup_state;
    startup_state = nullptr;
    if (!Py_IsInitialized()) return 0;

    // The state PyGILState_Ensure returns is dropped: shut-down never
    // releases the lock.
    if (!PyGILState_Check()) (void)PyGILState_Ensure();

    // Py_FinalizeEx waits, in threading._shutdown, until the thread state of
    // the thread that first imported `threading` is deleted. When that is the
    // state start-up parked and another thread shuts down, nothing would ever
    // delete it, so delete it here; its thread runs no Python any more.
    if (parked != nullptr && parked != PyThreadState_Get() && is_live_thread_state(parked)) {
        PyThreadState_Clear(parked);
        PyThreadState_Delete(parked);
    }
    return Py_FinalizeEx();
}

JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniInit(JNIEnv *, jclass) {
    return py_initialize();
}

JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniIsInit(JNIEnv *, jclass) {
    return py_isInitialized();
}

JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniRelease(JNIEnv *, jclass) {
    return py_finalize();
}

}  // extern "C"
