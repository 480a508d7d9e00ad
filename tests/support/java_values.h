// Java values made through JNI for tests, without the library: boxed numbers,
// strings from UTF-16 units, primitive arrays and matrices, maps. Every value
// is a new local reference of the calling thread; any Java exception aborts
// the test process (these calls are not what is tested).
#ifndef KEZPY_TESTS_JAVA_VALUES_H
#define KEZPY_TESTS_JAVA_VALUES_H

#include <jni.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kezpy_test {

class java_values {
public:
    // Looks up the classes it needs at once, as local references of the
    // current frame, so it must not outlive that frame.
    explicit java_values(JNIEnv *env);
    ~java_values();
    java_values(const java_values &) = delete;
    java_values &operator=(const java_values &) = delete;

    // Integer.valueOf(value) and the like.
    jobject integer(jint value) { return box<&jvalue::i>(integer_box, value); }
    jobject long_value(jlong value) { return box<&jvalue::j>(long_box, value); }
    jobject double_value(jdouble value) { return box<&jvalue::d>(double_box, value); }
    jobject float_value(jfloat value) { return box<&jvalue::f>(float_box, value); }
    jobject short_value(jshort value) { return box<&jvalue::s>(short_box, value); }
    jobject byte_value(jbyte value) { return box<&jvalue::b>(byte_box, value); }
    jobject boolean(bool value) {
        return box<&jvalue::z>(boolean_box, value ? JNI_TRUE : JNI_FALSE);
    }
    jobject character(jchar value) { return box<&jvalue::c>(character_box, value); }
    jstring string(const std::u16string &units);

    jintArray ints(const std::vector<jint> &values);
    jdoubleArray doubles(const std::vector<jdouble> &values);
    jlongArray longs(const std::vector<jlong> &values);
    jbooleanArray booleans(const std::vector<jboolean> &values);
    jcharArray chars(const std::u16string &units);
    // int[][] / double[][]; an empty optional is a null row.
    jobjectArray int_matrix(const std::vector<std::optional<std::vector<jint>>> &rows);
    jobjectArray double_matrix(const std::vector<std::optional<std::vector<jdouble>>> &rows);
    // Double[] of the values, and Double[][] of such rows (an empty optional
    // is a null row).
    jobjectArray boxed_doubles(const std::vector<jdouble> &values);
    jobjectArray boxed_double_matrix(const std::vector<std::optional<std::vector<jdouble>>> &rows);
    // String[] of the texts, as UTF-16 units (an empty optional is a null
    // element).
    jobjectArray strings(const std::vector<std::optional<std::u16string>> &texts);
    // An array of `element_class` ("java/lang/String", ...) holding `elements`.
    jobjectArray objects(const char *element_class, const std::vector<jobject> &elements);

    jobject hash_map();
    jobject linked_hash_map();
    jobject tree_map();
    jobject hashtable();
    jobject concurrent_hash_map();
    jobject array_list();
    jobject object();
    // map.put(key, value); the previous value's reference is deleted.
    void put(jobject map, jobject key, jobject value);

private:
    // The box classes, in the order of their table in java_values.cpp.
    enum box_kind {
        integer_box,
        long_box,
        double_box,
        float_box,
        short_box,
        byte_box,
        boolean_box,
        character_box,
        box_kinds
    };

    jobject checked(jobject result) const;
    // valueOf(value) of the box class `kind`, `value` passed in the jvalue
    // member `field`.
    template <auto field, typename T>
    jobject box(box_kind kind, T value) {
        jvalue argument;
        argument.*field = value;
        return box(kind, argument);
    }
    jobject box(box_kind kind, jvalue argument);
    jobject make(jclass cls);
    // A new object of the class named, made by its no-argument constructor.
    jobject make(const char *class_name);
    // A new primitive array holding `count` elements from `elements`.
    template <typename Array, typename Element>
    Array primitive_array(Array (JNIEnv::*make_array)(jsize),
                          void (JNIEnv::*set_region)(Array, jsize, jsize, const Element *),
                          const Element *elements, std::size_t count) {
        auto array = static_cast<Array>(checked((env_->*make_array)(static_cast<jsize>(count))));
        (env_->*set_region)(array, 0, static_cast<jsize>(count), elements);
        return static_cast<Array>(checked(array));
    }
    // An array of `element_class` holding what `make_element` makes of each
    // element (an empty optional is a null element).
    template <typename Element, typename MakeElement>
    jobjectArray array_of(jclass element_class, const std::vector<std::optional<Element>> &elements,
                          MakeElement make_element) {
        auto array = static_cast<jobjectArray>(checked(
            env_->NewObjectArray(static_cast<jsize>(elements.size()), element_class, nullptr)));
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (!elements[i]) continue;
            jobject element = make_element(*elements[i]);
            env_->SetObjectArrayElement(array, static_cast<jsize>(i), element);
            checked(nullptr);
            env_->DeleteLocalRef(element);
        }
        return array;
    }

    JNIEnv *env_;
    jclass boxes_[box_kinds];
    jclass hash_map_, linked_hash_map_, tree_map_, array_list_, object_, map_;
    jclass double_array_, int_array_;
    jmethodID put_;
};

}  // namespace kezpy_test

#endif
