// java.util.Map -> dict, each value converted by the exact name of its class
// (by default asked of the value; with cached lookups told by its class).
#include "kezpy/convert.h"

#include <memory>
#include <new>

#include "../common/bulk.h"
#include "../common/gc_pause.h"
#include "../common/jni_ref.h"
#include "../common/lookup.h"
#include "../common/py_ref.h"
#include "../common/saved_error.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "arrays.h"
#include "map_fields.h"
#include "value.h"

namespace {

using kezpy::class_ref;
using kezpy::find_class;
using kezpy::java_class;
using kezpy::java_method;
using kezpy::local_frame;
using kezpy::method_id;
using kezpy::py_ref;

enum class value_kind {
    none,
    integer,
    double_value,
    string,
    boolean,
    character,
    double_array,
    int_array,
    double_matrix,
    int_matrix,
};

struct class_kind {
    java_class cls;
    value_kind kind;
};

// The classes with a Python form, in the order they are tried. Each is final
// or an array of primitives or of arrays of them: no other class has its
// name, and no other class's objects are instances of it.
const class_kind class_kinds[] = {
    {java_class::lang_integer, value_kind::integer},
    {java_class::lang_double, value_kind::double_value},
    {java_class::lang_string, value_kind::string},
    {java_class::lang_boolean, value_kind::boolean},
    {java_class::lang_character, value_kind::character},
    {java_class::double_array, value_kind::double_array},
    {java_class::int_array, value_kind::int_array},
    {java_class::double_matrix, value_kind::double_matrix},
    {java_class::int_matrix, value_kind::int_matrix},
};

#ifndef KEZPY_CACHE_LOOKUPS

constexpr jsize longest_name = 19;  // "java.lang.Character"

// Whether a class name as getName gives it ("java.lang.Integer", "[D")
// names the class that FindClass knows as `lookup_name` ("java/lang/Integer").
bool same_name(const jchar *units, jsize length, const char *lookup_name) {
    jsize i = 0;
    for (; i < length && lookup_name[i] != '\0'; ++i) {
        char c = lookup_name[i] == '/' ? '.' : lookup_name[i];
        if (units[i] != jchar(c)) return false;
    }
    return i == length && lookup_name[i] == '\0';
}

// The kind that a class name (a java.lang.String) stands for, compared
// without copying it out of the JVM beyond a small stack buffer.
value_kind kind_of_name(JNIEnv *env, jstring name) {
    jsize length = env->GetStringLength(name);
    if (length > longest_name) return value_kind::none;
    jchar units[longest_name];
    env->GetStringRegion(name, 0, length, units);
    if (env->ExceptionCheck()) return value_kind::none;
    for (const class_kind &candidate : class_kinds)
        if (same_name(units, length, kezpy::class_name(candidate.cls))) return candidate.kind;
    return value_kind::none;
}

// The kind by the value's class name, as getClass().getName() gives it,
// looked up anew for every value. None with a Java exception pending when a
// call fails.
value_kind kind_of_value(JNIEnv *env, jobject value, jclass value_class) {
    jmethodID get_class = method_id(env, java_method::object_get_class, value_class);
    if (get_class == nullptr) return value_kind::none;
    jobject class_object = env->CallObjectMethod(value, get_class);
    if (env->ExceptionCheck()) return value_kind::none;
    class_ref class_class = find_class(env, java_class::lang_class);
    jmethodID get_name = method_id(env, java_method::class_get_name, class_class.get());
    if (get_name == nullptr) return value_kind::none;
    auto name = static_cast<jstring>(env->CallObjectMethod(class_object, get_name));
    if (env->ExceptionCheck() || name == nullptr) return value_kind::none;
    return kind_of_name(env, name);
}

#else

// The kind by the value's class, compared with the table's classes: the
// answer that the name gives, with no call into Java. None with an exception
// pending when the table cannot be filled.
value_kind kind_of_value(JNIEnv *env, jobject value, jclass) {
    for (const class_kind &candidate : class_kinds) {
        class_ref cls = find_class(env, candidate.cls);
        if (!cls) return value_kind::none;
        if (env->IsInstanceOf(value, cls.get())) return candidate.kind;
    }
    return value_kind::none;
}

#endif

// Calls the unboxing method `unboxing` on the value; with cached lookups,
// reads the box's value field instead where this JVM has it (`field` of the
// box fields), which cannot throw.
template <typename Result, typename Call, typename Get>
bool unbox(JNIEnv *env, jobject value, jclass value_class, java_method unboxing, Call call,
           [[maybe_unused]] jfieldID kezpy::box_fields::*field, [[maybe_unused]] Get get,
           Result *result) {
#ifdef KEZPY_CACHE_LOOKUPS
    if (const kezpy::box_fields *boxes = kezpy::value_fields(env)) {
        *result = (env->*get)(value, boxes->*field);
        return true;
    }
#endif
    jmethodID method = method_id(env, unboxing, value_class);
    if (method == nullptr) return false;
    *result = (env->*call)(value, method);
    return !env->ExceptionCheck();
}

// The value's Python form. Null with a Java exception pending, or with a
// Python error set, or (for a null row of a matrix) with neither.
py_ref convert_value(JNIEnv *env, jobject value, jclass value_class, value_kind kind) {
    switch (kind) {
        case value_kind::integer: {
            jint number;
            if (!unbox(env, value, value_class, java_method::integer_int_value,
                       &JNIEnv::CallIntMethod, &kezpy::box_fields::integer_value,
                       &JNIEnv::GetIntField, &number))
                return py_ref();
            return py_ref::steal(PyLong_FromLong(number));
        }
        case value_kind::double_value: {
            jdouble number;
            if (!unbox(env, value, value_class, java_method::double_double_value,
                       &JNIEnv::CallDoubleMethod, &kezpy::box_fields::double_value,
                       &JNIEnv::GetDoubleField, &number))
                return py_ref();
            return py_ref::steal(PyFloat_FromDouble(number));
        }
        case value_kind::string:
            return py_ref::steal(kezpy::python_string(env, static_cast<jstring>(value)));
        case value_kind::boolean: {
            jboolean flag;
            if (!unbox(env, value, value_class, java_method::boolean_boolean_value,
                       &JNIEnv::CallBooleanMethod, &kezpy::box_fields::boolean_value,
                       &JNIEnv::GetBooleanField, &flag))
                return py_ref();
            return py_ref::steal(PyBool_FromLong(flag));
        }
        case value_kind::character: {
            jchar unit;
            if (!unbox(env, value, value_class, java_method::character_char_value,
                       &JNIEnv::CallCharMethod, &kezpy::box_fields::character_value,
                       &JNIEnv::GetCharField, &unit))
                return py_ref();
            return py_ref::steal(PyLong_FromLong(static_cast<long>(unit)));  // 0 to 65535
        }
        case value_kind::double_array:
            return kezpy::array_to_list(env, static_cast<jdoubleArray>(value),
                                        kezpy::empty_array::not_fetched);
        case value_kind::int_array:
            return kezpy::array_to_list(env, static_cast<jintArray>(value),
                                        kezpy::empty_array::not_fetched);
        case value_kind::double_matrix:
            return kezpy::rows_to_list<jdoubleArray>(env, static_cast<jobjectArray>(value),
                                                     kezpy::empty_array::fetched);
        case value_kind::int_matrix:
            return kezpy::rows_to_list<jintArray>(env, static_cast<jobjectArray>(value),
                                                  kezpy::empty_array::fetched);
        case value_kind::none:
            break;
    }
    return py_ref();
}

enum class stored { entry, repeated_key, failed };

// Puts the entry into `dict`: repeated_key when the dict held the key already
// (its value is replaced then), failed with a Python error set.
stored store_entry(PyObject *dict, PyObject *key, PyObject *value) {
    const Py_ssize_t entries = PyDict_GET_SIZE(dict);
    if (PyDict_SetItem(dict, key, value) != 0) return stored::failed;
    return PyDict_GET_SIZE(dict) == entries ? stored::repeated_key : stored::entry;
}

// The ValueError of a key that the dict holds already, which ends the walk:
// keeping either value would lose an entry without a sign. A map yields each
// of its keys once unless it is changed while it is walked (another thread's
// unsynchronised put during a resize can make a HashMap's iterator yield one
// key twice without its change count showing it). To a map that compares
// keys by equals, two keys of one str are one key: the map yielded it twice.
// Only a map that compares keys by identity holds two distinct String
// objects of one text as two keys.
void set_repeated_key_error(PyObject *key, bool distinct_keys) {
    if (distinct_keys)
        PyErr_Format(PyExc_ValueError, "two keys of the map are the same str %R", key);
    else
        PyErr_Format(PyExc_ValueError,
                     "the map yielded the key %R twice: it was changed while it was walked", key);
}

// The ids that a walk of a map's entry set calls.
struct entry_walk {
    jmethodID get_key;
    jmethodID get_value;
    jclass string_class;  // borrowed from the walk
};

// Calls `visit(entry, ids)` for each Map.Entry that the iterator of the map's
// entry set yields, each in a local frame of its own, until `visit` returns
// false. Returns early, with the Java exception pending, when a JNI call
// throws.
template <typename Visit>
void for_each_entry(JNIEnv *env, jobject map, jclass map_class, Visit visit) {
    jmethodID entry_set_method = method_id(env, java_method::map_entry_set, map_class);
    if (entry_set_method == nullptr) return;
    jobject entry_set = env->CallObjectMethod(map, entry_set_method);
    if (env->ExceptionCheck() || entry_set == nullptr) return;

    class_ref set_class = find_class(env, java_class::util_set);
    jmethodID iterator_method = method_id(env, java_method::set_iterator, set_class.get());
    if (iterator_method == nullptr) return;
    jobject iterator = env->CallObjectMethod(entry_set, iterator_method);
    if (env->ExceptionCheck() || iterator == nullptr) return;

    class_ref iterator_class = find_class(env, java_class::util_iterator);
    jmethodID has_next = method_id(env, java_method::iterator_has_next, iterator_class.get());
    jmethodID next = method_id(env, java_method::iterator_next, iterator_class.get());
    if (has_next == nullptr || next == nullptr) return;
    class_ref entry_class = find_class(env, java_class::util_map_entry);
    jmethodID get_key = method_id(env, java_method::map_entry_get_key, entry_class.get());
    jmethodID get_value = method_id(env, java_method::map_entry_get_value, entry_class.get());
    if (get_key == nullptr || get_value == nullptr) return;
    class_ref string_class = find_class(env, java_class::lang_string);
    if (!string_class) return;
    const entry_walk ids{get_key, get_value, string_class.get()};

    for (;;) {
        jboolean more = env->CallBooleanMethod(iterator, has_next);
        if (env->ExceptionCheck() || !more) return;
        local_frame entry_frame(env, 16);
        if (!entry_frame.pushed()) return;
        jobject entry = env->CallObjectMethod(iterator, next);
        if (env->ExceptionCheck()) return;
        // A raw iterator can give any object: only entries have a key.
        if (entry == nullptr || !env->IsInstanceOf(entry, entry_class.get())) continue;
        if (!visit(entry, ids)) return;
    }
}

// Whether `map` compares its keys by identity (an IdentityHashMap) and its
// entry set, walked once more, yields a String key other than the object
// `key` whose str is `text`: then two distinct keys met in one str;
// otherwise the map yielded one key twice. Called with no Python error set,
// it leaves none, and no Java exception either: what the map throws now
// (changed again) is cleared and answers no.
bool holds_another_key_of(JNIEnv *env, jobject map, jobject key, PyObject *text) {
    local_frame frame(env, 16);
    if (!frame.pushed()) {
        env->ExceptionClear();
        return false;
    }
    class_ref identity_map = find_class(env, java_class::util_identity_hash_map);
    class_ref map_class = find_class(env, java_class::util_map);
    bool found = false;
    if (identity_map && map_class && env->IsInstanceOf(map, identity_map.get())) {
        for_each_entry(env, map, map_class.get(), [&](jobject entry, const entry_walk &ids) {
            jobject other = env->CallObjectMethod(entry, ids.get_key);
            if (env->ExceptionCheck()) return false;
            if (other == nullptr || env->IsSameObject(other, key) ||
                !env->IsInstanceOf(other, ids.string_class))
                return true;
            py_ref other_text =
                py_ref::steal(kezpy::python_string(env, static_cast<jstring>(other)));
            found = other_text && PyUnicode_Compare(other_text.get(), text) == 0;
            PyErr_Clear();
            return !found && !env->ExceptionCheck();
        });
    }
    env->ExceptionClear();
    return found;
}

// Converts one entry, its key and value given, into `dict`; false when the
// walk ends: a Java exception is pending, or a Python error is set (memory
// ran out, or the key is one that the dict holds already). `map` is the map
// when it is walked by its entry set, to tell the cause of a repeated key;
// null for a walk of an exact HashMap or LinkedHashMap, whose keys compare by
// equals. The helpers report a pending exception by a null or none result,
// so it is looked for only then. Local references it makes are the caller's
// to drop (a frame).
bool convert_pair(JNIEnv *env, jobject key, jobject value, jclass string_class, PyObject *dict,
                  jobject map) {
    if (key == nullptr || !env->IsInstanceOf(key, string_class)) return true;
    if (value == nullptr) return true;
    jclass value_class = kezpy::lookup_class_of(env, value);
    value_kind kind = kind_of_value(env, value, value_class);
    if (kind == value_kind::none) return !env->ExceptionCheck();

    py_ref python_value = convert_value(env, value, value_class, kind);
    // Null with neither an exception nor an error: a matrix with a null row,
    // left out.
    if (!python_value) return !env->ExceptionCheck() && !PyErr_Occurred();
    py_ref python_key = py_ref::steal(kezpy::python_string(env, static_cast<jstring>(key)));
    if (!python_key) return false;
    switch (store_entry(dict, python_key.get(), python_value.get())) {
        case stored::entry: return true;
        case stored::failed: return false;
        case stored::repeated_key: break;
    }
    const bool distinct_keys =
        map != nullptr && holds_another_key_of(env, map, key, python_key.get());
    set_repeated_key_error(python_key.get(), distinct_keys);
    return false;
}

// One entry from the iterator, run in the entry's own local frame.
bool convert_entry(JNIEnv *env, jobject entry, const entry_walk &ids, PyObject *dict,
                   jobject map) {
    jobject key = env->CallObjectMethod(entry, ids.get_key);
    if (env->ExceptionCheck()) return false;
    if (key == nullptr || !env->IsInstanceOf(key, ids.string_class)) return true;
    jobject value = env->CallObjectMethod(entry, ids.get_value);
    if (env->ExceptionCheck()) return false;
    return convert_pair(env, key, value, ids.string_class, dict, map);
}

#ifdef KEZPY_CACHE_LOOKUPS

enum class field_walk { done, stopped, not_taken };

// Which of the maps read through their fields `map` is: exactly a HashMap,
// exactly a LinkedHashMap, or another (also when this JVM lacks the fields,
// `f` null).
enum class map_layout { other, hash_map, linked_hash_map };

map_layout layout_of(JNIEnv *env, jobject map, const kezpy::map_fields *f) {
    if (f == nullptr) return map_layout::other;
    jclass map_class = env->GetObjectClass(map);
    map_layout layout = env->IsSameObject(map_class, f->linked_hash_map) ? map_layout::linked_hash_map
                        : env->IsSameObject(map_class, f->hash_map)       ? map_layout::hash_map
                                                                          : map_layout::other;
    env->DeleteLocalRef(map_class);
    return layout;
}

// Entries converted per local frame of the field walk.
constexpr int entries_per_frame = 64;

// Reads an exact HashMap or LinkedHashMap through its fields: the nodes of
// its table, bucket by bucket along each chain (a tree bin's nodes link
// through `next` too), or a LinkedHashMap's entries from `head` along
// `after`, so that its order is kept. This is what the map's iterator
// yields, without four calls into Java per entry. The iterator's fail-fast
// meaning is kept by its own counter: modCount is compared at every frame
// and at the walk's end, and no more nodes are visited than the map's size. A map
// changed meanwhile gives not_taken with the dict emptied, and the caller
// walks it again with the iterator, which then reports the change as it
// always does. Any other map (a subclass included: it may override what the
// iterator yields) is not taken either. Reading fields cannot throw; stopped
// means a conversion ended the walk (a Java exception or a Python error).
field_walk walk_by_fields(JNIEnv *env, jobject map, jclass string_class, PyObject *dict) {
    const kezpy::map_fields *f = kezpy::hash_map_fields(env);
    const map_layout layout = layout_of(env, map, f);
    if (layout == map_layout::other) return field_walk::not_taken;
    const bool linked = layout == map_layout::linked_hash_map;

    const jint changes = env->GetIntField(map, f->mod_count);
    const jint size = env->GetIntField(map, f->size);
    jint visited = 0;
    int in_frame = 0;
    bool changed = false;
    // The node to convert next; `bucket` and `buckets` step through a
    // HashMap's table, a LinkedHashMap needs neither.
    jobjectArray table = nullptr;
    jsize buckets = 0;
    jsize bucket = 0;
    jobject node = nullptr;
    if (linked) {
        node = env->GetObjectField(map, f->head);
    } else {
        table = static_cast<jobjectArray>(env->GetObjectField(map, f->table));
        buckets = table != nullptr ? env->GetArrayLength(table) : 0;
    }
    if (env->PushLocalFrame(4 * entries_per_frame + 16) != 0) return field_walk::stopped;
    field_walk result = field_walk::done;
    for (;;) {
        while (node == nullptr && bucket < buckets)
            node = env->GetObjectArrayElement(table, bucket++);
        if (node == nullptr) break;
        if (++visited > size) {
            changed = true;
            break;
        }
        jobject key = env->GetObjectField(node, f->key);
        jobject value = env->GetObjectField(node, f->value);
        if (!convert_pair(env, key, value, string_class, dict, nullptr)) {
            result = field_walk::stopped;
            break;
        }
        node = env->GetObjectField(node, linked ? f->after : f->next);
        if (++in_frame == entries_per_frame) {
            if (env->GetIntField(map, f->mod_count) != changes) {
                changed = true;
                break;
            }
            // The next node goes on into the next frame.
            jobject carried = env->PopLocalFrame(node);
            if (env->PushLocalFrame(4 * entries_per_frame + 16) != 0) {
                env->DeleteLocalRef(carried);
                return field_walk::stopped;
            }
            node = carried != nullptr ? env->NewLocalRef(carried) : nullptr;
            if (carried != nullptr) env->DeleteLocalRef(carried);
            in_frame = 0;
        }
    }
    env->PopLocalFrame(nullptr);
    if (table != nullptr) env->DeleteLocalRef(table);
    if (result == field_walk::done &&
        (changed || visited != size || env->GetIntField(map, f->mod_count) != changes)) {
        PyDict_Clear(dict);
        return field_walk::not_taken;
    }
    return result;
}

// The contents of an array of the helper's next(), copied out of the JVM
// in one call; null with an exception pending.
template <typename Element, typename Array>
std::unique_ptr<Element[]> copied(JNIEnv *env, Array array, jsize count,
                                  void (JNIEnv::*get)(Array, jsize, jsize, Element *)) {
    std::unique_ptr<Element[]> elements(new (std::nothrow) Element[count > 0 ? count : 1]);
    if (!elements) return elements;
    if (count > 0) (env->*get)(array, 0, count, elements.get());
    if (env->ExceptionCheck()) elements.reset();
    return elements;
}

// The kind of an array value as the helper's next() gives it.
value_kind array_kind(jbyte code) {
    switch (static_cast<kezpy::bulk_value>(code)) {
        case kezpy::bulk_value::double_array: return value_kind::double_array;
        case kezpy::bulk_value::int_array: return value_kind::int_array;
        case kezpy::bulk_value::double_matrix: return value_kind::double_matrix;
        default: return value_kind::int_matrix;
    }
}

// Entries the helper walks per call, so that the arrays it hands over stay
// small whatever the map's size.
constexpr jint bulk_entries = 4096;

enum class chunk_result { stored, ended, stopped };

// Stores one chunk of the helper's next() (`parts`) into `dict`: ended when
// it was the walk's last, stored when more follow, stopped with a Java
// exception pending or a Python error set.
chunk_result store_chunk(JNIEnv *env, jobjectArray parts, PyObject *dict) {
    jobject part[7];
    for (jsize i = 0; i < 7; ++i) {
        part[i] = env->GetObjectArrayElement(parts, i);
        if (env->ExceptionCheck()) return chunk_result::stopped;
    }
    jint counts[6];
    env->GetIntArrayRegion(static_cast<jintArray>(part[6]), 0, 6, counts);
    if (env->ExceptionCheck()) return chunk_result::stopped;
    const jint entries = counts[0], texts = counts[1], int_count = counts[2],
               double_count = counts[3];
    auto ends = copied<jint>(env, static_cast<jintArray>(part[1]), texts, &JNIEnv::GetIntArrayRegion);
    if (!ends) {
        if (!env->ExceptionCheck()) PyErr_NoMemory();
        return chunk_result::stopped;
    }
    const jsize unit_count = texts > 0 ? ends[texts - 1] : 0;
    auto units =
        copied<jchar>(env, static_cast<jcharArray>(part[0]), unit_count, &JNIEnv::GetCharArrayRegion);
    auto kinds =
        copied<jbyte>(env, static_cast<jbyteArray>(part[2]), entries, &JNIEnv::GetByteArrayRegion);
    auto ints =
        copied<jint>(env, static_cast<jintArray>(part[3]), int_count, &JNIEnv::GetIntArrayRegion);
    auto doubles = copied<jdouble>(env, static_cast<jdoubleArray>(part[4]), double_count,
                                   &JNIEnv::GetDoubleArrayRegion);
    if (!units || !kinds || !ints || !doubles) {
        if (!env->ExceptionCheck()) PyErr_NoMemory();
        return chunk_result::stopped;
    }
    auto objects = static_cast<jobjectArray>(part[5]);

    using kezpy::bulk_value;
    jint text = 0, start = 0, next_int = 0, next_double = 0, next_object = 0;
    for (jint i = 0; i < entries; ++i) {
        jint end = ends[text++];
        py_ref key = py_ref::steal(kezpy::python_string_from_utf16(units.get() + start, end - start));
        start = end;
        if (!key) return chunk_result::stopped;
        py_ref value;
        switch (static_cast<bulk_value>(kinds[i])) {
            case bulk_value::integer:
                value = py_ref::steal(PyLong_FromLong(ints[next_int++]));
                break;
            case bulk_value::double_value:
                value = py_ref::steal(PyFloat_FromDouble(doubles[next_double++]));
                break;
            case bulk_value::string:
                end = ends[text++];
                value = py_ref::steal(
                    kezpy::python_string_from_utf16(units.get() + start, end - start));
                start = end;
                break;
            case bulk_value::boolean:
                value = py_ref::steal(PyBool_FromLong(ints[next_int++]));
                break;
            case bulk_value::character:
                value = py_ref::steal(PyLong_FromLong(ints[next_int++]));
                break;
            case bulk_value::double_array:
            case bulk_value::int_array:
            case bulk_value::double_matrix:
            case bulk_value::int_matrix: {
                kezpy::local_ref<> object(env, env->GetObjectArrayElement(objects, next_object++));
                if (env->ExceptionCheck()) return chunk_result::stopped;
                value = convert_value(env, object.get(), nullptr, array_kind(kinds[i]));
                // A matrix with a null row, left out.
                if (!value && !env->ExceptionCheck() && !PyErr_Occurred()) continue;
                break;
            }
        }
        if (!value) return chunk_result::stopped;
        switch (store_entry(dict, key.get(), value.get())) {
            case stored::entry: break;
            case stored::failed: return chunk_result::stopped;
            case stored::repeated_key:
                // The helper walks exact HashMaps and LinkedHashMaps alone.
                set_repeated_key_error(key.get(), false);
                return chunk_result::stopped;
        }
    }
    return counts[5] != 0 ? chunk_result::ended : chunk_result::stored;
}

// Reads an exact HashMap or LinkedHashMap through the helper, which walks it
// with its own iterator in compiled Java and hands over bulk_entries entries
// at a time as a few arrays (see Bulk.next). not_taken, with the dict
// emptied, for every other map, a map changed during the walk and any
// failure of the helper's calls; the walks below then take it.
field_walk walk_by_helper(JNIEnv *env, jobject map, PyObject *dict) {
    const kezpy::bulk_class *bulk = kezpy::bulk_helper(env);
    if (bulk == nullptr) return field_walk::not_taken;
    local_frame frame(env, 16);
    if (!frame.pushed()) return field_walk::stopped;
    auto walk =
        static_cast<jobjectArray>(env->CallStaticObjectMethod(bulk->cls, bulk->begin, map));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return field_walk::not_taken;
    }
    if (walk == nullptr) return field_walk::not_taken;
    for (;;) {
        local_frame chunk_frame(env, 16);
        if (!chunk_frame.pushed()) return field_walk::stopped;
        auto parts = static_cast<jobjectArray>(
            env->CallStaticObjectMethod(bulk->cls, bulk->next, walk, bulk_entries));
        if (env->ExceptionCheck()) env->ExceptionClear();
        else if (parts != nullptr) {
            switch (store_chunk(env, parts, dict)) {
                case chunk_result::ended: return field_walk::done;
                case chunk_result::stored: continue;
                case chunk_result::stopped: return field_walk::stopped;
            }
        }
        // Changed, or the helper failed: the entries stored so far go.
        PyDict_Clear(dict);
        return field_walk::not_taken;
    }
}

// The number of entries an exact HashMap or LinkedHashMap holds, read from
// its field, so that the dict can be made at that size; 0 for other maps.
Py_ssize_t entries_expected(JNIEnv *env, jobject map) {
    const kezpy::map_fields *f = kezpy::hash_map_fields(env);
    return layout_of(env, map, f) != map_layout::other ? env->GetIntField(map, f->size) : 0;
}

#endif

// Walks the map's entries into `dict`. Returns early, with the Java exception
// pending, when a JNI call throws, or with a Python error set.
void walk_map(JNIEnv *env, jobject map, PyObject *dict) {
    local_frame frame(env, 16);
    if (!frame.pushed()) return;

    class_ref map_class = find_class(env, java_class::util_map);
    if (!map_class || !env->IsInstanceOf(map, map_class.get())) return;
#ifdef KEZPY_CACHE_LOOKUPS
    {
        class_ref string_class = find_class(env, java_class::lang_string);
        if (!string_class) return;
        if (walk_by_helper(env, map, dict) != field_walk::not_taken) return;
        if (walk_by_fields(env, map, string_class.get(), dict) != field_walk::not_taken) return;
    }
#endif
    for_each_entry(env, map, map_class.get(), [&](jobject entry, const entry_walk &ids) {
        return convert_entry(env, entry, ids, dict, map);
    });
}

}  // namespace

PyObject *kezpy::python_value_of(JNIEnv *env, jobject value, bool *has_form,
                                 bool character_as_str) {
    *has_form = false;
    if (value == nullptr) return nullptr;
    local_frame frame(env, 16);
    if (!frame.pushed()) {
        *has_form = true;
        return nullptr;
    }
    jclass value_class = kezpy::lookup_class_of(env, value);
    value_kind kind = kind_of_value(env, value, value_class);
    if (kind == value_kind::none) {
        *has_form = env->ExceptionCheck();
        return nullptr;
    }
    py_ref python_value = convert_value(env, value, value_class, kind);
    if (python_value && character_as_str && kind == value_kind::character) {
        // The unit, a lone surrogate included, as a str of one character.
        python_value = py_ref::steal(PyUnicode_FromOrdinal(int(PyLong_AsLong(python_value.get()))));
    }
    *has_form = python_value || env->ExceptionCheck() || PyErr_Occurred();
    return python_value.release();
}

extern "C" PyObject *ConvertJhmapToPydict(JNIEnv *env, jobject map) {
    kezpy::start_interpreter_if_stopped();
    kezpy::saved_python_error callers_error;
    kezpy::gc_pause pause;
    // After an exception that the caller left pending, ExceptionCheck is the
    // only JNI call made: nothing is walked.
    const bool walked = map != nullptr && !env->ExceptionCheck();
#ifdef KEZPY_CACHE_LOOKUPS
    // Made at the map's size, the dict is never resized while it fills.
    const Py_ssize_t expected = walked ? entries_expected(env, map) : 0;
    py_ref dict = py_ref::steal(expected > 8 ? _PyDict_NewPresized(expected) : PyDict_New());
#else
    py_ref dict = py_ref::steal(PyDict_New());
#endif
    if (!dict) return nullptr;
    if (walked) walk_map(env, map, dict.get());
    if (PyErr_Occurred()) {
        // A Java exception ends the walk with the dict built so far; without
        // one, the dict lacks an entry that no caller could tell was missing.
        if (!env->ExceptionCheck()) return nullptr;
        PyErr_Clear();
    }
    return dict.release();
}
