#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "java_check.h"
#include "jvm.h"
#include "kezpy/interpreter.h"
#include "python.h"

namespace kezpy_fuzz {

JNIEnv *start(int *argc, char ***argv, const char *class_path) {
    // libFuzzer installs its handlers after this function returns. The JVM
    // uses SIGSEGV, SIGBUS, SIGILL and SIGFPE itself (null checks, safepoint
    // polls) and, under -Xcheck:jni, reports any change to those and to
    // SIGINT, SIGTERM, SIGXFSZ and SIGUSR2; so libFuzzer leaves them alone.
    // Crashes still reach the sanitizer: the JVM passes faults outside Java
    // code on to the handler it found, and SIGABRT stays with libFuzzer.
    // Leak checks are off: the JVM's own allocations look leaked.
    static std::vector<char *> arguments(*argv, *argv + *argc);
    for (const char *flag :
         {"-handle_segv=0", "-handle_bus=0", "-handle_ill=0", "-handle_fpe=0", "-handle_int=0",
          "-handle_term=0", "-handle_xfsz=0", "-handle_usr2=0", "-detect_leaks=0"})
        arguments.push_back(const_cast<char *>(flag));
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();

    kezpy_test::start_jvm(class_path, true, {"-Xmx256m"});
    JNIEnv *env = kezpy_test::jni_env();
    if (py_initialize() != 1) fail("the interpreter did not start");
    PyGILState_Ensure();  // never released: only this thread runs Python
    // Every input runs in this one frame and deletes what it makes, so a
    // reference that a conversion leaks stays: once 34 have gathered,
    // -Xcheck:jni reports the frame's capacity exceeded.
    if (env->PushLocalFrame(1) != 0) fail("no local frame");
    check_clean(env);
    return env;
}

void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, KEZPY_FUZZ_FAILED "%s\n%s\n", what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void check_clean(JNIEnv *env) {
    kezpy_test::abort_on_java_exception(env, KEZPY_FUZZ_FAILED "a Java exception was left pending");
    if (PyErr_Occurred()) {
        PyErr_Print();
        fail("a Python error was left set");
    }
    std::string output = kezpy_test::take_jvm_output();
    if (!output.empty() && kezpy_test::holds_jvm_warning(output))
        fail("the JVM printed a warning", output);
}

double byte_reader::raw_double() {
    uint64_t bits = little_endian(8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void show(const char *what, PyObject *object) {
    static const bool showing = std::getenv("KEZPY_FUZZ_SHOW") != nullptr;
    if (showing) std::printf("%s: %s\n", what, kezpy_test::ascii_of(object, report_limit).c_str());
}

}  // namespace kezpy_fuzz
