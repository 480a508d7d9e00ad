// The two comparers every conversion check relies on: a comparer that let
// a difference pass would make every test that uses it pass with it. Each
// pair here differs in one detail that a conversion decides, or (where
// marked) only in what it does not.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "../support/java_values.h"
#include "../support/jvm_test.h"
#include "../support/py2j_model.h"
#include "../support/py_owned.h"
#include "../support/python.h"

namespace {

using kezpy_test::java_values;
using kezpy_test::py_owned;

// One Python case: both texts are expressions that the test evaluates in __main__, and `name` ends
// up in the test's own name, so it must be unique in the table and hold only characters that a
// test name allows.
struct python_pair {
    const char *name;
    const char *actual;
    const char *expected;
    // Passed on to python_difference: when true, two dicts with equal entries in another order
    // differ.
    bool ordered;
    // The verdict wanted: true expects an empty difference, false a text that is not empty.
    bool same;
};

class PythonComparer : public kezpy_test::JvmTest,
                       public ::testing::WithParamInterface<python_pair> {};

TEST_P(PythonComparer, TellsApartEveryDetail) {
    const python_pair &p = GetParam();
    // Both results are owned, so the early return of the ASSERT below leaks neither.
    py_owned actual(kezpy_test::eval_in_main(p.actual));
    py_owned expected(kezpy_test::eval_in_main(p.expected));
    // An expression that fails to evaluate stops the test here; otherwise a null would reach the
    // comparer.
    ASSERT_TRUE(actual != nullptr && expected != nullptr);
    std::string difference = kezpy_test::python_difference(actual.get(), expected.get(), p.ordered);
    EXPECT_EQ(difference.empty(), p.same) << difference;
}

// Python's own == is too coarse for several of these pairs: 1 == 1.0, True == 1, 0.0 == -0.0 and a
// list subclass equal to its list all hold, yet must be told apart. NaNPayloads goes the other
// way: a NaN never equals another, but the two must count as the same even with their signs
// flipped.
INSTANTIATE_TEST_SUITE_P(
    Pairs, PythonComparer,
    ::testing::Values(
        python_pair{"IntAndFloat", "{'a': 1}", "{'a': 1.0}", false, false},
        python_pair{"BoolAndInt", "[True]", "[1]", true, false},
        python_pair{"SignedZeros", "[0.0]", "[-0.0]", true, false},
        python_pair{"NaNPayloads", "[float('nan')]", "[-float('nan')]", true, true},
        python_pair{"LoneSurrogates", "'\\ud800\\udc00'", "'\\U00010000'", true, false},
        python_pair{"KeyOrderWhenOrdered", "{'a': 1, 'b': 2}", "{'b': 2, 'a': 1}", true, false},
        python_pair{"KeyOrderOtherwise", "{'a': 1, 'b': 2}", "{'b': 2, 'a': 1}", false, true},
        python_pair{"DeepInside", "{'a': [[1.0, 2.0]]}", "{'a': [[1.0, 2.5]]}", false, false},
        python_pair{"ListSubclass", "type('L', (list,), {})([1.0])", "[1.0]", true, false}),
    [](const ::testing::TestParamInfo<python_pair> &info) { return info.param.name; });

// One Java case. It holds functions instead of objects because the table is built before a fixture
// has an env to make objects with.
struct java_pair {
    const char *name;
    // Each makes a new local reference.
    std::function<jobject(JNIEnv *, java_values &)> actual, expected;
    // As in python_pair, true expects java_difference to give an empty text.
    bool same;
};

class JavaComparer : public kezpy_test::JvmTest, public ::testing::WithParamInterface<java_pair> {};

TEST_P(JavaComparer, TellsApartEveryDetail) {
    const java_pair &p = GetParam();
    // The frame collects every local reference that the two builders make, map keys and values
    // included, so no builder has to delete its own.
    ASSERT_EQ(env->PushLocalFrame(32), 0);
    {
        // The block ends the life of `java` before the frame is popped, while the references made
        // in it are still valid.
        java_values java(env);
        jobject actual = p.actual(env, java);
        jobject expected = p.expected(env, java);
        std::string difference = kezpy_test::java_difference(env, actual, expected);
        // EXPECT goes on after a failure, so the PopLocalFrame below is still reached; an ASSERT
        // would return past it.
        EXPECT_EQ(difference.empty(), p.same) << kezpy_test::describe(env, actual) << "\n"
                                              << kezpy_test::describe(env, expected);
    }
    env->PopLocalFrame(nullptr);
}

// A HashMap, or the map given, holding the entries put in their order.
jobject map_of(java_values &java, std::initializer_list<std::pair<std::u16string, jobject>> entries,
               jobject map = nullptr) {
    if (map == nullptr) map = java.hash_map();
    // The key strings are left to the caller's local frame. A key given twice would keep only its
    // last value, as Map.put replaces.
    for (const auto &entry : entries) java.put(map, java.string(entry.first), entry.second);
    return map;
}

// A quiet NaN with `payload` in its low bits: 1 gives the bits 0x7ff8000000000001. Keep the
// payload below 2^51, so that it stays within the fraction bits under the quiet bit.
double nan_with_payload(std::uint64_t payload) {
    std::uint64_t bits = 0x7ff8000000000000u | payload;
    double value;
    // Copies the bits as they are; a cast would convert the integer to the nearest double, an
    // ordinary number.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, JavaComparer,
    ::testing::Values(
        java_pair{"LongAndInteger", [](JNIEnv *, java_values &j) { return j.long_value(1); },
                  [](JNIEnv *, java_values &j) { return j.integer(1); }, false},
        java_pair{"SignedZeros", [](JNIEnv *, java_values &j) { return j.double_value(0.0); },
                  [](JNIEnv *, java_values &j) { return j.double_value(-0.0); }, false},
        java_pair{"NaNPayloads",
                  [](JNIEnv *, java_values &j) { return j.double_value(nan_with_payload(1)); },
                  [](JNIEnv *, java_values &j) { return j.double_value(nan_with_payload(2)); },
                  true},
        java_pair{"BoxedAndPrimitiveArrays",
                  [](JNIEnv *, java_values &j) { return j.boxed_doubles({1.5}); },
                  [](JNIEnv *, java_values &j) { return j.doubles({1.5}); }, false},
        java_pair{"PrimitiveArrayContents",
                  [](JNIEnv *, java_values &j) { return j.doubles({1.5}); },
                  [](JNIEnv *, java_values &j) { return j.doubles({2.5}); }, false},
        // A backslash, u and four hex digits, and the one unit they spell.
        java_pair{"EscapeAndUnit", [](JNIEnv *, java_values &j) { return j.string(u"\\u0041"); },
                  [](JNIEnv *, java_values &j) { return j.string(u"A"); }, false},
        java_pair{"SurrogatePairAndItsEscapes",
                  [](JNIEnv *, java_values &j) { return j.string(u"\U0001F600"); },
                  [](JNIEnv *, java_values &j) { return j.string(u"\\ud83d\\ude00"); }, false},
        // One key that reads as two entries.
        java_pair{"KeyHoldingSeparators",
                  [](JNIEnv *, java_values &j) {
                      return map_of(j, {{u"a", j.long_value(1)}, {u"b", j.long_value(2)}});
                  },
                  [](JNIEnv *, java_values &j) {
                      // Without escaping, this single entry would read a=Long(1), b=Long(2), just
                      // like the two entries above.
                      return map_of(j, {{u"a=Long(1), b", j.long_value(2)}});
                  },
                  false},
        java_pair{"TextHoldingSeparators",
                  [](JNIEnv *, java_values &j) {
                      return map_of(j, {{u"a", j.string(u"x")}, {u"b", j.string(u"y")}});
                  },
                  [](JNIEnv *, java_values &j) {
                      // The same trap in a value: wrapped as String(...), this text would read
                      // a=String(x), b=String(y).
                      return map_of(j, {{u"a", j.string(u"x), b=String(y")}});
                  },
                  false},
        java_pair{"NullAndEmptyMap", [](JNIEnv *, java_values &) { return jobject{}; },
                  [](JNIEnv *, java_values &j) { return j.hash_map(); }, false},
        java_pair{"MapClass", [](JNIEnv *, java_values &j) { return j.linked_hash_map(); },
                  [](JNIEnv *, java_values &j) { return j.hash_map(); }, false},
        // LinkedHashMaps, which iterate in the order of insertion: the text
        // lists entries sorted.
        java_pair{"EntryOrder",
                  [](JNIEnv *, java_values &j) {
                      return map_of(j, {{u"a", j.long_value(1)}, {u"b", j.long_value(2)}},
                                    j.linked_hash_map());
                  },
                  [](JNIEnv *, java_values &j) {
                      // The same entries put in reverse: order alone must not count as a
                      // difference, though the class of the map does (MapClass).
                      return map_of(j, {{u"b", j.long_value(2)}, {u"a", j.long_value(1)}},
                                    j.linked_hash_map());
                  },
                  true}),
    [](const ::testing::TestParamInfo<java_pair> &info) { return info.param.name; });

}  // namespace
