/*
 * Builds Java objects through JNI and hands each back as a local reference, aborting as soon as a
 * call leaves an exception pending. The constructor looks up the frequently used classes and
 * Map.put once, and later calls rely on those cached references, so an instance works only on the
 * thread and within the local frame that created it. Other classes are found by name when needed.
 * Arrays of objects are filled element by element, and references made here for the elements are
 * released once stored.
 */
#include "java_values.h"

#include "java_check.h"

namespace kezpy_test {
namespace {

// The local references that the constructor keeps: 8 box classes and 8 others, from hash_map_ to
// int_array_. Caching another class needs a higher count.
constexpr jint class_count = 16;
constexpr const char *call_threw = "java_values: a JNI call threw";

// The box classes and the signatures of their valueOf, in the order of
// java_values::box_kind.
struct box_type {
    const char *class_name;
    const char *value_of;
};
// box() uses one index for both this table and boxes_, so a row out of step with box_kind would
// pair a value with another type's valueOf. The static_assert in the constructor catches a wrong
// number of rows, not a wrong order.
constexpr box_type box_types[] = {
    {"java/lang/Integer", "(I)Ljava/lang/Integer;"},
    {"java/lang/Long", "(J)Ljava/lang/Long;"},
    {"java/lang/Double", "(D)Ljava/lang/Double;"},
    {"java/lang/Float", "(F)Ljava/lang/Float;"},
    {"java/lang/Short", "(S)Ljava/lang/Short;"},
    {"java/lang/Byte", "(B)Ljava/lang/Byte;"},
    {"java/lang/Boolean", "(Z)Ljava/lang/Boolean;"},
    {"java/lang/Character", "(C)Ljava/lang/Character;"},
};

}  // namespace

java_values::java_values(JNIEnv *env) : env_(env) {
    // Room for the class references in the caller's frame.
    if (env->EnsureLocalCapacity(class_count) != 0) abort_with_java_exception(env, call_threw);
    auto find = [env](const char *name) {
        jclass cls = env->FindClass(name);
        if (cls == nullptr) abort_with_java_exception(env, call_threw);
        return cls;
    };
    static_assert(sizeof box_types / sizeof box_types[0] == box_kinds, "a table row for every box");
    for (int kind = 0; kind < box_kinds; ++kind) boxes_[kind] = find(box_types[kind].class_name);
    hash_map_ = find("java/util/HashMap");
    linked_hash_map_ = find("java/util/LinkedHashMap");
    tree_map_ = find("java/util/TreeMap");
    array_list_ = find("java/util/ArrayList");
    object_ = find("java/lang/Object");
    map_ = find("java/util/Map");
    double_array_ = find("[D");
    int_array_ = find("[I");
    // The ID comes from the Map interface, so put() can call it on every map class built here.
    put_ =
        env->GetMethodID(map_, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (put_ == nullptr) abort_with_java_exception(env, call_threw);
}

// The cached classes are local references, so this has to run on the constructing thread, before
// its frame is popped.
java_values::~java_values() {
    for (jclass cls : boxes_) env_->DeleteLocalRef(cls);
    for (jclass cls : {hash_map_, linked_hash_map_, tree_map_, array_list_, object_, map_,
                       double_array_, int_array_})
        env_->DeleteLocalRef(cls);
}

// Called with nullptr after calls whose own result is not inspected, such as
// SetObjectArrayElement, it serves only to test for a pending exception.
jobject java_values::checked(jobject result) const {
    return kezpy_test::checked(env_, result, call_threw);
}

// The caller has stored the value in the jvalue member that the signature reads: for double_box,
// argument.d and "(D)". valueOf may return a cached object, so integer(5) called twice gives two
// references to one Integer.
jobject java_values::box(box_kind kind, jvalue argument) {
    jmethodID value_of = env_->GetStaticMethodID(boxes_[kind], "valueOf", box_types[kind].value_of);
    checked(nullptr);
    return checked(env_->CallStaticObjectMethodA(boxes_[kind], value_of, &argument));
}

jobject java_values::make(jclass cls) {
    jmethodID constructor = env_->GetMethodID(cls, "<init>", "()V");
    checked(nullptr);
    return checked(env_->NewObject(cls, constructor));
}

// For classes without a cached reference; the class reference is dropped once the object exists,
// leaving the caller one new reference.
jobject java_values::make(const char *class_name) {
    auto cls = static_cast<jclass>(checked(env_->FindClass(class_name)));
    jobject made = make(cls);
    env_->DeleteLocalRef(cls);
    return made;
}

// The length is passed explicitly and nothing is re-encoded, so U+0000 does not end the string and
// lone surrogates survive.
jstring java_values::string(const std::u16string &units) {
    static_assert(sizeof(char16_t) == sizeof(jchar), "UTF-16 units");
    return static_cast<jstring>(checked(env_->NewString(
        reinterpret_cast<const jchar *>(units.data()), static_cast<jsize>(units.size()))));
}

// The array and element types are deduced from the two JNIEnv member pointers, so a mismatched
// pair does not compile.
jintArray java_values::ints(const std::vector<jint> &values) {
    return primitive_array(&JNIEnv::NewIntArray, &JNIEnv::SetIntArrayRegion, values.data(),
                           values.size());
}

jdoubleArray java_values::doubles(const std::vector<jdouble> &values) {
    return primitive_array(&JNIEnv::NewDoubleArray, &JNIEnv::SetDoubleArrayRegion, values.data(),
                           values.size());
}

jlongArray java_values::longs(const std::vector<jlong> &values) {
    return primitive_array(&JNIEnv::NewLongArray, &JNIEnv::SetLongArrayRegion, values.data(),
                           values.size());
}

jbooleanArray java_values::booleans(const std::vector<jboolean> &values) {
    return primitive_array(&JNIEnv::NewBooleanArray, &JNIEnv::SetBooleanArrayRegion, values.data(),
                           values.size());
}

jcharArray java_values::chars(const std::u16string &units) {
    static_assert(sizeof(char16_t) == sizeof(jchar), "UTF-16 units");
    return primitive_array(&JNIEnv::NewCharArray, &JNIEnv::SetCharArrayRegion,
                           reinterpret_cast<const jchar *>(units.data()), units.size());
}

jobjectArray java_values::int_matrix(const std::vector<std::optional<std::vector<jint>>> &rows) {
    return array_of(int_array_, rows, [this](const std::vector<jint> &row) { return ints(row); });
}

jobjectArray java_values::double_matrix(
    const std::vector<std::optional<std::vector<jdouble>>> &rows) {
    return array_of(double_array_, rows,
                    [this](const std::vector<jdouble> &row) { return doubles(row); });
}

// The references in `elements` stay the caller's, and a null one gives a null element. An element
// that is not an instance of the class makes the store throw ArrayStoreException, which aborts.
jobjectArray java_values::objects(const char *element_class, const std::vector<jobject> &elements) {
    jclass cls = static_cast<jclass>(checked(env_->FindClass(element_class)));
    auto array = static_cast<jobjectArray>(
        checked(env_->NewObjectArray(static_cast<jsize>(elements.size()), cls, nullptr)));
    env_->DeleteLocalRef(cls);
    for (size_t i = 0; i < elements.size(); ++i) {
        env_->SetObjectArrayElement(array, static_cast<jsize>(i), elements[i]);
        checked(nullptr);
    }
    return array;
}

jobjectArray java_values::boxed_doubles(const std::vector<jdouble> &values) {
    auto array = static_cast<jobjectArray>(checked(
        env_->NewObjectArray(static_cast<jsize>(values.size()), boxes_[double_box], nullptr)));
    for (size_t i = 0; i < values.size(); ++i) {
        jobject boxed = double_value(values[i]);
        env_->SetObjectArrayElement(array, static_cast<jsize>(i), boxed);
        checked(nullptr);
        // The array now keeps the object alive, so the loop needs just one extra local reference
        // at a time, however many values there are.
        env_->DeleteLocalRef(boxed);
    }
    return array;
}

jobjectArray java_values::boxed_double_matrix(
    const std::vector<std::optional<std::vector<jdouble>>> &rows) {
    auto row_class = static_cast<jclass>(checked(env_->FindClass("[Ljava/lang/Double;")));
    jobjectArray matrix = array_of(
        row_class, rows, [this](const std::vector<jdouble> &row) { return boxed_doubles(row); });
    env_->DeleteLocalRef(row_class);
    return matrix;
}

jobjectArray java_values::strings(const std::vector<std::optional<std::u16string>> &texts) {
    auto string_class = static_cast<jclass>(checked(env_->FindClass("java/lang/String")));
    jobjectArray array =
        array_of(string_class, texts, [this](const std::u16string &text) { return string(text); });
    env_->DeleteLocalRef(string_class);
    return array;
}

jobject java_values::hash_map() { return make(hash_map_); }
jobject java_values::linked_hash_map() { return make(linked_hash_map_); }
jobject java_values::tree_map() { return make(tree_map_); }
jobject java_values::hashtable() { return make("java/util/Hashtable"); }
jobject java_values::concurrent_hash_map() {
    return make("java/util/concurrent/ConcurrentHashMap");
}
jobject java_values::array_list() { return make(array_list_); }
jobject java_values::object() { return make(object_); }

void java_values::put(jobject map, jobject key, jobject value) {
    // Map.put returns the value formerly under the key, or null if there was none: after put(k,
    // 1), put(k, 2) returns a reference to the 1. Without the delete, repeated overwriting would
    // pile up references in the frame. `key` and `value` remain the caller's to release.
    jobject previous = checked(env_->CallObjectMethod(map, put_, key, value));
    if (previous != nullptr) env_->DeleteLocalRef(previous);
}

}  // namespace kezpy_test
