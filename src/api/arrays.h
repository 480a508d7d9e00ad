// numpy arrays for the value tables (values.h): a PythonArray argument as an
// ndarray (its elements copied, or a direct buffer's memory shared), an
// ndarray or numpy scalar result as its Java form, and a kept ndarray copied
// into memory of the caller's. numpy is found at run time: the library is
// built without it, imports it at the first array argument, and recognises
// arrays only once the interpreter has imported it (sys.modules).
//
// The elements cross through the buffer protocol: an ndarray made by
// numpy.empty is filled through its buffer, a shared Java buffer is an
// object of kezpy.JavaBuffer that exports its memory and that numpy.asarray
// wraps, and a result's elements are read through its buffer, in any layout
// and byte order.
#ifndef KEZPY_API_ARRAYS_H
#define KEZPY_API_ARRAYS_H

#include <Python.h>
#include <jni.h>

namespace kezpy {
namespace api {

// Fills the PythonArray class and ids (global references); false with the
// JVM's exception pending. Called once per process, by the fill of the API's
// ids (java_ids.h).
bool fill_array_ids(JNIEnv *env);

// Whether `value` is a PythonArray. The ids are filled.
bool is_python_array(JNIEnv *env, jobject value);

// The ndarray of the PythonArray `array`, a new reference; null with a Java
// exception pending: IllegalStateException when numpy cannot be imported
// (the message gives numpy's error; a failed import is kept, not tried
// again, and none is tried once an earlier interpreter of the process has
// loaded numpy), IllegalArgumentException when the rows
// of a double[][] or int[][] no longer agree or a buffer no longer holds
// the shape, a PythonException for a Python error. The caller holds the lock.
PyObject *ndarray_of(JNIEnv *env, jobject array);

// For a numpy scalar: the int, float or bool it stands for (a new
// reference), which the table converts in its place; null without an error
// for any other value, and for the scalars that have no such form (complex,
// strings, dates). The caller holds the lock.
PyObject *numpy_scalar_value(PyObject *value);

// Whether `value` is an ndarray (of an interpreter that has imported numpy).
bool is_ndarray(PyObject *value);

// The PythonArray of the ndarray `value`, a new local reference in *result;
// false with ConversionException thrown when its dtype has no Java form, it
// is a masked array (numpy.ma), or it has too many elements for a Java
// array (`what` says whose value), or
// with the JVM's own exception pending. The caller holds the lock.
bool java_array_of(JNIEnv *env, PyObject *value, const char *what, jobject *result);

// Copies the elements of the ndarray `value` in C order into the memory that
// the PythonArray `destination` describes (a Java array, or a direct buffer
// from its position to its limit), staged first where `value` views that
// memory: the number of elements; -1 with a Java exception pending:
// IllegalArgumentException when `value` is no ndarray, its dtype's Java type
// is not the destination's, or the destination is too small, or
// ConversionException for a dtype without a Java form or a masked array.
jlong copy_array_into(JNIEnv *env, PyObject *value, jobject destination);

}  // namespace api
}  // namespace kezpy

#endif
