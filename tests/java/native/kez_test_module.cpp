// Natives of ulvo.kez.test.Native: a small application module that uses the
// library's exports the way a real one does, with the lock taken around every
// use of the interpreter.
#include <jni.h>
#include <Python.h>

#include <string>

#include "gil.h"
#include "kezpy/convert.h"

namespace {

// Holds GetStringUTFChars text and releases it. Null when the JVM failed to
// give the text; an OutOfMemoryError is then pending.
class utf_chars {
public:
    utf_chars(JNIEnv *env, jstring text)
        : env_(env), text_(text), chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
    ~utf_chars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
    }
    utf_chars(const utf_chars &) = delete;
    utf_chars &operator=(const utf_chars &) = delete;

    const char *get() const { return chars_; }

private:
    JNIEnv *env_;
    jstring text_;
    const char *chars_;
};

// Leaves an IllegalStateException pending, for faults of the library that the
// Java side must see as failures rather than as a plain false or null.
void throw_illegal_state(JNIEnv *env, const char *message) {
    jclass exception_class = env->FindClass("java/lang/IllegalStateException");
    if (exception_class == nullptr) return;  // NoClassDefFoundError pending
    env->ThrowNew(exception_class, message);
    env->DeleteLocalRef(exception_class);
}

void throw_null_pointer(JNIEnv *env, const char *message) {
    jclass exception_class = env->FindClass("java/lang/NullPointerException");
    if (exception_class == nullptr) return;
    env->ThrowNew(exception_class, message);
    env->DeleteLocalRef(exception_class);
}


// Evaluates `expression` in __main__: a new reference, or null with the
// traceback printed and an IllegalStateException pending.
PyObject *evaluate(JNIEnv *env, jstring expression) {
    utf_chars text(env, expression);
    if (text.get() == nullptr) return nullptr;
    PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));  // borrowed
    PyObject *value = PyRun_String(text.get(), Py_eval_input, main_dict, main_dict);
    if (value == nullptr) {
        PyErr_Print();
        throw_illegal_state(env, "the expression raised");
    }
    return value;
}

// The map for `dict`, checking that the conversion left nothing pending.
jobject to_map(JNIEnv *env, PyObject *dict) {
    jobject map = ConvertPydictToJhmap(env, dict);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw_illegal_state(env, "ConvertPydictToJhmap left a Python error set");
    } else if (env->ExceptionCheck()) {
        return nullptr;
    }
    return map;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_ulvo_kez_test_Native_roundTrip(JNIEnv *env, jclass, jobject map,
                                                              jstring function) {
    kezpy_test::gil lock;
    PyObject *dict = ConvertJhmapToPydict(env, map);
    if (dict == nullptr || PyErr_Occurred() || env->ExceptionCheck()) {
        Py_XDECREF(dict);
        if (!env->ExceptionCheck()) throw_illegal_state(env, "ConvertJhmapToPydict failed");
        PyErr_Clear();
        return nullptr;
    }
    PyObject *callable = evaluate(env, function);
    PyObject *result = callable != nullptr ? PyObject_CallFunctionObjArgs(callable, dict, nullptr) : nullptr;
    Py_XDECREF(callable);
    Py_DECREF(dict);
    if (result == nullptr) {
        if (PyErr_Occurred()) PyErr_Print();
        if (!env->ExceptionCheck()) throw_illegal_state(env, "the function raised");
        return nullptr;
    }
    jobject converted = to_map(env, result);
    Py_DECREF(result);
    return converted;
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_test_Native_toJava(JNIEnv *env, jclass, jstring expression) {
    kezpy_test::gil lock;
    PyObject *dict = evaluate(env, expression);
    if (dict == nullptr) return nullptr;
    jobject converted = to_map(env, dict);
    Py_DECREF(dict);
    return converted;
}

// Imports `name` through create_py_module; true when it gave a module.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_test_Native_importModule(JNIEnv *env, jclass, jstring name) {
    if (name == nullptr) {
        throw_null_pointer(env, "name");
        return JNI_FALSE;
    }
    utf_chars name_chars(env, name);
    if (name_chars.get() == nullptr) return JNI_FALSE;

    bool imported = false;
    bool error_left = false;
    {
        kezpy_test::gil lock;
        PyObject *module = create_py_module(name_chars.get());
        imported = module != nullptr;
        Py_XDECREF(module);
        // create_py_module prints and clears every error it meets.
        if (PyErr_Occurred()) {
            error_left = true;
            PyErr_Clear();
        }
    }
    if (error_left) {
        throw_illegal_state(env, "create_py_module left a Python error set");
        return JNI_FALSE;
    }
    return imported ? JNI_TRUE : JNI_FALSE;
}

// Runs `code` as a module body in __main__ and returns str() of the global
// `result` when the code bound one, "" when it did not, and null (after
// printing the traceback) when the code raised.
JNIEXPORT jstring JNICALL Java_ulvo_kez_test_Native_run(JNIEnv *env, jclass, jstring code) {
    if (code == nullptr) {
        throw_null_pointer(env, "code");
        return nullptr;
    }
    utf_chars code_chars(env, code);
    if (code_chars.get() == nullptr) return nullptr;

    std::string result_text;
    bool succeeded = false;
    {
        kezpy_test::gil lock;
        PyObject *main_module = PyImport_AddModule("__main__");  // borrowed
        PyObject *globals = main_module != nullptr ? PyModule_GetDict(main_module) : nullptr;  // borrowed
        // A `result` left by an earlier call must not answer for this one.
        if (globals != nullptr && PyDict_GetItemString(globals, "result") != nullptr &&
            PyDict_DelItemString(globals, "result") != 0)
            globals = nullptr;

        PyObject *value = globals != nullptr
                              ? PyRun_String(code_chars.get(), Py_file_input, globals, globals)
                              : nullptr;
        PyObject *result = nullptr;  // borrowed
        PyObject *result_str = nullptr;
        const char *result_utf8 = nullptr;
        if (value != nullptr) {
            result = PyDict_GetItemString(globals, "result");
            if (result == nullptr) {
                succeeded = true;
            } else {
                result_str = PyObject_Str(result);
                result_utf8 = result_str != nullptr ? PyUnicode_AsUTF8(result_str) : nullptr;
                if (result_utf8 != nullptr) {
                    result_text = result_utf8;
                    succeeded = true;
                }
            }
        }
        if (!succeeded) PyErr_Print();
        Py_XDECREF(result_str);
        Py_XDECREF(value);
    }
    if (!succeeded) return nullptr;
    return env->NewStringUTF(result_text.c_str());
}

// The plain twins of the Environment natives, as a native module calls them.
JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyInitialize(JNIEnv *, jclass) { return py_initialize(); }

JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyIsInitialized(JNIEnv *, jclass) { return py_isInitialized(); }

JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyFinalize(JNIEnv *, jclass) { return py_finalize(); }

}  // extern "C"
