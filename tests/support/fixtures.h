// Java inputs made by the fixture class ulvo.kez.fixtures.Maps.
#ifndef KEZPY_TESTS_FIXTURES_H
#define KEZPY_TESTS_FIXTURES_H

#include <jni.h>

#include <string>

namespace kezpy_test {

// Maps.<method>(name), a static method taking a String and returning an
// Object, as a local reference of the calling thread.
jobject fixture(JNIEnv *env, const char *method, const char *name);
// Maps.large(count): a HashMap of `count` entries "k<i>" -> Integer i.
jobject large_map(JNIEnv *env, jint count);
// Maps.largeMatrix(rows, columns): [i][j] holds i * columns + j.
jobjectArray large_matrix(JNIEnv *env, jint rows, jint columns);

// Maps.describe(value): its exact class and contents as text ("null" for null).
std::string describe(JNIEnv *env, jobject value);
// Maps.size(map) and Maps.matrixShape(map, key) ("<rows>x<columns> sum=<sum>").
jint map_size(JNIEnv *env, jobject map);
std::string matrix_shape(JNIEnv *env, jobject map, const char *key);

}  // namespace kezpy_test

#endif
