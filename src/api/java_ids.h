// The fields and classes of the Java API's own classes (package
// ulvo.kez.python) that its natives use, looked up once per process.
#ifndef KEZPY_API_JAVA_IDS_H
#define KEZPY_API_JAVA_IDS_H

#include <jni.h>

namespace kezpy {
namespace api {

struct java_ids {
    jfieldID module_pointer;     // PythonModule.pointer (long): the module, a new reference
    jfieldID module_generation;  // PythonModule.generation (long)
    jclass python_exception;     // global reference
    jmethodID python_exception_new;  // PythonException(String type, String message, String traceback)
    jclass conversion_exception;     // global reference
};

// The ids, filled at the first call (from a native of the API's classes, so
// that FindClass sees their class loader). Null with the JVM's exception
// pending when a lookup fails; a later call tries again.
const java_ids *ids(JNIEnv *env);

}  // namespace api
}  // namespace kezpy

#endif
