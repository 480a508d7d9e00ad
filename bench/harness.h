// What every converter benchmark shares: the JVM and its Java inputs, the
// cases (library beside reference), their registration, the equality check
// made once before timing, and the memory measurements.
//
// Benchmark names read <kind>/<series>/<elements>/<side>:
//   time/.../paired  every iteration converts the input once with each side
//                    (library, reference and, where a case has one, floor),
//                    the first side rotating, and reports each side's time
//                    and the ratios of the paired times as counters;
//   memory/...       one conversion, with the peak resident memory it needs
//                    and the size of its result (run these one per process);
//                    <side> is "library" or "reference";
//   use/.../paired   create_py_module and whole uses of a module (one
//                    request converted, answered and converted back), timed
//                    as the conversions are; run apart from the conversions,
//                    since create_py_module writes trace lines and, before
//                    each import, runs the search-path statements;
//   growth/.../paired  an import after many create_py_module calls, beside
//                    the same import after one (run these one per process:
//                    the calls change the whole interpreter);
//   api/.../paired   the Java API's PythonModule.call from a Java loop beside
//                    a hand-written native method (the floor) called by the
//                    same loop, on the main thread or on Java threads at
//                    once; "library" is the API's side; api/method and
//                    api/callback time three sides (api, call, floor): a
//                    method call with keywords or a callback's round trip,
//                    PythonModule.call without them, and the floor;
//   api/handoff/<threads>/measured  the interpreter lock's hand-offs
//                    between Java threads, timed inside the floor;
//   pool/.../paired  PythonModule.call on the main interpreter ("main")
//                    beside PythonPool.Module.call on a pool of as many
//                    interpreters as threads ("pool"), on Java threads at
//                    once; pool/handoff and pool/handoff_busy: calls handed
//                    between C++ threads that sleep at once ("handed")
//                    beside the same work done by the callers ("direct");
//                    pool/shared: what every pool call shares, each piece alone;
//   pool/lifecycle/16/measured  a pool made and closed, with its resident
//                    memory (run it in a process of its own);
//   interrupt/latency/<threads>/measured  busy calls on that many Java
//                    threads interrupted at once: the median, 99th
//                    percentile and largest time from Thread.interrupt() to
//                    the Java exception (run them in a process of their own).
// floor: the reference loop plus the work that the library's contract
// requires of it: the JNI work per value, and for create_py_module the four
// search-path statements. The label is the case's title.
// limits: further sides of a conversion that make the same result a way the
// library cannot go below by some measure (the map's fields read directly,
// the Python objects made from C data without JNI, the Java maps sized at
// once), each timed in the same rotation and reported by its name.
#ifndef KEZPY_BENCH_HARNESS_H
#define KEZPY_BENCH_HARNESS_H

#include <Python.h>
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kezpy_bench {

// Prints the message and aborts: a benchmark that measured a wrong result
// must not report a number.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What the reference loops report, in fail's style, when one of their Java
// calls threw (with kezpy_test::abort_on_java_exception).
constexpr const char *reference_threw = "kezpy_bench: FAILED: a Java call of the reference threw";

// The main thread's JNIEnv (the JVM was created on it).
JNIEnv *env();

// A global reference to the class `name`, for lookups made once.
jclass global_class(JNIEnv *e, const char *name);

// Static methods of ulvo.kez.bench.Inputs, looked up once.
struct java_inputs {
    jclass inputs;  // global reference
    jmethodID mixed_map, linked_mixed_map, matrix, matrix_map, request_map, heap_used;
};
const java_inputs &inputs();

// A Python value from an expression, evaluated in a fresh namespace.
PyObject *python_value(const char *expression);

// Fails, naming `what` and where the texts differ, unless the Java results
// `actual` and `expected` are the same in every detail (java_difference of
// the test support).
void expect_same_java(jobject actual, jobject expected, const std::string &what);

// A limit of a case: `name` is its counters' name (library_over_<name>).
struct j2py_limit {
    std::string name;
    std::function<PyObject *(JNIEnv *, jobject)> convert;
};
struct py2j_limit {
    std::string name;
    std::function<jobject(JNIEnv *, PyObject *)> convert;
};

// Java to Python: the input is a new local reference made by `make_input`.
struct j2py_case {
    std::string series;  // what is converted, e.g. "map_to_dict"
    int64_t elements;    // entries or matrix elements
    std::string title;
    std::function<jobject(JNIEnv *)> make_input;
    std::function<PyObject *(JNIEnv *, jobject)> library;
    std::function<PyObject *(JNIEnv *, jobject)> reference;
    bool measure_memory;
    int repetitions = 0;  // 0: as many as the command line asks for
    std::function<PyObject *(JNIEnv *, jobject)> floor = nullptr;
    std::vector<j2py_limit> limits = {};
};

// Python to Java: the input is a Python expression.
struct py2j_case {
    std::string series;
    int64_t elements;
    std::string title;
    std::string input_expression;
    std::function<jobject(JNIEnv *, PyObject *)> library;
    std::function<jobject(JNIEnv *, PyObject *)> reference;
    bool measure_memory;
    int repetitions = 0;  // 0: as many as the command line asks for
    std::function<jobject(JNIEnv *, PyObject *)> floor = nullptr;
    std::vector<py2j_limit> limits = {};
};

// Registers time/... for both sides and, when asked, memory/... too.
void register_case(const j2py_case &c);
void register_case(const py2j_case &c);

void register_j2py_cases();
void register_py2j_cases();
// The memory/... benchmarks, after every time/... one.
void register_memory_cases();

void register_loader_cases();
void register_growth_cases();
// The Java API (ulvo.kez.python) beside its hand-written floors: api/...
void register_api_cases();
// PythonPool beside the main interpreter on 1 to 16 threads, what its calls
// cost beside them, piece by piece, and a pool's life: pool/...
void register_pool_cases();
// Calls of the Java API on 1, 16 and 1000 Java threads interrupted at once:
// interrupt/latency/<threads>/measured.
void register_interrupt_cases();

// Drops the cached inputs (before the interpreter lock is released).
void release_inputs();

// A full collection, after which everything alive is moved to the
// collector's permanent generation: objects made for the whole run are then
// not traversed by the collections inside the timings.
void freeze_collector();

enum class side { library, reference, floor };
const char *side_name(side s);
struct side_seconds {
    double library = 0, reference = 0, floor = 0;
    double &of(side s) {
        return s == side::library ? library : s == side::reference ? reference : floor;
    }
};
// Runs the state's iterations: every iteration takes one sample of each side
// (library, reference and, `with_floor`, floor), the side that goes first
// rotating, so that whatever slows the machine for a while slows every side
// alike. `sample` returns the seconds of the side's timed work. The
// benchmark's own time is the sum of the sides; returns each side's total.
side_seconds time_sides(benchmark::State &state, bool with_floor,
                        const std::function<double(side)> &sample);
// The same for any number of sides, numbered from 0; returns each side's
// total seconds.
std::vector<double> time_rotating(benchmark::State &state, std::size_t sides,
                                  const std::function<double(std::size_t)> &sample);

// A field of /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long status_kib(const char *field);

// Runs `body` with the main thread's interpreter lock released, for Java
// calls that take the lock themselves. Returns what it returns.
template <typename Body>
auto lock_released(Body body) -> decltype(body()) {
    PyThreadState *main_state = PyEval_SaveThread();
    auto result = body();
    PyEval_RestoreThread(main_state);
    return result;
}

// The reference conversions of the converter cases, for the whole-use cases:
// a Map of Integer, Double, String, Boolean and double[][] values to a dict,
// and a dict of bool, int, float, str, float lists and dicts to a HashMap.
// With `required_work` each also does the floor's per-value JNI work.
PyObject *reference_map_to_dict(JNIEnv *e, jobject map, bool required_work);
jobject reference_dict_to_map(JNIEnv *e, PyObject *dict, bool required_work);

}  // namespace kezpy_bench

#endif
