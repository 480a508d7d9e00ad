// The benchmarks: one in-process JVM (without -Xcheck:jni but for a check
// run), the running interpreter, and the interpreter lock held by the main
// thread for the whole run (the whole-use cases hand it to their request
// threads, the Java API cases to their Java loops).
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "jvm.h"
#include "kezpy/interpreter.h"

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char *class_path = std::getenv("KEZPY_BENCH_CLASSPATH");
    // For the timings: a heap of fixed size, committed and touched at
    // start-up, with a young generation large enough that few collections
    // fall inside a timing, and a collector whose pauses vary little; the
    // Java objects of a conversion (library or reference) then cost about
    // the same each run. The memory cases, which measure the process's peak
    // resident size, replace these (KEZPY_BENCH_JVM_OPTIONS, words separated
    // by spaces) with a heap that grows as it is used.
    std::vector<std::string> jvm_options = {"-XX:+UseParallelGC", "-Xms4g", "-Xmx4g", "-Xmn2g",
                                            "-XX:+AlwaysPreTouch"};
    if (const char *replaced = std::getenv("KEZPY_BENCH_JVM_OPTIONS")) {
        jvm_options.clear();
        std::istringstream words(replaced);
        for (std::string word; words >> word;) jvm_options.push_back(word);
    }
    jvm_options.push_back("-Dkezpy.library=" KEZPY_BENCH_LIBRARY);
    // KEZPY_BENCH_CHECK_JNI=1: a run for its warnings, not its times, under
    // -Xcheck:jni; it fails when the JVM warned.
    const char *check_variable = std::getenv("KEZPY_BENCH_CHECK_JNI");
    const bool check_jni = check_variable != nullptr && std::string(check_variable) == "1";
    kezpy_test::start_jvm(class_path != nullptr ? class_path : KEZPY_BENCH_JAR, check_jni,
                          jvm_options);
    // The bench's own Python package; start-up puts it on sys.path.
    setenv("KEZ_PKGS", KEZPY_BENCH_PKGS, 1);
    if (py_initialize() != 1) kezpy_bench::fail("the interpreter did not start");
    PyGILState_STATE lock = PyGILState_Ensure();
    // The package lives in the source tree: no __pycache__ is written there
    // (nor for the modules that the growth cases import once each).
    PySys_SetObject("dont_write_bytecode", Py_True);

    kezpy_bench::register_j2py_cases();
    kezpy_bench::register_py2j_cases();
    kezpy_bench::register_loader_cases();
    kezpy_bench::register_api_cases();
    kezpy_bench::register_pool_cases();
    kezpy_bench::register_interrupt_cases();
    kezpy_bench::register_growth_cases();
    kezpy_bench::register_memory_cases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kezpy_bench::release_inputs();
    PyGILState_Release(lock);
    if (check_jni) {
        std::string output = kezpy_test::take_jvm_output();
        if (kezpy_test::holds_jvm_warning(output)) {
            std::fprintf(stderr, "kezpy_bench: FAILED: the JVM warned under -Xcheck:jni:\n%s",
                         output.c_str());
            return 1;
        }
    }
    // The JVM is left to the process exit: DestroyJavaVM waits for every
    // non-daemon Java thread.
    return 0;
}
