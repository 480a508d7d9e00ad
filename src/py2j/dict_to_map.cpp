// dict -> java.util.HashMap, each value converted by its Python type.
#include "kezpy/convert.h"

#include <memory>
#include <new>
#include <vector>

#include "../common/bulk.h"
#include "../common/jni_ref.h"
#include "../common/lookup.h"
#include "../common/saved_error.h"
#include "../common/text.h"
#include "value.h"

namespace {

using kezpy::class_ref;
using kezpy::find_class;
using kezpy::java_class;
using kezpy::java_method;
using kezpy::local_frame;
using kezpy::local_ref;
using kezpy::method_id;

// Dicts and lists nested deeper than this have no Java form; the bound keeps a
// deep or self-containing structure from overflowing a JVM thread's stack.
// The dict converted is at level 1, and every dict or list inside (each row
// of the nested form too) one level below the container that holds it. Each
// converter of a container is given that container's level and checks it
// first.
constexpr int max_depth = 256;

bool beyond_bound(int level) { return level > max_depth; }

jobject ConvertPyobjToJobj(JNIEnv *env, PyObject *value, int level);
jobject convert_dict(JNIEnv *env, PyObject *dict, int level);

// A box of the class `box` from its static factory `value_of` (Long.valueOf
// and the like), which makes it faster than NewObject with the constructor:
// one call into Java in place of an allocation and a call. The factories may
// give a shared instance (Boolean.TRUE, a small Long), never another class.
template <typename Argument>
jobject boxed(JNIEnv *env, java_class box, java_method value_of, Argument argument) {
    class_ref cls = find_class(env, box);
    jmethodID factory = method_id(env, value_of, cls.get());
    if (factory == nullptr) return nullptr;
    jobject value = env->CallStaticObjectMethod(cls.get(), factory, argument);
    return env->ExceptionCheck() ? nullptr : value;
}

// A new double[] of the floats of `list` (a list of floats only) or, when
// `nested`, of its rows (each a list of floats only) one after another:
// `total` numbers. Up to critical_numbers of them are written in place,
// which runs no Python code and makes no Python object and so holds the
// collector off for a few microseconds at most; more are copied in through a
// buffer on the stack. Null with an exception pending.
constexpr Py_ssize_t critical_numbers = 16384;
constexpr jsize copied_numbers = 1024;

jdoubleArray float_array(JNIEnv *env, PyObject *list, bool nested, Py_ssize_t total) {
    jdoubleArray array = env->NewDoubleArray(static_cast<jsize>(total));
    if (env->ExceptionCheck() || array == nullptr) return nullptr;
    if (total == 0) return array;
    const bool in_place = total <= critical_numbers;
    jdouble buffer[copied_numbers];
    jdouble *numbers =
        in_place ? static_cast<jdouble *>(env->GetPrimitiveArrayCritical(array, nullptr)) : buffer;
    if (numbers == nullptr) {
        env->DeleteLocalRef(array);
        return nullptr;
    }
    jsize written = 0, buffered = 0;
    const Py_ssize_t rows = nested ? PyList_GET_SIZE(list) : 1;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject *row = nested ? PyList_GET_ITEM(list, r) : list;  // borrowed
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(row); i < n; ++i) {
            numbers[buffered++] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(row, i));
            if (!in_place && buffered == copied_numbers) {
                env->SetDoubleArrayRegion(array, written, buffered, buffer);
                if (env->ExceptionCheck()) {
                    env->DeleteLocalRef(array);
                    return nullptr;
                }
                written += buffered;
                buffered = 0;
            }
        }
    }
    if (in_place) {
        env->ReleasePrimitiveArrayCritical(array, numbers, 0);
    } else if (buffered > 0) {
        env->SetDoubleArrayRegion(array, written, buffered, buffer);
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    return array;
}

// An array of `element_class` holding the conversion of each element; every
// element must be a float, so that it fits the Double arrays both callers ask
// for and no store can fail. Null when an element fails or the list, at
// `level`, is beyond the bound: an empty row beyond it has no Java form
// either.
jobjectArray ConvertPylistToJobjarr(JNIEnv *env, PyObject *list, java_class element_class,
                                    int level) {
    Py_ssize_t length = PyList_GET_SIZE(list);
    if (length > 0x7FFFFFFF || beyond_bound(level)) return nullptr;
    for (Py_ssize_t i = 0; i < length; ++i)
        if (!PyFloat_Check(PyList_GET_ITEM(list, i))) return nullptr;

    if (const kezpy::bulk_class *bulk = kezpy::bulk_helper(env)) {
        local_ref<jdoubleArray> numbers(env, float_array(env, list, false, length));
        if (!numbers) return nullptr;
        auto boxes = static_cast<jobjectArray>(env->CallStaticObjectMethod(
            bulk->cls, bulk->boxes, numbers.get(), static_cast<jint>(length)));
        return env->ExceptionCheck() ? nullptr : boxes;
    }
    class_ref cls = find_class(env, element_class);
    if (!cls) return nullptr;
    local_ref<jobjectArray> array(
        env, env->NewObjectArray(static_cast<jsize>(length), cls.get(), nullptr));
    if (env->ExceptionCheck()) return nullptr;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Borrowed from the list; the conversion runs no Python code, so the
        // list cannot change under it.
        local_ref<> element(env, ConvertPyobjToJobj(env, PyList_GET_ITEM(list, i), level));
        if (!element) return nullptr;
        env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), element.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return array.release();
}

// The rows of the nested form (the list at `level`), in the current local
// frame; every element must be a list.
jobject convert_rows(JNIEnv *env, PyObject *list, int level) {
    Py_ssize_t length = PyList_GET_SIZE(list);
    if (const kezpy::bulk_class *bulk = kezpy::bulk_helper(env)) {
        // The helper boxes every row at once from one double[] of all their
        // numbers; the same rows as below, when the numbers fit one array.
        Py_ssize_t total = 0;
        for (Py_ssize_t i = 0; i < length; ++i) {
            PyObject *row = PyList_GET_ITEM(list, i);  // borrowed
            if (!PyList_Check(row) || beyond_bound(level + 1)) return nullptr;
            Py_ssize_t row_length = PyList_GET_SIZE(row);
            for (Py_ssize_t j = 0; j < row_length; ++j)
                if (!PyFloat_Check(PyList_GET_ITEM(row, j))) return nullptr;
            total += row_length;
        }
        if (total <= 0x7FFFFFFF) {
            local_ref<jdoubleArray> numbers(
                env, float_array(env, list, true, total));
            if (!numbers) return nullptr;
            local_ref<jintArray> ends(env, env->NewIntArray(static_cast<jsize>(length)));
            if (!ends) return nullptr;
            {
                std::unique_ptr<jint[]> row_ends(new (std::nothrow) jint[length]);
                if (!row_ends) return nullptr;
                Py_ssize_t end = 0;
                for (Py_ssize_t i = 0; i < length; ++i) {
                    end += PyList_GET_SIZE(PyList_GET_ITEM(list, i));
                    row_ends[i] = static_cast<jint>(end);
                }
                env->SetIntArrayRegion(ends.get(), 0, static_cast<jsize>(length), row_ends.get());
                if (env->ExceptionCheck()) return nullptr;
            }
            jobject rows = env->CallStaticObjectMethod(bulk->cls, bulk->box_rows, numbers.get(),
                                                       ends.get(), static_cast<jint>(length));
            return env->ExceptionCheck() ? nullptr : rows;
        }
    }
    class_ref row_class = find_class(env, java_class::boxed_double_array);
    if (!row_class) return nullptr;
    jobjectArray rows = env->NewObjectArray(static_cast<jsize>(length), row_class.get(), nullptr);
    if (env->ExceptionCheck()) return nullptr;
    for (Py_ssize_t i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);  // borrowed
        if (!PyList_Check(item)) return nullptr;
        local_ref<jobjectArray> row(
            env, ConvertPylistToJobjarr(env, item, java_class::lang_double, level + 1));
        if (!row) return nullptr;
        env->SetObjectArrayElement(rows, static_cast<jsize>(i), row.get());
        if (env->ExceptionCheck()) return nullptr;
    }
    return rows;
}

// A non-empty list at `level`: Double[] when its first element is not a
// list, else Double[][] with one row per element.
jobject convert_list(JNIEnv *env, PyObject *list, int level) {
    Py_ssize_t length = PyList_GET_SIZE(list);
    if (length == 0) return nullptr;
    if (!PyList_Check(PyList_GET_ITEM(list, 0)))
        return ConvertPylistToJobjarr(env, list, java_class::lang_double, level);
    if (length > 0x7FFFFFFF || beyond_bound(level)) return nullptr;
    local_frame frame(env, 8);
    if (!frame.pushed()) return nullptr;
    return frame.pop(convert_rows(env, list, level));
}

// The Java form of a value held by a container at `level`, or null when it
// has none or a JNI call failed.
jobject ConvertPyobjToJobj(JNIEnv *env, PyObject *value, int level) {
    // bool before int: True is also an int.
    if (PyBool_Check(value))
        return boxed(env, java_class::lang_boolean, java_method::boolean_value_of,
                     static_cast<jboolean>(value == Py_True ? JNI_TRUE : JNI_FALSE));
    if (PyLong_Check(value)) {
        long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) return nullptr;  // outside a Java long
        return boxed(env, java_class::lang_long, java_method::long_value_of,
                     static_cast<jlong>(number));
    }
    if (PyFloat_Check(value))
        return boxed(env, java_class::lang_double, java_method::double_value_of,
                     static_cast<jdouble>(PyFloat_AS_DOUBLE(value)));
    if (PyUnicode_Check(value)) return kezpy::java_string(env, value);
    if (PyList_Check(value)) return convert_list(env, value, level + 1);
    if (PyDict_Check(value)) return convert_dict(env, value, level + 1);
    return nullptr;  // None, tuples, sets, bytes and every other type
}

// The HashMap capacity that holds `entries` without a resize:
// max(16, ceil(entries / 0.75)). HashMap rounds it up to the power of two
// that a map grown by put() from the default 16 ends at, so the table, and
// with it the iteration order, is the grown map's (entries / 0.75 + 1 would
// double the table whenever entries / 0.75 is a power of two: 12, 24, 48,
// ...). Beyond 2^30 HashMap takes 2^30, as a grown map stops there too.
jint capacity_for(Py_ssize_t entries) {
    constexpr long long default_capacity = 16, maximum_capacity = 1LL << 30;
    long long capacity = (4LL * entries + 2) / 3;  // ceil(entries * 4 / 3)
    if (capacity < default_capacity) return static_cast<jint>(default_capacity);
    return static_cast<jint>(capacity < maximum_capacity ? capacity : maximum_capacity);
}

// Entries handed to the helper's put() at a time, or fewer when their texts
// reach staged_units; a str value longer than longest_staged_text is made a
// String by itself.
constexpr Py_ssize_t bulk_entries = 1024;
constexpr std::size_t staged_units = 1 << 20;
constexpr Py_ssize_t longest_staged_text = 4096;

// The entries of a chunk of the dict, as the helper's put() takes them:
// the texts of keys and str values one after another, where each ends, and
// each value by its kind the next double, long, text or object. The numbers
// are staged here, the objects (nested lists and dicts, already converted)
// go into the Java array at once.
struct staged_entries {
    std::vector<jchar> units;
    std::vector<jint> ends;
    std::vector<jbyte> kinds;
    std::vector<jdouble> doubles;
    std::vector<jlong> longs;
    jsize objects = 0;

    void clear() {
        units.clear();
        ends.clear();
        kinds.clear();
        doubles.clear();
        longs.clear();
        objects = 0;
    }
};

// The Java arrays that carry a chunk to put(), made at the first chunk and
// reused; the text array grows when a chunk's texts need more.
struct chunk_arrays {
    JNIEnv *env;
    local_ref<jcharArray> units{env, nullptr};
    jsize units_capacity = 0;
    local_ref<jintArray> ends{env, nullptr};
    local_ref<jbyteArray> kinds{env, nullptr};
    local_ref<jdoubleArray> doubles{env, nullptr};
    local_ref<jlongArray> longs{env, nullptr};
    local_ref<jobjectArray> objects{env, nullptr};
};

// Makes `array` unless it is made already.
template <typename Array>
bool make_array(JNIEnv *env, local_ref<Array> &array, Array (JNIEnv::*make)(jsize), jsize length) {
    if (array) return true;
    Array made = (env->*make)(length);
    if (env->ExceptionCheck() || made == nullptr) return false;
    array.reset(made);
    return true;
}

// Hands the staged entries (`count` of them) to put(). False when a JNI call
// failed or two keys met in one String.
bool put_chunk(JNIEnv *env, const kezpy::bulk_class *bulk, jobject map, Py_ssize_t chunk,
               staged_entries &staged, chunk_arrays &arrays) {
    const auto count = static_cast<jint>(staged.kinds.size());
    const auto units = static_cast<jsize>(staged.units.size());
    if (!arrays.units || units > arrays.units_capacity) {
        jsize capacity = units > 8 * chunk ? units : static_cast<jsize>(8 * chunk);
        arrays.units.reset(nullptr);
        if (!make_array(env, arrays.units, &JNIEnv::NewCharArray, capacity)) return false;
        arrays.units_capacity = capacity;
    }
    const auto length = static_cast<jsize>(chunk);
    if (!make_array(env, arrays.ends, &JNIEnv::NewIntArray, 2 * length) ||
        !make_array(env, arrays.kinds, &JNIEnv::NewByteArray, length) ||
        !make_array(env, arrays.doubles, &JNIEnv::NewDoubleArray, length) ||
        !make_array(env, arrays.longs, &JNIEnv::NewLongArray, length))
        return false;
    env->SetCharArrayRegion(arrays.units.get(), 0, units, staged.units.data());
    if (env->ExceptionCheck()) return false;
    env->SetIntArrayRegion(arrays.ends.get(), 0, static_cast<jsize>(staged.ends.size()),
                           staged.ends.data());
    if (env->ExceptionCheck()) return false;
    env->SetByteArrayRegion(arrays.kinds.get(), 0, count, staged.kinds.data());
    if (env->ExceptionCheck()) return false;
    env->SetDoubleArrayRegion(arrays.doubles.get(), 0, static_cast<jsize>(staged.doubles.size()),
                              staged.doubles.data());
    if (env->ExceptionCheck()) return false;
    env->SetLongArrayRegion(arrays.longs.get(), 0, static_cast<jsize>(staged.longs.size()),
                            staged.longs.data());
    if (env->ExceptionCheck()) return false;
    jboolean all_new = env->CallStaticBooleanMethod(
        bulk->cls, bulk->put, map, count, arrays.units.get(), arrays.ends.get(),
        arrays.kinds.get(), arrays.doubles.get(), arrays.longs.get(), arrays.objects.get());
    if (env->ExceptionCheck() || !all_new) return false;
    staged.clear();
    return true;
}

// Stages one value (borrowed) of the dict at `level`; false when it has no
// Java form or a call failed.
bool stage_value(JNIEnv *env, PyObject *value, int level, Py_ssize_t chunk,
                 staged_entries &staged, chunk_arrays &arrays) {
    using kezpy::bulk_box;
    // bool before int: True is also an int.
    if (PyBool_Check(value)) {
        staged.kinds.push_back(
            static_cast<jbyte>(value == Py_True ? bulk_box::true_value : bulk_box::false_value));
        return true;
    }
    if (PyLong_Check(value)) {
        long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) return false;  // outside a Java long
        staged.longs.push_back(static_cast<jlong>(number));
        staged.kinds.push_back(static_cast<jbyte>(bulk_box::long_value));
        return true;
    }
    if (PyFloat_Check(value)) {
        staged.doubles.push_back(static_cast<jdouble>(PyFloat_AS_DOUBLE(value)));
        staged.kinds.push_back(static_cast<jbyte>(bulk_box::double_value));
        return true;
    }
    // A long str goes to Java by itself, so that the chunk's texts stay short.
    if (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) <= longest_staged_text) {
        if (!kezpy::append_utf16(value, staged.units)) return false;
        staged.ends.push_back(static_cast<jint>(staged.units.size()));
        staged.kinds.push_back(static_cast<jbyte>(bulk_box::string));
        return true;
    }
    local_ref<> object(env, PyUnicode_Check(value) ? kezpy::java_string(env, value)
                            : PyList_Check(value)  ? convert_list(env, value, level + 1)
                            : PyDict_Check(value)  ? convert_dict(env, value, level + 1)
                                                   : nullptr);
    if (!object) return false;  // None, tuples, sets, bytes and every other type
    if (!arrays.objects) {
        class_ref object_class = find_class(env, java_class::lang_object);
        if (!object_class) return false;
        jobjectArray made =
            env->NewObjectArray(static_cast<jsize>(chunk), object_class.get(), nullptr);
        if (env->ExceptionCheck() || made == nullptr) return false;
        arrays.objects.reset(made);
    }
    env->SetObjectArrayElement(arrays.objects.get(), staged.objects++, object.get());
    if (env->ExceptionCheck()) return false;
    staged.kinds.push_back(static_cast<jbyte>(bulk_box::object));
    return true;
}

// Puts the dict's entries into `map` through the helper, a chunk at a time.
// False when an entry has no Java form or a call failed.
bool put_entries(JNIEnv *env, const kezpy::bulk_class *bulk, PyObject *dict, int level,
                 jobject map) {
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    const Py_ssize_t chunk = size < bulk_entries ? (size > 0 ? size : 1) : bulk_entries;
    staged_entries staged;
    chunk_arrays arrays{env};
    try {
        staged.units.reserve(static_cast<std::size_t>(8 * chunk));
        staged.ends.reserve(static_cast<std::size_t>(2 * chunk));
        staged.kinds.reserve(static_cast<std::size_t>(chunk));
        staged.doubles.reserve(static_cast<std::size_t>(chunk));
        staged.longs.reserve(static_cast<std::size_t>(chunk));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed from the dict
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key) || !kezpy::append_utf16(key, staged.units)) return false;
        staged.ends.push_back(static_cast<jint>(staged.units.size()));
        if (!stage_value(env, value, level, chunk, staged, arrays)) return false;
        if (staged.units.size() > 0x7FFFFFFF) {  // a key longer than a Java array
            PyErr_SetString(PyExc_OverflowError, "str too long for a Java String");
            return false;
        }
        if ((static_cast<Py_ssize_t>(staged.kinds.size()) == chunk ||
             staged.units.size() >= staged_units) &&
            !put_chunk(env, bulk, map, chunk, staged, arrays))
            return false;
    }
    return staged.kinds.empty() || put_chunk(env, bulk, map, chunk, staged, arrays);
}

// A new HashMap of the dict's entries in the dict's order, in the current
// local frame. Null when an entry fails; a pending Java exception or Python
// error may be left for the exported function to clear.
jobject convert_entries(JNIEnv *env, PyObject *dict, int level) {
    // Anything but a dict has no entries, as PyDict_Next would yield none.
    bool is_dict = dict != nullptr && PyDict_Check(dict);
    class_ref map_class = find_class(env, java_class::util_hash_map);
    jmethodID constructor = method_id(env, java_method::hash_map_new_sized, map_class.get());
    if (constructor == nullptr) return nullptr;
    jobject map = env->NewObject(map_class.get(), constructor,
                                 capacity_for(is_dict ? PyDict_GET_SIZE(dict) : 0));
    if (env->ExceptionCheck() || map == nullptr) return nullptr;

    if (!is_dict) return map;
    if (const kezpy::bulk_class *bulk = kezpy::bulk_helper(env))
        return put_entries(env, bulk, dict, level, map) ? map : nullptr;

    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed from the dict
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) return nullptr;
        local_ref<jstring> java_key(env, kezpy::java_string(env, key));
        if (!java_key) return nullptr;
        local_ref<> java_value(env, ConvertPyobjToJobj(env, value, level));
        if (!java_value) return nullptr;
        jmethodID put = method_id(env, java_method::hash_map_put, map_class.get());
        if (put == nullptr) return nullptr;
        local_ref<> previous(env,
                             env->CallObjectMethod(map, put, java_key.get(), java_value.get()));
        if (env->ExceptionCheck()) return nullptr;
        // Values are never null, so a previous value means two keys of the
        // dict met in one Java key (a str subclass equal to neither, or a
        // surrogate pair given as two lone surrogates): an entry would be
        // lost, and the dict has no faithful Java form.
        if (previous) return nullptr;
    }
    return map;
}

// Each dict gets a local frame of its own, so that the references held at
// any moment stay few however deep the nesting.
jobject convert_dict(JNIEnv *env, PyObject *dict, int level) {
    if (beyond_bound(level)) return nullptr;
    local_frame frame(env, 16);
    if (!frame.pushed()) return nullptr;
    return frame.pop(convert_entries(env, dict, level));
}

}  // namespace

jobject kezpy::java_value_of(JNIEnv *env, PyObject *value, int level) {
    if (env->ExceptionCheck()) return nullptr;
    kezpy::saved_python_error callers_error;
    jobject java_value = ConvertPyobjToJobj(env, value, level);
    if (java_value == nullptr) PyErr_Clear();
    return java_value;
}

extern "C" jobject ConvertPydictToJhmap(JNIEnv *env, PyObject *dict) {
    // No JNI call may follow an exception that the caller left pending.
    if (env->ExceptionCheck()) return nullptr;
    // A failed PyLong_AsLongLong is told from -1 by the error indicator, so
    // the caller's error must not be set while the dict is walked.
    kezpy::saved_python_error callers_error;
    jobject map = convert_dict(env, dict, 1);
    if (map == nullptr) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        PyErr_Clear();
    }
    return map;
}
