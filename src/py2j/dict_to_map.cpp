// dict -> java.util.HashMap, each value converted by its Python type.
#include "kezpy/convert.h"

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

    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed from the dict
    while (is_dict && PyDict_Next(dict, &position, &key, &value)) {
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

jobject kezpy::java_value_of(JNIEnv *env, PyObject *value) {
    if (env->ExceptionCheck()) return nullptr;
    kezpy::saved_python_error callers_error;
    jobject java_value = ConvertPyobjToJobj(env, value, 0);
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
