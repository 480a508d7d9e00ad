#ifndef KEZPY_PY2J_VALUE_H
#define KEZPY_PY2J_VALUE_H

#include <Python.h>
#include <jni.h>

namespace kezpy {

// The Java form of one value (borrowed) by the table of dict values that
// ConvertPydictToJhmap converts (convert.h), a dict as that function converts
// it: a new local reference. Null when it has no form (None included), with
// no Python error of its making left set; a Java exception of the JVM's own
// (out of memory or stack) is left pending. Called with an exception pending,
// it returns null at once. `level` is that of the container holding the
// value (0 for none), so that the bound of 256 levels counts from there. The
// caller holds the lock.
jobject java_value_of(JNIEnv *env, PyObject *value, int level);

}  // namespace kezpy

#endif
