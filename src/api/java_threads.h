// The calling thread's JNIEnv, for the natives that Python code reaches on
// any thread: Java callbacks and the output streams that go to Java.
#ifndef KEZPY_API_JAVA_THREADS_H
#define KEZPY_API_JAVA_THREADS_H

#include <jni.h>

namespace kezpy {
namespace api {

// Remembers the JVM that `env` belongs to, the one that this_thread_env
// attaches threads to. Called by a native of the API before Python code can
// need it.
void remember_java_vm(JNIEnv *env) noexcept;

// The calling thread's env. A thread that is not attached to the JVM (one
// that Python code started) is attached as a daemon thread named "kezpy
// Python thread" until it ends. Null when no JVM is known or it refuses the
// thread (it is shutting down). An attached thread has no native method's
// frame whose end would delete its local references: push a local frame.
JNIEnv *this_thread_env() noexcept;

}  // namespace api
}  // namespace kezpy

#endif
