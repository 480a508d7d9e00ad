#include "values.h"

#include <climits>
#include <cstdint>
#include <cstdio>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "../j2py/value.h"
#include "../py2j/value.h"
#include "arrays.h"
#include "callbacks.h"
#include "errors.h"
#include "java_ids.h"
#include "kezpy/convert.h"

namespace {

using kezpy::local_frame;
using kezpy::local_ref;
using kezpy::py_ref;

// The Java classes and methods of the two tables beyond the exported
// converters' own, looked up once per process (global references).
struct value_ids {
    jclass number, long_box, short_box, byte_box, float_box, big_integer;
    jclass byte_array, long_array, short_array, float_array, boolean_array, object_array;
    jclass double_matrix, int_matrix;
    jclass map, collection, set, array_list, hash_set, hash_map;
    jmethodID long_value, double_value, to_string, big_integer_new;
    jmethodID map_size, entry_key, entry_value, to_array;
    jmethodID array_list_new, list_add, hash_set_new, set_add, hash_map_new, map_put;
    jmethodID long_value_of;
};

value_ids table;

using kezpy::api::global_class;

}  // namespace

bool kezpy::api::fill_value_ids(JNIEnv *env) {
    value_ids &t = table;
    if (!global_class(env, "java/lang/Number", &t.number) ||
        !global_class(env, "java/lang/Long", &t.long_box) ||
        !global_class(env, "java/lang/Short", &t.short_box) ||
        !global_class(env, "java/lang/Byte", &t.byte_box) ||
        !global_class(env, "java/lang/Float", &t.float_box) ||
        !global_class(env, "java/math/BigInteger", &t.big_integer) ||
        !global_class(env, "[B", &t.byte_array) || !global_class(env, "[J", &t.long_array) ||
        !global_class(env, "[S", &t.short_array) || !global_class(env, "[F", &t.float_array) ||
        !global_class(env, "[Z", &t.boolean_array) ||
        !global_class(env, "[Ljava/lang/Object;", &t.object_array) ||
        !global_class(env, "[[D", &t.double_matrix) || !global_class(env, "[[I", &t.int_matrix) ||
        !global_class(env, "java/util/Map", &t.map) ||
        !global_class(env, "java/util/Collection", &t.collection) ||
        !global_class(env, "java/util/Set", &t.set) ||
        !global_class(env, "java/util/ArrayList", &t.array_list) ||
        !global_class(env, "java/util/HashSet", &t.hash_set) ||
        !global_class(env, "java/util/HashMap", &t.hash_map))
        return false;
    local_ref<jclass> entry(env, env->FindClass("java/util/Map$Entry"));
    if (!entry) return false;
    t.long_value = env->GetMethodID(t.number, "longValue", "()J");
    t.double_value = env->GetMethodID(t.number, "doubleValue", "()D");
    t.to_string = env->GetMethodID(t.big_integer, "toString", "()Ljava/lang/String;");
    t.big_integer_new = env->GetMethodID(t.big_integer, "<init>", "(Ljava/lang/String;)V");
    t.map_size = env->GetMethodID(t.map, "size", "()I");
    t.entry_key = env->GetMethodID(entry.get(), "getKey", "()Ljava/lang/Object;");
    t.entry_value = env->GetMethodID(entry.get(), "getValue", "()Ljava/lang/Object;");
    t.to_array = env->GetMethodID(t.collection, "toArray", "()[Ljava/lang/Object;");
    t.array_list_new = env->GetMethodID(t.array_list, "<init>", "(I)V");
    t.list_add = env->GetMethodID(t.array_list, "add", "(Ljava/lang/Object;)Z");
    t.hash_set_new = env->GetMethodID(t.hash_set, "<init>", "(I)V");
    t.set_add = env->GetMethodID(t.hash_set, "add", "(Ljava/lang/Object;)Z");
    t.hash_map_new = env->GetMethodID(t.hash_map, "<init>", "(I)V");
    t.map_put = env->GetMethodID(t.hash_map, "put",
                                 "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    t.long_value_of = env->GetStaticMethodID(t.long_box, "valueOf", "(J)Ljava/lang/Long;");
    return !env->ExceptionCheck() && t.long_value && t.double_value && t.to_string &&
           t.big_integer_new && t.map_size && t.entry_key && t.entry_value && t.to_array &&
           t.array_list_new && t.list_add && t.hash_set_new && t.set_add && t.hash_map_new &&
           t.map_put && t.long_value_of;
}

namespace {

// The table, filled with the API's ids; null with an exception pending when
// a lookup failed.
const value_ids *value_table(JNIEnv *env) {
    return kezpy::api::ids(env) != nullptr ? &table : nullptr;
}

// Where a value is, for messages: "argument 2", "the keyword arguments";
// made into text only when a message needs it.
struct place {
    const char *text;
    int position;  // 0: none
    py_ref text_of() const {
        py_ref made = py_ref::steal(position > 0 ? PyUnicode_FromFormat("%s %d", text, position)
                                                 : PyUnicode_FromString(text));
        if (!made) PyErr_Clear();
        return made ? std::move(made) : py_ref::steal(PyUnicode_FromString("?"));
    }
};

// The Java class name of `value`, as a str for a message; "?" when it cannot
// be had.
py_ref class_name_of(JNIEnv *env, jobject value) {
    local_ref<jclass> cls(env, env->GetObjectClass(value));
    local_ref<jclass> class_class(env, env->FindClass("java/lang/Class"));
    if (class_class) {
        jmethodID get_name = env->GetMethodID(class_class.get(), "getName", "()Ljava/lang/String;");
        if (get_name != nullptr) {
            local_ref<jstring> name(
                env, static_cast<jstring>(env->CallObjectMethod(cls.get(), get_name)));
            if (!env->ExceptionCheck() && name) {
                py_ref text = py_ref::steal(kezpy::python_string(env, name.get()));
                if (text) return text;
                PyErr_Clear();
            }
        }
    }
    env->ExceptionClear();
    return py_ref::steal(PyUnicode_FromString("?"));
}

void throw_no_form(JNIEnv *env, jobject value, const place &where, const char *note) {
    py_ref name = class_name_of(env, value);
    py_ref message = py_ref::steal(PyUnicode_FromFormat("%U: a %U has no Python form%s",
                                                        where.text_of().get(),
                                                        name ? name.get() : Py_None, note));
    kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                          message ? PyUnicode_AsUTF8(message.get()) : "no Python form");
    PyErr_Clear();
}

void throw_too_deep(JNIEnv *env, const place &where) {
    py_ref message = py_ref::steal(PyUnicode_FromFormat(
        "%U: nested more than %d levels deep (or holds itself)", where.text_of().get(),
        kezpy::api::max_value_depth));
    kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                          message ? PyUnicode_AsUTF8(message.get()) : "nested too deep");
    PyErr_Clear();
}

// A Python error as the Java exception of a failed conversion.
py_ref python_failed(JNIEnv *env) {
    if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
    PyErr_Clear();
    return py_ref();
}

bool is_a(JNIEnv *env, jobject value, jclass cls) { return env->IsInstanceOf(value, cls); }

py_ref to_python(JNIEnv *env, jobject value, const place &where, int depth);

// The elements of an Object[] as a new list (or the set of them).
py_ref elements_to_python(JNIEnv *env, jobjectArray array, bool as_set, const place &where,
                          int depth) {
    // A frame per level, so that deep nesting holds few references in each.
    local_frame frame(env, 16);
    if (!frame.pushed()) return py_ref();
    const jsize length = env->GetArrayLength(array);
    py_ref result = py_ref::steal(as_set ? PySet_New(nullptr) : PyList_New(length));
    if (!result) return python_failed(env);
    for (jsize i = 0; i < length; ++i) {
        local_ref<jobject> element(env, env->GetObjectArrayElement(array, i));
        if (env->ExceptionCheck()) return py_ref();
        py_ref item = to_python(env, element.get(), where, depth + 1);
        if (!item) return py_ref();
        if (as_set) {
            if (PySet_Add(result.get(), item.get()) != 0) return python_failed(env);
        } else {
            PyList_SET_ITEM(result.get(), i, item.release());  // the list takes the reference
        }
    }
    return result;
}

// A Map as a dict. The exported converter makes it when every entry is in its
// table (String keys, its value classes): the dict then has all the map's
// entries. Otherwise every entry is converted by this table.
py_ref map_to_python(JNIEnv *env, const value_ids *t, jobject map, const place &where,
                     int depth) {
    const jint size = env->CallIntMethod(map, t->map_size);
    if (env->ExceptionCheck()) return py_ref();
    py_ref fast = py_ref::steal(ConvertJhmapToPydict(env, map));
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return py_ref();
    }
    if (fast && PyDict_Size(fast.get()) == size) return fast;
    PyErr_Clear();
    fast.reset();
    local_frame frame(env, 16);
    if (!frame.pushed()) return py_ref();
    local_ref<jclass> map_class(env, env->FindClass("java/util/Map"));
    if (!map_class) return py_ref();
    jmethodID entry_set = env->GetMethodID(map_class.get(), "entrySet", "()Ljava/util/Set;");
    if (entry_set == nullptr) return py_ref();
    local_ref<jobject> entries(env, env->CallObjectMethod(map, entry_set));
    if (env->ExceptionCheck() || !entries) return py_ref();
    local_ref<jobjectArray> array(
        env, static_cast<jobjectArray>(env->CallObjectMethod(entries.get(), t->to_array)));
    if (env->ExceptionCheck() || !array) return py_ref();
    const jsize length = env->GetArrayLength(array.get());
    py_ref dict = py_ref::steal(PyDict_New());
    if (!dict) return python_failed(env);
    for (jsize i = 0; i < length; ++i) {
        local_ref<jobject> entry(env, env->GetObjectArrayElement(array.get(), i));
        if (env->ExceptionCheck()) return py_ref();
        local_ref<jobject> key(env, env->CallObjectMethod(entry.get(), t->entry_key));
        if (env->ExceptionCheck()) return py_ref();
        local_ref<jobject> item(env, env->CallObjectMethod(entry.get(), t->entry_value));
        if (env->ExceptionCheck()) return py_ref();
        py_ref python_key = to_python(env, key.get(), where, depth + 1);
        if (!python_key) return py_ref();
        py_ref python_item = to_python(env, item.get(), where, depth + 1);
        if (!python_item) return py_ref();
        if (PyDict_SetItem(dict.get(), python_key.get(), python_item.get()) != 0)
            return python_failed(env);
    }
    return dict;
}

// A list of the elements of the primitive array `array`, each made by
// `make` (a new reference, or null when Python's memory ran out). The
// elements are read in place, with no JNI call while they are held.
template <typename Element, typename Make>
py_ref numbers_to_list(JNIEnv *env, jobject array, Make make) {
    const jsize length = env->GetArrayLength(static_cast<jarray>(array));
    py_ref list = py_ref::steal(PyList_New(length));
    if (!list) return python_failed(env);
    bool made = true;
    {
        kezpy::critical_elements<Element> elements(env, static_cast<jarray>(array));
        if (elements.get() == nullptr) return py_ref();
        for (jsize i = 0; i < length && made; ++i) {
            PyObject *item = make(elements.get()[i]);
            made = item != nullptr;
            if (made) PyList_SET_ITEM(list.get(), i, item);  // the list takes the reference
        }
    }
    return made ? std::move(list) : python_failed(env);
}

// A primitive array other than those of the exported table: long[], short[]
// and float[] as lists of numbers, boolean[] as a list of bool, byte[] as
// bytes. Null with *matched false when `value` is none of them.
py_ref primitive_array_to_python(JNIEnv *env, const value_ids *t, jobject value,
                                 bool *matched) {
    *matched = true;
    if (is_a(env, value, t->byte_array)) {
        auto array = static_cast<jbyteArray>(value);
        const jsize length = env->GetArrayLength(array);
        py_ref bytes = py_ref::steal(PyBytes_FromStringAndSize(nullptr, length));
        if (!bytes) return python_failed(env);
        env->GetByteArrayRegion(array, 0, length,
                                reinterpret_cast<jbyte *>(PyBytes_AS_STRING(bytes.get())));
        if (env->ExceptionCheck()) return py_ref();
        return bytes;
    }
    if (is_a(env, value, t->long_array))
        return numbers_to_list<jlong>(env, value, [](jlong n) { return PyLong_FromLongLong(n); });
    if (is_a(env, value, t->short_array))
        return numbers_to_list<jshort>(env, value, [](jshort n) { return PyLong_FromLong(n); });
    if (is_a(env, value, t->float_array))
        return numbers_to_list<jfloat>(env, value, [](jfloat n) { return PyFloat_FromDouble(n); });
    if (is_a(env, value, t->boolean_array))
        return numbers_to_list<jboolean>(env, value, [](jboolean b) { return PyBool_FromLong(b); });
    *matched = false;
    return py_ref();
}

py_ref to_python(JNIEnv *env, jobject value, const place &where, int depth) {
    if (value == nullptr) return py_ref::borrow(Py_None);
    if (depth > kezpy::api::max_value_depth) {
        throw_too_deep(env, where);
        return py_ref();
    }
    const value_ids *t = value_table(env);
    if (t == nullptr) return py_ref();
    // A map first, the most common argument; then the exported table:
    // String, Integer, Double, Boolean, Character and the primitive arrays
    // and matrices of maps.
    if (is_a(env, value, t->map)) return map_to_python(env, t, value, where, depth);
    bool has_form = false;
    py_ref converted = py_ref::steal(kezpy::python_value_of(env, value, &has_form));
    if (converted) return converted;
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return py_ref();
    }
    if (has_form) return python_failed(env);
    // A matrix that the exported table refuses has a null row.
    if (is_a(env, value, t->double_matrix)) {
        py_ref message = py_ref::steal(PyUnicode_FromFormat("%U: a row of the double[][] is null",
                                                            where.text_of().get()));
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                              message ? PyUnicode_AsUTF8(message.get()) : "a row is null");
        PyErr_Clear();
        return py_ref();
    }
    if (is_a(env, value, t->int_matrix)) {
        throw_no_form(env, value, where, " (a row of the int[][] is null)");
        return py_ref();
    }

    const kezpy::api::java_ids *java = kezpy::api::ids(env);  // filled with `t`
    const bool in_main = kezpy::in_main_interpreter();
    if (!in_main && (is_a(env, value, java->python_object) ||
                     kezpy::api::is_python_array(env, value) ||
                     kezpy::api::is_callback(env, value))) {
        // Each is, or makes, an object of the main interpreter's.
        throw_no_form(env, value, where,
                      " in an isolated interpreter of a pool: handles, arrays and callbacks "
                      "need the main interpreter (PythonModule)");
        return py_ref();
    }
    if (is_a(env, value, java->python_object)) {
        // A handle: the object itself, while its interpreter runs.
        local_ref<jobject> state(env, env->GetObjectField(value, java->object_state));
        const jlong pointer = state ? env->GetLongField(state.get(), java->state_pointer) : 0;
        const jlong generation =
            state ? env->GetLongField(state.get(), java->state_generation) : 0;
        if (pointer == 0 ||
            generation != static_cast<jlong>(kezpy::interpreter_generation())) {
            kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                                  pointer == 0 ? "a PythonObject passed as an argument is closed"
                                               : "a PythonObject passed as an argument belongs "
                                                 "to an interpreter that has stopped since");
            return py_ref();
        }
        return py_ref::borrow(reinterpret_cast<PyObject *>(static_cast<std::intptr_t>(pointer)));
    }
    if (kezpy::api::is_python_array(env, value)) {
        py_ref array = py_ref::steal(kezpy::api::ndarray_of(env, value));
        if (!array && !env->ExceptionCheck()) return python_failed(env);
        return array;
    }
    if (is_a(env, value, t->long_box) || is_a(env, value, t->short_box) ||
        is_a(env, value, t->byte_box)) {
        const jlong number = env->CallLongMethod(value, t->long_value);
        if (env->ExceptionCheck()) return py_ref();
        py_ref result = py_ref::steal(PyLong_FromLongLong(number));
        return result ? std::move(result) : python_failed(env);
    }
    if (is_a(env, value, t->float_box)) {
        const jdouble number = env->CallDoubleMethod(value, t->double_value);
        if (env->ExceptionCheck()) return py_ref();
        py_ref result = py_ref::steal(PyFloat_FromDouble(number));
        return result ? std::move(result) : python_failed(env);
    }
    if (is_a(env, value, t->big_integer)) {
        local_ref<jstring> digits(
            env, static_cast<jstring>(env->CallObjectMethod(value, t->to_string)));
        if (env->ExceptionCheck() || !digits) return py_ref();
        py_ref text = py_ref::steal(kezpy::python_string(env, digits.get()));
        if (!text) return python_failed(env);
        py_ref result = py_ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
        return result ? std::move(result) : python_failed(env);
    }
    bool matched = false;
    py_ref array = primitive_array_to_python(env, t, value, &matched);
    if (matched || env->ExceptionCheck()) return array;
    if (is_a(env, value, t->collection)) {
        local_frame frame(env, 16);
        if (!frame.pushed()) return py_ref();
        local_ref<jobjectArray> elements(
            env, static_cast<jobjectArray>(env->CallObjectMethod(value, t->to_array)));
        if (env->ExceptionCheck() || !elements) return py_ref();
        return elements_to_python(env, elements.get(), is_a(env, value, t->set), where, depth);
    }
    if (is_a(env, value, t->object_array))
        return elements_to_python(env, static_cast<jobjectArray>(value), false, where, depth);
    if (kezpy::api::is_callback(env, value)) {
        py_ref callable = py_ref::steal(kezpy::api::python_callable(env, value));
        return callable ? std::move(callable) : python_failed(env);
    }
    if (env->ExceptionCheck()) return py_ref();
    throw_no_form(env, value, where, "");
    return py_ref();
}

// Boxes for the slow path.
jobject box_long(JNIEnv *env, const value_ids *t, jlong number) {
    return env->CallStaticObjectMethod(t->long_box, t->long_value_of, number);
}

// `top` is the value whose conversion began, for messages.
bool to_java(JNIEnv *env, const value_ids *t, PyObject *value, const char *what, PyObject *top,
             int depth, jobject *result);

// The items of a list, tuple, set or frozenset, added to a new ArrayList or
// HashSet.
bool items_to_java(JNIEnv *env, const value_ids *t, PyObject *value, bool as_set,
                   const char *what, PyObject *top, int depth, jobject *result) {
    local_frame frame(env, 16);
    if (!frame.pushed()) return false;
    // A list is walked as a tuple of its items: converting an item may run
    // Python code (an int subclass's methods) that changes the list.
    py_ref sequence = py_ref::steal(PyList_Check(value) ? PyList_AsTuple(value)
                                                        : PySequence_Fast(value, "not iterable"));
    if (!sequence) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t length = PySequence_Fast_GET_SIZE(sequence.get());
    if (length > INT_MAX / 2) {
        kezpy::api::throw_conversion(env, "%s, of type %s, is too long for a Java collection",
                                     what, Py_TYPE(value)->tp_name);
        return false;
    }
    local_ref<jobject> collection(
        env, as_set ? env->NewObject(t->hash_set, t->hash_set_new, jint(length * 4 / 3 + 1))
                    : env->NewObject(t->array_list, t->array_list_new, jint(length)));
    if (env->ExceptionCheck() || !collection) return false;
    PyObject **items = PySequence_Fast_ITEMS(sequence.get());  // borrowed
    for (Py_ssize_t i = 0; i < length; ++i) {
        jobject item = nullptr;
        if (!to_java(env, t, items[i], what, top, depth + 1, &item)) return false;
        local_ref<jobject> owned(env, item);
        (void)env->CallBooleanMethod(collection.get(), as_set ? t->set_add : t->list_add,
                                     owned.get());
        if (env->ExceptionCheck()) return false;
    }
    *result = frame.pop(collection.release());
    return true;
}

bool dict_to_java(JNIEnv *env, const value_ids *t, PyObject *dict, const char *what,
                  PyObject *top, int depth, jobject *result) {
    local_frame frame(env, 16);
    if (!frame.pushed()) return false;
    const Py_ssize_t size = PyDict_Size(dict);
    local_ref<jobject> map(
        env, env->NewObject(t->hash_map, t->hash_map_new,
                            jint(size < INT_MAX / 2 ? size * 4 / 3 + 1 : INT_MAX / 2)));
    if (env->ExceptionCheck() || !map) return false;
    Py_ssize_t position = 0;
    PyObject *key, *item;  // borrowed from the dict
    while (PyDict_Next(dict, &position, &key, &item)) {
        // Converting may run Python code that changes the dict; the
        // references keep key and value alive meanwhile.
        py_ref held_key = py_ref::borrow(key);
        py_ref held_item = py_ref::borrow(item);
        jobject java_key = nullptr;
        if (!to_java(env, t, held_key.get(), what, top, depth + 1, &java_key)) return false;
        local_ref<jobject> owned_key(env, java_key);
        jobject java_item = nullptr;
        if (!to_java(env, t, held_item.get(), what, top, depth + 1, &java_item)) return false;
        local_ref<jobject> owned_item(env, java_item);
        local_ref<jobject> previous(
            env, env->CallObjectMethod(map.get(), t->map_put, owned_key.get(), owned_item.get()));
        if (env->ExceptionCheck()) return false;
    }
    *result = frame.pop(map.release());
    return true;
}

bool to_java(JNIEnv *env, const value_ids *t, PyObject *value, const char *what, PyObject *top,
             int depth, jobject *result) {
    *result = nullptr;
    if (value == Py_None) return true;
    if (depth > kezpy::api::max_value_depth) {
        kezpy::api::throw_conversion(env, "%s is nested more than %d levels deep (or holds itself)",
                                     what, kezpy::api::max_value_depth);
        return false;
    }
    // The exported table first: bool, int within long, float, str, dicts of
    // its values, lists of floats and of lists of floats.
    jobject fast = kezpy::java_value_of(env, value);
    if (fast != nullptr) {
        *result = fast;
        return true;
    }
    if (env->ExceptionCheck()) return false;
    PyErr_Clear();
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
            *result = box_long(env, t, number);
            return !env->ExceptionCheck();
        }
        PyErr_Clear();
        // int's own digits: a subclass's __str__ is neither called nor trusted.
        py_ref digits = py_ref::steal(PyLong_Type.tp_repr(value));
        if (!digits) {
            kezpy::api::throw_python_error(env);
            return false;
        }
        local_ref<jstring> text(env, kezpy::java_string(env, digits.get()));
        if (!text) {
            if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
            return false;
        }
        *result = env->NewObject(t->big_integer, t->big_integer_new, text.get());
        return !env->ExceptionCheck();
    }
    if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        const bool is_bytes = PyBytes_Check(value);
        const Py_ssize_t length = is_bytes ? PyBytes_GET_SIZE(value) : PyByteArray_GET_SIZE(value);
        if (length > INT_MAX) {
            kezpy::api::throw_conversion(env, "%s, of type %s, is too long for a byte[]", what,
                                         Py_TYPE(value)->tp_name);
            return false;
        }
        jbyteArray bytes = env->NewByteArray(jsize(length));
        if (bytes == nullptr) return false;
        env->SetByteArrayRegion(bytes, 0, jsize(length),
                                reinterpret_cast<const jbyte *>(is_bytes ? PyBytes_AS_STRING(value)
                                                                         : PyByteArray_AS_STRING(value)));
        *result = bytes;
        return !env->ExceptionCheck();
    }
    if (PyDict_Check(value)) return dict_to_java(env, t, value, what, top, depth, result);
    if (PyList_Check(value) || PyTuple_Check(value))
        return items_to_java(env, t, value, false, what, top, depth, result);
    if (PyAnySet_Check(value)) return items_to_java(env, t, value, true, what, top, depth, result);
    // numpy's arrays and scalars, once the interpreter has imported numpy
    // (which an isolated interpreter cannot).
    const bool in_main = kezpy::in_main_interpreter();
    if (in_main && kezpy::api::is_ndarray(value)) return kezpy::api::java_array_of(env, value, what, result);
    py_ref plain = py_ref::steal(in_main ? kezpy::api::numpy_scalar_value(value) : nullptr);
    if (plain) return to_java(env, t, plain.get(), what, top, depth, result);
    jobject callback = in_main ? kezpy::api::callback_of(env, value) : nullptr;
    if (callback != nullptr) {
        *result = callback;
        return true;
    }
    if (env->ExceptionCheck()) return false;
    if (depth == 0)
        kezpy::api::throw_conversion(env, "%s, of type %s, has no Java form", what,
                                     Py_TYPE(value)->tp_name);
    else
        kezpy::api::throw_conversion(
            env, "%s, of type %s, holds a value of type %s, which has no Java form", what,
            Py_TYPE(top)->tp_name, Py_TYPE(value)->tp_name);
    return false;
}

}  // namespace

PyObject *kezpy::api::python_of(JNIEnv *env, jobject value, const char *where) {
    return to_python(env, value, place{where, 0}, 0).release();
}

bool kezpy::api::java_of(JNIEnv *env, PyObject *value, const char *what, jobject *result) {
    *result = nullptr;
    const value_ids *t = value_table(env);
    if (t == nullptr) return false;
    return to_java(env, t, value, what, value, 0, result);
}

bool kezpy::api::call_arguments(JNIEnv *env, jobjectArray arguments, jobjectArray keyword_pairs,
                                PyObject **tuple, PyObject **keyword_dict) {
    *tuple = nullptr;
    *keyword_dict = nullptr;
    const jsize count = arguments != nullptr ? env->GetArrayLength(arguments) : 0;
    py_ref positional = py_ref::steal(PyTuple_New(count));
    if (!positional) {
        python_failed(env);
        return false;
    }
    for (jsize i = 0; i < count; ++i) {
        local_ref<jobject> value(env, env->GetObjectArrayElement(arguments, i));
        if (env->ExceptionCheck()) return false;
        py_ref converted = to_python(env, value.get(), place{"argument", int(i + 1)}, 0);
        if (!converted) return false;
        PyTuple_SET_ITEM(positional.get(), i, converted.release());  // the tuple takes it
    }
    py_ref named;
    if (keyword_pairs != nullptr) {
        // Names and values in turn, the names Strings (the Java side checks).
        const jsize length = env->GetArrayLength(keyword_pairs);
        named = py_ref::steal(PyDict_New());
        if (!named) {
            python_failed(env);
            return false;
        }
        for (jsize i = 0; i + 1 < length; i += 2) {
            local_ref<jstring> name(
                env, static_cast<jstring>(env->GetObjectArrayElement(keyword_pairs, i)));
            if (env->ExceptionCheck()) return false;
            local_ref<jobject> value(env, env->GetObjectArrayElement(keyword_pairs, i + 1));
            if (env->ExceptionCheck()) return false;
            py_ref key = py_ref::steal(kezpy::python_string(env, name.get()));
            if (!key) {
                python_failed(env);
                return false;
            }
            py_ref converted = to_python(env, value.get(), place{"a keyword argument", 0}, 0);
            if (!converted) return false;
            if (PyDict_SetItem(named.get(), key.get(), converted.get()) != 0) {
                python_failed(env);
                return false;
            }
        }
    }
    *tuple = positional.release();
    *keyword_dict = named.release();
    return true;
}
