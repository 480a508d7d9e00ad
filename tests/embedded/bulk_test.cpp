// Conversions large and varied enough to take several rounds of the helper
// class that the build with cached lookups defines (a dict put a chunk of
// entries at a time, texts past a chunk's buffer, matrix rows gathered a few
// thousand numbers at a time next to rows read one by one), checked against
// what they must give. ctest runs them once more with KEZPY_JAVA_HELPER=off,
// where the JNI calls must give the same.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::eval_in_main;
using kezpy_test::eval_repr;
using kezpy_test::fixture;
using kezpy_test::run_python;

class Bulk : public kezpy_test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        // The dict that Maps.everyKind(count) gives.
        ASSERT_TRUE(run_python(
            "def expected_every_kind(count):\n"
            "    d = {}\n"
            "    for i in range(count):\n"
            "        k, m = f'k{i}', i % 13\n"
            "        if m == 0: d[k] = i\n"
            "        elif m == 1: d[k] = i + 0.5\n"
            "        elif m == 2: d[k] = f's{i}\\U0001f600'\n"
            "        elif m == 3: d[k] = i % 2 == 0\n"
            "        elif m == 4: d[k] = i\n"
            "        elif m == 5: d[k] = [float(i), float(-i)]\n"
            "        elif m == 6: d[k] = [i]\n"
            "        elif m == 7: d[k] = [[float(i)], []]\n"
            "        elif m == 8: d[k] = [[i, 1]]\n"
            "        elif m == 12: d[k] = 'x' * 5000\n"
            "    return d\n"
            "def same_and_typed(got, want):\n"
            "    return got == want and all(type(got[k]) is type(v) for k, v in want.items())\n"));
    }

    // The dict of Maps.make(name), bound to `name` in __main__.
    void convert_map(const char *name) {
        jobject map = fixture(env, "make", name);
        PyObject *dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(dict, nullptr);
        ASSERT_FALSE(PyErr_Occurred());
        ASSERT_FALSE(env->ExceptionCheck());
        kezpy_test::bind_global(name, dict);
        Py_DECREF(dict);
        env->DeleteLocalRef(map);
    }

    // The difference between ConvertPydictToJhmap of a Python expression's
    // value and the map it must give ("" when none).
    std::string difference(const char *expression) {
        PyObject *dict = eval_in_main(expression);
        if (dict == nullptr) return "the expression failed";
        env->PushLocalFrame(16);
        jobject expected = kezpy_test::expected_map(env, dict);
        jobject map = ConvertPydictToJhmap(env, dict);
        std::string result = PyErr_Occurred()         ? "a Python error is set"
                             : env->ExceptionCheck() ? "a Java exception is pending"
                                                     : kezpy_test::java_difference(env, map, expected);
        env->PopLocalFrame(nullptr);
        Py_DECREF(dict);
        return result;
    }
};

#if defined(KEZPY_CACHE_LOOKUPS) && defined(KEZPY_BULK_CLASS)
TEST_F(Bulk, TheHelperIsDefinedOnceAConversionRanUnlessTurnedOff) {
    EXPECT_EQ(difference("{'a': 1.0}"), "");
    const char *setting = std::getenv("KEZPY_JAVA_HELPER");
    const bool turned_off = setting != nullptr && std::strcmp(setting, "off") == 0;
    jclass helper = env->FindClass("ulvo/kez/internal/Bulk");
    if (env->ExceptionCheck()) env->ExceptionClear();
    EXPECT_EQ(helper != nullptr, !turned_off);
    if (helper != nullptr) env->DeleteLocalRef(helper);
}
#endif

TEST_F(Bulk, AHashMapOfEveryKindGivesItsDict) {
    convert_map("everyKind");
    EXPECT_EQ(eval_repr("same_and_typed(everyKind, expected_every_kind(5000))"), "True");
    run_python("del everyKind");
}

TEST_F(Bulk, ALinkedHashMapOfEveryKindKeepsItsOrder) {
    convert_map("everyKindLinked");
    EXPECT_EQ(eval_repr("(same_and_typed(everyKindLinked, expected_every_kind(5000)), "
                        "list(everyKindLinked) == list(expected_every_kind(5000)))"),
              "(True, True)");
    run_python("del everyKindLinked");
}

TEST_F(Bulk, ADictOfManyChunksGivesItsMap) {
    EXPECT_EQ(difference("{f'k{i}\\U0001f600' if i % 5 == 0 else f'k{i}': "
                         "[float(i), 0.5 * i, i, i % 3 == 0, f'v{i}\\xe9', 'y' * (i % 9000), "
                         "[float(i)] * (i % 4), [[1.0 * i], []], {'n': i, 'l': [[0.5]]}, "
                         "-2**63, 2**63 - 1, '\\ud800'][i % 12] for i in range(5000)}"),
              "");
}

TEST_F(Bulk, TextsPastAChunksBufferArriveWhole) {
    // 300 texts of 4000 units and keys of 4000: more than one chunk holds.
    EXPECT_EQ(difference("{f'{i:04}' + 'k' * 3996: chr(0x100 + i) * 4000 for i in range(300)}"), "");
}

TEST_F(Bulk, KeysThatMeetInOneStringLateInTheDictGiveNull) {
    PyObject *dict = eval_in_main(
        "dict([(f'k{i}', float(i)) for i in range(3000)] + "
        "[('\\U0001f600', 1.0), ('\\ud83d\\ude00', 2.0)])");
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ConvertPydictToJhmap(env, dict), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(env->ExceptionCheck());
    Py_DECREF(dict);
}

TEST_F(Bulk, ShortAndLongRowsArriveWhole) {
    auto matrix = static_cast<jobjectArray>(fixture(env, "matrix", "mixedRows"));
    PyObject *list = ConvertJdarrToPydarr(env, matrix);
    ASSERT_NE(list, nullptr);
    kezpy_test::bind_global("mixed", list);
    Py_DECREF(list);
    EXPECT_EQ(eval_repr("len(mixed) == 4000 and all(r == [float(i * 10000 + j) for j in "
                        "range([0, 1, 2, 3, 255, 256, 257, 3000][i % 8])] "
                        "for i, r in enumerate(mixed))"),
              "True");
    run_python("del mixed");
    // As a map's value too.
    EXPECT_EQ(difference("{'m': [[float(i)] * (i % 300) for i in range(3000)]}"), "");
}

TEST_F(Bulk, ANullRowAfterGatheredRowsGivesTypeError) {
    auto matrix = static_cast<jobjectArray>(fixture(env, "matrix", "nullAfterShortRows"));
    EXPECT_EQ(ConvertJdarrToPydarr(env, matrix), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    EXPECT_FALSE(env->ExceptionCheck());
}

}  // namespace
