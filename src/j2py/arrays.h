// Java int and double arrays to Python lists, shared by the map and matrix
// converters. Lists are made at their final length and filled by index.
//
// How an array's elements are read depends on its length. Up to
// critical_length elements they are read in place, between
// GetPrimitiveArrayCritical and ReleasePrimitiveArrayCritical, the fastest
// read: no copy, and a few ns less per row than a region copy, which is most
// of the JNI time of a matrix of short rows. While the thread holds an array
// so, a collection that another thread needs may have to wait for it
// (HotSpot's GC locker; G1 on JDK 22 and later pins the array's region
// instead), for as long as making the array's Python numbers takes: about 40
// ns each, so 2048 elements hold it for less than 0.1 ms, below a young
// collection's own pause. A longer array is copied with Get<T>ArrayRegion in
// chunks of chunk_bytes into one buffer on the stack, so that a row of 10^7
// elements never holds the collector off and needs no copy of its whole size.
#ifndef KEZPY_J2PY_ARRAYS_H
#define KEZPY_J2PY_ARRAYS_H

#include "../common/jni_ref.h"
#include "../common/py_ref.h"

namespace kezpy {

inline PyObject *python_number(jdouble value) { return PyFloat_FromDouble(value); }
inline PyObject *python_number(jint value) { return PyLong_FromLong(value); }

constexpr jsize critical_length = 2048;
constexpr jsize chunk_bytes = 8192;
// Rows read per local frame: each row's local reference lives until its
// frame is popped, so that one pop replaces 64 DeleteLocalRef calls.
constexpr jsize rows_per_frame = 64;

// Whether the elements of an empty array are taken from the JVM all the same
// (a Get/Release pair with nothing in it), as the matrix rows' are.
enum class empty_array { fetched, not_fetched };

// Stores the numbers of `count` elements into `list` from index `start`.
// Makes only floats and ints, which the cyclic collector does not track, so
// no collection and no Python code can run: it is safe while an array is
// held in place. False with a Python error set when memory runs out (the
// slots not yet filled stay NULL, which the list's deallocation allows).
template <typename Element>
bool store_numbers(PyObject *list, jsize start, const Element *elements, jsize count) {
    for (jsize i = 0; i < count; ++i) {
        PyObject *item = python_number(elements[i]);
        if (item == nullptr) return false;
        PyList_SET_ITEM(list, start + i, item);  // the new list's slot takes the reference
    }
    return true;
}

// A list of the array's elements (`array` not null). Null with a Python
// error set, or with a Java exception pending.
template <typename Array>
py_ref array_to_list(JNIEnv *env, Array array, empty_array empty) {
    using element = typename array_access<Array>::element;
    jsize length = env->GetArrayLength(array);
    // The list is made before the array is held: making it may run a collection.
    py_ref list = py_ref::steal(PyList_New(length));
    if (!list || (length == 0 && empty == empty_array::not_fetched)) return list;
    if (length <= critical_length) {
        critical_elements<element> elements(env, array);
        if (elements.get() != nullptr) {
            if (!store_numbers(list.get(), 0, elements.get(), length)) return py_ref();
            return list;
        }
        if (env->ExceptionCheck()) return py_ref();
        // Not available in place and nothing thrown: copy it instead.
    }
    constexpr jsize chunk_length = chunk_bytes / sizeof(element);
    element chunk[chunk_length];
    for (jsize start = 0; start < length; start += chunk_length) {
        jsize count = length - start < chunk_length ? length - start : chunk_length;
        array_access<Array>::get_region(env, array, start, count, chunk);
        if (env->ExceptionCheck()) return py_ref();
        if (!store_numbers(list.get(), start, chunk, count)) return py_ref();
    }
    return list;
}

// A list of row lists (`rows` not null, its rows of type Array). Null with a
// Python error set, with a Java exception pending, or, when neither, because
// a row is null. At most rows_per_frame row references and one row's
// elements are held at a time.
template <typename Array>
py_ref rows_to_list(JNIEnv *env, jobjectArray rows, empty_array empty) {
    jsize count = env->GetArrayLength(rows);
    py_ref list = py_ref::steal(PyList_New(count));
    if (!list) return list;
    for (jsize first = 0; first < count; first += rows_per_frame) {
        jsize end = count - first < rows_per_frame ? count : first + rows_per_frame;
        local_frame frame(env, rows_per_frame);
        if (!frame.pushed()) return py_ref();  // OutOfMemoryError pending
        for (jsize i = first; i < end; ++i) {
            // A local reference of the frame, deleted with it.
            auto row = static_cast<Array>(env->GetObjectArrayElement(rows, i));
            if (env->ExceptionCheck() || row == nullptr) return py_ref();
            py_ref row_list = array_to_list(env, row, empty);
            if (!row_list) return py_ref();
            PyList_SET_ITEM(list.get(), i, row_list.release());
        }
    }
    return list;
}

}  // namespace kezpy

#endif
