// Java int and double arrays to Python lists, shared by the map and matrix
// converters. Lists are made at their final length and filled by index; each
// array's elements are taken once and released with mode 0.
#ifndef KEZPY_J2PY_ARRAYS_H
#define KEZPY_J2PY_ARRAYS_H

#include "../common/jni_ref.h"
#include "../common/py_ref.h"

namespace kezpy {

inline PyObject *python_number(jdouble value) { return PyFloat_FromDouble(value); }
inline PyObject *python_number(jint value) { return PyLong_FromLong(value); }

// Whether the elements of an empty array are taken from the JVM all the same
// (a Get/Release pair with nothing in it), as the matrix rows' are.
enum class empty_array { fetched, not_fetched };

// A list of the array's elements (`row` not null). Null with a Python error
// set, or with a Java exception pending.
template <typename Array>
py_ref array_to_list(JNIEnv *env, Array row, empty_array empty) {
    jsize length = env->GetArrayLength(row);
    py_ref list = py_ref::steal(PyList_New(length));
    if (!list || (length == 0 && empty == empty_array::not_fetched)) return list;
    array_elements<Array> elements(env, row, 0);
    if (elements.get() == nullptr) return py_ref();  // OutOfMemoryError pending
    for (jsize i = 0; i < length; ++i) {
        PyObject *item = python_number(elements.get()[i]);
        if (item == nullptr) return py_ref();
        PyList_SET_ITEM(list.get(), i, item);  // the new list's slot takes the reference
    }
    return list;
}

// A list of row lists (`rows` not null, its rows of type Array). Null with a
// Python error set, with a Java exception pending, or, when neither, because
// a row is null. At most one row's reference and elements are held at a time.
template <typename Array>
py_ref rows_to_list(JNIEnv *env, jobjectArray rows, empty_array empty) {
    jsize count = env->GetArrayLength(rows);
    py_ref list = py_ref::steal(PyList_New(count));
    if (!list) return list;
    for (jsize i = 0; i < count; ++i) {
        local_ref<Array> row(env, static_cast<Array>(env->GetObjectArrayElement(rows, i)));
        if (env->ExceptionCheck() || !row) return py_ref();
        py_ref row_list = array_to_list(env, row.get(), empty);
        if (!row_list) return py_ref();
        PyList_SET_ITEM(list.get(), i, row_list.release());
    }
    return list;
}

}  // namespace kezpy

#endif
