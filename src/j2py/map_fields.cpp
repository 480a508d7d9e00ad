/*
 * Resolves the JNI field IDs and class references that the field reads need, and hands them out as
 * pointers to static storage. Both getters at the end go through decided(), which runs the
 * matching find function under a mutex and publishes the outcome in an atomic state. Maps and
 * boxes are decided separately, so one can be usable while the other is not. A struct is not
 * written again once its state has left not_yet, so callers read it without a lock.
 */
#include "map_fields.h"

#ifdef KEZPY_CACHE_LOOKUPS

#include <atomic>
#include <mutex>

#include "../common/jni_ref.h"

namespace kezpy {
namespace {

enum class found { not_yet, yes, no };

std::mutex finding;
std::atomic<found> maps_found{found::not_yet};
std::atomic<found> boxes_found{found::not_yet};
map_fields map_storage;
box_fields box_storage;

// The field `name` of the class `class_name`; null, with nothing pending,
// when the class or the field is not there.
jfieldID field(JNIEnv *env, const char *class_name, const char *name, const char *signature) {
    // The ID outlives this local reference: the classes asked for are core ones that the JVM does
    // not unload.
    local_ref<jclass> cls(env, env->FindClass(class_name));
    if (!cls) {
        // The find functions go on to the next field after a failure, and FindClass must not be
        // called with an exception pending.
        env->ExceptionClear();
        return nullptr;
    }
    jfieldID id = env->GetFieldID(cls.get(), name, signature);
    if (id == nullptr) env->ExceptionClear();
    return id;
}

// A global reference, since later calls on other threads compare against it. Null also when memory
// for the reference runs out.
jclass global_class(JNIEnv *env, const char *class_name) {
    local_ref<jclass> cls(env, env->FindClass(class_name));
    if (!cls) {
        env->ExceptionClear();
        return nullptr;
    }
    return static_cast<jclass>(env->NewGlobalRef(cls.get()));
}

bool find_map_fields(JNIEnv *env) {
    map_fields &f = map_storage;
    f.table = field(env, "java/util/HashMap", "table", "[Ljava/util/HashMap$Node;");
    f.size = field(env, "java/util/HashMap", "size", "I");
    f.mod_count = field(env, "java/util/HashMap", "modCount", "I");
    f.key = field(env, "java/util/HashMap$Node", "key", "Ljava/lang/Object;");
    f.value = field(env, "java/util/HashMap$Node", "value", "Ljava/lang/Object;");
    f.next = field(env, "java/util/HashMap$Node", "next", "Ljava/util/HashMap$Node;");
    f.head = field(env, "java/util/LinkedHashMap", "head", "Ljava/util/LinkedHashMap$Entry;");
    f.after = field(env, "java/util/LinkedHashMap$Entry", "after", "Ljava/util/LinkedHashMap$Entry;");
    // Tested before any global reference is made, so this return has nothing to release.
    if (f.table == nullptr || f.size == nullptr || f.mod_count == nullptr || f.key == nullptr ||
        f.value == nullptr || f.next == nullptr || f.head == nullptr || f.after == nullptr)
        return false;
    f.hash_map = global_class(env, "java/util/HashMap");
    f.linked_hash_map = global_class(env, "java/util/LinkedHashMap");
    if (f.hash_map != nullptr && f.linked_hash_map != nullptr) return true;
    // One of the two may exist without the other. The stale pointer left in the struct is never
    // handed out, because the state becomes no.
    if (f.hash_map != nullptr) env->DeleteGlobalRef(f.hash_map);
    if (f.linked_hash_map != nullptr) env->DeleteGlobalRef(f.linked_hash_map);
    return false;
}

bool find_box_fields(JNIEnv *env) {
    box_fields &f = box_storage;
    f.integer_value = field(env, "java/lang/Integer", "value", "I");
    f.double_value = field(env, "java/lang/Double", "value", "D");
    f.boolean_value = field(env, "java/lang/Boolean", "value", "Z");
    f.character_value = field(env, "java/lang/Character", "value", "C");
    return f.integer_value != nullptr && f.double_value != nullptr &&
           f.boolean_value != nullptr && f.character_value != nullptr;
}

template <typename Fields>
const Fields *decided(JNIEnv *env, std::atomic<found> &state, Fields &storage,
                      bool (*find)(JNIEnv *)) {
    // Pairs with the release store below: a thread that sees yes also sees the filled struct.
    found now = state.load(std::memory_order_acquire);
    if (now == found::not_yet) {
        if (env->ExceptionCheck()) return nullptr;  // undecided: no JNI call may follow
        std::lock_guard<std::mutex> lock(finding);
        // A thread that waited for the lock may find the matter decided. The mutex already orders
        // this read, so relaxed is enough.
        now = state.load(std::memory_order_relaxed);
        if (now == found::not_yet) {
            // A failure to look up (no such field, or no memory for it) is
            // final: the calls serve as well.
            now = find(env) ? found::yes : found::no;
            state.store(now, std::memory_order_release);
        }
    }
    return now == found::yes ? &storage : nullptr;
}

}  // namespace

const map_fields *hash_map_fields(JNIEnv *env) {
    return decided(env, maps_found, map_storage, find_map_fields);
}

const box_fields *value_fields(JNIEnv *env) {
    return decided(env, boxes_found, box_storage, find_box_fields);
}

}  // namespace kezpy

#endif
