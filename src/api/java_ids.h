// The fields and classes of the Java API's own classes (package
// ulvo.kez.python) that its natives use, looked up once per process.
#ifndef KEZPY_API_JAVA_IDS_H
#define KEZPY_API_JAVA_IDS_H

#include <jni.h>

namespace kezpy {
namespace api {

struct java_ids {
    jfieldID state_pointer;      // PythonObject.State.pointer (long): the object, a new reference
    jfieldID state_generation;   // PythonObject.State.generation (long)
    jclass python_object;        // global reference
    jfieldID object_state;       // PythonObject.state (PythonObject.State)
    jmethodID python_object_wrap;  // static PythonObject wrap(long pointer, long generation)
    jclass python_exception;     // global reference
    jmethodID python_exception_new;  // PythonException(String type, String message, String traceback)
    jclass conversion_exception;     // global reference
};

// The ids, filled at the first call (from a native of the API's classes, so
// that FindClass sees their class loader), before it takes the interpreter
// lock: a lookup may load classes, which runs Java code. The same fill
// makes the value tables' ids (values.cpp), the callbacks' (callbacks.cpp)
// and the arrays' (arrays.cpp),
// so that each is ready once this has answered. Null with the JVM's
// exception pending when a lookup fails; a later call tries again (what a
// failed attempt made stays).
const java_ids *ids(JNIEnv *env);

// A new global reference to the class `name` in *out; false with the JVM's
// exception pending.
bool global_class(JNIEnv *env, const char *name, jclass *out);

}  // namespace api
}  // namespace kezpy

#endif
