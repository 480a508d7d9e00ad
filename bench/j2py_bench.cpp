// Java to Python: ConvertJhmapToPydict and ConvertJdarrToPydarr beside
// reference loops that make the same dicts and lists without the library.
#include <memory>
#include <string>
#include <utility>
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

// --- limits -----------------------------------------------------------------

// The cyclic collector paused while a limit makes its objects, as the
// library pauses it during a conversion.
class collector_paused {
public:
#if PY_VERSION_HEX >= 0x030A0000
    collector_paused() : was_enabled_(PyGC_Disable()) {}
    ~collector_paused() {
        if (was_enabled_) PyGC_Enable();
    }
#else
    collector_paused() : was_enabled_(call_gc("isenabled")) {
        if (was_enabled_) call_gc("disable");
    }
    ~collector_paused() {
        if (was_enabled_) call_gc("enable");
    }
#endif
    collector_paused(const collector_paused &) = delete;
    collector_paused &operator=(const collector_paused &) = delete;

private:
#if PY_VERSION_HEX < 0x030A0000
    static int call_gc(const char *name) {
        PyObject *gc = check_python(PyImport_ImportModule("gc"));
        PyObject *result = check_python(PyObject_CallMethod(gc, name, nullptr));
        int truth = PyObject_IsTrue(result) == 1;
        Py_DECREF(result);
        Py_DECREF(gc);
        return truth;
    }
#endif
    int was_enabled_;
};

// A dict made at the size it will hold, as the cached build makes the dict
// of a HashMap or LinkedHashMap (CPython's own presizing, which the public
// API lacks).
PyObject *dict_for(Py_ssize_t entries) {
    return check_python(entries > 8 ? _PyDict_NewPresized(entries) : PyDict_New());
}

// The fields that the field walks read: a HashMap's table and size, each
// node's key, value and next, a LinkedHashMap's head and each entry's after,
// and the boxes' value. JNI reaches these private fields of java.base without
// --add-opens: its field access makes no module access check.
struct field_ids {
    jfieldID table, size, key, value, next, head, after, integer_value, double_value;
};

jfieldID field(JNIEnv *e, const char *class_name, const char *name, const char *signature) {
    jclass cls = e->FindClass(class_name);
    if (cls == nullptr) fail("no class %s", class_name);
    jfieldID id = e->GetFieldID(cls, name, signature);
    if (id == nullptr) fail("no field %s.%s", class_name, name);
    e->DeleteLocalRef(cls);
    return id;
}

const field_ids &fields() {
    static const field_ids found = [] {
        JNIEnv *e = env();
        field_ids f{};
        f.table = field(e, "java/util/HashMap", "table", "[Ljava/util/HashMap$Node;");
        f.size = field(e, "java/util/HashMap", "size", "I");
        f.key = field(e, "java/util/HashMap$Node", "key", "Ljava/lang/Object;");
        f.value = field(e, "java/util/HashMap$Node", "value", "Ljava/lang/Object;");
        f.next = field(e, "java/util/HashMap$Node", "next", "Ljava/util/HashMap$Node;");
        f.head = field(e, "java/util/LinkedHashMap", "head", "Ljava/util/LinkedHashMap$Entry;");
        f.after =
            field(e, "java/util/LinkedHashMap$Entry", "after", "Ljava/util/LinkedHashMap$Entry;");
        f.integer_value = field(e, "java/lang/Integer", "value", "I");
        f.double_value = field(e, "java/lang/Double", "value", "D");
        return f;
    }();
    return found;
}

// A value of the mixed maps, its number read by the box's field.
PyObject *field_value(JNIEnv *e, jobject value) {
    const reference_ids &id = ids();
    if (e->IsInstanceOf(value, id.integer_class))
        return check_python(PyLong_FromLong(e->GetIntField(value, fields().integer_value)));
    if (e->IsInstanceOf(value, id.double_class))
        return check_python(PyFloat_FromDouble(e->GetDoubleField(value, fields().double_value)));
    if (e->IsInstanceOf(value, id.string_class))
        return reference_str(e, static_cast<jstring>(value));
    fail("the field walk met a value of a class that the mixed maps do not hold");
}

// Entries per local frame of a field walk, and the frame's capacity: each
// entry makes three local references (its node, key and value), and the
// node carried into a frame is one more.
constexpr int entries_per_frame = 64;
constexpr int field_walk_frame = 3 * entries_per_frame + 16;

// The field-walk limit: a map's entries read through the map's own fields,
// in the order its iterator gives them: a HashMap's table bucket by bucket,
// each along its chain of `next`; a LinkedHashMap from `head` along `after`.
// No call into Java per entry (only field reads and the key's text), no
// check of the map's modification count, one local frame per 64 entries.
template <bool linked>
PyObject *field_walk_map(JNIEnv *e, jobject map) {
    const field_ids &f = fields();
    collector_paused paused;
    PyObject *dict = dict_for(e->GetIntField(map, f.size));
    jobjectArray table = nullptr;
    jsize buckets = 0;
    jsize bucket = 0;
    if (!linked) {
        table = static_cast<jobjectArray>(e->GetObjectField(map, f.table));
        buckets = table != nullptr ? e->GetArrayLength(table) : 0;
    }
    if (e->PushLocalFrame(field_walk_frame) != 0) fail("no local frame");
    jobject node = linked ? e->GetObjectField(map, f.head) : nullptr;
    int in_frame = 0;
    for (;;) {
        while (node == nullptr && bucket < buckets) {
            node = e->GetObjectArrayElement(table, bucket++);
            kezpy_test::abort_on_java_exception(e, reference_threw);
        }
        if (node == nullptr) break;
        jobject key = e->GetObjectField(node, f.key);
        PyObject *python_value = field_value(e, e->GetObjectField(node, f.value));
        PyObject *python_key = reference_str(e, static_cast<jstring>(key));
        if (PyDict_SetItem(dict, python_key, python_value) != 0) fail("PyDict_SetItem failed");
        Py_DECREF(python_key);
        Py_DECREF(python_value);
        node = e->GetObjectField(node, linked ? f.after : f.next);
        if (++in_frame == entries_per_frame) {
            // The next node goes on into the next frame.
            jobject carried = e->PopLocalFrame(node);
            if (e->PushLocalFrame(field_walk_frame) != 0) fail("no local frame");
            node = carried != nullptr ? e->NewLocalRef(carried) : nullptr;
            if (carried != nullptr) e->DeleteLocalRef(carried);
            in_frame = 0;
        }
    }
    e->PopLocalFrame(nullptr);
    if (table != nullptr) e->DeleteLocalRef(table);
    return dict;
}

// A mixed map's entries as C data, in the map's iteration order: the keys'
// and texts' UTF-16 units as Java holds them, the numbers as numbers.
struct c_entry {
    enum { integer, number, text } kind;
    std::u16string key;
    long integer_value;
    double number_value;
    std::u16string text_value;
};

std::u16string string_units(JNIEnv *e, jstring string) {
    std::u16string units(static_cast<std::size_t>(e->GetStringLength(string)), u'\0');
    e->GetStringRegion(string, 0, static_cast<jsize>(units.size()),
                       reinterpret_cast<jchar *>(&units[0]));
    kezpy_test::abort_on_java_exception(e, reference_threw);
    return units;
}

// Read once per case, untimed, through the map's iterator.
std::vector<c_entry> c_entries(JNIEnv *e, jobject map) {
    const reference_ids &id = ids();
    std::vector<c_entry> entries;
    jobject entry_set = e->CallObjectMethod(map, id.entry_set);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    jobject iterator = e->CallObjectMethod(entry_set, id.iterator);
    kezpy_test::abort_on_java_exception(e, reference_threw);
    while (e->CallBooleanMethod(iterator, id.has_next)) {
        kezpy_test::abort_on_java_exception(e, reference_threw);
        jobject entry = e->CallObjectMethod(iterator, id.next);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        jobject key = e->CallObjectMethod(entry, id.get_key);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        jobject value = e->CallObjectMethod(entry, id.get_value);
        kezpy_test::abort_on_java_exception(e, reference_threw);
        c_entry made{};
        made.key = string_units(e, static_cast<jstring>(key));
        if (e->IsInstanceOf(value, id.integer_class)) {
            made.kind = c_entry::integer;
            made.integer_value = e->CallIntMethod(value, id.int_value);
        } else if (e->IsInstanceOf(value, id.double_class)) {
            made.kind = c_entry::number;
            made.number_value = e->CallDoubleMethod(value, id.double_value);
        } else if (e->IsInstanceOf(value, id.string_class)) {
            made.kind = c_entry::text;
            made.text_value = string_units(e, static_cast<jstring>(value));
        } else {
            fail("a mixed map holds a value of another class");
        }
        kezpy_test::abort_on_java_exception(e, reference_threw);
        entries.push_back(std::move(made));
        e->DeleteLocalRef(value);
        e->DeleteLocalRef(key);
        e->DeleteLocalRef(entry);
    }
    kezpy_test::abort_on_java_exception(e, reference_threw);
    e->DeleteLocalRef(iterator);
    e->DeleteLocalRef(entry_set);
    return entries;
}

PyObject *str_of_units(const std::u16string &units) {
    return check_python(PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, units.data(),
                                                  static_cast<Py_ssize_t>(units.size())));
}

// The pure-Python limit of a map: the same dict made from the C data, with
// no JNI at all, each str from its UTF-16 units.
PyObject *dict_of_c_entries(const std::vector<c_entry> &entries) {
    collector_paused paused;
    PyObject *dict = dict_for(static_cast<Py_ssize_t>(entries.size()));
    for (const c_entry &entry : entries) {
        PyObject *value = entry.kind == c_entry::integer  ? PyLong_FromLong(entry.integer_value)
                          : entry.kind == c_entry::number ? PyFloat_FromDouble(entry.number_value)
                                                          : str_of_units(entry.text_value);
        PyObject *key = str_of_units(entry.key);
        if (PyDict_SetItem(dict, key, check_python(value)) != 0) fail("PyDict_SetItem failed");
        Py_DECREF(key);
        Py_DECREF(value);
    }
    return dict;
}

// The pure-Python limit of a matrix: the same lists of floats made from a C
// copy of its rows.
PyObject *list_of_c_rows(const std::vector<std::vector<double>> &rows) {
    collector_paused paused;
    PyObject *list = check_python(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<double> &row = rows[i];
        PyObject *row_list = check_python(PyList_New(static_cast<Py_ssize_t>(row.size())));
        for (std::size_t j = 0; j < row.size(); ++j)
            PyList_SET_ITEM(row_list, j, check_python(PyFloat_FromDouble(row[j])));
        PyList_SET_ITEM(list, i, row_list);
    }
    return list;
}

std::vector<std::vector<double>> c_rows(JNIEnv *e, jobject matrix) {
    auto rows = static_cast<jobjectArray>(matrix);
    std::vector<std::vector<double>> copy(static_cast<std::size_t>(e->GetArrayLength(rows)));
    for (std::size_t i = 0; i < copy.size(); ++i) {
        auto row = static_cast<jdoubleArray>(e->GetObjectArrayElement(rows, static_cast<jsize>(i)));
        kezpy_test::abort_on_java_exception(e, reference_threw);
        copy[i].resize(static_cast<std::size_t>(e->GetArrayLength(row)));
        e->GetDoubleArrayRegion(row, 0, static_cast<jsize>(copy[i].size()), copy[i].data());
        kezpy_test::abort_on_java_exception(e, reference_threw);
        e->DeleteLocalRef(row);
    }
    return copy;
}

// A pure-Python limit over C data that `extract` reads from the case's
// input once, at its first use (the check before the case's timings).
template <typename Data>
j2py_limit pure_python_limit(Data (*extract)(JNIEnv *, jobject), PyObject *(*make)(const Data &)) {
    auto data = std::make_shared<std::unique_ptr<Data>>();
    return {"pure_python", [data, extract, make](JNIEnv *e, jobject input) {
                if (!*data) *data = std::make_unique<Data>(extract(e, input));
                return make(**data);
            }};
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
    return {
        "map_to_dict",
        entries,
        title,
        [entries](JNIEnv *e) { return call_inputs(e, inputs().mixed_map, entries); },
        ConvertJhmapToPydict,
        reference_map<false>,
        memory,
        repetitions,
        reference_map<true>,
        {{"field_walk", field_walk_map<false>}, pure_python_limit(c_entries, dict_of_c_entries)}};
}

j2py_case linked_mixed_map(int entries, const std::string &title) {
    return {
        "map_to_dict_linked",
        entries,
        title,
        [entries](JNIEnv *e) { return call_inputs(e, inputs().linked_mixed_map, entries); },
        ConvertJhmapToPydict,
        reference_map<false>,
        false,
        0,
        reference_map<true>,
        {{"field_walk", field_walk_map<true>}, pure_python_limit(c_entries, dict_of_c_entries)}};
}

j2py_case matrix(const std::string &series, int rows, int columns, const std::string &title,
                 bool memory, bool with_limit = false) {
    j2py_case c{
        series,
        int64_t(rows) * columns,
        title,
        [rows, columns](JNIEnv *e) { return call_inputs(e, inputs().matrix, rows, columns); },
        library_matrix,
        reference_matrix_object,
        memory};
    if (with_limit) c.limits.push_back(pure_python_limit(c_rows, list_of_c_rows));
    return c;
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
    register_case(linked_mixed_map(100000, "LinkedHashMap of 1e5 mixed values -> dict"));
    register_case({"map_to_dict_matrix", 1000000, "(b) HashMap holding double[1000][1000] -> dict",
                   [](JNIEnv *e) { return call_inputs(e, inputs().matrix_map, 1000, 1000); },
                   ConvertJhmapToPydict, reference_map<false>, true});
    register_case(matrix("matrix_to_list", 1, 1000, "double[1][1000] -> list", false));
    register_case(matrix("matrix_to_list", 100, 1000, "double[100][1000] -> list", false));
    register_case(
        matrix("matrix_to_list", 1000, 1000, "(c) double[1000][1000] -> list", true, true));
    register_case(matrix("matrix_to_list", 10000, 1000, "double[10000][1000] -> list", true));
    register_case(
        matrix("matrix_to_list_pairs", 1000000, 2, "(c) double[1e6][2] -> list", true, true));
}

}  // namespace kezpy_bench
