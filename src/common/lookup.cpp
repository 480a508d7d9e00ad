#include "lookup.h"

namespace kezpy {

class_ref find_class(JNIEnv *env, const char *name) {
    jclass cls = env->FindClass(name);
    if (env->ExceptionCheck()) cls = nullptr;
    return class_ref(env, cls);
}

jmethodID method_id(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    if (cls == nullptr) return nullptr;
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (env->ExceptionCheck()) return nullptr;
    return method;
}

}  // namespace kezpy
