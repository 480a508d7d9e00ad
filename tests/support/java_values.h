// Java values made through JNI for tests, without the library: boxed numbers,
// strings from UTF-16 units, primitive arrays and matrices, maps. Every value
// is a new local reference of the calling thread; any Java exception aborts
// the test process (these calls are not what is tested).
#ifndef KEZPY_TESTS_JAVA_VALUES_H
#define KEZPY_TESTS_JAVA_VALUES_H

#include <jni.h>

#include <optional>
#include <string>
#include <vector>

namespace kezpy_test {

class java_values {
public:
    // Looks up the classes it needs at once, as local references of the
    // current frame, so it must not outlive that frame.
    explicit java_values(JNIEnv *env);
    ~java_values();
    java_values(const java_values &) = delete;
    java_values &operator=(const java_values &) = delete;

    jobject integer(jint value);
    jobject long_value(jlong value);
    jobject double_value(jdouble value);
    jobject float_value(jfloat value);
    jobject short_value(jshort value);
    jobject byte_value(jbyte value);
    jobject boolean(bool value);
    jobject character(jchar value);
    jstring string(const std::u16string &units);

    jintArray ints(const std::vector<jint> &values);
    jdoubleArray doubles(const std::vector<jdouble> &values);
    jlongArray longs(const std::vector<jlong> &values);
    // int[][] / double[][]; an empty optional is a null row.
    jobjectArray int_matrix(const std::vector<std::optional<std::vector<jint>>> &rows);
    jobjectArray double_matrix(const std::vector<std::optional<std::vector<jdouble>>> &rows);
    // Double[] of the values, and Double[][] of such rows.
    jobjectArray boxed_doubles(const std::vector<jdouble> &values);
    jobjectArray boxed_double_matrix(const std::vector<std::vector<jdouble>> &rows);
    // An array of `element_class` ("java/lang/String", ...) holding `elements`.
    jobjectArray objects(const char *element_class, const std::vector<jobject> &elements);

    jobject hash_map();
    jobject linked_hash_map();
    jobject tree_map();
    jobject array_list();
    jobject object();
    // map.put(key, value); the previous value's reference is deleted.
    void put(jobject map, jobject key, jobject value);

private:
    jobject checked(jobject result) const;
    jobject box(jclass cls, const char *signature, jvalue value);
    jobject make(jclass cls);

    JNIEnv *env_;
    jclass integer_, long_, double_, float_, short_, byte_, boolean_, character_;
    jclass hash_map_, linked_hash_map_, tree_map_, array_list_, object_, map_;
    jclass double_array_, int_array_;
    jmethodID put_;
};

}  // namespace kezpy_test

#endif
