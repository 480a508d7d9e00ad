#include "jni_roots.h"

#include <jvmti.h>

#include <cstdio>
#include <cstdlib>

#include "jvm.h"

namespace kezpy_test {
namespace {

[[noreturn]] void fail(const char *what, jvmtiError error) {
    std::fprintf(stderr, "JVMTI: %s failed with error %d\n", what, static_cast<int>(error));
    std::abort();
}

jvmtiEnv *root_walker() {
    static jvmtiEnv *jvmti = [] {
        jvmtiEnv *env = nullptr;
        if (java_vm()->GetEnv(reinterpret_cast<void **>(&env), JVMTI_VERSION_1_2) != JNI_OK) {
            std::fprintf(stderr, "JVMTI: no environment\n");
            std::abort();
        }
        // FollowReferences needs the capability to tag objects, which the
        // JVM grants in the live phase too.
        jvmtiCapabilities capabilities{};
        capabilities.can_tag_objects = 1;
        jvmtiError error = env->AddCapabilities(&capabilities);
        if (error != JVMTI_ERROR_NONE) fail("AddCapabilities", error);
        return env;
    }();
    return jvmti;
}

// Called once for each root (and never for anything else: it returns 0, so no
// object is visited and no reference between objects is reported).
jint JNICALL count_root(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo *, jlong, jlong,
                        jlong, jlong *, jlong *, jint, void *user_data) {
    auto *counts = static_cast<jni_root_counts *>(user_data);
    if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) ++counts->local;
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) ++counts->global;
    return 0;
}

}  // namespace

jni_root_counts count_jni_roots() {
    jvmtiEnv *jvmti = root_walker();
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &count_root;
    jni_root_counts counts;
    jvmtiError error = jvmti->FollowReferences(0, nullptr, nullptr, &callbacks, &counts);
    if (error != JVMTI_ERROR_NONE) fail("FollowReferences", error);
    return counts;
}

}  // namespace kezpy_test
