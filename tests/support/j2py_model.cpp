/*
 * Turns one described `value` into both sides of a Java-to-Python conversion. build() makes the
 * Java object through java_values, recursing through build_map for maps, while expected_dict() and
 * expected_list() make the Python result that the model predicts from the same description,
 * without looking at the Java object. Inside the model a null py_owned means "no Python form", and
 * expected_dict leaves such entries out. A Python object that cannot be made is different: made()
 * stops the process.
 */
#include "j2py_model.h"

#include <Python.h>

#include <algorithm>
#include <type_traits>

#include "java_check.h"
#include "python.h"

namespace kezpy_test::j2py {
namespace {

// A Python object that the model makes; the process stops when it cannot be
// made (the model is not what is tested).
PyObject *made(PyObject *object) {
    if (object == nullptr) abort_with_python_error("j2py model: a Python value could not be made");
    return object;
}

// ---- Java objects

// Pushes a local frame for `capacity` references.
void push_frame(JNIEnv *env, std::size_t capacity) {
    if (env->PushLocalFrame(static_cast<jint>(capacity)) != 0)
        abort_with_java_exception(env, "j2py model: no local frame");
}

jobject build_map(JNIEnv *env, java_values &java, const value &v) {
    // This frame collects the references made while building; the final PopLocalFrame(map) frees
    // them and gives the map a new reference in the caller's frame.
    push_frame(env, 16);
    // The makers of the map classes, in the order of map_class.
    static jobject (java_values::*const make[])() = {
        &java_values::hash_map, &java_values::linked_hash_map, &java_values::tree_map,
        &java_values::hashtable, &java_values::concurrent_hash_map};
    jobject map = (java.*make[static_cast<int>(v.map_of)])();
    for (const entry &e : v.entries) {
        // A frame for each entry keeps the number of live local references from growing with the
        // size of the map. Nothing has to survive the pop, as the map itself holds the key and the
        // value.
        push_frame(env, 16);
        java.put(map, build(env, java, e.key), build(env, java, e.v));
        env->PopLocalFrame(nullptr);
    }
    return env->PopLocalFrame(map);
}

// Makes the rows listed in `repeated` the same array object as the row before.
void share_rows(JNIEnv *env, jobjectArray matrix, const std::vector<std::size_t> &repeated) {
    // Each index must be at least 1, and the order matters for runs: with {1, 2}, row 1 becomes
    // row 0, then row 2 becomes the new row 1, so all three are one array.
    for (std::size_t i : repeated) {
        jobject row = env->GetObjectArrayElement(matrix, static_cast<jsize>(i - 1));
        env->SetObjectArrayElement(matrix, static_cast<jsize>(i), row);
        abort_on_java_exception(env, "j2py model: a row could not be shared");
        env->DeleteLocalRef(row);
    }
}

template <typename To>
std::vector<To> narrowed(const std::vector<std::int64_t> &numbers) {
    return std::vector<To>(numbers.begin(), numbers.end());
}

// ---- Python values

template <typename Number>
py_owned python_list(const std::vector<Number> &row) {
    py_owned list(made(PyList_New(static_cast<Py_ssize_t>(row.size()))));
    for (std::size_t i = 0; i < row.size(); ++i) {
        PyObject *item;
        if constexpr (std::is_integral<Number>::value)
            item = PyLong_FromLongLong(static_cast<long long>(row[i]));
        else
            item = PyFloat_FromDouble(static_cast<double>(row[i]));
        // PyList_SET_ITEM steals the reference, so the item is not released here. It is meant for
        // the empty slots of a new list, as it does not release an old item.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), made(item));
    }
    return list;
}

// A list of row lists, or nothing when a row is null.
template <typename Number>
py_owned python_rows(const std::vector<std::optional<std::vector<Number>>> &rows) {
    // All rows are checked before the list is made, so the second loop can dereference each one,
    // and a single null row rejects the whole matrix.
    for (const auto &row : rows)
        if (!row) return nullptr;
    py_owned list(made(PyList_New(static_cast<Py_ssize_t>(rows.size()))));
    for (std::size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), python_list(*rows[i]).release());
    return list;
}

// A map value's Python form, or nothing when its entry is left out.
py_owned python_value(const value &v) {
    switch (v.what) {
        case kind::integer:
        case kind::character:  // the code unit
            // The character 'A' thus gives the number 65, not a string of length one.
            return py_owned(made(PyLong_FromLongLong(v.number)));
        case kind::double_value:
            return py_owned(made(PyFloat_FromDouble(v.real)));
        case kind::string:
            return python_text(v.text);
        case kind::boolean:
            return py_owned(made(PyBool_FromLong(static_cast<long>(v.number))));
        case kind::int_array:
            return python_list(v.integers);
        case kind::double_array:
            return python_list(v.reals);
        case kind::int_matrix:
            return python_rows(v.int_rows);
        case kind::double_matrix:
            return python_rows(v.double_rows);
        // Long, Float, Short and Byte values end here, as do boxed, String, long, boolean and char
        // arrays, cubes, nested maps, lists, plain objects and nulls.
        default:
            return nullptr;
    }
}

}  // namespace

// The result is a local reference in the current frame, or null for kind::null. Inside build_map
// that frame is the entry's own, so the reference is gone after the entry is stored.
jobject build(JNIEnv *env, java_values &java, const value &v) {
    switch (v.what) {
        case kind::integer:
            return java.integer(static_cast<jint>(v.number));
        case kind::double_value:
            return java.double_value(v.real);
        case kind::string:
            return java.string(v.text);
        case kind::boolean:
            return java.boolean(v.number != 0);
        case kind::character:
            return java.character(static_cast<jchar>(v.number));
        case kind::int_array:
            return java.ints(narrowed<jint>(v.integers));
        case kind::double_array:
            return java.doubles(v.reals);
        case kind::int_matrix: {
            jobjectArray matrix = java.int_matrix(v.int_rows);
            share_rows(env, matrix, v.repeated_rows);
            return matrix;
        }
        case kind::double_matrix: {
            jobjectArray matrix = java.double_matrix(v.double_rows);
            share_rows(env, matrix, v.repeated_rows);
            return matrix;
        }
        case kind::long_value:
            return java.long_value(v.number);
        case kind::float_value:
            return java.float_value(static_cast<jfloat>(v.real));
        case kind::short_value:
            return java.short_value(static_cast<jshort>(v.number));
        case kind::byte_value:
            return java.byte_value(static_cast<jbyte>(v.number));
        case kind::boxed_doubles:
            return java.boxed_doubles(v.reals);
        case kind::boxed_double_matrix:
            return java.boxed_double_matrix(v.double_rows);
        case kind::string_array:
            return java.strings(v.texts);
        case kind::long_array:
            return java.longs(narrowed<jlong>(v.integers));
        case kind::boolean_array:
            return java.booleans(narrowed<jboolean>(v.integers));
        case kind::char_array:
            return java.chars(std::u16string(v.integers.begin(), v.integers.end()));
        case kind::double_cube:
            // Here `number` is the length of the outer array, and the vector leaves every element
            // null.
            return java.objects("[[D", std::vector<jobject>(static_cast<std::size_t>(v.number)));
        case kind::map:
            return build_map(env, java, v);
        case kind::array_list:
            return java.array_list();
        case kind::object:
            return java.object();
        case kind::null:
            return nullptr;
    }
    return nullptr;
}

py_owned python_text(const std::u16string &units) {
    std::vector<Py_UCS4> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        // The bounds test comes before the read of the next unit. A surrogate without its partner
        // goes to the else branch and is kept as it is, which a Python string can hold.
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            // For d83d de00: d83d - d800 = 3d, shifted left by 10 bits f400; de00 - dc00 = 200;
            // with 10000 added the code point is 1f600.
            points.push_back(0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else {
            points.push_back(unit);
        }
    }
    return py_owned(made(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                                   static_cast<Py_ssize_t>(points.size()))));
}

py_owned expected_dict(const value &argument) {
    py_owned dict(made(PyDict_New()));
    // Anything but a map, kind::null included, is expected to give an empty dict, not a null
    // result.
    if (argument.what != kind::map) return dict;
    // The last entry of each String key, in the place of its first.
    std::vector<const entry *> entries;
    for (const entry &e : argument.entries) {
        if (e.key.what != kind::string) continue;
        auto same_key = [&](const entry *earlier) { return earlier->key.text == e.key.text; };
        auto earlier = std::find_if(entries.begin(), entries.end(), same_key);
        // For a=1, b=2, a=3 this leaves a=3, b=2, just as a LinkedHashMap keeps a key's place when
        // its value is replaced.
        if (earlier != entries.end())
            *earlier = &e;
        else
            entries.push_back(&e);
    }
    // Comparing u16strings goes by UTF-16 unit, as Java's String.compareTo does. A character
    // stored as a surrogate pair therefore sorts before U+FF5E, although its code point is higher.
    if (argument.map_of == map_class::tree_map)
        std::sort(entries.begin(), entries.end(),
                  [](const entry *a, const entry *b) { return a->key.text < b->key.text; });
    for (const entry *e : entries) {
        py_owned python = python_value(e->v);
        // Duplicates were settled before this test, so a key whose last value has no Python form
        // is left out even if an earlier value had one.
        if (!python) continue;
        // PyDict_SetItem takes references of its own, so the temporary key and `python` may
        // release theirs. On failure made(nullptr) serves to stop the process with the Python
        // error.
        if (PyDict_SetItem(dict.get(), python_text(e->key.text).get(), python.get()) < 0)
            made(nullptr);
    }
    return dict;
}

// A Python dict keeps insertion order, so for these two classes the order of expected_dict means
// something; the other map classes promise no iteration order.
bool order_known(const value &argument) {
    return argument.what == kind::map && (argument.map_of == map_class::linked_hash_map ||
                                          argument.map_of == map_class::tree_map);
}

// A null result means that no list is expected: either the argument is not a double[][] or one of
// its rows is null.
py_owned expected_list(const value &argument) {
    return argument.what == kind::double_matrix ? python_rows(argument.double_rows) : nullptr;
}

const char *class_name(const value &v) {
    static const char *const map_names[] = {"HashMap", "LinkedHashMap", "TreeMap", "Hashtable",
                                            "ConcurrentHashMap"};
    static const char *const names[] = {
        "Integer",  "Double",       "String",     "Boolean",   "Character", "int[]",
        "double[]", "int[][]",      "double[][]", "Long",      "Float",     "Short",
        "Byte",     "Double[]",     "Double[][]", "String[]",  "long[]",    "boolean[]",
        "char[]",   "double[][][]", nullptr,      "ArrayList", "Object",    "null"};
    // This checks only the number of names; their order has to follow `kind` by hand, because the
    // value is used as the index.
    static_assert(sizeof names / sizeof names[0] == static_cast<std::size_t>(kind::null) + 1,
                  "a name for every kind");
    // Maps are answered before the lookup, since their slot in `names` holds nullptr.
    if (v.what == kind::map) return map_names[static_cast<int>(v.map_of)];
    return names[static_cast<int>(v.what)];
}

}  // namespace kezpy_test::j2py
