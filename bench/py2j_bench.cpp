// Python to Java: ConvertPydictToJhmap beside a reference loop that makes the
// same HashMaps, boxed values and Double arrays without the library.
#include <string>

#include "harness.h"
#include "java_check.h"
#include "kezpy/convert.h"

namespace kezpy_bench {
namespace {

// Everything the reference looks up, once, outside every timed loop.
struct reference_ids {
    jclass hash_map_class, long_class, double_class, double_array_class;  // global
    jobject boolean_true, boolean_false;                                  // global
    jmethodID hash_map_init, hash_map_default_init, put, long_init, double_init;
    jmethodID double_value_of;  // static
};

jobject global_boolean(JNIEnv *e, const char *name) {
    jclass boolean_class = e->FindClass("java/lang/Boolean");
    jfieldID field = e->GetStaticFieldID(boolean_class, name, "Ljava/lang/Boolean;");
    if (field == nullptr) fail("no Boolean.%s", name);
    jobject local = e->GetStaticObjectField(boolean_class, field);
    jobject global = e->NewGlobalRef(local);
    e->DeleteLocalRef(local);
    e->DeleteLocalRef(boolean_class);
    return global;
}

const reference_ids &ids() {
    static const reference_ids found = [] {
        JNIEnv *e = env();
        reference_ids ids{};
        ids.hash_map_class = global_class(e, "java/util/HashMap");
        ids.long_class = global_class(e, "java/lang/Long");
        ids.double_class = global_class(e, "java/lang/Double");
        ids.double_array_class = global_class(e, "[Ljava/lang/Double;");
        ids.boolean_true = global_boolean(e, "TRUE");
        ids.boolean_false = global_boolean(e, "FALSE");
        ids.hash_map_init = e->GetMethodID(ids.hash_map_class, "<init>", "(I)V");
        ids.hash_map_default_init = e->GetMethodID(ids.hash_map_class, "<init>", "()V");
        ids.put = e->GetMethodID(ids.hash_map_class, "put",
                                 "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
        ids.long_init = e->GetMethodID(ids.long_class, "<init>", "(J)V");
        ids.double_init = e->GetMethodID(ids.double_class, "<init>", "(D)V");
        ids.double_value_of =
            e->GetStaticMethodID(ids.double_class, "valueOf", "(D)Ljava/lang/Double;");
        if (e->ExceptionCheck()) fail("a method of the reference is missing");
        return ids;
    }();
    return found;
}

// The inputs' text is ASCII without U+0000 (which is also modified UTF-8,
// NUL-terminated in a compact str) or else within the BMP.
jstring reference_string(JNIEnv *e, PyObject *text) {
    jstring string = nullptr;
    if (PyUnicode_IS_ASCII(text)) {
        string = e->NewStringUTF(static_cast<const char *>(PyUnicode_DATA(text)));
    } else if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
        string = e->NewString(static_cast<const jchar *>(PyUnicode_DATA(text)),
                              static_cast<jsize>(PyUnicode_GET_LENGTH(text)));
    } else {
        fail("the reference met text that the inputs do not hold");
    }
    kezpy_test::abort_on_java_exception(e, reference_threw);
    return string;
}

// The lookups that the library makes anew for every value in the default
// build (the cached build makes them once, as the reference does). The floor
// loop adds them to the reference, to show what of the library's time its
// contract requires.
template <bool required_work>
void required_lookup(JNIEnv *e, const char *class_name, const char *name, const char *signature) {
#ifndef KEZPY_CACHE_LOOKUPS
    if (!required_work) return;
    jclass cls = e->FindClass(class_name);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    e->GetMethodID(cls, name, signature);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    e->DeleteLocalRef(cls);
#else
    (void)e, (void)class_name, (void)name, (void)signature;
#endif
}

// The same for a method of a class the caller holds: the library looks its
// dict's HashMap class up once per dict, and put anew for every entry.
template <bool required_work>
void required_method_lookup(JNIEnv *e, jclass cls, const char *name, const char *signature) {
#ifndef KEZPY_CACHE_LOOKUPS
    if (!required_work) return;
    e->GetMethodID(cls, name, signature);
    kezpy_test::abort_on_java_exception(e, reference_threw);
#else
    (void)e, (void)cls, (void)name, (void)signature;
#endif
}

template <bool required_work>
jobject reference_double(JNIEnv *e, PyObject *number) {
    required_lookup<required_work>(e, "java/lang/Double", "<init>", "(D)V");
    jobject boxed = e->NewObject(ids().double_class, ids().double_init, PyFloat_AS_DOUBLE(number));
    kezpy_test::abort_on_java_exception(e, reference_threw);
    return boxed;
}

template <bool required_work>
jobjectArray reference_doubles(JNIEnv *e, PyObject *list) {
    jsize length = static_cast<jsize>(PyList_GET_SIZE(list));
    jobjectArray array = e->NewObjectArray(length, ids().double_class, nullptr);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    for (jsize i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);  // borrowed
        if (!PyFloat_CheckExact(item)) fail("the reference met a list element that is not a float");
        jobject boxed = reference_double<required_work>(e, item);
        e->SetObjectArrayElement(array, i, boxed);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        e->DeleteLocalRef(boxed);
    }
    return array;
}

template <bool required_work>
jobjectArray reference_rows(JNIEnv *e, PyObject *list) {
    jsize length = static_cast<jsize>(PyList_GET_SIZE(list));
    jobjectArray rows = e->NewObjectArray(length, ids().double_array_class, nullptr);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    for (jsize i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);  // borrowed
        if (!PyList_CheckExact(item)) fail("the reference met a row that is not a list");
        jobjectArray row = reference_doubles<required_work>(e, item);
        e->SetObjectArrayElement(rows, i, row);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        e->DeleteLocalRef(row);
    }
    return rows;
}

template <bool required_work>
jobject reference_dict(JNIEnv *e, PyObject *dict);

// Only the types that the inputs hold; anything else ends the run.
template <bool required_work>
jobject reference_value(JNIEnv *e, PyObject *value) {
    const reference_ids &id = ids();
    if (PyFloat_CheckExact(value)) return reference_double<required_work>(e, value);
    if (PyUnicode_CheckExact(value)) return reference_string(e, value);
    if (PyBool_Check(value))
        return e->NewLocalRef(value == Py_True ? id.boolean_true : id.boolean_false);
    if (PyLong_CheckExact(value)) {
        long long number = PyLong_AsLongLong(value);
        if (number == -1 && PyErr_Occurred()) fail("an int outside a Java long");
        jobject boxed = e->NewObject(id.long_class, id.long_init, static_cast<jlong>(number));
        kezpy_test::abort_on_java_exception(e, reference_threw);
        return boxed;
    }
    if (PyList_CheckExact(value) && PyList_GET_SIZE(value) > 0)
        return PyList_CheckExact(PyList_GET_ITEM(value, 0))
                   ? reference_rows<required_work>(e, value)
                   : reference_doubles<required_work>(e, value);
    if (PyDict_CheckExact(value)) return reference_dict<required_work>(e, value);
    fail("the reference met a value of a type that the inputs do not hold");
}

// Sized at once for the dict's entries (HashMap's load factor is 0.75); the
// floor makes its maps with the default constructor, as the library does.
template <bool required_work>
jobject reference_dict(JNIEnv *e, PyObject *dict) {
    const reference_ids &id = ids();
    jint capacity = static_cast<jint>(PyDict_GET_SIZE(dict) * 4 / 3 + 1);
    jobject map = required_work ? e->NewObject(id.hash_map_class, id.hash_map_default_init)
                                : e->NewObject(id.hash_map_class, id.hash_map_init, capacity);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed from the dict
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) fail("a key that is not a str");
        jstring java_key = reference_string(e, key);
        jobject java_value = reference_value<required_work>(e, value);
        required_method_lookup<required_work>(
            e, id.hash_map_class, "put",
            "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
        jobject previous = e->CallObjectMethod(map, id.put, java_key, java_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        if (previous != nullptr) e->DeleteLocalRef(previous);
        e->DeleteLocalRef(java_value);
        e->DeleteLocalRef(java_key);
    }
    return map;
}

// --- the presized-map limit ------------------------------------------------

// Values converted per local frame of the limit, which pops the frame in
// place of deleting each reference.
constexpr int values_per_frame = 64;

// Each float boxed by Double.valueOf (one call into Java per value, no
// constructor call through NewObject), the elements set one by one.
jobjectArray presized_doubles(JNIEnv *e, PyObject *list) {
    const reference_ids &id = ids();
    jsize length = static_cast<jsize>(PyList_GET_SIZE(list));
    jobjectArray array = e->NewObjectArray(length, id.double_class, nullptr);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    for (jsize start = 0; start < length; start += values_per_frame) {
        jsize end = start + values_per_frame < length ? start + values_per_frame : length;
        if (e->PushLocalFrame(values_per_frame) != 0) fail("no local frame");
        for (jsize i = start; i < end; ++i) {
            PyObject *item = PyList_GET_ITEM(list, i);  // borrowed
            if (!PyFloat_CheckExact(item)) fail("the limit met a list element that is not a float");
            jobject boxed = e->CallStaticObjectMethod(id.double_class, id.double_value_of,
                                                      PyFloat_AS_DOUBLE(item));
            kezpy_test::abort_on_java_exception(e, reference_threw);
            e->SetObjectArrayElement(array, i, boxed);
            kezpy_test::abort_on_java_exception(e, reference_threw);
        }
        e->PopLocalFrame(nullptr);
    }
    return array;
}

jobjectArray presized_rows(JNIEnv *e, PyObject *list) {
    jsize length = static_cast<jsize>(PyList_GET_SIZE(list));
    jobjectArray rows = e->NewObjectArray(length, ids().double_array_class, nullptr);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    for (jsize i = 0; i < length; ++i) {
        PyObject *item = PyList_GET_ITEM(list, i);  // borrowed
        if (!PyList_CheckExact(item)) fail("the limit met a row that is not a list");
        jobjectArray row = presized_doubles(e, item);
        e->SetObjectArrayElement(rows, i, row);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        e->DeleteLocalRef(row);
    }
    return rows;
}

// The presized-map limit: each map made by HashMap(int) at
// max(16, ceil(n / 0.75)), the least capacity that holds n entries without a
// resize, and its floats boxed by Double.valueOf; a local frame per 64
// entries. Only floats, lists of floats and lists of float rows, which the
// cases with this limit hold.
jobject presized_dict(JNIEnv *e, PyObject *dict) {
    const reference_ids &id = ids();
    Py_ssize_t entries = PyDict_GET_SIZE(dict);
    Py_ssize_t least = (4 * entries + 2) / 3;
    jint capacity = static_cast<jint>(least > 16 ? least : 16);
    jobject map = e->NewObject(id.hash_map_class, id.hash_map_init, capacity);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    Py_ssize_t position = 0;
    PyObject *key, *value;  // borrowed from the dict
    int in_frame = 0;
    if (e->PushLocalFrame(3 * values_per_frame) != 0) fail("no local frame");
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) fail("a key that is not a str");
        jstring java_key = reference_string(e, key);
        jobject java_value = nullptr;
        if (PyFloat_CheckExact(value)) {
            java_value = e->CallStaticObjectMethod(id.double_class, id.double_value_of,
                                                   PyFloat_AS_DOUBLE(value));
            kezpy_test::abort_on_java_exception(e, reference_threw);
        } else if (PyList_CheckExact(value) && PyList_GET_SIZE(value) > 0) {
            java_value = PyList_CheckExact(PyList_GET_ITEM(value, 0)) ? presized_rows(e, value)
                                                                      : presized_doubles(e, value);
        } else {
            fail("the presized-map limit met a value that its cases do not hold");
        }
        e->CallObjectMethod(map, id.put, java_key, java_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        if (++in_frame == values_per_frame) {
            e->PopLocalFrame(nullptr);
            if (e->PushLocalFrame(3 * values_per_frame) != 0) fail("no local frame");
            in_frame = 0;
        }
    }
    e->PopLocalFrame(nullptr);
    return map;
}

py2j_case floats(int entries, const std::string &title, bool memory, int repetitions = 0) {
    return {"dict_to_map",
            entries,
            title,
            "{f'key{i}': i * 0.5 + 0.125 for i in range(" + std::to_string(entries) + ")}",
            ConvertPydictToJhmap,
            reference_dict<false>,
            memory,
            repetitions,
            reference_dict<true>,
            {{"presized_map", presized_dict}}};
}

}  // namespace

jobject reference_dict_to_map(JNIEnv *e, PyObject *dict, bool required_work) {
    return required_work ? reference_dict<true>(e, dict) : reference_dict<false>(e, dict);
}

void register_py2j_cases() {
    register_case(floats(1000, "dict of 1e3 floats -> HashMap", false));
    register_case(floats(100000, "(d) dict of 1e5 floats -> HashMap", true));
    // Seconds per conversion: timed once, to keep the whole run short.
    register_case(floats(1000000, "dict of 1e6 floats -> HashMap", false, 1));
    register_case({"dict_to_map_matrix",
                   1000000,
                   "(e) dict holding 1000 x 1000 floats -> HashMap",
                   "{'matrix': [[i * 1.5 + j * 0.001 - 7.0 for j in range(1000)]"
                   " for i in range(1000)]}",
                   ConvertPydictToJhmap,
                   reference_dict<false>,
                   true,
                   0,
                   reference_dict<true>,
                   {{"presized_map", presized_dict}}});
    register_case({"dict_to_map_lists",
                   1000000,
                   "dict of 1000 lists of 1000 floats -> HashMap",
                   "{f'row{i}': [i * 1.5 + j * 0.001 - 7.0 for j in range(1000)]"
                   " for i in range(1000)}",
                   ConvertPydictToJhmap,
                   reference_dict<false>,
                   false,
                   0,
                   reference_dict<true>,
                   {{"presized_map", presized_dict}}});
    // Each record: two strs, an int, a float, a bool, a list of floats, a
    // list of float rows and a nested dict of two floats and a str.
    register_case({"dict_to_map_records", 10000, "(f) dict of 1e4 small records -> HashMap",
                   "{f'record{i}': {'name': f'item {i}', 'unit': 'kPa', 'id': i,"
                   " 'score': i * 0.25, 'active': i % 2 == 0,"
                   " 'readings': [i * 0.5, 1.5, 2.5, 3.5], 'window': [[0.0, 1.0], [i * 1.0, 2.0]],"
                   " 'origin': {'x': i * 1.0, 'y': -2.5, 'label': f'p{i}'}}"
                   " for i in range(10000)}",
                   ConvertPydictToJhmap, reference_dict<false>, true});
}

}  // namespace kezpy_bench
