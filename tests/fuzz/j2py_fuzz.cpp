// Fuzz target for ConvertJhmapToPydict and ConvertJdarrToPydarr: each input
// describes a Java map (HashMap, LinkedHashMap, TreeMap, Hashtable,
// ConcurrentHashMap, null or not a map) holding values of every class, null
// and non-String keys, text with lone and paired surrogates, wide arrays; or
// a matrix (null rows, shared rows, arrays of other types). The description
// (j2py_model.h) is built into Java objects, and the conversion must give
// exactly what the model gives for it: a dict of the listed values only (in
// the map's order where that is known), or the list of rows (NULL with
// TypeError where documented). After every input no Python error, no Java
// exception and no JVM warning may be left, and the frame the conversions run
// in keeps no reference they made.
//
// Input format: the first byte chooses the map class or the matrix; a map
// takes (key, value) entries until the input ends, each value starting with
// an opcode byte (see decoder::next_value).
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "j2py_model.h"
#include "java_values.h"
#include "kezpy/convert.h"
#include "py_owned.h"
#include "python.h"

namespace {

using namespace kezpy_test::j2py;
using kezpy_fuzz::byte_reader;
using kezpy_fuzz::fail;
using kezpy_fuzz::report_limit;
using kezpy_test::ascii_of;
using kezpy_test::py_owned;

JNIEnv *env = nullptr;

value of_kind(kind what) {
    value v;
    v.what = what;
    return v;
}

value number_value(kind what, std::int64_t number) {
    value v = of_kind(what);
    v.number = number;
    return v;
}

value real_value(kind what, double real) {
    value v = of_kind(what);
    v.real = real;
    return v;
}

value text_value(std::u16string text) {
    value v = of_kind(kind::string);
    v.text = std::move(text);
    return v;
}

// Describes the Java argument that the bytes ask for. The work (entries,
// array and text lengths, matrix rows) is bounded so that an input stays
// cheap: past the bound, wide values are left small.
class decoder {
public:
    decoder(const uint8_t *data, size_t size) : in_(data, size) {}

    // What the first byte asks for: 0 to 4 a map class (map_class), 5 a
    // HashMap too, 6 and 7 an object that is not a map, 8 a null map, 9 a
    // matrix.
    int target() { return in_.byte() % 10; }

    // A map of the class `of` holding entries until the input ends.
    value map(map_class of) {
        value v = of_kind(kind::map);
        v.map_of = of;
        while (!in_.exhausted() && spend(1)) put(v);
        return v;
    }

    // An argument for ConvertJdarrToPydarr: a double[][] mostly, or an
    // array of another class, or null.
    value matrix() {
        switch (in_.byte() % 8) {
            case 0:
            case 1:
            case 2:
                return rows(kind::double_matrix);
            case 3:
                return wide_matrix();
            case 4:
                return of_kind(kind::null);
            case 5:
                return rows(kind::int_matrix);
            case 6:
                return double_array(in_.byte() % 4);
            default:
                return other_array();
        }
    }

private:
    // Takes `cost` from the budget; false (taking nothing) when too little is left.
    bool spend(int cost) {
        if (cost > budget_) return false;
        budget_ -= cost;
        return true;
    }

    // An entry for `map`, unless the map's class refuses it: Hashtable and
    // ConcurrentHashMap take no nulls; TreeMap compares its keys, so it
    // takes Strings only.
    void put(value &map) {
        entry e;
        uint8_t key_choice = in_.byte() % 8;
        if (key_choice < 6)
            e.key = text_value(units());
        else if (key_choice == 7)
            e.key = number_value(kind::integer, static_cast<int8_t>(in_.byte()));
        e.v = next_value();
        bool takes_nulls =
            map.map_of != map_class::hashtable && map.map_of != map_class::concurrent_hash_map;
        bool refused = (!takes_nulls && (e.key.what == kind::null || e.v.what == kind::null)) ||
                       (map.map_of == map_class::tree_map && e.key.what != kind::string);
        if (!refused) map.entries.push_back(std::move(e));
    }

    // Up to 31 UTF-16 code units: ASCII with U+0000, Latin-1, or any units
    // (lone, paired and reversed surrogates).
    std::u16string units() {
        uint8_t form = in_.byte() % 3;
        std::u16string text(in_.byte() % 32, u'\0');
        for (char16_t &unit : text) {
            if (form == 0)
                unit = in_.byte() & 0x7F;
            else if (form == 1)
                unit = in_.byte();
            else
                unit = static_cast<char16_t>(in_.little_endian(2));
        }
        return text;
    }

    double element_double() {
        uint8_t first = in_.byte();
        return first == 0xFF ? in_.raw_double() : static_cast<int8_t>(first) / 4.0;
    }
    jint element_int() {
        uint8_t first = in_.byte();
        return first == 0xFF ? static_cast<jint>(in_.little_endian(4)) : static_cast<int8_t>(first);
    }

    std::vector<jdouble> double_row(size_t length) {
        std::vector<jdouble> elements(length);
        for (jdouble &element : elements) element = element_double();
        return elements;
    }
    std::vector<jint> int_row(size_t length) {
        std::vector<jint> elements(length);
        for (jint &element : elements) element = element_int();
        return elements;
    }

    value double_array(size_t length) {
        value v = of_kind(kind::double_array);
        v.reals = double_row(length);
        return v;
    }

    value int_array(std::vector<jint> elements) {
        value v = of_kind(kind::int_array);
        v.integers.assign(elements.begin(), elements.end());
        return v;
    }

    // An int[][] or a double[][] of up to 4 rows: a row byte 0xFF makes a
    // null row, 0xFE repeats the row before (the same array object) when
    // there is one that is not null.
    value rows(kind what) {
        value v = of_kind(what);
        size_t count = in_.byte() % 5;
        bool previous = false;  // a row before, not null
        for (size_t i = 0; i < count; ++i) {
            uint8_t row_byte = in_.byte();
            bool null_row = row_byte == 0xFF;
            bool repeated = row_byte == 0xFE && previous;
            if (repeated) v.repeated_rows.push_back(i);
            if (what == kind::int_matrix) {
                if (null_row)
                    v.int_rows.emplace_back();
                else
                    v.int_rows.push_back(repeated ? v.int_rows.back() : int_row(row_byte % 6));
            } else {
                if (null_row)
                    v.double_rows.emplace_back();
                else
                    v.double_rows.push_back(repeated ? v.double_rows.back()
                                                     : double_row(row_byte % 6));
            }
            previous = !null_row;
        }
        return v;
    }

    // A double[][] of 10 to 200 rows of equal length.
    value wide_matrix() {
        value v = of_kind(kind::double_matrix);
        jsize count = 10 * (1 + in_.byte() % 20);
        if (!spend(count)) count = 1;
        jsize columns = in_.byte() % 8;
        double seed = element_double();
        for (jsize i = 0; i < count; ++i) {
            std::vector<jdouble> row(columns);
            for (jsize j = 0; j < columns; ++j) row[j] = seed * i + j;
            v.double_rows.emplace_back(std::move(row));
        }
        return v;
    }

    // Arrays of classes without a Python form: Double[], String[],
    // double[][][], long[], boolean[], char[].
    value other_array() {
        switch (in_.byte() % 6) {
            case 0: {
                value v = of_kind(kind::boxed_doubles);
                v.reals = {1.5};
                return v;
            }
            case 1: {
                value v = of_kind(kind::string_array);
                v.texts.resize(2);
                return v;
            }
            case 2:
                return number_value(kind::double_cube, 1);
            case 3: {
                value v = of_kind(kind::long_array);
                v.integers.resize(in_.byte() % 3);
                return v;
            }
            case 4: {
                value v = of_kind(kind::boolean_array);
                v.integers.resize(1);
                return v;
            }
            default: {
                value v = of_kind(kind::char_array);
                v.integers.resize(2);
                return v;
            }
        }
    }

    // A value, chosen by its opcode byte; past the end of the input
    // (opcode 0) values are Integers.
    value next_value() {
        switch (in_.byte() % 20) {
            case 0:
                return number_value(kind::integer, static_cast<jint>(in_.little_endian(4)));
            case 1:  // any bits: NaN payloads, infinities, subnormals, -0.0
                return real_value(kind::double_value, in_.raw_double());
            case 2:
                return text_value(units());
            case 3:
                return number_value(kind::boolean, in_.byte() & 1);
            case 4:
                return number_value(kind::character, static_cast<jchar>(in_.little_endian(2)));
            case 5:
                return double_array(in_.byte() % 10);
            case 6:
                return int_array(int_row(in_.byte() % 10));
            case 7:
                return rows(kind::double_matrix);
            case 8:
                return rows(kind::int_matrix);
            case 9:
                return number_value(kind::long_value, static_cast<jlong>(in_.little_endian(8)));
            case 10:
                return real_value(kind::float_value, static_cast<jfloat>(element_double()));
            case 11:
                return number_value(in_.byte() & 1 ? kind::short_value : kind::byte_value, 7);
            case 12: {  // a map value: maps are left out
                value inner = of_kind(kind::map);
                inner.entries.push_back({text_value(units()), number_value(kind::integer, 1)});
                return inner;
            }
            case 13:
                return of_kind(kind::null);
            case 14:
                return other_array();
            case 15:
                return of_kind(kind::object);
            case 16: {  // 100 to 6400 units of a repeated pair
                size_t length = 100 * (1 + in_.byte() % 64);
                std::u16string text(spend(static_cast<int>(length / 16)) ? length : 1, u'\0');
                char16_t pair[2] = {static_cast<char16_t>(in_.little_endian(2)),
                                    static_cast<char16_t>(in_.little_endian(2))};
                for (size_t i = 0; i < text.size(); ++i) text[i] = pair[i % 2];
                return text_value(std::move(text));
            }
            case 17: {  // 100 to 3200 ints
                jsize length = 100 * (1 + in_.byte() % 32);
                std::vector<jint> elements(spend(length / 16) ? length : 1);
                for (size_t i = 0; i < elements.size(); ++i)
                    elements[i] = static_cast<jint>(i) * 7919 - 40000;
                return int_array(std::move(elements));
            }
            case 18: {
                static const jint ints[] = {INT32_MIN, INT32_MAX, 0, -1};
                static const jchar units[] = {0, 0xFFFF, 0xD800, 0xDFFF};
                uint8_t choice = in_.byte() % 8;
                if (choice < 4) return number_value(kind::integer, ints[choice]);
                return number_value(kind::character, units[choice - 4]);
            }
            default: {
                static const double edges[] = {
                    NAN, -NAN, INFINITY, -INFINITY, -0.0, 5e-324, 1.7976931348623157e308};
                return real_value(kind::double_value, edges[in_.byte() % 7]);
            }
        }
    }

    byte_reader in_;
    int budget_ = 3000;
};

// The argument that the input describes.
value argument_of(decoder &input, int target) {
    if (target == 9) return input.matrix();
    if (target <= 5) return input.map(static_cast<map_class>(target % 5));
    if (target == 6) return text_value(u"not a map");  // not a map: an empty dict
    if (target == 7) return of_kind(kind::object);
    return of_kind(kind::null);
}

void expect_same(PyObject *got, PyObject *expected, bool ordered, const char *what) {
    std::string difference = kezpy_test::python_difference(got, expected, ordered);
    if (!difference.empty())
        fail(what, difference.substr(0, report_limit) + "\ngot      " +
                       ascii_of(got, report_limit) + "\nexpected " +
                       ascii_of(expected, report_limit));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    env = kezpy_fuzz::start(argc, argv, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decoder input(data, size);
    int target = input.target();
    value description = argument_of(input, target);

    // The Java argument, made in a frame of its own (with the class
    // references of java_values), so that only the argument stays.
    if (env->PushLocalFrame(16) != 0) fail("no local frame");
    jobject made;
    {
        kezpy_test::java_values java(env);
        made = build(env, java, description);
    }
    jobject argument = env->PopLocalFrame(made);

    if (target == 9) {
        py_owned expected = expected_list(description);
        kezpy_fuzz::show("expected", expected.get());
        PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(argument));
        if (!expected) {
            if (list != nullptr || !PyErr_ExceptionMatches(PyExc_TypeError))
                fail("a matrix without a Python form gave no TypeError",
                     ascii_of(list, report_limit));
            PyErr_Clear();
        } else {
            if (list == nullptr) {
                PyErr_Print();
                fail("NULL for a double[][]", ascii_of(expected.get(), report_limit));
            }
            kezpy_fuzz::check_clean(env);
            expect_same(list, expected.get(), true, "the list differs from the rows");
        }
        Py_XDECREF(list);
    } else {
        py_owned expected = expected_dict(description);
        kezpy_fuzz::show("expected", expected.get());
        PyObject *dict = ConvertJhmapToPydict(env, argument);
        kezpy_fuzz::check_clean(env);
        if (dict == nullptr) fail("NULL instead of a dict");
        expect_same(dict, expected.get(), order_known(description),
                    "the dict differs from the map");
        Py_DECREF(dict);
    }
    env->DeleteLocalRef(argument);
    kezpy_fuzz::check_clean(env);
    return 0;
}
