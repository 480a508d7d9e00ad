// Java to Python on seeded random inputs. Each case is generated as a small
// description, built into Java objects through plain JNI, converted, and
// compared with the Python value that the conversion table of convert.h gives
// for the description (a model written here, independent of the library).
// KEZPY_TEST_SEED replaces the fixed seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/java_values.h"
#include "../support/jvm_test.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "../support/random_source.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::ascii_of;
using kezpy_test::java_values;
using kezpy_test::py_owned;
using kezpy_test::random_source;

constexpr std::uint64_t default_seed = 20240611;
constexpr int case_count = 300;

enum class kind {
    // with a Python form
    integer,
    double_value,
    string,
    boolean,
    character,
    int_array,
    double_array,
    int_matrix,
    double_matrix,
    // without one
    long_value,
    float_value,
    short_value,
    byte_value,
    boxed_doubles,
    string_array,
    long_array,
    nested_map,
    array_list,
    object,
    null,
};
constexpr int kinds_with_form = 9;
constexpr int kind_count = 20;

enum class key_kind { string, null, integer, character, object };

struct entry;

struct value {
    kind what = kind::null;
    std::int64_t number = 0;  // integer, boolean, character, and the small boxed kinds
    double real = 0;          // double and float
    std::u16string text;      // string
    // The rows of a matrix (an empty optional is a null row); a flat array is
    // its only row.
    std::vector<std::optional<std::vector<jint>>> int_rows;
    std::vector<std::optional<std::vector<jdouble>>> double_rows;
    std::vector<entry> entries;  // nested_map
};

struct entry {
    key_kind key = key_kind::string;
    std::u16string key_text;
    jint key_number = 0;
    value v;
};

enum class map_kind { hash, linked, tree, null, not_a_map };

struct map_case {
    map_kind kind = map_kind::hash;
    std::vector<entry> entries;
};

// ---- generation

class generator {
public:
    explicit generator(random_source &random) : random_(random) {}

    map_case make_case() {
        map_case c;
        std::uint64_t pick = random_.below(100);
        c.kind = pick < 40   ? map_kind::hash
                 : pick < 75 ? map_kind::linked
                 : pick < 90 ? map_kind::tree
                 : pick < 95 ? map_kind::null
                             : map_kind::not_a_map;
        // Wide now and then.
        std::size_t count = random_.chance(10) ? random_.between(50, 300) : random_.below(13);
        c.entries = make_entries(count, c.kind == map_kind::tree, 0);
        return c;
    }

private:
    std::vector<entry> make_entries(std::size_t count, bool string_keys_only, int depth) {
        std::vector<entry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entry e;
            std::uint64_t pick = string_keys_only ? 0 : random_.below(100);
            e.key = pick < 85   ? key_kind::string
                    : pick < 89 ? key_kind::null
                    : pick < 93 ? key_kind::integer
                    : pick < 97 ? key_kind::character
                                : key_kind::object;
            if (e.key == key_kind::string) {
                // Some keys come again: the later put replaces the value.
                if (!entries.empty() && random_.chance(5)) {
                    const entry &earlier = entries[random_.below(entries.size())];
                    e.key = earlier.key;
                    e.key_text = earlier.key_text;
                } else {
                    e.key_text = random_.utf16_units();
                }
            }
            e.key_number = static_cast<jint>(random_.between(0, 0xffff));
            e.v = make_value(depth);
            entries.push_back(std::move(e));
        }
        return entries;
    }

    std::vector<jint> int_row() {
        std::vector<jint> row(random_.below(9));
        for (jint &n : row) n = static_cast<jint>(static_cast<std::uint32_t>(random_.bits()));
        return row;
    }
    std::vector<jdouble> double_row() {
        std::vector<jdouble> row(random_.below(9));
        for (jdouble &d : row) d = random_.any_double();
        return row;
    }

    value make_value(int depth) {
        value v;
        // Two in three values have a Python form.
        int index =
            random_.chance(67)
                ? static_cast<int>(random_.below(kinds_with_form))
                : kinds_with_form + static_cast<int>(random_.below(kind_count - kinds_with_form));
        v.what = static_cast<kind>(index);
        switch (v.what) {
            case kind::integer:
                v.number = random_.chance(20) ? (random_.chance(50) ? INT32_MIN : INT32_MAX)
                                              : static_cast<std::int32_t>(random_.bits());
                break;
            case kind::long_value:
                v.number = static_cast<std::int64_t>(random_.bits());
                break;
            case kind::short_value:
                v.number = static_cast<std::int16_t>(random_.bits());
                break;
            case kind::byte_value:
                v.number = static_cast<std::int8_t>(random_.bits());
                break;
            case kind::boolean:
                v.number = random_.chance(50);
                break;
            case kind::character:
                v.number = random_.chance(30) ? random_.between(0xd800, 0xdfff)
                                              : random_.between(0, 0xffff);
                break;
            case kind::double_value:
            case kind::float_value:
                v.real = random_.any_double();
                break;
            case kind::string:
                v.text = random_.utf16_units();
                break;
            case kind::int_array:
            case kind::long_array:
                v.int_rows.emplace_back(int_row());
                break;
            case kind::double_array:
            case kind::boxed_doubles:
                v.double_rows.emplace_back(double_row());
                break;
            case kind::int_matrix:
                for (std::size_t i = 0, n = random_.below(6); i < n; ++i)
                    v.int_rows.push_back(random_.chance(8)
                                             ? std::nullopt
                                             : std::optional<std::vector<jint>>(int_row()));
                break;
            case kind::double_matrix:
                for (std::size_t i = 0, n = random_.below(6); i < n; ++i)
                    v.double_rows.push_back(
                        random_.chance(8) ? std::nullopt
                                          : std::optional<std::vector<jdouble>>(double_row()));
                break;
            case kind::string_array:
                v.text = random_.utf16_units();
                break;
            case kind::nested_map:
                // Maps of any depth are left out whole, whatever they hold.
                if (depth < 3) v.entries = make_entries(random_.below(5), false, depth + 1);
                break;
            case kind::array_list:
            case kind::object:
            case kind::null:
                break;
        }
        return v;
    }

    random_source &random_;
};

// ---- Java objects of a description, through plain JNI

jobject build_value(JNIEnv *env, java_values &java, const value &v);

jobject build_key(java_values &java, const entry &e) {
    switch (e.key) {
        case key_kind::string:
            return java.string(e.key_text);
        case key_kind::null:
            return nullptr;
        case key_kind::integer:
            return java.integer(e.key_number);
        case key_kind::character:
            return java.character(static_cast<jchar>(e.key_number));
        case key_kind::object:
            return java.object();
    }
    return nullptr;
}

// A map of the kind given holding the entries, put in their order.
jobject build_map(JNIEnv *env, java_values &java, map_kind kind,
                  const std::vector<entry> &entries) {
    env->PushLocalFrame(16);
    jobject map = kind == map_kind::linked ? java.linked_hash_map()
                  : kind == map_kind::tree ? java.tree_map()
                                           : java.hash_map();
    for (const entry &e : entries) {
        env->PushLocalFrame(16);
        java.put(map, build_key(java, e), build_value(env, java, e.v));
        env->PopLocalFrame(nullptr);
    }
    return env->PopLocalFrame(map);
}

jobject build_value(JNIEnv *env, java_values &java, const value &v) {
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
            return java.ints(*v.int_rows[0]);
        case kind::double_array:
            return java.doubles(*v.double_rows[0]);
        case kind::int_matrix:
            return java.int_matrix(v.int_rows);
        case kind::double_matrix:
            return java.double_matrix(v.double_rows);
        case kind::long_value:
            return java.long_value(v.number);
        case kind::float_value:
            return java.float_value(static_cast<jfloat>(v.real));
        case kind::short_value:
            return java.short_value(static_cast<jshort>(v.number));
        case kind::byte_value:
            return java.byte_value(static_cast<jbyte>(v.number));
        case kind::boxed_doubles:
            return java.boxed_doubles(*v.double_rows[0]);
        case kind::string_array: {
            jstring text = java.string(v.text);
            jobject array = java.objects("java/lang/String", {text});
            env->DeleteLocalRef(text);
            return array;
        }
        case kind::long_array: {
            std::vector<jlong> longs(v.int_rows[0]->begin(), v.int_rows[0]->end());
            return java.longs(longs);
        }
        case kind::nested_map:
            return build_map(env, java, map_kind::hash, v.entries);
        case kind::array_list:
            return java.array_list();
        case kind::object:
            return java.object();
        case kind::null:
            return nullptr;
    }
    return nullptr;
}

// ---- the model: the Python value of a description

// UTF-16 to code points: a high surrogate followed by a low one is one code
// point; every other unit, lone surrogates included, is its own.
py_owned python_text(const std::u16string &units) {
    std::vector<Py_UCS4> points;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            points.push_back(0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else {
            points.push_back(unit);
        }
    }
    return py_owned(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                              static_cast<Py_ssize_t>(points.size())));
}

template <typename Number>
py_owned python_list(const std::vector<Number> &row) {
    py_owned list(PyList_New(static_cast<Py_ssize_t>(row.size())));
    for (std::size_t i = 0; i < row.size(); ++i) {
        PyObject *item = std::is_same<Number, jint>::value
                             ? PyLong_FromLong(static_cast<long>(row[i]))
                             : PyFloat_FromDouble(static_cast<double>(row[i]));
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// A list of row lists, or nothing when a row is null.
template <typename Number>
py_owned python_rows(const std::vector<std::optional<std::vector<Number>>> &rows) {
    for (const auto &row : rows)
        if (!row) return nullptr;
    py_owned list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), python_list(*rows[i]).release());
    return list;
}

// The entry's Python value, or nothing when the entry is left out.
py_owned expected_value(const value &v) {
    switch (v.what) {
        case kind::integer:
            return py_owned(PyLong_FromLongLong(v.number));
        case kind::double_value:
            return py_owned(PyFloat_FromDouble(v.real));
        case kind::string:
            return python_text(v.text);
        case kind::boolean:
            return py_owned(PyBool_FromLong(static_cast<long>(v.number)));
        case kind::character:
            return py_owned(PyLong_FromLongLong(v.number));  // the code unit
        case kind::int_array:
            return python_list(*v.int_rows[0]);
        case kind::double_array:
            return python_list(*v.double_rows[0]);
        case kind::int_matrix:
            return python_rows(v.int_rows);
        case kind::double_matrix:
            return python_rows(v.double_rows);
        default:
            return nullptr;
    }
}

// The dict of a map: only String keys; a key put again keeps its first place
// and takes the last value (as every Map does); in the map's own order, which
// is known for a LinkedHashMap (insertion) and a TreeMap (String order: the
// UTF-16 units compared one by one, a prefix first).
py_owned expected_dict(const map_case &c) {
    py_owned dict(PyDict_New());
    if (c.kind == map_kind::null || c.kind == map_kind::not_a_map) return dict;
    std::vector<const entry *> entries;
    for (const entry &e : c.entries) {
        if (e.key != key_kind::string) continue;
        auto same_key = [&](const entry *earlier) { return earlier->key_text == e.key_text; };
        auto earlier = std::find_if(entries.begin(), entries.end(), same_key);
        if (earlier != entries.end())
            *earlier = &e;
        else
            entries.push_back(&e);
    }
    if (c.kind == map_kind::tree)
        std::sort(entries.begin(), entries.end(),
                  [](const entry *a, const entry *b) { return a->key_text < b->key_text; });
    for (const entry *e : entries) {
        py_owned python_value = expected_value(e->v);
        if (!python_value) continue;
        py_owned key = python_text(e->key_text);
        PyDict_SetItem(dict.get(), key.get(), python_value.get());
    }
    return dict;
}

const char *map_kind_name(map_kind kind) {
    switch (kind) {
        case map_kind::hash:
            return "HashMap";
        case map_kind::linked:
            return "LinkedHashMap";
        case map_kind::tree:
            return "TreeMap";
        case map_kind::null:
            return "null";
        case map_kind::not_a_map:
            return "ArrayList";
    }
    return "?";
}

using JavaToPythonProperties = kezpy_test::JvmTest;

TEST_F(JavaToPythonProperties, RandomMapsGiveTheDictOfTheTable) {
    const std::uint64_t seed = kezpy_test::test_seed(default_seed);
    std::printf("map to dict: %d cases, seed %" PRIu64 " (KEZPY_TEST_SEED to change)\n", case_count,
                seed);
    RecordProperty("seed", std::to_string(seed));
    random_source random(seed);
    generator make(random);
    java_values java(env);
    long entries = 0, kept = 0;
    for (int i = 0; i < case_count; ++i) {
        map_case c = make.make_case();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ", " +
                     map_kind_name(c.kind) + " of " + std::to_string(c.entries.size()) +
                     " entries");
        ASSERT_EQ(env->PushLocalFrame(16), 0);
        jobject map = c.kind == map_kind::null        ? nullptr
                      : c.kind == map_kind::not_a_map ? java.array_list()
                                                      : build_map(env, java, c.kind, c.entries);
        py_owned expected = expected_dict(c);
        PyObject *dict = ConvertJhmapToPydict(env, map);
        env->PopLocalFrame(nullptr);
        ASSERT_NE(dict, nullptr);
        py_owned actual(dict);
        EXPECT_EQ(Py_REFCNT(dict), 1);
        EXPECT_FALSE(PyErr_Occurred());
        ASSERT_FALSE(env->ExceptionCheck());
        std::string d = kezpy_test::python_difference(
            dict, expected.get(), c.kind == map_kind::linked || c.kind == map_kind::tree);
        ASSERT_EQ(d, "");
        entries += static_cast<long>(c.entries.size());
        kept += static_cast<long>(PyDict_Size(dict));
    }
    std::printf("map to dict: %ld entries generated, %ld in the dicts\n", entries, kept);
}

// ---- double[][] to list

enum class matrix_kind { double_matrix, int_matrix, double_array, boxed, string, null };

TEST_F(JavaToPythonProperties, RandomMatricesGiveTheirListsOrTypeError) {
    const std::uint64_t seed = kezpy_test::test_seed(default_seed) + 1;
    std::printf("matrix to list: %d cases, seed %" PRIu64 "\n", case_count, seed);
    random_source random(seed);
    java_values java(env);
    int lists = 0;
    for (int i = 0; i < case_count; ++i) {
        std::uint64_t pick = random.below(100);
        matrix_kind kind = pick < 75   ? matrix_kind::double_matrix
                           : pick < 80 ? matrix_kind::int_matrix
                           : pick < 85 ? matrix_kind::double_array
                           : pick < 90 ? matrix_kind::boxed
                           : pick < 95 ? matrix_kind::string
                                       : matrix_kind::null;
        std::vector<std::optional<std::vector<jdouble>>> rows;
        bool wide = random.chance(10);
        for (std::size_t r = 0, n = wide ? random.between(50, 200) : random.below(6); r < n; ++r) {
            if (random.chance(3)) {
                rows.emplace_back();
                continue;
            }
            std::vector<jdouble> row(wide ? random.below(50) : random.below(9));
            for (jdouble &d : row) d = random.any_double();
            rows.emplace_back(std::move(row));
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i));
        ASSERT_EQ(env->PushLocalFrame(16), 0);
        jobject matrix = nullptr;
        switch (kind) {
            case matrix_kind::double_matrix:
                matrix = java.double_matrix(rows);
                break;
            case matrix_kind::int_matrix:
                matrix = java.int_matrix({std::vector<jint>{1}});
                break;
            case matrix_kind::double_array:
                matrix = java.doubles({1.0});
                break;
            case matrix_kind::boxed:
                matrix = java.boxed_double_matrix({{1.0}});
                break;
            case matrix_kind::string:
                matrix = java.string(u"[[1.0]]");
                break;
            case matrix_kind::null:
                break;
        }
        // The model: a double[][] without null rows gives its rows; anything
        // else, TypeError.
        py_owned expected = kind == matrix_kind::double_matrix ? python_rows(rows) : nullptr;
        PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(matrix));
        env->PopLocalFrame(nullptr);
        ASSERT_FALSE(env->ExceptionCheck());
        if (!expected) {
            EXPECT_EQ(list, nullptr);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
            PyErr_Clear();
            continue;
        }
        ASSERT_NE(list, nullptr);
        py_owned actual(list);
        EXPECT_EQ(Py_REFCNT(list), 1);
        ASSERT_EQ(kezpy_test::python_difference(list, expected.get(), true), "");
        ++lists;
    }
    std::printf("matrix to list: %d lists, %d TypeErrors\n", lists, case_count - lists);
}

}  // namespace
