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

#include <type_traits>

#include "../common/bulk.h"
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

// Rows of a double matrix up to this length are gathered by the helper,
// gathered_numbers numbers and gathered_rows rows at most per call: the
// numbers are read in place as one array, which holds the collector off no
// longer than one row of critical_length does.
constexpr jint longest_gathered_row = 256;
constexpr jsize gathered_numbers = critical_length;
constexpr jsize gathered_rows = 1024;

// Whether the row at `index` is one for the helper to gather: short, or
// null (which the gathering reports). False when it cannot be read, which
// the caller's own read then reports.
inline bool gathered_row(JNIEnv *env, jobjectArray rows, jsize index) {
    auto row = static_cast<jarray>(env->GetObjectArrayElement(rows, index));
    if (env->ExceptionCheck()) return false;
    if (row == nullptr) return true;
    const bool is_short = env->GetArrayLength(row) <= longest_gathered_row;
    env->DeleteLocalRef(row);
    return is_short;
}

// Reads rows from `first` through the helper into `list`, as many as one
// call gathers. Returns the number of rows stored; 0 when the row at
// `first` is too long for it, which the caller reads itself; -1 when the walk ends: a Java exception is pending, a Python
// error is set, or (with neither) a row is null.
inline jsize gather_rows(JNIEnv *env, const bulk_class *bulk, jobjectArray rows, jsize first,
                         PyObject *list, local_ref<jdoubleArray> &numbers,
                         local_ref<jintArray> &lengths) {
    if (!numbers) {
        numbers.reset(env->NewDoubleArray(gathered_numbers));
        if (env->ExceptionCheck()) return -1;
        lengths.reset(env->NewIntArray(gathered_rows));
        if (env->ExceptionCheck()) return -1;
    }
    jint count = env->CallStaticIntMethod(bulk->cls, bulk->gather_rows, rows, first,
                                          longest_gathered_row, numbers.get(), lengths.get());
    if (env->ExceptionCheck()) return -1;
    if (count == 0) return 0;
    jint row_lengths[gathered_rows];
    env->GetIntArrayRegion(lengths.get(), 0, count, row_lengths);
    if (env->ExceptionCheck()) return -1;
    // The lists are made before the numbers are held: making them may run a
    // collection.
    jsize made = 0;
    for (; made < count && row_lengths[made] >= 0; ++made) {
        PyObject *row_list = PyList_New(row_lengths[made]);
        if (row_list == nullptr) return -1;
        PyList_SET_ITEM(list, first + made, row_list);
    }
    critical_elements<jdouble> elements(env, numbers.get());
    if (elements.get() == nullptr) return -1;
    const jdouble *next = elements.get();
    for (jsize i = 0; i < made; ++i) {
        if (!store_numbers(PyList_GET_ITEM(list, first + i), 0, next, row_lengths[i])) return -1;
        next += row_lengths[i];
    }
    return made == count ? made : -1;  // else the row after them is null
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
    local_ref<jdoubleArray> numbers(env, nullptr);
    local_ref<jintArray> lengths(env, nullptr);
    for (jsize first = 0; first < count;) {
        if constexpr (std::is_same_v<Array, jdoubleArray>) {
            // Short rows come through the helper, many at a call; when the
            // next row is long, a frame of rows is read here instead.
            const bulk_class *bulk = bulk_helper(env);
            if (bulk != nullptr && gathered_row(env, rows, first)) {
                jsize gathered = gather_rows(env, bulk, rows, first, list.get(), numbers, lengths);
                if (gathered < 0) return py_ref();
                if (gathered > 0) {
                    first += gathered;
                    continue;
                }
            }
        }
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
        first = end;
    }
    return list;
}

}  // namespace kezpy

#endif
