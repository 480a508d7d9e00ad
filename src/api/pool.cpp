// The natives of PythonPool: isolated interpreters, each with its own lock
// (CPython 3.12 and later), each living on a native thread of its own that
// calls are handed to.
//
// Why a thread per interpreter rather than the caller's thread: attaching a
// thread state makes it the one that the thread's PyGILState slot names
// (CPython 3.12 and later). A Java thread that had run a pool call would
// then find the pool interpreter's state in that slot, and its next
// PyGILState_Ensure (the API's own call path, the application's native
// modules, any extension) would run main-interpreter code in the pool
// interpreter; and a state deleted by the pool's close on another thread
// would leave the slot dangling. On a thread of its own, an interpreter's one
// state is made, used and deleted by that thread alone, and no Java thread
// ever holds a state of a pool interpreter.
//
// Every Python object a pool interpreter uses is made in it: the arguments
// are converted, and the result converted back, on its thread under its
// lock. What the conversions share is JVM-wide (the classes and ids).
#include "pool.h"

#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "../host/module_loader.h"
#include "../host/standard_streams.h"
#include "errors.h"
#include "java_ids.h"
#include "java_threads.h"
#include "values.h"

namespace {

using kezpy::local_ref;
using kezpy::py_ref;

constexpr bool pools_are_parallel = PY_VERSION_HEX >= 0x030C0000;

// One request handed to an interpreter's thread. A call's values travel in
// one Object[] of the caller's, {function, arguments, keyword pairs,
// answer}, of which the job holds a global reference: the thread reads the
// values from it and writes the answer (the result, or the exception to
// throw) into it. One global reference per call: the JVM's table of them
// takes a lock, and made per value it capped the pool's short calls at four
// threads' worth.
struct job {
    enum { import, call } kind = call;
    std::string module;
    jobject request = nullptr;     // a call's Object[4], a global reference
    bool failed = false;           // the answer is an exception
    jthrowable thrown = nullptr;   // an import's exception, a global reference
    std::atomic<bool> done{false};
};

enum request_slot : jsize { slot_function, slot_arguments, slot_keyword_pairs, slot_answer,
                            request_length };

struct member {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;      // the thread: a job, or stop
    std::condition_variable finished;  // the callers: a job is done
    std::deque<job *> queue;
    std::atomic<long> queued{0};  // the queue's length, read without the mutex
    bool stopping = false;
    // Start-up: ready once the interpreter runs (or failed, with why).
    bool started = false;
    std::string failure;
    // The modules imported into this interpreter (new references), touched
    // only by its thread with its lock held.
    std::unordered_map<std::string, PyObject *> modules;
};

struct pool {
    std::mutex mutex;
    std::condition_variable idle;
    long in_flight = 0;
    bool closed = false;  // no new calls
    bool ended = false;   // the interpreters are being ended, or are gone
    bool gone = false;    // the interpreters are gone
    std::atomic<unsigned> next_binding{0};
    std::vector<std::unique_ptr<member>> members;
};

// Every pool that is not ended, so that a shut-down ends them first. Pools
// themselves are never freed: a Java PythonPool holds the address, and a call
// on a closed pool must find it saying so. What they hold (interpreters,
// threads, modules) goes when they end.
std::mutex pools_mutex;
std::vector<pool *> &live_pools = *new std::vector<pool *>;

// Takes `owner` out of live_pools, where it still is.
void forget_live(pool *owner) {
    std::lock_guard<std::mutex> lock(pools_mutex);
    for (pool *&live : live_pools) {
        if (live != owner) continue;
        live = live_pools.back();
        live_pools.pop_back();
        return;
    }
}

// The interpreter of `owner` that the calling thread is bound to: the same
// for all of its calls, given in turn at its first.
member *bound_member(pool *owner) {
    thread_local std::vector<std::pair<const pool *, int>> bindings;
    for (const auto &binding : bindings)
        if (binding.first == owner) return owner->members[std::size_t(binding.second)].get();
    const int index = int(owner->next_binding.fetch_add(1) % owner->members.size());
    bindings.emplace_back(owner, index);
    return owner->members[std::size_t(index)].get();
}

// How long each side of a hand-off looks for the other before it sleeps on
// a condition variable: a wake-up from that sleep costs tens of
// microseconds, a call of a few. First with the processor's pause hint, then
// yielding it to other threads.
// The interpreter's thread looks for the next call for longer than a caller
// looks for its answer: with as many callers as interpreters, a spinning
// caller takes a processor from an interpreter's thread. Measured on 15
// cores with 16 threads, longer caller spins lost a quarter of the
// throughput; shorter worker spins doubled a lone caller's time per call.
[[maybe_unused]] constexpr std::chrono::microseconds worker_spin{20}, worker_yield{200};
constexpr std::chrono::microseconds caller_spin{5}, caller_yield{5};
// While callers and the interpreters' threads together need fewer
// processors than the machine has, a caller looks for its answer for as
// long as an interpreter's thread looks for work: a wake-up (20 to 25 us on
// a virtual machine) would otherwise come with every call longer than the
// short spin.
constexpr std::chrono::microseconds roomy_caller_spin{20}, roomy_caller_yield{200};
std::atomic<long> callers_waiting{0};
const long processors = [] {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? long(count) : 1L;
}();

// Whether `ready()` became true within the spin and yield times.
template <typename Ready>
bool ready_soon(Ready ready, std::chrono::microseconds spin_time,
                std::chrono::microseconds yield_time) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 63) != 63) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent > yield_time) return false;
        if (spent > spin_time) std::this_thread::yield();
    }
}

// --- on an interpreter's thread ------------------------------------------

// An ImportError of a module that an isolated interpreter cannot load, as
// one that says what to do.
[[maybe_unused]] void explain_import_error(const std::string &module) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    py_ref owned_type = py_ref::steal(type), owned_value = py_ref::steal(value),
           owned_traceback = py_ref::steal(traceback);
    py_ref text = py_ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    if (!text) PyErr_Clear();
    PyErr_Format(PyExc_ImportError,
                 "the module '%s' cannot be imported into an isolated interpreter of the pool "
                 "(%S); import it with PythonModule, on the main interpreter, instead",
                 module.c_str(), text ? text.get() : Py_None);
}

// The pool's imports go one interpreter at a time: interpreters that import
// a single-phase extension module at once (to be refused) were seen to
// corrupt the heap, on CPython 3.12 with a module of the tests' and on 3.13
// with numpy 2.2 ("free(): invalid pointer").
std::mutex import_mutex;
constexpr bool imports_one_at_a_time = true;

[[maybe_unused]] void run_job(JNIEnv *env, member *self, job *work) {
    kezpy::local_frame frame(env, 32);
    if (!frame.pushed()) {
        env->ExceptionClear();
        return;
    }
    if (work->kind == job::import) {
        py_ref name = py_ref::steal(PyUnicode_FromString(work->module.c_str()));
        std::unique_lock<std::mutex> one_at_a_time(import_mutex, std::defer_lock);
        if (imports_one_at_a_time) one_at_a_time.lock();
        py_ref module = py_ref::steal(name ? kezpy::import_module(name.get()) : nullptr);
        if (one_at_a_time.owns_lock()) one_at_a_time.unlock();
        if (!module) {
            explain_import_error(work->module);
            kezpy::api::throw_python_error(env);
        } else {
            PyObject *&slot = self->modules[work->module];
            Py_XSETREF(slot, module.release());
        }
    } else {
        auto found = self->modules.find(work->module);
        if (found == self->modules.end()) {
            kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                                  "the module is not imported into this interpreter of the pool");
        } else {
            auto request = static_cast<jobjectArray>(work->request);
            local_ref<jstring> function_name(
                env, static_cast<jstring>(env->GetObjectArrayElement(request, slot_function)));
            local_ref<jobjectArray> positional(env, static_cast<jobjectArray>(env->GetObjectArrayElement(
                                                        request, slot_arguments)));
            local_ref<jobjectArray> pairs(env, static_cast<jobjectArray>(env->GetObjectArrayElement(
                                                   request, slot_keyword_pairs)));
            py_ref name = py_ref::steal(function_name
                                            ? kezpy::python_string(env, function_name.get())
                                            : nullptr);
            py_ref function =
                py_ref::steal(name ? PyObject_GetAttr(found->second, name.get()) : nullptr);
            PyObject *arguments = nullptr, *keywords = nullptr;
            if (!function) {
                kezpy::api::throw_python_error(env);
            } else if (kezpy::api::call_arguments(env, positional.get(), pairs.get(), &arguments,
                                                  &keywords)) {
                py_ref tuple = py_ref::steal(arguments), dict = py_ref::steal(keywords);
                py_ref result =
                    py_ref::steal(PyObject_Call(function.get(), tuple.get(), dict.get()));
                jobject converted = nullptr;
                if (!result) {
                    kezpy::api::throw_python_error(env);
                } else if (kezpy::api::java_of(env, result.get(), "the result of the call",
                                               &converted)) {
                    local_ref<jobject> answer(env, converted);
                    env->SetObjectArrayElement(request, slot_answer, answer.get());
                }
            }
        }
    }
    PyErr_Clear();
    if (env->ExceptionCheck()) {
        local_ref<jthrowable> thrown(env, env->ExceptionOccurred());
        env->ExceptionClear();
        work->failed = true;
        if (work->request != nullptr) {
            env->SetObjectArrayElement(static_cast<jobjectArray>(work->request), slot_answer,
                                       thrown.get());
            if (env->ExceptionCheck()) env->ExceptionClear();  // an array of the right size
        } else {
            work->thrown = static_cast<jthrowable>(env->NewGlobalRef(thrown.get()));
        }
    }
}

[[maybe_unused]] PyInterpreterState *main_interpreter() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyInterpreterState_Main();
#else
    return nullptr;
#endif
}

// Put first on each pool interpreter's sys.meta_path: numpy is refused
// before any of its code runs. Its extension cannot load in an isolated
// interpreter anyway, and its failed start in one (CPython 3.13, numpy 2.2)
// made the next interpreter's attempt free an invalid pointer.
[[maybe_unused]] const char *const refused_modules_statements =
    "import sys\n"
    "class _KezpyRefusedModules:\n"
    "    names = ('numpy',)\n"
    "    @classmethod\n"
    "    def find_spec(cls, name, path=None, target=None):\n"
    "        if name.partition('.')[0] in cls.names:\n"
    "            raise ImportError('module %s does not support loading in subinterpreters' % name,\n"
    "                              name=name)\n"
    "        return None\n"
    "sys.meta_path.insert(0, _KezpyRefusedModules)\n"
    "del _KezpyRefusedModules\n";

// Interpreters start one at a time, across all pools: CPython 3.12 and 3.13
// were seen to corrupt the heap (PYTHONMALLOC=debug) and to fail to import
// their encodings when isolated interpreters start at once. Taken before the
// main interpreter's lock, which the start takes and gives up.
[[maybe_unused]] std::mutex creation_mutex;

// The life of one interpreter of the pool, on its own thread.
void serve(member *self) {
    JNIEnv *env = kezpy::api::this_thread_env();
    auto started = [self](const char *failure) {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->started = true;
        if (failure != nullptr) self->failure = failure;
        self->finished.notify_all();
    };
    if (env == nullptr) {
        started("the JVM refused to attach the interpreter's thread");
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    // A state of this thread's own in the main interpreter, for making the
    // interpreter and, at the end, nothing else.
    PyThreadState *main_state = PyThreadState_New(main_interpreter());
    std::unique_lock<std::mutex> creating(creation_mutex);
    PyEval_RestoreThread(main_state);
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 1;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 1;
    config.gil = PyInterpreterConfig_OWN_GIL;
    PyThreadState *own = nullptr;
    const PyStatus status = Py_NewInterpreterFromConfig(&own, &config);
    creating.unlock();
    if (PyStatus_Exception(status) || own == nullptr) {
        // The main interpreter's state is current again, with its lock.
        PyThreadState_Clear(main_state);
        PyThreadState_DeleteCurrent();
        started(status.err_msg != nullptr ? status.err_msg : "Py_NewInterpreterFromConfig failed");
        return;
    }
    // The new interpreter's lock is held, the main one's released.
    kezpy::line_buffer_standard_streams();
    {
        py_ref globals = py_ref::steal(PyDict_New());
        if (globals) PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        py_ref done = py_ref::steal(
            globals ? PyRun_String(refused_modules_statements, Py_file_input, globals.get(),
                                   globals.get())
                    : nullptr);
        if (!done) PyErr_Print();
    }
    (void)PyEval_SaveThread();
    started(nullptr);
    for (;;) {
        job *work = nullptr;
        (void)ready_soon([self] { return self->queued.load(std::memory_order_acquire) > 0; },
                         worker_spin, worker_yield);
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->wake.wait(lock, [self] { return self->stopping || !self->queue.empty(); });
            if (self->queue.empty()) break;  // stopping, with nothing left
            work = self->queue.front();
            self->queue.pop_front();
            self->queued.fetch_sub(1, std::memory_order_relaxed);
        }
        PyEval_RestoreThread(own);
        run_job(env, self, work);
        (void)PyEval_SaveThread();
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            work->done.store(true, std::memory_order_release);
        }
        self->finished.notify_all();
    }
    PyEval_RestoreThread(own);
    for (auto &module : self->modules) Py_CLEAR(module.second);
    self->modules.clear();
    // Joins the threads that Python code started in it, then ends it.
    Py_EndInterpreter(own);
    PyEval_RestoreThread(main_state);
    PyThreadState_Clear(main_state);
    PyThreadState_DeleteCurrent();
#else
    (void)env;
    started("isolated interpreters need CPython 3.12 or later");
#endif
}

// --- on the caller's thread ----------------------------------------------

// Hands `work` to `target` and waits for its answer.
void hand_over(member *target, job *work) {
    {
        std::lock_guard<std::mutex> lock(target->mutex);
        target->queue.push_back(work);
        target->queued.fetch_add(1, std::memory_order_release);
    }
    target->wake.notify_one();
    // Each waiting caller and its interpreter's thread want a processor.
    const bool roomy = 2 * (callers_waiting.fetch_add(1, std::memory_order_relaxed) + 1) <= processors;
    const bool answered =
        ready_soon([work] { return work->done.load(std::memory_order_acquire); },
                   roomy ? roomy_caller_spin : caller_spin, roomy ? roomy_caller_yield : caller_yield);
    callers_waiting.fetch_sub(1, std::memory_order_relaxed);
    if (answered) return;
    std::unique_lock<std::mutex> lock(target->mutex);
    target->finished.wait(lock, [work] { return work->done.load(std::memory_order_acquire); });
}

// Ends `owner`'s interpreters once its calls in flight have returned. False
// when it had ended already.
bool end_pool(pool *owner) {
    std::vector<std::unique_ptr<member>> members;
    {
        std::unique_lock<std::mutex> lock(owner->mutex);
        owner->closed = true;
        owner->idle.wait(lock, [owner] { return owner->in_flight == 0; });
        if (owner->ended) {
            // Another thread ends them (close() beside the shut-down): both
            // return once they are gone.
            owner->idle.wait(lock, [owner] { return owner->gone; });
            return false;
        }
        owner->ended = true;
        members.swap(owner->members);
    }
    for (auto &m : members) {
        {
            std::lock_guard<std::mutex> lock(m->mutex);
            m->stopping = true;
        }
        m->wake.notify_one();
    }
    for (auto &m : members)
        if (m->thread.joinable()) m->thread.join();
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        owner->gone = true;
    }
    owner->idle.notify_all();
    forget_live(owner);
    return true;
}

pool *as_pool(jlong handle) { return reinterpret_cast<pool *>(static_cast<std::intptr_t>(handle)); }

// Throws an import job's exception, and deletes its global reference.
// Only the first failure is thrown.
void throw_import_failure(JNIEnv *env, job *work) {
    if (!env->ExceptionCheck()) {
        local_ref<jthrowable> thrown(env, static_cast<jthrowable>(env->NewLocalRef(work->thrown)));
        if (thrown) env->Throw(thrown.get());
    }
    env->DeleteGlobalRef(work->thrown);
    work->thrown = nullptr;
}

// java.lang.Object, for the requests' arrays (a global reference).
jclass object_class(JNIEnv *env) {
    static jclass made = nullptr;  // set once, under no lock: every writer stores the same class
    if (made == nullptr) {
        jclass found = nullptr;
        if (!kezpy::api::global_class(env, "java/lang/Object", &found)) return nullptr;
        made = found;
    }
    return made;
}

// Makes a call's request, hands it to the calling thread's interpreter and
// gives its answer: a new local reference, or null with the exception
// thrown.
jobject call_on_pool(JNIEnv *env, pool *owner, const std::string &module, jstring function,
                     jobjectArray arguments, jobjectArray keyword_pairs) {
    jclass object = object_class(env);
    if (object == nullptr) return nullptr;
    local_ref<jobjectArray> request(env, env->NewObjectArray(request_length, object, nullptr));
    if (!request) return nullptr;
    env->SetObjectArrayElement(request.get(), slot_function, function);
    env->SetObjectArrayElement(request.get(), slot_arguments, arguments);
    env->SetObjectArrayElement(request.get(), slot_keyword_pairs, keyword_pairs);
    if (env->ExceptionCheck()) return nullptr;
    job work;
    work.kind = job::call;
    work.module = module;
    work.request = env->NewGlobalRef(request.get());
    if (work.request == nullptr) {
        if (!env->ExceptionCheck())
            kezpy::api::throw_new(env, "java/lang/OutOfMemoryError", "no global reference");
        return nullptr;
    }
    hand_over(bound_member(owner), &work);
    env->DeleteGlobalRef(work.request);
    jobject answer = env->GetObjectArrayElement(request.get(), slot_answer);
    if (env->ExceptionCheck()) return nullptr;
    if (!work.failed) return answer;
    local_ref<jthrowable> thrown(env, static_cast<jthrowable>(answer));
    if (thrown) env->Throw(thrown.get());
    return nullptr;
}

// Counts a call in, or throws IllegalStateException when the pool is closed.
bool enter(JNIEnv *env, pool *owner) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (owner->closed) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              "the pool is closed (by close(), or by the interpreter's "
                              "shut-down)");
        return false;
    }
    ++owner->in_flight;
    return true;
}

void leave(pool *owner) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (--owner->in_flight == 0) owner->idle.notify_all();
}

}  // namespace

void kezpy::api::end_all_pools() {
    for (;;) {
        pool *owner = nullptr;
        {
            std::lock_guard<std::mutex> lock(pools_mutex);
            if (live_pools.empty()) return;
            owner = live_pools.back();
        }
        if (!end_pool(owner)) forget_live(owner);
    }
}

extern "C" {

JNIEXPORT jboolean JNICALL Java_ulvo_kez_python_PythonPool_parallel(JNIEnv *, jclass) {
    return pools_are_parallel ? JNI_TRUE : JNI_FALSE;
}

// A new pool's address, 0 where pools make their calls on the main
// interpreter (before CPython 3.12).
JNIEXPORT jlong JNICALL Java_ulvo_kez_python_PythonPool_make(JNIEnv *env, jclass, jint size) {
    if (kezpy::api::ids(env) == nullptr) return 0;
    // Counted as a call of the API, so that a shut-down waits for the
    // interpreters to start (and then ends them).
    if (!kezpy::enter_api_call()) {
        kezpy::api::throw_stopped(env);
        return 0;
    }
    if (!pools_are_parallel) {
        kezpy::leave_api_call();
        return 0;
    }
    kezpy::api::remember_java_vm(env);
    kezpy::set_before_finalize(kezpy::api::end_all_pools);
    auto *made = new pool;
    for (int i = 0; i < size; ++i) made->members.push_back(std::make_unique<member>());
    {
        std::lock_guard<std::mutex> lock(pools_mutex);
        live_pools.push_back(made);
    }
    std::string failure;
    for (auto &m : made->members) {
        member *self = m.get();
        try {
            self->thread = std::thread(serve, self);
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->started = true;
            self->failure = "no thread could be started for the interpreter";
        }
    }
    for (auto &m : made->members) {
        std::unique_lock<std::mutex> lock(m->mutex);
        m->finished.wait(lock, [&m] { return m->started; });
        if (!m->failure.empty() && failure.empty()) failure = m->failure;
    }
    kezpy::leave_api_call();
    if (!failure.empty()) {
        (void)end_pool(made);
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              ("an interpreter of the pool could not be made: " + failure).c_str());
        return 0;
    }
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(made));
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonPool_run(JNIEnv *env, jclass, jlong handle,
                                                             jint kind, jstring module,
                                                             jstring function,
                                                             jobjectArray arguments,
                                                             jobjectArray keyword_pairs) {
    pool *owner = as_pool(handle);
    if (kezpy::api::ids(env) == nullptr || !enter(env, owner)) return nullptr;
    std::string module_name;
    {
        const char *chars = env->GetStringUTFChars(module, nullptr);
        if (chars == nullptr) {
            leave(owner);
            return nullptr;
        }
        module_name = chars;
        env->ReleaseStringUTFChars(module, chars);
    }
    jobject answer = nullptr;
    if (kind == 0) {
        // Into every interpreter, at once; the first failure is thrown.
        std::vector<job> jobs(owner->members.size());
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].kind = job::import;
            jobs[i].module = module_name;
            member *target = owner->members[i].get();
            std::lock_guard<std::mutex> lock(target->mutex);
            target->queue.push_back(&jobs[i]);
            target->queued.fetch_add(1, std::memory_order_release);
            target->wake.notify_one();
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            member *target = owner->members[i].get();
            std::unique_lock<std::mutex> lock(target->mutex);
            target->finished.wait(lock, [&jobs, i] { return jobs[i].done.load(); });
        }
        for (job &done : jobs)
            if (done.thrown != nullptr) throw_import_failure(env, &done);
    } else {
        answer = call_on_pool(env, owner, module_name, function, arguments, keyword_pairs);
    }
    leave(owner);
    return answer;
}

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonPool_end(JNIEnv *, jclass, jlong handle) {
    (void)end_pool(as_pool(handle));
}

}  // extern "C"
