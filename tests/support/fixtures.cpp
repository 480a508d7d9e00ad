#include "fixtures.h"

#include <cstdio>
#include <cstdlib>

namespace kezpy_test {
namespace {

jclass maps_class(JNIEnv *env) {
    jclass cls = env->FindClass("ulvo/kez/fixtures/Maps");
    if (cls == nullptr) {
        env->ExceptionDescribe();
        std::abort();
    }
    return cls;
}

jobject checked(JNIEnv *env, jobject result) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        std::abort();
    }
    return result;
}

}  // namespace

jobject fixture(JNIEnv *env, const char *method, const char *name) {
    jclass cls = maps_class(env);
    jmethodID id = env->GetStaticMethodID(cls, method, "(Ljava/lang/String;)Ljava/lang/Object;");
    checked(env, nullptr);
    jstring text = env->NewStringUTF(name);
    checked(env, nullptr);
    jobject result = checked(env, env->CallStaticObjectMethod(cls, id, text));
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
    return result;
}

jobject large_map(JNIEnv *env, jint count) {
    jclass cls = maps_class(env);
    jmethodID id = env->GetStaticMethodID(cls, "large", "(I)Ljava/lang/Object;");
    checked(env, nullptr);
    jobject result = checked(env, env->CallStaticObjectMethod(cls, id, count));
    env->DeleteLocalRef(cls);
    return result;
}

jobjectArray large_matrix(JNIEnv *env, jint rows, jint columns) {
    jclass cls = maps_class(env);
    jmethodID id = env->GetStaticMethodID(cls, "largeMatrix", "(II)[[D");
    checked(env, nullptr);
    jobject result = checked(env, env->CallStaticObjectMethod(cls, id, rows, columns));
    env->DeleteLocalRef(cls);
    return static_cast<jobjectArray>(result);
}

}  // namespace kezpy_test
