// Python -> Java: dict to map.
#include <gtest/gtest.h>

#include <string>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::describe;
using kezpy_test::eval_in_main;
using kezpy_test::eval_repr;
using kezpy_test::run_python;

class DictToMapTest : public kezpy_test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(
            run_python("class I(int): pass\n"
                       "class F(float): pass\n"
                       "class S(str): pass\n"
                       "class L(list): pass\n"
                       "class D(dict): pass\n"));
    }
    // The Java form of a Python expression, as Maps.describe gives it.
    std::string converted(const std::string &expression) {
        return kezpy_test::converted_description(env, expression);
    }
};

struct DictCase {
    const char *label;
    const char *expression;
    const char *expected;  // Maps.describe of the result
};

const std::string strings_expected = [] {
    std::string pairs;
    for (int i = 0; i < 400; ++i) pairs += "xy";
    return "HashMap{a=String(abc), bmp=String(\\u20ac), e=String(), emoji=String(x\\ud83d\\ude00), "
           "l=String(caf\\u00e9), lone=String(\\ud800), long=String(" +
           pairs + "), low=String(\\udc00\\ud83d\\ude00), nul=String(a\\u0000b)}";
}();

class DictToMap : public DictToMapTest, public ::testing::WithParamInterface<DictCase> {};

TEST_P(DictToMap, GivesTheExpectedJavaForm) {
    EXPECT_EQ(converted(GetParam().expression), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DictToMap,
    ::testing::Values(
        DictCase{"Empty", "{}", "HashMap{}"},
        DictCase{"Booleans", "{'t': True, 'f': False}",
                 "HashMap{f=Boolean(false), t=Boolean(true)}"},
        DictCase{"Ints", "{'zero': 0, 'neg': -5, 'max': 2**63 - 1, 'min': -2**63}",
                 "HashMap{max=Long(9223372036854775807), min=Long(-9223372036854775808), "
                 "neg=Long(-5), zero=Long(0)}"},
        DictCase{"Floats",
                 "{'nan': float('nan'), 'inf': float('inf'), 'ninf': -float('inf'), "
                 "'negzero': -0.0, 'x': 1.5, 'tiny': 5e-324}",
                 "HashMap{inf=Double(Infinity), nan=Double(NaN), negzero=Double(-0.0), "
                 "ninf=Double(-Infinity), tiny=Double(4.9E-324), x=Double(1.5)}"},
        DictCase{
            "Strings",
            "{'e': '', 'a': 'abc', 'l': 'caf\\xe9', 'bmp': '\\u20ac', 'emoji': 'x\\U0001f600', "
            "'nul': 'a\\x00b', 'lone': '\\ud800', 'low': '\\udc00\\U0001f600', 'long': 'xy' * 400}",
            strings_expected.c_str()},
        DictCase{"Keys", "{'\\U0001f600': 1, 'a\\x00b': 2, '\\ud800': 3, '': 4}",
                 "HashMap{=Long(4), \\ud800=Long(3), \\ud83d\\ude00=Long(1), a\\u0000b=Long(2)}"},
        DictCase{"FlatList", "{'l': [1.0, 2.5], 'one': [-0.0]}",
                 "HashMap{l=Double[](Double(1.0), Double(2.5)), one=Double[](Double(-0.0))}"},
        DictCase{"NestedList", "{'m': [[1.0, 2.0], [3.0]], 'e': [[1.0], []], 'z': [[]]}",
                 "HashMap{e=Double[][](Double[](Double(1.0)), Double[]()), "
                 "m=Double[][](Double[](Double(1.0), Double(2.0)), Double[](Double(3.0))), "
                 "z=Double[][](Double[]())}"},
        DictCase{"NestedDict", "{'a': {'b': {'c': 1}, 'd': {}}}",
                 "HashMap{a=HashMap{b=HashMap{c=Long(1)}, d=HashMap{}}}"},
        DictCase{"Subclasses", "D(i=I(3), f=F(1.5), s=S('x'), l=L([1.0]), d=D(a=True))",
                 "HashMap{d=HashMap{a=Boolean(true)}, f=Double(1.5), i=Long(3), "
                 "l=Double[](Double(1.0)), s=String(x)}"},
        DictCase{"ListOfListSubclasses", "{'m': L([L([1.0])])}",
                 "HashMap{m=Double[][](Double[](Double(1.0)))}"},
        DictCase{"NotADictList", "[1.0]", "HashMap{}"},
        DictCase{"NotADictNone", "None", "HashMap{}"}),
    [](const ::testing::TestParamInfo<DictCase> &info) { return std::string(info.param.label); });

class DictWithoutJavaForm : public DictToMapTest, public ::testing::WithParamInterface<DictCase> {};

TEST_P(DictWithoutJavaForm, GivesNullAndLeavesNothingPending) {
    EXPECT_EQ(converted(GetParam().expression), "null");
}

INSTANTIATE_TEST_SUITE_P(
    Values, DictWithoutJavaForm,
    ::testing::Values(
        DictCase{"EmptyList", "{'ok': 1, 'a': []}", ""}, DictCase{"None", "{'a': None}", ""},
        DictCase{"Tuple", "{'a': (1.0,)}", ""}, DictCase{"Set", "{'a': {1.0}}", ""},
        DictCase{"Bytes", "{'a': b'x'}", ""}, DictCase{"Complex", "{'a': 1j}", ""},
        DictCase{"NoneInList", "{'a': [1.0, None]}", ""},
        DictCase{"NoneInNestedDict", "{'a': {'b': {'c': None}}}", ""},
        DictCase{"LaterNonListInNestedForm", "{'a': [[1.0], 2.0]}", ""},
        DictCase{"IntAboveLong", "{'a': 2**63}", ""},
        DictCase{"IntBelowLong", "{'a': -2**63 - 1}", ""},
        DictCase{"HugeIntInNestedDict", "{'a': {'b': 10**100}}", ""},
        DictCase{"IntKey", "{1: 'x'}", ""}, DictCase{"NoneKey", "{None: 1.0}", ""},
        DictCase{"TupleKey", "{(1,): 1.0}", ""}, DictCase{"IntInFlatList", "{'a': [1.0, 1]}", ""},
        DictCase{"IntFirstInFlatList", "{'a': [1]}", ""},
        DictCase{"BoolInFlatList", "{'a': [1.0, True]}", ""},
        DictCase{"StrInFlatList", "{'a': [1.0, 'x']}", ""},
        DictCase{"DictInFlatList", "{'a': [1.0, {}]}", ""},
        DictCase{"ListAfterFirstInFlatList", "{'a': [1.0, [1.0]]}", ""},
        DictCase{"IntInRow", "{'a': [[1.0, 1]]}", ""},
        DictCase{"ThreeLevels", "{'a': [[[1.0]]]}", ""},
        DictCase{"EmptyListInNestedDict", "{'a': {'b': []}}", ""},
        // Keys distinct in Python that become one Java key.
        DictCase{"KeysEqualInJava",
                 "{'a': 1, type('K', (str,), {'__hash__': lambda k: 7, '__eq__': lambda k, o: k is "
                 "o})('a'): 2}",
                 ""},
        DictCase{"SurrogatePairAndItsCharacter", "{'\\ud83d\\ude00': 1, '\\U0001F600': 2}", ""},
        DictCase{"KeysEqualInJavaInNestedDict",
                 "{'x': {'\\ud83d\\ude00': 1.0, '\\U0001F600': 2.0}}", ""}),
    [](const ::testing::TestParamInfo<DictCase> &info) { return std::string(info.param.label); });

using DictToMapEdges = DictToMapTest;

TEST_F(DictToMapEdges, NullArgumentGivesAnEmptyMap) {
    jobject map = ConvertPydictToJhmap(env, nullptr);
    EXPECT_EQ(describe(env, map), "HashMap{}");
}

TEST_F(DictToMapEdges, NestingUpToTheBound) {
    // `levels` dicts, the innermost holding `leaf`.
    ASSERT_TRUE(
        run_python("def chain(levels, leaf=1.0):\n"
                   "    d = {'leaf': leaf}\n"
                   "    for _ in range(levels - 1):\n"
                   "        d = {'d': d}\n"
                   "    return d\n"));
    EXPECT_NE(converted("chain(256)"), "null");
    EXPECT_EQ(converted("chain(257)"), "null");
    EXPECT_EQ(converted("chain(100000)"), "null");
    EXPECT_EQ(converted("chain(256, {})"), "null");
    // In the deepest dicts, a list counts as a level and the rows of the
    // nested form as one more.
    EXPECT_NE(converted("chain(255, [1.0])").find("leaf=Double[](Double(1.0))"), std::string::npos);
    EXPECT_EQ(converted("chain(256, [1.0])"), "null");
    EXPECT_NE(converted("chain(254, [[1.0]])").find("leaf=Double[][](Double[](Double(1.0)))"),
              std::string::npos);
    EXPECT_EQ(converted("chain(255, [[1.0]])"), "null");
    EXPECT_EQ(converted("chain(256, [[1.0]])"), "null");
    // A list near the top is far from the bound.
    EXPECT_NE(converted("chain(255) | {'m': [[1.0]]}"), "null");
}

TEST_F(DictToMapEdges, RowsCountAsALevelEvenWhenEmpty) {
    ASSERT_TRUE(
        run_python("def around(levels, value):\n"
                   "    for _ in range(levels):\n"
                   "        value = {'d': value}\n"
                   "    return value\n"));
    // The innermost of 255 dicts holds the list at level 256 and its rows at 257.
    EXPECT_NE(converted("around(254, [[]])"), "null");
    EXPECT_NE(converted("around(255, [1.0])"), "null");
    EXPECT_EQ(converted("around(255, [[1.0]])"), "null");
    EXPECT_EQ(converted("around(255, [[]])"), "null");
    EXPECT_EQ(converted("around(255, [[], []])"), "null");
}

TEST_F(DictToMapEdges, SelfContainingStructuresGiveNull) {
    ASSERT_TRUE(
        run_python("selfish = {'a': 1.0}\nselfish['me'] = selfish\n"
                   "loop = []\nloop.append(loop)\n"
                   "pair = {}\npair['b'] = {'back': pair}\n"));
    EXPECT_EQ(converted("selfish"), "null");
    EXPECT_EQ(converted("{'l': loop}"), "null");
    EXPECT_EQ(converted("pair"), "null");
}

TEST_F(DictToMapEdges, AMatrixOfAMillionFloats) {
    PyObject *dict =
        eval_in_main("{'m': [[float(i * 1000 + j) for j in range(1000)] for i in range(1000)]}");
    ASSERT_NE(dict, nullptr);
    jobject map = ConvertPydictToJhmap(env, dict);
    Py_DECREF(dict);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(kezpy_test::matrix_shape(env, map, "m"), "1000x1000 sum=4.999995E11");
}

TEST_F(DictToMapEdges, AMillionEntries) {
    PyObject *dict = eval_in_main("{f'k{i}': i for i in range(1000000)}");
    ASSERT_NE(dict, nullptr);
    jobject map = ConvertPydictToJhmap(env, dict);
    Py_DECREF(dict);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(kezpy_test::map_size(env, map), 1000000);
}

TEST_F(DictToMapEdges, APendingJavaExceptionIsLeftAlone) {
    jclass error = env->FindClass("java/lang/IllegalStateException");
    env->ThrowNew(error, "the caller's");
    PyObject *dict = PyDict_New();
    EXPECT_EQ(ConvertPydictToJhmap(env, dict), nullptr);
    Py_DECREF(dict);
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();
}

TEST_F(DictToMapEdges, RepeatedConversionsDoNotGrowTracedMemory) {
    PyObject *good = eval_in_main("{'a': 1, 'b': [[1.0], []], 'c': {'d': 'x\\U0001f600'}}");
    PyObject *bad = eval_in_main("{'a': 1, 'b': {'c': [1.0, None]}}");
    ASSERT_TRUE(good != nullptr && bad != nullptr);
    long growth = kezpy_test::traced_growth(3000, [&] {
        jobject map = ConvertPydictToJhmap(env, good);
        EXPECT_NE(map, nullptr);
        env->DeleteLocalRef(map);
        EXPECT_EQ(ConvertPydictToJhmap(env, bad), nullptr);
    });
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
    Py_DECREF(good);
    Py_DECREF(bad);
}

}  // namespace
