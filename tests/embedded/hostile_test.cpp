// What callers can pass by mistake or on purpose, and the documented result
// of each: caller state left pending on entry, Java objects of every other
// class, maps changed while they are walked, Python values without a Java
// form, huge inputs and module names that are not module names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::ascii_of;
using kezpy_test::describe;
using kezpy_test::eval_repr;
using kezpy_test::run_python;

using kezpy_test::checked;
using kezpy_test::take_exception;

jclass hostile_class(JNIEnv *env) {
    return kezpy_test::fixture_class(env, "ulvo/kez/fixtures/Hostile");
}

// A new java.lang.IllegalStateException, for a caller to leave pending.
jthrowable new_exception(JNIEnv *env) {
    jclass cls = env->FindClass("java/lang/IllegalStateException");
    jmethodID constructor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
    jstring message = env->NewStringUTF("the caller's");
    auto exception = static_cast<jthrowable>(env->NewObject(cls, constructor, message));
    env->DeleteLocalRef(message);
    env->DeleteLocalRef(cls);
    return static_cast<jthrowable>(checked(env, exception));
}

// A Python error set by the caller before a conversion: an exception
// instance of its own, so that the one still set afterwards can be told
// apart from any other.
class CallerError {
public:
    CallerError() : error_(PyObject_CallFunction(PyExc_ValueError, "s", "the caller's")) {
        PyErr_SetObject(PyExc_ValueError, error_);
    }
    ~CallerError() { Py_XDECREF(error_); }
    // Whether the caller's own error is the one set now; clears it.
    bool is_set_and_clear() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        bool same = value == error_;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return same;
    }
    // Whether the error set now is of `type` with the caller's error as its
    // context; clears it.
    bool is_context_of_and_clear(PyObject *type) {
        bool matches = PyErr_ExceptionMatches(type);
        PyObject *error_type, *value, *traceback;
        PyErr_Fetch(&error_type, &value, &traceback);
        PyErr_NormalizeException(&error_type, &value, &traceback);
        PyObject *context = value != nullptr ? PyException_GetContext(value) : nullptr;
        matches = matches && context == error_;
        Py_XDECREF(context);
        Py_XDECREF(error_type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return matches;
    }
    CallerError(const CallerError &) = delete;
    CallerError &operator=(const CallerError &) = delete;

private:
    PyObject *error_;
};

// ---------------------------------------------------------------------------
// The caller's own state on entry: a pending Java exception, a Python error.

using CallerState = kezpy_test::JvmTest;

TEST_F(CallerState, MapToDictWithAJavaExceptionPendingMakesNoJniCall) {
    // -Xcheck:jni warns about any call other than the few allowed while an
    // exception is pending; the fixture fails on the warning.
    jobject map = kezpy_test::fixture(env, "make", "integers");
    jthrowable callers = new_exception(env);
    for (jobject input : {map, static_cast<jobject>(nullptr)}) {
        SCOPED_TRACE(input == nullptr ? "null map" : "map");
        env->Throw(callers);
        PyObject *dict = ConvertJhmapToPydict(env, input);
        ASSERT_NE(dict, nullptr);
        EXPECT_EQ(ascii_of(dict), "{}");
        EXPECT_FALSE(PyErr_Occurred());
        Py_DECREF(dict);
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        EXPECT_TRUE(env->IsSameObject(pending, callers));
    }
    // The same map converts in full once nothing is pending.
    PyObject *dict = ConvertJhmapToPydict(env, map);
    EXPECT_EQ(PyDict_Size(dict), 4);
    Py_XDECREF(dict);
}

TEST_F(CallerState, MatrixToListWithAJavaExceptionPendingMakesNoJniCall) {
    auto matrix = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", "ragged"));
    jthrowable callers = new_exception(env);
    env->Throw(callers);
    EXPECT_EQ(ConvertJdarrToPydarr(env, matrix), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_TRUE(env->IsSameObject(pending, callers));
    // A null matrix needs no JNI call: TypeError as ever, the exception kept.
    env->Throw(callers);
    EXPECT_EQ(ConvertJdarrToPydarr(env, nullptr), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    EXPECT_EQ(take_exception(env), "java.lang.IllegalStateException");
}

TEST_F(CallerState, DictToMapWithAJavaExceptionPendingKeepsIt) {
    ASSERT_TRUE(run_python("caller_state_dict = {'a': 1}"));
    PyObject *dict = kezpy_test::main_global("caller_state_dict");  // borrowed
    jthrowable callers = new_exception(env);
    env->Throw(callers);
    EXPECT_EQ(ConvertPydictToJhmap(env, dict), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    EXPECT_TRUE(env->IsSameObject(pending, callers));
}

TEST_F(CallerState, MapToDictNeitherDependsOnNorClearsAPythonError) {
    // "leftOut" holds a matrix with a null row, left out without an error.
    jobject map = kezpy_test::fixture(env, "make", "leftOut");
    CallerError callers;
    PyObject *dict = ConvertJhmapToPydict(env, map);
    EXPECT_TRUE(callers.is_set_and_clear());
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(ascii_of(dict), "{'kept': 1, 'kept2': 2}");
    Py_DECREF(dict);
}

TEST_F(CallerState, MatrixToListKeepsAPythonErrorOrChainsItToItsOwn) {
    auto ragged = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", "ragged"));
    auto null_row = static_cast<jobjectArray>(kezpy_test::fixture(env, "matrix", "nullRow"));
    {
        CallerError callers;
        PyObject *list = ConvertJdarrToPydarr(env, ragged);
        EXPECT_TRUE(callers.is_set_and_clear());
        EXPECT_EQ(ascii_of(list), "[[1.5, -2.75], []]");
        Py_XDECREF(list);
    }
    for (jobjectArray bad : {null_row, static_cast<jobjectArray>(nullptr)}) {
        SCOPED_TRACE(bad == nullptr ? "null" : "null row");
        CallerError callers;
        EXPECT_EQ(ConvertJdarrToPydarr(env, bad), nullptr);
        // Its own TypeError, with the caller's error as its context.
        EXPECT_TRUE(callers.is_context_of_and_clear(PyExc_TypeError));
    }
}

TEST_F(CallerState, DictToMapNeitherDependsOnNorClearsAPythonError) {
    PyObject *main_dict = kezpy_test::main_globals();  // borrowed
    ASSERT_TRUE(
        run_python("minus_ones = {'a': -1, 'b': {'c': -1}, 'd': 'x'}\n"
                   "no_form = {'a': -1, 'b': None}"));
    {
        // -1 is also what PyLong_AsLongLong gives on overflow, with an error set.
        CallerError callers;
        jobject map = ConvertPydictToJhmap(env, PyDict_GetItemString(main_dict, "minus_ones"));
        EXPECT_TRUE(callers.is_set_and_clear());
        EXPECT_EQ(describe(env, map), "HashMap{a=Long(-1), b=HashMap{c=Long(-1)}, d=String(x)}");
    }
    {
        CallerError callers;
        EXPECT_EQ(ConvertPydictToJhmap(env, PyDict_GetItemString(main_dict, "no_form")), nullptr);
        EXPECT_TRUE(callers.is_set_and_clear());
    }
    EXPECT_FALSE(env->ExceptionCheck());
}

// ---------------------------------------------------------------------------
// Huge inputs, as large as a test machine running other tests beside can
// afford: each well under 2 GB at its peak (the JVM's copies under
// -Xcheck:jni included), and a few seconds at most.

class Huge : public kezpy_test::JvmTest {
protected:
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
    jobject call(const char *method, const char *signature, jint length, jchar unit = 0) {
        jclass cls = hostile_class(env);
        jmethodID id = env->GetStaticMethodID(cls, method, signature);
        checked(env, nullptr);
        jobject result = unit != 0 ? env->CallStaticObjectMethod(cls, id, length, unit)
                                   : env->CallStaticObjectMethod(cls, id, length);
        env->DeleteLocalRef(cls);
        return checked(env, result);
    }
    // The dict of a Java map, bound to `huge` in __main__.
    void convert_to_huge(jobject map) {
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
        run_python("huge = None");
    }
}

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
