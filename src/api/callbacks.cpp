// Java callbacks in Python: a type whose instances hold a Java functional
// value and run it through Callbacks.invoke, and kezpy.JavaException, which
// carries a Java exception through Python code and back to the Java caller.
#include "callbacks.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "../common/jni_ref.h"
#include "../common/py_ref.h"
#include "../common/text.h"
#include "../host/lifecycle.h"
#include "java_ids.h"
#include "java_threads.h"
#include "values.h"

namespace {

using kezpy::local_frame;
using kezpy::local_ref;
using kezpy::py_ref;

// What is_callback accepts.
const char *const kind_names[] = {
    "ulvo/kez/python/PythonCallback", "java/util/function/Function",
    "java/util/function/BiFunction",  "java/util/function/Supplier",
    "java/util/function/Consumer",    "java/util/function/BiConsumer",
    "java/lang/Runnable",             "java/util/concurrent/Callable",
};
constexpr int kind_count = sizeof kind_names / sizeof kind_names[0];

// The classes and methods of callbacks, looked up once per process (global
// references). The first lookup runs in a native of the API's classes, so
// that FindClass sees their class loader; a thread that Python started sees
// only the system class loader.
struct callback_ids {
    jclass kinds[kind_count];
    jclass callbacks;                 // ulvo.kez.python.Callbacks
    jmethodID invoke;                 // static Object invoke(Object, Object[])
    jclass argument_count_exception;  // Callbacks.ArgumentCountException
    jclass conversion_exception;
    jclass illegal_argument_exception;
    jclass object;
    jmethodID to_string;    // Object.toString
    jmethodID get_message;  // Throwable.getMessage
    jmethodID get_name;     // Class.getName
};

callback_ids table;

using kezpy::api::global_class;

// The table, filled with the API's ids; null with an exception pending when
// a lookup failed.
const callback_ids *callback_table(JNIEnv *env) {
    return kezpy::api::ids(env) != nullptr ? &table : nullptr;
}

// Deletes a global reference on whichever thread lets go of its holder;
// leaks it when the thread cannot be attached.
void delete_global_ref(jobject ref) {
    JNIEnv *env = kezpy::api::this_thread_env();
    if (env != nullptr) env->DeleteGlobalRef(ref);
}

// A global reference that a Python object of the library holds (a
// callable's Java value, a JavaException's Java exception), in a list of
// them all. An object that outlives its interpreter (held by a handle left
// open, or by a forgotten handle not yet dropped) is never deallocated, so
// the end of finalisation lets go of every reference still in the list
// (let_go_of_all). The nodes live outside Python's memory, which may be gone
// by then.
struct held_ref {
    jobject ref;  // null once let_go_of_all has deleted it
    held_ref *previous;
    held_ref *next;
};
std::mutex held_mutex;
held_ref held_refs = {nullptr, &held_refs, &held_refs};  // the list's ends; guarded by held_mutex

// A new held global reference to `value`; null when none could be made.
held_ref *hold(JNIEnv *env, jobject value) {
    jobject ref = env->NewGlobalRef(value);
    if (ref == nullptr) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        return nullptr;
    }
    auto *held = new (std::nothrow) held_ref{ref, &held_refs, nullptr};
    if (held == nullptr) {
        env->DeleteGlobalRef(ref);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(held_mutex);
    held->next = held_refs.next;
    held_refs.next->previous = held;
    held_refs.next = held;
    return held;
}

// Takes `held` out of the list, deletes its reference (unless let_go_of_all
// did) and frees it.
void let_go(held_ref *held) {
    jobject ref;
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        held->previous->next = held->next;
        held->next->previous = held->previous;
        ref = held->ref;
    }
    if (ref != nullptr) delete_global_ref(ref);
    delete held;
}

// Deletes every held reference, leaving each node out of the list and
// linked to itself, for a holder that is deallocated after all (let_go then
// only frees it). Registered with Py_AtExit: it runs once finalisation is
// over, when no Python code can use them.
void let_go_of_all() {
    std::lock_guard<std::mutex> lock(held_mutex);
    JNIEnv *env = kezpy::api::this_thread_env();
    while (held_refs.next != &held_refs) {
        held_ref *held = held_refs.next;
        held_refs.next = held->next;
        if (env != nullptr) env->DeleteGlobalRef(held->ref);
        held->ref = nullptr;
        held->previous = held->next = held;
    }
    held_refs.previous = &held_refs;
}

// A callable: the Java value it runs, let go with it.
struct java_callable {
    PyObject_HEAD
    held_ref *target;
};

// The running interpreter's two types (references of their own) and its
// number; touched only with the lock held. The types of an interpreter that
// has stopped are forgotten, never touched again.
struct python_types {
    unsigned long generation = 0;
    PyTypeObject *callable = nullptr;
    PyObject *exception = nullptr;
};
python_types types;

// On the Java exception that a JavaException carries: a capsule holding a
// held reference to it.
const char *const throwable_attribute = "_kezpy_throwable";
const char *const throwable_capsule = "kezpy.java_throwable";

void drop_throwable(PyObject *capsule) {
    let_go(static_cast<held_ref *>(PyCapsule_GetPointer(capsule, throwable_capsule)));
}

// The running interpreter's types, or null when none were made in it.
const python_types *current_types() {
    if (!kezpy::in_main_interpreter()) return nullptr;
    return types.callable != nullptr && types.generation == kezpy::interpreter_generation()
               ? &types
               : nullptr;
}

PyObject *call_callable(PyObject *self, PyObject *args, PyObject *kwargs);
PyObject *callable_repr(PyObject *self);
void dealloc_callable(PyObject *self);

PyType_Slot callable_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc_callable)},
    {Py_tp_call, reinterpret_cast<void *>(call_callable)},
    {Py_tp_repr, reinterpret_cast<void *>(callable_repr)},
    {Py_tp_doc, const_cast<char *>("A Java callback: calling it runs the Java code on the "
                                   "calling thread, with the interpreter lock released.")},
    {0, nullptr},
};

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned int callable_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned int callable_flags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Spec callable_spec = {"kezpy.JavaCallback", int(sizeof(java_callable)), 0, callable_flags,
                             callable_slots};

// The running interpreter's types, made at its first callback; null with a
// Python error set.
const python_types *made_types() {
    const python_types *ready = current_types();
    if (ready != nullptr) return ready;
    if (!kezpy::in_main_interpreter()) {
        PyErr_SetString(PyExc_RuntimeError, "Java callbacks need the main interpreter");
        return nullptr;
    }
    // What is still held belongs to earlier interpreters (this one holds
    // nothing before its types exist): let go of it here too, in case their
    // Py_AtExit found the table of such functions full.
    let_go_of_all();
    py_ref callable = py_ref::steal(PyType_FromSpec(&callable_spec));
    if (!callable) return nullptr;
#if PY_VERSION_HEX < 0x030A0000
    // Only python_callable makes instances.
    reinterpret_cast<PyTypeObject *>(callable.get())->tp_new = nullptr;
#endif
    py_ref exception = py_ref::steal(PyErr_NewExceptionWithDoc(
        "kezpy.JavaException",
        "A Java exception thrown by a Java callback: str() is its toString(), java_class its "
        "class name. Not caught, it reaches the Java caller as the same exception.",
        PyExc_Exception, nullptr));
    if (!exception) return nullptr;
    types.generation = kezpy::interpreter_generation();
    types.callable = reinterpret_cast<PyTypeObject *>(callable.release());
    types.exception = exception.release();
    (void)Py_AtExit(let_go_of_all);
    return &types;
}

// str of a Java String, or of `fallback` when it is null; null with a Python
// error set.
py_ref python_text(JNIEnv *env, jstring text, const char *fallback) {
    if (text == nullptr) return py_ref::steal(PyUnicode_FromString(fallback));
    py_ref result = py_ref::steal(kezpy::python_string(env, text));
    if (!result && !PyErr_Occurred()) {
        env->ExceptionClear();
        PyErr_NoMemory();
    }
    return result;
}

// A Java exception caught for Python, with what Python shows of it.
struct caught_exception {
    explicit caught_exception(JNIEnv *env) : exception(env, nullptr), text(env, nullptr),
                                             class_name(env, nullptr) {}
    local_ref<jthrowable> exception;
    local_ref<jstring> text;  // toString(); getMessage() for a TypeError
    local_ref<jstring> class_name;
    bool as_type_error = false;
};

// Takes the pending Java exception and asks it for its texts, with none
// left pending. A wrong number of arguments is a TypeError, and so, in a
// conversion, is a value without a form (ConversionException,
// IllegalArgumentException).
void catch_exception(JNIEnv *env, const callback_ids *t, bool in_conversion,
                     caught_exception *caught) {
    caught->exception.reset(env->ExceptionOccurred());
    env->ExceptionClear();
    jthrowable thrown = caught->exception.get();
    caught->as_type_error =
        env->IsInstanceOf(thrown, t->argument_count_exception) ||
        (in_conversion && (env->IsInstanceOf(thrown, t->conversion_exception) ||
                           env->IsInstanceOf(thrown, t->illegal_argument_exception)));
    caught->text.reset(static_cast<jstring>(
        env->CallObjectMethod(thrown, caught->as_type_error ? t->get_message : t->to_string)));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        caught->text.reset(nullptr);
    }
    local_ref<jclass> cls(env, env->GetObjectClass(thrown));
    caught->class_name.reset(static_cast<jstring>(env->CallObjectMethod(cls.get(), t->get_name)));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        caught->class_name.reset(nullptr);
    }
}

// Raises the caught exception in Python: TypeError, or a JavaException that
// holds it. Always null.
PyObject *raise_caught(JNIEnv *env, caught_exception &caught) {
    py_ref name = python_text(env, caught.class_name.get(), "?");
    if (!name) return nullptr;
    py_ref text = caught.text ? python_text(env, caught.text.get(), "") : py_ref::borrow(name.get());
    if (!text) return nullptr;
    if (caught.as_type_error) {
        PyErr_SetObject(PyExc_TypeError, text.get());
        return nullptr;
    }
    const python_types *made = made_types();
    if (made == nullptr) return nullptr;
    py_ref exception =
        py_ref::steal(PyObject_CallFunctionObjArgs(made->exception, text.get(), nullptr));
    if (!exception || PyObject_SetAttrString(exception.get(), "java_class", name.get()) != 0)
        return nullptr;
    held_ref *held = hold(env, caught.exception.get());
    if (held == nullptr) return PyErr_NoMemory();
    py_ref capsule = py_ref::steal(PyCapsule_New(held, throwable_capsule, drop_throwable));
    if (!capsule) {
        let_go(held);
        return nullptr;
    }
    if (PyObject_SetAttrString(exception.get(), throwable_attribute, capsule.get()) != 0)
        return nullptr;
    PyErr_SetObject(made->exception, exception.get());
    return nullptr;
}

// Raises the Java exception that a conversion left pending. Always null.
PyObject *raise_conversion_failure(JNIEnv *env, const callback_ids *t) {
    if (!env->ExceptionCheck()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "a Java callback failed");
        return nullptr;
    }
    caught_exception caught(env);
    catch_exception(env, t, true, &caught);
    return raise_caught(env, caught);
}

PyObject *call_callable(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "a Java callback takes no keyword arguments");
        return nullptr;
    }
    if (current_types() == nullptr || Py_TYPE(self) != types.callable) {
        PyErr_SetString(PyExc_RuntimeError,
                        "a Java callback of an interpreter that has stopped is not called");
        return nullptr;
    }
    const callback_ids *t = &table;  // filled: a callable exists
    JNIEnv *env = kezpy::api::this_thread_env();
    if (env == nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "a Java callback cannot run: this thread cannot be attached to the JVM");
        return nullptr;
    }
    // A thread that the callback attached has no native method's frame
    // whose end would delete its local references.
    local_frame frame(env, 16);
    if (!frame.pushed()) return raise_conversion_failure(env, t);
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    local_ref<jobjectArray> arguments(env, env->NewObjectArray(jsize(count), t->object, nullptr));
    if (env->ExceptionCheck()) return raise_conversion_failure(env, t);
    for (Py_ssize_t i = 0; i < count; ++i) {
        char what[48];
        std::snprintf(what, sizeof what, "argument %d of a Java callback", int(i + 1));
        jobject converted = nullptr;
        if (!kezpy::api::java_of(env, PyTuple_GET_ITEM(args, i), what, &converted))
            return raise_conversion_failure(env, t);
        local_ref<jobject> owned(env, converted);
        env->SetObjectArrayElement(arguments.get(), jsize(i), owned.get());
        if (env->ExceptionCheck()) return raise_conversion_failure(env, t);
    }

    // Counted as a call of the API, so that a shut-down waits for the Java
    // part and one from inside it is refused; during a shut-down (atexit
    // handlers) the callback runs uncounted.
    const bool counted = kezpy::enter_api_call();
    // A local reference, made under the lock: an uncounted call may still
    // be in its Java part when the shut-down lets go of the held one.
    const held_ref *held = reinterpret_cast<java_callable *>(self)->target;
    local_ref<jobject> target(env, env->NewLocalRef(held->ref));
    caught_exception caught(env);
    PyThreadState *saved = PyEval_SaveThread();
    local_ref<jobject> result(
        env, env->CallStaticObjectMethod(t->callbacks, t->invoke, target.get(), arguments.get()));
    if (env->ExceptionCheck()) catch_exception(env, t, false, &caught);
    PyEval_RestoreThread(saved);
    if (counted) kezpy::leave_api_call();

    if (caught.exception) return raise_caught(env, caught);
    PyObject *value = kezpy::api::python_of(env, result.get(), "the result of a Java callback");
    if (value == nullptr) return raise_conversion_failure(env, t);
    return value;
}

PyObject *callable_repr(PyObject *self) {
    const callback_ids *t = &table;  // filled: a callable exists
    JNIEnv *env = kezpy::api::this_thread_env();
    if (env == nullptr) return PyUnicode_FromString("<Java callback>");
    local_frame frame(env, 4);
    if (!frame.pushed()) {
        env->ExceptionClear();
        return PyErr_NoMemory();
    }
    const held_ref *held = reinterpret_cast<java_callable *>(self)->target;
    local_ref<jclass> cls(env, env->GetObjectClass(held->ref));
    local_ref<jstring> name(env,
                            static_cast<jstring>(env->CallObjectMethod(cls.get(), t->get_name)));
    if (env->ExceptionCheck()) return raise_conversion_failure(env, t);
    py_ref text = python_text(env, name.get(), "?");
    return text ? PyUnicode_FromFormat("<Java callback %U>", text.get()) : nullptr;
}

void dealloc_callable(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    held_ref *target = reinterpret_cast<java_callable *>(self)->target;
    if (target != nullptr) let_go(target);
    type->tp_free(self);
    Py_DECREF(type);  // tp_alloc took a reference to the heap type
}

}  // namespace

bool kezpy::api::is_callback(JNIEnv *env, jobject value) {
    const callback_ids *t = callback_table(env);
    if (t == nullptr) return false;
    for (jclass kind : t->kinds) {
        if (env->IsInstanceOf(value, kind)) return true;
    }
    return false;
}

PyObject *kezpy::api::python_callable(JNIEnv *env, jobject value) {
    if (callback_table(env) == nullptr) {
        env->ExceptionClear();
        PyErr_SetString(PyExc_RuntimeError, "the classes of Java callbacks cannot be loaded");
        return nullptr;
    }
    const python_types *made = made_types();
    if (made == nullptr) return nullptr;
    py_ref callable = py_ref::steal(made->callable->tp_alloc(made->callable, 0));
    if (!callable) return nullptr;
    held_ref *target = hold(env, value);
    if (target == nullptr) return PyErr_NoMemory();
    reinterpret_cast<java_callable *>(callable.get())->target = target;
    return callable.release();
}

jobject kezpy::api::callback_of(JNIEnv *env, PyObject *value) {
    if (current_types() == nullptr || Py_TYPE(value) != types.callable) return nullptr;
    return env->NewLocalRef(reinterpret_cast<java_callable *>(value)->target->ref);
}

bool kezpy::api::rethrow_java_exception(JNIEnv *env) {
    const python_types *made = current_types();
    if (made == nullptr || env->ExceptionCheck() || !PyErr_ExceptionMatches(made->exception))
        return false;
    PyObject *raw_type, *raw_value, *raw_traceback;
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    py_ref type = py_ref::steal(raw_type);
    py_ref value = py_ref::steal(raw_value);
    py_ref traceback = py_ref::steal(raw_traceback);
    py_ref capsule;
    if (value) capsule = py_ref::steal(PyObject_GetAttrString(value.get(), throwable_attribute));
    if (!capsule || !PyCapsule_IsValid(capsule.get(), throwable_capsule)) {
        // Python code made it, or took the Java exception off it.
        PyErr_Clear();
        PyErr_Restore(type.release(), value.release(), traceback.release());
        return false;
    }
    env->Throw(static_cast<jthrowable>(
        static_cast<held_ref *>(PyCapsule_GetPointer(capsule.get(), throwable_capsule))->ref));
    return true;
}

bool kezpy::api::fill_callback_ids(JNIEnv *env) {
    kezpy::api::remember_java_vm(env);
    callback_ids &t = table;
    for (int i = 0; i < kind_count; ++i) {
        if (!global_class(env, kind_names[i], &t.kinds[i])) return false;
    }
    jclass throwable = nullptr, class_class = nullptr;
    if (!global_class(env, "ulvo/kez/python/Callbacks", &t.callbacks) ||
        !global_class(env, "ulvo/kez/python/Callbacks$ArgumentCountException",
                      &t.argument_count_exception) ||
        !global_class(env, "ulvo/kez/python/ConversionException", &t.conversion_exception) ||
        !global_class(env, "java/lang/IllegalArgumentException", &t.illegal_argument_exception) ||
        !global_class(env, "java/lang/Object", &t.object) ||
        !global_class(env, "java/lang/Throwable", &throwable) ||
        !global_class(env, "java/lang/Class", &class_class))
        return false;
    t.invoke = env->GetStaticMethodID(t.callbacks, "invoke",
                                      "(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;");
    if (t.invoke == nullptr) return false;
    t.to_string = env->GetMethodID(t.object, "toString", "()Ljava/lang/String;");
    if (t.to_string == nullptr) return false;
    t.get_message = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
    if (t.get_message == nullptr) return false;
    t.get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    return t.get_name != nullptr;
}
