#include "call_scope.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "../host/lifecycle.h"
#include "errors.h"
#include "interrupts.h"
#include "java_ids.h"

namespace {

// What a native thread keeps between calls: its state and the number of the
// interpreter that made it. Owned by the thread's slot of kept_key.
struct kept_state {
    PyThreadState *state;
    unsigned long generation;
};

pthread_key_t kept_key;
bool have_kept_key = false;

// Runs on a native thread as it ends (never at the process's exit), with
// that thread's kept_state: deletes the state on its own thread, unless its
// interpreter has stopped (finalisation deleted it) or is stopping, or it is
// the starting thread's initial state (finalisation needs it). Nothing of
// Java's is involved, so a Java runtime that empties or replaces its
// thread-local variables (a pool's worker between tasks, a container
// against leaks) never loses a live thread's state.
void drop_at_thread_end(void *value) {
    auto *kept = static_cast<kept_state *>(value);
    PyThreadState *ended = kept->state;
    const unsigned long generation = kept->generation;
    delete kept;
    if (ended == nullptr || !kezpy::enter_api_call()) return;
    if (generation == kezpy::interpreter_generation() && ended != kezpy::initial_thread_state()) {
        PyEval_RestoreThread(ended);
        kezpy::forget_kept_state(ended);
        PyThreadState_Clear(ended);
        PyThreadState_DeleteCurrent();  // releases the lock
    }
    kezpy::leave_api_call();
}

void make_kept_key() { have_kept_key = pthread_key_create(&kept_key, drop_at_thread_end) == 0; }

pthread_once_t kept_key_once = PTHREAD_ONCE_INIT;

// The key is made as the library loads, before it starts an interpreter:
// a thread's keys are emptied in the order they were made as it ends, and
// CPython's own (the PyGILState slot, made at each start-up) must still
// name the thread's state when drop_at_thread_end deletes it (CPython 3.8's
// debug allocator checks the lock through that slot).
[[maybe_unused]] const bool kept_key_made_at_load = (pthread_once(&kept_key_once, make_kept_key), true);

// The calling thread's record, made when it has none; null when no key could
// be made (the thread then keeps no state).
kept_state *kept_of_this_thread() {
    (void)pthread_once(&kept_key_once, make_kept_key);
    if (!have_kept_key) return nullptr;
    auto *kept = static_cast<kept_state *>(pthread_getspecific(kept_key));
    if (kept != nullptr) return kept;
    kept = new (std::nothrow) kept_state{nullptr, 0};
    if (kept != nullptr && pthread_setspecific(kept_key, kept) != 0) {
        delete kept;
        return nullptr;
    }
    return kept;
}

// The references of forgotten handles, waiting for a call to drop them.
// Never destroyed: a cleaner may hand one over while the process exits.
std::mutex dropped_mutex;
std::vector<std::pair<PyObject *, unsigned long>> &dropped =
    *new std::vector<std::pair<PyObject *, unsigned long>>;
std::atomic<bool> have_dropped{false};

// Drops the references handed over, under the lock that the caller holds.
void drop_handed_over() {
    std::vector<std::pair<PyObject *, unsigned long>> taken;
    {
        std::lock_guard<std::mutex> lock(dropped_mutex);
        taken.swap(dropped);
        have_dropped.store(false);
    }
    const unsigned long generation = kezpy::interpreter_generation();
    for (const auto &object : taken) {
        if (object.second == generation) Py_DECREF(object.first);
    }
}

}  // namespace

void kezpy::api::drop_later(PyObject *object, unsigned long generation) {
    std::lock_guard<std::mutex> lock(dropped_mutex);
    dropped.emplace_back(object, generation);
    have_dropped.store(true);
}

kezpy::api::call_scope::call_scope(JNIEnv *env, bool keep, bool report_stopped) {
    // The ids are filled before the lock is taken: filling them may load
    // classes, which runs Java code.
    if (ids(env) == nullptr) return;
    if (!enter_api_call()) {
        if (report_stopped) throw_stopped(env);
        return;
    }
    entered_ = true;
    const unsigned long generation = interpreter_generation();
    kept_state *kept = keep && keeps_thread_states ? kept_of_this_thread() : nullptr;
    const bool make_kept = kept != nullptr && (kept->state == nullptr || kept->generation != generation) &&
                           PyGILState_GetThisThreadState() == nullptr;
    gil_ = PyGILState_Ensure();
    if (make_kept) {
        (void)PyGILState_Ensure();  // the count that keeps the state after the call
        kept->state = PyGILState_GetThisThreadState();
        kept->generation = generation;
        note_kept_state(kept->state);
    }
    if (have_dropped.load(std::memory_order_relaxed)) drop_handed_over();
    call_began();
}

kezpy::api::call_scope::~call_scope() {
    if (!entered_) return;
    user_code_returned();
    PyGILState_Release(gil_);
    leave_api_call();
}
