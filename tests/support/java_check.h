// Stops the process when a JNI call that a test, a fuzz target or a benchmark
// relies on (but does not test) fails: the failure is reported where it
// happened instead of as a later symptom, and libFuzzer keeps the input as a
// crash. Header-only, so that the benchmarks use it without the rest of the
// test support.
#ifndef KEZPY_TESTS_JAVA_CHECK_H
#define KEZPY_TESTS_JAVA_CHECK_H

#include <jni.h>

#include <cstdio>
#include <cstdlib>

namespace kezpy_test {

// Prints `what` and then the pending Java exception's stack trace, if there
// is one, to standard error and aborts. Out of line, so that a timed loop
// that checks keeps only the check.
[[noreturn, gnu::cold, gnu::noinline]] inline void abort_with_java_exception(JNIEnv *env,
                                                                             const char *what) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    env->ExceptionDescribe();
    std::abort();
}

// Aborts as abort_with_java_exception does when a Java exception is pending.
inline void abort_on_java_exception(JNIEnv *env, const char *what) {
    if (env->ExceptionCheck()) abort_with_java_exception(env, what);
}

// `result`, after aborting when a Java exception is pending.
template <typename T>
T checked(JNIEnv *env, T result, const char *what = "a JNI call threw") {
    abort_on_java_exception(env, what);
    return result;
}

}  // namespace kezpy_test

#endif
