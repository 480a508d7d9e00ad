// An application's native module: takes the interpreter lock, imports a module
// of the application's Python package and calls one of its functions.
#include <jni.h>

#include <string>

#include "kezpy/convert.h"

namespace {

// The text of a str as a new Java string (null when there is none). Java
// strings are UTF-16, so encode to that rather than to UTF-8.
jstring to_java_string(JNIEnv *env, PyObject *object) {
    PyObject *utf16 = object != nullptr
                          ? PyUnicode_AsEncodedString(object, "utf-16-le", "surrogatepass")
                          : nullptr;
    if (utf16 == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    jstring text = env->NewString(reinterpret_cast<const jchar *>(PyBytes_AS_STRING(utf16)),
                                  static_cast<jsize>(PyBytes_GET_SIZE(utf16) / 2));
    Py_DECREF(utf16);
    return text;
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

extern "C" JNIEXPORT jobject JNICALL Java_ulvo_kez_example_Demo_summarize(JNIEnv *env, jclass,
                                                                          jobject params,
                                                                          jobjectArray matrix) {
    jobject answer = nullptr;
    PyGILState_STATE lock = PyGILState_Ensure();
    PyObject *module = create_py_module("kezdemo.analysis");
    PyObject *py_params = ConvertJhmapToPydict(env, params);  // new references, or NULL
    PyObject *py_matrix = ConvertJdarrToPydarr(env, matrix);
    if (module != nullptr && py_params != nullptr && py_matrix != nullptr) {
        PyObject *result = PyObject_CallMethod(module, "summarize", "OO", py_params, py_matrix);
        if (result != nullptr)
            answer = ConvertPydictToJhmap(env, result);  // a local reference for the caller
        else
            PyErr_Print();
        Py_XDECREF(result);
    } else if (PyErr_Occurred()) {
        PyErr_Print();
    }
    Py_XDECREF(py_matrix);
    Py_XDECREF(py_params);
    Py_XDECREF(module);
    PyGILState_Release(lock);
    return answer;
}
