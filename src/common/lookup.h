// Class and method lookups. The classes and methods the library uses are a
// small set known when it is built; each is named once, in lookup.cpp, and
// the converters ask for them by these enumerators. How lookups are made is
// decided here, and the call sites read the same in both builds:
//
// By default every call looks up anew: find_class calls FindClass and gives a
// local reference that the caller's class_ref deletes; method_id calls
// GetMethodID on the class it is given (the declaring class, or one that
// inherits the method, such as a value's own class), or GetStaticMethodID for
// the static methods, which are called on their declaring class.
//
// Built with KEZPY_CACHE_LOOKUPS, the whole table (a global reference to
// every class, every method id) is filled once per process, at the first
// lookup, never when the library is loaded; later lookups read it without a
// lock. find_class then gives the table's global reference, borrowed, and
// method_id ignores the class it is given. Every class of the table comes
// from the JVM's bootstrap loader or is an array of primitives or of such a
// class, and such classes are never unloaded, so results are the same as the
// default build's; only speed changes. The table holds class_count global
// references for the life of the process.
#ifndef KEZPY_COMMON_LOOKUP_H
#define KEZPY_COMMON_LOOKUP_H

#include <jni.h>

#ifdef KEZPY_CACHE_LOOKUPS
#include <atomic>
#else
#include "jni_ref.h"
#endif

namespace kezpy {

enum class java_class : unsigned char {
    lang_object,
    lang_class,
    lang_string,
    lang_integer,
    lang_long,
    lang_double,
    lang_boolean,
    lang_character,
    util_map,
    util_set,
    util_iterator,
    util_map_entry,
    util_hash_map,
    util_identity_hash_map,
    double_array,        // double[]
    int_array,           // int[]
    double_matrix,       // double[][]
    int_matrix,          // int[][]
    boxed_double_array,  // Double[]
};
constexpr int class_count = static_cast<int>(java_class::boxed_double_array) + 1;

enum class java_method : unsigned char {
    object_get_class,
    class_get_name,
    map_entry_set,
    set_iterator,
    iterator_has_next,
    iterator_next,
    map_entry_get_key,
    map_entry_get_value,
    integer_int_value,
    double_double_value,
    boolean_boolean_value,
    character_char_value,
    hash_map_put,
    hash_map_new_sized,  // HashMap(int)
    long_value_of,       // static Long.valueOf(long)
    double_value_of,     // static Double.valueOf(double)
    boolean_value_of,    // static Boolean.valueOf(boolean)
};
constexpr int method_count = static_cast<int>(java_method::boolean_value_of) + 1;

// The class's name as FindClass takes it ("java/lang/Integer", "[D").
const char *class_name(java_class which) noexcept;

#ifndef KEZPY_CACHE_LOOKUPS

// A class from find_class: a local reference, deleted when it goes.
using class_ref = local_ref<jclass>;

// FindClass; null with the JVM's exception (NoClassDefFoundError,
// OutOfMemoryError) pending when it fails.
class_ref find_class(JNIEnv *env, java_class which);

// GetMethodID (GetStaticMethodID for a static method) on `on`; null with
// NoSuchMethodError pending. `on` may be null (a failed find_class), which
// gives null with the exception already pending.
jmethodID method_id(JNIEnv *env, java_method which, jclass on);

// The class that method_id looks the methods of `object` up on: its own
// (GetObjectClass, a local reference of the caller's frame).
inline jclass lookup_class_of(JNIEnv *env, jobject object) { return env->GetObjectClass(object); }

#else

// A class of the table: a global reference that lives as long as the
// process, borrowed.
class class_ref {
public:
    explicit class_ref(jclass cls) noexcept : class_(cls) {}
    jclass get() const noexcept { return class_; }
    explicit operator bool() const noexcept { return class_ != nullptr; }

private:
    jclass class_;
};

struct lookup_table {
    jclass classes[class_count];  // global references
    jmethodID methods[method_count];
};

// The table once it is filled, else null.
extern std::atomic<const lookup_table *> filled_lookup_table;

// Fills the table, once per process (the first caller fills it while the
// others wait); null with the JVM's exception pending when a lookup fails,
// and then a later call tries again.
const lookup_table *fill_lookup_table(JNIEnv *env);

inline const lookup_table *lookups(JNIEnv *env) {
    const lookup_table *table = filled_lookup_table.load(std::memory_order_acquire);
    return table != nullptr ? table : fill_lookup_table(env);
}

// The table's class; null with an exception pending when the table cannot be
// filled.
inline class_ref find_class(JNIEnv *env, java_class which) {
    const lookup_table *table = lookups(env);
    return class_ref(table != nullptr ? table->classes[static_cast<int>(which)] : nullptr);
}

// The table's method id (`on` is not needed); null with an exception pending
// when the table cannot be filled.
inline jmethodID method_id(JNIEnv *env, java_method which, jclass on) {
    (void)on;
    const lookup_table *table = lookups(env);
    return table != nullptr ? table->methods[static_cast<int>(which)] : nullptr;
}

// The table's ids need no class to look methods up on.
inline jclass lookup_class_of(JNIEnv *, jobject) { return nullptr; }

#endif

}  // namespace kezpy

#endif
