// Fuzz target for ConvertJhmapToPydict and ConvertJdarrToPydarr: each input
// builds a Java map (HashMap, LinkedHashMap, TreeMap, Hashtable,
// ConcurrentHashMap, null or not a map) holding values of every class, null
// and non-String keys, text with lone and paired surrogates, wide arrays; or
// a matrix (null rows, shared rows, arrays of other types). Beside it the
// decoder builds the documented result from the same bytes, and the
// conversion must give exactly that: a dict of the listed values only, or the
// list of rows (NULL with TypeError where documented). After every input no
// Python error, no Java exception and no JVM warning may be left, and the
// frame the conversions run in keeps no reference they made.
//
// Input format: the first byte chooses the map class or the matrix; a map
// takes (key, value) entries until the input ends, each value starting with
// an opcode byte (see decoder::value).
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "java_check.h"
#include "kezpy/convert.h"
#include "python.h"

namespace {

using kezpy_fuzz::byte_reader;
using kezpy_fuzz::fail;
using kezpy_fuzz::report_limit;
using kezpy_test::ascii_of;

JNIEnv *env = nullptr;

jclass global_class(const char *name) {
    jclass local = env->FindClass(name);
    if (local == nullptr)
        kezpy_test::abort_with_java_exception(
            env, (KEZPY_FUZZ_FAILED "no class " + std::string(name)).c_str());
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    return global;
}

// A boxing class and its static valueOf.
struct box {
    const char *name;
    const char *signature;
    jclass cls;
    jmethodID value_of;
};

enum box_kind { integer, double_box, boolean, character, long_box, float_box, short_box, byte_box };
box boxes[] = {
    {"java/lang/Integer", "(I)Ljava/lang/Integer;", nullptr, nullptr},
    {"java/lang/Double", "(D)Ljava/lang/Double;", nullptr, nullptr},
    {"java/lang/Boolean", "(Z)Ljava/lang/Boolean;", nullptr, nullptr},
    {"java/lang/Character", "(C)Ljava/lang/Character;", nullptr, nullptr},
    {"java/lang/Long", "(J)Ljava/lang/Long;", nullptr, nullptr},
    {"java/lang/Float", "(F)Ljava/lang/Float;", nullptr, nullptr},
    {"java/lang/Short", "(S)Ljava/lang/Short;", nullptr, nullptr},
    {"java/lang/Byte", "(B)Ljava/lang/Byte;", nullptr, nullptr},
};

// The map classes, made by their no-argument constructors.
enum map_kind { hash_map, linked_hash_map, tree_map, hashtable, concurrent_hash_map, map_kinds };
const char *const map_names[] = {"java/util/HashMap", "java/util/LinkedHashMap",
                                 "java/util/TreeMap", "java/util/Hashtable",
                                 "java/util/concurrent/ConcurrentHashMap"};
jclass map_classes[map_kinds];
jmethodID map_constructors[map_kinds];
jmethodID map_put = nullptr;
jclass string_class, object_class, double_array_class, int_array_class, double_matrix_class;

jobject checked_java(jobject object) {
    if (env->ExceptionCheck() || object == nullptr)
        kezpy_test::abort_with_java_exception(
            env, KEZPY_FUZZ_FAILED "the decoder could not make a Java value");
    return object;
}

PyObject *checked(PyObject *object) {
    if (object == nullptr) {
        PyErr_Print();
        fail("the decoder could not make a Python value");
    }
    return object;
}

template <typename... Argument>
jobject boxed(box_kind kind, Argument... argument) {
    return checked_java(
        env->CallStaticObjectMethod(boxes[kind].cls, boxes[kind].value_of, argument...));
}

// A Java value and the Python value it must become (NULL: it is left out).
struct value_pair {
    jobject java;
    PyObject *python;
};

// Code points of UTF-16 code units: a high surrogate followed by a low one
// is one point, any other unit is a point of its own.
PyObject *python_text(const std::vector<jchar> &units) {
    std::vector<Py_UCS4> points;
    for (size_t i = 0; i < units.size(); ++i) {
        jchar unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            points.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            points.push_back(unit);
        }
    }
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                             static_cast<Py_ssize_t>(points.size())));
}

// Makes the Java input and the expected Python result. The work (entries,
// array and text lengths, matrix rows) is bounded so that an input stays
// cheap: past the bound, wide values are left small.
class decoder {
public:
    decoder(const uint8_t *data, size_t size) : in_(data, size) {}

    // What the first byte asks for: 0 to 4 a map class (map_kind), 5 a
    // HashMap too, 6 and 7 an object that is not a map, 8 a null map, 9 a
    // matrix.
    int target() { return in_.byte() % 10; }

    // Entries until the input ends, put into `map` (of class `kind`) and,
    // as the converter must make them, into `dict`.
    void fill(jobject map, map_kind kind, PyObject *dict) {
        while (!in_.exhausted() && spend(1)) {
            if (env->PushLocalFrame(8) != 0) fail("no local frame");
            put(map, kind, dict);
            env->PopLocalFrame(nullptr);
        }
    }

    // A matrix and the list it must become, or NULL where TypeError is due.
    value_pair matrix() {
        switch (in_.byte() % 8) {
            case 0:
            case 1:
            case 2:
                return rows(double_array_class, false);
            case 3:
                return wide_matrix();
            case 4:
                return {nullptr, nullptr};
            case 5:
                return {rows(int_array_class, true).java, nullptr};
            case 6:
                return {double_array(in_.byte() % 4, false).java, nullptr};
            default:
                return {other_array(), nullptr};
        }
    }

private:
    // Takes `cost` from the budget; false (taking nothing) when too little is left.
    bool spend(int cost) {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    void put(jobject map, map_kind kind, PyObject *dict) {
        uint8_t key_choice = in_.byte() % 8;
        std::vector<jchar> key_units;
        jobject key = nullptr;
        if (key_choice < 6) {
            key_units = units();
            key = checked_java(
                env->NewString(key_units.data(), static_cast<jsize>(key_units.size())));
        } else if (key_choice == 7) {
            key = boxed(integer, static_cast<jint>(static_cast<int8_t>(in_.byte())));
        }
        value_pair entry = value();
        bool string_key = key_choice < 6;
        // Hashtable and ConcurrentHashMap take no nulls; TreeMap compares
        // its keys, so it takes Strings only.
        bool refused = ((kind == hashtable || kind == concurrent_hash_map) &&
                        (key == nullptr || entry.java == nullptr)) ||
                       (kind == tree_map && !string_key);
        if (!refused) {
            env->CallObjectMethod(map, map_put, key, entry.java);
            kezpy_test::abort_on_java_exception(env, KEZPY_FUZZ_FAILED "Map.put threw");
            if (string_key) {
                PyObject *python_key = python_text(key_units);
                if (entry.python != nullptr) {
                    if (PyDict_SetItem(dict, python_key, entry.python) < 0) fail("PyDict_SetItem");
                } else if (PyDict_DelItem(dict, python_key) < 0) {
                    PyErr_Clear();  // it was not there
                }
                Py_DECREF(python_key);
            }
        }
        Py_XDECREF(entry.python);
    }

    // Up to 31 UTF-16 code units: ASCII with U+0000, Latin-1, or any units
    // (lone, paired and reversed surrogates).
    std::vector<jchar> units() {
        uint8_t form = in_.byte() % 3;
        std::vector<jchar> text(in_.byte() % 32);
        for (jchar &unit : text) {
            if (form == 0)
                unit = in_.byte() & 0x7F;
            else if (form == 1)
                unit = in_.byte();
            else
                unit = static_cast<jchar>(in_.little_endian(2));
        }
        return text;
    }

    value_pair text(const std::vector<jchar> &text) {
        jobject java = checked_java(env->NewString(text.data(), static_cast<jsize>(text.size())));
        return {java, python_text(text)};
    }

    double element_double() {
        uint8_t first = in_.byte();
        return first == 0xFF ? in_.raw_double() : static_cast<int8_t>(first) / 4.0;
    }
    jint element_int() {
        uint8_t first = in_.byte();
        return first == 0xFF ? static_cast<jint>(in_.little_endian(4)) : static_cast<int8_t>(first);
    }

    // A double[] and its list; with `python` false, the list is not made.
    value_pair double_array(jsize length, bool python = true) {
        std::vector<jdouble> elements(length);
        for (jdouble &element : elements) element = element_double();
        jdoubleArray array = env->NewDoubleArray(length);
        checked_java(array);
        env->SetDoubleArrayRegion(array, 0, length, elements.data());
        PyObject *list = python ? checked(PyList_New(length)) : nullptr;
        for (jsize i = 0; python && i < length; ++i)
            PyList_SET_ITEM(list, i, checked(PyFloat_FromDouble(elements[i])));
        return {array, list};
    }

    value_pair int_array(jsize length, bool wide_values = false) {
        std::vector<jint> elements(length);
        for (jsize i = 0; i < length; ++i)
            elements[i] = wide_values ? i * 7919 - 40000 : element_int();
        jintArray array = env->NewIntArray(length);
        checked_java(array);
        env->SetIntArrayRegion(array, 0, length, elements.data());
        PyObject *list = checked(PyList_New(length));
        for (jsize i = 0; i < length; ++i)
            PyList_SET_ITEM(list, i, checked(PyLong_FromLong(elements[i])));
        return {array, list};
    }

    // Up to 4 rows of double[] (or int[]): a row byte 0xFF makes a null row
    // (no Python form), 0xFE repeats the row before.
    value_pair rows(jclass row_class, bool int_rows) {
        jsize count = in_.byte() % 5;
        jobjectArray java =
            static_cast<jobjectArray>(checked_java(env->NewObjectArray(count, row_class, nullptr)));
        PyObject *list = checked(PyList_New(0));
        bool has_null = false;
        value_pair previous{nullptr, nullptr};
        for (jsize i = 0; i < count; ++i) {
            uint8_t row_byte = in_.byte();
            value_pair row{nullptr, nullptr};
            if (row_byte == 0xFF) {
                has_null = true;
            } else if (row_byte == 0xFE && previous.python != nullptr) {
                row = {previous.java, checked(PySequence_List(previous.python))};
            } else {
                row = int_rows ? int_array(row_byte % 6) : double_array(row_byte % 6);
            }
            env->SetObjectArrayElement(java, i, row.java);
            kezpy_test::abort_on_java_exception(env,
                                                KEZPY_FUZZ_FAILED "SetObjectArrayElement threw");
            if (row.python != nullptr && PyList_Append(list, row.python) < 0) fail("PyList_Append");
            Py_XDECREF(previous.python);
            previous = row;
        }
        Py_XDECREF(previous.python);
        if (has_null) {
            Py_DECREF(list);
            list = nullptr;
        }
        return {java, list};
    }

    // 10 to 200 rows of equal length.
    value_pair wide_matrix() {
        jsize count = 10 * (1 + in_.byte() % 20);
        if (!spend(count)) count = 1;
        jsize columns = in_.byte() % 8;
        double seed = element_double();
        std::vector<jdouble> row_values(columns);
        auto java = static_cast<jobjectArray>(
            checked_java(env->NewObjectArray(count, double_array_class, nullptr)));
        PyObject *list = checked(PyList_New(count));
        for (jsize i = 0; i < count; ++i) {
            PyObject *row = checked(PyList_New(columns));
            for (jsize j = 0; j < columns; ++j) {
                row_values[j] = seed * i + j;
                PyList_SET_ITEM(row, j, checked(PyFloat_FromDouble(row_values[j])));
            }
            PyList_SET_ITEM(list, i, row);
            jdoubleArray array = env->NewDoubleArray(columns);
            checked_java(array);
            env->SetDoubleArrayRegion(array, 0, columns, row_values.data());
            env->SetObjectArrayElement(java, i, array);
            kezpy_test::abort_on_java_exception(env,
                                                KEZPY_FUZZ_FAILED "SetObjectArrayElement threw");
            env->DeleteLocalRef(array);
        }
        return {java, list};
    }

    // Arrays of classes without a Python form: Double[], String[],
    // double[][][], long[], boolean[], char[].
    jobject other_array() {
        switch (in_.byte() % 6) {
            case 0: {
                jobjectArray array = env->NewObjectArray(1, boxes[double_box].cls, nullptr);
                checked_java(array);
                env->SetObjectArrayElement(array, 0, boxed(double_box, 1.5));
                return array;
            }
            case 1:
                return checked_java(env->NewObjectArray(2, string_class, nullptr));
            case 2: {
                jobjectArray cube = env->NewObjectArray(1, double_matrix_class, nullptr);
                return checked_java(cube);
            }
            case 3:
                return checked_java(env->NewLongArray(in_.byte() % 3));
            case 4:
                return checked_java(env->NewBooleanArray(1));
            default:
                return checked_java(env->NewCharArray(2));
        }
    }

    // A value, chosen by its opcode byte; past the end of the input
    // (opcode 0) values are Integers.
    value_pair value() {
        switch (in_.byte() % 20) {
            case 0: {
                auto number = static_cast<jint>(in_.little_endian(4));
                return {boxed(integer, number), checked(PyLong_FromLong(number))};
            }
            case 1: {  // any bits: NaN payloads, infinities, subnormals, -0.0
                double number = in_.raw_double();
                return {boxed(double_box, number), checked(PyFloat_FromDouble(number))};
            }
            case 2:
                return text(units());
            case 3: {
                bool flag = in_.byte() & 1;
                return {boxed(boolean, static_cast<jboolean>(flag)),
                        checked(PyBool_FromLong(flag))};
            }
            case 4: {
                auto unit = static_cast<jchar>(in_.little_endian(2));
                return {boxed(character, unit), checked(PyLong_FromLong(unit))};
            }
            case 5:
                return double_array(in_.byte() % 10);
            case 6:
                return int_array(in_.byte() % 10);
            case 7:
                return rows(double_array_class, false);
            case 8:
                return rows(int_array_class, true);
            case 9:
                return {boxed(long_box, static_cast<jlong>(in_.little_endian(8))), nullptr};
            case 10:
                return {boxed(float_box, static_cast<jfloat>(element_double())), nullptr};
            case 11:
                return in_.byte() & 1
                           ? value_pair{boxed(short_box, static_cast<jshort>(7)), nullptr}
                           : value_pair{boxed(byte_box, static_cast<jbyte>(7)), nullptr};
            case 12: {  // a map value: maps are left out
                jobject inner =
                    checked_java(env->NewObject(map_classes[hash_map], map_constructors[hash_map]));
                std::vector<jchar> key_units = units();
                jobject key = checked_java(
                    env->NewString(key_units.data(), static_cast<jsize>(key_units.size())));
                env->CallObjectMethod(inner, map_put, key, boxed(integer, 1));
                kezpy_test::abort_on_java_exception(env, KEZPY_FUZZ_FAILED "Map.put threw");
                return {inner, nullptr};
            }
            case 13:
                return {nullptr, nullptr};
            case 14:
                return {other_array(), nullptr};
            case 15: {
                jobject plain = checked_java(env->AllocObject(object_class));
                return {plain, nullptr};
            }
            case 16: {  // 100 to 6400 units of a repeated pair
                size_t length = 100 * (1 + in_.byte() % 64);
                std::vector<jchar> text_units(spend(static_cast<int>(length / 16)) ? length : 1);
                jchar pair[2] = {static_cast<jchar>(in_.little_endian(2)),
                                 static_cast<jchar>(in_.little_endian(2))};
                for (size_t i = 0; i < text_units.size(); ++i) text_units[i] = pair[i % 2];
                return text(text_units);
            }
            case 17: {  // 100 to 3200 ints
                jsize length = 100 * (1 + in_.byte() % 32);
                return int_array(spend(length / 16) ? length : 1, true);
            }
            case 18: {
                static const jint ints[] = {INT32_MIN, INT32_MAX, 0, -1};
                static const jchar units[] = {0, 0xFFFF, 0xD800, 0xDFFF};
                uint8_t choice = in_.byte() % 8;
                if (choice < 4)
                    return {boxed(integer, ints[choice]), checked(PyLong_FromLong(ints[choice]))};
                return {boxed(character, units[choice - 4]),
                        checked(PyLong_FromLong(units[choice - 4]))};
            }
            default: {
                static const double edges[] = {
                    NAN, -NAN, INFINITY, -INFINITY, -0.0, 5e-324, 1.7976931348623157e308};
                double number = edges[in_.byte() % 7];
                return {boxed(double_box, number), checked(PyFloat_FromDouble(number))};
            }
        }
    }

    byte_reader in_;
    int budget_ = 3000;
};

void expect_same(PyObject *got, PyObject *expected, const char *what) {
    // Dicts in any order: the map classes iterate in orders of their own.
    std::string difference = kezpy_test::python_difference(got, expected, false);
    if (!difference.empty())
        fail(what, difference.substr(0, report_limit) + "\ngot      " +
                       ascii_of(got, report_limit) + "\nexpected " +
                       ascii_of(expected, report_limit));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    env = kezpy_fuzz::start(argc, argv, "");
    for (box &b : boxes) {
        b.cls = global_class(b.name);
        b.value_of = env->GetStaticMethodID(b.cls, "valueOf", b.signature);
        if (b.value_of == nullptr) fail("no valueOf", b.name);
    }
    for (int kind = 0; kind < map_kinds; ++kind) {
        map_classes[kind] = global_class(map_names[kind]);
        map_constructors[kind] = env->GetMethodID(map_classes[kind], "<init>", "()V");
        if (map_constructors[kind] == nullptr) fail("no constructor", map_names[kind]);
    }
    jclass map_interface = global_class("java/util/Map");
    map_put = env->GetMethodID(map_interface, "put",
                               "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (map_put == nullptr) fail("no Map.put");
    string_class = global_class("java/lang/String");
    object_class = global_class("java/lang/Object");
    double_array_class = global_class("[D");
    int_array_class = global_class("[I");
    double_matrix_class = global_class("[[D");
    kezpy_fuzz::check_clean(env);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decoder input(data, size);
    int target = input.target();
    if (env->PushLocalFrame(16) != 0) fail("no local frame");

    if (target == 9) {
        value_pair matrix = input.matrix();
        jobject argument = env->PopLocalFrame(matrix.java);
        kezpy_fuzz::show("expected", matrix.python);
        PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(argument));
        if (matrix.python == nullptr) {
            if (list != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError))
                fail("a matrix without a Python form gave no TypeError",
                     ascii_of(list, report_limit));
            PyErr_Clear();
        } else {
            if (list == nullptr) {
                PyErr_Print();
                fail("NULL for a double[][]", ascii_of(matrix.python, report_limit));
            }
            kezpy_fuzz::check_clean(env);
            expect_same(list, matrix.python, "the list differs from the rows");
        }
        Py_XDECREF(list);
        Py_XDECREF(matrix.python);
        env->DeleteLocalRef(argument);
        kezpy_fuzz::check_clean(env);
        return 0;
    }

    PyObject *expected = checked(PyDict_New());
    jobject map = nullptr;
    if (target <= map_kinds) {
        auto kind = static_cast<map_kind>(target % map_kinds);
        map = checked_java(env->NewObject(map_classes[kind], map_constructors[kind]));
        input.fill(map, kind, expected);
    } else if (target == 6) {  // an object that is not a map gives an empty dict
        map = checked_java(env->NewStringUTF("not a map"));
    } else if (target == 7) {
        map = checked_java(env->AllocObject(object_class));
    }  // 8: a null map
    map = env->PopLocalFrame(map);

    kezpy_fuzz::show("expected", expected);
    PyObject *dict = ConvertJhmapToPydict(env, map);
    kezpy_fuzz::check_clean(env);
    if (dict == nullptr) fail("NULL instead of a dict");
    expect_same(dict, expected, "the dict differs from the map");
    Py_DECREF(dict);
    Py_DECREF(expected);
    env->DeleteLocalRef(map);
    kezpy_fuzz::check_clean(env);
    return 0;
}
