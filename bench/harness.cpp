/*
 * Registers converter cases as benchmarks, makes and caches their inputs, checks that the sides
 * agree, times them in rotation and measures memory. Registration copies a case into closures that
 * the benchmark library calls later; the memory ones wait in a queue until register_memory_cases
 * runs. A timing passes through time_case: the registered Python inputs, the case's own input,
 * verify, warm_up, then time_rotating. A memory run passes through measure_case, which compares
 * readings of /proc/self/status. Both paths share the input cache, which release_inputs empties at
 * the end. Failures end the process through fail, so callers have no error paths to unwind.
 */
#include "harness.h"

#include <malloc.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "jvm.h"
#include "py2j_model.h"
#include "python.h"

namespace kezpy_bench {

void fail(const char *format, ...) {
    // Buffered benchmark output goes out first, so that the message on stderr appears after what
    // was printed before the failure.
    std::fflush(stdout);
    std::fputs("kezpy_bench: FAILED: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    // A failure can come before the JVM exists, so the environment is asked for only once there is
    // a VM.
    JNIEnv *e = kezpy_test::java_vm() != nullptr ? kezpy_test::jni_env() : nullptr;
    if (e != nullptr && e->ExceptionCheck()) e->ExceptionDescribe();
    // The order of these tests matters: PyErr_Occurred reads the current thread state, which needs
    // an initialized interpreter and the lock held by this thread.
    if (Py_IsInitialized() && kezpy_test::this_thread_holds_lock() && PyErr_Occurred())
        PyErr_Print();
    std::abort();
}

JNIEnv *env() { return kezpy_test::jni_env(); }

const java_inputs &inputs() {
    // The function-local static runs the lambda on the first call alone; later calls return the
    // same class reference and method IDs.
    static const java_inputs ids = [] {
        JNIEnv *e = env();
        java_inputs found{};
        jclass local = e->FindClass("ulvo/kez/bench/Inputs");
        if (local == nullptr) fail("class ulvo.kez.bench.Inputs is not on the class path");
        // The IDs below stay valid only while the class is loaded, and the global reference keeps
        // it loaded.
        found.inputs = static_cast<jclass>(e->NewGlobalRef(local));
        e->DeleteLocalRef(local);
        found.mixed_map = e->GetStaticMethodID(found.inputs, "mixedMap", "(I)Ljava/util/HashMap;");
        found.linked_mixed_map =
            e->GetStaticMethodID(found.inputs, "linkedMixedMap", "(I)Ljava/util/LinkedHashMap;");
        found.matrix = e->GetStaticMethodID(found.inputs, "matrix", "(II)[[D");
        found.matrix_map =
            e->GetStaticMethodID(found.inputs, "matrixMap", "(II)Ljava/util/HashMap;");
        found.request_map =
            e->GetStaticMethodID(found.inputs, "requestMap", "()Ljava/util/HashMap;");
        found.heap_used = e->GetStaticMethodID(found.inputs, "heapUsed", "()J");
        if (e->ExceptionCheck()) fail("a method of ulvo.kez.bench.Inputs is missing");
        return found;
    }();
    return ids;
}

// Returns a new reference, which the caller owns. The expression sees the builtins and nothing
// else, so it cannot use a module name unless it imports it itself, for example with __import__.
// Py_eval_input accepts a single expression, not statements.
PyObject *python_value(const char *expression) {
    PyObject *globals = PyDict_New();
    if (globals == nullptr ||
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) != 0)
        fail("cannot make a namespace");
    PyObject *value = PyRun_String(expression, Py_eval_input, globals, globals);
    Py_DECREF(globals);
    if (value == nullptr) fail("cannot evaluate %s", expression);
    return value;
}

// The caller owns the returned global reference. When the lookup fails, the pending Java exception
// is described by fail.
jclass global_class(JNIEnv *e, const char *name) {
    jclass local = e->FindClass(name);
    if (local == nullptr) fail("no class %s", name);
    auto global = static_cast<jclass>(e->NewGlobalRef(local));
    e->DeleteLocalRef(local);
    return global;
}

void expect_same_java(jobject actual, jobject expected, const std::string &what) {
    // An empty text means that the two objects are the same; otherwise it tells where they differ.
    std::string difference = kezpy_test::java_difference(env(), actual, expected);
    if (!difference.empty()) fail("%s: %s", what.c_str(), difference.c_str());
}

void freeze_collector() {
    // Collecting comes first because freezing moves garbage cycles along with live objects, and
    // the collector would then no longer find them.
    PyGC_Collect();
    PyObject *gc = PyImport_ImportModule("gc");
    PyObject *frozen = gc != nullptr ? PyObject_CallMethod(gc, "freeze", nullptr) : nullptr;
    if (frozen == nullptr) fail("gc.freeze() failed");
    Py_DECREF(frozen);
    Py_DECREF(gc);
}

const char *side_name(side s) {
    switch (s) {
        case side::library:
            return "library";
        case side::reference:
            return "reference";
        case side::floor:
            return "floor";
    }
    // Reached only by a value outside the enumerators, since each of the three cases returns.
    return "?";
}

std::vector<double> time_rotating(benchmark::State &state, std::size_t sides,
                                  const std::function<double(std::size_t)> &sample) {
    std::vector<double> total(sides, 0.0);
    // The side that starts the current iteration. With three sides the orders are 0 1 2, then 1 2
    // 0, then 2 0 1, so after three iterations each side has been first, second and last once.
    std::size_t first = 0;
    for (auto _ : state) {
        double iteration = 0;
        for (std::size_t k = 0; k < sides; ++k) {
            std::size_t s = (first + k) % sides;
            double seconds = sample(s);
            total[s] += seconds;
            iteration += seconds;
        }
        first = (first + 1) % sides;
        // Takes effect only for a benchmark registered with UseManualTime. Work that `sample` does
        // outside its own clock is therefore left out of the reported time.
        state.SetIterationTime(iteration);
    }
    // These are sums over the iterations; a caller that wants a mean divides by
    // state.iterations().
    return total;
}

side_seconds time_sides(benchmark::State &state, bool with_floor,
                        const std::function<double(side)> &sample) {
    // The position in this vector is the side's number in time_rotating, and the same vector turns
    // the numbers back into sides below. Without a floor, the floor total keeps its initial 0.
    std::vector<side> sides = {side::library, side::reference};
    if (with_floor) sides.push_back(side::floor);
    std::vector<double> seconds =
        time_rotating(state, sides.size(), [&](std::size_t s) { return sample(sides[s]); });
    side_seconds total;
    for (std::size_t s = 0; s < sides.size(); ++s) total.of(sides[s]) = seconds[s];
    return total;
}

// Reads the first word of each line and compares it with `field` plus a colon. For "VmRSS:  1234
// kB" the word is "VmRSS:", and the next extraction skips the blanks and gives 1234. A field that
// is not found ends the process.
long status_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string name;
    long value = -1;
    while (status >> name) {
        // The whole word before the colon must equal the field, so a longer name with the same
        // beginning does not match. An extracted word has at least one character, so size() - 1
        // does not wrap.
        if (name.compare(0, name.size() - 1, field) == 0 && name.back() == ':') {
            status >> value;
            return value;
        }
        // Drops the rest of the line, up to 4096 characters, so that the next word read is a field
        // name again.
        status.ignore(1 << 12, '\n');
    }
    fail("no %s in /proc/self/status", field);
}

namespace {

// Each case's input, made when its first benchmark runs and kept to the end,
// so that interleaved repetitions do not make them again.
struct case_input {
    jobject java = nullptr;      // global reference
    PyObject *python = nullptr;  // strong reference
};
// Keyed by case_key. The entries own their references until release_inputs drops them.
std::map<std::string, case_input> made_inputs;

// For example, "map_to_dict" with 1000 elements gives "map_to_dict/1000". Both the input cache and
// the set of verified cases use this key, so two cases with the same series and count share one
// input and one check.
std::string case_key(const std::string &series, int64_t elements) {
    return series + "/" + std::to_string(elements);
}

jobject java_input(const j2py_case &c) {
    // operator[] adds an empty entry on the first request, and a std::map reference stays valid if
    // other entries are added later.
    case_input &input = made_inputs[case_key(c.series, c.elements)];
    if (input.java != nullptr) return input.java;
    JNIEnv *e = env();
    jobject local = c.make_input(e);
    if (local == nullptr || e->ExceptionCheck())
        fail("cannot make the input of %s", case_key(c.series, c.elements).c_str());
    // The input must outlive this call and the benchmark that first asked for it, which a local
    // reference would not.
    input.java = e->NewGlobalRef(local);
    e->DeleteLocalRef(local);
    return input.java;
}

// Returns a borrowed reference; the cache keeps the strong one.
PyObject *python_input(const py2j_case &c) {
    case_input &input = made_inputs[case_key(c.series, c.elements)];
    if (input.python == nullptr) input.python = python_value(c.input_expression.c_str());
    return input.python;
}

// The Python-to-Java cases registered for timing.
std::vector<std::shared_ptr<const py2j_case>> timed_python_cases;

// The collector's work depends on how many objects it tracks, so a timing
// run makes every Python input before its first timing, whatever order the
// benchmarks run in, and then sets them aside for the collector.
void make_python_inputs() {
    static bool made = false;
    if (made) return;
    made = true;
    for (const auto &c : timed_python_cases) python_input(*c);
    // The inputs live to the end: moved to the permanent generation, they
    // are not traversed by the full collection before every timed
    // conversion, which would otherwise cost more than the small cases.
    freeze_collector();
}

// Checked once per case, before its first timing: the library's result
// equals the reference's, which converts every entry it is given.
std::set<std::string> verified;

// Returns true only on the first call for a key, which time_case takes as the sign to warm up. The
// reference's result is the yardstick: the library, the floor and each limit are compared with it.
bool verify(const j2py_case &c, jobject input) {
    std::string key = case_key(c.series, c.elements);
    if (!verified.insert(key).second) return false;
    JNIEnv *e = env();
    PyObject *library = c.library(e, input);
    if (library == nullptr || e->ExceptionCheck() || PyErr_Occurred())
        fail("%s: the library gave no result", key.c_str());
    PyObject *reference = c.reference(e, input);
    if (reference == nullptr) fail("%s: the reference gave no result", key.c_str());
    // Two empty results would compare equal and prove nothing. The test also rejects a result
    // without a length, for which PyObject_Length returns -1.
    if (PyObject_Length(reference) <= 0) fail("%s: the reference result is empty", key.c_str());
    std::string difference = kezpy_test::python_difference(library, reference, false);
    if (!difference.empty())
        fail("%s: the library's result differs from the reference's: %s", key.c_str(),
             difference.substr(0, 2000).c_str());
    if (c.floor) {
        PyObject *floor = c.floor(e, input);
        if (floor == nullptr || !kezpy_test::python_difference(floor, reference, false).empty())
            fail("%s: the floor's result differs from the reference's", key.c_str());
        Py_DECREF(floor);
    }
    for (const j2py_limit &limit : c.limits) {
        PyObject *result = limit.convert(e, input);
        if (result == nullptr || e->ExceptionCheck() || PyErr_Occurred())
            fail("%s: the %s limit gave no result", key.c_str(), limit.name.c_str());
        std::string difference = kezpy_test::python_difference(result, reference, false);
        if (!difference.empty())
            fail("%s: the %s limit's result differs from the reference's: %s", key.c_str(),
                 limit.name.c_str(), difference.substr(0, 2000).c_str());
        Py_DECREF(result);
    }
    Py_DECREF(library);
    Py_DECREF(reference);
    return true;
}

// Here the yardstick is a model map built from the Python input. The library must match the model
// and the reference must match the library, so the reference matches the model too; the floor and
// the limits are then compared with the reference.
bool verify(const py2j_case &c, PyObject *input) {
    std::string key = case_key(c.series, c.elements);
    if (!verified.insert(key).second) return false;
    JNIEnv *e = env();
    // The results of all sides are local references. The frame lets the single PopLocalFrame below
    // release them together, however many limits the case has.
    if (e->PushLocalFrame(16) != 0) fail("no local frame");
    jobject library = c.library(e, input);
    if (library == nullptr || e->ExceptionCheck() || PyErr_Occurred())
        fail("%s: the library gave no result", key.c_str());
    jobject reference = c.reference(e, input);
    if (reference == nullptr || e->ExceptionCheck())
        fail("%s: the reference gave no result", key.c_str());
    expect_same_java(library, kezpy_test::expected_map(e, input),
                     key + ": the library's result differs from the model's");
    expect_same_java(reference, library,
                     key + ": the reference's result differs from the library's");
    if (c.floor) {
        jobject floor = c.floor(e, input);
        if (floor == nullptr || e->ExceptionCheck())
            fail("%s: the floor gave no result", key.c_str());
        expect_same_java(floor, reference,
                         key + ": the floor's result differs from the reference's");
    }
    for (const py2j_limit &limit : c.limits) {
        jobject result = limit.convert(e, input);
        if (result == nullptr || e->ExceptionCheck())
            fail("%s: the %s limit gave no result", key.c_str(), limit.name.c_str());
        expect_same_java(
            result, reference,
            key + ": the " + limit.name + " limit's result differs from the reference's");
    }
    e->PopLocalFrame(nullptr);
    return true;
}

// How often the cyclic collector runs during a conversion depends on what
// it found at its last full collection, so every timed conversion starts
// right after one (untimed): each side meets the same collector, whatever
// ran before it.
void start_collector_afresh() { PyGC_Collect(); }

// A case's sides in the order they are timed: library, reference, the floor
// where the case has one, then its limits; each with its counters' name.
template <typename Case>
struct timed_side {
    std::string name;
    // Points into the case, which must therefore outlive this entry. The decltype gives the
    // function type of either direction, so one template serves both.
    const decltype(Case::library) *convert;
};

template <typename Case>
std::vector<timed_side<Case>> sides_of(const Case &c) {
    // time_case relies on these positions: 0 is the library, 1 the reference, and anything above
    // is the floor or a limit.
    std::vector<timed_side<Case>> sides = {{"library", &c.library}, {"reference", &c.reference}};
    if (c.floor) sides.push_back({"floor", &c.floor});
    for (const auto &limit : c.limits) sides.push_back({limit.name, &limit.convert});
    return sides;
}

// One conversion and the release of its result, in seconds.
double timed_conversion(JNIEnv *e, const std::function<PyObject *(JNIEnv *, jobject)> &convert,
                        jobject input) {
    auto start = std::chrono::steady_clock::now();
    // The frame is pushed and popped inside the clock, so freeing the local references a
    // conversion leaves behind counts as part of its cost.
    if (e->PushLocalFrame(16) != 0) fail("no local frame");
    PyObject *result = convert(e, input);
    if (result == nullptr || e->ExceptionCheck()) fail("a conversion failed while timed");
    // Dropping the last reference here frees the result at once, within the measured time.
    Py_DECREF(result);
    e->PopLocalFrame(nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double timed_conversion(JNIEnv *e, const std::function<jobject(JNIEnv *, PyObject *)> &convert,
                        PyObject *input) {
    auto start = std::chrono::steady_clock::now();
    if (e->PushLocalFrame(16) != 0) fail("no local frame");
    jobject result = convert(e, input);
    if (result == nullptr || e->ExceptionCheck()) fail("a conversion failed while timed");
    // Popping the frame drops the result's local reference; the Java objects are reclaimed later,
    // whenever the JVM collects.
    e->PopLocalFrame(nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Untimed conversions with each side, for at least a second in all, before
// a case's first timing: the JVM compiles the Java code that the sides call
// (HashMap.put, the boxes' constructors, the iterators, ...) in stages over
// its first uses, and the first timings would otherwise measure the JVM's
// compiler, on whichever side ran first.
template <typename Case, typename Input>
void warm_up(JNIEnv *e, const Case &c, Input input) {
    constexpr double least_seconds = 1.0;
    double spent = 0;
    // The second is shared by all sides, and the limit is tested only after a full round, so each
    // side runs equally often. With three sides of 0.2 s each, the sum is 0.6 s after one round
    // and 1.2 s after two, and the loop ends.
    while (spent < least_seconds) {
        for (const auto &s : sides_of(c)) spent += timed_conversion(e, *s.convert, input);
    }
}

// These overloads give time_case one name for both directions; the returned input belongs to the
// cache.
jobject case_input_of(const j2py_case &c) { return java_input(c); }
PyObject *case_input_of(const py2j_case &c) { return python_input(c); }

// Every iteration converts the input once with each side (time_sides); the
// ratios are taken of these paired times.
template <typename Case>
void time_case(benchmark::State &state, const Case &c) {
    JNIEnv *e = env();
    // Done for Java-to-Python cases too, since the collector's load would otherwise depend on
    // which benchmarks had run before.
    make_python_inputs();
    auto input = case_input_of(c);
    if (verify(c, input)) warm_up(e, c, input);
    const auto sides = sides_of(c);
    std::vector<double> total = time_rotating(state, sides.size(), [&](std::size_t s) {
        // Outside the clock of timed_conversion, so the full collection is not counted in any
        // side's time.
        start_collector_afresh();
        return timed_conversion(e, *sides[s].convert, input);
    });
    double iterations = static_cast<double>(state.iterations());
    state.SetLabel(c.title);
    state.counters["elements"] = benchmark::Counter(static_cast<double>(c.elements));
    for (std::size_t s = 0; s < sides.size(); ++s) {
        // The mean time of one conversion and release on this side, in seconds.
        double seconds = total[s] / iterations;
        state.counters[sides[s].name] = benchmark::Counter(seconds);
        state.counters[sides[s].name + "_per_element"] =
            benchmark::Counter(seconds / static_cast<double>(c.elements));
        // The library's time over every other side's, and each floor or
        // limit over the reference: ratios of times paired in this run.
        if (s == 0) continue;
        // Totals of 2 s for the library, 4 s for the reference and 1 s for the floor give
        // library_over_reference 0.5, library_over_floor 2 and floor_over_reference 0.25.
        state.counters["library_over_" + sides[s].name] = benchmark::Counter(total[0] / total[s]);
        if (s > 1)
            state.counters[sides[s].name + "_over_reference"] =
                benchmark::Counter(total[s] / total[1]);
    }
}

// --- memory ---------------------------------------------------------------

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool reset_peak() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    // The stream buffers the write, so it has to be flushed before the stream's state can tell
    // whether the kernel accepted it.
    clear_refs.flush();
    return static_cast<bool>(clear_refs);
}

// The bytes the result's objects take, as sys.getsizeof counts them (every
// float has the size of the first).
long long python_size(PyObject *object, PyObject *getsizeof) {
    // Kept between calls, so that a list of 1000 floats costs one getsizeof call for the floats
    // instead of 1000. Zero means that no float has been measured yet.
    static long long float_size = 0;
    if (PyFloat_CheckExact(object) && float_size != 0) return float_size;
    PyObject *size = PyObject_CallFunctionObjArgs(getsizeof, object, nullptr);
    if (size == nullptr) fail("sys.getsizeof failed");
    long long total = PyLong_AsLongLong(size);
    Py_DECREF(size);
    if (PyFloat_CheckExact(object)) float_size = total;
    // Only exact lists and dicts are entered; other objects count with their own size alone.
    // Visited objects are not remembered, so an object that appears in two places is counted
    // twice.
    if (PyList_CheckExact(object)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i)
            total += python_size(PyList_GET_ITEM(object, i), getsizeof);
    } else if (PyDict_CheckExact(object)) {
        Py_ssize_t position = 0;
        PyObject *key, *value;  // borrowed
        while (PyDict_Next(object, &position, &key, &value))
            total += python_size(key, getsizeof) + python_size(value, getsizeof);
    }
    return total;
}

struct memory_use {
    // The baseline that is subtracted from the two readings below.
    long rss_before_kib;
    long peak_kib;
    // Resident size after the conversion, while its result is still alive.
    long held_kib;
    // The sum of sys.getsizeof for a Python result, or the growth of the used Java heap for a Java
    // one.
    long long result_bytes;
    bool peak_was_reset;
};

// Turns KiB readings into growth per element. With 10000 KiB before, a peak of 12000 KiB and 1000
// elements, peak_bytes_per_element is 2000 * 1024 / 1000 = 2048. peak_rss_mib is the whole
// process's peak, not its growth.
void set_memory_counters(benchmark::State &state, const memory_use &use, int64_t elements,
                         const std::string &title) {
    auto per_element = [&](double bytes) { return benchmark::Counter(bytes / double(elements)); };
    state.SetLabel(title);
    state.counters["elements"] = benchmark::Counter(static_cast<double>(elements));
    state.counters["peak_bytes_per_element"] =
        per_element(1024.0 * double(use.peak_kib - use.rss_before_kib));
    state.counters["held_bytes_per_element"] =
        per_element(1024.0 * double(use.held_kib - use.rss_before_kib));
    state.counters["result_bytes_per_element"] = per_element(double(use.result_bytes));
    state.counters["peak_rss_mib"] = benchmark::Counter(use.peak_kib / 1024.0);
    state.counters["peak_was_reset"] = benchmark::Counter(use.peak_was_reset ? 1 : 0);
}

// Freed memory goes back to the system first, so that the conversion's
// growth is its own.
memory_use start_measure() {
    malloc_trim(0);
    memory_use use{};
    // Comes after the trim, so that the new peak starts from the reduced size, and before the
    // baseline is read. If the reset fails, the peak may date from earlier work, which the
    // peak_was_reset counter shows as 0.
    use.peak_was_reset = reset_peak();
    use.rss_before_kib = status_kib("VmRSS");
    return use;
}

void measure_case(benchmark::State &state, const j2py_case &c, bool library) {
    JNIEnv *e = env();
    // The input and getsizeof are obtained before start_measure, so their memory belongs to the
    // baseline and not to the conversion.
    jobject input = java_input(c);
    PyObject *sys = PyImport_ImportModule("sys");
    PyObject *getsizeof = sys != nullptr ? PyObject_GetAttrString(sys, "getsizeof") : nullptr;
    if (getsizeof == nullptr) fail("no sys.getsizeof");
    const auto &convert = library ? c.library : c.reference;
    memory_use use = start_measure();
    for (auto _ : state) {
        PyObject *result = convert(e, input);
        if (result == nullptr || e->ExceptionCheck()) fail("a conversion failed");
        // Both readings come before python_size runs, so that memory used for sizing cannot raise
        // the peak.
        use.peak_kib = status_kib("VmHWM");
        use.held_kib = status_kib("VmRSS");
        state.PauseTiming();
        use.result_bytes = python_size(result, getsizeof);
        state.ResumeTiming();
        Py_DECREF(result);
    }
    Py_DECREF(getsizeof);
    Py_DECREF(sys);
    set_memory_counters(state, use, c.elements, c.title);
}

long long java_heap_used() {
    JNIEnv *e = env();
    jlong used = e->CallStaticLongMethod(inputs().inputs, inputs().heap_used);
    if (e->ExceptionCheck()) fail("Inputs.heapUsed threw");
    return used;
}

void measure_case(benchmark::State &state, const py2j_case &c, bool library) {
    JNIEnv *e = env();
    PyObject *input = python_input(c);
    const auto &convert = library ? c.library : c.reference;
    // Read before start_measure, so that whatever the call, and the class lookup it may trigger,
    // adds to resident memory is already in the baseline.
    long long heap_before = java_heap_used();
    memory_use use = start_measure();
    for (auto _ : state) {
        if (e->PushLocalFrame(16) != 0) fail("no local frame");
        jobject result = convert(e, input);
        if (result == nullptr || e->ExceptionCheck()) fail("a conversion failed");
        use.peak_kib = status_kib("VmHWM");
        use.held_kib = status_kib("VmRSS");
        state.PauseTiming();
        // The result's local reference lives until PopLocalFrame below, so its objects are still
        // reachable during this reading. Anything else allocated on the heap since heap_before
        // counts as well.
        use.result_bytes = java_heap_used() - heap_before;  // the result is still held
        state.ResumeTiming();
        e->PopLocalFrame(nullptr);
    }
    set_memory_counters(state, use, c.elements, c.title);
}

// Memory cases are registered after every timing case, so that a run
// without a filter times everything before it measures memory.
std::vector<std::function<void()>> &memory_registrations() {
    static std::vector<std::function<void()>> registrations;
    return registrations;
}

template <typename Case>
std::shared_ptr<const Case> register_sides(const Case &c) {
    // The closures run long after registration, when the caller's case may be gone, so they share
    // ownership of a copy.
    auto shared = std::make_shared<const Case>(c);
    std::string case_path = c.series + "/" + std::to_string(c.elements);
    auto *timing = benchmark::RegisterBenchmark(
        ("time/" + case_path + "/paired").c_str(),
        [shared](benchmark::State &state) { time_case(state, *shared); });
    // Manual time is what makes the benchmark use the seconds that time_rotating passes to
    // SetIterationTime.
    timing->UseManualTime()->Unit(benchmark::kMillisecond);
    if (c.repetitions > 0) timing->Repetitions(c.repetitions);
    for (bool library : {true, false}) {
        if (!c.measure_memory) continue;
        std::string path = case_path + "/" + (library ? "library" : "reference");
        // Only queued here; the benchmark library learns of it when register_memory_cases calls
        // the closure. The captures are copies, because `path` and `library` end with this loop
        // pass.
        memory_registrations().push_back([shared, library, path] {
            benchmark::RegisterBenchmark(("memory/" + path).c_str(),
                                         [shared, library](benchmark::State &state) {
                                             measure_case(state, *shared, library);
                                         })
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        });
    }
    return shared;
}

}  // namespace

void register_case(const j2py_case &c) { register_sides(c); }
// Python cases are also remembered, so that make_python_inputs can make all their inputs before
// the first timing.
void register_case(const py2j_case &c) { timed_python_cases.push_back(register_sides(c)); }

// Call it after the last register_case, since a case registered later would only queue its memory
// benchmarks. Clearing the queue keeps a second call from registering the same names again.
void register_memory_cases() {
    for (const auto &registration : memory_registrations()) registration();
    memory_registrations().clear();
}

// Needs the interpreter lock, because dropping the last reference to an input frees Python
// objects. Pointers obtained earlier from java_input or python_input must not be used afterwards.
void release_inputs() {
    for (auto &made : made_inputs) {
        if (made.second.java != nullptr) env()->DeleteGlobalRef(made.second.java);
        // An entry may hold only a Java input, which leaves this pointer null; Py_XDECREF accepts
        // that.
        Py_XDECREF(made.second.python);
    }
    made_inputs.clear();
}

}  // namespace kezpy_bench
