// Interpreter host: start-up, query and shut-down of the one embedded CPython
// interpreter, and module import for the application's native modules.
//
// Lock rule. Start-up ends with the interpreter lock released: no thread holds
// it and the starting thread has no current thread state. Every other use of
// the interpreter (create_py_module and the converters in convert.h) is made by
// a thread that has taken the lock itself, for instance with
// PyGILState_Ensure() before and PyGILState_Release() after, and holds it for
// the whole call. Nothing in this library takes or releases the lock outside
// start-up and shut-down. Start-up and shut-down are serialised against each
// other by a mutex of the library's own (uses never take it): concurrent
// start-ups start the interpreter once and all return 1, concurrent
// shut-downs stop it once and all return 0. The application must not overlap
// a shut-down with any use.
//
// Trace lines. Start-up writes "py_initialize", shut-down "py_finalize", and
// each import "create_py_module", "create_py_module_finished" and the module's
// address, each followed by a newline and a flush of standard output. A line
// that cannot be written is dropped. The environment variable KEZPY_TRACE,
// read once per process at the first start-up or line, sends them elsewhere:
// "stderr" to standard error, "off" nowhere, any other value to the file it
// names (appended to, opened and written without waiting; standard output
// when it cannot be opened, a FIFO that no process reads included, said once
// on standard error, as is the first line that cannot be written to it);
// unset, empty or "stdout" keeps standard output.
#ifndef KEZPY_INTERPRETER_H
#define KEZPY_INTERPRETER_H

#include <Python.h>
#include <jni.h>

#ifdef __cplusplus
#include <string>
#endif

#if defined(_WIN32)
#define KEZPY_API __declspec(dllexport)
#else
#define KEZPY_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Starts the interpreter and returns 1 with the lock released; returns 0 when
// the interpreter reports itself not initialised after its start routine
// (nothing else done), or reports its thread support missing (the calling
// thread then keeps the lock). On a successful start the four statements
//   import sys / import os / sdk_path = os.getenv('KEZ_PKGS') /
//   sys.path.append(sdk_path)
// run in __main__, so the value of KEZ_PKGS (or None when it is unset) becomes
// the last entry of sys.path, whole and unsplit; the append is left out when
// sys.path holds that value already. The value is never run,
// split, expanded or checked: quotes, newlines and text that looks like code
// arrive as they are, bytes that are not UTF-8 as os.getenv decodes them
// (surrogateescape). Being the last entry, a directory there never shadows
// the standard library. A statement that raises has its traceback printed to
// the interpreter's stderr and start-up goes on.
//
// Before those statements sys.stdout and sys.stderr are made line-buffered,
// so that each line Python prints is written when its newline is, in order
// with the trace lines and the JVM's own output, and survives a JVM exit
// without py_finalize; text after the last newline waits for the next one, a
// flush or shut-down. Streams that PYTHONUNBUFFERED made unbuffered are left so.
//
// The interpreter starts without installing signal handlers (the JVM owns
// SIGINT, SIGPIPE and SIGXFSZ) and without arming the fault handler, not even
// for a moment, even when PYTHONFAULTHANDLER is set (the JVM uses SIGSEGV
// internally). It runs the standard library that belongs to the libpython
// this library is linked with: its program name is <prefix>/bin/pythonX.Y,
// <prefix> being the nearest folder above libpython that holds
// lib/pythonX.Y/os.py, so neither PATH nor the python3 found there (another
// build, another version, an activated virtual environment) decides which
// standard library and site-packages it sees; PYTHONHOME, when set, still
// does. Before the start the interpreter library's symbols are made global,
// so that C extension modules load in a host that opened this library with
// RTLD_LOCAL. sys.executable (and sys._base_executable) then name the
// interpreter installed with the embedded one, <sys.base_exec_prefix>/bin/
// pythonX.Y or else pythonX, when that file is executable. A start-up that
// fails (for instance PYTHONHOME naming no installation) returns 0 and
// leaves the process running.
//
// Called while the interpreter already runs, it writes its trace line and
// returns 1 at once: no statement runs and the lock is not touched.
KEZPY_API int py_initialize(void);

// Returns the value of Py_IsInitialized(): non-zero while an interpreter runs,
// but 0 while the library's start-up is still under way (the interpreter
// reports itself initialised before site and sitecustomize have run, and
// before the streams and the statements are set up), so that a thread that
// sees non-zero finds start-up finished. Writes nothing and needs no lock;
// callable from any thread at any time, and as cheap as Py_IsInitialized().
KEZPY_API int py_isInitialized(void);

// Finalises the interpreter and returns the value of Py_FinalizeEx() (0, or -1
// when flushing buffered data failed); returns 0 when none runs. Callable from
// any thread, with or without the lock (without it, waits until it is free;
// whether the calling thread holds it is asked of its current thread state,
// so a sub-interpreter made before, by Python code or C, changes nothing).
// Never releases the lock. Non-daemon Python threads are waited for, as the
// interpreter always does, whichever thread shuts down: the thread state that
// start-up made for the starting thread is left to finalisation, finalised
// with, deleted or left alone as the running version needs (3.14 and later,
// 3.13, 3.9 to 3.12, 3.7 and 3.8), so that this wait neither hangs nor is
// skipped, finalisation frees what it frees on the starting thread, and the
// calling thread holds the lock with a state of its own throughout. No thread
// keeps a state of the finalised interpreter bound to it.
//
// Calls of the Java API (ulvo.kez.python.PythonModule) are waited for: the
// shut-down first makes later ones fail (IllegalStateException), then waits
// until those in flight have returned (with the lock released meanwhile when
// the calling thread holds it), so a shutdown hook may call jniRelease while
// threads use the API. A call that never returns makes it wait for ever.
// Called on a thread that is itself inside such a call (a map argument's
// methods, or Python code reaching a native module), it would wait for that
// call: it then writes a line on standard error, finalises nothing and
// returns -1, and the interpreter keeps running. The process may exit
// (System.exit, Runtime.halt, SIGTERM) while a shut-down waits.
//
// No other thread may be inside Python meanwhile through the native entry
// points (converting, running Python code, or waiting for the lock): CPython
// ends such a thread from inside, and a JVM then never exits. A Java shutdown
// hook that calls jniRelease stops the threads that use Python that way
// first. Python daemon threads are not waited
// for; one that sleeps or waits outside the lock across a shut-down and a
// new start-up, and wakes after it, crashes the process inside CPython (every
// version 3.7 to 3.13, embedded by this library or not): before a shut-down
// that another start-up follows, have them end and join them.
KEZPY_API int py_finalize(void);

// The natives of ulvo.kez.model.common.Environment (static native int
// jniInit(), jniIsInit(), jniRelease()): each calls its plain twin above and
// returns its result unchanged.
JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniInit(JNIEnv *, jclass);
JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniIsInit(JNIEnv *, jclass);
JNIEXPORT jint JNICALL Java_ulvo_kez_model_common_Environment_jniRelease(JNIEnv *, jclass);

#ifdef __cplusplus
// Imports a module by its full (possibly dotted) name and returns a new
// reference that the caller owns, or NULL when the import failed. The caller
// holds the interpreter lock with a current thread state for the whole call.
//
// Before the import the four start-up statements run again in __main__
// (compiled once per interpreter), binding sys, os and sdk_path anew; the
// append runs only when sys.path does not hold sdk_path already. So sys.path
// holds KEZ_PKGS's value once however many calls are made, and stays as long
// as it is: a value changed through os.environ, or removed from sys.path by
// Python code, is appended again (once), and an unset KEZ_PKGS puts at most
// one None there. A statement that raises (SystemExit included) has its
// traceback printed to the interpreter's stderr and cleared; the import goes
// on. The
// name is read up to its first NUL byte, as strict UTF-8. It is only ever a
// module name, never a file path or code: a name that is not valid UTF-8
// (modified UTF-8's C0 80 for U+0000 and encoded surrogates included), empty,
// relative (a leading dot), holding path separators, "..", spaces or anything
// else that names no module fails like any import. Each dotted component
// imports its parent package first, recursively: a name of a few hundred
// components fails with RecursionError, and can overflow a thread stack
// under about 640 KB before (measured with 10,000 components on a fresh
// interpreter: 640 KB on CPython 3.8, 576 KB on 3.7 and 3.9, 512 KB on 3.10,
// 448 KB on 3.12 and 3.13, 320 KB on 3.11). CPython 3.15 takes time that grows
// with the square of the number of components to refuse such a name (1,000:
// 1.4 s, 4,000: 24 s). (Python code that recurses through C functions, such
// as sorted(key=f), overflows a default 1 MB Java thread stack at 185 to 205
// levels and an 8 MB one at 1,500 to 1,660, on CPython 3.7 to 3.13, ending
// the JVM without an error report: run Python on threads with a large stack.
// 3.14 and 3.15 raise RecursionError there instead.) Three trace lines follow
// the import: "create_py_module", "create_py_module_finished" and the module's
// address as std::cout prints a pointer (0 after a failed import). A pending
// error of the call's own is then printed to the interpreter's stderr and
// cleared, so a NULL result never comes with such an error set. A SystemExit raised by the module
// is printed and cleared the same way: it never ends the host process. An error that the caller
// left set before the call is put aside for the call (neither printed nor cleared) and set again on
// return.
//
// The std::string crosses the library boundary by value, so callers are built
// against the same C++ standard library as this library.
KEZPY_API PyObject *create_py_module(std::string module_name);
#endif

#ifdef __cplusplus
}
#endif

#endif
