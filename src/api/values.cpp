#include "values.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

// Kinds of a Values.Staged, as Values.java numbers them.
enum staged_kind : jbyte { staged_list = 0, staged_set = 1, staged_map = 2, staged_refused = 3,
                           staged_result = 4, staged_whole_map = 5 };

// The Java classes, methods and fields of the two tables beyond the exported
// converters' own, looked up once per process (global references). Every
// method here belongs to a final JDK class or to the library: none runs code
// of the application, which the lock held during a conversion forbids.
struct value_ids {
    jclass number, long_box, short_box, byte_box, float_box, big_integer;
    jclass byte_array, long_array, short_array, float_array, boolean_array, object_array;
    jclass double_matrix, int_matrix;
    jclass object, map, collection, array_list, staged, illegal_argument;
    jmethodID long_value, double_value, big_integer_new;
    jfieldID big_integer_signum, big_integer_mag;
    jmethodID array_list_new, list_add, long_value_of;
    jfieldID staged_kind_field, staged_items, staged_note, staged_count;
    jmethodID staged_new;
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
        !global_class(env, "java/lang/Object", &t.object) ||
        !global_class(env, "java/util/Map", &t.map) ||
        !global_class(env, "java/util/Collection", &t.collection) ||
        !global_class(env, "java/util/ArrayList", &t.array_list) ||
        !global_class(env, "ulvo/kez/python/Values$Staged", &t.staged) ||
        !global_class(env, "java/lang/IllegalArgumentException", &t.illegal_argument))
        return false;
    t.long_value = env->GetMethodID(t.number, "longValue", "()J");
    t.double_value = env->GetMethodID(t.number, "doubleValue", "()D");
    t.big_integer_new = env->GetMethodID(t.big_integer, "<init>", "([B)V");
    // A BigInteger's value is read from its fields: a subclass may override
    // every method that would tell it.
    t.big_integer_signum = env->GetFieldID(t.big_integer, "signum", "I");
    t.big_integer_mag = env->GetFieldID(t.big_integer, "mag", "[I");
    t.array_list_new = env->GetMethodID(t.array_list, "<init>", "(I)V");
    t.list_add = env->GetMethodID(t.array_list, "add", "(Ljava/lang/Object;)Z");
    t.long_value_of = env->GetStaticMethodID(t.long_box, "valueOf", "(J)Ljava/lang/Long;");
    t.staged_kind_field = env->GetFieldID(t.staged, "kind", "B");
    t.staged_items = env->GetFieldID(t.staged, "items", "[Ljava/lang/Object;");
    t.staged_note = env->GetFieldID(t.staged, "note", "Ljava/lang/String;");
    t.staged_count = env->GetFieldID(t.staged, "count", "I");
    t.staged_new = env->GetMethodID(t.staged, "<init>",
                                    "(B[Ljava/lang/Object;Ljava/lang/String;)V");
    return !env->ExceptionCheck() && t.long_value && t.double_value && t.big_integer_new &&
           t.big_integer_signum && t.big_integer_mag && t.array_list_new && t.list_add &&
           t.long_value_of && t.staged_kind_field && t.staged_items && t.staged_note &&
           t.staged_count && t.staged_new;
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

// Throws IllegalArgumentException with `message` (a str, null when it could
// not be made).
void throw_argument_error(JNIEnv *env, const value_ids *t, py_ref message) {
    PyErr_Clear();
    if (!message) message = py_ref::steal(PyUnicode_FromString("a value has no Python form"));
    kezpy::api::throw_text(env, t->illegal_argument, message.get());
}

// The Java class name of `value`, as a str for a message; "?" when it cannot
// be had. Class.getName is the JDK's own (Class is final).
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

void throw_no_form(JNIEnv *env, const value_ids *t, jobject value, const place &where,
                   const char *note) {
    py_ref name = class_name_of(env, value);
    throw_argument_error(env, t,
                         py_ref::steal(PyUnicode_FromFormat("%U: a %U has no Python form%s",
                                                            where.text_of().get(),
                                                            name ? name.get() : Py_None, note)));
}

void throw_too_deep(JNIEnv *env, const value_ids *t, const place &where) {
    throw_argument_error(env, t, py_ref::steal(PyUnicode_FromFormat(
                                     "%U: nested more than %d levels deep (or holds itself)",
                                     where.text_of().get(), kezpy::api::max_value_depth)));
}

// A Python error as the Java exception of a failed conversion.
py_ref python_failed(JNIEnv *env) {
    if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
    PyErr_Clear();
    return py_ref();
}

bool is_a(JNIEnv *env, jobject value, jclass cls) { return env->IsInstanceOf(value, cls); }

// `level` is that of the container holding `value`, 0 for none.
py_ref to_python(JNIEnv *env, const value_ids *t, jobject value, const place &where, int level);

// Two items of a staged map or set that became one Python key: an error that
// names both (the one met before is found by converting the earlier items
// again, which runs no Java code), since the dict or set would lack one.
void throw_merged(JNIEnv *env, const value_ids *t, jobjectArray items, jsize index, jsize step,
                  PyObject *python_key, const place &where, int level) {
    local_ref<jobject> current(env, env->GetObjectArrayElement(items, index));
    if (env->ExceptionCheck()) return;
    local_ref<jobject> found(env, nullptr);
    for (jsize i = 0; i < index && !found; i += step) {
        local_ref<jobject> key(env, env->GetObjectArrayElement(items, i));
        if (env->ExceptionCheck()) return;
        py_ref again = to_python(env, t, key.get(), where, level);
        if (!again) {
            env->ExceptionClear();
            PyErr_Clear();
            continue;
        }
        const int same = PyObject_RichCompareBool(again.get(), python_key, Py_EQ);
        PyErr_Clear();
        if (same == 1) found.reset(key.release());
    }
    py_ref current_class = current ? class_name_of(env, current.get())
                                   : py_ref::steal(PyUnicode_FromString("null"));
    py_ref earlier_class = found ? class_name_of(env, found.get())
                                 : py_ref::steal(PyUnicode_FromString("?"));
    const bool map = step == 2;
    throw_argument_error(
        env, t,
        py_ref::steal(PyUnicode_FromFormat(
            "%U: two %s of the %s, a %U and a %U, are the one Python %s %R: %s would be lost",
            where.text_of().get(), map ? "keys" : "elements", map ? "map" : "set",
            earlier_class.get(), current_class.get(), map ? "key" : "element", python_key,
            map ? "an entry" : "an element")));
}

// An exact HashMap or LinkedHashMap that the exported converter takes whole
// (Values.exportedEntries): its walk runs only the JDK's code. A dict of
// another size means that another thread changed the map meanwhile.
py_ref whole_map_to_python(JNIEnv *env, const value_ids *t, jobject staged, jobjectArray items,
                           const place &where) {
    local_ref<jobject> map(env, items ? env->GetObjectArrayElement(items, 0) : nullptr);
    if (env->ExceptionCheck()) return py_ref();
    const jint count = env->GetIntField(staged, t->staged_count);
    py_ref dict = py_ref::steal(ConvertJhmapToPydict(env, map.get()));
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return py_ref();
    }
    if (!dict) return python_failed(env);
    if (PyDict_GET_SIZE(dict.get()) == count) return dict;
    py_ref message = py_ref::steal(PyUnicode_FromFormat(
        "%U: the map was changed by another thread while it was converted (%d entries, then %zd)",
        where.text_of().get(), int(count), PyDict_GET_SIZE(dict.get())));
    PyErr_Clear();
    local_ref<jclass> changed(env, env->FindClass("java/util/ConcurrentModificationException"));
    if (changed && message) kezpy::api::throw_text(env, changed.get(), message.get());
    return py_ref();
}

// The Python form of a Staged container at `level`.
py_ref staged_to_python(JNIEnv *env, const value_ids *t, jobject staged, const place &where,
                        int level) {
    // A frame per level, so that deep nesting holds few references in each.
    local_frame frame(env, 16);
    if (!frame.pushed()) return py_ref();
    const jbyte kind = env->GetByteField(staged, t->staged_kind_field);
    if (kind == staged_refused) {
        local_ref<jstring> note(env,
                                static_cast<jstring>(env->GetObjectField(staged, t->staged_note)));
        py_ref text = note ? py_ref::steal(kezpy::python_string(env, note.get())) : py_ref();
        if (!text) {
            PyErr_Clear();
            text = py_ref::steal(PyUnicode_FromString("it cannot be read"));
        }
        throw_argument_error(env, t,
                             py_ref::steal(PyUnicode_FromFormat("%U: %U", where.text_of().get(),
                                                                text ? text.get() : Py_None)));
        return py_ref();
    }
    if (level > kezpy::api::max_value_depth) {
        throw_too_deep(env, t, where);
        return py_ref();
    }
    local_ref<jobjectArray> items(
        env, static_cast<jobjectArray>(env->GetObjectField(staged, t->staged_items)));
    if (kind == staged_whole_map) return whole_map_to_python(env, t, staged, items.get(), where);
    const jsize length = items ? env->GetArrayLength(items.get()) : 0;
    py_ref result = py_ref::steal(kind == staged_map   ? PyDict_New()
                                  : kind == staged_set ? PySet_New(nullptr)
                                                       : PyList_New(length));
    if (!result) return python_failed(env);
    const jsize step = kind == staged_map ? 2 : 1;
    for (jsize i = 0; i + step - 1 < length; i += step) {
        local_ref<jobject> item(env, env->GetObjectArrayElement(items.get(), i));
        if (env->ExceptionCheck()) return py_ref();
        py_ref python_item = to_python(env, t, item.get(), where, level);
        if (!python_item) return py_ref();
        if (kind == staged_list) {
            PyList_SET_ITEM(result.get(), i, python_item.release());  // the list takes it
            continue;
        }
        const Py_ssize_t before = kind == staged_map ? PyDict_GET_SIZE(result.get())
                                                     : PySet_GET_SIZE(result.get());
        if (kind == staged_map) {
            local_ref<jobject> value(env, env->GetObjectArrayElement(items.get(), i + 1));
            if (env->ExceptionCheck()) return py_ref();
            py_ref python_value = to_python(env, t, value.get(), where, level);
            if (!python_value) return py_ref();
            if (PyDict_SetItem(result.get(), python_item.get(), python_value.get()) != 0)
                return python_failed(env);
        } else if (PySet_Add(result.get(), python_item.get()) != 0) {
            return python_failed(env);
        }
        const Py_ssize_t after = kind == staged_map ? PyDict_GET_SIZE(result.get())
                                                    : PySet_GET_SIZE(result.get());
        if (after == before) {
            // Java keys 1, 1L and 1.0, two Strings of one text in an
            // IdentityHashMap: distinct in Java, one key in Python.
            throw_merged(env, t, items.get(), i, step, python_item.get(), where, level);
            return py_ref();
        }
    }
    return result;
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

// A BigInteger (or a subclass) by its sign and magnitude fields: the
// magnitude's big-endian 32-bit words as bytes to int.from_bytes, with no
// decimal text (whose length CPython bounds) on the way.
py_ref big_integer_to_python(JNIEnv *env, const value_ids *t, jobject value) {
    const jint signum = env->GetIntField(value, t->big_integer_signum);
    local_ref<jintArray> magnitude(
        env, static_cast<jintArray>(env->GetObjectField(value, t->big_integer_mag)));
    const jsize words = magnitude ? env->GetArrayLength(magnitude.get()) : 0;
    py_ref number;
    if (words <= 2) {
        jint parts[2] = {0, 0};
        if (words > 0) env->GetIntArrayRegion(magnitude.get(), 0, words, parts);
        if (env->ExceptionCheck()) return py_ref();
        unsigned long long bits = words == 2 ? (static_cast<unsigned long long>(uint32_t(parts[0])) << 32) |
                                                   uint32_t(parts[1])
                                             : uint32_t(parts[0]);
        number = py_ref::steal(PyLong_FromUnsignedLongLong(bits));
    } else {
        py_ref bytes = py_ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(words) * 4));
        if (!bytes) return python_failed(env);
        {
            kezpy::critical_elements<jint> elements(env, magnitude.get());
            if (elements.get() == nullptr) return py_ref();
            auto *out = reinterpret_cast<unsigned char *>(PyBytes_AS_STRING(bytes.get()));
            for (jsize i = 0; i < words; ++i) {
                const uint32_t word = uint32_t(elements.get()[i]);
                out[4 * i] = static_cast<unsigned char>(word >> 24);
                out[4 * i + 1] = static_cast<unsigned char>(word >> 16);
                out[4 * i + 2] = static_cast<unsigned char>(word >> 8);
                out[4 * i + 3] = static_cast<unsigned char>(word);
            }
        }
        number = py_ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject *>(&PyLong_Type),
                                                   "from_bytes", "Os", bytes.get(), "big"));
    }
    if (number && signum < 0) number = py_ref::steal(PyNumber_Negative(number.get()));
    return number ? std::move(number) : python_failed(env);
}

py_ref to_python(JNIEnv *env, const value_ids *t, jobject value, const place &where, int level) {
    if (value == nullptr) return py_ref::borrow(Py_None);
    // Containers come read into Staged ones (Values.java); then the exported
    // table: String, Integer, Double, Boolean, Character (here a str) and
    // the primitive arrays and matrices of maps.
    if (is_a(env, value, t->staged)) return staged_to_python(env, t, value, where, level + 1);
    bool has_form = false;
    py_ref converted = py_ref::steal(kezpy::python_value_of(env, value, &has_form, true));
    if (converted) return converted;
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return py_ref();
    }
    if (has_form) return python_failed(env);
    // A matrix that the exported table refuses has a null row.
    if (is_a(env, value, t->double_matrix)) {
        throw_argument_error(env, t, py_ref::steal(PyUnicode_FromFormat(
                                         "%U: a row of the double[][] is null", where.text_of().get())));
        return py_ref();
    }
    if (is_a(env, value, t->int_matrix)) {
        throw_no_form(env, t, value, where, " (a row of the int[][] is null)");
        return py_ref();
    }

    const kezpy::api::java_ids *java = kezpy::api::ids(env);  // filled with `t`
    const bool in_main = kezpy::in_main_interpreter();
    if (!in_main && (is_a(env, value, java->python_object) ||
                     kezpy::api::is_python_array(env, value) ||
                     kezpy::api::is_callback(env, value))) {
        // Each is, or makes, an object of the main interpreter's.
        throw_no_form(env, t, value, where,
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
    // Long, Short, Byte and Float are final: their methods are the JDK's.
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
    if (is_a(env, value, t->big_integer)) return big_integer_to_python(env, t, value);
    bool matched = false;
    py_ref array = primitive_array_to_python(env, t, value, &matched);
    if (matched || env->ExceptionCheck()) return array;
    if (is_a(env, value, t->map) || is_a(env, value, t->collection) ||
        is_a(env, value, t->object_array)) {
        // Values.stage reads every container before the lock is taken; this
        // one was put into a container after that, by another thread.
        py_ref name = class_name_of(env, value);
        throw_argument_error(env, t,
                             py_ref::steal(PyUnicode_FromFormat(
                                 "%U: a %U was put into the value by another thread while it "
                                 "was converted",
                                 where.text_of().get(), name.get())));
        return py_ref();
    }
    if (kezpy::api::is_callback(env, value)) {
        py_ref callable = py_ref::steal(kezpy::api::python_callable(env, value));
        return callable ? std::move(callable) : python_failed(env);
    }
    if (env->ExceptionCheck()) return py_ref();
    throw_no_form(env, t, value, where, "");
    return py_ref();
}

// What a walk of a result shares: whose value it is, for messages, and
// whether it made a Staged part (a set, or a dict the exported converter
// could not take), which Values.finish makes into a HashSet or HashMap once
// the lock is released.
struct result_walk {
    const value_ids *t;
    const char *what;
    PyObject *top;
    bool staged = false;
};

// `level` is that of the container holding `value`, 0 for none.
bool to_java(JNIEnv *env, result_walk &walk, PyObject *value, int level, jobject *result);

bool throw_too_deep_result(JNIEnv *env, const result_walk &walk) {
    kezpy::api::throw_conversion(env, "%s is nested more than %d levels deep (or holds itself)",
                                 walk.what, kezpy::api::max_value_depth);
    return false;
}

// A Python error met while a result is read, as the call's exception.
bool result_failed(JNIEnv *env) {
    if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
    PyErr_Clear();
    return false;
}

// A new Staged of `kind` holding `items`.
jobject new_staged(JNIEnv *env, const value_ids *t, jbyte kind, jobjectArray items,
                   jstring note) {
    return env->NewObject(t->staged, t->staged_new, kind, items, note);
}

// The items of `value` (a list, tuple, set or frozenset, subclasses
// included) as a new tuple, read from what it stores: a subclass's
// __iter__ is not called, and the items stay whatever converting them does
// to the container.
py_ref stored_items(PyObject *value) {
    if (PyTuple_Check(value)) return py_ref::borrow(value);  // its items cannot change
    if (PyList_Check(value)) return py_ref::steal(PyList_AsTuple(value));
    // set's own iterator, on a set or frozenset of any subclass.
    py_ref iterator = py_ref::steal(PySet_Type.tp_iter(value));
    if (!iterator) return iterator;
    py_ref items = py_ref::steal(PyList_New(0));
    if (!items) return items;
    while (PyObject *item = PyIter_Next(iterator.get())) {
        const int added = PyList_Append(items.get(), item);
        Py_DECREF(item);
        if (added != 0) return py_ref();
    }
    if (PyErr_Occurred()) return py_ref();
    return py_ref::steal(PyList_AsTuple(items.get()));
}

// A list or tuple as a new ArrayList of its items, a set or frozenset as a
// Staged set of them.
bool items_to_java(JNIEnv *env, result_walk &walk, PyObject *value, bool as_set, int level,
                   jobject *result) {
    const value_ids *t = walk.t;
    local_frame frame(env, 16);
    if (!frame.pushed()) return false;
    py_ref items = stored_items(value);
    if (!items) return result_failed(env);
    const Py_ssize_t length = PyTuple_GET_SIZE(items.get());
    if (length > INT_MAX / 2) {
        kezpy::api::throw_conversion(env, "%s, of type %s, is too long for a Java collection",
                                     walk.what, Py_TYPE(value)->tp_name);
        return false;
    }
    local_ref<jobject> collection(
        env, as_set ? env->NewObjectArray(jsize(length), t->object, nullptr)
                    : env->NewObject(t->array_list, t->array_list_new, jint(length)));
    if (env->ExceptionCheck() || !collection) return false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        jobject item = nullptr;
        if (!to_java(env, walk, PyTuple_GET_ITEM(items.get(), i), level, &item)) return false;
        local_ref<jobject> owned(env, item);
        if (as_set) {
            env->SetObjectArrayElement(static_cast<jobjectArray>(collection.get()), jsize(i),
                                       owned.get());
        } else {
            (void)env->CallBooleanMethod(collection.get(), t->list_add, owned.get());
        }
        if (env->ExceptionCheck()) return false;
    }
    if (as_set) {
        walk.staged = true;
        local_ref<jobject> staged(env, new_staged(env, t, staged_set,
                                                  static_cast<jobjectArray>(collection.get()),
                                                  nullptr));
        if (env->ExceptionCheck() || !staged) return false;
        (void)collection.release();  // the frame's to delete
        *result = frame.pop(staged.release());
        return true;
    }
    *result = frame.pop(collection.release());
    return true;
}

// A dict that the exported converter did not take, as a Staged map of its
// keys and values in turn.
bool dict_to_java(JNIEnv *env, result_walk &walk, PyObject *dict, int level, jobject *result) {
    const value_ids *t = walk.t;
    local_frame frame(env, 16);
    if (!frame.pushed()) return false;
    // dict's own items, as a list of pairs: converting may run Python code
    // that changes the dict.
    py_ref pairs = py_ref::steal(PyDict_Items(dict));
    if (!pairs) return result_failed(env);
    const Py_ssize_t size = PyList_GET_SIZE(pairs.get());
    if (size > INT_MAX / 2) {
        kezpy::api::throw_conversion(env, "%s, of type %s, is too long for a Java map", walk.what,
                                     Py_TYPE(dict)->tp_name);
        return false;
    }
    local_ref<jobjectArray> items(env, env->NewObjectArray(jsize(2 * size), t->object, nullptr));
    if (env->ExceptionCheck() || !items) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *pair = PyList_GET_ITEM(pairs.get(), i);  // borrowed from the list
        for (int part = 0; part < 2; ++part) {
            jobject converted = nullptr;
            if (!to_java(env, walk, PyTuple_GET_ITEM(pair, part), level, &converted)) return false;
            local_ref<jobject> owned(env, converted);
            env->SetObjectArrayElement(items.get(), jsize(2 * i + part), owned.get());
            if (env->ExceptionCheck()) return false;
        }
    }
    walk.staged = true;
    local_ref<jobject> staged(env, new_staged(env, t, staged_map, items.get(), nullptr));
    if (env->ExceptionCheck() || !staged) return false;
    (void)items.release();  // the frame's to delete
    *result = frame.pop(staged.release());
    return true;
}

// An int beyond a Java long as a BigInteger, by int's own two's-complement
// bytes (int.to_bytes of int.bit_length() / 8 + 1 bytes), which is what
// BigInteger(byte[]) reads: no decimal text, whose length CPython bounds,
// and none of a subclass's methods.
bool big_int_to_java(JNIEnv *env, const result_walk &walk, PyObject *value, jobject *result) {
    PyObject *int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    py_ref bits = py_ref::steal(PyObject_CallMethod(int_type, "bit_length", "O", value));
    if (!bits) return result_failed(env);
    const Py_ssize_t bit_count = PyLong_AsSsize_t(bits.get());
    if (bit_count < 0) return result_failed(env);
    const Py_ssize_t length = bit_count / 8 + 1;
    if (length > INT_MAX) {
        kezpy::api::throw_conversion(env, "%s, an int of %zd bits, is too large for a BigInteger",
                                     walk.what, bit_count);
        return false;
    }
    py_ref to_bytes = py_ref::steal(PyObject_GetAttrString(int_type, "to_bytes"));
    py_ref arguments = py_ref::steal(Py_BuildValue("(Ons)", value, length, "big"));
    py_ref keywords = py_ref::steal(Py_BuildValue("{s:O}", "signed", Py_True));
    if (!to_bytes || !arguments || !keywords) return result_failed(env);
    py_ref bytes = py_ref::steal(PyObject_Call(to_bytes.get(), arguments.get(), keywords.get()));
    if (!bytes) return result_failed(env);
    local_ref<jbyteArray> array(env, env->NewByteArray(jsize(length)));
    if (env->ExceptionCheck() || !array) return false;
    env->SetByteArrayRegion(array.get(), 0, jsize(length),
                            reinterpret_cast<const jbyte *>(PyBytes_AS_STRING(bytes.get())));
    if (env->ExceptionCheck()) return false;
    *result = env->NewObject(walk.t->big_integer, walk.t->big_integer_new, array.get());
    return !env->ExceptionCheck();
}

bool to_java(JNIEnv *env, result_walk &walk, PyObject *value, int level, jobject *result) {
    const value_ids *t = walk.t;
    *result = nullptr;
    if (value == Py_None) return true;
    // The exported table first: bool, int within long, float, str, dicts of
    // its values, lists of floats and of lists of floats; its levels count
    // on from this one's.
    jobject fast = kezpy::java_value_of(env, value, level);
    if (fast != nullptr) {
        *result = fast;
        return true;
    }
    if (env->ExceptionCheck()) return false;
    PyErr_Clear();
    const bool is_container = PyDict_Check(value) || PyList_Check(value) ||
                              PyTuple_Check(value) || PyAnySet_Check(value);
    if (is_container && level + 1 > kezpy::api::max_value_depth)
        return throw_too_deep_result(env, walk);
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && !(number == -1 && PyErr_Occurred())) {
            *result = env->CallStaticObjectMethod(t->long_box, t->long_value_of, jlong(number));
            return !env->ExceptionCheck();
        }
        PyErr_Clear();
        return big_int_to_java(env, walk, value, result);
    }
    if (PyBytes_Check(value) || PyByteArray_Check(value)) {
        const bool is_bytes = PyBytes_Check(value);
        const Py_ssize_t length = is_bytes ? PyBytes_GET_SIZE(value) : PyByteArray_GET_SIZE(value);
        if (length > INT_MAX) {
            kezpy::api::throw_conversion(env, "%s, of type %s, is too long for a byte[]", walk.what,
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
    if (PyDict_Check(value)) return dict_to_java(env, walk, value, level + 1, result);
    if (PyList_Check(value) || PyTuple_Check(value))
        return items_to_java(env, walk, value, false, level + 1, result);
    if (PyAnySet_Check(value)) return items_to_java(env, walk, value, true, level + 1, result);
    // numpy's arrays and scalars, once the interpreter has imported numpy
    // (which an isolated interpreter cannot).
    const bool in_main = kezpy::in_main_interpreter();
    if (in_main && kezpy::api::is_ndarray(value))
        return kezpy::api::java_array_of(env, value, walk.what, result);
    py_ref plain = py_ref::steal(in_main ? kezpy::api::numpy_scalar_value(value) : nullptr);
    if (plain) return to_java(env, walk, plain.get(), level, result);
    jobject callback = in_main ? kezpy::api::callback_of(env, value) : nullptr;
    if (callback != nullptr) {
        *result = callback;
        return true;
    }
    if (env->ExceptionCheck()) return false;
    if (level == 0)
        kezpy::api::throw_conversion(env, "%s, of type %s, has no Java form", walk.what,
                                     Py_TYPE(value)->tp_name);
    else
        kezpy::api::throw_conversion(
            env, "%s, of type %s, holds a value of type %s, which has no Java form", walk.what,
            Py_TYPE(walk.top)->tp_name, Py_TYPE(value)->tp_name);
    return false;
}

}  // namespace

PyObject *kezpy::api::python_of(JNIEnv *env, jobject value, const char *where) {
    const value_ids *t = value_table(env);
    if (t == nullptr) return nullptr;
    return to_python(env, t, value, place{where, 0}, 0).release();
}

bool kezpy::api::java_of(JNIEnv *env, PyObject *value, const char *what, jobject *result) {
    *result = nullptr;
    const value_ids *t = value_table(env);
    if (t == nullptr) return false;
    result_walk walk{t, what, value};
    jobject converted = nullptr;
    if (!to_java(env, walk, value, 0, &converted)) return false;
    if (!walk.staged) {
        *result = converted;
        return true;
    }
    // Parts for Values.finish: the whole wrapped, with whose value it is.
    local_ref<jobject> owned(env, converted);
    local_ref<jobjectArray> wrapper(env, env->NewObjectArray(1, t->object, owned.get()));
    if (env->ExceptionCheck() || !wrapper) return false;
    py_ref what_text = py_ref::steal(PyUnicode_DecodeUTF8(what, Py_ssize_t(std::strlen(what)),
                                                          "replace"));
    local_ref<jstring> note(env, what_text ? kezpy::java_string(env, what_text.get()) : nullptr);
    PyErr_Clear();
    if (env->ExceptionCheck()) return false;
    *result = new_staged(env, t, staged_result, wrapper.get(), note.get());
    return !env->ExceptionCheck() && *result != nullptr;
}

bool kezpy::api::call_arguments(JNIEnv *env, jobjectArray arguments, jobjectArray keyword_pairs,
                                PyObject **tuple, PyObject **keyword_dict) {
    *tuple = nullptr;
    *keyword_dict = nullptr;
    const value_ids *t = value_table(env);
    if (t == nullptr) return false;
    const jsize count = arguments != nullptr ? env->GetArrayLength(arguments) : 0;
    py_ref positional = py_ref::steal(PyTuple_New(count));
    if (!positional) {
        python_failed(env);
        return false;
    }
    for (jsize i = 0; i < count; ++i) {
        local_ref<jobject> value(env, env->GetObjectArrayElement(arguments, i));
        if (env->ExceptionCheck()) return false;
        py_ref converted = to_python(env, t, value.get(), place{"argument", int(i + 1)}, 0);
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
            py_ref converted = to_python(env, t, value.get(), place{"a keyword argument", 0}, 0);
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
