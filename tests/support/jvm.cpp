/*
 * Creates the process's one JVM, hands out its environment per thread and collects what it prints.
 * The JVM writes through collect_vfprintf, which appends to a string guarded by a mutex, and
 * take_jvm_output empties that string. start_jvm has to come before jni_env, which dereferences
 * the_vm.
 */
#include "jvm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <vector>

namespace kezpy_test {
namespace {

JavaVM *the_vm = nullptr;
std::mutex output_mutex;
std::string collected_output;

jint JNICALL collect_vfprintf(FILE *stream, const char *format, va_list args) {
    va_list copy;
    // The arguments are read twice, here and by vfprintf below, and the first reading uses up its
    // va_list.
    va_copy(copy, args);
    char buffer[4096];
    int length = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (length > 0) {
        std::lock_guard<std::mutex> lock(output_mutex);
        // vsnprintf returns the untruncated length: of a 5000-character message 4095 are
        // collected, while the stream still gets them all.
        collected_output.append(buffer, std::min<size_t>(length, sizeof buffer - 1));
    }
    return std::vfprintf(stream, format, args);
}

}  // namespace

void start_jvm(const std::string &class_path, bool check_jni,
               const std::vector<std::string> &extra_options) {
    if (the_vm != nullptr) return;
    // The describer of Java values (ulvo.kez.support.Values) comes with every JVM.
    std::string class_path_option =
        "-Djava.class.path=" + class_path + (class_path.empty() ? "" : ":") + KEZPY_TEST_VALUES_JAR;
    // The options only borrow their strings, so class_path_option and extra_options must stay
    // alive until the JVM is created.
    std::vector<JavaVMOption> options(2);
    options[0].optionString = const_cast<char *>(class_path_option.c_str());
    options[1].optionString = const_cast<char *>("vfprintf");
    options[1].extraInfo = reinterpret_cast<void *>(&collect_vfprintf);
    if (check_jni) {
        options.emplace_back();
        options.back().optionString = const_cast<char *>("-Xcheck:jni");
    }
    for (const std::string &option : extra_options) {
        options.emplace_back();
        options.back().optionString = const_cast<char *>(option.c_str());
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_10;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv *env = nullptr;
    if (JNI_CreateJavaVM(&the_vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) {
        std::fprintf(stderr, "cannot create the JVM\n");
        std::abort();
    }
}

JavaVM *java_vm() { return the_vm; }

JNIEnv *jni_env() {
    JNIEnv *env = nullptr;
    // Only a detached thread is attached, and nothing here detaches it again.
    if (the_vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_10) == JNI_EDETACHED)
        the_vm->AttachCurrentThread(reinterpret_cast<void **>(&env), nullptr);
    return env;
}

std::string take_jvm_output() {
    std::lock_guard<std::mutex> lock(output_mutex);
    std::string output;
    output.swap(collected_output);
    return output;
}

bool holds_jvm_warning(const std::string &output) {
    // Matches "WARNING in native method", but neither "WARNINGS" nor a lowercase "warning".
    static const std::regex warning("(^|[^A-Za-z])(WARNING|Warning)([: ]|$)");
    return std::regex_search(output, warning);
}

}  // namespace kezpy_test
