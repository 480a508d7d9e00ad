// An application's native module: takes the interpreter lock, imports a module
// of the application's Python package and calls one of its functions.
#include <jni.h>

#include <string>

#include "kezpy/interpreter.h"

namespace {

// Python's text of `object`, as a new Java string (null when there is none).
jstring to_java_string(JNIEnv *env, PyObject *object) {
    const char *text = object != nullptr ? PyUnicode_AsUTF8(object) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    return env->NewStringUTF(text);
}

}  // namespace

extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_example_Demo_greet(JNIEnv *env, jclass,
                                                                      jstring name) {
    const char *name_text = env->GetStringUTFChars(name, nullptr);
    if (name_text == nullptr) return nullptr;  // OutOfMemoryError pending
    std::string name_copy = name_text;
    env->ReleaseStringUTFChars(name, name_text);

    jstring answer = nullptr;
    PyGILState_STATE lock = PyGILState_Ensure();
    PyObject *module = create_py_module("kezdemo.greetings");
    if (module != nullptr) {
        PyObject *result = PyObject_CallMethod(module, "greet", "s", name_copy.c_str());
        if (result == nullptr) PyErr_Print();
        answer = to_java_string(env, result);
        Py_XDECREF(result);
        Py_DECREF(module);
    }
    PyGILState_Release(lock);
    return answer;
}
