/*
 * Calls static methods of the Java fixture classes through JNI and hands back numbers, strings or
 * local references. Such a call finds the class, looks the method up by name and signature, runs
 * it with exception checks in between, and deletes the local references made on the way. Two
 * further helpers stand apart: one runs a Python value through the conversion and describes the
 * result, the other turns a pending Java exception into its class name.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include "kezpy/convert.h"
#include "python.h"

namespace kezpy_test {

jclass fixture_class(JNIEnv *env, const char *name) {
    jclass cls = env->FindClass(name);
    if (cls == nullptr) abort_with_java_exception(env, "fixtures: a fixture class is missing");
    return cls;
}

namespace {

jclass maps_class(JNIEnv *env) { return fixture_class(env, "ulvo/kez/fixtures/Maps"); }

// Consumes `string`: its local reference is deleted here, so a caller must not use it afterwards.
// JNI gives modified UTF-8, where U+0000 takes two nonzero bytes, so copying up to the terminator
// does not cut the text short.
std::string utf8_of(JNIEnv *env, jobject string) {
    const char *chars = env->GetStringUTFChars(static_cast<jstring>(string), nullptr);
    checked(env, nullptr);
    std::string text = chars;
    env->ReleaseStringUTFChars(static_cast<jstring>(string), chars);
    env->DeleteLocalRef(string);
    return text;
}

}  // namespace

jint map_size(JNIEnv *env, jobject map) {
    jclass cls = maps_class(env);
    jmethodID id = env->GetStaticMethodID(cls, "size", "(Ljava/lang/Object;)I");
    // Called for its exception check alone; there is no reference to pass through.
    checked(env, nullptr);
    jint size = env->CallStaticIntMethod(cls, id, map);
    checked(env, nullptr);
    env->DeleteLocalRef(cls);
    return size;
}

std::string matrix_shape(JNIEnv *env, jobject map, const char *key) {
    jclass cls = maps_class(env);
    jmethodID id = env->GetStaticMethodID(
        cls, "matrixShape", "(Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/String;");
    checked(env, nullptr);
    jstring key_text = env->NewStringUTF(key);
    checked(env, nullptr);
    jobject text = checked(env, env->CallStaticObjectMethod(cls, id, map, key_text));
    env->DeleteLocalRef(key_text);
    env->DeleteLocalRef(cls);
    return utf8_of(env, text);
}

namespace {

// <cls>.<method>(name) of a fixture class.
jobject made_by_name(JNIEnv *env, jclass cls, const char *method, const char *name) {
    jmethodID id = env->GetStaticMethodID(cls, method, "(Ljava/lang/String;)Ljava/lang/Object;");
    checked(env, nullptr);
    jstring text = env->NewStringUTF(name);
    checked(env, nullptr);
    jobject result = checked(env, env->CallStaticObjectMethod(cls, id, text));
    env->DeleteLocalRef(text);
    // The reference came from the caller but is released here, which is why both callers pass one
    // freshly looked up.
    env->DeleteLocalRef(cls);
    return result;
}

}  // namespace

jobject fixture(JNIEnv *env, const char *method, const char *name) {
    return made_by_name(env, maps_class(env), method, name);
}

jobject hostile_fixture(JNIEnv *env, const char *method, const char *name) {
    return made_by_name(env, fixture_class(env, "ulvo/kez/fixtures/Hostile"), method, name);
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

std::string converted_description(JNIEnv *env, const std::string &expression) {
    PyObject *value = eval_in_main(expression.c_str());
    if (value == nullptr) {
        PyErr_Print();
        return "<bad expression>";
    }
    // Only the difference counts, since the value may be a shared object with many other
    // references.
    Py_ssize_t references = Py_REFCNT(value);
    jobject map = ConvertPydictToJhmap(env, value);
    EXPECT_EQ(Py_REFCNT(value), references);  // borrowed: none taken, none released
    // Has to follow the comparison above: this may free the value, and its count could no longer
    // be read.
    Py_DECREF(value);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_FALSE(env->ExceptionCheck());
    std::string text = describe(env, map);
    // A null map is accepted as a result and has been described like the others; it just has no
    // reference to delete.
    if (map != nullptr) env->DeleteLocalRef(map);
    return text;
}

std::string take_exception(JNIEnv *env) {
    jthrowable pending = env->ExceptionOccurred();
    if (pending == nullptr) return "";
    // JNI permits very few calls while an exception is pending, so it is cleared before the
    // lookups; the local reference in `pending` keeps the object alive.
    env->ExceptionClear();
    jclass object_class = env->FindClass("java/lang/Object");
    jmethodID get_class = env->GetMethodID(object_class, "getClass", "()Ljava/lang/Class;");
    // Goes through getClass().getName(), which gives the dotted form, such as
    // "java.lang.IllegalStateException".
    jobject cls = checked(env, env->CallObjectMethod(pending, get_class));
    jclass class_class = env->FindClass("java/lang/Class");
    jmethodID get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    jobject name = checked(env, env->CallObjectMethod(cls, get_name));
    for (jobject ref : {static_cast<jobject>(pending), static_cast<jobject>(object_class), cls,
                        static_cast<jobject>(class_class)})
        env->DeleteLocalRef(ref);
    // The name is missing from the list above because utf8_of deletes that reference itself.
    return utf8_of(env, name);
}

}  // namespace kezpy_test
