/*
 * Raises Java exceptions from native code, both for failures that the library reports itself and
 * for an error that Python has left set. Throwing here only marks the exception as pending in the
 * JNI environment: control comes back to the caller, which still has to return to Java. An
 * exception already pending is kept rather than replaced. Python text passes through java_text on
 * its way into an exception, and throw_python_error gathers the type name, message and traceback
 * as Python objects before it turns them into Java strings.
 */
#include "errors.h"

#include <cstdarg>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "callbacks.h"
#include "interrupts.h"
#include "java_ids.h"

namespace {

using kezpy::local_ref;
using kezpy::py_ref;

// "module.QualifiedName", or the bare qualified name of a built-in type.
py_ref type_name(PyObject *type) {
    py_ref qualified = py_ref::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (!qualified || !PyUnicode_Check(qualified.get())) {
        PyErr_Clear();
        return py_ref::steal(PyUnicode_FromString(reinterpret_cast<PyTypeObject *>(type)->tp_name));
    }
    py_ref module = py_ref::steal(PyObject_GetAttrString(type, "__module__"));
    // A class Inner nested in Outer of module m gives "m.Outer.Inner", while ValueError, whose
    // module is "builtins", stays "ValueError". A __module__ that is absent or not a str also
    // falls back to the qualified name.
    if (!module || !PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        PyErr_Clear();
        return qualified;
    }
    return py_ref::steal(PyUnicode_FromFormat("%U.%U", module.get(), qualified.get()));
}

// traceback.format_exception(type, value, traceback), joined; null (no error
// left) when formatting fails.
py_ref formatted_traceback(PyObject *type, PyObject *value, PyObject *traceback) {
    py_ref module = py_ref::steal(PyImport_ImportModule("traceback"));
    py_ref lines;
    if (module)
        lines = py_ref::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", type,
                                                  value != nullptr ? value : Py_None,
                                                  traceback != nullptr ? traceback : Py_None));
    py_ref empty = py_ref::steal(PyUnicode_FromString(""));
    py_ref text;
    // The lines already end in newlines, so they are joined with nothing between them. A failure
    // in an earlier step leaves a null that skips this one, and the single clear below covers them
    // all.
    if (lines && empty) text = py_ref::steal(PyUnicode_Join(empty.get(), lines.get()));
    PyErr_Clear();
    return text;
}

// A Java String of `text` (a str, or null for "").
jstring java_text(JNIEnv *env, PyObject *text) {
    if (text == nullptr) return env->NewStringUTF("");
    jstring string = kezpy::java_string(env, text);
    PyErr_Clear();
    return string;
}

}  // namespace

void kezpy::api::throw_new(JNIEnv *env, const char *class_name, const char *message) {
    if (env->ExceptionCheck()) return;
    local_ref<jclass> cls(env, env->FindClass(class_name));
    // When the class is not found, the error that FindClass raised stays pending in place of the
    // one asked for.
    if (cls) env->ThrowNew(cls.get(), message);
}

void kezpy::api::throw_stopped(JNIEnv *env) {
    throw_new(env, "java/lang/IllegalStateException",
              "the Python interpreter is not running: start it with Environment.jniInit()");
}

void kezpy::api::throw_conversion(JNIEnv *env, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    py_ref message = py_ref::steal(PyUnicode_FromFormatV(format, arguments));
    va_end(arguments);
    // Checked after formatting, since %R may run a __repr__ written in Python: a Java exception
    // pending by then wins, and the message is dropped.
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return;
    }
    const java_ids *java = ids(env);
    if (java == nullptr) return;
    throw_text(env, java->conversion_exception, message.get());
}

void kezpy::api::throw_text(JNIEnv *env, jclass cls, PyObject *message) {
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return;
    }
    local_ref<jstring> text(env, java_text(env, message));
    if (!text) return;
    // Looked up on each call because cls varies; a class without a (String) constructor leaves
    // NoSuchMethodError pending.
    jmethodID constructor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
    if (constructor == nullptr) return;
    local_ref<jobject> exception(env, env->NewObject(cls, constructor, text.get()));
    if (exception) env->Throw(static_cast<jthrowable>(exception.get()));
}

void kezpy::api::throw_python_error(JNIEnv *env) {
    // Must come first: in a thread's outermost call it clears an interrupt still pending, which
    // could otherwise be raised in the str() or traceback code below.
    user_code_returned();
    if (rethrow_java_exception(env)) return;
    PyObject *raw_type, *raw_value, *raw_traceback;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    // The fetched value may be null or not yet an instance of the type; str() and the traceback
    // formatting below need the real exception object.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    py_ref type = py_ref::steal(raw_type);
    py_ref value = py_ref::steal(raw_value);
    py_ref traceback = py_ref::steal(raw_traceback);
    // The references above already own the fetched error, so returning here also discards it.
    if (!type || env->ExceptionCheck()) return;
    if (value && traceback) PyException_SetTraceback(value.get(), traceback.get());

    py_ref name = type_name(type.get());
    PyErr_Clear();
    py_ref message = value ? py_ref::steal(PyObject_Str(value.get())) : py_ref();
    // str() can run the exception's own __str__, which may raise in turn; a fixed text then stands
    // in, so that the original error is still reported.
    if (value && !message) {
        PyErr_Clear();
        message = py_ref::steal(PyUnicode_FromString("<str() of the exception failed>"));
        PyErr_Clear();
    }
    py_ref text = formatted_traceback(type.get(), value.get(), traceback.get());

    const java_ids *java = ids(env);
    if (java == nullptr) return;
    local_ref<jstring> java_name(env, java_text(env, name.get()));
    if (!java_name) return;
    local_ref<jstring> java_message(env, java_text(env, message.get()));
    if (!java_message) return;
    local_ref<jstring> java_traceback(env, java_text(env, text.get()));
    if (!java_traceback) return;
    local_ref<jobject> exception(
        env, env->NewObject(java->python_exception, java->python_exception_new, java_name.get(),
                            java_message.get(), java_traceback.get()));
    if (exception) env->Throw(static_cast<jthrowable>(exception.get()));
}
