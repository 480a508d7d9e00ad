/*
 * Keeps the JVM it is given and gets the calling thread's JNIEnv from it, attaching a detached
 * thread on demand and arranging its detach through a pthread key.
 */
#include "java_threads.h"

#include <pthread.h>

#include <atomic>

namespace {

std::atomic<JavaVM *> java_vm{nullptr};

// Threads that this file attached to the JVM: the key's value is the JVM,
// and its destructor detaches the thread as it ends.
pthread_key_t attached_key;
bool have_attached_key = false;

void detach_at_thread_end(void *vm) { static_cast<JavaVM *>(vm)->DetachCurrentThread(); }

void make_attached_key() {
    have_attached_key = pthread_key_create(&attached_key, detach_at_thread_end) == 0;
}

}  // namespace

void kezpy::api::remember_java_vm(JNIEnv *env) noexcept {
    if (java_vm.load() != nullptr) return;
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) == JNI_OK) java_vm.store(vm);
}

JNIEnv *kezpy::api::this_thread_env() noexcept {
    JavaVM *vm = java_vm.load();
    if (vm == nullptr) return nullptr;
    JNIEnv *env = nullptr;
    const jint got = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_6);
    // A thread attached elsewhere leaves here without a key value, so its end runs no detach from
    // this code.
    if (got == JNI_OK) return env;
    if (got != JNI_EDETACHED) return nullptr;
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    (void)pthread_once(&once, make_attached_key);
    // Without the key nothing would detach the thread at its end, so it is not attached.
    if (!have_attached_key) return nullptr;
    JavaVMAttachArgs arguments{JNI_VERSION_1_6, const_cast<char *>("kezpy Python thread"),
                               nullptr};
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &arguments) != JNI_OK)
        return nullptr;
    // The key's destructor runs only for a non-null value; if storing it fails, the attachment is
    // undone at once.
    if (pthread_setspecific(attached_key, vm) != 0) {
        vm->DetachCurrentThread();
        return nullptr;
    }
    return env;
}
