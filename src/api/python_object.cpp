// The natives of the Java API's handles (package ulvo.kez.python):
// PythonObject's calls, attributes, text, length and iteration, a forgotten
// handle's release; PythonModule's import; PythonNamespace's eval, exec and
// names. Each takes the lock with call_scope, reads the handle's object under
// it, converts the arguments (values.h), calls, converts the result or wraps
// it in a new handle, and releases the lock.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "../host/module_loader.h"
#include "arrays.h"
#include "call_scope.h"
#include "errors.h"
#include "interrupts.h"
#include "java_ids.h"
#include "values.h"

namespace {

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

jlong current_generation() { return static_cast<jlong>(kezpy::interpreter_generation()); }

// The object of the handle state `state`, as a reference of the caller's own
// (Python code may release the lock, and another thread close the handle
// meanwhile); null with IllegalStateException thrown when the handle is
// closed or belongs to an interpreter that has stopped since. Read under the
// lock, as release writes it.
py_ref object_of(JNIEnv *env, const java_ids *java, jobject state) {
    PyObject *object = as_object(env->GetLongField(state, java->state_pointer));
    if (object == nullptr) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException", "the handle is closed");
        return py_ref();
    }
    if (env->GetLongField(state, java->state_generation) != current_generation()) {
        kezpy::api::throw_new(env, "java/lang/IllegalStateException",
                              "the handle was made by an interpreter that has stopped since; "
                              "import the module again");
        return py_ref();
    }
    return py_ref::borrow(object);
}

// Stores `object` (a new reference, taken over) as the handle state's object.
void store(JNIEnv *env, const java_ids *java, jobject state, py_ref object) {
    env->SetLongField(state, java->state_generation, current_generation());
    env->SetLongField(state, java->state_pointer, as_field(object.release()));
}

// A new handle of `object` (a new reference, taken over); null with an
// exception pending (the reference is then dropped).
jobject new_handle(JNIEnv *env, const java_ids *java, py_ref object) {
    jobject handle = env->CallStaticObjectMethod(java->python_object, java->python_object_wrap,
                                                 as_field(object.get()), current_generation());
    if (env->ExceptionCheck() || handle == nullptr) return nullptr;
    (void)object.release();  // the handle owns it now
    return handle;
}

// The Java side of a result: a handle when asked for, else its Java form;
// null with an exception pending when it has none.
jobject result_of(JNIEnv *env, const java_ids *java, py_ref result, bool as_handle,
                  const char *what) {
    kezpy::api::user_code_returned();
    if (!result) {
        kezpy::api::throw_python_error(env);
        return nullptr;
    }
    if (as_handle) return new_handle(env, java, std::move(result));
    jobject converted = nullptr;
    if (!kezpy::api::java_of(env, result.get(), what, &converted)) return nullptr;
    return converted;
}

// A str of a Java String; null with an exception pending.
py_ref name_of(JNIEnv *env, jstring name) {
    py_ref text = py_ref::steal(kezpy::python_string(env, name));
    if (!text && !env->ExceptionCheck()) kezpy::api::throw_python_error(env);
    PyErr_Clear();
    return text;
}

// "the result of f()" for messages, in a buffer of the caller's.
const char *describe_call(PyObject *name, char *buffer, std::size_t size) {
    const char *text = name != nullptr ? PyUnicode_AsUTF8(name) : nullptr;
    if (name != nullptr && text == nullptr) PyErr_Clear();
    std::snprintf(buffer, size, "the result of %s()", text != nullptr ? text : "the call");
    return buffer;
}

// Source that holds U+0000, where Py_CompileString would stop: refused by
// the interpreter's own compile(), as exec() and eval() refuse it. Which
// error that is depends on the running CPython, not on the headers built
// against (ValueError on 3.11.2, SyntaxError on 3.11.7 and later). Always
// null with a Python error set.
PyObject *refuse_null_character(PyObject *source, const char *filename, const char *mode) {
    PyObject *compile = PyDict_GetItemString(PyEval_GetBuiltins(), "compile");  // borrowed
    // dont_inherit: flags of a Python frame below (a callback's caller) play no part.
    py_ref compiled;
    if (compile != nullptr)
        compiled =
            py_ref::steal(PyObject_CallFunction(compile, "Ossii", source, filename, mode, 0, 1));
    if (compiled || !PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "source code string cannot contain null bytes");
    return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonObject_call(JNIEnv *env, jclass,
                                                                 jobject state, jboolean keep,
                                                                 jstring name,
                                                                 jobjectArray arguments,
                                                                 jobjectArray keyword_pairs,
                                                                 jboolean as_handle) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    py_ref target = object_of(env, java, state);
    if (!target) return nullptr;
    py_ref method_name;
    if (name != nullptr) {
        method_name = name_of(env, name);
        if (!method_name) return nullptr;
        target = py_ref::steal(PyObject_GetAttr(target.get(), method_name.get()));
        if (!target) {
            kezpy::api::throw_python_error(env);
            return nullptr;
        }
    }
    PyObject *raw_tuple = nullptr, *raw_keywords = nullptr;
    if (!kezpy::api::call_arguments(env, arguments, keyword_pairs, &raw_tuple, &raw_keywords))
        return nullptr;
    py_ref tuple = py_ref::steal(raw_tuple);
    py_ref keyword_dict = py_ref::steal(raw_keywords);
    py_ref result =
        py_ref::steal(PyObject_Call(target.get(), tuple.get(), keyword_dict.get()));
    char what[160];
    return result_of(env, java, std::move(result), as_handle != JNI_FALSE,
                     describe_call(method_name.get(), what, sizeof what));
}

// PythonObject's operations other than calls, by their codes there.
JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonObject_operate(JNIEnv *env, jclass,
                                                                    jobject state, jboolean keep,
                                                                    jint operation, jstring name,
                                                                    jobject value) {
    enum { get_attribute, get_attribute_handle, set_attribute, has_attribute, str, repr, length,
           to_java, iterate, copy_into };
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    py_ref object = object_of(env, java, state);
    if (!object) return nullptr;
    py_ref attribute_name;
    if (name != nullptr) {
        attribute_name = name_of(env, name);
        if (!attribute_name) return nullptr;
    }
    switch (operation) {
    case get_attribute:
    case get_attribute_handle:
        return result_of(env, java,
                         py_ref::steal(PyObject_GetAttr(object.get(), attribute_name.get())),
                         operation == get_attribute_handle, "the attribute");
    case set_attribute: {
        py_ref converted = py_ref::steal(kezpy::api::python_of(env, value, "the attribute's value"));
        if (!converted) return nullptr;
        if (PyObject_SetAttr(object.get(), attribute_name.get(), converted.get()) != 0)
            kezpy::api::throw_python_error(env);
        return nullptr;
    }
    case has_attribute:
    case str:
    case repr:
    case length: {
        py_ref answer;
        if (operation == has_attribute) {
            py_ref found = py_ref::steal(PyObject_GetAttr(object.get(), attribute_name.get()));
            if (!found && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            if (found || !PyErr_Occurred()) answer = py_ref::borrow(found ? Py_True : Py_False);
        } else if (operation == length) {
            const Py_ssize_t size = PyObject_Length(object.get());
            if (size >= 0) answer = py_ref::steal(PyLong_FromSsize_t(size));
        } else {
            answer = py_ref::steal(operation == str ? PyObject_Str(object.get())
                                                    : PyObject_Repr(object.get()));
        }
        return result_of(env, java, std::move(answer), false, "the answer");
    }
    case to_java:
        return result_of(env, java, std::move(object), false, "the object");
    case iterate:
        return result_of(env, java, py_ref::steal(PyObject_GetIter(object.get())), true,
                         "the iterator");
    case copy_into: {
        // No Python code runs: the elements are read through the buffer.
        kezpy::api::user_code_returned();
        const jlong count = kezpy::api::copy_array_into(env, object.get(), value);
        if (count < 0) return nullptr;
        py_ref answer = py_ref::steal(PyLong_FromLongLong(count));
        return result_of(env, java, std::move(answer), false, "the count");
    }
    default:
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException", "no such operation");
        return nullptr;
    }
}

// The iterator's next item, converted or as a handle; `end` when it has none
// left.
JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonObject_nextItem(JNIEnv *env, jclass,
                                                                     jobject state, jboolean keep,
                                                                     jboolean as_handle,
                                                                     jobject end) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    py_ref iterator = object_of(env, java, state);
    if (!iterator) return nullptr;
    py_ref item = py_ref::steal(PyIter_Next(iterator.get()));
    if (!item && !PyErr_Occurred()) return env->NewLocalRef(end);
    return result_of(env, java, std::move(item), as_handle != JNI_FALSE, "an item");
}

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonObject_release(JNIEnv *env, jclass,
                                                                 jobject state, jboolean keep) {
    call_scope call(env, keep != JNI_FALSE, false);
    const java_ids *java = kezpy::api::ids(env);
    if (java == nullptr) return;
    PyObject *object = as_object(env->GetLongField(state, java->state_pointer));
    env->SetLongField(state, java->state_pointer, 0);
    // Without a call, the interpreter has stopped and the object is gone with
    // it; so is an object of an earlier interpreter.
    if (call.entered() && object != nullptr &&
        env->GetLongField(state, java->state_generation) == current_generation())
        Py_DECREF(object);
}

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonObject_dropLater(JNIEnv *, jclass,
                                                                   jlong pointer,
                                                                   jlong generation) {
    if (pointer != 0)
        kezpy::api::drop_later(as_object(pointer), static_cast<unsigned long>(generation));
}

JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonModule_open(JNIEnv *env, jclass, jobject state,
                                                              jboolean keep, jstring name) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return;
    const java_ids *java = kezpy::api::ids(env);
    py_ref python_name = name_of(env, name);
    if (!python_name) return;
    py_ref module = py_ref::steal(kezpy::import_module(python_name.get()));
    if (!module) {
        kezpy::api::throw_python_error(env);
        return;
    }
    store(env, java, state, std::move(module));
}

// A fresh namespace (`module` null: a dict with __builtins__ and __name__) or
// the module's __dict__, into `state`.
JNIEXPORT void JNICALL Java_ulvo_kez_python_PythonNamespace_make(JNIEnv *env, jclass,
                                                                 jobject state, jboolean keep,
                                                                 jobject module) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return;
    const java_ids *java = kezpy::api::ids(env);
    py_ref dict;
    if (module != nullptr) {
        py_ref owner = object_of(env, java, module);
        if (!owner) return;
        dict = py_ref::steal(PyObject_GetAttrString(owner.get(), "__dict__"));
    } else {
        dict = py_ref::steal(PyDict_New());
        if (dict && (PyDict_SetItemString(dict.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
                     PyDict_SetItemString(dict.get(), "__name__",
                                          py_ref::steal(PyUnicode_FromString("__kezpy__")).get()) !=
                         0))
            dict.reset();
    }
    if (!dict || !PyDict_Check(dict.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "the module has no dict");
        kezpy::api::throw_python_error(env);
        return;
    }
    store(env, java, state, std::move(dict));
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonNamespace_run(JNIEnv *env, jclass,
                                                                   jobject state, jboolean keep,
                                                                   jstring code, jint mode,
                                                                   jboolean as_handle) {
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    py_ref globals = object_of(env, java, state);
    if (!globals) return nullptr;
    py_ref source = name_of(env, code);
    if (!source) return nullptr;
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(source.get(), &size);
    if (text == nullptr) {
        kezpy::api::throw_python_error(env);
        return nullptr;
    }
    const bool expression = mode == 0;
    const char *filename = expression ? "<eval>" : "<exec>";
    py_ref compiled = py_ref::steal(
        std::memchr(text, '\0', std::size_t(size)) != nullptr
            ? refuse_null_character(source.get(), filename, expression ? "eval" : "exec")
            : Py_CompileString(text, filename, expression ? Py_eval_input : Py_file_input));
    if (!compiled) {
        kezpy::api::throw_python_error(env);
        return nullptr;
    }
    py_ref value = py_ref::steal(PyEval_EvalCode(compiled.get(), globals.get(), globals.get()));
    if (!expression && value) return nullptr;
    return result_of(env, java, std::move(value), as_handle != JNI_FALSE,
                     "the expression's value");
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_python_PythonNamespace_item(JNIEnv *env, jclass,
                                                                    jobject state, jboolean keep,
                                                                    jint operation, jstring name,
                                                                    jobject value) {
    enum { get, get_handle, put, contains, remove };
    call_scope call(env, keep != JNI_FALSE);
    if (!call.entered()) return nullptr;
    const java_ids *java = kezpy::api::ids(env);
    py_ref dict = object_of(env, java, state);
    if (!dict) return nullptr;
    py_ref key = name_of(env, name);
    if (!key) return nullptr;
    switch (operation) {
    case get:
    case get_handle: {
        PyObject *found = PyDict_GetItemWithError(dict.get(), key.get());  // borrowed
        if (found == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
        return result_of(env, java, py_ref::borrow(found), operation == get_handle, "the value");
    }
    case put: {
        py_ref converted = py_ref::steal(kezpy::api::python_of(env, value, "the value"));
        if (!converted) return nullptr;
        if (PyDict_SetItem(dict.get(), key.get(), converted.get()) != 0)
            kezpy::api::throw_python_error(env);
        return nullptr;
    }
    case contains: {
        const int found = PyDict_Contains(dict.get(), key.get());
        if (found < 0) {
            kezpy::api::throw_python_error(env);
            return nullptr;
        }
        return result_of(env, java, py_ref::borrow(found ? Py_True : Py_False), false, "");
    }
    case remove:
        if (PyDict_DelItem(dict.get(), key.get()) != 0) {
            if (PyErr_ExceptionMatches(PyExc_KeyError))
                PyErr_Clear();
            else
                kezpy::api::throw_python_error(env);
        }
        return nullptr;
    default:
        kezpy::api::throw_new(env, "java/lang/IllegalArgumentException", "no such operation");
        return nullptr;
    }
}

// Answers once the library is bound to the API's classes; the class's
// first use loads the library when this is missing.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_python_ThreadStates_linked(JNIEnv *, jclass) {
    return JNI_TRUE;
}

}  // extern "C"
