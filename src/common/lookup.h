// Class and method lookups. Every lookup of the library goes through these
// two helpers, so how lookups are made is decided here.
#ifndef KEZPY_COMMON_LOOKUP_H
#define KEZPY_COMMON_LOOKUP_H

#include <jni.h>

namespace kezpy {

// A class reference from find_class; deletes it when it goes.
class class_ref {
public:
    class_ref(JNIEnv *env, jclass cls) noexcept : env_(env), class_(cls) {}
    class_ref(const class_ref &) = delete;
    class_ref &operator=(const class_ref &) = delete;
    class_ref(class_ref &&other) noexcept : env_(other.env_), class_(other.class_) {
        other.class_ = nullptr;
    }
    ~class_ref() {
        if (class_ != nullptr) env_->DeleteLocalRef(class_);
    }
    jclass get() const noexcept { return class_; }
    explicit operator bool() const noexcept { return class_ != nullptr; }

private:
    JNIEnv *env_;
    jclass class_;
};

// FindClass of a slash-separated name; null with NoClassDefFoundError pending.
class_ref find_class(JNIEnv *env, const char *name);

// GetMethodID; null with NoSuchMethodError pending. `cls` may be null (a
// failed find_class), which gives null with the exception already pending.
jmethodID method_id(JNIEnv *env, jclass cls, const char *name, const char *signature);

}  // namespace kezpy

#endif
