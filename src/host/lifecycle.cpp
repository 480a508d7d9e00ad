// Start-up, query and shut-down of the embedded interpreter.
#include "kezpy/interpreter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../common/trace.h"
#include "lifecycle.h"
#include "search_path.h"
#include "standard_streams.h"

namespace {

// The initial thread state, made for the starting thread by the
// interpreter's start routine. Shut-down needs it when it runs on another
// thread (see py_finalize). It is read and written only by start-up and
// shut-down, under lifecycle_mutex, and by the interpreter's own exit hook,
// which forgets it however the interpreter was finalised.
PyThreadState *initial_state = nullptr;

// Serialises start-up and shut-down against each other (uses never take
// it): a second start-up that overlaps the first waits and then finds the
// interpreter running, a second shut-down finds it stopped.
std::mutex lifecycle_mutex;

// The Java API's calls in flight, and a bit that is set while no
// interpreter runs or a shut-down has begun (see enter_api_call). Calls only
// count with atomics; shut-down waits on api_calls_idle, which the last call
// to leave signals under api_calls_mutex, so that the signal is never lost.
// The condition variable is never destroyed: the process's exit (System.exit,
// SIGTERM, Runtime.halt) runs static destructors while a shut-down may wait
// on it, and glibc's pthread_cond_destroy waits for its waiters, for ever.
constexpr long api_calls_closed = 1L << 40;
std::atomic<long> api_calls{api_calls_closed};
std::atomic<unsigned long> generation{0};
std::mutex api_calls_mutex;
std::condition_variable &api_calls_idle = *new std::condition_variable;

// The API's calls that the calling thread is in (a call may nest: Python code
// that calls Java that calls Python). A shut-down from inside one would wait
// for itself.
thread_local int calls_of_this_thread = 0;

void leave_counted_call() noexcept {
    if (api_calls.fetch_sub(1) - 1 != api_calls_closed) return;
    // The last call in flight after a shut-down began.
    std::lock_guard<std::mutex> lock(api_calls_mutex);
    api_calls_idle.notify_all();
}

void close_api_calls() { api_calls.fetch_or(api_calls_closed); }

void open_api_calls() {
    generation.fetch_add(1);
    api_calls.fetch_and(~api_calls_closed);
}

// Closes the calls and waits until none is in flight. A call waiting for the
// lock that this thread holds could never leave, so the lock is released for
// the wait and taken back after it.
void wait_for_api_calls() {
    close_api_calls();
    if (api_calls.load() == api_calls_closed) return;
    PyThreadState *held = kezpy::calling_thread_holds_lock() ? PyEval_SaveThread() : nullptr;
    {
        std::unique_lock<std::mutex> lock(api_calls_mutex);
        api_calls_idle.wait(lock, [] { return api_calls.load() == api_calls_closed; });
    }
    if (held != nullptr) PyEval_RestoreThread(held);
}

// The API's kept thread states (see note_kept_state); only touched with the
// lock held. Never destroyed, as a thread may be in a call while the process
// exits.
std::vector<PyThreadState *> &kept_states = *new std::vector<PyThreadState *>;

// Runs however the interpreter is finalised, the library's shut-down or not.
void forget_initial_state() {
    initial_state = nullptr;
    kept_states.clear();
    close_api_calls();
}

// True from before the start routine runs until start-up has released the
// lock: Py_IsInitialized() is 1 long before that (site and sitecustomize run,
// and hand the lock to waiting threads, before the streams are set up and
// the statements run), so the query answers 0 meanwhile.
std::atomic<bool> starting_up{false};

// Marks a start-up for its length.
class start_up_scope {
public:
    start_up_scope() { starting_up.store(true); }
    start_up_scope(const start_up_scope &) = delete;
    start_up_scope &operator=(const start_up_scope &) = delete;
    ~start_up_scope() { starting_up.store(false); }
};

// A JVM opens this library, and so libpython, with RTLD_LOCAL. C extension
// modules (_json, _ctypes, numpy, ...) are not linked against libpython and
// expect its symbols in the global scope, so promote the already loaded
// library there. Nothing is loaded that is not loaded already.
void make_python_symbols_global() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&Py_IsInitialized), &info) == 0 ||
        info.dli_fname == nullptr)
        return;
    void *handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
    // The library stays loaded through this library's own dependency on it;
    // closing the handle only drops the count that dlopen added.
    if (handle != nullptr) dlclose(handle);
}

// The file of the interpreter that belongs to the libpython this library is
// linked with: <prefix>/bin/pythonX.Y, where <prefix> is the nearest folder
// above libpython that holds lib/pythonX.Y/os.py. Left to itself, an embedded
// interpreter derives its prefix from the first "python3" on PATH, which may
// be another build or version, and then imports that one's standard library.
// Empty when libpython's folder has no such layout; the interpreter then
// searches as it always does. PYTHONHOME, when set, still decides.
std::string own_program_name() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&Py_IsInitialized), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    char *library = realpath(info.dli_fname, nullptr);
    if (library == nullptr) return {};
    std::string folder(library);
    free(library);
    const std::string version =
        std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    for (std::string::size_type slash = folder.rfind('/'); slash != std::string::npos && slash > 0;
         slash = folder.rfind('/')) {
        folder.erase(slash);
        if (access((folder + "/lib/python" + version + "/os.py").c_str(), R_OK) == 0)
            return folder + "/bin/python" + version;
    }
    return {};
}

// Py_Initialize without the interpreter's signal handlers (the JVM owns
// SIGINT, SIGPIPE and SIGXFSZ, and processes launched from Java must not
// inherit an ignored SIGPIPE), without the fault handler, which would turn
// the SIGSEGV that the JVM uses for its own null checks into a crash, and
// with the program name of the interpreter that belongs to libpython. A
// failed start leaves Py_IsInitialized() at 0 instead of ending the process.
void start_interpreter() {
    const std::string program_name = own_program_name();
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
    if (!program_name.empty() && PyStatus_Exception(PyConfig_SetBytesString(
                                     &config, &config.program_name, program_name.c_str()))) {
        PyConfig_Clear(&config);
        return;
    }
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    (void)status;  // Py_IsInitialized() tells the caller what happened.
#else
    // 3.7's provisional configuration: the fields as Py_InitializeEx sets
    // them, but for the signal handlers, the fault handler (an explicit 0 is
    // not overridden by PYTHONFAULTHANDLER, so the handler is never armed),
    // the locale, and the program name.
    _PyCoreConfig config;
    std::memset(&config, 0, sizeof config);
    config.install_signal_handlers = 0;
    config.ignore_environment = -1;
    config.use_hash_seed = -1;
    config.coerce_c_locale = 0;
    config.faulthandler = 0;
    config.tracemalloc = -1;
    config.utf8_mode = -1;
    config.argc = -1;
    config.nmodule_search_path = -1;
    // The interpreter copies the configuration. Text allocated here through
    // Python's raw allocator could not be released safely afterwards, since
    // start-up may switch allocators (PYTHONMALLOC): the name stays in a
    // buffer of this function's own.
    std::wstring wide_program_name(program_name.size() + 1, L'\0');
    if (!program_name.empty() &&
        std::mbstowcs(&wide_program_name[0], program_name.c_str(), wide_program_name.size()) !=
            static_cast<std::size_t>(-1))
        config.program_name = &wide_program_name[0];
    _PyInitError status = _Py_InitializeFromConfig(&config);
    (void)status;  // Py_IsInitialized() tells the caller what happened.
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

#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
// Whether `state` is still one of the interpreter's thread states.
bool is_live_thread_state(PyThreadState *state) {
    PyInterpreterState *interpreter = PyThreadState_Get()->interp;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(interpreter); t != nullptr;
         t = PyThreadState_Next(t)) {
        if (t == state) return true;
    }
    return false;
}
#endif

// Start-up leaves the starting thread without a current thread state, and
// shut-down may come from any thread. What finalisation needs from the
// initial state differs by version; the two functions below keep the
// differences in one place.
//
// 3.14 and later finalise with a state of the calling thread's own: with the
// initial state attached to another thread while the starting thread lives,
// Py_FinalizeEx keeps 1.5 to 3 MB of the interpreter's memory at every cycle.
// Their PyGILState slot is a thread-local variable that outlives the
// interpreter (3.15), so a thread must not end start-up with a state bound
// to it: shut-down from another thread would free that state, and the
// starting thread's next PyGILState_Ensure would take the freed state and
// hang in it. So the starting thread moves to a state of its own, which it
// deletes as it releases the lock; the initial state stays unattached and
// unbound until finalisation clears it.
//
// 3.13 finalises with the initial state, whichever thread calls
// Py_FinalizeEx, and expects it to be that thread's current state (with any
// other it crashes). So the starting thread gets a state of its own to come
// back to, and the initial one stays unattached until shut-down attaches it
// to the calling thread. Making the new state current also binds it to the
// starting thread's PyGILState slot in place of the initial one.
//
// 3.9 to 3.12 wait at finalisation until the initial state is gone when
// another thread shuts down (threading._shutdown joins the thread that first
// imported threading, whose lock is released only when its state is
// deleted), so shut-down deletes it there. Deleting another thread's state
// can empty the calling thread's PyGILState slot; the calling thread then
// takes a fresh state, so that it holds the lock as PyGILState_Check sees it.
//
// 3.7 and 3.8 release that thread's lock themselves, and assert that it is
// still held: the initial state is left alone.

// Releases the lock that the starting thread holds with `initial`, leaving
// that thread with no current state.
void release_starting_thread(PyThreadState *initial) {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *own = PyThreadState_New(initial->interp);
    if (own != nullptr) {
        PyThreadState_Swap(own);
#if PY_VERSION_HEX >= 0x030E0000
        PyThreadState_Clear(own);
        PyThreadState_DeleteCurrent();  // releases the lock and empties the slot
#else
        PyEval_ReleaseThread(own);
#endif
        return;
    }
#endif
    PyEval_ReleaseThread(initial);
}

// Leaves the calling thread holding the lock with a current thread state,
// ready for Py_FinalizeEx. `initial` is the state start-up made, or null
// when the interpreter was started otherwise (a converter starting it).
void take_lock_for_finalization(PyThreadState *initial) {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
    if (initial != nullptr) {
        if (kezpy::calling_thread_holds_lock())
            PyThreadState_Swap(initial);
        else
            PyEval_RestoreThread(initial);
        return;
    }
#endif
    // The state PyGILState_Ensure returns is dropped: shut-down never
    // releases the lock.
    if (!kezpy::calling_thread_holds_lock()) (void)PyGILState_Ensure();
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000
    // The threads that keep a state for the Java API are alive and idle: the
    // one among them that imported threading first holds the same lock.
    std::vector<PyThreadState *> waited_for(kept_states);
    waited_for.push_back(initial);
    bool deleted = false;
    for (PyThreadState *state : waited_for) {
        if (state == nullptr || state == PyThreadState_Get() || !is_live_thread_state(state))
            continue;
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
        deleted = true;
    }
    if (deleted && !PyGILState_Check()) {
        (void)PyEval_SaveThread();
        (void)PyGILState_Ensure();
    }
#else
    (void)initial;
#endif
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

// CPython 3.11 (3.11.2, Debian 12's, at least; 3.11.7 no longer) reads the
// signal module's handlers in PyErr_SetInterrupt (_thread.interrupt_main)
// before anything has made them when the interpreter's own signal handlers
// are off, and crashes. Importing the module makes them; on 3.11 its import
// only reads the signals' dispositions and changes none.
void make_signal_handlers_known() {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    PyObject *signal_module = PyImport_ImportModule("_signal");
    if (signal_module == nullptr) PyErr_Clear();
    Py_XDECREF(signal_module);
#endif
}

// The library's start-up, whichever entry starts the interpreter; the caller
// holds lifecycle_mutex and no interpreter runs. Returns 1 with the lock
// released and the calling thread without a current state, or 0 as
// py_initialize documents.
int start_up_locked() {
    kezpy::configure_trace();
    start_up_scope marked;
    make_python_symbols_global();
    start_interpreter();
    if (!Py_IsInitialized()) return 0;
    name_own_executable();
    make_signal_handlers_known();
    kezpy::line_buffer_standard_streams();
    kezpy::redirect_standard_streams();

    kezpy::run_search_path_statements();

    if (!init_thread_support()) return 0;  // the calling thread keeps the lock

    initial_state = PyThreadState_Get();
    (void)Py_AtExit(forget_initial_state);
    release_starting_thread(initial_state);
    open_api_calls();
    return 1;
}

}  // namespace

// Whether the calling thread holds the lock, asked of the current thread
// state: PyGILState_Check answers 1 on every thread once a sub-interpreter
// has been made (3.9 to 3.12 stop checking then).
bool kezpy::calling_thread_holds_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;  // the calling thread's own
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;  // the calling thread's own
#else
    // The state of whichever thread holds the lock.
    PyThreadState *current = _PyThreadState_UncheckedGet();
    return current != nullptr && current->thread_id == PyThread_get_thread_ident();
#endif
}

bool kezpy::enter_api_call() noexcept {
    if ((api_calls.fetch_add(1) & api_calls_closed) == 0) {
        ++calls_of_this_thread;
        return true;
    }
    leave_counted_call();
    return false;
}

void kezpy::leave_api_call() noexcept {
    --calls_of_this_thread;
    leave_counted_call();
}

unsigned long kezpy::interpreter_generation() noexcept { return generation.load(); }

int kezpy::api_calls_of_this_thread() noexcept { return calls_of_this_thread; }

long kezpy::api_calls_in_flight() noexcept { return api_calls.load() & ~api_calls_closed; }

void kezpy::turn_api_calls_away() noexcept {
    if (Py_IsInitialized()) close_api_calls();
}

bool kezpy::join_api_calls_in_flight() noexcept {
    long calls = api_calls.load();
    while ((calls & ~api_calls_closed) > 0) {
        if (api_calls.compare_exchange_weak(calls, calls + 1)) {
            ++calls_of_this_thread;
            return true;
        }
    }
    return false;
}

PyThreadState *kezpy::initial_thread_state() noexcept { return initial_state; }

void kezpy::note_kept_state(PyThreadState *state) { kept_states.push_back(state); }

namespace {
std::atomic<void (*)()> before_finalize{nullptr};
}  // namespace

void kezpy::set_before_finalize(void (*hook)()) noexcept { before_finalize.store(hook); }

bool kezpy::in_main_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyInterpreterState_Get() == PyInterpreterState_Main();
#else
    return true;
#endif
}

void kezpy::forget_kept_state(PyThreadState *state) {
    for (PyThreadState *&kept : kept_states) {
        if (kept != state) continue;
        kept = kept_states.back();
        kept_states.pop_back();
        return;
    }
}

void kezpy::start_interpreter_if_stopped() {
    if (Py_IsInitialized()) return;
    {
        std::lock_guard<std::mutex> serialised(lifecycle_mutex);
        if (Py_IsInitialized() || start_up_locked() != 1) return;
    }
    // The converter's caller goes on holding the lock, with a state of its own.
    (void)PyGILState_Ensure();
}

extern "C" {

int py_initialize(void) {
    kezpy::trace_line("py_initialize");
    std::lock_guard<std::mutex> serialised(lifecycle_mutex);
    // Already running: the steps below would need the lock that this thread
    // does not hold, and would append KEZ_PKGS once more.
    if (Py_IsInitialized()) return 1;
    return start_up_locked();
}

int py_isInitialized(void) {
    const int running = Py_IsInitialized();
    // Read after the interpreter's own flag: a start-up that has set that one
    // has set starting_up before it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (running != 0 && starting_up.load()) return 0;
    return running;
}

int py_finalize(void) {
    kezpy::trace_line("py_finalize");
    std::lock_guard<std::mutex> serialised(lifecycle_mutex);
    if (!Py_IsInitialized()) {
        initial_state = nullptr;
        return 0;
    }
    if (calls_of_this_thread > 0) {
        std::fprintf(stderr, "kezpy: py_finalize (jniRelease) was called inside a call of the "
                             "Java API on the same thread, which it would wait for; the "
                             "interpreter keeps running\n");
        return -1;
    }
    // The Java API's calls end first: they use the initial state's
    // interpreter, and a call of theirs may be waiting for the lock.
    wait_for_api_calls();
    if (void (*hook)() = before_finalize.load()) {
        PyThreadState *held = kezpy::calling_thread_holds_lock() ? PyEval_SaveThread() : nullptr;
        hook();
        if (held != nullptr) PyEval_RestoreThread(held);
    }
    PyThreadState *initial = initial_state;
    initial_state = nullptr;

    take_lock_for_finalization(initial);
    kezpy::drop_search_path_statements();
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
