// The versions that NativeLibrary and ulvo.kez.python.Kezpy report: this
// library's own, and that of the CPython it was linked with. Neither needs the interpreter
// running or the lock: Py_GetVersion reads a constant of libpython.
#include <Python.h>
#include <jni.h>

#ifndef KEZPY_VERSION
#error "KEZPY_VERSION is defined by the build"
#endif

extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_model_common_NativeLibrary_loadedVersion(JNIEnv *env, jclass) {
    return env->NewStringUTF(KEZPY_VERSION);
}

// The text of sys.version: "3.13.5 (main, ...) [GCC 14.2.0]". ASCII in
// every CPython build, so it is also modified UTF-8.
extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_python_Kezpy_pythonVersionNative(JNIEnv *env, jclass) {
    return env->NewStringUTF(Py_GetVersion());
}
