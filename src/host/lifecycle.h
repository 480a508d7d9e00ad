// The lifecycle of the one interpreter (lifecycle.cpp): what the converters
// need of it beside the exported entry points.
#ifndef KEZPY_HOST_LIFECYCLE_H
#define KEZPY_HOST_LIFECYCLE_H

#include <Python.h>

namespace kezpy {

// Starts the interpreter when none runs, through the same start-up as
// py_initialize (streams, statements, the starting thread's state recorded
// for shut-down, the lock released), but for the trace line; the calling
// thread then takes the lock with PyGILState_Ensure and goes on holding it.
// Does nothing while an interpreter runs.
void start_interpreter_if_stopped();

// The Java API's calls, counted so that shut-down can wait for them. A call
// enters before it takes the interpreter lock and leaves after it released
// it. enter_api_call is false (and the call must not touch the interpreter)
// when none runs or a shut-down has begun; shut-down marks the calls closed,
// waits until none is in flight (releasing the lock meanwhile if its thread
// holds it), and only then finalises. Start-up opens them again.
bool enter_api_call() noexcept;
void leave_api_call() noexcept;

// Counts the interpreters that the library started, 1 for the first; the
// running one's number, stable while a call is in flight. Objects kept
// between calls (modules, thread states) remember it, so that those of an
// earlier interpreter are never used.
unsigned long interpreter_generation() noexcept;

// The API's calls that the calling thread is in (nested: Python code that
// calls Java that calls Python), and those in flight on every thread.
int api_calls_of_this_thread() noexcept;
long api_calls_in_flight() noexcept;

// Turns new calls of the API away, as a shut-down's first step does, so that
// a shut-down with a deadline can wait for those in flight before it
// interrupts them; the shut-down that follows (py_finalize) finishes it.
// Nothing when no interpreter runs.
void turn_api_calls_away() noexcept;

// Enters as one more call while at least one call is in flight, even when a
// shut-down has begun (which then waits for this one too): for interrupting
// the calls that a shut-down waits for. False when none is in flight.
bool join_api_calls_in_flight() noexcept;

// The thread state that start-up made for the starting thread, while the
// interpreter it belongs to runs; finalisation deletes it. Read in a call.
PyThreadState *initial_thread_state() noexcept;

// The thread states that Java threads keep between the API's calls, made by
// the running interpreter; the caller holds the lock. Shut-down deletes them
// before it finalises where a kept state would make finalisation wait (see
// take_lock_for_finalization), and forgets them in any case.
void note_kept_state(PyThreadState *state);
void forget_kept_state(PyThreadState *state);

// Whether the running interpreter of the calling thread is the main one:
// false in an isolated interpreter of a pool (CPython 3.12 and later), whose
// code may use none of the main interpreter's objects. The caller holds a
// lock.
bool in_main_interpreter() noexcept;

// Registers what py_finalize runs first, once the Java API's calls have
// ended and before it takes the lock to finalise: ending the pools of
// isolated interpreters, whose threads need the main interpreter to end.
void set_before_finalize(void (*hook)()) noexcept;

// Whether the calling thread holds the interpreter lock with a current
// thread state of its own.
bool calling_thread_holds_lock() noexcept;

}  // namespace kezpy

#endif
