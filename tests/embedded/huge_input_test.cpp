// Conversions of huge inputs, both ways.
#include <gtest/gtest.h>

#include <string>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::checked;
using kezpy_test::eval_repr;
using kezpy_test::run_python;

// Converts values near the largest size a test machine can afford, from Java to Python and back,
// and checks their lengths, ends and counts instead of whole contents. Java inputs come from
// static methods of the Hostile fixture through call(); the results are bound to the Python global
// `huge`, which the tests then query with expressions. In the other direction shape_of() evaluates
// a Python expression, converts it and lets Java describe the outcome in one line. Each step drops
// its source as soon as the next form exists, to keep the peak memory down.
jclass hostile_class(JNIEnv *env) {
    return kezpy_test::fixture_class(env, "ulvo/kez/fixtures/Hostile");
}

// Huge inputs, as large as a test machine running other tests beside can
// afford: each well under 2 GB at its peak (the JVM's copies under
// -Xcheck:jni included), and a few seconds at most.

class Huge : public kezpy_test::JvmTest {
protected:
    // The Python value goes first. `env` is used again after the base TearDown, so that must leave
    // it usable.
    void TearDown() override {
        run_python("huge = None");
        JvmTest::TearDown();
        // Give the memory of the Java inputs back before the next test.
        jclass system = env->FindClass("java/lang/System");
        jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
        env->CallStaticVoidMethod(system, gc);
        env->ExceptionClear();
        env->DeleteLocalRef(system);
    }
    // A `unit` of 0 stands for "no such argument": the signature must then take the length alone,
    // otherwise an int and a char.
    jobject call(const char *method, const char *signature, jint length, jchar unit = 0) {
        jclass cls = hostile_class(env);
        jmethodID id = env->GetStaticMethodID(cls, method, signature);
        // A failed lookup leaves a null id and a pending exception, which has to be noticed before
        // the id is used.
        checked(env, nullptr);
        jobject result = unit != 0 ? env->CallStaticObjectMethod(cls, id, length, unit)
                                   : env->CallStaticObjectMethod(cls, id, length);
        env->DeleteLocalRef(cls);
        return checked(env, result);
    }
    // The dict of a Java map, bound to `huge` in __main__.
    void convert_to_huge(jobject map) {
        // Takes over the local reference `map` and deletes it at the end. The function returns
        // void because ASSERT_* needs that.
        PyObject *dict = ConvertJhmapToPydict(env, map);
        ASSERT_NE(dict, nullptr);
        ASSERT_FALSE(PyErr_Occurred());
        kezpy_test::bind_global("huge", dict);
        Py_DECREF(dict);
        env->DeleteLocalRef(map);
    }
    // Hostile.shape of the Java form of a Python expression, under key "v".
    std::string shape_of(const char *expression) {
        PyObject *dict = kezpy_test::eval_in_main(expression);
        if (dict == nullptr) {
            PyErr_Print();
            return "<bad expression>";
        }
        jobject map = ConvertPydictToJhmap(env, dict);
        // Dropped before Java looks at the result, so that the huge Python value need not outlive
        // the conversion.
        Py_DECREF(dict);
        EXPECT_FALSE(PyErr_Occurred());
        if (map == nullptr) return "null";
        jclass cls = hostile_class(env);
        jmethodID id = env->GetStaticMethodID(
            cls, "shape", "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/String;");
        jstring key = env->NewStringUTF("v");
        auto text =
            static_cast<jstring>(checked(env, env->CallStaticObjectMethod(cls, id, map, key)));
        const char *chars = env->GetStringUTFChars(text, nullptr);
        std::string result = chars;
        env->ReleaseStringUTFChars(text, chars);
        for (jobject ref : {static_cast<jobject>(cls), map, static_cast<jobject>(key),
                            static_cast<jobject>(text)})
            env->DeleteLocalRef(ref);
        return result;
    }
};

// The text ends in "end", so the count of the repeated unit is the length less 3: 134217728 - 3 =
// 134217725.
TEST_F(Huge, JavaStringsOf2To27And2To25Units) {
    struct Case {
        jint length;
        jchar unit;
        const char *expected;
    };
    for (const Case &c : {Case{1 << 27, 'a', "(134217728, 97, 'end', 134217725)"},
                          Case{1 << 25, 0x20AC, "(33554432, 8364, 'end', 33554429)"}}) {
        SCOPED_TRACE(c.unit);
        convert_to_huge(call("hugeString", "(IC)Ljava/lang/Object;", c.length, c.unit));
        EXPECT_EQ(eval_repr("(len(huge['v']), ord(huge['v'][0]), huge['v'][-3:], "
                            "huge['v'].count(huge['v'][0]))"),
                  c.expected);
        // Without this the first string would still be held while the second is built.
        run_python("huge = None");
    }
}

// The ints repeat 0 to 255, so 255 occurs 2^26 / 256 = 262144 times. CPython shares the int
// objects of that range, which keeps the list to little more than its pointers.
TEST_F(Huge, IntArrayOf2To26) {
    convert_to_huge(call("hugeInts", "(I)Ljava/lang/Object;", 1 << 26));
    EXPECT_EQ(eval_repr("(len(huge['v']), huge['v'][:3], huge['v'][-1], huge['v'].count(255))"),
              "(67108864, [0, 1, 2], 255, 262144)");
}

TEST_F(Huge, DoubleArrayOf2To24) {
    convert_to_huge(call("hugeDoubles", "(I)Ljava/lang/Object;", 1 << 24));
    EXPECT_EQ(eval_repr("(len(huge['v']), huge['v'][:2], huge['v'][-1])"),
              "(16777216, [0.0, 1.0], 16777215.0)");
}

TEST_F(Huge, MatrixOf2To21RowsOfOne) {
    jint rows = 1 << 21;
    jobject matrix = call("tallMatrix", "(I)[[D", rows);
    PyObject *list = ConvertJdarrToPydarr(env, static_cast<jobjectArray>(matrix));
    ASSERT_NE(list, nullptr);
    env->DeleteLocalRef(matrix);
    kezpy_test::bind_global("huge", list);
    Py_DECREF(list);
    EXPECT_EQ(eval_repr("(len(huge), huge[0], huge[-1], all(len(r) == 1 for r in huge))"),
              "(2097152, [0.0], [2097151.0], True)");
}

// Java counts UTF-16 units: each emoji takes two, giving 2 * 2^24 + 3 = 33554435, and the first is
// the high surrogate 55357 (0xD83D).
TEST_F(Huge, PythonStringsOf2To27To2To24Characters) {
    EXPECT_EQ(shape_of("{'v': 'x' * (2**27 - 3) + 'end'}"),
              "String length=134217728 first=120 last=end");
    EXPECT_EQ(shape_of("{'v': '\\xe9' * (2**25 - 3) + 'end'}"),
              "String length=33554432 first=233 last=end");
    EXPECT_EQ(shape_of("{'v': '\\U0001f600' * 2**24 + 'end'}"),
              "String length=33554435 first=55357 last=end");
}

TEST_F(Huge, PythonListsOf2To19Floats) {
    EXPECT_EQ(shape_of("{'v': [1.5] * 2**19}"), "Double[] length=524288 first=1.5 last=1.5");
    EXPECT_EQ(shape_of("{'v': [[0.5]] * 2**18}"), "Double[][] rows=262144 first=[0.5] last=[0.5]");
}

// A Java length is at most 2^31 - 1, one less than this text has.
TEST_F(Huge, AStrLongerThanAJavaStringGivesNull) {
    // 2^31 characters, never written: the memory is reserved but not touched.
    PyObject *text = PyUnicode_New(Py_ssize_t(1) << 31, 0x7F);
    ASSERT_NE(text, nullptr);
    PyObject *dict = PyDict_New();
    PyDict_SetItemString(dict, "v", text);
    Py_DECREF(text);
    EXPECT_EQ(ConvertPydictToJhmap(env, dict), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(env->ExceptionCheck());
    Py_DECREF(dict);
}

}  // namespace
