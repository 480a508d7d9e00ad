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

// The threads whose outermost call is in flight, by their identity; read and
// written under the lock, so that an interrupt, made under it too, reaches a
// thread only while its call runs.
std::vector<unsigned long> &in_flight = *new std::vector<unsigned long>;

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
    // The type of an earlier interpreter went with it.
    interrupted_type = type;
    prepared_generation = generation;
    replace_sleep();
}

}  // namespace

void kezpy::api::call_began() {
    if (kezpy::api_calls_of_this_thread() != 1) return;
    prepare_interpreter();
    in_flight.push_back(PyThread_get_thread_ident());
}

void kezpy::api::user_code_returned() {
    if (kezpy::api_calls_of_this_thread() != 1) return;
    const unsigned long thread = PyThread_get_thread_ident();
    auto found = std::find(in_flight.begin(), in_flight.end(), thread);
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
    }
    (void)PyThreadState_SetAsyncExc(thread, nullptr);
}

namespace {

// Sets the interrupt in the state of `ident`'s call in flight and wakes its
// sleep; false when that thread has no call in flight now. The caller holds
// the lock, and has checked that the call in flight there is the one meant.
bool deliver(unsigned long ident) {
    if (interrupted_type == nullptr || prepared_generation != kezpy::interpreter_generation() ||
        std::find(in_flight.begin(), in_flight.end(), ident) == in_flight.end())
        return false;
    {
        // One interrupt per call: a second could be raised in the code that
        // handles the first.
        std::lock_guard<std::mutex> lock(requests_mutex);
        if (request_of(ident) != requests.end()) return true;
        requests.push_back(request{ident, false});
        have_requests.store(true);
    }
    requests_changed.notify_all();
    return PyThreadState_SetAsyncExc(ident, interrupted_type) > 0;
}

// Interrupts.Call's fields that a delivery reads, looked up once.
struct call_fields {
    jfieldID ident;  // long: the thread's identity for the interpreter
    jfieldID ended;  // volatile boolean: the call has returned to Java
};

const call_fields *fields_of(JNIEnv *env, jobject call) {
    static std::atomic<const call_fields *> found{nullptr};
    const call_fields *known = found.load();
    if (known != nullptr) return known;
    kezpy::local_ref<jclass> type(env, env->GetObjectClass(call));
    jfieldID ident = env->GetFieldID(type.get(), "ident", "J");
    if (ident == nullptr) return nullptr;
    jfieldID ended = env->GetFieldID(type.get(), "ended", "Z");
    if (ended == nullptr) return nullptr;
    auto *made = new call_fields{ident, ended};
    const call_fields *expected = nullptr;
    if (!found.compare_exchange_strong(expected, made)) {
        delete made;
        return expected;
    }
    return made;
}

}  // namespace

extern "C" {

// The calling thread's identity as the interpreter knows its thread states.
JNIEXPORT jlong JNICALL Java_ulvo_kez_python_Interrupts_threadIdent(JNIEnv *, jclass) {
    return static_cast<jlong>(PyThread_get_thread_ident());
}

// Interrupts the Python code of the first `count` calls of `calls`
// (Interrupts.Call), from the watcher's thread or a shut-down's, under one
// taking of the lock: sets the exception in each one's thread state and
// wakes its sleep, and writes into `delivered` which took it. A call that
// has returned to Java (its `ended` read under the lock, which its thread
// took and released after it had begun its next call) is not touched: its
// thread's call in flight, if any, is another's. Nothing when the
// interpreter is stopping or no longer has a thread.
JNIEXPORT void JNICALL Java_ulvo_kez_python_Interrupts_interrupt(JNIEnv *env, jclass,
                                                                 jobjectArray calls, jint count,
                                                                 jbooleanArray delivered) {
    if (count <= 0) return;
    kezpy::local_ref<jobject> first(env, env->GetObjectArrayElement(calls, 0));
    if (env->ExceptionCheck() || !first) return;
    const call_fields *fields = fields_of(env, first.get());
    if (fields == nullptr) return;
    std::vector<jboolean> answers(static_cast<std::size_t>(count), JNI_FALSE);
    // Joins the calls in flight rather than entering as a new one: a
    // shut-down with a deadline has turned new ones away.
    if (!kezpy::join_api_calls_in_flight()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    for (jint i = 0; i < count; ++i) {
        kezpy::local_ref<jobject> call(env, env->GetObjectArrayElement(calls, i));
        if (env->ExceptionCheck()) break;
        if (!call || env->GetBooleanField(call.get(), fields->ended)) continue;
        const auto ident = static_cast<unsigned long>(env->GetLongField(call.get(), fields->ident));
        answers[static_cast<std::size_t>(i)] = deliver(ident) ? JNI_TRUE : JNI_FALSE;
    }
    PyGILState_Release(gil);
    kezpy::leave_api_call();
    if (!env->ExceptionCheck()) env->SetBooleanArrayRegion(delivered, 0, count, answers.data());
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

