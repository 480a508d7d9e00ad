// The interpreter lock and thread state for one call of the Java API.
#ifndef KEZPY_API_CALL_SCOPE_H
#define KEZPY_API_CALL_SCOPE_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// Enters the call (see enter_api_call) and takes the lock with the calling
// thread's state; leaves it released and the call left when it goes. When
// no interpreter runs it holds nothing and has thrown IllegalStateException.
//
// `keep` is true for a platform thread, false for a state made for this call
// alone (PyGILState_Ensure and Release), which is what virtual threads,
// whose carrier changes between calls, get; so does every thread on CPython
// 3.15 and later (see keeps_thread_states). A thread that keeps its state
// keeps the one that its first call in each interpreter makes: that call
// takes one more PyGILState count, never released, and records the state in
// a slot of the native thread, so that later calls only attach it. The state
// is deleted when the native thread ends (a key destructor: whatever Java
// does with its thread-local variables, a live thread's state stays), or by
// the interpreter's finalisation. A thread that has a state already (one
// that its native code made) uses that one and keeps none of its own.
class call_scope {
public:
    call_scope(JNIEnv *env, bool keep, bool report_stopped = true);
    call_scope(const call_scope &) = delete;
    call_scope &operator=(const call_scope &) = delete;
    ~call_scope();
    bool entered() const noexcept { return entered_; }

private:
    bool entered_ = false;
    PyGILState_STATE gil_ = PyGILState_UNLOCKED;
};

// Hands over the reference `object` of a handle that Java code forgot (its
// cleaner ran), from any thread and without the lock: the next call of the
// API drops it under the lock, when it belongs to the interpreter running
// then (`generation`); one of an interpreter that has stopped is forgotten.
void drop_later(PyObject *object, unsigned long generation);

// Whether Java threads keep their states between calls (CPython 3.7 to
// 3.14). From 3.15 the PyGILState slot that binds a state to its thread is
// a thread-local variable that outlives the interpreter, and a shut-down by
// another thread frees the kept state without emptying the slot: the
// thread's next attach of any state would write into the freed one. So
// there, every call makes its state and deletes it on its own thread.
constexpr bool keeps_thread_states = PY_VERSION_HEX < 0x030F0000;

}  // namespace api
}  // namespace kezpy

#endif
