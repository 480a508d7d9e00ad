// Test runner with one in-process JVM (-Xcheck:jni) and a running interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "../support/jvm.h"
#include "../support/test_paths.h"
#include "kezpy/interpreter.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kezpy_test::start_jvm(kezpy_test::fixture_class_path());
    kezpy_test::default_kez_pkgs();
    if (py_initialize() != 1) return 2;
    int result = RUN_ALL_TESTS();
    // The JVM is left running to the end: DestroyJavaVM waits for every
    // non-daemon Java thread. The process ends without exit()'s handlers and
    // library destructors, which ran while the JVM's threads still checked
    // its signal handlers and could make it report one as replaced.
    std::fflush(nullptr);
    std::_Exit(result);
}
