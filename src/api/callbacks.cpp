// Placeholder until the callbacks land: no Java value is a callback yet.
#include "callbacks.h"

bool kezpy::api::is_callback(JNIEnv *, jobject) { return false; }
PyObject *kezpy::api::python_callable(JNIEnv *, jobject) {
    PyErr_SetString(PyExc_TypeError, "callbacks are not available");
    return nullptr;
}
jobject kezpy::api::callback_of(JNIEnv *, PyObject *) { return nullptr; }
bool kezpy::api::rethrow_java_exception(JNIEnv *) { return false; }
