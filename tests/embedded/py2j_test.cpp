// Python -> Java: dict to map, from well-formed dicts and from hostile values
// (subclasses whose methods lie, values without a Java form, cycles and
// nesting beyond the bound).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::describe;
using kezpy_test::eval_in_main;
using kezpy_test::eval_repr;
using kezpy_test::run_python;

// Base of the suites below. Its set-up defines Python names that the test expressions refer to, so
// an expression such as D(i=I(3)) can be written in a table as plain text and evaluated later.
class DictToMapTest : public kezpy_test::JvmTest {
protected:
    void SetUp() override {
        // The base set-up comes first and, in TearDown, the base tear-down last, so the Python
        // code here runs between the two.
        JvmTest::SetUp();
        // A failed ASSERT in SetUp makes gtest skip the test body, so no expression is evaluated
        // against half-defined names. The cyclic values are built in two steps, first the
        // container and then the entry that refers back to it, since a literal cannot contain
        // itself.
        ASSERT_TRUE(
            run_python("import builtins, collections, decimal, fractions, types\n"
                       "from kez_nesting import around, chain, nested_lists, shared_twice\n"
                       "class I(int): pass\n"
                       "class F(float): pass\n"
                       "class S(str): pass\n"
                       "class L(list): pass\n"
                       "class D(dict): pass\n"
                       "def hostile_ran(*args):\n"
                       "    builtins.kezpy_hostile_ran = True\n"
                       "    raise RuntimeError('never called')\n"
                       // Subclasses whose methods lie: their stored contents are what converts.
                       "class LyingDict(dict):\n"
                       "    items = keys = values = __iter__ = __getitem__ = __len__ = "
                       "__contains__ = hostile_ran\n"
                       "class LyingStr(str):\n"
                       "    __str__ = __len__ = __getitem__ = __iter__ = encode = hostile_ran\n"
                       "class LyingFloat(float):\n"
                       "    __float__ = __repr__ = hostile_ran\n"
                       "class LyingInt(int):\n"
                       "    __int__ = __index__ = __repr__ = hostile_ran\n"
                       "class LyingList(list):\n"
                       "    __len__ = __getitem__ = __iter__ = hostile_ran\n"
                       "through_list = {}\n"
                       "through_list['l'] = [through_list]\n"
                       "through_rows = {}\n"
                       "through_rows['m'] = [[through_rows]]\n"
                       "list_holding_itself = [1.0]\n"
                       "list_holding_itself.append(list_holding_itself)\n"
                       "wide_self = {}\n"
                       "for i in range(50):\n"
                       "    wide_self[f'k{i}'] = i if i < 49 else wide_self\n"
                       "selfish = {'a': 1.0}\n"
                       "selfish['me'] = selfish\n"
                       "loop = []\n"
                       "loop.append(loop)\n"
                       "pair = {}\n"
                       "pair['b'] = {'back': pair}\n"));
    }
    // No conversion calls a method of the values it converts.
    void TearDown() override {
        // hostile_ran sets the flag on builtins before it raises, so a call shows up here even if
        // the conversion swallowed the exception and still gave the right map. EXPECT rather than
        // ASSERT lets the base tear-down run after a mismatch.
        EXPECT_EQ(eval_repr("hasattr(builtins, 'kezpy_hostile_ran')"), "False");
        JvmTest::TearDown();
    }
    // The Java form of a Python expression, as describe (py2j_model.h) gives it.
    std::string converted(const std::string &expression) {
        // A conversion without a result comes back as the text "null", which differs from
        // "HashMap{}" for an empty map; the tables rely on that difference.
        return kezpy_test::converted_description(env, expression);
    }
};

// One row of a table, shared by the suites for convertible and for inconvertible dicts.
struct DictCase {
    // Becomes part of the gtest name, so it must be unique within its table and consist of
    // letters, digits and underscores.
    const char *label;
    const char *expression;
    const char *expected;  // describe (py2j_model.h) of the result
};

// Built at run time because the value of 'long' is 800 characters, 400 times "xy". DictCase keeps
// only a pointer, so the string has to outlive the tests; as a constant at namespace scope it
// does.
const std::string strings_expected = [] {
    std::string pairs;
    // Must repeat as often as 'xy' * 400 in the Strings case below.
    for (int i = 0; i < 400; ++i) pairs += "xy";
    return "HashMap{a=String(abc), bmp=String(\\u20ac), e=String(), emoji=String(x\\ud83d\\ude00), "
           "l=String(caf\\u00e9), lone=String(\\ud800), long=String(" +
           pairs + "), low=String(\\udc00\\ud83d\\ude00), nul=String(a\\u0000b)}";
}();

// The parameterized suites each have a class of their own, because an INSTANTIATE_TEST_SUITE_P
// table runs against all TEST_P tests of the suite it names. gtest also forbids mixing TEST_F and
// TEST_P in one suite.
class DictToMap : public DictToMapTest, public ::testing::WithParamInterface<DictCase> {};

TEST_P(DictToMap, GivesTheExpectedJavaForm) {
    // The left side is a std::string, so the comparison is by content although expected is a plain
    // pointer.
    EXPECT_EQ(converted(GetParam().expression), GetParam().expected);
}

// True has to be told from an int, since bool is a subclass of int: it gives Boolean(true), not
// Long(1). The Ints case uses both ends of the Java long range. A list of floats becomes Double[],
// a list of such lists Double[][], and an empty row survives as Double[](). An argument that is
// not a dict gives an empty map, whereas a dict with an inconvertible entry gives null in the next
// table.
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
        DictCase{"NotADictNone", "None", "HashMap{}"},
        // Subclasses convert by what they store; none of their methods runs.
        DictCase{"LyingDict", "LyingDict(a=1, b=LyingDict(c=2.5))",
                 "HashMap{a=Long(1), b=HashMap{c=Double(2.5)}}"},
        DictCase{"LyingStrKeyAndValue", "{LyingStr('k'): LyingStr('v')}", "HashMap{k=String(v)}"},
        DictCase{"LyingNumbers", "{'f': LyingFloat(2.5), 'i': LyingInt(-3)}",
                 "HashMap{f=Double(2.5), i=Long(-3)}"},
        DictCase{
            "LyingList", "{'l': LyingList([1.0, 2.0]), 'm': LyingList([LyingList([3.0])])}",
            "HashMap{l=Double[](Double(1.0), Double(2.0)), m=Double[][](Double[](Double(3.0)))}"},
        DictCase{"OrderedDict", "collections.OrderedDict(a=1)", "HashMap{a=Long(1)}"},
        DictCase{"DefaultDict", "collections.defaultdict(list, a=1.5)", "HashMap{a=Double(1.5)}"},
        DictCase{"Counter", "collections.Counter('aab')", "HashMap{a=Long(2), b=Long(1)}"},
        // Anything but a dict gives an empty map, mappings included.
        DictCase{"MappingProxy", "types.MappingProxyType({'a': 1})", "HashMap{}"},
        DictCase{"UserDict", "collections.UserDict(a=1)", "HashMap{}"},
        DictCase{"Int", "5", "HashMap{}"}, DictCase{"Str", "'{}'", "HashMap{}"},
        DictCase{"Module", "collections", "HashMap{}"},
        DictCase{"PairList", "[('a', 1)]", "HashMap{}"},
        // A dict reached twice converts twice: two separate maps.
        DictCase{"SharedValue", "(lambda s: {'x': s, 'y': s})({'v': 1.0})",
                 "HashMap{x=HashMap{v=Double(1.0)}, y=HashMap{v=Double(1.0)}}"}),
    [](const ::testing::TestParamInfo<DictCase> &info) { return std::string(info.param.label); });

// Reuses DictCase with an empty expected text, which the test below does not read: the outcome is
// the same for the whole table.
class DictWithoutJavaForm : public DictToMapTest, public ::testing::WithParamInterface<DictCase> {};

TEST_P(DictWithoutJavaForm, GivesNullAndLeavesNothingPending) {
    // A single bad key or value, however deep, voids the whole result; no partial map is returned.
    // LaterBadKeyAfterGoodOnes has 1000 good entries ahead of the bad key.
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
                 "{'x': {'\\ud83d\\ude00': 1.0, '\\U0001F600': 2.0}}", ""},
        // Values and keys of other types, mappings and numbers included.
        DictCase{"Function", "{'a': hostile_ran}", ""}, DictCase{"Class", "{'a': int}", ""},
        DictCase{"ModuleValue", "{'a': collections}", ""},
        DictCase{"Object", "{'a': object()}", ""}, DictCase{"Ellipsis", "{'a': ...}", ""},
        DictCase{"NotImplemented", "{'a': NotImplemented}", ""},
        DictCase{"ByteArray", "{'a': bytearray(b'x')}", ""},
        DictCase{"MemoryView", "{'a': memoryview(b'x')}", ""},
        DictCase{"Range", "{'a': range(3)}", ""}, DictCase{"FrozenSet", "{'a': frozenset()}", ""},
        DictCase{"Decimal", "{'a': decimal.Decimal('1.5')}", ""},
        DictCase{"Fraction", "{'a': fractions.Fraction(1, 2)}", ""},
        DictCase{"Generator", "{'a': (x for x in ())}", ""},
        DictCase{"Exception", "{'a': ValueError()}", ""},
        DictCase{"MappingProxyValue", "{'a': types.MappingProxyType({})}", ""},
        DictCase{"UserDictValue", "{'a': collections.UserDict()}", ""},
        DictCase{"TupleOfFloats", "{'a': (1.0, 2.0)}", ""},
        DictCase{"RowsOfTuples", "{'a': [(1.0,)]}", ""}, DictCase{"BytesKey", "{b'a': 1}", ""},
        DictCase{"FloatKey", "{1.5: 1}", ""}, DictCase{"BoolKey", "{True: 1}", ""},
        DictCase{"FrozenSetKey", "{frozenset(): 1}", ""},
        DictCase{"LaterBadKeyAfterGoodOnes", "{**{f'k{i}': i for i in range(1000)}, 7: 1}", ""},
        DictCase{"HugeIntInDeepDict", "around(199, {'i': 2**64})", ""},
        // Self-containing through lists, which hold only floats and lists.
        DictCase{"SelfThroughList", "through_list", ""},
        DictCase{"SelfThroughRows", "through_rows", ""},
        DictCase{"ListHoldingItself", "{'l': list_holding_itself}", ""},
        DictCase{"WideSelfContaining", "wide_self", ""},
        DictCase{"DictHoldingItself", "selfish", ""}, DictCase{"ListOfItself", "{'l': loop}", ""},
        DictCase{"DictsHoldingEachOther", "pair", ""},
        // Nesting beyond the bound, of lists and of dicts, far beyond too.
        DictCase{"DeepList", "{'a': nested_lists(100000)}", ""},
        DictCase{"DeepDictThenDeepList", "around(199, {'l': nested_lists(100)})", ""}),
    [](const ::testing::TestParamInfo<DictCase> &info) { return std::string(info.param.label); });

// Every dict, list and row of the nested form is one level, and 256 levels
// is the bound: chain(n, leaf) is n dicts around the leaf, around(n, value) n
// dicts around the value itself. An empty row beyond the bound has no Java
// form either, although it holds no float that could be too deep.
struct BoundCase {
    const char *label;
    const char *expression;
    const char *innermost;  // part of the converted form; nullptr: the result is null
};

// Separate from the tables above because its rows carry a fragment to look for instead of the full
// text.
class NestingBound : public DictToMapTest, public ::testing::WithParamInterface<BoundCase> {};

// The full description has one HashMap layer per dict, too long to write out at 256 levels, so a
// successful case is checked by its innermost part alone.
TEST_P(NestingBound, HoldsUpTo256Levels) {
    const BoundCase &c = GetParam();
    std::string text = converted(c.expression);
    // Tested before the search below, which needs a real string to look for.
    if (c.innermost == nullptr) {
        EXPECT_EQ(text, "null");
    } else {
        EXPECT_NE(text, "null");
        EXPECT_NE(text.find(c.innermost), std::string::npos) << text.substr(text.size() - 200);
    }
}

// The rows come in pairs around the bound. chain(254, [[1.0]]) is 254 dicts, a list and a row, 256
// in all, and converts; chain(255, [[1.0]]) is 257 and gives null. In RowsNearTheTop the unpacked
// chain still has 255 levels, but the row under 'm' is only at level 3: depth counts along one
// path and must not carry over from a deep sibling.
INSTANTIATE_TEST_SUITE_P(
    Levels, NestingBound,
    ::testing::Values(
        BoundCase{"Dicts256", "chain(256)", "{leaf=Double(1.0)}"},
        BoundCase{"Dicts257", "chain(257)", nullptr},
        BoundCase{"Dicts100000", "chain(100000)", nullptr},
        BoundCase{"EmptyDictAt256", "chain(255, {})", "{leaf=HashMap{}}"},
        BoundCase{"EmptyDictAt257", "chain(256, {})", nullptr},
        BoundCase{"ListAt256", "chain(255, [1.0])", "{leaf=Double[](Double(1.0))}"},
        BoundCase{"ListAt257", "chain(256, [1.0])", nullptr},
        BoundCase{"RowsAt256", "chain(254, [[1.0]])", "{leaf=Double[][](Double[](Double(1.0)))}"},
        BoundCase{"RowsAt257", "chain(255, [[1.0]])", nullptr},
        BoundCase{"RowsAt258", "chain(256, [[1.0]])", nullptr},
        BoundCase{"EmptyRowAt256", "chain(254, [[]])", "{leaf=Double[][](Double[]())}"},
        BoundCase{"EmptyRowAt257", "chain(255, [[]])", nullptr},
        // A list near the top is far from the bound.
        BoundCase{"RowsNearTheTop", "{**chain(255), 'm': [[1.0]]}",
                  "m=Double[][](Double[](Double(1.0)))"},
        // The list straight in the innermost dict, under its only key.
        BoundCase{"BareListAt256", "around(255, [1.0])", "{d=Double[](Double(1.0))}"},
        BoundCase{"BareEmptyRowAt256", "around(254, [[]])", "{d=Double[][](Double[]())}"},
        BoundCase{"BareRowsAt257", "around(255, [[1.0]])", nullptr},
        BoundCase{"BareEmptyRowAt257", "around(255, [[]])", nullptr},
        BoundCase{"BareEmptyRowsAt257", "around(255, [[], []])", nullptr}),
    [](const ::testing::TestParamInfo<BoundCase> &info) { return std::string(info.param.label); });

// Each map is sized for its entries when it is made, and its iteration order
// is still that of a HashMap grown by put() from the default capacity: the
// same table. The sizes cross every doubling of the table up to 2^13,
// where n / 0.75 is a power of two (12, 24, 48, ...) and one either side.
const std::vector<int> order_sizes = [] {
    std::vector<int> sizes;
    // Covers the small limits 12, 24, 48 and 96 together with their neighbours.
    for (int n = 0; n <= 100; ++n) sizes.push_back(n);
    // Gives 192, 384, 768, 1536, 3072 and 6144. A table of 256 slots holds 192 entries at load
    // factor 0.75 and doubles on the 193rd, so 191, 192 and 193 would expose a capacity that is
    // off by one entry.
    for (int n = 192; n <= 6144; n *= 2)
        for (int near : {n - 1, n, n + 1}) sizes.push_back(near);
    return sizes;
}();

// "k0" to "k<n-1>", in the order the dict holds them.
std::string keys_expression(int n) {
    // A dict comprehension, which also works for n = 0, where it gives an empty dict. The float
    // values do not matter to the order; they just have a Java form.
    return "{f'k{i}': float(i) for i in range(" + std::to_string(n) + ")}";
}

// Looks up an instance method or, with the name <init>, a constructor. The ID remains usable after
// the local class reference is deleted, because an ID is valid while its class is loaded and the
// java.util classes used here are not unloaded.
jmethodID method(JNIEnv *env, const char *class_name, const char *name, const char *signature) {
    jclass cls = kezpy_test::checked(env, env->FindClass(class_name));
    jmethodID id = kezpy_test::checked(env, env->GetMethodID(cls, name, signature));
    env->DeleteLocalRef(cls);
    return id;
}

// The keys of `map` as its iterator yields them, each followed by a space.
std::string key_order(JNIEnv *env, jobject map) {
    // Walks the map through the Map, Set and Iterator interfaces, so it makes no assumption about
    // the concrete class it is given.
    jobject keys = kezpy_test::checked(
        env,
        env->CallObjectMethod(map, method(env, "java/util/Map", "keySet", "()Ljava/util/Set;")));
    jobject iterator = kezpy_test::checked(
        env, env->CallObjectMethod(
                 keys, method(env, "java/util/Set", "iterator", "()Ljava/util/Iterator;")));
    // Both IDs are fetched once, ahead of the loop, rather than for each of up to 6145 keys.
    jmethodID has_next = method(env, "java/util/Iterator", "hasNext", "()Z");
    jmethodID next = method(env, "java/util/Iterator", "next", "()Ljava/lang/Object;");
    std::string order;
    while (kezpy_test::checked(env, env->CallBooleanMethod(iterator, has_next))) {
        auto key =
            static_cast<jstring>(kezpy_test::checked(env, env->CallObjectMethod(iterator, next)));
        // The characters are JNI's modified UTF-8, which equals plain ASCII for keys such as
        // "k12". They are copied into order before the release below ends their validity.
        const char *chars = env->GetStringUTFChars(key, nullptr);
        order += chars;
        order += ' ';
        env->ReleaseStringUTFChars(key, chars);
        // Without this, one local reference per key would stay alive until the native call
        // returns.
        env->DeleteLocalRef(key);
    }
    env->DeleteLocalRef(iterator);
    env->DeleteLocalRef(keys);
    return order;
}

// A HashMap from its default constructor, grown by put() of "k0" to "k<n-1>"
// in that order.
jobject grown_map(JNIEnv *env, int n) {
    // The reference map for the order test. The caller owns the returned local reference.
    jclass cls = kezpy_test::checked(env, env->FindClass("java/util/HashMap"));
    jobject map = kezpy_test::checked(
        env, env->NewObject(cls, method(env, "java/util/HashMap", "<init>", "()V")));
    // Entries go in one by one so that the table doubles as HashMap itself decides. The insertion
    // order matters too, because keys that share a bucket are iterated in an order that depends on
    // it.
    jmethodID put = method(env, "java/util/HashMap", "put",
                           "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    for (int i = 0; i < n; ++i) {
        jstring key =
            kezpy_test::checked(env, env->NewStringUTF(("k" + std::to_string(i)).c_str()));
        // The key serves as its own value, as only the order is compared. put returns the previous
        // value, which is null here because the keys are distinct, so there is no further
        // reference to delete.
        kezpy_test::checked(env, env->CallObjectMethod(map, put, key, key));
        env->DeleteLocalRef(key);
    }
    env->DeleteLocalRef(cls);
    return map;
}

// Returns a new local reference that the caller must delete, or null when Map.get finds nothing
// under the key.
jobject map_value(JNIEnv *env, jobject map, const char *key) {
    jstring java_key = kezpy_test::checked(env, env->NewStringUTF(key));
    jobject value = kezpy_test::checked(
        env, env->CallObjectMethod(
                 map, method(env, "java/util/Map", "get", "(Ljava/lang/Object;)Ljava/lang/Object;"),
                 java_key));
    env->DeleteLocalRef(java_key);
    return value;
}

// Describes where the dict of n keys sits, so that one test can check maps at different depths.
struct OrderCase {
    const char *label;
    // Must contain "{}", and its first occurrence is the one replaced.
    const char *around;              // the dict of n keys in a Python expression, as {}
    // Empty when the dict of n keys is the top-level one.
    std::vector<const char *> path;  // the keys that lead to its map
};

// Runs the order test once per placement; the sizes are looped over inside the test.
class DictToMapOrder : public DictToMapTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(DictToMapOrder, IsTheOrderOfAMapGrownByPut) {
    for (int n : order_sizes) {
        // Adds the current size to failure messages, since all sizes share one test name.
        SCOPED_TRACE(n);
        std::string expression = GetParam().around;
        // With n = 2, "{'x': 1.0, 'inner': {}}" becomes "{'x': 1.0, 'inner': {f'k{i}': float(i)
        // for i in range(2)}}".
        expression.replace(expression.find("{}"), 2, keys_expression(n));
        PyObject *dict = eval_in_main(expression.c_str());
        ASSERT_NE(dict, nullptr);
        // Called directly and not through converted(), whose sorted description would hide the
        // iteration order.
        jobject map = ConvertPydictToJhmap(env, dict);
        // Released before the assertion, which returns from the test on failure and would
        // otherwise leak the dict. The map is read after this point, so it must not depend on the
        // dict.
        Py_DECREF(dict);
        ASSERT_NE(map, nullptr);
        // A second reference to the same map, so the loop can delete inner at each step without
        // giving up map. With an empty path, inner and map are still two references and both can
        // be deleted at the end.
        jobject inner = env->NewLocalRef(map);
        for (const char *key : GetParam().path) {
            jobject value = map_value(env, inner, key);
            // The parent is dropped only after its child has been fetched through it. For
            // TwoLevelsDown, inner goes from the top map to the one under 'a' and then to the one
            // under 'b'.
            env->DeleteLocalRef(inner);
            inner = value;
            ASSERT_NE(inner, nullptr);
        }
        jobject grown = grown_map(env, n);
        EXPECT_EQ(key_order(env, inner), key_order(env, grown));
        // The loop handles 119 sizes in one native call, so references left behind would add up.
        for (jobject ref : {map, inner, grown}) env->DeleteLocalRef(ref);
    }
}

// The nested placements have neighbours beside the dict of n keys, and the path picks the right
// map out of them.
INSTANTIATE_TEST_SUITE_P(
    Levels, DictToMapOrder,
    ::testing::Values(OrderCase{"TopLevel", "{}", {}},
                      OrderCase{"Nested", "{'x': 1.0, 'inner': {}}", {"inner"}},
                      OrderCase{"TwoLevelsDown", "{'a': {'b': {}, 'c': [1.0]}}", {"a", "b"}}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.label); });

using DictToMapEdges = DictToMapTest;

TEST_F(DictToMapEdges, NullArgumentGivesAnEmptyMap) {
    // A null pointer is treated like a value that is not a dict: an empty map, not a null result.
    jobject map = ConvertPydictToJhmap(env, nullptr);
    EXPECT_EQ(describe(env, map), "HashMap{}");
}

// Each of the 12 levels refers twice to the next, so the Python side stays small while the Java
// side doubles per level.
TEST_F(DictToMapEdges, ASharedSubtreeConvertsOncePerPath) {
    // 2^12 paths to the same leaf dict: 2^12 separate leaf maps.
    PyObject *dict = eval_in_main("shared_twice(12)");
    ASSERT_NE(dict, nullptr);
    jobject map = ConvertPydictToJhmap(env, dict);
    Py_DECREF(dict);
    ASSERT_NE(map, nullptr);
    std::string text = describe(env, map);
    size_t leaves = 0;
    // Each leaf prints v=Double(1.0) once. Resuming one character after a match cannot count it
    // twice, because the pattern does not overlap itself.
    for (size_t at = text.find("v=Double(1.0)"); at != std::string::npos;
         at = text.find("v=Double(1.0)", at + 1))
        ++leaves;
    EXPECT_EQ(leaves, 4096u);
}

// The entries are the integers 0 to 999999, whose sum is 999999 * 1000000 / 2 = 499999500000, the
// 4.999995E11 expected below. The partial sums are whole numbers far under 2^53, so adding them as
// doubles is exact in any order.
TEST_F(DictToMapEdges, AMatrixOfAMillionFloats) {
    PyObject *dict =
        eval_in_main("{'m': [[float(i * 1000 + j) for j in range(1000)] for i in range(1000)]}");
    ASSERT_NE(dict, nullptr);
    jobject map = ConvertPydictToJhmap(env, dict);
    Py_DECREF(dict);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(kezpy_test::matrix_shape(env, map, "m"), "1000x1000 sum=4.999995E11");
}

// A volume test of a single wide dict. The keys are distinct, so the size alone shows whether
// entries were lost.
TEST_F(DictToMapEdges, AMillionEntries) {
    PyObject *dict = eval_in_main("{f'k{i}': i for i in range(1000000)}");
    ASSERT_NE(dict, nullptr);
    jobject map = ConvertPydictToJhmap(env, dict);
    Py_DECREF(dict);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(kezpy_test::map_size(env, map), 1000000);
}

TEST_F(DictToMapEdges, RepeatedConversionsDoNotGrowTracedMemory) {
    // Covers a nested list with an empty row, a nested dict and a string outside the basic plane,
    // so the successful path passes through several kinds of value.
    PyObject *good = eval_in_main("{'a': 1, 'b': [[1.0], []], 'c': {'d': 'x\\U0001f600'}}");
    // Valid entries stand ahead of the None, both in the outer dict and in the list, so this is a
    // failure met after good values.
    PyObject *bad = eval_in_main("{'a': 1, 'b': {'c': [1.0, None]}}");
    ASSERT_TRUE(good != nullptr && bad != nullptr);
    // Both dicts are created before the measurement and held until after it, so their own memory
    // does not count as growth and the same objects are converted throughout.
    long growth = kezpy_test::traced_growth(3000, [&] {
        jobject map = ConvertPydictToJhmap(env, good);
        EXPECT_NE(map, nullptr);
        // The successful result is a local reference that nothing else would release between
        // rounds; the failing conversion returns null and leaves none to delete.
        env->DeleteLocalRef(map);
        EXPECT_EQ(ConvertPydictToJhmap(env, bad), nullptr);
    });
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
    Py_DECREF(good);
    Py_DECREF(bad);
}

}  // namespace
