// Repeated conversions leave nothing behind. Each test converts its inputs
// (every kind of value, and inputs that fail or give an empty or null result)
// 10^4 times after a warm-up, and compares what the process holds after the
// warm-up with what it holds at the end:
//  - the interpreter's traced memory (tracemalloc, started before the warm-up);
//  - the process's resident size;
//  - the JNI local and global references the JVM holds as roots, counted
//    with JVMTI (jni_roots.h); in the default build the conversions make no
//    global reference at all, and with KEZPY_CACHE_LOOKUPS the few they make
//    at first use stay the same afterwards.
// The first test shows that each of these measures sees a deliberate leak of
// one small thing per repetition.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "../support/capture.h"
#include "../support/fixtures.h"
#include "../support/java_values.h"
#include "../support/jni_roots.h"
#include "../support/jvm_test.h"
#include "../support/memory.h"
#include "../support/py_owned.h"
#include "../support/python.h"
#include "kezpy/convert.h"
#include "kezpy/interpreter.h"

namespace {

using kezpy_test::count_jni_roots;
using kezpy_test::java_values;
using kezpy_test::jni_root_counts;
using kezpy_test::py_owned;
using kezpy_test::run_python;

constexpr int repetitions = 10000;
constexpr int warm_up = 1000;

// Bounds on growth over the repetitions after the warm-up. Traced memory: a
// leak of one new object per repetition costs at least 16 bytes (an object's
// header) each time, 160 KiB over 10^4 repetitions, while what the
// interpreter keeps for itself once warm (caches, free lists) is a few dozen
// bytes; the bound sits between the two. Resident size: the JVM's compiled
// code and the C library's heap move it by some hundreds of KiB once warm
// (the Java heap is touched whole from the start, see java_heap_touched); a
// leak of one 1 KiB block per repetition (a long string's chars, an array's
// elements) is 10 MiB.
constexpr long traced_bound = 32 * 1024;
constexpr long resident_bound = 4 * 1024 * 1024;

struct sample {
    long traced = 0;
    long resident = 0;
    jni_root_counts roots;
};

sample take_sample() {
    sample s;
    run_python("gc.collect()");
    s.traced = std::stol(kezpy_test::eval_repr("tracemalloc.get_traced_memory()[0]"));
    s.resident = kezpy_test::resident_bytes();
    s.roots = count_jni_roots();
    return s;
}

struct leak_run {
    jni_root_counts first;     // before the first repetition
    sample warm;               // after the warm-up
    sample last;               // after every repetition
    bool roots_steady = true;  // the same root counts as after the warm-up, every tenth of the way
};

leak_run repeat(const std::function<void()> &body) {
    leak_run run;
    run.first = count_jni_roots();
    run_python("import gc, tracemalloc\ntracemalloc.start()");
    for (int i = 0; i < warm_up; ++i) body();
    run.warm = take_sample();
    for (int i = 1; i <= repetitions; ++i) {
        body();
        if (i % (repetitions / 10) == 0) {
            jni_root_counts now = count_jni_roots();
            if (now.local != run.warm.roots.local || now.global != run.warm.roots.global)
                run.roots_steady = false;
        }
    }
    run.last = take_sample();
    run_python("tracemalloc.stop()");
    return run;
}

void report(const char *name, const leak_run &run) {
    std::printf(
        "%s: %d repetitions after %d: traced %ld -> %ld B (%+ld), resident %.1f -> %.1f MiB "
        "(%+ld KiB), JNI locals %ld -> %ld -> %ld, JNI globals %ld -> %ld -> %ld "
        "(before first use -> after warm-up -> at the end)\n",
        name, repetitions, warm_up, run.warm.traced, run.last.traced,
        run.last.traced - run.warm.traced, run.warm.resident / 1048576.0,
        run.last.resident / 1048576.0, (run.last.resident - run.warm.resident) / 1024,
        run.first.local, run.warm.roots.local, run.last.roots.local, run.first.global,
        run.warm.roots.global, run.last.roots.global);
    ::testing::Test::RecordProperty(std::string(name) + "_traced_growth",
                                    std::to_string(run.last.traced - run.warm.traced));
    ::testing::Test::RecordProperty(std::string(name) + "_resident_growth",
                                    std::to_string(run.last.resident - run.warm.resident));
}

// Whether the JVM committed and touched its whole heap at start-up, as the
// embedded_leaks test asks through JAVA_TOOL_OPTIONS; only then does the
// resident size hold still while Java garbage comes and goes.
bool java_heap_touched() {
    const char *options = std::getenv("JAVA_TOOL_OPTIONS");
    return options != nullptr && std::strstr(options, "-XX:+AlwaysPreTouch") != nullptr &&
           std::strstr(options, "-Xms") != nullptr;
}

void expect_flat(const leak_run &run) {
    EXPECT_LT(run.last.traced - run.warm.traced, traced_bound);
    if (java_heap_touched())
        EXPECT_LT(run.last.resident - run.warm.resident, resident_bound);
    else
        std::printf(
            "resident size not compared: the Java heap grows as it likes (run embedded_leaks)\n");
    EXPECT_EQ(run.warm.roots.local, run.first.local);
    EXPECT_EQ(run.last.roots.local, run.warm.roots.local);
    EXPECT_EQ(run.last.roots.global, run.warm.roots.global);
    EXPECT_TRUE(run.roots_steady);
#ifndef KEZPY_CACHE_LOOKUPS
    EXPECT_EQ(run.warm.roots.global, run.first.global) << "a conversion made a global reference";
#endif
}

using Leaks = kezpy_test::JvmTest;

TEST_F(Leaks, TheMeasuresSeeADeliberateLeak) {
    ASSERT_EQ(env->PushLocalFrame(warm_up + repetitions + 16), 0);
    jobject object = kezpy_test::fixture(env, "make", "empty");
    run_python("kezpy_kept = []");
    PyObject *kept = kezpy_test::main_global("kezpy_kept");  // borrowed
    std::vector<jobject> globals;
    std::vector<void *> blocks;
    globals.reserve(repetitions + warm_up);
    blocks.reserve(repetitions + warm_up);
    // One float, one local reference, one global reference and one touched
    // 1 KiB block more per repetition.
    leak_run run = repeat([&] {
        py_owned number(PyFloat_FromDouble(static_cast<double>(blocks.size())));
        PyList_Append(kept, number.get());
        env->NewLocalRef(object);
        globals.push_back(env->NewGlobalRef(object));
        blocks.push_back(std::memset(std::malloc(1024), 1, 1024));
    });
    report("deliberate leak", run);
    EXPECT_EQ(run.warm.roots.local - run.first.local, warm_up);
    EXPECT_EQ(run.last.roots.local - run.warm.roots.local, repetitions);
    EXPECT_EQ(run.warm.roots.global - run.first.global, warm_up);
    EXPECT_EQ(run.last.roots.global - run.warm.roots.global, repetitions);
    EXPECT_FALSE(run.roots_steady);
    EXPECT_GE(run.last.traced - run.warm.traced, 24L * repetitions);  // a float is 24 bytes
    EXPECT_GT(run.last.traced - run.warm.traced, traced_bound);
    EXPECT_GE(run.last.resident - run.warm.resident, 1024L * repetitions * 9 / 10);
    EXPECT_GT(run.last.resident - run.warm.resident, resident_bound);

    for (jobject global : globals) env->DeleteGlobalRef(global);
    for (void *block : blocks) std::free(block);
    run_python("del kezpy_kept");
    env->PopLocalFrame(nullptr);
    jni_root_counts after = count_jni_roots();
    EXPECT_EQ(after.local, run.first.local - 1);  // `object` went with the frame
    EXPECT_EQ(after.global, run.first.global);
}

// Text of every kind; longer than 256 units, so that it is read with
// GetStringChars rather than into a stack buffer.
std::u16string long_text() {
    using namespace std::string_literals;
    std::u16string text;
    for (int i = 0; i < 100; ++i) text += u"a\u00e9\u20ac\U0001F600\xd800\0"s;
    return text;
}

TEST_F(Leaks, MapToDict) {
    using namespace std::string_literals;
    ASSERT_EQ(env->EnsureLocalCapacity(16), 0);
    java_values java(env);
    jobject every_kind = java.linked_hash_map();
    auto put = [&](const std::u16string &key, jobject value) {
        jstring java_key = java.string(key);
        java.put(every_kind, java_key, value);
        env->DeleteLocalRef(java_key);
        if (value != nullptr) env->DeleteLocalRef(value);
    };
    put(u"int", java.integer(-2147483647 - 1));
    put(u"double", java.double_value(-0.0));
    put(u"nan", java.double_value(std::numeric_limits<double>::quiet_NaN()));
    put(u"ascii", java.string(u"plain text"));
    put(u"latin1", java.string(u"caf\u00e9"));
    put(u"astral \U0001F600", java.string(u"x\U0001F600y"));
    put(u"lone", java.string(u"\xd800"));
    put(u"nul", java.string(u"a\0b"s));
    put(u"long", java.string(long_text()));
    put(u"true", java.boolean(true));
    put(u"char", java.character(0xdc00));
    put(u"ints", java.ints(std::vector<jint>(300, 7)));
    put(u"doubles", java.doubles(std::vector<jdouble>(300, 0.5)));
    put(u"int rows",
        java.int_matrix({std::vector<jint>(50, 1), std::vector<jint>{}, std::vector<jint>(30, 2)}));
    std::vector<std::optional<std::vector<jdouble>>> ragged;
    for (int i = 0; i < 30; ++i) ragged.emplace_back(std::vector<jdouble>(i, 1.5));
    put(u"double rows", java.double_matrix(ragged));
    // Left out: other classes, a null value, a matrix with a null row.
    put(u"long value", java.long_value(1));
    put(u"float", java.float_value(1));
    put(u"map", java.hash_map());
    put(u"null", nullptr);
    put(u"boxed", java.boxed_doubles({1.0}));
    put(u"null row", java.double_matrix({std::vector<jdouble>{1.0}, std::nullopt}));
    put(u"object", java.object());
    jobject integer_key = java.integer(1);
    java.put(every_kind, integer_key, integer_key);
    env->DeleteLocalRef(integer_key);
    jobject two = java.integer(2);
    java.put(every_kind, nullptr, two);
    env->DeleteLocalRef(two);

    jobject inputs[] = {every_kind, kezpy_test::fixture(env, "make", "keys"),
                        kezpy_test::fixture(env, "make", "treeMap"), nullptr,
                        kezpy_test::fixture(env, "make", "notAMap")};
    jobject throwing = kezpy_test::fixture(env, "make", "throwsAfterTwo");
    leak_run run = repeat([&] {
        for (jobject input : inputs) Py_XDECREF(ConvertJhmapToPydict(env, input));
        // The walk stops with the iterator's exception pending.
        Py_XDECREF(ConvertJhmapToPydict(env, throwing));
        if (env->ExceptionCheck()) env->ExceptionClear();
    });
    report("map to dict", run);
    expect_flat(run);
}

TEST_F(Leaks, MatrixToList) {
    jobjectArray square = kezpy_test::large_matrix(env, 20, 20);
    jobject inputs[] = {square, kezpy_test::fixture(env, "matrix", "ragged"),
                        kezpy_test::fixture(env, "matrix", "emptyRows")};
    // TypeError for each of these.
    jobject failing[] = {kezpy_test::fixture(env, "matrix", "nullRow"),
                         kezpy_test::fixture(env, "matrix", "ints"), nullptr,
                         kezpy_test::fixture(env, "matrix", "notAnArray")};
    leak_run run = repeat([&] {
        for (jobject input : inputs)
            Py_XDECREF(ConvertJdarrToPydarr(env, static_cast<jobjectArray>(input)));
        for (jobject input : failing) {
            PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(input));
            if (list != nullptr) ADD_FAILURE() << "a list from a bad input";
            PyErr_Clear();
        }
    });
    report("matrix to list", run);
    expect_flat(run);
}

TEST_F(Leaks, DictToMap) {
    auto evaluate = [](const char *expression) {
        return py_owned(kezpy_test::eval_in_main(expression));
    };
    py_owned good = evaluate(
        "{'int': 1, 'max': 2**63 - 1, 'min': -2**63, 'float': 1.5, 'nan': float('nan'), "
        "'bool': True, 'text': 'x\\U0001f600\\ud800\\x00\\xe9\\u20ac' * 50, 'latin1': 'caf\\xe9' * "
        "80, 'ascii': 'abc', 'astral \\U0001f600': 'k', "
        "'list': [float(i) for i in range(30)], "
        "'matrix': [[float(j) for j in range(8)] for i in range(8)] + [[]], "
        "'dict': {'inner': {'deeper': {'x': 1.0, 's': 'caf\\xe9'}, 'l': [1.0]}, 'n': 5, 'e': {}}}");
    // Dicts nested 10 deep around a None.
    ASSERT_TRUE(run_python("from kez_nesting import chain_ending_in_none"));
    // No Java form, each failing at a different place.
    std::vector<py_owned> failing;
    for (const char *expression :
         {"{'a': 1, 'b': {'c': [1.0, None]}}", "{'a': 1.0, 'big': 2**64}", "{'s': 'x', 1: 'x'}",
          "{'a': [[1.0], []], 'b': []}", "{'t': (1.0,)}", "chain_ending_in_none(10)"})
        failing.push_back(evaluate(expression));
    py_owned not_a_dict = evaluate("[1.0]");
    ASSERT_TRUE(good && not_a_dict);
    for (const py_owned &input : failing) ASSERT_TRUE(input);

    leak_run run = repeat([&] {
        jobject map = ConvertPydictToJhmap(env, good.get());
        if (map == nullptr) ADD_FAILURE() << "no map";
        env->DeleteLocalRef(map);
        for (const py_owned &input : failing)
            if (ConvertPydictToJhmap(env, input.get()) != nullptr)
                ADD_FAILURE() << "a map from a bad input";
        for (PyObject *input : {not_a_dict.get(), static_cast<PyObject *>(nullptr)})
            env->DeleteLocalRef(ConvertPydictToJhmap(env, input));  // empty maps
    });
    report("dict to map", run);
    expect_flat(run);
}

// A long-running service imports once per request: after a million imports
// the search path is as long as after the first thousand, and the resident
// size is as it was; the interpreter's traced memory stays flat over the last
// 10^5 of them (traced apart, as tracing slows every allocation down).
TEST_F(Leaks, AMillionImportsLeaveTheSearchPathAndMemoryFlat) {
    constexpr long first = 1000;
    constexpr long traced_imports = 100000;
    constexpr long total = 1000000;
    auto import_module = [] { Py_XDECREF(create_py_module("kezfix")); };
    std::string length;
    long resident_growth = 0, traced_growth = 0;
    {
        kezpy_test::stdout_to_null quiet;  // three trace lines per import
        ASSERT_TRUE(quiet.ok());
        for (long i = 0; i < first; ++i) import_module();
        length = kezpy_test::eval_repr("len(sys.path)");
        const long resident = kezpy_test::resident_bytes();
        for (long i = first; i < total - traced_imports; ++i) import_module();
        resident_growth = kezpy_test::resident_bytes() - resident;
        traced_growth = kezpy_test::traced_growth(traced_imports, import_module);
    }
    std::printf(
        "%ld imports: sys.path %s -> %s entries, resident %+ld KiB, traced %+ld B over the last "
        "%ld\n",
        total, length.c_str(), kezpy_test::eval_repr("len(sys.path)").c_str(),
        resident_growth / 1024, traced_growth, traced_imports);
    EXPECT_EQ(kezpy_test::eval_repr("len(sys.path)"), length);
    EXPECT_EQ(kezpy_test::eval_repr("sys.path.count(sdk_path)"), "1");
    EXPECT_LT(traced_growth, traced_bound);
    if (java_heap_touched()) {
        EXPECT_LT(resident_growth, resident_bound);
    }
}

}  // namespace
