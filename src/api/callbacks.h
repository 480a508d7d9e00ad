// Java callbacks in Python: a Java functional value passed to Python becomes
// a callable whose call runs the Java code on the calling thread, with the
// interpreter lock released for the Java part.
#ifndef KEZPY_API_CALLBACKS_H
#define KEZPY_API_CALLBACKS_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// Fills the callbacks' Java classes and ids (global references); false with
// the JVM's exception pending when a lookup fails. Called once per process,
// by the fill of the API's ids (java_ids.h).
bool fill_callback_ids(JNIEnv *env);

// Whether `value` is a callback: an instance of ulvo.kez.python.PythonCallback
// or of java.util.function.Function, BiFunction, Supplier, Consumer,
// BiConsumer, java.lang.Runnable or java.util.concurrent.Callable. False
// with the JVM's exception pending when a lookup failed.
bool is_callback(JNIEnv *env, jobject value);

// The Python callable of the callback `value`: a new reference, holding a
// global reference to `value` until it is collected or, when it outlives its
// interpreter, until that interpreter's finalisation ends. Null with a
// Python error set. The caller holds the lock.
PyObject *python_callable(JNIEnv *env, jobject value);

// The Java callback that `value` wraps (a callable made by python_callable),
// as a new local reference; null when it is not one.
jobject callback_of(JNIEnv *env, PyObject *value);

// When the pending Python error is a Java exception raised by a callback
// and not caught by Python code, throws that same Java exception in `env`,
// clears the Python error and returns true; otherwise false, leaving it.
bool rethrow_java_exception(JNIEnv *env);

}  // namespace api
}  // namespace kezpy

#endif
