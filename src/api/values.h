// The Java API's two tables of values, one per direction, in one place: what
// an argument, a keyword argument, a name set in a namespace or an attribute
// becomes in Python, and what a result becomes in Java. They widen the
// exported converters' tables (which stay as they are, and which these call
// for the values those take) with the rest of what Java and Python code pass
// each other; see the README's tables. Their Java half is Values.java: it
// reads an argument's containers into Values.Staged ones before the lock is
// taken, and makes a result's Staged sets and maps into Java ones after it is
// released, so that no code of the application runs under the lock.
#ifndef KEZPY_API_VALUES_H
#define KEZPY_API_VALUES_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// How many levels a value may have (the value is level 1, and every
// container inside adds one), the same both ways and in Values.MAX_DEPTH;
// a deeper value, or one that holds itself, is refused with
// IllegalArgumentException or ConversionException instead of overflowing
// the thread's stack.
constexpr int max_value_depth = 256;

// Fills the tables' Java classes and ids (global references); false with the
// JVM's exception pending when a lookup fails. Called once per process, by
// the fill of the API's ids (java_ids.h).
bool fill_value_ids(JNIEnv *env);

// The Python form of `value` (as Values.stage left it: its containers are
// Staged ones), a new reference; null with a Java exception pending:
// IllegalArgumentException "<where>: a <class> has no Python form" for a
// value outside the table (`where` names the argument: "argument 2",
// "keyword argument 'x'"), or for two keys that are one in Python; the
// JVM's own exception; or a PythonException for a Python error (memory, an
// unhashable set element). Runs no Java method but the JDK's own of final
// classes. The caller holds the lock; `where` is modified UTF-8.
PyObject *python_of(JNIEnv *env, jobject value, const char *where);

// The Java form of `value` (borrowed): a new local reference, or null for
// None. Sets, and dicts that ConvertPydictToJhmap does not take, are
// Values.Staged parts, and a result that holds any is wrapped in a Staged
// result, for Values.finish to complete once the lock is released. When it
// has no form, false with ConversionException thrown ("<what>, of type
// <type>, has no Java form"; `what` says whose value: "the result of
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
