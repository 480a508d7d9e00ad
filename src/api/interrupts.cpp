#include "interrupts.h"

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../host/lifecycle.h"

namespace {

using kezpy::py_ref;

// The threads (by PyThread_get_thread_ident) whose outermost call was
// interrupted, until that call ends: `raised` once its Python code has
// raised the exception (kezpy.Interrupted was made), so that code that
// swallows it sleeps again. Guarded by requests_mutex; sleepers wait on
// requests_changed. Never destroyed: a thread may wait on it while the
// process exits.
struct request {
    unsigned long thread;
    bool raised;
};
std::mutex requests_mutex;
std::condition_variable &requests_changed = *new std::condition_variable;
std::vector<request> &requests = *new std::vector<request>;
std::atomic<bool> have_requests{false};

std::vector<request>::iterator request_of(unsigned long thread) {
    return std::find_if(requests.begin(), requests.end(),
                        [thread](const request &r) { return r.thread == thread; });
}

// Whether `thread` has an interrupt that its Python code has not raised yet.
bool pending(unsigned long thread) {
    auto found = request_of(thread);
    return found != requests.end() && !found->raised;
}

// Up to CPython 3.11 the watcher itself must win the lock from busy threads,
// which pass it on at the switch interval to a waiter that the system picks
// (16 busy threads kept it from the watcher for 0.5 to 2 s), and then each
// interrupted thread must have its turn to raise. From the moment interrupts
// are due until every one has been raised, the lock changes hands every
// 100 us instead (the interpreter's own switch interval setting, as
// sys.setswitchinterval sets it); then the interval is put back, unless
// Python code changed it meanwhile. An interval already shorter stays.
#if PY_VERSION_HEX < 0x030C0000
constexpr unsigned long hurried_interval = 100;  // microseconds
std::mutex hurry_mutex;
bool hurrying = false;
unsigned long interval_before = 0;

void hurry_lock() {
    std::lock_guard<std::mutex> lock(hurry_mutex);
    if (hurrying) return;
    const unsigned long interval = _PyEval_GetSwitchInterval();
    if (interval <= hurried_interval) return;
    interval_before = interval;
    hurrying = true;
    _PyEval_SetSwitchInterval(hurried_interval);
}

// Puts the interval back once no interrupt is left to raise. The caller
// holds requests_mutex.
void stop_hurrying_if_raised() {
    if (std::any_of(requests.begin(), requests.end(), [](const request &r) { return !r.raised; }))
        return;
    std::lock_guard<std::mutex> lock(hurry_mutex);
    if (!hurrying) return;
    if (_PyEval_GetSwitchInterval() == hurried_interval) _PyEval_SetSwitchInterval(interval_before);
    hurrying = false;
}
#else
void hurry_lock() {}
void stop_hurrying_if_raised() {}
#endif

// The outermost calls in flight: each thread's identity and the call's
// number (Interrupts.Call.serial); read and written under the lock, so that
// an interrupt, made under it too, reaches the call it means only, while it
// runs.
struct call_in_flight {
    unsigned long thread;
    jlong serial;
};
std::vector<call_in_flight> &in_flight = *new std::vector<call_in_flight>;

// The number of the call that this thread's Java side has begun last
// (Interrupts.enter), recorded by its native as it takes the lock.
thread_local jlong entering_serial = 0;

// kezpy.Interrupted of the running interpreter, made by its first call. Read
// and written under the lock.
PyObject *interrupted_type = nullptr;
unsigned long prepared_generation = 0;

// time.sleep, interruptible: the same checks of its argument, then a wait
// with the lock released that an interrupt of this thread ends early (its
// exception is then raised by the interpreter as the call returns).
PyObject *interruptible_sleep(PyObject *, PyObject *argument) {
    const double seconds = PyFloat_AsDouble(argument);
    if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
    if (std::isnan(seconds)) {
        PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
        return nullptr;
    }
    if (seconds < 0) {
        PyErr_SetString(PyExc_ValueError, "sleep length must be non-negative");
        return nullptr;
    }
    if (seconds > 1e9) {
        PyErr_SetString(PyExc_OverflowError, "sleep length is too large");
        return nullptr;
    }
    const unsigned long thread = PyThread_get_thread_ident();
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    Py_BEGIN_ALLOW_THREADS {
        std::unique_lock<std::mutex> lock(requests_mutex);
        requests_changed.wait_until(lock, until, [thread] { return pending(thread); });
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef sleep_definition = {
    "sleep", interruptible_sleep, METH_O,
    "sleep(seconds)\n\nDelay execution for a given number of seconds; an interrupt of the "
    "calling Java thread ends it early."};

// Puts the interruptible sleep in place of time.sleep; a failure leaves
// time.sleep as it is.
void replace_sleep() {
    py_ref time_module = py_ref::steal(PyImport_ImportModule("time"));
    py_ref sleep = py_ref::steal(time_module ? PyCFunction_New(&sleep_definition, nullptr) : nullptr);
    if (!sleep || PyObject_SetAttrString(time_module.get(), "sleep", sleep.get()) != 0)
        PyErr_Clear();
}

// kezpy.Interrupted.__init__: the interpreter makes the exception as it
// raises it in the interrupted thread (at once from 3.12, where the code
// catches it before), so the thread's interrupt is raised and a later sleep
// is not cut short by it. BaseException.__new__ has set the arguments.
PyObject *interrupt_raised(PyObject *, PyObject *) {
    if (have_requests.load()) {
        std::lock_guard<std::mutex> lock(requests_mutex);
        auto found = request_of(PyThread_get_thread_ident());
        if (found != requests.end()) found->raised = true;
        stop_hurrying_if_raised();
    }
    Py_RETURN_NONE;
}

PyMethodDef init_definition = {"__init__", interrupt_raised, METH_VARARGS, nullptr};

// The class's namespace: its __init__, bound to each instance as a method.
PyObject *interrupted_namespace() {
    py_ref function = py_ref::steal(PyCFunction_New(&init_definition, nullptr));
    py_ref method = py_ref::steal(function ? PyInstanceMethod_New(function.get()) : nullptr);
    py_ref names = py_ref::steal(method ? PyDict_New() : nullptr);
    if (!names || PyDict_SetItemString(names.get(), "__init__", method.get()) != 0) return nullptr;
    return names.release();
}

}  // namespace

namespace {

void forget_pending_call();

void prepare_interpreter() {
    const unsigned long generation = kezpy::interpreter_generation();
    if (prepared_generation == generation) return;
    py_ref names = py_ref::steal(interrupted_namespace());
    PyObject *type = names ? PyErr_NewExceptionWithDoc(
                                 "kezpy.Interrupted",
                                 "The Java caller of this code was interrupted (Thread.interrupt, "
                                 "a deadline or a shut-down with a deadline).",
                                 PyExc_BaseException, names.get())
                           : nullptr;
    if (type == nullptr) {
        PyErr_Clear();
        return;
    }
    // The type of an earlier interpreter went with it, and so did a pending
    // call that its end did not run.
    interrupted_type = type;
    prepared_generation = generation;
    forget_pending_call();
    replace_sleep();
}

}  // namespace

void kezpy::api::call_began() {
    if (kezpy::api_calls_of_this_thread() != 1) return;
    prepare_interpreter();
    in_flight.push_back(call_in_flight{PyThread_get_thread_ident(), entering_serial});
}

void kezpy::api::user_code_returned() {
    if (kezpy::api_calls_of_this_thread() != 1) return;
    const unsigned long thread = PyThread_get_thread_ident();
    auto found = std::find_if(in_flight.begin(), in_flight.end(),
                              [thread](const call_in_flight &c) { return c.thread == thread; });
    if (found != in_flight.end()) {
        *found = in_flight.back();
        in_flight.pop_back();
    }
    if (!have_requests.load()) return;
    {
        std::lock_guard<std::mutex> lock(requests_mutex);
        auto asked = request_of(thread);
        if (asked == requests.end()) return;
        requests.erase(asked);
        have_requests.store(!requests.empty());
        stop_hurrying_if_raised();
    }
    (void)PyThreadState_SetAsyncExc(thread, nullptr);
}

namespace {

// Sets the interrupt in the state of the call `serial` of the thread `ident`
// and wakes its sleep; false when that call is not in flight now (it has not
// taken the lock yet, or it has returned). The caller holds the lock.
bool deliver(unsigned long ident, jlong serial) {
    if (interrupted_type == nullptr || prepared_generation != kezpy::interpreter_generation() ||
        std::find_if(in_flight.begin(), in_flight.end(), [ident, serial](const call_in_flight &c) {
            return c.thread == ident && c.serial == serial;
        }) == in_flight.end())
        return false;
    {
        // One interrupt per call: a second could be raised in the code that
        // handles the first.
        std::lock_guard<std::mutex> lock(requests_mutex);
        if (request_of(ident) != requests.end()) return true;
        requests.push_back(request{ident, false});
        have_requests.store(true);
    }
    return PyThreadState_SetAsyncExc(ident, interrupted_type) > 0;
}

// Interrupts waiting for a thread that holds the lock, each on the stack of
// the watcher (or shut-down) that asks for it until `done`. Guarded by
// due_mutex; due_changed tells the asker.
struct due_interrupt {
    unsigned long thread;
    jlong serial;
    bool taken;  // by a thread that holds the lock, which delivers it
    bool done;
    bool delivered;
};
std::mutex due_mutex;
std::condition_variable &due_changed = *new std::condition_variable;
std::vector<due_interrupt *> &due = *new std::vector<due_interrupt *>;

// Delivers every due interrupt. The caller holds the lock.
void deliver_due() {
    std::vector<due_interrupt *> taken;
    {
        std::lock_guard<std::mutex> lock(due_mutex);
        taken.swap(due);
        for (due_interrupt *interrupt : taken) interrupt->taken = true;
    }
    if (taken.empty()) return;
    due_changed.notify_all();
    for (due_interrupt *interrupt : taken) interrupt->delivered = deliver(interrupt->thread, interrupt->serial);
    requests_changed.notify_all();  // the sleeps of those interrupted end
    {
        std::lock_guard<std::mutex> lock(due_mutex);
        for (due_interrupt *interrupt : taken) interrupt->done = true;
    }
    due_changed.notify_all();
}

// From CPython 3.12 a pending call that any thread of the interpreter may
// run: the thread that holds the lock delivers the due interrupts at its
// next check between two bytecodes, where the watcher, one more thread
// waiting for the lock among busy ones, would wait for its turn for as long
// as a second. The function is CPython's own (the one behind
// Py_AddPendingCall, which keeps to the main thread), the same in 3.12 to
// 3.14; other versions take the lock themselves.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030F0000
constexpr bool delivers_by_pending_call = true;
extern "C" int _PyEval_AddPendingCall(PyInterpreterState *interp, int (*func)(void *), void *arg,
                                      int flags);
std::atomic<bool> pending_call_queued{false};

int deliver_pending(void *) {
    pending_call_queued.store(false);
    deliver_due();
    return 0;
}

bool ask_holder_to_deliver() {
    if (pending_call_queued.exchange(true)) return true;
    // 0: any thread of the interpreter, not the main one alone.
    if (_PyEval_AddPendingCall(PyInterpreterState_Main(), deliver_pending, nullptr, 0) == 0) return true;
    pending_call_queued.store(false);
    return false;
}
void forget_pending_call() { pending_call_queued.store(false); }
#else
constexpr bool delivers_by_pending_call = false;
bool ask_holder_to_deliver() { return false; }
void forget_pending_call() {}
#endif

// Interrupts.Call's fields that a delivery reads, looked up once.
struct call_fields {
    jfieldID ident;   // long: the thread's identity for the interpreter
    jfieldID serial;  // long: the call's number
    jfieldID ended;   // volatile boolean: the call has returned to Java
};

const call_fields *fields_of(JNIEnv *env, jobject call) {
    static std::atomic<const call_fields *> found{nullptr};
    const call_fields *known = found.load();
    if (known != nullptr) return known;
    kezpy::local_ref<jclass> type(env, env->GetObjectClass(call));
    jfieldID ident = env->GetFieldID(type.get(), "ident", "J");
    if (ident == nullptr) return nullptr;
    jfieldID serial = env->GetFieldID(type.get(), "serial", "J");
    if (serial == nullptr) return nullptr;
    jfieldID ended = env->GetFieldID(type.get(), "ended", "Z");
    if (ended == nullptr) return nullptr;
    auto *made = new call_fields{ident, serial, ended};
    const call_fields *expected = nullptr;
    if (!found.compare_exchange_strong(expected, made)) {
        delete made;
        return expected;
    }
    return made;
}

}  // namespace

extern "C" {

// The calling thread's identity as the interpreter knows its thread states;
// `serial` is the number of the call it begins, which its native records
// as the call takes the lock.
JNIEXPORT jlong JNICALL Java_ulvo_kez_python_Interrupts_enter(JNIEnv *, jclass, jlong serial) {
    entering_serial = serial;
    return static_cast<jlong>(PyThread_get_thread_ident());
}

// Interrupts the Python code of the first `count` calls of `calls`
// (Interrupts.Call), from the watcher's thread or a shut-down's: sets the
// exception in each one's thread state and wakes its sleep, and writes into
// `delivered` which took it. A call reached only while it is in flight (its
// thread and number recorded under the lock), never one that has returned
// to Java, whatever its thread runs next. All are set under one taking of
// the lock: on CPython 3.12 to 3.14 by the thread that holds it, asked with a
// pending call; when none has run it within a millisecond (the lock is
// free, or held by C code), and on earlier versions, by this thread, which
// then waits for the lock. Nothing when the interpreter is stopping or no
// longer has a thread.
JNIEXPORT void JNICALL Java_ulvo_kez_python_Interrupts_interrupt(JNIEnv *env, jclass,
                                                                 jobjectArray calls, jint count,
                                                                 jbooleanArray delivered) {
    if (count <= 0) return;
    kezpy::local_ref<jobject> first(env, env->GetObjectArrayElement(calls, 0));
    if (env->ExceptionCheck() || !first) return;
    const call_fields *fields = fields_of(env, first.get());
    if (fields == nullptr) return;
    std::vector<due_interrupt> asked;
    asked.reserve(static_cast<std::size_t>(count));
    std::vector<jint> positions;
    for (jint i = 0; i < count; ++i) {
        kezpy::local_ref<jobject> call(env, env->GetObjectArrayElement(calls, i));
        if (env->ExceptionCheck()) return;
        if (!call || env->GetBooleanField(call.get(), fields->ended)) continue;
        asked.push_back(due_interrupt{
            static_cast<unsigned long>(env->GetLongField(call.get(), fields->ident)),
            env->GetLongField(call.get(), fields->serial), false, false, false});
        positions.push_back(i);
    }
    std::vector<jboolean> answers(static_cast<std::size_t>(count), JNI_FALSE);
    if (asked.empty()) {
        env->SetBooleanArrayRegion(delivered, 0, count, answers.data());
        return;
    }
    // Joins the calls in flight rather than entering as a new one: a
    // shut-down with a deadline has turned new ones away.
    if (!kezpy::join_api_calls_in_flight()) return;
    {
        std::lock_guard<std::mutex> lock(due_mutex);
        for (due_interrupt &interrupt : asked) due.push_back(&interrupt);
    }
    const auto all_taken = [&asked] {
        return std::all_of(asked.begin(), asked.end(), [](const due_interrupt &d) { return d.taken; });
    };
    bool taken = false;
    if (delivers_by_pending_call && ask_holder_to_deliver()) {
        std::unique_lock<std::mutex> lock(due_mutex);
        taken = due_changed.wait_for(lock, std::chrono::milliseconds(1), all_taken);
    }
    if (!taken) {
        hurry_lock();
        const PyGILState_STATE gil = PyGILState_Ensure();
        deliver_due();
        {
            // None to raise (each had returned, or had not begun): no hurry.
            std::lock_guard<std::mutex> lock(requests_mutex);
            stop_hurrying_if_raised();
        }
        PyGILState_Release(gil);
    }
    {
        // A holder that took them delivers them before it lets the lock go.
        std::unique_lock<std::mutex> lock(due_mutex);
        due_changed.wait(lock, [&asked] {
            return std::all_of(asked.begin(), asked.end(), [](const due_interrupt &d) { return d.done; });
        });
    }
    kezpy::leave_api_call();
    for (std::size_t i = 0; i < asked.size(); ++i)
        answers[static_cast<std::size_t>(positions[i])] = asked[i].delivered ? JNI_TRUE : JNI_FALSE;
    env->SetBooleanArrayRegion(delivered, 0, count, answers.data());
}

// Kezpy.release(Duration)'s steps before it interrupts: new calls turned
// away, and how many are in flight. Inside a call of the API on the calling
// thread, nothing is turned away (the shut-down that follows would refuse to
// run, and leave the calls turned away for good): false.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_python_Kezpy_turnCallsAway(JNIEnv *, jclass) {
    if (kezpy::api_calls_of_this_thread() > 0) return JNI_FALSE;
    kezpy::turn_api_calls_away();
    return JNI_TRUE;
}

JNIEXPORT jlong JNICALL Java_ulvo_kez_python_Kezpy_callsInFlight(JNIEnv *, jclass) {
    return static_cast<jlong>(kezpy::api_calls_in_flight());
}

}  // extern "C"

