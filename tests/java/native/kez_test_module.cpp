// Natives of ulvo.kez.test.Native: a small application module that uses the
// library's exports the way a real one does, with the lock taken around every
// use of the interpreter.
#include <Python.h>
#include <jni.h>

#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "gil.h"
#include "kezpy/convert.h"
#include "python.h"

namespace {

// Holds GetStringUTFChars text and releases it. Null when the JVM failed to
// give the text; an OutOfMemoryError is then pending.
class utf_chars {
public:
    utf_chars(JNIEnv *env, jstring text)
        : env_(env), text_(text),
          chars_(text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
    ~utf_chars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
    }
    utf_chars(const utf_chars &) = delete;
    utf_chars &operator=(const utf_chars &) = delete;

    const char *get() const { return chars_; }

private:
    JNIEnv *env_;
    jstring text_;
    const char *chars_;
};

// Leaves an IllegalStateException pending, for faults of the library that the
// Java side must see as failures rather than as a plain false or null.
void throw_illegal_state(JNIEnv *env, const char *message) {
    jclass exception_class = env->FindClass("java/lang/IllegalStateException");
    if (exception_class == nullptr) return;  // NoClassDefFoundError pending
    env->ThrowNew(exception_class, message);
    env->DeleteLocalRef(exception_class);
}

void throw_null_pointer(JNIEnv *env, const char *message) {
    jclass exception_class = env->FindClass("java/lang/NullPointerException");
    if (exception_class == nullptr) return;
    env->ThrowNew(exception_class, message);
    env->DeleteLocalRef(exception_class);
}

// Evaluates `expression` in __main__: a new reference, or null with the
// traceback printed and an IllegalStateException pending.
PyObject *evaluate(JNIEnv *env, jstring expression) {
    utf_chars text(env, expression);
    if (text.get() == nullptr) return nullptr;
    PyObject *value = kezpy_test::eval_in_main(text.get());
    if (value == nullptr) {
        PyErr_Print();
        throw_illegal_state(env, "the expression raised");
    }
    return value;
}

// The map for `dict`, checking that the conversion left nothing pending.
jobject to_map(JNIEnv *env, PyObject *dict) {
    jobject map = ConvertPydictToJhmap(env, dict);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw_illegal_state(env, "ConvertPydictToJhmap left a Python error set");
    } else if (env->ExceptionCheck()) {
        return nullptr;
    }
    return map;
}

// Runs `code` as a module body in __main__ and sets `result_text` to str() of
// the global `result` when the code bound one, "" when it did not. False
// (after printing the traceback) when the code raised. The caller holds the
// interpreter lock.
bool run_in_main(const char *code, std::string &result_text) {
    bool succeeded = false;
    PyObject *globals = kezpy_test::main_globals();  // borrowed
    // A `result` left by an earlier call must not answer for this one.
    if (globals != nullptr && PyDict_GetItemString(globals, "result") != nullptr &&
        PyDict_DelItemString(globals, "result") != 0)
        globals = nullptr;

    PyObject *value =
        globals != nullptr ? PyRun_String(code, Py_file_input, globals, globals) : nullptr;
    PyObject *result = nullptr;  // borrowed
    PyObject *result_str = nullptr;
    const char *result_utf8 = nullptr;
    result_text.clear();
    if (value != nullptr) {
        result = PyDict_GetItemString(globals, "result");
        if (result == nullptr) {
            succeeded = true;
        } else {
            result_str = PyObject_Str(result);
            result_utf8 = result_str != nullptr ? PyUnicode_AsUTF8(result_str) : nullptr;
            if (result_utf8 != nullptr) {
                result_text = result_utf8;
                succeeded = true;
            }
        }
    }
    if (!succeeded) PyErr_Print();
    Py_XDECREF(result_str);
    Py_XDECREF(value);
    return succeeded;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_ulvo_kez_test_Native_roundTrip(JNIEnv *env, jclass, jobject map,
                                                              jstring function) {
    kezpy_test::gil lock;
    PyObject *dict = ConvertJhmapToPydict(env, map);
    if (dict == nullptr || PyErr_Occurred() || env->ExceptionCheck()) {
        Py_XDECREF(dict);
        if (!env->ExceptionCheck()) throw_illegal_state(env, "ConvertJhmapToPydict failed");
        PyErr_Clear();
        return nullptr;
    }
    PyObject *callable = evaluate(env, function);
    PyObject *result =
        callable != nullptr ? PyObject_CallFunctionObjArgs(callable, dict, nullptr) : nullptr;
    Py_XDECREF(callable);
    Py_DECREF(dict);
    if (result == nullptr) {
        if (PyErr_Occurred()) PyErr_Print();
        if (!env->ExceptionCheck()) throw_illegal_state(env, "the function raised");
        return nullptr;
    }
    jobject converted = to_map(env, result);
    Py_DECREF(result);
    return converted;
}

JNIEXPORT jobject JNICALL Java_ulvo_kez_test_Native_toJava(JNIEnv *env, jclass,
                                                           jstring expression) {
    kezpy_test::gil lock;
    PyObject *dict = evaluate(env, expression);
    if (dict == nullptr) return nullptr;
    jobject converted = to_map(env, dict);
    Py_DECREF(dict);
    return converted;
}

// Imports `name` through create_py_module; true when it gave a module.
JNIEXPORT jboolean JNICALL Java_ulvo_kez_test_Native_importModule(JNIEnv *env, jclass,
                                                                  jstring name) {
    if (name == nullptr) {
        throw_null_pointer(env, "name");
        return JNI_FALSE;
    }
    utf_chars name_chars(env, name);
    if (name_chars.get() == nullptr) return JNI_FALSE;

    bool imported = false;
    bool error_left = false;
    {
        kezpy_test::gil lock;
        PyObject *module = create_py_module(name_chars.get());
        imported = module != nullptr;
        Py_XDECREF(module);
        // create_py_module prints and clears every error it meets.
        if (PyErr_Occurred()) {
            error_left = true;
            PyErr_Clear();
        }
    }
    if (error_left) {
        throw_illegal_state(env, "create_py_module left a Python error set");
        return JNI_FALSE;
    }
    return imported ? JNI_TRUE : JNI_FALSE;
}

// Runs `code` in __main__ with the lock taken (see run_in_main): str() of
// `result`, "" without one, null when the code raised.
JNIEXPORT jstring JNICALL Java_ulvo_kez_test_Native_run(JNIEnv *env, jclass, jstring code) {
    if (code == nullptr) {
        throw_null_pointer(env, "code");
        return nullptr;
    }
    utf_chars code_chars(env, code);
    if (code_chars.get() == nullptr) return nullptr;

    std::string result_text;
    bool succeeded = false;
    {
        kezpy_test::gil lock;
        succeeded = run_in_main(code_chars.get(), result_text);
    }
    if (!succeeded) return nullptr;
    return env->NewStringUTF(result_text.c_str());
}

// The plain twins of the Environment natives, as a native module calls them.
JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyInitialize(JNIEnv *, jclass) {
    return py_initialize();
}

JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyIsInitialized(JNIEnv *, jclass) {
    return py_isInitialized();
}

JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_pyFinalize(JNIEnv *, jclass) {
    return py_finalize();
}

}  // extern "C"

// A whole use, as an application module makes it on each request: take the
// lock, import `module_name`, convert `request` to a dict, call the module's
// `function` with it, convert the dict it returns back to a map, release the
// lock. Gives the map (null when the reply has no Java form); throws
// IllegalStateException when a step fails or leaves an error behind.
extern "C" JNIEXPORT jobject JNICALL Java_ulvo_kez_test_Native_use(JNIEnv *env, jclass,
                                                                   jstring module_name,
                                                                   jstring function,
                                                                   jobject request) {
    if (module_name == nullptr || function == nullptr) {
        throw_null_pointer(env, "module name or function");
        return nullptr;
    }
    utf_chars module_chars(env, module_name);
    if (module_chars.get() == nullptr) return nullptr;
    utf_chars function_chars(env, function);
    if (function_chars.get() == nullptr) return nullptr;

    const char *failure = nullptr;
    jobject reply = nullptr;
    PyGILState_STATE lock = PyGILState_Ensure();
    PyObject *module = create_py_module(module_chars.get());
    PyObject *arguments = nullptr;
    PyObject *result = nullptr;
    if (module == nullptr) {
        failure = "the module did not import";
    } else if ((arguments = ConvertJhmapToPydict(env, request)) == nullptr || PyErr_Occurred() ||
               env->ExceptionCheck()) {
        failure = "ConvertJhmapToPydict failed";
    } else if ((result = PyObject_CallMethod(module, function_chars.get(), "O", arguments)) ==
               nullptr) {
        PyErr_Print();
        failure = "the function raised";
    } else {
        reply = ConvertPydictToJhmap(env, result);
        if (PyErr_Occurred() || env->ExceptionCheck())
            failure = "ConvertPydictToJhmap left an error set";
    }
    PyErr_Clear();
    Py_XDECREF(result);
    Py_XDECREF(arguments);
    Py_XDECREF(module);
    PyGILState_Release(lock);

    if (failure != nullptr) {
        if (reply != nullptr) env->DeleteLocalRef(reply);
        if (!env->ExceptionCheck()) throw_illegal_state(env, failure);
        return nullptr;
    }
    return reply;
}

// The number of thread states the running interpreter holds, counted with the
// lock taken (the calling thread's own state included).
extern "C" JNIEXPORT jint JNICALL Java_ulvo_kez_test_Native_threadStateCount(JNIEnv *, jclass) {
    kezpy_test::gil lock;
    jint count = 0;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_Get()->interp);
         t != nullptr; t = PyThreadState_Next(t))
        ++count;
    return count;
}

// Hands the memory that malloc holds free back to the system (malloc_trim),
// so that the resident size counts what is still allocated rather than what
// the allocator keeps for reuse. True when some memory was released.
extern "C" JNIEXPORT jboolean JNICALL Java_ulvo_kez_test_Native_trimFreeMemory(JNIEnv *, jclass) {
#ifdef __GLIBC__
    return malloc_trim(0) != 0 ? JNI_TRUE : JNI_FALSE;
#else
    return JNI_FALSE;
#endif
}

// The version of the libpython in this process ("3.12.1"), which
// Py_GetVersion gives without a running interpreter.
extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_test_Native_pythonVersion(JNIEnv *env, jclass) {
    std::string version = Py_GetVersion();
    return env->NewStringUTF(version.substr(0, version.find(' ')).c_str());
}

// One cycle of the interpreter without the library, as a plain embedding
// program makes it: Py_InitializeEx(0), `code` run in __main__ (see
// run_in_main), Py_FinalizeEx, all on the calling thread. Gives str() of
// `result`, or null when the code raised; throws IllegalStateException when
// the interpreter already runs or fails to stop (Py_InitializeEx ends the
// process when it fails). C extension modules import only once the library's
// start-up has made libpython's symbols global.
extern "C" JNIEXPORT jstring JNICALL Java_ulvo_kez_test_Native_bareCycle(JNIEnv *env, jclass,
                                                                         jstring code) {
    if (code == nullptr) {
        throw_null_pointer(env, "code");
        return nullptr;
    }
    utf_chars code_chars(env, code);
    if (code_chars.get() == nullptr) return nullptr;
    if (Py_IsInitialized()) {
        throw_illegal_state(env, "the interpreter already runs");
        return nullptr;
    }
    Py_InitializeEx(0);
    if (!Py_IsInitialized()) {
        throw_illegal_state(env, "Py_InitializeEx did not start the interpreter");
        return nullptr;
    }
    std::string result_text;
    bool succeeded = run_in_main(code_chars.get(), result_text);
    if (Py_FinalizeEx() != 0) {
        throw_illegal_state(env, "Py_FinalizeEx failed");
        return nullptr;
    }
    if (!succeeded) return nullptr;
    return env->NewStringUTF(result_text.c_str());
}
