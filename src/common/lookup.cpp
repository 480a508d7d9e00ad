#include "lookup.h"

#ifdef KEZPY_CACHE_LOOKUPS
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#endif

namespace kezpy {

#ifndef KEZPY_CACHE_LOOKUPS

class_ref find_class(JNIEnv *env, const char *name) {
    jclass cls = env->FindClass(name);
    if (env->ExceptionCheck()) cls = nullptr;
    return class_ref(env, cls, true);
}

jmethodID method_id(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    if (cls == nullptr) return nullptr;
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (env->ExceptionCheck()) return nullptr;
    return method;
}

#else

namespace {

// Open-addressed tables of immutable entries, published with release stores
// and read without a lock; insertions take a mutex. Entries live as long as
// the process.
constexpr std::size_t slot_count = 128;

struct class_entry {
    const char *name;
    jclass cls;  // global
};

struct method_entry {
    jclass cls;  // global
    const char *name;
    const char *signature;
    jmethodID method;
};

std::atomic<class_entry *> class_slots[slot_count];
std::atomic<method_entry *> method_slots[slot_count];
std::mutex insert_mutex;

std::size_t slot_of(const void *a, const void *b = nullptr) {
    auto bits = reinterpret_cast<std::uintptr_t>(a) ^ (reinterpret_cast<std::uintptr_t>(b) << 1);
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 57) % slot_count;
}

// Slash- or dot-separated: a java.* class, or an array of primitives or of
// java.* classes. Only such classes are kept.
bool is_java_class_name(const char *name) {
    bool array = *name == '[';
    while (*name == '[') ++name;
    if (array && name[0] != '\0' && name[1] == '\0')
        return std::strchr("ZBCSIJFD", name[0]) != nullptr;
    if (array && *name == 'L') ++name;
    return std::strncmp(name, "java/", 5) == 0 || std::strncmp(name, "java.", 5) == 0;
}

class_entry *cached_class(const char *name) {
    for (std::size_t i = 0, slot = slot_of(name); i < slot_count; ++i, slot = (slot + 1) % slot_count) {
        class_entry *entry = class_slots[slot].load(std::memory_order_acquire);
        if (entry == nullptr) return nullptr;
        if (entry->name == name) return entry;
    }
    return nullptr;
}

method_entry *cached_method(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    for (std::size_t i = 0, slot = slot_of(name, signature); i < slot_count;
         ++i, slot = (slot + 1) % slot_count) {
        method_entry *entry = method_slots[slot].load(std::memory_order_acquire);
        if (entry == nullptr) return nullptr;
        if (entry->name == name && entry->signature == signature &&
            (entry->cls == cls || env->IsSameObject(entry->cls, cls)))
            return entry;
    }
    return nullptr;
}

template <typename Entry>
bool publish(std::atomic<Entry *> *slots, std::size_t first, Entry *entry) {
    for (std::size_t i = 0, slot = first; i < slot_count; ++i, slot = (slot + 1) % slot_count) {
        if (slots[slot].load(std::memory_order_relaxed) == nullptr) {
            slots[slot].store(entry, std::memory_order_release);
            return true;
        }
    }
    return false;  // full: the lookup is simply not kept
}

// Whether `cls` is a java.* class (or an array of such or of primitives),
// asked of the class itself. Runs only when a method lookup is not cached yet.
bool is_java_class(JNIEnv *env, jclass cls) {
    class_ref class_class = find_class(env, "java/lang/Class");
    if (!class_class) return false;
    // Not method_id: that would ask this same question about Class itself.
    jmethodID get_name = env->GetMethodID(class_class.get(), "getName", "()Ljava/lang/String;");
    if (env->ExceptionCheck()) return false;
    auto name = static_cast<jstring>(env->CallObjectMethod(cls, get_name));
    if (env->ExceptionCheck() || name == nullptr) return false;
    // Enough of the name to tell: "java.", "[D", "[[Ljava.", ...
    constexpr jsize prefix_units = 31;
    jchar units[prefix_units];
    jsize length = env->GetStringLength(name);
    jsize prefix = length < prefix_units ? length : prefix_units;
    env->GetStringRegion(name, 0, prefix, units);
    env->DeleteLocalRef(name);
    if (env->ExceptionCheck()) return false;
    char text[prefix_units + 1] = {};
    for (jsize i = 0; i < prefix; ++i) text[i] = units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
    return is_java_class_name(text);
}

}  // namespace

class_ref find_class(JNIEnv *env, const char *name) {
    if (class_entry *entry = cached_class(name)) return class_ref(env, entry->cls, false);
    jclass cls = env->FindClass(name);
    if (env->ExceptionCheck()) return class_ref(env, nullptr, true);
    if (!is_java_class_name(name)) return class_ref(env, cls, true);

    std::lock_guard<std::mutex> lock(insert_mutex);
    if (class_entry *entry = cached_class(name)) {
        env->DeleteLocalRef(cls);
        return class_ref(env, entry->cls, false);
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr) return class_ref(env, cls, true);
    auto *entry = new class_entry{name, global};
    if (!publish(class_slots, slot_of(name), entry)) {
        env->DeleteGlobalRef(global);
        delete entry;
        return class_ref(env, cls, true);
    }
    env->DeleteLocalRef(cls);
    return class_ref(env, global, false);
}

jmethodID method_id(JNIEnv *env, jclass cls, const char *name, const char *signature) {
    if (cls == nullptr) return nullptr;
    if (method_entry *entry = cached_method(env, cls, name, signature)) return entry->method;
    jmethodID method = env->GetMethodID(cls, name, signature);
    if (env->ExceptionCheck()) return nullptr;
    if (!is_java_class(env, cls)) return env->ExceptionCheck() ? nullptr : method;

    std::lock_guard<std::mutex> lock(insert_mutex);
    if (cached_method(env, cls, name, signature) != nullptr) return method;
    auto global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr) return method;
    auto *entry = new method_entry{global, name, signature, method};
    if (!publish(method_slots, slot_of(name, signature), entry)) {
        env->DeleteGlobalRef(global);
        delete entry;
    }
    return method;
}

#endif

}  // namespace kezpy
