// Class and method lookups. Every lookup of the library goes through these
// two helpers, so how lookups are made is decided here.
//
// By default every call looks up anew (FindClass, GetMethodID). Built with
// KEZPY_CACHE_LOOKUPS, the helpers keep, for the life of the process, global
// references to the java.* classes (and arrays of them or of primitives) that
// find_class is asked for, and the method ids that method_id finds on java.*
// classes; they are made at first use, never when the library is loaded.
// Such classes come from the JVM's bootstrap or platform loader and are never
// unloaded, so results are the same; only speed changes.
#ifndef KEZPY_COMMON_LOOKUP_H
#define KEZPY_COMMON_LOOKUP_H

#include <jni.h>

namespace kezpy {

// A class from find_class: a local reference that it deletes when it goes, or
// a cached global reference that it leaves alone.
class class_ref {
public:
    class_ref(JNIEnv *env, jclass cls, bool owned) noexcept : env_(env), class_(cls), owned_(owned) {}
    class_ref(const class_ref &) = delete;
    class_ref &operator=(const class_ref &) = delete;
    class_ref(class_ref &&other) noexcept
        : env_(other.env_), class_(other.class_), owned_(other.owned_) {
        other.class_ = nullptr;
    }
    ~class_ref() {
        if (owned_ && class_ != nullptr) env_->DeleteLocalRef(class_);
    }
    jclass get() const noexcept { return class_; }
    explicit operator bool() const noexcept { return class_ != nullptr; }

private:
    JNIEnv *env_;
    jclass class_;
    bool owned_;
};

// FindClass of a slash-separated name; null with NoClassDefFoundError pending.
// `name` must have static storage (a literal): the cache keys on it.
class_ref find_class(JNIEnv *env, const char *name);

// GetMethodID; null with NoSuchMethodError pending. `cls` may be null (a
// failed find_class), which gives null with the exception already pending.
// `name` and `signature` must have static storage (literals).
jmethodID method_id(JNIEnv *env, jclass cls, const char *name, const char *signature);

}  // namespace kezpy

#endif
