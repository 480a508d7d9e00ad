#ifndef KEZPY_J2PY_VALUE_H
#define KEZPY_J2PY_VALUE_H

#include <Python.h>
#include <jni.h>

namespace kezpy {

// The Python form of one value by the table of map values that
// ConvertJhmapToPydict converts (convert.h): a new reference. Null with
// *has_form false when the value has none there (null, a class outside the
// table, a matrix with a null row); null with *has_form true when a JNI call
// threw (the exception is left pending) or Python's memory ran out (the error
// is left set). With `character_as_str`, a Character becomes a str of its
// one UTF-16 unit instead of the int that maps' values give. The caller holds
// the lock.
PyObject *python_value_of(JNIEnv *env, jobject value, bool *has_form,
                          bool character_as_str = false);

}  // namespace kezpy

#endif
