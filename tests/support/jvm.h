// The one JVM of a C++ test process, created in-process with -Xcheck:jni.
#ifndef KEZPY_TESTS_JVM_H
#define KEZPY_TESTS_JVM_H

#include <jni.h>

#include <string>
#include <vector>

namespace kezpy_test {

// Creates the JVM (once per process) with the class path given (the jar of
// ulvo.kez.support.Values is added to it) and a
// vfprintf hook that collects everything the JVM prints; with -Xcheck:jni
// unless `check_jni` is false (benchmarks), and any further options given.
void start_jvm(const std::string &class_path, bool check_jni = true,
               const std::vector<std::string> &extra_options = {});
// The calling thread's JNIEnv, attaching the thread when it is not attached.
JNIEnv *jni_env();
JavaVM *java_vm();

// What the JVM printed since the last call, and whether it holds a warning.
std::string take_jvm_output();
bool holds_jvm_warning(const std::string &output);

}  // namespace kezpy_test

#endif
