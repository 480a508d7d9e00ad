// The converter benchmarks: one in-process JVM (without -Xcheck:jni), the
// running interpreter, and the interpreter lock held by the main thread for
// the whole run.
#include <cstdlib>

#include "harness.h"
#include "jvm.h"
#include "kezpy/interpreter.h"

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char *class_path = std::getenv("KEZPY_BENCH_CLASSPATH");
    // A young generation large enough that few collections fall inside a
    // timing, and a collector whose pauses vary little: the Java objects of
    // a conversion (library or reference) then cost about the same each run.
    kezpy_test::start_jvm(class_path != nullptr ? class_path : KEZPY_BENCH_JAR, /*check_jni=*/false,
                          {"-XX:+UseParallelGC", "-Xmn1g"});
    if (py_initialize() != 1) kezpy_bench::fail("the interpreter did not start");
    PyGILState_STATE lock = PyGILState_Ensure();

    kezpy_bench::register_j2py_cases();
    kezpy_bench::register_py2j_cases();
    kezpy_bench::register_memory_cases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    kezpy_bench::release_inputs();
    PyGILState_Release(lock);
    // The JVM is left to the process exit: DestroyJavaVM waits for every
    // non-daemon Java thread.
    return 0;
}
