// Base fixture for tests that call JNI: each test runs in its own local frame
// with the interpreter lock held, and fails when it leaves a Java exception
// pending or the JVM printed a warning (-Xcheck:jni) while it ran.
#ifndef KEZPY_TESTS_JVM_TEST_H
#define KEZPY_TESTS_JVM_TEST_H

#include <gtest/gtest.h>

#include <memory>

#include "gil.h"
#include "jvm.h"

namespace kezpy_test {

class JvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = jni_env();
        take_jvm_output();
        ASSERT_EQ(env->PushLocalFrame(64), 0);
        lock = std::make_unique<gil>();
    }
    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "a Python error was left set";
        }
        lock.reset();
        if (env->ExceptionCheck()) {
            env->ExceptionDescribe();
            env->ExceptionClear();
            ADD_FAILURE() << "a Java exception was left pending";
        }
        env->PopLocalFrame(nullptr);
        std::string output = take_jvm_output();
        EXPECT_FALSE(holds_jvm_warning(output)) << output;
    }

    JNIEnv *env = nullptr;
    std::unique_ptr<gil> lock;
};

}  // namespace kezpy_test

#endif
