// Java to Python: ConvertJhmapToPydict and ConvertJdarrToPydarr beside
// reference loops that make the same dicts and lists without the library.
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "java_check.h"
#include "kezpy/convert.h"

namespace kezpy_bench {
namespace {

// Everything the reference looks up, once, outside every timed loop.
struct reference_ids {
    jclass integer_class, double_class, string_class, boolean_class, double_matrix_class;  // global
    jmethodID entry_set, iterator, has_next, next, get_key, get_value, int_value, double_value;
    jmethodID boolean_value;
};

jmethodID method(JNIEnv *e, const char *class_name, const char *name, const char *signature) {
    jclass cls = e->FindClass(class_name);
    if (cls == nullptr) fail("no class %s", class_name);
    jmethodID id = e->GetMethodID(cls, name, signature);
    if (id == nullptr) fail("no method %s.%s", class_name, name);
    e->DeleteLocalRef(cls);
    return id;
}

const reference_ids &ids() {
    static const reference_ids found = [] {
        JNIEnv *e = env();
        reference_ids ids{};
        ids.integer_class = global_class(e, "java/lang/Integer");
        ids.double_class = global_class(e, "java/lang/Double");
        ids.string_class = global_class(e, "java/lang/String");
        ids.boolean_class = global_class(e, "java/lang/Boolean");
        ids.double_matrix_class = global_class(e, "[[D");
        ids.entry_set = method(e, "java/util/Map", "entrySet", "()Ljava/util/Set;");
        ids.iterator = method(e, "java/util/Set", "iterator", "()Ljava/util/Iterator;");
        ids.has_next = method(e, "java/util/Iterator", "hasNext", "()Z");
        ids.next = method(e, "java/util/Iterator", "next", "()Ljava/lang/Object;");
        ids.get_key = method(e, "java/util/Map$Entry", "getKey", "()Ljava/lang/Object;");
        ids.get_value = method(e, "java/util/Map$Entry", "getValue", "()Ljava/lang/Object;");
        ids.int_value = method(e, "java/lang/Integer", "intValue", "()I");
        ids.double_value = method(e, "java/lang/Double", "doubleValue", "()D");
        ids.boolean_value = method(e, "java/lang/Boolean", "booleanValue", "()Z");
        return ids;
    }();
    return found;
}

PyObject *check_python(PyObject *object) {
    if (object == nullptr) fail("the reference could not make a Python object");
    return object;
}

// The inputs' text is BMP without surrogates, which the UCS-2 constructor
// takes as it is (narrowing ASCII to one byte per character).
PyObject *reference_str(JNIEnv *e, jstring string) {
    jsize length = e->GetStringLength(string);
    jchar stack_units[256];
    std::unique_ptr<jchar[]> heap_units;
    jchar *units = stack_units;
    if (length > 256) {
        heap_units.reset(new jchar[length]);
        units = heap_units.get();
    }
    e->GetStringRegion(string, 0, length, units);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    return check_python(PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units, length));
}

PyObject *reference_matrix(JNIEnv *e, jobjectArray matrix) {
    jsize row_count = e->GetArrayLength(matrix);
    PyObject *rows = check_python(PyList_New(row_count));
    std::vector<jdouble> buffer;
    for (jsize i = 0; i < row_count; ++i) {
        auto row = static_cast<jdoubleArray>(e->GetObjectArrayElement(matrix, i));
        kezpy_test::abort_on_java_exception(e, reference_threw);
        if (row == nullptr) fail("a null row");
        jsize length = e->GetArrayLength(row);
        if (buffer.size() < size_t(length)) buffer.resize(length);
        e->GetDoubleArrayRegion(row, 0, length, buffer.data());
        kezpy_test::abort_on_java_exception(e, reference_threw);
        e->DeleteLocalRef(row);
        PyObject *row_list = check_python(PyList_New(length));
        for (jsize j = 0; j < length; ++j)
            PyList_SET_ITEM(row_list, j, check_python(PyFloat_FromDouble(buffer[j])));
        PyList_SET_ITEM(rows, i, row_list);
    }
    return rows;
}

// The JNI work that the library must do for each value beyond the
// reference's, in the default build: the value's class and its name through
// getClass().getName(), read into a stack buffer, and the lookups made anew
// for every value, the unboxing method's included. The cached build tells a
// value's kind by its class, as the reference does, and looks up nothing per
// value: it has no such work. The floor loop adds it to the reference, to
// show what of the library's time its contract requires.
template <bool required_work>
void required_value_work(JNIEnv *e, jobject value, const char *unbox_name,
                         const char *unbox_signature) {
#ifdef KEZPY_CACHE_LOOKUPS
    (void)e, (void)value, (void)unbox_name, (void)unbox_signature;
#else
    if (!required_work) return;
    jclass value_class = e->GetObjectClass(value);
    jmethodID get_class = e->GetMethodID(value_class, "getClass", "()Ljava/lang/Class;");
    jclass class_class = e->FindClass("java/lang/Class");
    jmethodID get_name = e->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    if (unbox_name != nullptr) e->GetMethodID(value_class, unbox_name, unbox_signature);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    jobject class_object = e->CallObjectMethod(value, get_class);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    auto name = static_cast<jstring>(e->CallObjectMethod(class_object, get_name));
    kezpy_test::abort_on_java_exception(e, reference_threw);
    jchar units[32];
    jsize length = e->GetStringLength(name);
    e->GetStringRegion(name, 0, length < 32 ? length : 32, units);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    e->DeleteLocalRef(name);
    e->DeleteLocalRef(class_object);
    e->DeleteLocalRef(class_class);
    e->DeleteLocalRef(value_class);
#endif
}

// Only the classes that the inputs hold; anything else ends the run.
template <bool required_work>
PyObject *reference_value(JNIEnv *e, jobject value) {
    const reference_ids &id = ids();
    if (e->IsInstanceOf(value, id.integer_class)) {
        required_value_work<required_work>(e, value, "intValue", "()I");
        jint number = e->CallIntMethod(value, id.int_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        return check_python(PyLong_FromLong(number));
    }
    if (e->IsInstanceOf(value, id.double_class)) {
        required_value_work<required_work>(e, value, "doubleValue", "()D");
        jdouble number = e->CallDoubleMethod(value, id.double_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        return check_python(PyFloat_FromDouble(number));
    }
    if (e->IsInstanceOf(value, id.string_class)) {
        required_value_work<required_work>(e, value, nullptr, nullptr);
        return reference_str(e, static_cast<jstring>(value));
    }
    if (e->IsInstanceOf(value, id.boolean_class)) {
        required_value_work<required_work>(e, value, "booleanValue", "()Z");
        jboolean flag = e->CallBooleanMethod(value, id.boolean_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        return check_python(PyBool_FromLong(flag));
    }
    if (e->IsInstanceOf(value, id.double_matrix_class)) {
        required_value_work<required_work>(e, value, nullptr, nullptr);
        return reference_matrix(e, static_cast<jobjectArray>(value));
    }
    fail("the reference met a value of a class that the inputs do not hold");
}

template <bool required_work>
PyObject *reference_map(JNIEnv *e, jobject map) {
    const reference_ids &id = ids();
    PyObject *dict = check_python(PyDict_New());
    jobject entry_set = e->CallObjectMethod(map, id.entry_set);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    jobject iterator = e->CallObjectMethod(entry_set, id.iterator);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    e->DeleteLocalRef(entry_set);
    for (;;) {
        jboolean more = e->CallBooleanMethod(iterator, id.has_next);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        if (!more) break;
        jobject entry = e->CallObjectMethod(iterator, id.next);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        jobject key = e->CallObjectMethod(entry, id.get_key);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        jobject value = e->CallObjectMethod(entry, id.get_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        PyObject *python_value = reference_value<required_work>(e, value);
        PyObject *python_key = reference_str(e, static_cast<jstring>(key));
        if (PyDict_SetItem(dict, python_key, python_value) != 0) fail("PyDict_SetItem failed");
        Py_DECREF(python_key);
        Py_DECREF(python_value);
        e->DeleteLocalRef(value);
        e->DeleteLocalRef(key);
        e->DeleteLocalRef(entry);
    }
    e->DeleteLocalRef(iterator);
    return dict;
}

PyObject *library_matrix(JNIEnv *e, jobject matrix) {
    return ConvertJdarrToPydarr(e, static_cast<jobjectArray>(matrix));
}

PyObject *reference_matrix_object(JNIEnv *e, jobject matrix) {
    return reference_matrix(e, static_cast<jobjectArray>(matrix));
}

jobject call_inputs(JNIEnv *e, jmethodID method, jint first, jint second = 0) {
    jobject made = e->CallStaticObjectMethod(inputs().inputs, method, first, second);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    return made;
}

j2py_case mixed_map(int entries, const std::string &title, bool memory, int repetitions = 0) {
    return {"map_to_dict",
            entries,
            title,
            [entries](JNIEnv *e) { return call_inputs(e, inputs().mixed_map, entries); },
            ConvertJhmapToPydict,
            reference_map<false>,
            memory,
            repetitions,
            reference_map<true>};
}

j2py_case matrix(const std::string &series, int rows, int columns, const std::string &title,
                 bool memory) {
    return {series,
            int64_t(rows) * columns,
            title,
            [rows, columns](JNIEnv *e) { return call_inputs(e, inputs().matrix, rows, columns); },
            library_matrix,
            reference_matrix_object,
            memory};
}

}  // namespace

PyObject *reference_map_to_dict(JNIEnv *e, jobject map, bool required_work) {
    return required_work ? reference_map<true>(e, map) : reference_map<false>(e, map);
}

void register_j2py_cases() {
    register_case(mixed_map(1000, "HashMap of 1e3 mixed values -> dict", false));
    register_case(mixed_map(100000, "(a) HashMap of 1e5 Integer/Double/String -> dict", true));
    // Seconds per conversion: timed once, to keep the whole run short.
    register_case(mixed_map(1000000, "HashMap of 1e6 mixed values -> dict", false, 1));
    register_case({"map_to_dict_matrix", 1000000, "(b) HashMap holding double[1000][1000] -> dict",
                   [](JNIEnv *e) { return call_inputs(e, inputs().matrix_map, 1000, 1000); },
                   ConvertJhmapToPydict, reference_map<false>, true});
    register_case(matrix("matrix_to_list", 1, 1000, "double[1][1000] -> list", false));
    register_case(matrix("matrix_to_list", 100, 1000, "double[100][1000] -> list", false));
    register_case(matrix("matrix_to_list", 1000, 1000, "(c) double[1000][1000] -> list", true));
    register_case(matrix("matrix_to_list", 10000, 1000, "double[10000][1000] -> list", true));
    register_case(matrix("matrix_to_list_pairs", 1000000, 2, "(c) double[1e6][2] -> list", true));
}

}  // namespace kezpy_bench
