// What the fuzz targets share: one JVM (-Xcheck:jni) and a running
// interpreter whose lock the fuzzing thread holds for the whole run, and the
// checks made after every input. A failed check aborts, so that libFuzzer
// reports the input as a crash and keeps it.
#ifndef KEZPY_FUZZ_HARNESS_H
#define KEZPY_FUZZ_HARNESS_H

#include <Python.h>
#include <jni.h>

#include <string>

namespace kezpy_fuzz {

// Called from LLVMFuzzerInitialize: adds the libFuzzer flags that leave the
// JVM's signal handlers in place (and leak checks off), creates the JVM with `class_path`, starts
// the interpreter, takes its lock for good and pushes the local frame that
// every input runs in. Returns the fuzzing thread's JNIEnv.
JNIEnv *start(int *argc, char ***argv, const char *class_path);

// How every failed check's report begins: fail's, and the messages given to
// kezpy_test::abort_on_java_exception (java_check.h) when a Java call threw.
#define KEZPY_FUZZ_FAILED "\nkezpy fuzz check failed: "

// Prints `what` (and `detail`) and aborts.
[[noreturn]] void fail(const char *what, const std::string &detail = "");

// No Java exception pending, no Python error set, and no JVM warning printed
// since the last call.
void check_clean(JNIEnv *env);

// Reads the input's bytes; past its end every read gives 0.
class byte_reader {
public:
    byte_reader(const uint8_t *data, size_t size) : next_(data), end_(data + size) {}
    bool exhausted() const { return next_ == end_; }
    uint8_t byte() { return next_ == end_ ? 0 : *next_++; }
    // `count` bytes (at most 8), little-endian.
    uint64_t little_endian(int count) {
        uint64_t value = 0;
        for (int i = 0; i < count; ++i) value |= uint64_t(byte()) << (8 * i);
        return value;
    }
    double raw_double();

private:
    const uint8_t *next_;
    const uint8_t *end_;
};

// How many characters of a Python object's ascii() a failure report shows
// (kezpy_test::ascii_of's limit).
constexpr size_t report_limit = 2000;

// With KEZPY_FUZZ_SHOW set, prints what an input was decoded to (for running
// the target on chosen files).
void show(const char *what, PyObject *object);

}  // namespace kezpy_fuzz

#endif
