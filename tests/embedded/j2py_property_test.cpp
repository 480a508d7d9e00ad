// Java to Python on seeded random inputs. Each case is generated as a
// description (j2py_model.h), built into Java objects through plain JNI,
// converted, and compared with the Python value that the model of convert.h's
// conversion table gives for the description. KEZPY_TEST_SEED replaces the
// fixed seed.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../support/j2py_model.h"
#include "../support/java_values.h"
#include "../support/jvm_test.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "../support/random_source.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::java_values;
using kezpy_test::py_owned;
using kezpy_test::random_source;
using namespace kezpy_test::j2py;

// Runs 300 random cases through each of the two Java to Python conversions and compares the
// results with a model. The random source drives descriptions only: build() turns a description
// into Java objects, and expected_dict() or expected_list() turns the same description into the
// Python value to expect. The seed and case number are traced, so that a failing case can be run
// again. The draws of a test come from one stream, so adding, removing or reordering a draw
// changes the cases that follow it under the same seed.
constexpr std::uint64_t default_seed = 20240611;
constexpr int case_count = 300;

// The kinds that map values are drawn from, two in three from the first.
constexpr kind kinds_with_form[] = {kind::integer,      kind::double_value, kind::string,
                                    kind::boolean,      kind::character,    kind::int_array,
                                    kind::double_array, kind::int_matrix,   kind::double_matrix};
// A kind added to either table needs its own case in make_value() if it carries data; otherwise it
// falls to the default there and stays empty, as array_list, object and null do.
constexpr kind kinds_without_form[] = {kind::long_value, kind::float_value,   kind::short_value,
                                       kind::byte_value, kind::boxed_doubles, kind::string_array,
                                       kind::long_array, kind::map,           kind::array_list,
                                       kind::object,     kind::null};

// A generated argument of ConvertJhmapToPydict and how many entries were
// generated for it (a null or non-map argument has them too, unused).
struct map_case {
    value argument;
    std::size_t entries = 0;
};

// ---- generation

class generator {
public:
    // Keeps a reference, so the random source must outlive the generator.
    explicit generator(random_source &random) : random_(random) {}

    // Of 100 picks, 0 to 39 give a HashMap, 40 to 74 a LinkedHashMap, 75 to 89 a TreeMap, 90 to 94
    // null and 95 to 99 a list.
    map_case make_case() {
        map_case c;
        std::uint64_t pick = random_.below(100);
        if (pick < 90) {
            c.argument.what = kind::map;
            c.argument.map_of = pick < 40   ? map_class::hash_map
                                : pick < 75 ? map_class::linked_hash_map
                                            : map_class::tree_map;
        } else {
            c.argument.what = pick < 95 ? kind::null : kind::array_list;
        }
        // Wide now and then.
        std::size_t count = random_.chance(10) ? random_.between(50, 300) : random_.below(13);
        // A TreeMap in natural order has to compare its keys with each other, so null or mixed
        // kinds of key would make put() throw.
        bool tree = c.argument.what == kind::map && c.argument.map_of == map_class::tree_map;
        std::vector<entry> entries = make_entries(count, tree, 0);
        // Read before the move below, which empties the vector.
        c.entries = entries.size();
        if (c.argument.what == kind::map) c.argument.entries = std::move(entries);
        return c;
    }

private:
    // With `string_keys_only` the pick is fixed at 0, which selects a string. Otherwise 85 in 100
    // keys are strings and the rest are null, Integer, Character or plain objects.
    std::vector<entry> make_entries(std::size_t count, bool string_keys_only, int depth) {
        std::vector<entry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            entry e;
            std::uint64_t pick = string_keys_only ? 0 : random_.below(100);
            e.key.what = pick < 85   ? kind::string
                         : pick < 89 ? kind::null
                         : pick < 93 ? kind::integer
                         : pick < 97 ? kind::character
                                     : kind::object;
            if (e.key.what == kind::string) {
                // Some keys come again: the later put replaces the value.
                if (!entries.empty() && random_.chance(5)) {
                    // The earlier key may be of any kind, so its kind is copied along with its
                    // text. Its number is not: an Integer or Character key gets a fresh one below.
                    // In a TreeMap the earlier keys are all strings, so this one stays a string.
                    const entry &earlier = entries[random_.below(entries.size())];
                    e.key.what = earlier.key.what;
                    e.key.text = earlier.key.text;
                } else {
                    e.key.text = random_.utf16_units();
                }
            }
            // Drawn for each entry, though just two kinds of key use it.
            auto key_number = static_cast<jint>(random_.between(0, 0xffff));
            if (e.key.what == kind::integer || e.key.what == kind::character)
                e.key.number = key_number;
            e.v = make_value(depth);
            entries.push_back(std::move(e));
        }
        return entries;
    }

    // Rows have 0 to 8 elements, so empty ones occur. The 32 low bits of a draw cover the whole
    // range of jint.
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

    // Picks a kind, then fills the field of the description that belongs to it. A map calls back
    // into make_entries() one level deeper.
    value make_value(int depth) {
        value v;
        // Two in three values have a Python form.
        constexpr std::size_t with_form = sizeof kinds_with_form / sizeof kinds_with_form[0];
        constexpr std::size_t without_form =
            sizeof kinds_without_form / sizeof kinds_without_form[0];
        v.what = random_.chance(67) ? kinds_with_form[random_.below(with_form)]
                                    : kinds_without_form[random_.below(without_form)];
        switch (v.what) {
            case kind::integer:
                // One Integer in five is an extreme, which plain random bits would almost never
                // give.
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
                // Surrogates are favoured because they are no characters on their own, yet a Java
                // char can hold them.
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
            case kind::long_array: {
                // The long[] takes its elements from an int row too, so they all fit in 32 bits.
                std::vector<jint> row = int_row();
                v.integers.assign(row.begin(), row.end());
                break;
            }
            case kind::double_array:
            case kind::boxed_doubles:
                v.reals = double_row();
                break;
            case kind::int_matrix:
                // `n` is drawn once, in the initialiser; a draw in the condition would be repeated
                // on each pass. An absent row stands for a null one, which costs the whole matrix
                // its Python form: with three rows that happens to about 22 in 100 (1 - 0.92^3).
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
                v.texts.emplace_back(random_.utf16_units());
                break;
            case kind::map:
                // Maps of any depth are left out whole, whatever they hold.
                if (depth < 3) v.entries = make_entries(random_.below(5), false, depth + 1);
                break;
            default:
                break;
        }
        return v;
    }

    random_source &random_;
};

using JavaToPythonProperties = kezpy_test::JvmTest;

TEST_F(JavaToPythonProperties, RandomMapsGiveTheDictOfTheTable) {
    const std::uint64_t seed = kezpy_test::announced_seed("map to dict", case_count, default_seed);
    RecordProperty("seed", std::to_string(seed));
    random_source random(seed);
    generator make(random);
    java_values java(env);
    long entries = 0, kept = 0;
    for (int i = 0; i < case_count; ++i) {
        map_case c = make.make_case();
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ", " +
                     class_name(c.argument) + " of " + std::to_string(c.entries) + " entries");
        // The frame takes the local references made for this case, so they do not pile up over 300
        // cases.
        ASSERT_EQ(env->PushLocalFrame(16), 0);
        jobject map = build(env, java, c.argument);
        py_owned expected = expected_dict(c.argument);
        PyObject *dict = ConvertJhmapToPydict(env, map);
        // Popped before the first assertion that can leave the test, so the frame is not left open
        // on a failure.
        env->PopLocalFrame(nullptr);
        ASSERT_NE(dict, nullptr);
        // Takes over the new reference without adding one, so the count below is still 1, and
        // frees the dict when an assertion returns early.
        py_owned actual(dict);
        EXPECT_EQ(Py_REFCNT(dict), 1);
        EXPECT_FALSE(PyErr_Occurred());
        ASSERT_FALSE(env->ExceptionCheck());
        // Order counts only where the description settles it; a HashMap promises none.
        std::string d =
            kezpy_test::python_difference(dict, expected.get(), order_known(c.argument));
        ASSERT_EQ(d, "");
        // The totals show how much of the generated input reached a dict, since a run that left
        // nearly everything out could pass as well.
        entries += static_cast<long>(c.entries);
        kept += static_cast<long>(PyDict_Size(dict));
    }
    std::printf("map to dict: %ld entries generated, %ld in the dicts\n", entries, kept);
}

// ---- double[][] to list

TEST_F(JavaToPythonProperties, RandomMatricesGiveTheirListsOrTypeError) {
    const std::uint64_t seed =
        kezpy_test::announced_seed("matrix to list", case_count, default_seed, 1);
    RecordProperty("seed", std::to_string(seed));
    random_source random(seed);
    java_values java(env);
    int lists = 0;
    for (int i = 0; i < case_count; ++i) {
        // A double[][] mostly; else an int[][], a double[], a Double[][], a
        // String or null, which give TypeError.
        std::uint64_t pick = random.below(100);
        value matrix;
        matrix.what = pick < 75   ? kind::double_matrix
                      : pick < 80 ? kind::int_matrix
                      : pick < 85 ? kind::double_array
                      : pick < 90 ? kind::boxed_double_matrix
                      : pick < 95 ? kind::string
                                  : kind::null;
        std::vector<std::optional<std::vector<jdouble>>> rows;
        // Wide matrices have at least 50 rows of up to 49 elements, the others at most 5 rows of
        // up to 8.
        bool wide = random.chance(10);
        for (std::size_t r = 0, n = wide ? random.between(50, 200) : random.below(6); r < n; ++r) {
            // A lower rate than in make_value(), because one null row fails the whole matrix: even
            // at 3 in 100, only about 22 in 100 matrices of 50 rows have none.
            if (random.chance(3)) {
                // Adds an absent row, not an empty one.
                rows.emplace_back();
                continue;
            }
            std::vector<jdouble> row(wide ? random.below(50) : random.below(9));
            for (jdouble &d : row) d = random.any_double();
            rows.emplace_back(std::move(row));
        }
        // Only the double[][] uses the random rows. The other kinds get small, well-formed
        // contents, so that their type alone is the reason for the TypeError.
        switch (matrix.what) {
            case kind::double_matrix:
                matrix.double_rows = std::move(rows);
                break;
            case kind::int_matrix:
                matrix.int_rows = {std::vector<jint>{1}};
                break;
            case kind::double_array:
                matrix.reals = {1.0};
                break;
            case kind::boxed_double_matrix:
                // Shares its field with double[][]; `what` alone tells the two apart.
                matrix.double_rows = {std::vector<jdouble>{1.0}};
                break;
            case kind::string:
                matrix.text = u"[[1.0]]";
                break;
            default:
                break;
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", case " + std::to_string(i) + ", " +
                     class_name(matrix));
        ASSERT_EQ(env->PushLocalFrame(16), 0);
        jobject java_matrix = build(env, java, matrix);
        py_owned expected = expected_list(matrix);
        // The cast changes only the C++ type, so a String or double[] arrives as it is and the
        // conversion has to find out by itself.
        PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(java_matrix));
        env->PopLocalFrame(nullptr);
        ASSERT_FALSE(env->ExceptionCheck());
        // No expected list means that the model calls for a TypeError. It is cleared here so that
        // it does not reach the next case.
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
