// Python data whose Java form does not fit the JVM's heap, in a JVM of its own
// with a 16 MB heap: the result is NULL with nothing pending, and the JVM and
// the converter go on working.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/fixtures.h"
#include "../support/jvm.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "../support/test_paths.h"
#include "kezpy/convert.h"

namespace {

struct TooLarge {
    const char *label;
    const char *expression;
};

class SmallHeap : public kezpy_test::JvmTest, public ::testing::WithParamInterface<TooLarge> {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(
            kezpy_test::run_python("def shared(levels):\n"
                                   "    d = {'v': 1.0}\n"
                                   "    for _ in range(levels):\n"
                                   "        d = {'a': d, 'b': d}\n"
                                   "    return d\n"));
    }
    jobject convert(const char *expression) {
        PyObject *dict = kezpy_test::eval_in_main(expression);
        if (dict == nullptr) {
            PyErr_Print();
            ADD_FAILURE() << "bad expression " << expression;
            return nullptr;
        }
        jobject map = ConvertPydictToJhmap(env, dict);
        Py_DECREF(dict);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_FALSE(env->ExceptionCheck());
        return map;
    }
};

TEST_P(SmallHeap, GivesNullAndLeavesNothingPending) {
    EXPECT_EQ(convert(GetParam().expression), nullptr);
    // The heap is free again and the next conversion works.
    jobject map = convert("{'after': [1.5, 2.5], 'd': {'x': 'y'}}");
    EXPECT_EQ(kezpy_test::describe(env, map),
              "HashMap{after=Double[](Double(1.5), Double(2.5)), d=HashMap{x=String(y)}}");
}

INSTANTIATE_TEST_SUITE_P(
    TooLargeForTheHeap, SmallHeap,
    ::testing::Values(TooLarge{"Latin1String", "{'s': 'x' * 2**25}"},  // 32 MB
                      TooLarge{"Utf16String", "{'s': '\\u20ac' * 2**24}"},
                      TooLarge{"FlatList", "{'l': [1.5] * 2**21}"},
                      TooLarge{"Rows", "{'m': [[1.5] * 1000] * 2000}"},
                      TooLarge{"ManyEntries", "{'k': {f'k{i}': i for i in range(5 * 10**5)}}"},
                      TooLarge{"SharedSubtrees", "shared(40)"}),  // 2^40 paths to one dict
    [](const ::testing::TestParamInfo<TooLarge> &info) { return std::string(info.param.label); });

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kezpy_test::start_jvm(kezpy_test::fixture_class_path(), true, {"-Xmx16m"});
    if (py_initialize() != 1) return 2;
    int result = RUN_ALL_TESTS();
    // As the converter tests' runner does: no exit() handlers while the
    // JVM's threads run.
    std::fflush(nullptr);
    std::_Exit(result);
}
