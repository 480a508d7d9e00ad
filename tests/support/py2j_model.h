// What ConvertPydictToJhmap must make of a Python value, and how Java
// results are compared: the one model of the Python-to-Java table of
// kezpy/convert.h and the one comparer, shared by the converter tests, the
// fuzz target and the benchmark checks. A change to that table is made here
// and nowhere else.
//
// The model is an independent reading of the table, written in Python over
// the argument itself (any structure: subclasses, self-containing values,
// keys of any type); the Java value it gives is built through plain JNI.
// Java values are compared by their text in ulvo.kez.support.Values, which
// tells apart every detail a conversion decides (exact classes, UTF-16
// units, the bits of doubles but for NaN payloads).
//
// The caller holds the interpreter lock. Every failure of the model's own
// machinery (not of the library) aborts the process.
#ifndef KEZPY_TESTS_PY2J_MODEL_H
#define KEZPY_TESTS_PY2J_MODEL_H

#include <Python.h>
#include <jni.h>

#include <string>

namespace kezpy_test {

// The Java value ConvertPydictToJhmap must give for `argument` (NULL meaning
// no argument): a new local reference to a HashMap, or NULL where the
// conversion must give null. The model is loaded into a namespace of its own
// at the first call and kept for the interpreter's life, so the interpreter
// must not be restarted between calls.
jobject expected_map(JNIEnv *env, PyObject *argument);

// Values.describe(value): its exact class and contents as text ("null" for
// null).
std::string describe(JNIEnv *env, jobject value);

// Empty when `actual` and `expected` have the same text, else where the texts
// first differ, with an excerpt of each.
std::string java_difference(JNIEnv *env, jobject actual, jobject expected);

}  // namespace kezpy_test

#endif
