// Stand-ins for libkezpy that NativeLibraryTest loads in a child JVM: built
// with FAKE_OTHER_VERSION, a library that reports another kezpy version;
// built with FAKE_NEEDS_PYTHON, one that links a libpython this machine does
// not have (libpython3.99, whose stub is built only to link against).
#include <jni.h>

#if defined(FAKE_OTHER_VERSION)
extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_model_common_NativeLibrary_loadedVersion(JNIEnv *env, jclass) {
    return env->NewStringUTF("9.9.9");
}
#elif defined(FAKE_NEEDS_PYTHON)
extern "C" int kezpy_fake_python_symbol();
extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_model_common_NativeLibrary_loadedVersion(JNIEnv *env, jclass) {
    return kezpy_fake_python_symbol() != 0 ? env->NewStringUTF("0.0.0") : nullptr;
}
#elif defined(FAKE_PYTHON_STUB)
extern "C" int kezpy_fake_python_symbol() { return 1; }
#endif
