// The caller's own state on entry to a conversion, a pending Java exception
// or a Python error: what each conversion does with it and leaves behind.
#include <gtest/gtest.h>

#include <string>

#include "../support/fixtures.h"
#include "../support/jvm_test.h"
#include "../support/python.h"
#include "kezpy/convert.h"

namespace {

using kezpy_test::ascii_of;
using kezpy_test::describe;
using kezpy_test::run_python;

using kezpy_test::checked;
using kezpy_test::take_exception;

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
    for (const char *statement : {"caller_state_dict = {}", "caller_state_dict = {'a': 1}"}) {
        SCOPED_TRACE(statement);
        ASSERT_TRUE(run_python(statement));
        PyObject *dict = kezpy_test::main_global("caller_state_dict");  // borrowed
        jthrowable callers = new_exception(env);
        env->Throw(callers);
        EXPECT_EQ(ConvertPydictToJhmap(env, dict), nullptr);
        EXPECT_FALSE(PyErr_Occurred());
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        EXPECT_TRUE(env->IsSameObject(pending, callers));
        env->DeleteLocalRef(pending);
        env->DeleteLocalRef(callers);
    }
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

}  // namespace
