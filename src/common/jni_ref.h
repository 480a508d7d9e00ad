// Owners of JNI resources: local references, local frames, string chars and
// primitive array elements held in place, and the element copies of int and
// double arrays. Each owner releases what it holds in its destructor; all of
// these releases are allowed while a Java exception is pending.
#ifndef KEZPY_COMMON_JNI_REF_H
#define KEZPY_COMMON_JNI_REF_H

#include <jni.h>

namespace kezpy {

// One JNI local reference (or null), deleted when the owner goes.
template <typename T = jobject>
class local_ref {
public:
    local_ref(JNIEnv *env, T ref) noexcept : env_(env), ref_(ref) {}
    local_ref(const local_ref &) = delete;
    local_ref &operator=(const local_ref &) = delete;
    ~local_ref() {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
    }
    T get() const noexcept { return ref_; }
    explicit operator bool() const noexcept { return ref_ != nullptr; }
    // Deletes the reference held and holds `ref` instead.
    void reset(T ref) noexcept {
        if (ref_ != nullptr) env_->DeleteLocalRef(ref_);
        ref_ = ref;
    }
    // Gives the reference to the caller, who deletes it.
    T release() noexcept {
        T ref = ref_;
        ref_ = nullptr;
        return ref;
    }

private:
    JNIEnv *env_;
    T ref_;
};

// A local frame: every local reference made while it lives is deleted when it
// goes, so a loop over entries holds a constant number of references. pop()
// ends it early and hands one reference on to the outer frame.
class local_frame {
public:
    local_frame(JNIEnv *env, jint capacity) noexcept
        : env_(env), pushed_(env->PushLocalFrame(capacity) == 0) {}
    local_frame(const local_frame &) = delete;
    local_frame &operator=(const local_frame &) = delete;
    ~local_frame() {
        if (pushed_) env_->PopLocalFrame(nullptr);
    }
    // False when the frame could not be made (an OutOfMemoryError is pending).
    bool pushed() const noexcept { return pushed_; }
    // Pops the frame (pushed, not popped yet) and returns `result`, made in
    // it, as a local reference of the outer frame; everything else made in
    // the frame is deleted. Null stays null.
    jobject pop(jobject result) noexcept {
        pushed_ = false;
        return env_->PopLocalFrame(result);
    }

private:
    JNIEnv *env_;
    bool pushed_;
};

// The UTF-16 chars of a string, from GetStringChars, released when it goes.
class string_chars {
public:
    string_chars(JNIEnv *env, jstring string) noexcept
        : env_(env), string_(string), chars_(env->GetStringChars(string, nullptr)) {}
    string_chars(const string_chars &) = delete;
    string_chars &operator=(const string_chars &) = delete;
    ~string_chars() {
        if (chars_ != nullptr) env_->ReleaseStringChars(string_, chars_);
    }
    const jchar *get() const noexcept { return chars_; }

private:
    JNIEnv *env_;
    jstring string_;
    const jchar *chars_;
};

template <typename Array>
struct array_access;

template <>
struct array_access<jdoubleArray> {
    using element = jdouble;
    static void get_region(JNIEnv *env, jdoubleArray array, jsize start, jsize length,
                           element *into) {
        env->GetDoubleArrayRegion(array, start, length, into);
    }
};

template <>
struct array_access<jintArray> {
    using element = jint;
    static void get_region(JNIEnv *env, jintArray array, jsize start, jsize length, element *into) {
        env->GetIntArrayRegion(array, start, length, into);
    }
};

// A primitive array's elements in place, from GetPrimitiveArrayCritical,
// released with `release_mode` when the owner goes: JNI_ABORT (the default)
// for elements only read, 0 for elements written. While it holds them, no
// other JNI call may be made on the thread, and nothing may wait for another
// Java thread: the collector may wait for the release.
template <typename Element>
class critical_elements {
public:
    critical_elements(JNIEnv *env, jarray array, jint release_mode = JNI_ABORT) noexcept
        : env_(env), array_(array), mode_(release_mode),
          elements_(static_cast<Element *>(env->GetPrimitiveArrayCritical(array, nullptr))) {}
    critical_elements(const critical_elements &) = delete;
    critical_elements &operator=(const critical_elements &) = delete;
    ~critical_elements() {
        if (elements_ != nullptr) env_->ReleasePrimitiveArrayCritical(array_, elements_, mode_);
    }
    // Null when the JVM could not provide them (an exception may be pending).
    const Element *get() const noexcept { return elements_; }
    // The same, to write into; only for an owner released with mode 0.
    Element *data() noexcept { return elements_; }

private:
    JNIEnv *env_;
    jarray array_;
    jint mode_;
    Element *elements_;
};

}  // namespace kezpy

#endif
