#include "interrupts.h"

#include <jni.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "../common/py_ref.h"
#include "../host/lifecycle.h"

namespace {

using kezpy::py_ref;

// The threads (by PyThread_get_thread_ident) asked to stop, until their
// outermost call ends. Guarded by requests_mutex; sleepers wait on
// requests_changed. Never destroyed: a thread may wait on it while the
// process exits.
std::mutex requests_mutex;
std::condition_variable &requests_changed = *new std::condition_variable;
std::vector<unsigned long> &requests = *new std::vector<unsigned long>;
std::atomic<bool> have_requests{false};

bool requested(unsigned long thread) {
    return std::find(requests.begin(), requests.end(), thread) != requests.end();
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
        requests_changed.wait_until(lock, until, [thread] { return requested(thread); });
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

}  // namespace

namespace {

void prepare_interpreter() {
    const unsigned long generation = kezpy::interpreter_generation();
    if (prepared_generation == generation) return;
    PyObject *type = PyErr_NewExceptionWithDoc(
        "kezpy.Interrupted",
        "The Java caller of this code was interrupted (Thread.interrupt, a deadline or a "
        "shut-down with a deadline).",
        PyExc_BaseException, nullptr);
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
        auto asked = std::find(requests.begin(), requests.end(), thread);
        if (asked == requests.end()) return;
        requests.erase(asked);
        have_requests.store(!requests.empty());
    }
    (void)PyThreadState_SetAsyncExc(thread, nullptr);
}

namespace {

// Sets the interrupt in the state of `ident`'s call in flight and wakes its
// sleep; false when that thread has no call in flight now. The caller holds
// the lock.
jboolean deliver(unsigned long ident) {
    if (interrupted_type == nullptr || prepared_generation != kezpy::interpreter_generation() ||
        std::find(in_flight.begin(), in_flight.end(), ident) == in_flight.end())
        return JNI_FALSE;
    {
        // One interrupt per call: a second could be raised in the code that
        // handles the first.
        std::lock_guard<std::mutex> lock(requests_mutex);
        if (requested(ident)) return JNI_TRUE;
        requests.push_back(ident);
        have_requests.store(true);
    }
    requests_changed.notify_all();
    return PyThreadState_SetAsyncExc(ident, interrupted_type) > 0 ? JNI_TRUE : JNI_FALSE;
}

}  // namespace

extern "C" {

// The calling thread's identity as the interpreter knows its thread states.
JNIEXPORT jlong JNICALL Java_ulvo_kez_python_Interrupts_threadIdent(JNIEnv *, jclass) {
    return static_cast<jlong>(PyThread_get_thread_ident());
}

// Interrupts the Python code of the API call in flight on the thread
// `thread`, from the watcher's thread: sets the exception in its state under
// the lock and wakes its sleep. Nothing when the interpreter is stopping or
// no longer has that thread. True when a state took the exception.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_python_Interrupts_interrupt(JNIEnv *, jclass,
                                                                     jlong thread) {
    // Joins the calls in flight rather than entering as a new one: a
    // shut-down with a deadline has turned new ones away.
    if (!kezpy::join_api_calls_in_flight()) return JNI_FALSE;
    const PyGILState_STATE gil = PyGILState_Ensure();
    const jboolean delivered = deliver(static_cast<unsigned long>(thread));
    PyGILState_Release(gil);
    kezpy::leave_api_call();
    return delivered;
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

