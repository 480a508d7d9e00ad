/*
 * Defines the Java helper class from embedded bytes on first use and keeps its method ids for the
 * conversions. The outcome, with or without the helper, is settled once under a mutex and then
 * read through an atomic. Failures inside are cleared rather than reported, so a caller sees just
 * a null helper and takes its other path.
 */
#include "bulk.h"

#if defined(KEZPY_CACHE_LOOKUPS) && defined(KEZPY_BULK_CLASS)

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bulk_class.inc"  // bulk_class_bytes, generated from src/bulk/Bulk.java

namespace kezpy {
namespace {

constexpr const char *class_name = "ulvo/kez/internal/Bulk";

// Moves once from not_yet to one of the other two and never back.
enum class decision { not_yet, defined, without };

std::mutex deciding;
std::atomic<decision> decided{decision::not_yet};
// Written at most once, before decided becomes defined; read only after that value is seen.
bulk_class helper;

bool turned_off() {
    const char *setting = std::getenv("KEZPY_JAVA_HELPER");
    // Only the exact text "off" counts; "OFF" or "0" leave the helper on.
    return setting != nullptr && std::strcmp(setting, "off") == 0;
}

// The class, defined here or (when another copy of the library defined it
// first) found; null with nothing pending when neither works.
jclass define_or_find(JNIEnv *env) {
    // The null loader means the bootstrap loader. Defining a name that it already holds raises an
    // error, which is cleared before the search by name.
    jclass cls = env->DefineClass(class_name, nullptr,
                                  reinterpret_cast<const jbyte *>(bulk_class_bytes),
                                  static_cast<jsize>(sizeof bulk_class_bytes));
    if (cls != nullptr && !env->ExceptionCheck()) return cls;
    env->ExceptionClear();
    cls = env->FindClass(class_name);
    if (cls != nullptr && !env->ExceptionCheck()) return cls;
    env->ExceptionClear();
    return nullptr;
}

jmethodID method(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    jmethodID id = env->GetStaticMethodID(cls, name, signature);
    if (env->ExceptionCheck()) {
        // Cleared so that the next lookup can run; the null id alone tells define that the method
        // is absent.
        env->ExceptionClear();
        return nullptr;
    }
    return id;
}

bool define(JNIEnv *env) {
    if (turned_off()) return false;
    jclass local = define_or_find(env);
    if (local == nullptr) return false;
    // Zeroed, so cls stays null unless all the ids are found and the global reference is made. A
    // class found by name that lacks one method is thus rejected whole.
    bulk_class found{};
    found.begin = method(env, local, "begin", "(Ljava/util/Map;)[Ljava/lang/Object;");
    found.next = method(env, local, "next", "([Ljava/lang/Object;I)[Ljava/lang/Object;");
    found.put = method(env, local, "put", "(Ljava/util/HashMap;I[C[I[B[D[J[Ljava/lang/Object;)Z");
    found.boxes = method(env, local, "boxes", "([DI)[Ljava/lang/Double;");
    found.box_rows = method(env, local, "boxRows", "([D[II)[[Ljava/lang/Double;");
    found.gather_rows = method(env, local, "gatherRows", "([[DII[D[I)I");
    if (found.begin != nullptr && found.next != nullptr && found.put != nullptr && found.boxes != nullptr &&
        found.box_rows != nullptr && found.gather_rows != nullptr)
        found.cls = static_cast<jclass>(env->NewGlobalRef(local));
    // The ids outlive this local reference because the global one keeps the class loaded.
    env->DeleteLocalRef(local);
    if (found.cls == nullptr) return false;
    helper = found;
    return true;
}

}  // namespace

const bulk_class *bulk_helper(JNIEnv *env) {
    decision now = decided.load(std::memory_order_acquire);
    if (now == decision::not_yet) {
        // Returns with the decision still open, so a later call without a pending exception can
        // make it.
        if (env->ExceptionCheck()) return nullptr;  // no JNI call may follow
        std::lock_guard<std::mutex> lock(deciding);
        // A thread that waited for the mutex sees the first one's decision here and does not
        // define the class again.
        now = decided.load(std::memory_order_relaxed);
        if (now == decision::not_yet) {
            now = define(env) ? decision::defined : decision::without;
            // A failure is stored too, so it is not retried. The release store makes the filled
            // helper visible to threads that load the decision with acquire.
            decided.store(now, std::memory_order_release);
        }
    }
    return now == decision::defined ? &helper : nullptr;
}

}  // namespace kezpy

#endif
