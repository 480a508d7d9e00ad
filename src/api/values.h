// The Java API's two tables of values, one per direction, in one place: what
// an argument, a keyword argument, a name set in a namespace or an attribute
// becomes in Python, and what a result becomes in Java. They widen the
// exported converters' tables (which stay as they are, and which these call
// first, as their fast path) with the rest of what Java and Python code pass
// each other; see the README's tables.
#ifndef KEZPY_API_VALUES_H
#define KEZPY_API_VALUES_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// How deep a value may nest (lists in maps in lists ...) before it is refused
// with IllegalArgumentException or ConversionException, so that a value that
// holds itself ends cleanly instead of overflowing the thread's stack.
constexpr int max_value_depth = 256;

// Fills the tables' Java classes and ids (global references); false with the
// JVM's exception pending when a lookup fails. Called once per process, by
// the fill of the API's ids (java_ids.h).
bool fill_value_ids(JNIEnv *env);

// The Python form of `value`, a new reference; null with a Java exception
// pending: IllegalArgumentException "<where>: a <class> has no Python form"
// for a value outside the table (`where` names the argument: "argument 2",
// "keyword argument 'x'"), the JVM's own exception from a call into Java, or
// a PythonException for a Python error (memory, an unhashable set element).
// The caller holds the lock; `where` is modified UTF-8.
PyObject *python_of(JNIEnv *env, jobject value, const char *where);

// The Java form of `value` (borrowed): a new local reference, or null for
// None. When it has none, false with ConversionException thrown ("<what>, of
// type <type>, has no Java form"; `what` says whose value: "the result of
// f()"); false too with the JVM's own exception pending. The caller holds
// the lock.
bool java_of(JNIEnv *env, PyObject *value, const char *what, jobject *result);

// The Python tuple of `arguments` (an Object[], null for none) and the dict
// of `keyword_pairs` (names, which are Strings, and values in turn; null for
// none: *keyword_dict null), each value by python_of; false with a Java
// exception pending.
bool call_arguments(JNIEnv *env, jobjectArray arguments, jobjectArray keyword_pairs,
                    PyObject **tuple, PyObject **keyword_dict);

}  // namespace api
}  // namespace kezpy

#endif
