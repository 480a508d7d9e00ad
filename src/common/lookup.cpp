/*
 * Turns the enumerators of lookup.h into JNI class references and method ids, using two constant
 * tables indexed by enumerator value. Both builds send method lookups through look_up, which picks
 * the static or the instance JNI call. Without the cache, find_class and method_id ask the JVM on
 * each call and report failure as null with the exception left pending. With it, fill_lookup_table
 * resolves the classes, then the methods on them, and publishes the finished table through an
 * atomic pointer.
 */
#include "lookup.h"

#ifdef KEZPY_CACHE_LOOKUPS
#include <mutex>
#endif

namespace kezpy {

namespace {

// By java_class.
constexpr const char *class_names[] = {
    "java/lang/Object",
    "java/lang/Class",
    "java/lang/String",
    "java/lang/Integer",
    "java/lang/Long",
    "java/lang/Double",
    "java/lang/Boolean",
    "java/lang/Character",
    "java/util/Map",
    "java/util/Set",
    "java/util/Iterator",
    "java/util/Map$Entry",
    "java/util/HashMap",
    "java/util/IdentityHashMap",
    "[D",
    "[I",
    "[[D",
    "[[I",
    "[Ljava/lang/Double;",
};

// `declaring` is read only when the cached table is filled; the default build looks the method up
// on the class its caller passes.
struct method_name {
    java_class declaring;
    const char *name;
    const char *signature;
    bool is_static = false;  // looked up with GetStaticMethodID
};

// By java_method.
constexpr method_name method_names[] = {
    {java_class::lang_object, "getClass", "()Ljava/lang/Class;"},
    {java_class::lang_class, "getName", "()Ljava/lang/String;"},
    {java_class::util_map, "entrySet", "()Ljava/util/Set;"},
    {java_class::util_set, "iterator", "()Ljava/util/Iterator;"},
    {java_class::util_iterator, "hasNext", "()Z"},
    {java_class::util_iterator, "next", "()Ljava/lang/Object;"},
    {java_class::util_map_entry, "getKey", "()Ljava/lang/Object;"},
    {java_class::util_map_entry, "getValue", "()Ljava/lang/Object;"},
    {java_class::lang_integer, "intValue", "()I"},
    {java_class::lang_double, "doubleValue", "()D"},
    {java_class::lang_boolean, "booleanValue", "()Z"},
    {java_class::lang_character, "charValue", "()C"},
    {java_class::util_hash_map, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"},
    {java_class::util_hash_map, "<init>", "(I)V"},
    {java_class::lang_long, "valueOf", "(J)Ljava/lang/Long;", true},
    {java_class::lang_double, "valueOf", "(D)Ljava/lang/Double;", true},
    {java_class::lang_boolean, "valueOf", "(Z)Ljava/lang/Boolean;", true},
};

}  // namespace

// One name for every enumerator: a class or method added to lookup.h needs
// its name here too.
static_assert(sizeof class_names / sizeof class_names[0] == class_count);
// Only the count is checked here. Rows must also stand in enumerator order, because they are found
// by position: map_entry_set has the value 2 and so takes row 2, "entrySet".
static_assert(sizeof method_names / sizeof method_names[0] == method_count);

const char *class_name(java_class which) noexcept { return class_names[static_cast<int>(which)]; }

namespace {

jmethodID look_up(JNIEnv *env, jclass on, const method_name &method) {
    return method.is_static ? env->GetStaticMethodID(on, method.name, method.signature)
                            : env->GetMethodID(on, method.name, method.signature);
}

}  // namespace

#ifndef KEZPY_CACHE_LOOKUPS

class_ref find_class(JNIEnv *env, java_class which) {
    jclass cls = env->FindClass(class_name(which));
    if (env->ExceptionCheck()) cls = nullptr;
    return class_ref(env, cls);
}

jmethodID method_id(JNIEnv *env, java_method which, jclass on) {
    // A null class means that find_class failed with its exception pending, and JNI allows no
    // method lookup in that state.
    if (on == nullptr) return nullptr;
    const method_name &method = method_names[static_cast<int>(which)];
    jmethodID id = look_up(env, on, method);
    if (env->ExceptionCheck()) return nullptr;
    return id;
}

#else

std::atomic<const lookup_table *> filled_lookup_table{nullptr};

namespace {

lookup_table table_storage;  // written once, under fill_mutex, before it is published
std::mutex fill_mutex;

// `made` counts the leading slots that are filled: a failure at class 3 passes 3 and releases
// slots 0 to 2. Method ids are not references and need no release.
void forget_classes(JNIEnv *env, int made) {
    for (int i = 0; i < made; ++i) {
        env->DeleteGlobalRef(table_storage.classes[i]);
        table_storage.classes[i] = nullptr;
    }
}

}  // namespace

const lookup_table *fill_lookup_table(JNIEnv *env) {
    std::lock_guard<std::mutex> lock(fill_mutex);
    // Checked again under the lock: a thread that waited here while another filled the table must
    // take that table, not create a second set of global references.
    if (const lookup_table *table = filled_lookup_table.load(std::memory_order_acquire))
        return table;
    for (int i = 0; i < class_count; ++i) {
        jclass local = env->FindClass(class_names[i]);
        jclass global =
            env->ExceptionCheck() ? nullptr : static_cast<jclass>(env->NewGlobalRef(local));
        if (local != nullptr) env->DeleteLocalRef(local);
        if (global == nullptr) {
            // NewGlobalRef gives null without an exception when memory runs out.
            if (!env->ExceptionCheck()) {
                jclass error = env->FindClass("java/lang/OutOfMemoryError");
                if (error != nullptr) {
                    env->ThrowNew(error, "no global reference for a lookup");
                    env->DeleteLocalRef(error);
                }
            }
            forget_classes(env, i);
            return nullptr;
        }
        table_storage.classes[i] = global;
    }
    // Needs the classes complete, since each method is looked up on its declaring class's slot.
    for (int i = 0; i < method_count; ++i) {
        const method_name &method = method_names[i];
        jmethodID id =
            look_up(env, table_storage.classes[static_cast<int>(method.declaring)], method);
        if (env->ExceptionCheck()) {
            forget_classes(env, class_count);
            return nullptr;
        }
        table_storage.methods[i] = id;
    }
    // Comes last: the release store pairs with the acquire loads, so a thread that sees the
    // pointer also sees every slot written before it.
    filled_lookup_table.store(&table_storage, std::memory_order_release);
    return &table_storage;
}

#endif

}  // namespace kezpy
