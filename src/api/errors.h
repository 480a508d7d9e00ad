// Java exceptions thrown by the Java API's natives.
#ifndef KEZPY_API_ERRORS_H
#define KEZPY_API_ERRORS_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// Throws a new exception of the class `class_name` ("java/lang/...") with
// `message` (modified UTF-8). Nothing when an exception is pending already.
void throw_new(JNIEnv *env, const char *class_name, const char *message);

// Throws a new exception of the class `cls`, made with its (String)
// constructor from `message` (a str, every character kept). Nothing when an
// exception is pending already; clears a Python error that making the text
// sets.
void throw_text(JNIEnv *env, jclass cls, PyObject *message);

// Throws IllegalStateException: no interpreter runs, or one is stopping.
void throw_stopped(JNIEnv *env);

// Throws ConversionException, its message made with PyUnicode_FromFormat
// from `format` and the objects given (%R, %s, %U ...).
void throw_conversion(JNIEnv *env, const char *format, ...);

// Turns the pending Python error into a PythonException (the error's type
// name, its str() and the formatted traceback) thrown in `env`, and clears
// it: nothing is printed, SystemExit and KeyboardInterrupt included. A Java
// exception that a callback threw and Python code let through is thrown
// again as itself (see callbacks.h). A Java exception already pending stays
// the one thrown. The caller holds the lock.
void throw_python_error(JNIEnv *env);

}  // namespace api
}  // namespace kezpy

#endif
