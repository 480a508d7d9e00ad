// Java inputs made by the fixture classes ulvo.kez.fixtures.Maps and
// ulvo.kez.fixtures.Hostile.
#ifndef KEZPY_TESTS_FIXTURES_H
#define KEZPY_TESTS_FIXTURES_H

#include <jni.h>

#include <string>

#include "java_check.h"
#include "py2j_model.h"  // describe, which the tests of Java results use

namespace kezpy_test {

// The fixture class `name` (e.g. "ulvo/kez/fixtures/Maps"), a local
// reference; aborts the test run when it is missing (and checked(), from
// java_check.h, when a JNI call threw).
jclass fixture_class(JNIEnv *env, const char *name);

// Maps.<method>(name), a static method taking a String and returning an
// Object, as a local reference of the calling thread.
jobject fixture(JNIEnv *env, const char *method, const char *name);
// Hostile.<method>(name), the same for the class of hostile inputs.
jobject hostile_fixture(JNIEnv *env, const char *method, const char *name);
// Maps.large(count): a HashMap of `count` entries "k<i>" -> Integer i.
jobject large_map(JNIEnv *env, jint count);
// Maps.largeMatrix(rows, columns): [i][j] holds i * columns + j.
jobjectArray large_matrix(JNIEnv *env, jint rows, jint columns);

// Maps.size(map) and Maps.matrixShape(map, key) ("<rows>x<columns> sum=<sum>").
jint map_size(JNIEnv *env, jobject map);
std::string matrix_shape(JNIEnv *env, jobject map, const char *key);

// describe (py2j_model.h) of ConvertPydictToJhmap applied to the value of a Python
// expression evaluated in __main__ (the lock held). Adds a test failure when
// the conversion changes the argument's reference count or leaves a Python
// error or Java exception pending.
std::string converted_description(JNIEnv *env, const std::string &expression);

// Takes the pending Java exception and gives its class name ("" when none).
std::string take_exception(JNIEnv *env);

}  // namespace kezpy_test

#endif
