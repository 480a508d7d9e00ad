/*
 * Runs a small Python model over an argument and turns its answer into Java objects. expected_map
 * calls the model's java_form, which yields nested tagged tuples, or None for null; build walks
 * those tuples recursively, with utf16 and doubles unpacking payloads and java_values making the
 * objects. Failures on that path go to the abort helpers, so a NULL result stands for an expected
 * null. describe and java_difference take a separate path: they call static methods of a Java
 * class and share text_of to fetch the String and drop the references.
 */
#include "py2j_model.h"

#include <optional>
#include <string>
#include <vector>

#include "java_check.h"
#include "java_values.h"
#include "python.h"

namespace kezpy_test {
namespace {

// The table, read over the argument. java_form gives the Java value as a
// tagged tuple, or None where the conversion must give null:
//   ('Z', bool)  Boolean       ('J', int)   Long        ('D', float) Double
//   ('S', bytes) String of those UTF-16-LE units
//   ('[D', [float, ...])  Double[]      ('[[D', [[float, ...], ...])  Double[][]
//   ('M', [(units, form), ...])  HashMap
// Levels: the argument is level 1; a dict or list held at level L is at level
// L + 1, and the rows of a nested list at L + 2; nothing lies deeper than
// LIMIT. Dicts and lists are read as they hold their contents (dict.items,
// list.copy, whatever a subclass overrides), and values by the type they are
// an instance of.
const char model_source[] = R"(
LIMIT = 256

def units(text):
    return str.encode(text, 'utf-16-le', 'surrogatepass')

def floats(values):
    return list(values) if all(isinstance(x, float) for x in values) else None

def value_form(value, level):
    if isinstance(value, bool):  # before int: True is an int
        return ('Z', value)
    if isinstance(value, int):
        return ('J', value) if -2**63 <= value < 2**63 else None
    if isinstance(value, float):
        return ('D', value)
    if isinstance(value, str):
        return ('S', units(value))
    if isinstance(value, dict):
        return map_form(value, level + 1)
    if isinstance(value, list):
        value = list.copy(value)  # what it holds, whatever a subclass overrides
        if not value or level + 1 > LIMIT:
            return None
        if not isinstance(value[0], list):
            row = floats(value)
            return None if row is None else ('[D', row)
        if level + 2 > LIMIT or not all(isinstance(row, list) for row in value):
            return None
        rows = [floats(list.copy(row)) for row in value]
        return None if any(row is None for row in rows) else ('[[D', rows)
    return None

def map_form(mapping, level):
    if level > LIMIT:
        return None
    entries = {}
    for key, value in dict.items(mapping):
        if not isinstance(key, str):
            return None
        form = value_form(value, level)
        if form is None:
            return None
        java_key = units(key)
        if java_key in entries:
            return None  # keys that meet in one Java key: no faithful Java form
        entries[java_key] = form
    return ('M', list(entries.items()))

def java_form(argument):
    return map_form(argument, 1) if isinstance(argument, dict) else ('M', [])
)";

[[noreturn]] void model_failed(const char *what) {
    abort_with_python_error((std::string("py2j model: ") + what).c_str());
}

PyObject *java_form_function() {
    // The static initializer runs the model source once; later calls return the same function,
    // whose reference is never released.
    static PyObject *function = [] {
        PyObject *globals = python_namespace(model_source);
        if (globals == nullptr) model_failed("the model does not run");
        PyObject *found = PyDict_GetItemString(globals, "java_form");  // borrowed
        // Taken before globals is released, because the dict may hold the last reference to the
        // function. The function in turn keeps the dict alive as its own globals, so value_form,
        // map_form and LIMIT stay reachable.
        Py_XINCREF(found);
        Py_DECREF(globals);
        if (found == nullptr) model_failed("no java_form");
        return found;
    }();
    return function;
}

std::u16string utf16(PyObject *units) {
    char *bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(units, &bytes, &size) != 0) model_failed("a text is not bytes");
    // Two bytes make one unit, low byte first: the bytes 3D D8 become 0xD83D. The casts to
    // unsigned char matter where char is signed, since a byte such as D8 would otherwise be
    // sign-extended and spoil the other half of the unit.
    std::u16string text(static_cast<std::size_t>(size / 2), u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return text;
}

std::vector<jdouble> doubles(PyObject *list) {
    std::vector<jdouble> values(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = PyFloat_AsDouble(PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i)));
    // PyFloat_AsDouble reports failure as -1.0, which is also an ordinary value, so the error
    // indicator decides. One check after the loop covers all the elements.
    if (PyErr_Occurred()) model_failed("a float without its double");
    return values;
}

// The Java value of a tagged form, a new local reference.
jobject build(JNIEnv *env, java_values &java, PyObject *form) {
    const char *tag = PyUnicode_AsUTF8(PyTuple_GET_ITEM(form, 0));
    PyObject *payload = PyTuple_GET_ITEM(form, 1);  // borrowed
    if (tag == nullptr) model_failed("a form without its tag");
    switch (tag[0]) {
        case 'Z':
            // Python has just two bool objects, so comparing the pointer with Py_True reads the
            // value.
            return java.boolean(payload == Py_True);
        case 'J': {
            // value_form has already turned integers outside -2**63 to 2**63 - 1 into None, so an
            // overflow here means that the model itself is wrong. The error indicator is checked
            // because -1 is a valid result too.
            long long number = PyLong_AsLongLong(payload);
            if (PyErr_Occurred()) model_failed("a Long outside a long");
            return java.long_value(number);
        }
        case 'D': {
            double number = PyFloat_AsDouble(payload);
            if (PyErr_Occurred()) model_failed("a float without its double");
            return java.double_value(number);
        }
        case 'S':
            return java.string(utf16(payload));
        case '[':
            // The second character separates the two array tags: it is 'D' in "[D" and '[' in
            // "[[D".
            if (tag[1] == 'D') return java.boxed_doubles(doubles(payload));
            {
                // The element type allows absent rows, but the model gives None for the whole
                // value when a row does not fit, so each row added here is present.
                std::vector<std::optional<std::vector<jdouble>>> rows;
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payload); ++i)
                    rows.push_back(doubles(PyList_GET_ITEM(payload, i)));
                return java.boxed_double_matrix(rows);
            }
        case 'M': {
            jobject map = java.hash_map();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(payload); ++i) {
                PyObject *entry = PyList_GET_ITEM(payload, i);  // (units, form)
                // Each entry gets its own local frame, so the references to its key and value are
                // gone before the next entry and a large dict does not pile them up. The map was
                // created before the frame was pushed and survives the pop. A nested map is made
                // inside its parent entry's frame and stays reachable through the parent map once
                // it has been put there.
                if (env->PushLocalFrame(8) != 0) abort_with_java_exception(env, "py2j model");
                java.put(map, java.string(utf16(PyTuple_GET_ITEM(entry, 0))),
                         build(env, java, PyTuple_GET_ITEM(entry, 1)));
                env->PopLocalFrame(nullptr);
            }
            return map;
        }
        default:
            // model_failed does not return, so no value is needed after the switch.
            model_failed("a form of no known tag");
    }
}

}  // namespace

// Two outcomes must be kept apart: an argument that is not a dict gives an empty HashMap, while a
// dict that cannot be converted gives NULL. For example, {'a': []} fails because value_form
// returns None for an empty list, and map_form then gives up the whole map rather than dropping
// the entry.
jobject expected_map(JNIEnv *env, PyObject *argument) {
    // Py_None replaces a NULL argument because a null pointer would end the variadic argument list
    // early. It is not a dict, so java_form answers ('M', []).
    PyObject *form = PyObject_CallFunctionObjArgs(
        java_form_function(), argument != nullptr ? argument : Py_None, nullptr);
    if (form == nullptr) model_failed("java_form raised");
    jobject map = nullptr;
    if (form != Py_None) {
        // Collects the references made during the build, including the classes held by
        // java_values, so that one pop frees them together.
        if (env->PushLocalFrame(32) != 0) abort_with_java_exception(env, "py2j model");
        jobject built = nullptr;
        {
            // The inner block ends the life of java_values before the pop, while the references it
            // holds are still valid.
            java_values java(env);  // its classes are references of this frame
            built = build(env, java, form);
        }
        // Popping with built as the argument yields a new reference to the same map in the
        // caller's frame; built itself is invalid afterwards.
        map = env->PopLocalFrame(built);
    }
    Py_DECREF(form);
    return map;
}

namespace {

jclass values_class(JNIEnv *env) {
    jclass cls = env->FindClass("ulvo/kez/support/Values");
    if (cls == nullptr) abort_with_java_exception(env, "no class ulvo.kez.support.Values");
    return cls;
}

// The text of a Values method's String result ("" for null), the local
// references deleted.
std::string text_of(JNIEnv *env, jclass cls, jobject text) {
    // The callers make the Java call while evaluating the argument for text, so an exception it
    // threw is still pending here. It has to be dealt with before GetStringUTFChars, which must
    // not be called with an exception pending.
    abort_on_java_exception(env, "a method of ulvo.kez.support.Values threw");
    std::string result;
    if (text != nullptr) {
        const char *chars = env->GetStringUTFChars(static_cast<jstring>(text), nullptr);
        if (chars == nullptr) abort_with_java_exception(env, "GetStringUTFChars failed");
        // The copy stops at the first zero byte, yet nothing is cut off: JNI's modified UTF-8
        // writes U+0000 as the two bytes C0 80.
        result = chars;
        env->ReleaseStringUTFChars(static_cast<jstring>(text), chars);
        env->DeleteLocalRef(text);
    }
    // cls belongs to the caller's lookup but is released here, so callers must not use it after
    // text_of.
    env->DeleteLocalRef(cls);
    return result;
}

}  // namespace

std::string describe(JNIEnv *env, jobject value) {
    jclass cls = values_class(env);
    jmethodID id =
        env->GetStaticMethodID(cls, "describe", "(Ljava/lang/Object;)Ljava/lang/String;");
    // A failed lookup leaves an exception pending, so this stops the process before a null method
    // ID could be used in the call below.
    abort_on_java_exception(env, "no Values.describe");
    return text_of(env, cls, env->CallStaticObjectMethod(cls, id, value));
}

std::string java_difference(JNIEnv *env, jobject actual, jobject expected) {
    jclass cls = values_class(env);
    jmethodID id = env->GetStaticMethodID(
        cls, "difference", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/String;");
    abort_on_java_exception(env, "no Values.difference");
    return text_of(env, cls, env->CallStaticObjectMethod(cls, id, actual, expected));
}

}  // namespace kezpy_test
