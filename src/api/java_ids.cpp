/*
 * Looks up JNI classes, fields and methods once and shares them between threads through one static
 * table. A call to ids answers from an atomic pointer without locking once the table is ready;
 * before that it takes a mutex, fills this table and then the value, callback and array ids, and
 * publishes the pointer only if all of that succeeded. After a failure the pointer stays null, so
 * the next call starts the fill again.
 */
#include "java_ids.h"

#include <atomic>
#include <mutex>

#include "../common/jni_ref.h"
#include "arrays.h"
#include "callbacks.h"
#include "values.h"

namespace {

std::atomic<const kezpy::api::java_ids *> filled{nullptr};
std::mutex filling;
// Written only while `filling` is held and before `filled` points to it; from then on it is read
// without a lock and must not change.
kezpy::api::java_ids table;

jfieldID long_field(JNIEnv *env, const char *class_name, const char *field) {
    kezpy::local_ref<jclass> cls(env, env->FindClass(class_name));
    if (!cls) return nullptr;
    return env->GetFieldID(cls.get(), field, "J");
}

jclass global_class(JNIEnv *env, const char *class_name) {
    jclass made = nullptr;
    return kezpy::api::global_class(env, class_name, &made) ? made : nullptr;
}

// Fills `table`; false with an exception pending. The global references of a
// failed attempt are deleted.
bool fill_own(JNIEnv *env) {
    table.state_pointer = long_field(env, "ulvo/kez/python/PythonObject$State", "pointer");
    if (table.state_pointer == nullptr) return false;
    table.state_generation = long_field(env, "ulvo/kez/python/PythonObject$State", "generation");
    if (table.state_generation == nullptr) return false;
    table.python_object = global_class(env, "ulvo/kez/python/PythonObject");
    if (table.python_object == nullptr) return false;
    table.object_state =
        env->GetFieldID(table.python_object, "state", "Lulvo/kez/python/PythonObject$State;");
    table.python_object_wrap =
        env->GetStaticMethodID(table.python_object, "wrap", "(JJ)Lulvo/kez/python/PythonObject;");
    if (table.object_state == nullptr || table.python_object_wrap == nullptr) {
        env->DeleteGlobalRef(table.python_object);
        table.python_object = nullptr;
        return false;
    }
    table.python_exception = global_class(env, "ulvo/kez/python/PythonException");
    if (table.python_exception == nullptr) return false;
    table.python_exception_new =
        env->GetMethodID(table.python_exception, "<init>",
                         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V");
    // Nested so that a missing constructor and a missing ConversionException both reach the same
    // clean-up below.
    if (table.python_exception_new != nullptr) {
        table.conversion_exception = global_class(env, "ulvo/kez/python/ConversionException");
        if (table.conversion_exception != nullptr) return true;
    }
    env->DeleteGlobalRef(table.python_exception);
    table.python_exception = nullptr;
    return false;
}

bool fill(JNIEnv *env) {
    // Stops at the first step that fails, so no later lookup runs with that step's exception
    // pending.
    return fill_own(env) && kezpy::api::fill_value_ids(env) && kezpy::api::fill_callback_ids(env) &&
           kezpy::api::fill_array_ids(env);
}

}  // namespace

bool kezpy::api::global_class(JNIEnv *env, const char *name, jclass *out) {
    kezpy::local_ref<jclass> cls(env, env->FindClass(name));
    // The local reference goes when this returns; the global one keeps the class usable in later
    // native calls and on other threads.
    if (!cls) return false;
    *out = static_cast<jclass>(env->NewGlobalRef(cls.get()));
    return *out != nullptr;
}

const kezpy::api::java_ids *kezpy::api::ids(JNIEnv *env) {
    const java_ids *ready = filled.load(std::memory_order_acquire);
    if (ready != nullptr) return ready;
    std::lock_guard<std::mutex> lock(filling);
    // Checked again under the mutex: of two threads that both saw null above, the second finds the
    // table filled and skips the work. The release store pairs with the acquire load, so a thread
    // that sees the pointer also sees the filled ids.
    if (filled.load(std::memory_order_relaxed) == nullptr && fill(env))
        filled.store(&table, std::memory_order_release);
    return filled.load(std::memory_order_relaxed);
}
