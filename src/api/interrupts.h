// Interrupting the Python code of an API call from another thread: the
// Java side's watcher (Interrupts.java) sees a caller's Thread.interrupt(),
// a passed deadline or a shut-down with a deadline, and asks for it here.
//
// An interrupt is an asynchronous exception, kezpy.Interrupted (a
// BaseException, so that `except Exception` lets it through), set in the
// calling thread's state with PyThreadState_SetAsyncExc under the lock: the
// interpreter raises it in that thread at its next check, between two
// bytecodes of Python code, never inside C code or the library's own. A
// time.sleep in the interrupted thread ends at once (the interpreter's
// time.sleep is replaced by one that waits on a condition that an interrupt
// wakes, until the code has raised it: code that swallows it sleeps again).
// An interrupt belongs to one call: it is set only while that call's Python
// code may run (the watcher gives the calls it means by their threads and
// numbers, and one that has returned to Java, or is not the call in flight
// of that number, is passed by), every due call under one taking of the
// lock (on CPython 3.12 to 3.14 by the thread that holds it, asked with a pending
// call), and one still pending when the thread's outermost call ends is
// cleared there, so that it never reaches a later call.
#ifndef KEZPY_API_INTERRUPTS_H
#define KEZPY_API_INTERRUPTS_H

#include <Python.h>

namespace kezpy {
namespace api {

// Done by every call after it took the lock: the outermost call of a thread
// records it as in flight (and, for the first call into each interpreter,
// makes the exception type and the interruptible time.sleep). The caller
// holds the lock.
void call_began();

// Done as soon as the Python code that a call runs has returned (its result
// or its error in hand), before the library converts or reports it, and
// again as the call ends: the thread's outermost call is no longer
// interruptible, and an interrupt pending in its state is cleared, so that
// none is raised inside the library's own work (a conversion, formatting a
// traceback, an import), where it could leave a lock of the interpreter's
// held, nor in a later call. The caller holds the lock.
void user_code_returned();

}  // namespace api
}  // namespace kezpy

#endif
