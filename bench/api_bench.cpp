// The Java API (ulvo.kez.python.PythonModule) beside floors that make the
// same uses by hand as native methods over the exported functions: a thread
// state kept per thread, the module imported once, the converters and
// PyObject_CallMethod. Both sides are driven by the same kind of Java loop
// (ulvo.kez.bench.ApiCalls), so that the Java-to-native transition counts on
// both: on the main thread, and on 1 to 16 Java platform threads at once.
// Beside them, the hand-off of the interpreter lock between those threads,
// timed inside a floor of its own; and two uses timed three ways: a kept
// object's method called with keyword arguments (PythonObject.callWithKeywords)
// beside PythonModule.call of the same function with the same values
// positionally, and a Java callback's round trip (Java calls Python, which
// calls the callback) beside the same function called without a callback,
// each beside its floor. Last, numpy arrays (PythonArray) through the API,
// each beside a reference of its own measured in the same run: a 1000 x 1000
// round trip beside two memcpys of its 8 MB (and each half of it beside one),
// a shared direct buffer beside a plain call of the same function, and the
// list-of-lists round trip beside the array's.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "jvm.h"
#include "kezpy/convert.h"
#include "kezpy/interpreter.h"

namespace kezpy_bench {
namespace {

const char *const api_module = "kezbench.api";

// The loops of ApiCalls, numbered as there.
enum loop : jint {
    quote_api = 0,
    quote_floor = 1,
    quote_floor_timed = 2,
    matrix_api = 3,
    matrix_floor = 4,
    floats_api = 5,
    floats_floor = 6,
    predict_method = 7,
    predict_call = 8,
    predict_floor = 9,
    round_trip_api = 10,
    round_trip_plain = 11,
    round_trip_floor = 12,
    array_round_trip = 13,
    array_copy_into = 14,
    lists_round_trip = 15,
    two_copies = 16,
    shared_large = 17,
    shared_small = 18,
    plain_small = 19,
    array_in = 20,
    array_out = 21,
    one_copy = 22,
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- the floors' natives ----------------------------------------------------

// Made once, on the main thread, before any floor runs.
struct floor_objects {
    PyObject *module;   // kezbench.api, kept for the life of the process
    PyObject *floats;   // its FLOATS, kept likewise
    PyObject *predict;  // the bound predict of a Model of its own, kept likewise
    PyObject *scale_name, *offset_name;  // interned keyword names, kept likewise
    PyObject *round_trip;                // kezbench.api.round_trip, kept likewise
};
floor_objects floor_of;

// What the round trip's floor calls in Java, looked up once (global
// references); the lookup build looks Double and its members up at each
// use instead (box_double, unbox_double).
struct floor_java_ids {
    JavaVM *vm;
    jclass object, double_class;
    jmethodID double_value_of;  // static Double valueOf(double)
    jfieldID double_value;      // Double.value
    jmethodID callback_call;    // PythonCallback.call(Object...)
};
floor_java_ids floor_java;

// The calling thread's Python state, kept for the life of the thread: the
// one it has already (the main thread's, or the one the API kept for this
// thread), else one that PyGILState_Ensure makes at the first use, whose
// count is never released. Returned with the lock released.
thread_local PyThreadState *floor_state = nullptr;

PyThreadState *kept_state() {
    if (floor_state != nullptr) return floor_state;
    floor_state = PyGILState_GetThisThreadState();
    if (floor_state == nullptr) {
        (void)PyGILState_Ensure();  // the count that keeps the state
        floor_state = PyEval_SaveThread();
    }
    return floor_state;
}

// The use with the lock held: the request to a dict, quote(), the answer to a
// HashMap (a local reference of the caller's).
jobject quote_locked(JNIEnv *e, jobject request) {
    PyObject *request_dict = ConvertJhmapToPydict(e, request);
    if (request_dict == nullptr || e->ExceptionCheck()) fail("floor: ConvertJhmapToPydict failed");
    PyObject *answer = PyObject_CallMethod(floor_of.module, "quote", "O", request_dict);
    Py_DECREF(request_dict);
    if (answer == nullptr) fail("floor: quote() raised");
    jobject answer_map = ConvertPydictToJhmap(e, answer);
    Py_DECREF(answer);
    if (answer_map == nullptr || e->ExceptionCheck()) fail("floor: ConvertPydictToJhmap failed");
    return answer_map;
}

jobject JNICALL floor_quote(JNIEnv *e, jclass, jobject request) {
    PyEval_RestoreThread(kept_state());
    jobject answer = quote_locked(e, request);
    PyEval_SaveThread();
    return answer;
}

// What the timed floor records, guarded by the interpreter lock: an
// acquisition by a thread that asked for the lock before another thread's
// last release is a hand-off, timed from that release.
struct handoff_record {
    const void *releaser = nullptr;
    int64_t released_ns = 0;
    int64_t calls = 0, waited_ns = 0;
    int64_t handoffs = 0, handoff_ns = 0;
};
handoff_record handoff;
thread_local char thread_identity;  // its address tells the threads apart

jobject JNICALL floor_quote_timed(JNIEnv *e, jclass, jobject request) {
    PyThreadState *state = kept_state();
    const int64_t requested = now_ns();
    PyEval_RestoreThread(state);
    const int64_t acquired = now_ns();
    ++handoff.calls;
    handoff.waited_ns += acquired - requested;
    if (handoff.releaser != &thread_identity && handoff.released_ns >= requested) {
        ++handoff.handoffs;
        handoff.handoff_ns += acquired - handoff.released_ns;
    }
    jobject answer = quote_locked(e, request);
    handoff.releaser = &thread_identity;
    handoff.released_ns = now_ns();
    PyEval_SaveThread();
    return answer;
}

void JNICALL floor_take_matrix(JNIEnv *e, jclass, jobjectArray matrix) {
    PyEval_RestoreThread(kept_state());
    PyObject *rows = ConvertJdarrToPydarr(e, matrix);
    if (rows == nullptr || e->ExceptionCheck()) fail("floor: ConvertJdarrToPydarr failed");
    Py_DECREF(rows);
    PyEval_SaveThread();
}

jobject JNICALL floor_floats(JNIEnv *e, jclass) {
    PyEval_RestoreThread(kept_state());
    jobject map = ConvertPydictToJhmap(e, floor_of.floats);
    if (map == nullptr || e->ExceptionCheck()) fail("floor: ConvertPydictToJhmap failed");
    PyEval_SaveThread();
    return map;
}

// kezbench.api.Model().predict(request, scale=scale, offset=offset): the
// bound method kept, the keyword arguments' dict made of two doubles at each
// call.
jobject JNICALL floor_predict(JNIEnv *e, jclass, jobject request, jdouble scale, jdouble offset) {
    PyEval_RestoreThread(kept_state());
    PyObject *request_dict = ConvertJhmapToPydict(e, request);
    if (request_dict == nullptr || e->ExceptionCheck()) fail("floor: ConvertJhmapToPydict failed");
    PyObject *arguments = PyTuple_Pack(1, request_dict);
    Py_DECREF(request_dict);
    PyObject *keywords = PyDict_New();
    PyObject *scale_value = PyFloat_FromDouble(scale);
    PyObject *offset_value = PyFloat_FromDouble(offset);
    if (arguments == nullptr || keywords == nullptr || scale_value == nullptr ||
        offset_value == nullptr || PyDict_SetItem(keywords, floor_of.scale_name, scale_value) != 0 ||
        PyDict_SetItem(keywords, floor_of.offset_name, offset_value) != 0)
        fail("floor: no arguments for predict()");
    Py_DECREF(scale_value);
    Py_DECREF(offset_value);
    PyObject *answer = PyObject_Call(floor_of.predict, arguments, keywords);
    Py_DECREF(arguments);
    Py_DECREF(keywords);
    if (answer == nullptr) fail("floor: predict() raised");
    jobject answer_map = ConvertPydictToJhmap(e, answer);
    Py_DECREF(answer);
    if (answer_map == nullptr || e->ExceptionCheck()) fail("floor: ConvertPydictToJhmap failed");
    PyEval_SaveThread();
    return answer_map;
}

// The round trip's callable: a C function whose self is a capsule holding a
// global reference to the Java callback, deleted with the capsule.
const char *const callback_capsule = "kezbench.callback";

JNIEnv *this_thread_env() {
    JNIEnv *e = nullptr;
    if (floor_java.vm->GetEnv(reinterpret_cast<void **>(&e), JNI_VERSION_1_6) != JNI_OK)
        fail("floor: a thread without a JNIEnv");
    return e;
}

// A Double of `number`, a local reference. The lookup build looks Double and
// valueOf up at each use, as the library does for each value it boxes.
jobject box_double(JNIEnv *e, double number) {
#ifdef KEZPY_CACHE_LOOKUPS
    jobject boxed =
        e->CallStaticObjectMethod(floor_java.double_class, floor_java.double_value_of, number);
    if (e->ExceptionCheck()) fail("floor: Double.valueOf threw");
#else
    jclass double_class = e->FindClass("java/lang/Double");
    if (double_class == nullptr || e->ExceptionCheck()) fail("floor: no class Double");
    jmethodID value_of = e->GetStaticMethodID(double_class, "valueOf", "(D)Ljava/lang/Double;");
    if (value_of == nullptr || e->ExceptionCheck()) fail("floor: no Double.valueOf");
    jobject boxed = e->CallStaticObjectMethod(double_class, value_of, number);
    if (e->ExceptionCheck()) fail("floor: Double.valueOf threw");
    e->DeleteLocalRef(double_class);
#endif
    return boxed;
}

// The number of `value` when it is a Double; false when it is not. The
// cached build compares its class and reads its value field; the lookup
// build, as the library does for each value, tells it by its class name
// (getClass().getName()) and calls doubleValue, each looked up at each use.
bool unbox_double(JNIEnv *e, jobject value, double *number) {
    if (value == nullptr) return false;
#ifdef KEZPY_CACHE_LOOKUPS
    if (!e->IsInstanceOf(value, floor_java.double_class)) return false;
    *number = e->GetDoubleField(value, floor_java.double_value);
#else
    auto checked = [e](auto result) {
        if (result == nullptr || e->ExceptionCheck()) fail("floor: reading the Double failed");
        return result;
    };
    jclass value_class = checked(e->GetObjectClass(value));
    jmethodID get_class = checked(e->GetMethodID(value_class, "getClass", "()Ljava/lang/Class;"));
    jclass class_class = checked(e->FindClass("java/lang/Class"));
    jmethodID get_name = checked(e->GetMethodID(class_class, "getName", "()Ljava/lang/String;"));
    jobject class_object = checked(e->CallObjectMethod(value, get_class));
    auto name = static_cast<jstring>(checked(e->CallObjectMethod(class_object, get_name)));
    const char expected[] = "java.lang.Double";
    const jsize length = e->GetStringLength(name);
    jchar units[sizeof expected - 1];
    bool same = length == jsize(sizeof expected - 1);
    if (same) e->GetStringRegion(name, 0, length, units);
    if (e->ExceptionCheck()) fail("floor: reading the Double's class name failed");
    for (jsize i = 0; same && i < length; ++i) same = units[i] == jchar(expected[i]);
    if (same) {
        jmethodID double_value = checked(e->GetMethodID(value_class, "doubleValue", "()D"));
        *number = e->CallDoubleMethod(value, double_value);
        if (e->ExceptionCheck()) fail("floor: doubleValue threw");
    }
    e->DeleteLocalRef(name);
    e->DeleteLocalRef(class_object);
    e->DeleteLocalRef(class_class);
    e->DeleteLocalRef(value_class);
    if (!same) return false;
#endif
    return true;
}

void drop_callback(PyObject *capsule) {
    this_thread_env()->DeleteGlobalRef(
        static_cast<jobject>(PyCapsule_GetPointer(capsule, callback_capsule)));
}

// callback.call(x): x boxed in an Object[1], the call made with the lock
// released, a Double back as a float.
PyObject *call_back(PyObject *capsule, PyObject *argument) {
    const double x = PyFloat_AsDouble(argument);
    if (x == -1.0 && PyErr_Occurred()) return nullptr;
    JNIEnv *e = this_thread_env();
    jobject callback = static_cast<jobject>(PyCapsule_GetPointer(capsule, callback_capsule));
    jobject boxed = box_double(e, x);
    jobjectArray arguments = e->NewObjectArray(1, floor_java.object, boxed);
    if (arguments == nullptr || e->ExceptionCheck()) fail("floor: no Object[1]");
    PyThreadState *saved = PyEval_SaveThread();
    jobject result = e->CallObjectMethod(callback, floor_java.callback_call, arguments);
    const bool threw = e->ExceptionCheck();
    PyEval_RestoreThread(saved);
    if (threw) fail("floor: the callback threw");
    e->DeleteLocalRef(arguments);
    e->DeleteLocalRef(boxed);
    double answer = 0;
    const bool is_double = unbox_double(e, result, &answer);
    e->DeleteLocalRef(result);
    if (!is_double) {
        PyErr_SetString(PyExc_TypeError, "the callback answered no Double");
        return nullptr;
    }
    return PyFloat_FromDouble(answer);
}

PyMethodDef call_back_def = {"call_back", call_back, METH_O, nullptr};

// kezbench.api.round_trip(callable, x), the callable made for this call.
jobject JNICALL floor_round_trip(JNIEnv *e, jclass, jobject callback, jdouble x) {
    PyEval_RestoreThread(kept_state());
    jobject target = e->NewGlobalRef(callback);
    if (target == nullptr) fail("floor: no global reference");
    PyObject *capsule = PyCapsule_New(target, callback_capsule, drop_callback);
    if (capsule == nullptr) fail("floor: no capsule");
    PyObject *callable = PyCFunction_New(&call_back_def, capsule);
    Py_DECREF(capsule);
    PyObject *argument = PyFloat_FromDouble(x);
    if (callable == nullptr || argument == nullptr) fail("floor: no arguments for round_trip()");
    PyObject *answer =
        PyObject_CallFunctionObjArgs(floor_of.round_trip, callable, argument, nullptr);
    Py_DECREF(callable);
    Py_DECREF(argument);
    if (answer == nullptr || !PyFloat_Check(answer)) fail("floor: round_trip() gave no float");
    jobject boxed = box_double(e, PyFloat_AS_DOUBLE(answer));
    Py_DECREF(answer);
    PyEval_SaveThread();
    return boxed;
}

// The reference of the array round trips: the 8 MB of a 1000 x 1000 double
// array copied twice, the second copy from the first (as the Java rows go
// into the ndarray and the ndarray into the result), into buffers made and
// touched once.
constexpr std::size_t array_elements = 1000 * 1000;
std::vector<double> copy_source, copy_middle, copy_target;

void JNICALL floor_copy_twice(JNIEnv *, jclass) {
    std::memcpy(copy_middle.data(), copy_source.data(), array_elements * sizeof(double));
    std::memcpy(copy_target.data(), copy_middle.data(), array_elements * sizeof(double));
}

// The first of those copies alone: the reference of one direction.
void JNICALL floor_copy_once(JNIEnv *, jclass) {
    std::memcpy(copy_middle.data(), copy_source.data(), array_elements * sizeof(double));
}

void register_floor_natives(JNIEnv *e) {
    JNINativeMethod methods[] = {
        {const_cast<char *>("quote"), const_cast<char *>("(Ljava/util/Map;)Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_quote)},
        {const_cast<char *>("quoteTimed"),
         const_cast<char *>("(Ljava/util/Map;)Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_quote_timed)},
        {const_cast<char *>("takeMatrix"), const_cast<char *>("([[D)V"),
         reinterpret_cast<void *>(floor_take_matrix)},
        {const_cast<char *>("floats"), const_cast<char *>("()Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_floats)},
        {const_cast<char *>("predict"), const_cast<char *>("(Ljava/util/Map;DD)Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_predict)},
        {const_cast<char *>("roundTrip"),
         const_cast<char *>("(Lulvo/kez/python/PythonCallback;D)Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_round_trip)},
        {const_cast<char *>("copyTwice"), const_cast<char *>("()V"),
         reinterpret_cast<void *>(floor_copy_twice)},
        {const_cast<char *>("copyOnce"), const_cast<char *>("()V"),
         reinterpret_cast<void *>(floor_copy_once)},
    };
    jclass floor_class = global_class(e, "ulvo/kez/bench/ApiFloor");
    if (e->RegisterNatives(floor_class, methods, sizeof methods / sizeof methods[0]) != 0)
        fail("cannot register the natives of ulvo.kez.bench.ApiFloor");
    if (e->GetJavaVM(&floor_java.vm) != JNI_OK) fail("no JavaVM");
    floor_java.object = global_class(e, "java/lang/Object");
    floor_java.double_class = global_class(e, "java/lang/Double");
    floor_java.double_value_of =
        e->GetStaticMethodID(floor_java.double_class, "valueOf", "(D)Ljava/lang/Double;");
    floor_java.double_value = e->GetFieldID(floor_java.double_class, "value", "D");
    jclass callback_class = global_class(e, "ulvo/kez/python/PythonCallback");
    floor_java.callback_call =
        e->GetMethodID(callback_class, "call", "([Ljava/lang/Object;)Ljava/lang/Object;");
    if (e->ExceptionCheck()) fail("a member of Double or PythonCallback is missing");
    copy_source.assign(array_elements, 0.5);
    copy_middle.assign(array_elements, 0.0);
    copy_target.assign(array_elements, 0.0);
}

// --- the Java side ----------------------------------------------------------

struct api_calls_ids {
    jclass calls;  // global reference
    jmethodID open, once, run, round, numpy_missing, check_arrays;
};

jlong checked_long(JNIEnv *e, jlong value, const char *what) {
    if (e->ExceptionCheck()) fail("%s threw", what);
    return value;
}

// Everything the cases share, made by the first one to run, with the lock
// held: the floors' natives and objects, the API's module (imported through
// PythonModule.importModule, after Environment.jniInit()) and the inputs.
const api_calls_ids &api() {
    static const api_calls_ids ids = [] {
        JNIEnv *e = env();
        api_calls_ids found{};
        register_floor_natives(e);
        found.calls = global_class(e, "ulvo/kez/bench/ApiCalls");
        found.open = e->GetStaticMethodID(found.calls, "open", "(Ljava/lang/String;)V");
        found.once = e->GetStaticMethodID(found.calls, "once", "(I)Ljava/lang/Object;");
        found.run = e->GetStaticMethodID(found.calls, "run", "(II)J");
        found.round = e->GetStaticMethodID(found.calls, "round", "(III)J");
        found.numpy_missing =
            e->GetStaticMethodID(found.calls, "numpyMissing", "()Ljava/lang/String;");
        found.check_arrays = e->GetStaticMethodID(found.calls, "checkArrays", "()V");
        if (e->ExceptionCheck()) fail("a method of ulvo.kez.bench.ApiCalls is missing");

        kezpy_test::stdout_to_null quiet;  // the trace lines of start-up and import
        floor_of.module = create_py_module(api_module);
        if (floor_of.module == nullptr) fail("create_py_module(%s) failed", api_module);
        floor_of.floats = PyObject_GetAttrString(floor_of.module, "FLOATS");
        if (floor_of.floats == nullptr || !PyDict_CheckExact(floor_of.floats))
            fail("%s.FLOATS is no dict", api_module);
        PyObject *model = PyObject_CallMethod(floor_of.module, "Model", nullptr);
        floor_of.predict = model != nullptr ? PyObject_GetAttrString(model, "predict") : nullptr;
        Py_XDECREF(model);
        floor_of.round_trip = PyObject_GetAttrString(floor_of.module, "round_trip");
        floor_of.scale_name = PyUnicode_InternFromString("scale");
        floor_of.offset_name = PyUnicode_InternFromString("offset");
        if (floor_of.predict == nullptr || floor_of.round_trip == nullptr ||
            floor_of.scale_name == nullptr || floor_of.offset_name == nullptr)
            fail("%s has no Model().predict or round_trip", api_module);
        jstring name = e->NewStringUTF(api_module);
        if (name == nullptr) fail("no module name");
        lock_released([&] {
            e->CallStaticVoidMethod(found.calls, found.open, name);
            if (e->ExceptionCheck()) fail("ApiCalls.open threw");
            return 0;
        });
        e->DeleteLocalRef(name);
        freeze_collector();
        return found;
    }();
    return ids;
}

// The result of one call of `which`, a local reference (null for None).
jobject once(JNIEnv *e, loop which) {
    const api_calls_ids &ids = api();
    jobject result =
        lock_released([&] { return e->CallStaticObjectMethod(ids.calls, ids.once, which); });
    if (e->ExceptionCheck()) fail("ApiCalls.once(%d) threw", int(which));
    return result;
}

// The API's result of each use equals the floor's (or, for the cases timed
// three ways, PythonModule.call's).
void verify(loop api_side, loop floor_side, const char *what) {
    JNIEnv *e = env();
    if (e->PushLocalFrame(16) != 0) fail("no local frame");
    jobject by_api = once(e, api_side);
    jobject by_floor = once(e, floor_side);
    if ((by_api == nullptr) != (by_floor == nullptr))
        fail("%s: one side gave null, the other a result", what);
    if (by_api != nullptr)
        expect_same_java(by_api, by_floor,
                         std::string(what) + ": the API's result differs from the other side's");
    e->PopLocalFrame(nullptr);
}

// `calls` calls of the loop on the main thread, in seconds.
double run_loop(loop which, int calls) {
    JNIEnv *e = env();
    const api_calls_ids &ids = api();
    jlong ns =
        lock_released([&] { return e->CallStaticLongMethod(ids.calls, ids.run, which, calls); });
    return 1e-9 * static_cast<double>(checked_long(e, ns, "ApiCalls.run"));
}

// A round on `threads` Java threads at once, in seconds.
double run_round(loop which, int threads, int calls_per_thread) {
    JNIEnv *e = env();
    const api_calls_ids &ids = api();
    jlong ns = lock_released([&] {
        return e->CallStaticLongMethod(ids.calls, ids.round, which, threads, calls_per_thread);
    });
    return 1e-9 * static_cast<double>(checked_long(e, ns, "ApiCalls.round"));
}

// Untimed samples of both sides, a second in all, before a case's first
// timing: the JVM compiles the loops and what they call over their first
// uses.
std::set<std::string> warmed;

// `round` takes one sample of each side.
template <typename Round>
void warm_up_once(const std::string &key, Round round) {
    if (!warmed.insert(key).second) return;
    double spent = 0;
    while (spent < 1.0) spent += round();
}

// Every iteration takes one sample of the API (side::library) and one of the
// floor, the first alternating (time_sides, whose second side is the floor
// here). Returns each side's total.
template <typename Sample>
side_seconds time_pairs(benchmark::State &state, Sample sample) {
    side_seconds total = time_sides(state, /*with_floor=*/false, [&](side s) {
        return sample(s == side::library ? side::library : side::floor);
    });
    total.floor = total.reference;
    total.reference = 0;
    return total;
}

// A case's sides: the API ("library") and the floor, paired per iteration.
struct api_case {
    std::string series;
    int64_t elements;
    std::string title;
    loop api_side, floor_side;
    int calls_per_sample;
};

void set_pair_counters(benchmark::State &state, const side_seconds &total, double calls,
                       const std::string &title) {
    state.SetLabel(title);
    state.counters["api"] = benchmark::Counter(total.library / calls);
    state.counters["floor"] = benchmark::Counter(total.floor / calls);
    state.counters["api_over_floor"] = benchmark::Counter(total.library / total.floor);
}

void time_on_main_thread(benchmark::State &state, const api_case &c) {
    api();
    verify(c.api_side, c.floor_side, c.title.c_str());
    auto sample = [&](side s) {
        PyGC_Collect();
        return run_loop(s == side::library ? c.api_side : c.floor_side, c.calls_per_sample);
    };
    warm_up_once(c.series, [&] { return sample(side::library) + sample(side::floor); });
    side_seconds total = time_pairs(state, sample);
    set_pair_counters(state, total, double(state.iterations()) * c.calls_per_sample, c.title);
}

// A case timed three ways: the API's use, PythonModule.call of the same
// work without what the use adds (keyword arguments on a kept object, a
// callback), and the floor of the API's use; every iteration takes one
// sample of each, the first rotating.
struct beside_call_case {
    std::string series;
    std::string title;
    loop api_side, call_side, floor_side;
    int calls_per_sample;
};

void time_beside_call(benchmark::State &state, const beside_call_case &c) {
    api();
    verify(c.api_side, c.call_side, c.title.c_str());
    verify(c.api_side, c.floor_side, c.title.c_str());
    const loop sides[] = {c.api_side, c.call_side, c.floor_side};
    auto sample = [&](std::size_t s) {
        PyGC_Collect();
        return run_loop(sides[s], c.calls_per_sample);
    };
    warm_up_once(c.series, [&] { return sample(0) + sample(1) + sample(2); });
    std::vector<double> total = time_rotating(state, 3, sample);
    const double calls = double(state.iterations()) * c.calls_per_sample;
    state.SetLabel(c.title);
    state.counters["api"] = benchmark::Counter(total[0] / calls);
    state.counters["call"] = benchmark::Counter(total[1] / calls);
    state.counters["floor"] = benchmark::Counter(total[2] / calls);
    state.counters["api_over_call"] = benchmark::Counter(total[0] / total[1]);
    state.counters["api_over_floor"] = benchmark::Counter(total[0] / total[2]);
    state.counters["call_over_floor"] = benchmark::Counter(total[1] / total[2]);
}

// Calls per thread in each round: long enough that the start signal's
// wake-ups are a small part of a round.
constexpr int calls_per_thread = 400;

void time_threads(benchmark::State &state, int threads) {
    api();
    verify(quote_api, quote_floor, "whole call on threads");
    auto sample = [&](side s) {
        PyGC_Collect();
        return run_round(s == side::library ? quote_api : quote_floor, threads, calls_per_thread);
    };
    warm_up_once("threads/" + std::to_string(threads),
                 [&] { return sample(side::library) + sample(side::floor); });
    side_seconds total = time_pairs(state, sample);
    double calls = double(state.iterations()) * calls_per_thread * threads;
    set_pair_counters(state, total, calls,
                      "whole call on " + std::to_string(threads) + " Java threads at once");
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["api_calls_per_second"] = benchmark::Counter(calls / total.library);
    state.counters["floor_calls_per_second"] = benchmark::Counter(calls / total.floor);
}

void time_handoff(benchmark::State &state, int threads) {
    api();
    auto sample = [&] {
        PyGC_Collect();
        return run_round(quote_floor_timed, threads, calls_per_thread);
    };
    std::string key = "handoff/" + std::to_string(threads);
    warm_up_once(key, [&] { return sample(); });
    handoff = handoff_record{};  // read and written under the lock, which this thread holds
    for (auto _ : state) state.SetIterationTime(sample());
    const double calls = static_cast<double>(handoff.calls);
    state.SetLabel("lock hand-off between " + std::to_string(threads) + " Java threads");
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["calls"] = benchmark::Counter(calls);
    state.counters["handoffs_per_call"] = benchmark::Counter(double(handoff.handoffs) / calls);
    state.counters["handoff_seconds"] = benchmark::Counter(
        handoff.handoffs > 0 ? 1e-9 * double(handoff.handoff_ns) / double(handoff.handoffs) : 0);
    state.counters["wait_seconds_per_call"] =
        benchmark::Counter(1e-9 * double(handoff.waited_ns) / calls);
}

// --- numpy arrays ------------------------------------------------------------

// Why the array cases cannot run ("numpy cannot be imported ...", the
// library's message); empty when they can. Found at the first array case,
// which also checks every array loop's result and then sets numpy's objects
// aside for the collector, as api() does for the objects made before.
const std::string &numpy_missing() {
    static const std::string missing = [] {
        JNIEnv *e = env();
        const api_calls_ids &ids = api();
        auto message = static_cast<jstring>(
            lock_released([&] { return e->CallStaticObjectMethod(ids.calls, ids.numpy_missing); }));
        if (e->ExceptionCheck()) fail("ApiCalls.numpyMissing threw");
        std::string text;
        if (message != nullptr) {
            const char *chars = e->GetStringUTFChars(message, nullptr);
            if (chars == nullptr) fail("no text of ApiCalls.numpyMissing's message");
            text = chars;
            e->ReleaseStringUTFChars(message, chars);
            e->DeleteLocalRef(message);
            std::fprintf(stderr, "kezpy_bench: the api/array cases are skipped: %s\n",
                         text.c_str());
            return text;
        }
        lock_released([&] {
            e->CallStaticVoidMethod(ids.calls, ids.check_arrays);
            return 0;
        });
        if (e->ExceptionCheck()) fail("an array loop of ApiCalls gave a wrong result");
        freeze_collector();
        return text;
    }();
    return missing;
}

// An array case: the API's loop beside its reference's, paired per
// iteration as the other cases pair the API with its floor.
struct array_case {
    std::string series;  // "array/<what>"
    int64_t elements;
    std::string title;
    std::string reference_title;
    loop api_side, reference_side;
    int calls_per_sample;
};

void time_array(benchmark::State &state, const array_case &c) {
    const std::string &missing = numpy_missing();
    if (!missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    auto sample = [&](side s) {
        PyGC_Collect();
        return run_loop(s == side::library ? c.api_side : c.reference_side, c.calls_per_sample);
    };
    warm_up_once(c.series + "/" + std::to_string(c.elements),
                 [&] { return sample(side::library) + sample(side::floor); });
    side_seconds total = time_pairs(state, sample);
    const double calls = double(state.iterations()) * c.calls_per_sample;
    // The table splits the label at " | " into the case and its reference.
    state.SetLabel(c.title + " | " + c.reference_title);
    state.counters["api"] = benchmark::Counter(total.library / calls);
    state.counters["reference"] = benchmark::Counter(total.floor / calls);
    state.counters["api_over_reference"] = benchmark::Counter(total.library / total.floor);
}

}  // namespace

void register_api_cases() {
    const api_case cases[] = {
        {"call", 1, "whole call on the main thread: a map of 10 to a dict of 2", quote_api,
         quote_floor, 1000},
        {"matrix", 1000000, "a double[1000][1000] argument, None back", matrix_api, matrix_floor,
         1},
        {"dict", 100000, "a prebuilt dict of 1e5 floats back", floats_api, floats_floor, 2},
    };
    for (const api_case &c : cases) {
        std::string name = "api/" + c.series + "/" + std::to_string(c.elements) + "/paired";
        benchmark::RegisterBenchmark(
            name.c_str(), [c](benchmark::State &state) { time_on_main_thread(state, c); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    const beside_call_case beside_call[] = {
        {"method", "a kept object's method, 2 keywords: a map of 10 to a dict of 2",
         predict_method, predict_call, predict_floor, 1000},
        {"callback", "a callback's round trip: a float to Python, to Java and back",
         round_trip_api, round_trip_plain, round_trip_floor, 1000},
    };
    for (const beside_call_case &c : beside_call) {
        std::string name = "api/" + c.series + "/1/paired";
        benchmark::RegisterBenchmark(
            name.c_str(), [c](benchmark::State &state) { time_beside_call(state, c); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    // A round on many threads takes a tenth of a second or more, and how the
    // lock moves between them varies from round to round: those cases take
    // more rounds than the command line's time would give them.
    for (int threads : {1, 2, 4, 16}) {
        std::string name = "api/threads/" + std::to_string(threads) + "/paired";
        auto *timing = benchmark::RegisterBenchmark(
            name.c_str(), [threads](benchmark::State &state) { time_threads(state, threads); });
        timing->UseManualTime()->Unit(benchmark::kMillisecond);
        if (threads >= 4) timing->MinTime(1.5);
    }
    for (int threads : {2, 4, 16}) {
        std::string name = "api/handoff/" + std::to_string(threads) + "/measured";
        benchmark::RegisterBenchmark(
            name.c_str(), [threads](benchmark::State &state) { time_handoff(state, threads); })
            ->UseManualTime()
            ->MinTime(1.0)
            ->Unit(benchmark::kMillisecond);
    }
    const std::string two_memcpys = "2 memcpys of 8 MB";
    const std::string plain_call = "the call with a double[1]";
    const array_case arrays[] = {
        {"array/round_trip", 1000000, "PythonArray.of(double[1000][1000]) in, PythonArray back",
         two_memcpys, array_round_trip, two_copies, 1},
        {"array/in", 1000000, "its first half: PythonArray.of(double[1000][1000]) in, len() back",
         "1 memcpy of 8 MB", array_in, one_copy, 1},
        {"array/out", 1000000, "its second half: an ndarray kept in Python back as a PythonArray",
         "1 memcpy of 8 MB", array_out, one_copy, 1},
        {"array/copy_into", 1000000, "the round trip, back by copyInto a double[] made once",
         two_memcpys, array_copy_into, two_copies, 1},
        {"array/lists", 1000000, "double[1000][1000] as a list of lists, Double[][] back",
         "the PythonArray round trip", lists_round_trip, array_round_trip, 1},
        {"array/shared", 1000000, "direct 8 MB DoubleBuffer shared (1000 x 1000), len() back",
         plain_call, shared_large, plain_small, 1000},
        {"array/shared", 1000, "direct 8 KB DoubleBuffer shared (10 x 100), len() back", plain_call,
         shared_small, plain_small, 1000},
    };
    for (const array_case &c : arrays) {
        std::string name = "api/" + c.series + "/" + std::to_string(c.elements) + "/paired";
        benchmark::RegisterBenchmark(name.c_str(),
                                     [c](benchmark::State &state) { time_array(state, c); })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace kezpy_bench
