// Java -> Python: map to dict and double matrix to list, from well-formed
// inputs and from hostile ones (maps whose methods lie, throw or change the map
// while it is walked, objects of every other class).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/fixtures.h"
#include "../support/java_values.h"
#include "../support/jvm_test.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::ascii_of;
using kezpy_test::eval_repr;
using kezpy_test::fixture;

// Which fixture class makes a Java input by name.
enum class made_by { maps, hostile };

jobject input(JNIEnv *env, made_by source, const char *method, const char *name) {
    return source == made_by::maps ? fixture(env, method, name)
                                   : kezpy_test::hostile_fixture(env, method, name);
}

struct MapCase {
    const char *name;      // Maps.make(name), or Hostile.map(name)
    const char *expected;  // ascii() of the dict
    const char *pending;   // class of the Java exception left pending, "" for none
    made_by source;
};

MapCase made(const char *name, const char *expected, const char *pending = "") {
    return MapCase{name, expected, pending, made_by::maps};
}

MapCase hostile(const char *name, const char *expected, const char *pending = "") {
    return MapCase{name, expected, pending, made_by::hostile};
}

const char *const changed = "java.util.ConcurrentModificationException";
const char *const thrown = "java.lang.IllegalStateException";

class MapToDict : public kezpy_test::JvmTest, public ::testing::WithParamInterface<MapCase> {};

// A walk that Java code stops gives the dict of the entries read so far, with
// the Java exception left pending and no Python error.
TEST_P(MapToDict, GivesTheExpectedDict) {
    const MapCase &c = GetParam();
    jobject map = input(env, c.source, c.source == made_by::maps ? "make" : "map", c.name);
    PyObject *dict = ConvertJhmapToPydict(env, map);
    ASSERT_NE(dict, nullptr);
    EXPECT_TRUE(PyDict_CheckExact(dict));
    EXPECT_EQ(Py_REFCNT(dict), 1);  // a new reference, the caller's only one
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(kezpy_test::take_exception(env), c.pending);
    EXPECT_EQ(ascii_of(dict), c.expected);
    Py_DECREF(dict);
}

const std::string long_text = [] {
    std::string text = "'";
    for (int i = 0; i < 300; ++i) text += "\\xe9";
    for (int i = 0; i < 300; ++i) text += "\\U0001f600";
    return text + "'";
}();

const std::string long_strings_expected =
    "{'empty': '', 'ascii': 'abc', 'latin1': 'caf\\xe9', 'bmp': '\\u20ac1', "
    "'emoji': 'x\\U0001f600y', 'nul': 'a\\x00b', 'lone': '\\ud800', 'lonelow': 'x\\udc00', "
    "'reversed': '\\udc00\\ud800', 'long': " +
    long_text + "}";

const std::string long_keys_expected =
    "{'\\U0001f600': 1, 'a\\x00b': 2, '\\ud800': 3, 'caf\\xe9': 4, '': 5, '" +
    std::string(1000, 'k') + "': 6}";

INSTANTIATE_TEST_SUITE_P(
    Values, MapToDict,
    ::testing::Values(
        made("empty", "{}"),
        made("integers", "{'min': -2147483648, 'max': 2147483647, 'zero': 0, 'neg': -7}"),
        made("doubles",
             "{'nan': nan, 'inf': inf, 'ninf': -inf, 'negzero': -0.0, 'x': 1.5, "
             "'tiny': 5e-324, 'huge': 1.7976931348623157e+308}"),
        made("booleans", "{'t': True, 'f': False}"),
        made("characters", "{'a': 65, 'max': 65535, 'zero': 0, 'high': 55296}"),
        made("strings", long_strings_expected.c_str()), made("keys", long_keys_expected.c_str()),
        made("arrays",
             "{'d': [1.5, -2.25], 'i': [], 'd0': [], 'iext': [-2147483648, 2147483647], "
             "'dspecial': [nan, -inf, -0.0], 'dd': [[1.5, -2.75], []], 'ii': [[1], [2, 3]], "
             "'norows': [], 'inorows': [], 'iempty': [[]]}"),
        made("leftOut", "{'kept': 1, 'kept2': 2}"), made("nullKey", "{'a': 2}"),
        made("nonStringKeys", "{'s': 'kept'}"),
        made("insertionOrder",
             "{'k30': 30, 'k29': 29, 'k28': 28, 'k27': 27, 'k26': 26, 'k25': 25, 'k24': 24, "
             "'k23': 23, 'k22': 22, 'k21': 21, 'k20': 20, 'k19': 19, 'k18': 18, 'k17': 17, "
             "'k16': 16, 'k15': 15, 'k14': 14, 'k13': 13, 'k12': 12, 'k11': 11, 'k10': 10, "
             "'k9': 9, 'k8': 8, 'k7': 7, 'k6': 6, 'k5': 5, 'k4': 4, 'k3': 3, 'k2': 2, 'k1': 1}"),
        made("hashMapSubclass", "{'a': 1}"), made("treeMap", "{'a': 1, 'b': 2}"),
        made("notAMap", "{}"),
        // An iterator that throws stops the walk.
        made("throwsAfterTwo", "{'k1': 1, 'k2': 2}", changed), made("throwsAtOnce", "{}", changed),
        // The entries are those of entrySet(), whatever else the map holds.
        hostile("entrySetOverridden", "{'b': 2}"), hostile("entrySetThrows", "{}", thrown),
        hostile("entrySetNull", "{}"), hostile("iteratorNull", "{}"),
        hostile("nullEntries", "{'k1': 1, 'k2': 2}"), hostile("notEntries", "{'k1': 1, 'k2': 2}"),
        hostile("getKeyThrows", "{'k1': 1}", thrown),
        hostile("getValueThrows", "{'k1': 1}", thrown), hostile("hasNextThrows", "{}", thrown),
        // Maps changed while they are walked.
        hostile("changedByPut", "{'k1': 1, 'k2': 2}", changed),
        hostile("changedByRemove", "{'k1': 1, 'k2': 2}", changed),
        hostile("clearedMidWalk", "{'k1': 1, 'k2': 2}", changed),
        hostile("changedBeforeTheFirst", "{}", changed),
        hostile("changedInPlace", "{'k1': 1, 'k2': 2, 'k3': 3, 'k4': 40, 'k5': 5}"),
        hostile("concurrentMapChanged", "{'k1': 1, 'k2': 2, 'k3': 3, 'k4': 4, 'k5': 5, 'k6': 6}"),
        // Maps are values without a Python form, so a map holding itself is no cycle.
        hostile("selfContaining", "{'a': 1}"), hostile("otherClasses", "{'kept': 1, 'kept2': 2}"),
        hostile("proxyMap", "{'p': 1}"),
        hostile("proxyMapThrowsChecked", "{}", "java.lang.reflect.UndeclaredThrowableException"),
        // Java objects of other classes give an empty dict.
        hostile("proxyNotAMap", "{}"), hostile("object", "{}"), hostile("string", "{}"),
        hostile("class", "{}"), hostile("matrix", "{}"), hostile("list", "{}")),
    [](const ::testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

using MapToDictEdges = kezpy_test::JvmTest;

// Keys of one hash share a bucket, which HashMap turns into a tree bin; its
// nodes still link through `next`, and every entry arrives.
TEST_F(MapToDictEdges, KeysOfOneHashInATreeBinAllArrive) {
    PyObject *dict = ConvertJhmapToPydict(env, fixture(env, "make", "collidingKeys"));
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(kezpy_test::take_exception(env), "");
    kezpy_test::py_owned expected(
        kezpy_test::python_namespace("import itertools\n"
                                     "result = {''.join(p): i for i, p in "
                                     "enumerate(itertools.product(['Aa', 'BB'], repeat=10))}"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(
        kezpy_test::python_difference(dict, PyDict_GetItemString(expected.get(), "result"), false),
        "");
    Py_DECREF(dict);
}

// A LinkedHashMap in access order gives the order its last accesses made.
TEST_F(MapToDictEdges, ALinkedHashMapInAccessOrderKeepsThatOrder) {
    PyObject *dict = ConvertJhmapToPydict(env, fixture(env, "make", "accessOrder"));
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ascii_of(dict), "{'c': 3, 'd': 4, 'e': 5, 'b': 2, 'a': 1}");
    Py_DECREF(dict);
}

// Another thread changes the map throughout: each walk gives either the
// dict of a walk that saw no change (the map's own keys all there) or the
// iterator's ConcurrentModificationException with the entries read so far;
// never a crash, a Python error or an entry the map never held.
TEST_F(MapToDictEdges, AMapThatAnotherThreadChangesGivesADictOrTheChange) {
    jobject map = fixture(env, "make", "churning");
    int completed = 0, reported = 0;
    for (int walk = 0; walk < 200; ++walk) {
        PyObject *dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(dict, nullptr);
        EXPECT_FALSE(PyErr_Occurred());
        const std::string pending = kezpy_test::take_exception(env);
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &position, &key, &value)) {
            std::string name = PyUnicode_AsUTF8(key);
            ASSERT_TRUE(name.rfind("k", 0) == 0 || name.rfind("new", 0) == 0) << name;
        }
        if (pending.empty()) {
            ++completed;
            EXPECT_GE(PyDict_GET_SIZE(dict), 1000);
        } else {
            ++reported;
            EXPECT_EQ(pending, changed);
        }
        Py_DECREF(dict);
    }
    env->DeleteLocalRef(map);
    (void)fixture(env, "make", "stopChurning");
    EXPECT_EQ(completed + reported, 200);
}

// Exact maps whose walk yields one key twice with their size and change
// count as they were, the state that another thread's unsynchronised change
// can leave, made by relinking their nodes through JNI (which reads and
// writes private fields). They are walked by the helper, by their fields or
// by their iterator, as the build and KEZPY_JAVA_HELPER choose. In the
// HashMap {a=1, b=2}, b's bucket holds a's node too: a comes twice, b never.
// In the LinkedHashMap {k=1, x=2, y=3}, x is followed by another map's k
// node, the end: k, x, k come, as many as the map's size.
jobject relinked_hash_map(JNIEnv *env) {
    using kezpy_test::checked;
    jobject map = kezpy_test::hostile_fixture(env, "map", "hashMapOfTwo");
    jclass hash_map = checked(env, env->FindClass("java/util/HashMap"));
    jfieldID table_field =
        checked(env, env->GetFieldID(hash_map, "table", "[Ljava/util/HashMap$Node;"));
    auto table = static_cast<jobjectArray>(env->GetObjectField(map, table_field));
    std::vector<jsize> used;
    for (jsize i = 0; i < env->GetArrayLength(table); ++i) {
        jobject node = checked(env, env->GetObjectArrayElement(table, i));
        if (node != nullptr) used.push_back(i);
        env->DeleteLocalRef(node);
    }
    EXPECT_EQ(used.size(), 2u) << "a and b share a bucket";
    jobject first = checked(env, env->GetObjectArrayElement(table, used.front()));
    env->SetObjectArrayElement(table, used.back(), first);
    kezpy_test::abort_on_java_exception(env, "SetObjectArrayElement threw");
    return map;
}

jobject relinked_linked_hash_map(JNIEnv *env) {
    using kezpy_test::checked;
    jobject map = kezpy_test::hostile_fixture(env, "map", "linkedMapOfThree");
    jobject other = kezpy_test::hostile_fixture(env, "map", "linkedMapOfOne");
    jclass linked = checked(env, env->FindClass("java/util/LinkedHashMap"));
    jclass entry = checked(env, env->FindClass("java/util/LinkedHashMap$Entry"));
    jfieldID head = checked(env, env->GetFieldID(linked, "head", "Ljava/util/LinkedHashMap$Entry;"));
    jfieldID after =
        checked(env, env->GetFieldID(entry, "after", "Ljava/util/LinkedHashMap$Entry;"));
    jobject x = env->GetObjectField(env->GetObjectField(map, head), after);
    env->SetObjectField(x, after, env->GetObjectField(other, head));
    return map;
}

// A key that the dict holds already gives NULL with ValueError, naming the
// key and the cause. To a map that compares keys by equals, equal Strings
// are one key, so it yielded that key twice (changed while it was walked);
// an IdentityHashMap holds distinct String objects of one text as two keys,
// which meet in one str, but also yields one key twice when changed.
struct RepeatedKeyCase {
    const char *label;
    std::function<jobject(JNIEnv *)> make;
    const char *message;
};

const char *const yielded_k1_twice =
    "the map yielded the key 'k1' twice: it was changed while it was walked";

class MapToDictRepeatedKeys : public kezpy_test::JvmTest,
                              public ::testing::WithParamInterface<RepeatedKeyCase> {};

TEST_P(MapToDictRepeatedKeys, GiveNullWithValueErrorNamingTheCause) {
    PyObject *dict = ConvertJhmapToPydict(env, GetParam().make(env));
    EXPECT_EQ(dict, nullptr);
    Py_XDECREF(dict);
    EXPECT_EQ(kezpy_test::take_exception(env), "");
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    kezpy_test::py_owned text(PyObject_Str(value));
    ASSERT_TRUE(text);
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), GetParam().message);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MapToDictRepeatedKeys,
    ::testing::Values(
        RepeatedKeyCase{"DistinctKeysOfAnIdentityMap",
                        [](JNIEnv *env) { return fixture(env, "make", "equalKeys"); },
                        "two keys of the map are the same str 'k'"},
        RepeatedKeyCase{"OneKeyYieldedTwice",
                        [](JNIEnv *env) {
                            return kezpy_test::hostile_fixture(env, "map", "yieldsOneKeyTwice");
                        },
                        yielded_k1_twice},
        RepeatedKeyCase{"EqualKeysYieldedTwice",
                        [](JNIEnv *env) {
                            return kezpy_test::hostile_fixture(env, "map", "yieldsEqualKeysTwice");
                        },
                        yielded_k1_twice},
        RepeatedKeyCase{"OneKeyOfAnIdentityMapYieldedTwice",
                        [](JNIEnv *env) {
                            return kezpy_test::hostile_fixture(env, "map",
                                                               "identityMapYieldsOneKeyTwice");
                        },
                        yielded_k1_twice},
        RepeatedKeyCase{"RelinkedHashMap", relinked_hash_map,
                        "the map yielded the key 'a' twice: it was changed while it was walked"},
        RepeatedKeyCase{"RelinkedLinkedHashMap", relinked_linked_hash_map,
                        "the map yielded the key 'k' twice: it was changed while it was walked"}),
    [](const ::testing::TestParamInfo<RepeatedKeyCase> &info) { return info.param.label; });

TEST_F(MapToDictEdges, NullMapGivesAnEmptyDict) {
    PyObject *dict = ConvertJhmapToPydict(env, nullptr);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ascii_of(dict), "{}");
    Py_DECREF(dict);
}

TEST_F(MapToDictEdges, AMillionEntriesWithConstantLocalReferences) {
    // -Xcheck:jni warns (and the fixture fails) once a frame holds more local
    // references than its capacity.
    jobject map = kezpy_test::large_map(env, 1000000);
    PyObject *dict = ConvertJhmapToPydict(env, map);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(PyDict_Size(dict), 1000000);
    kezpy_test::bind_global("converted", dict);
    EXPECT_EQ(eval_repr("(converted['k0'], converted['k999999'], converted['k123456'])"),
              "(0, 999999, 123456)");
    kezpy_test::run_python("del converted");
    Py_DECREF(dict);
}

TEST_F(MapToDictEdges, RepeatedConversionsDoNotGrowTracedMemory) {
    jobject maps[] = {fixture(env, "make", "strings"), fixture(env, "make", "arrays"),
                      fixture(env, "make", "leftOut"), fixture(env, "make", "keys")};
    auto convert_all = [&] {
        for (jobject map : maps) Py_XDECREF(ConvertJhmapToPydict(env, map));
    };
    long growth = kezpy_test::traced_growth(2000, convert_all);
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
}

// Counts the collector's runs inside `convert` alone, with the collector
// enabled or not beforehand; its state must be as it was afterwards. The runs
// are read from C right before and after the call, so that a collection set
// off by the test's own Python code (compiling an expression allocates) or by
// freeing the result does not count. Gives the number of runs.
long collections_during(bool enabled, const std::function<PyObject *()> &convert) {
    kezpy_test::run_python(
        std::string("import gc\n") + (enabled ? "gc.enable()" : "gc.disable()") +
        "\nkezpy_gc_runs = []\n"
        "gc.callbacks.append(lambda phase, info: kezpy_gc_runs.append(phase))\n");
    PyObject *runs = kezpy_test::main_global("kezpy_gc_runs");  // borrowed
    Py_ssize_t before = PyList_GET_SIZE(runs);
    PyObject *converted = convert();
    Py_ssize_t during = PyList_GET_SIZE(runs) - before;
    Py_XDECREF(converted);
    EXPECT_EQ(eval_repr("gc.isenabled()"), enabled ? "True" : "False");
    kezpy_test::run_python("gc.callbacks.pop()\ngc.enable()");
    return static_cast<long>(during);
}

TEST_F(MapToDictEdges, PausesTheCollectorAndRestoresItsState) {
    jclass maps = env->FindClass("ulvo/kez/fixtures/Maps");
    jmethodID many_rows = env->GetStaticMethodID(maps, "manyRows", "(I)Ljava/lang/Object;");
    jobject map = env->CallStaticObjectMethod(maps, many_rows, 20000);
    ASSERT_FALSE(env->ExceptionCheck());
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        // 20000 new lists would run the collector many times over.
        EXPECT_EQ(collections_during(enabled, [&] { return ConvertJhmapToPydict(env, map); }), 0);
        jobjectArray matrix = kezpy_test::large_matrix(env, 20000, 1);
        EXPECT_EQ(collections_during(enabled, [&] { return ConvertJdarrToPydarr(env, matrix); }),
                  0);
    }
}

struct MatrixCase {
    const char *name;
    const char *expected;
};

class MatrixToList : public kezpy_test::JvmTest,
                     public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(MatrixToList, GivesTheExpectedList) {
    auto matrix = static_cast<jobjectArray>(fixture(env, "matrix", GetParam().name));
    PyObject *list = ConvertJdarrToPydarr(env, matrix);
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(PyList_CheckExact(list));
    EXPECT_EQ(Py_REFCNT(list), 1);
    EXPECT_EQ(ascii_of(list), GetParam().expected);
    Py_DECREF(list);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MatrixToList,
    ::testing::Values(MatrixCase{"empty", "[]"}, MatrixCase{"ragged", "[[1.5, -2.75], []]"},
                      MatrixCase{"special",
                                 "[[nan, inf, -inf, -0.0, 5e-324, 1.7976931348623157e+308]]"},
                      MatrixCase{"emptyRows", "[[], [], []]"}),
    [](const ::testing::TestParamInfo<MatrixCase> &info) { return std::string(info.param.name); });

struct BadMatrix {
    const char *name;  // Maps.matrix(name), or Hostile.matrix(name)
    made_by source;
};

class MatrixBadInput : public kezpy_test::JvmTest,
                       public ::testing::WithParamInterface<BadMatrix> {};

TEST_P(MatrixBadInput, GivesNullWithTypeErrorAndNothingPending) {
    auto matrix =
        static_cast<jobjectArray>(input(env, GetParam().source, "matrix", GetParam().name));
    EXPECT_EQ(ConvertJdarrToPydarr(env, matrix), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    EXPECT_EQ(kezpy_test::take_exception(env), "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, MatrixBadInput,
    ::testing::Values(BadMatrix{"nullRow", made_by::maps}, BadMatrix{"ints", made_by::maps},
                      BadMatrix{"strings", made_by::maps}, BadMatrix{"cube", made_by::maps},
                      BadMatrix{"boxed", made_by::maps}, BadMatrix{"flat", made_by::maps},
                      BadMatrix{"notAnArray", made_by::maps},
                      BadMatrix{"objectRows", made_by::hostile},
                      BadMatrix{"emptyObjects", made_by::hostile},
                      BadMatrix{"floats", made_by::hostile}, BadMatrix{"longs", made_by::hostile},
                      BadMatrix{"object", made_by::hostile}, BadMatrix{"class", made_by::hostile},
                      BadMatrix{"map", made_by::hostile}, BadMatrix{"proxy", made_by::hostile},
                      BadMatrix{"allRowsNull", made_by::hostile},
                      BadMatrix{"lastRowNull", made_by::hostile}),
    [](const ::testing::TestParamInfo<BadMatrix> &info) { return std::string(info.param.name); });

// Rows of every length, read in place or copied in chunks: a row is read in
// place up to 2048 elements and copied beyond in chunks of 1024 doubles or
// 2048 ints, and 64 rows share a local frame. Row i holds row_value(i, j) at j.
struct RowLengths {
    const char *name;
    std::vector<jsize> lengths;
};

double row_value(std::size_t row, jsize column) { return row * 1048576.0 + column + 0.5; }
jint int_row_value(std::size_t row, jsize column) {
    return static_cast<jint>(row * 1048576 + column);
}

// Short rows of 0 to 4 elements over 150 rows, every tenth one long.
std::vector<jsize> mixed_lengths() {
    std::vector<jsize> lengths;
    for (jsize i = 0; i < 150; ++i) lengths.push_back(i % 10 == 3 ? 2049 + 37 * i : i % 5);
    return lengths;
}

// "" when `row` is a list of `length` elements holding the values of row
// `index` (ints: exact ints of int_row_value, else floats of row_value), else
// where it differs first.
std::string row_difference(PyObject *row, jsize length, std::size_t index, bool ints) {
    const std::string name = "row " + std::to_string(index);
    if (row == nullptr || !PyList_CheckExact(row) || PyList_GET_SIZE(row) != length)
        return name + " is not a list of " + std::to_string(length);
    for (jsize j = 0; j < length; ++j) {
        PyObject *item = PyList_GET_ITEM(row, j);
        bool same =
            ints ? PyLong_CheckExact(item) && PyLong_AsLong(item) == int_row_value(index, j)
                 : PyFloat_CheckExact(item) && PyFloat_AS_DOUBLE(item) == row_value(index, j);
        if (!same) return name + " holds " + ascii_of(item) + " at " + std::to_string(j);
    }
    return "";
}

// The same for a list of rows at `lengths`.
std::string rows_difference(PyObject *list, const std::vector<jsize> &lengths, bool ints) {
    if (list == nullptr || !PyList_CheckExact(list)) return "not a list";
    if (PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(lengths.size()))
        return "row count " + std::to_string(PyList_GET_SIZE(list));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::string difference = row_difference(PyList_GET_ITEM(list, i), lengths[i], i, ints);
        if (!difference.empty()) return difference;
    }
    return "";
}

class RowsOfEveryLength : public kezpy_test::JvmTest,
                          public ::testing::WithParamInterface<RowLengths> {
protected:
    // The double[][] (or int[][]) of the case's rows; `null_row` (when in
    // range) is left null.
    jobjectArray matrix(kezpy_test::java_values &java, bool ints, std::size_t null_row = SIZE_MAX) {
        const std::vector<jsize> &lengths = GetParam().lengths;
        std::vector<std::optional<std::vector<jdouble>>> doubles(lengths.size());
        std::vector<std::optional<std::vector<jint>>> integers(lengths.size());
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            if (i == null_row) continue;
            doubles[i].emplace();
            integers[i].emplace();
            for (jsize j = 0; j < lengths[i]; ++j) {
                if (ints)
                    integers[i]->push_back(int_row_value(i, j));
                else
                    doubles[i]->push_back(row_value(i, j));
            }
        }
        return ints ? java.int_matrix(integers) : java.double_matrix(doubles);
    }
};

TEST_P(RowsOfEveryLength, MatrixToListGivesEveryElement) {
    kezpy_test::java_values java(env);
    jobjectArray rows = matrix(java, false);
    PyObject *list = ConvertJdarrToPydarr(env, rows);
    EXPECT_EQ(rows_difference(list, GetParam().lengths, false), "");
    Py_XDECREF(list);
}

TEST_P(RowsOfEveryLength, MapMatricesGiveEveryElement) {
    kezpy_test::java_values java(env);
    jobject map = java.hash_map();
    java.put(map, java.string(u"doubles"), matrix(java, false));
    java.put(map, java.string(u"ints"), matrix(java, true));
    PyObject *dict = ConvertJhmapToPydict(env, map);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(rows_difference(PyDict_GetItemString(dict, "doubles"), GetParam().lengths, false),
              "");
    EXPECT_EQ(rows_difference(PyDict_GetItemString(dict, "ints"), GetParam().lengths, true), "");
    Py_DECREF(dict);
}

// A null row ends the conversion wherever it is: in the first frame of rows,
// the first of a later one, its middle, or last.
TEST_P(RowsOfEveryLength, ANullRowGivesTypeErrorOrLeavesTheEntryOut) {
    const std::size_t count = GetParam().lengths.size();
    for (std::size_t null_row : std::set<std::size_t>{0, 64, 100, count - 1}) {
        if (null_row >= count) continue;
        SCOPED_TRACE(null_row);
        kezpy_test::java_values java(env);
        jobjectArray rows = matrix(java, false, null_row);
        EXPECT_EQ(ConvertJdarrToPydarr(env, rows), nullptr);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
        PyErr_Clear();
        EXPECT_EQ(kezpy_test::take_exception(env), "");

        jobject map = java.hash_map();
        java.put(map, java.string(u"doubles"), rows);
        java.put(map, java.string(u"ints"), matrix(java, true, null_row));
        java.put(map, java.string(u"kept"), java.integer(7));
        PyObject *dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(dict, nullptr);
        EXPECT_EQ(ascii_of(dict), "{'kept': 7}");
        Py_DECREF(dict);
        EXPECT_EQ(kezpy_test::take_exception(env), "");
        env->DeleteLocalRef(map);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, RowsOfEveryLength,
    ::testing::Values(RowLengths{"AroundTheInPlaceBound", {2047, 2048, 2049}},
                      RowLengths{"WholeChunks", {3072, 4096, 6144}},
                      RowLengths{"ChunksAndARest", {1025, 4097, 6145, 2050}},
                      RowLengths{"AMillionAndThree", {1048579}},
                      RowLengths{"EmptyBetweenLong", {0, 5000, 0, 0, 5000, 0}},
                      RowLengths{"ShortAndLongOver150Rows", mixed_lengths()},
                      RowLengths{"ThreeHundredShortRows", std::vector<jsize>(300, 3)}),
    [](const ::testing::TestParamInfo<RowLengths> &info) { return std::string(info.param.name); });

// Flat arrays take the same reads as rows.
TEST_F(MapToDictEdges, FlatArraysOfEveryLengthGiveEveryElement) {
    for (jsize length : {0, 1, 2048, 2049, 4096, 4097, 1048579}) {
        SCOPED_TRACE(length);
        kezpy_test::java_values java(env);
        std::vector<jdouble> doubles;
        std::vector<jint> ints;
        for (jsize j = 0; j < length; ++j) {
            doubles.push_back(row_value(0, j));
            ints.push_back(int_row_value(0, j));
        }
        jobject map = java.hash_map();
        java.put(map, java.string(u"doubles"), java.doubles(doubles));
        java.put(map, java.string(u"ints"), java.ints(ints));
        PyObject *dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(dict, nullptr);
        EXPECT_EQ(row_difference(PyDict_GetItemString(dict, "doubles"), length, 0, false), "");
        EXPECT_EQ(row_difference(PyDict_GetItemString(dict, "ints"), length, 0, true), "");
        Py_DECREF(dict);
        env->DeleteLocalRef(map);
    }
}

using MatrixToListEdges = kezpy_test::JvmTest;

TEST_F(MatrixToListEdges, NullGivesTypeError) {
    EXPECT_EQ(ConvertJdarrToPydarr(env, nullptr), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

TEST_F(MatrixToListEdges, ASharedRowGivesTwoSeparateLists) {
    auto matrix = static_cast<jobjectArray>(fixture(env, "matrix", "sharedRow"));
    PyObject *list = ConvertJdarrToPydarr(env, matrix);
    ASSERT_NE(list, nullptr);
    kezpy_test::bind_global("shared", list);
    EXPECT_EQ(eval_repr("(shared[0] is shared[1], shared[0] == shared[1])"), "(False, True)");
    kezpy_test::run_python("shared[0][0] = 9.0");
    EXPECT_EQ(eval_repr("shared"), "[[9.0, 2.0], [1.0, 2.0]]");
    kezpy_test::run_python("del shared");
    Py_DECREF(list);
}

TEST_F(MatrixToListEdges, LargeMatrixIsReadWholeAndLeftUnchanged) {
    jobjectArray matrix = kezpy_test::large_matrix(env, 1000, 500);
    PyObject *list = ConvertJdarrToPydarr(env, matrix);
    ASSERT_NE(list, nullptr);
    kezpy_test::bind_global("big", list);
    EXPECT_EQ(eval_repr("(len(big), {len(r) for r in big}, big[999][499], "
                        "all(r[j] == i * 500 + j for i, r in enumerate(big) for j in range(500)))"),
              "(1000, {500}, 499999.0, True)");
    kezpy_test::run_python("del big");
    Py_DECREF(list);
    // The Java array still holds what it held.
    for (jsize i : {0, 999}) {
        auto row = static_cast<jdoubleArray>(env->GetObjectArrayElement(matrix, i));
        ASSERT_FALSE(env->ExceptionCheck());
        jdouble values[500];
        env->GetDoubleArrayRegion(row, 0, 500, values);
        ASSERT_FALSE(env->ExceptionCheck());
        for (jsize j = 0; j < 500; ++j) ASSERT_EQ(values[j], i * 500.0 + j);
        env->DeleteLocalRef(row);
    }
}

TEST_F(MatrixToListEdges, RepeatedConversionsDoNotGrowTracedMemory) {
    jobject good = fixture(env, "matrix", "ragged");
    jobject bad = fixture(env, "matrix", "nullRow");
    auto convert_both = [&] {
        Py_XDECREF(ConvertJdarrToPydarr(env, static_cast<jobjectArray>(good)));
        EXPECT_EQ(ConvertJdarrToPydarr(env, static_cast<jobjectArray>(bad)), nullptr);
        PyErr_Clear();
    };
    long growth = kezpy_test::traced_growth(5000, convert_both);
    EXPECT_GE(growth, 0);
    EXPECT_LT(growth, 4096);
}

}  // namespace
