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

// A list of the array's elements (`row` not null). Null with a Python error
// set, or with a Java exception pending. The elements of an empty array are
// fetched only when `fetch_empty` says so.
template <typename Array>
py_ref array_to_list(JNIEnv *env, Array row, bool fetch_empty) {
    jsize length = env->GetArrayLength(row);
    py_ref list = py_ref::steal(PyList_New(length));
    if (!list || (length == 0 && !fetch_empty)) return list;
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
py_ref rows_to_list(JNIEnv *env, jobjectArray rows, bool fetch_empty) {
    jsize count = env->GetArrayLength(rows);
    py_ref list = py_ref::steal(PyList_New(count));
    if (!list) return list;
    for (jsize i = 0; i < count; ++i) {
        local_ref<Array> row(env, static_cast<Array>(env->GetObjectArrayElement(rows, i)));
        if (env->ExceptionCheck() || !row) return py_ref();
        py_ref row_list = array_to_list(env, row.get(), fetch_empty);
        if (!row_list) return py_ref();
        PyList_SET_ITEM(list.get(), i, row_list.release());
    }
    return list;
}

}  // namespace kezpy

#endif
