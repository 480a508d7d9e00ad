// The natives of the Java API (package ulvo.kez.python): import a module,
// call its functions with converted arguments and result, and close it.
#include <cstdint>

#include "../common/jni_ref.h"
#include "../common/lookup.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "../host/module_loader.h"
#include "../j2py/value.h"
#include "../py2j/value.h"
#include "call_scope.h"
#include "errors.h"
#include "java_ids.h"
#include "kezpy/convert.h"

namespace {

using kezpy::class_ref;
using kezpy::find_class;
using kezpy::java_class;
using kezpy::local_ref;
using kezpy::py_ref;
using kezpy::api::call_scope;
using kezpy::api::java_ids;

PyObject *as_object(jlong pointer) {
    return reinterpret_cast<PyObject *>(static_cast<std::intptr_t>(pointer));
}

jlong as_field(PyObject *object) {
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(object));
}

// The module of the handle `self` (borrowed from the handle), or null with
// IllegalStateException thrown when the handle is closed or belongs to an
// interpreter that has stopped since. Read in a call, under the lock, as
// close writes it.
PyObject *module_of(JNIEnv *env, const java_ids *java, jobject self) {
    PyObject *module = as_object(env->GetLongField(self, java->module_pointer));
    if (module == nullptr) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException", "the module is closed");
        return nullptr;
    }
    if (env->GetLongField(self, java->module_generation) !=
        static_cast<jlong>(kezpy::interpreter_generation())) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              "the module was imported into an interpreter that has stopped "
                              "since; import it again");
        return nullptr;
    }
    return module;
}

bool is_instance(JNIEnv *env, jobject value, java_class cls) {
    class_ref found = find_class(env, cls);
    return found && env->IsInstanceOf(value, found.get());
}

// A dict of a Map, as ConvertJhmapToPydict makes it; null with a Java
// exception pending (one the walk met, or a PythonException for a Python
// error: memory, or keys that are one str).
py_ref map_argument(JNIEnv *env, jobject map) {
    py_ref dict = py_ref::steal(ConvertJhmapToPydict(env, map));
    if (env->ExceptionCheck()) {
        PyErr_Clear();
        return py_ref();
    }
    if (!dict) kezpy::api::throw_python_error(env);
    return dict;
}

// A list of lists of a double[][], as ConvertJdarrToPydarr makes it.
py_ref matrix_argument(JNIEnv *env, jobjectArray matrix, jsize position) {
    py_ref list = py_ref::steal(ConvertJdarrToPydarr(env, matrix));
    if (list) return list;
    if (!env->ExceptionCheck() && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        py_ref message = py_ref::steal(
            PyUnicode_FromFormat("argument %d: a row of the double[][] is null", int(position)));
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                              message ? PyUnicode_AsUTF8(message.get()) : "a row is null");
        PyErr_Clear();
        return py_ref();
    }
    kezpy::api::throw_python_error(env);
    return py_ref();
}

// The Java class name of `value`, for a message; "?" when it cannot be had.
py_ref class_name_of(JNIEnv *env, jobject value) {
    local_ref<jclass> cls(env, env->GetObjectClass(value));
    local_ref<jclass> class_class(env, env->FindClass("java/lang/Class"));
    if (!class_class) return py_ref();
    jmethodID get_name = env->GetMethodID(class_class.get(), "getName", "()Ljava/lang/String;");
    if (get_name == nullptr) return py_ref();
    local_ref<jstring> name(env,
                            static_cast<jstring>(env->CallObjectMethod(cls.get(), get_name)));
    if (env->ExceptionCheck() || !name) return py_ref();
    return py_ref::steal(kezpy::python_string(env, name.get()));
}

// The Python form of the argument at `position` (from 1): None for null, a
// Map and a double[][] as their converters make them, any other value by the
// table of map values. Null with a Java exception pending:
// IllegalArgumentException for a value without a form.
py_ref argument(JNIEnv *env, jobject value, jsize position) {
    if (value == nullptr) return py_ref::borrow(Py_None);
    if (is_instance(env, value, java_class::util_map)) return map_argument(env, value);
    if (env->ExceptionCheck()) return py_ref();
    if (is_instance(env, value, java_class::double_matrix))
        return matrix_argument(env, static_cast<jobjectArray>(value), position);
    if (env->ExceptionCheck()) return py_ref();
    bool has_form;
    py_ref converted = py_ref::steal(kezpy::python_value_of(env, value, &has_form));
    if (converted || env->ExceptionCheck()) return converted;
    if (has_form) {
        kezpy::api::throw_python_error(env);
        return py_ref();
    }
    py_ref name = class_name_of(env, value);
    if (env->ExceptionCheck()) return py_ref();
    py_ref message = py_ref::steal(PyUnicode_FromFormat(
        "argument %d: a %U has no Python form%s", int(position), name ? name.get() : Py_None,
        is_instance(env, value, java_class::int_matrix) ? " (a row of the int[][] is null)" : ""));
    kezpy::api::throw_new(env, "java/lang/IllegalArgumentException",
                          message ? PyUnicode_AsUTF8(message.get()) : "no Python form");
    PyErr_Clear();
    return py_ref();
}

// A tuple of the arguments' Python forms; null with a Java exception pending.
py_ref argument_tuple(JNIEnv *env, jobjectArray arguments) {
    const jsize count = arguments != nullptr ? env->GetArrayLength(arguments) : 0;
    py_ref tuple = py_ref::steal(PyTuple_New(count));
    if (!tuple) {
        kezpy::api::throw_python_error(env);
        return py_ref();
    }
    for (jsize i = 0; i < count; ++i) {
        local_ref<> value(env, env->GetObjectArrayElement(arguments, i));
        if (env->ExceptionCheck()) return py_ref();
        py_ref converted = argument(env, value.get(), i + 1);
        if (!converted) return py_ref();
        PyTuple_SET_ITEM(tuple.get(), i, converted.release());  // the tuple takes the reference
    }
    return tuple;
}

// The result's Java form: null for None, else by the table of dict values;
// null with ConversionException thrown when it has none (or with the JVM's
// own exception pending).
jobject result_of(JNIEnv *env, PyObject *result, PyObject *function) {
    if (result == Py_None) return nullptr;
    jobject converted = kezpy::java_value_of(env, result);
    if (converted != nullptr || env->ExceptionCheck()) return converted;
    kezpy::api::throw_conversion(
        env, "the result of %U(), of type %s, has no Java form (or holds a value that has none)",
        function, Py_TYPE(result)->tp_name);
    return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonModule_open(JNIEnv *env, jobject self,
                                                              jboolean keep, jstring name) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return;
    const java_ids *java = kezpy::api::ids(env);
    py_ref python_name = py_ref::steal(kezpy::python_string(env, name));
    if (!python_name) {
        if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
        PyErr_Clear();
        return;
    }
    py_ref module = py_ref::steal(kezpy::import_module(python_name.get()));
    if (!module) {
        kezpy::api::throw_python_error(env);
        return;
    }
    env->SetLongField(self, java->module_generation,
                      static_cast<jlong>(kezpy::interpreter_generation()));
    env->SetLongField(self, java->module_pointer, as_field(module.release()));
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonModule_invoke(JNIEnv *env, jobject self,
                                                                   jboolean keep,
                                                                   jstring function,
                                                                   jobjectArray arguments) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    // The call holds a reference of its own: Python code may release the
    // lock, and another thread close the handle meanwhile.
    py_ref module = py_ref::borrow(module_of(env, java, self));
    if (!module) return nullptr;
    py_ref function_name = py_ref::steal(kezpy::python_string(env, function));
    if (!function_name) {
        if (!env->ExceptionCheck()) kezpy::api::throw_python_error(env);
        PyErr_Clear();
        return nullptr;
    }
    py_ref callable = py_ref::steal(PyObject_GetAttr(module.get(), function_name.get()));
    if (!callable) {
        kezpy::api::throw_python_error(env);
        return nullptr;
    }
    py_ref tuple = argument_tuple(env, arguments);
    if (!tuple) return nullptr;
    py_ref result = py_ref::steal(PyObject_Call(callable.get(), tuple.get(), nullptr));
    if (!result) {
        kezpy::api::throw_python_error(env);
        return nullptr;
    }
    return result_of(env, result.get(), function_name.get());
}

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonModule_release(JNIEnv *env, jobject self,
                                                                 jboolean keep) {
    call_scope call(env, keep != JNI_FALSE, false);
    const java_ids *java = kezpy::api::ids(env);
    if (java == nullptr) return;
    PyObject *module = as_object(env->GetLongField(self, java->module_pointer));
    env->SetLongField(self, java->module_pointer, 0);
    // Without a call, the interpreter has stopped and the module is gone
    // with it; so is a module of an earlier interpreter.
    if (call.entered() && module != nullptr &&
        env->GetLongField(self, java->module_generation) ==
            static_cast<jlong>(kezpy::interpreter_generation()))
        Py_DECREF(module);
}

// Answers once the library is bound to the API's classes; the class's
// first use loads the library when this is missing.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_python_ThreadStates_linked(JNIEnv *, jclass) {
    return JNI_TRUE;
}

}  // extern "C"
