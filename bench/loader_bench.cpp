// create_py_module, alone and inside whole uses of a module (the lock taken,
// the module imported, a request converted, answered and converted back),
// beside reference loops that do the same with the bare interpreter and
// hand-written JNI calls; and the cost that the calls leave to later imports
// of modules not loaded yet.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "jvm.h"
#include "kezpy/convert.h"
#include "kezpy/interpreter.h"
#include "python.h"

namespace kezpy_bench {
namespace {

// A plain module of the bench's package (bench/pkgs, found through
// KEZ_PKGS), loaded by the first use.
const char *const fixture_module = "kezbench.answer";

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The trace lines of every call go to /dev/null, as to a terminal, without
// filling the benchmark's log.
struct quiet_stdout {
    kezpy_test::stdout_to_null redirect;
    quiet_stdout() {
        if (!redirect.ok()) fail("cannot send standard output to /dev/null");
    }
};

PyObject *sys_path() {
    PyObject *path = PySys_GetObject("path");  // borrowed
    if (path == nullptr || !PyList_Check(path)) fail("sys.path is not a list");
    return path;
}

// While it lives (when `active`), sys.path keeps the length it had: what is
// appended to it meanwhile is cut off at the end. The floor runs the
// statements that append KEZ_PKGS as the library does; whatever the
// library's own appending leaves, the library's side must not meet entries
// that the floor added.
class sys_path_kept {
public:
    explicit sys_path_kept(bool active) : length_(active ? PyList_GET_SIZE(sys_path()) : -1) {}
    ~sys_path_kept() {
        if (length_ < 0) return;
        PyObject *path = sys_path();
        if (PyList_SetSlice(path, length_, PyList_GET_SIZE(path), nullptr) != 0)
            fail("cannot cut sys.path back");
    }
    sys_path_kept(const sys_path_kept &) = delete;
    sys_path_kept &operator=(const sys_path_kept &) = delete;

private:
    Py_ssize_t length_;
};

// One line through std::cout the cheapest way that keeps it whole: one
// unformatted write of the text with its newline, then a flush.
void write_line(const char *line, std::size_t length) {
    std::cout.write(line, static_cast<std::streamsize>(length));
    std::cout.flush();
}

// The three lines that create_py_module writes around its import, each in
// one piece and flushed: the texts as constants with their newlines, the
// module's address in std::cout's format in its classic locale, formatted
// by hand ("0x" and lower-case hexadecimal digits, "0" for null; the
// loader's check compares it with std::cout's own once).
constexpr char started_line[] = "create_py_module\n";
constexpr char finished_line[] = "create_py_module_finished\n";

std::size_t pointer_line(const void *pointer, char *line) {
    auto value = reinterpret_cast<std::uintptr_t>(pointer);
    std::size_t length = 0;
    if (value == 0) {
        line[length++] = '0';
    } else {
        int shift = 4 * (2 * sizeof value - 1);
        while ((value >> shift) == 0) shift -= 4;
        line[length++] = '0';
        line[length++] = 'x';
        for (; shift >= 0; shift -= 4) line[length++] = "0123456789abcdef"[(value >> shift) & 0xf];
    }
    line[length++] = '\n';
    return length;
}

void write_started_line() { write_line(started_line, sizeof started_line - 1); }

void write_finished_lines(PyObject *module) {
    write_line(finished_line, sizeof finished_line - 1);
    char line[3 + 2 * sizeof(void *)];
    write_line(line, pointer_line(module, line));
}

// std::cout's own text of the pointer, with its newline.
std::string stream_pointer_line(const void *pointer) {
    std::ostringstream text;
    text.imbue(std::cout.getloc());
    text << pointer << '\n';
    return text.str();
}

// The four statements that create_py_module runs in __main__ before its
// import, each compiled once: the least that running them can cost.
class search_path_statements {
public:
    search_path_statements() {
        for (const char *text : {"import sys", "import os", "sdk_path = os.getenv('KEZ_PKGS')",
                                 "sys.path.append(sdk_path)"}) {
            PyObject *code = Py_CompileString(text, "<search path>", Py_file_input);
            if (code == nullptr) fail("cannot compile %s", text);
            codes_.push_back(code);  // kept for the life of the process
        }
    }
    void run() const {
        PyObject *globals = kezpy_test::main_globals();  // borrowed
        if (globals == nullptr) fail("no __main__");
        for (PyObject *code : codes_) {
            PyObject *result = PyEval_EvalCode(code, globals, globals);
            if (result == nullptr) fail("a search-path statement raised");
            Py_DECREF(result);
        }
    }

private:
    std::vector<PyObject *> codes_;
};

// Made on the main thread, by the cases' checks, before any request thread.
const search_path_statements &statements() {
    static const search_path_statements compiled;
    return compiled;
}

PyObject *checked(PyObject *object, const char *what) {
    if (object == nullptr) fail("%s failed", what);
    return object;
}

// The collections before each side then traverse only what the case made.
void freeze_collector_once() {
    static bool frozen = false;
    if (!frozen) freeze_collector();
    frozen = true;
}

// Each side's seconds per call or use, and the ratios of the paired totals.
void set_counters(benchmark::State &state, const side_seconds &total, int per_sample,
                  const std::string &title) {
    double calls = static_cast<double>(state.iterations()) * per_sample;
    state.SetLabel(title);
    state.counters["library"] = benchmark::Counter(total.library / calls);
    state.counters["reference"] = benchmark::Counter(total.reference / calls);
    state.counters["library_over_reference"] = benchmark::Counter(total.library / total.reference);
    if (total.floor > 0) {
        state.counters["floor"] = benchmark::Counter(total.floor / calls);
        state.counters["floor_over_reference"] = benchmark::Counter(total.floor / total.reference);
        state.counters["library_over_floor"] = benchmark::Counter(total.library / total.floor);
    }
}

// --- create_py_module of a loaded module ------------------------------------

constexpr int imports_per_sample = 200;

void library_import() { Py_DECREF(checked(create_py_module(fixture_module), "create_py_module")); }

void reference_import() {
    write_started_line();
    PyObject *module = PyImport_ImportModule(fixture_module);
    write_finished_lines(module);
    Py_DECREF(checked(module, "the import"));
}

void floor_import() {
    statements().run();
    reference_import();
}

void time_loader(benchmark::State &state) {
    quiet_stdout quiet;
    freeze_collector_once();
    PyObject *library = checked(create_py_module(fixture_module), "create_py_module");
    PyObject *reference = checked(PyImport_ImportModule(fixture_module), "the import");
    if (library != reference) fail("create_py_module gave another module than the import");
    for (const void *pointer :
         {static_cast<const void *>(library), static_cast<const void *>(nullptr)}) {
        char line[3 + 2 * sizeof(void *)];
        if (std::string(line, pointer_line(pointer, line)) != stream_pointer_line(pointer))
            fail("the reference writes %p otherwise than std::cout", pointer);
    }
    Py_DECREF(library);
    Py_DECREF(reference);
    {
        sys_path_kept kept(true);
        statements().run();
    }
    side_seconds total = time_sides(state, true, [](side s) {
        void (*import)() = s == side::library     ? library_import
                           : s == side::reference ? reference_import
                                                  : floor_import;
        PyGC_Collect();
        sys_path_kept kept(s == side::floor);
        auto start = clock_type::now();
        for (int i = 0; i < imports_per_sample; ++i) import();
        return seconds_since(start);
    });
    set_counters(state, total, imports_per_sample,
                 "create_py_module of a loaded module, stdout to /dev/null");
}

// --- whole uses -------------------------------------------------------------

// One use as an application's native method makes it on a request thread:
// the lock taken, the module imported, the request converted, answered and
// the answer converted back, every Python reference and the lock released.
// Returns the answer, a local reference of the calling thread.
using use_function = jobject (*)(JNIEnv *, jobject);

jobject library_use(JNIEnv *e, jobject request) {
    PyGILState_STATE lock = PyGILState_Ensure();
    PyObject *module = checked(create_py_module(fixture_module), "create_py_module");
    PyObject *request_dict = checked(ConvertJhmapToPydict(e, request), "ConvertJhmapToPydict");
    PyObject *answer =
        checked(PyObject_CallMethod(module, "answer", "O", request_dict), "answer()");
    jobject answer_map = ConvertPydictToJhmap(e, answer);
    if (answer_map == nullptr || e->ExceptionCheck()) fail("ConvertPydictToJhmap failed");
    Py_DECREF(answer);
    Py_DECREF(request_dict);
    Py_DECREF(module);
    PyGILState_Release(lock);
    return answer_map;
}

// The floor also runs the search-path statements compiled once and makes
// the converters' required per-value JNI work.
template <bool floor>
jobject reference_use(JNIEnv *e, jobject request) {
    PyGILState_STATE lock = PyGILState_Ensure();
    if (floor) statements().run();
    write_started_line();
    PyObject *module = PyImport_ImportModule(fixture_module);
    write_finished_lines(module);
    checked(module, "the import");
    PyObject *request_dict = reference_map_to_dict(e, request, floor);
    PyObject *answer =
        checked(PyObject_CallMethod(module, "answer", "O", request_dict), "answer()");
    if (!PyDict_CheckExact(answer)) fail("answer() gave no dict");
    jobject answer_map = reference_dict_to_map(e, answer, floor);
    Py_DECREF(answer);
    Py_DECREF(request_dict);
    Py_DECREF(module);
    PyGILState_Release(lock);
    return answer_map;
}

use_function use_of(side s) {
    return s == side::library     ? library_use
           : s == side::reference ? reference_use<false>
                                  : reference_use<true>;
}

// Native threads attached to the JVM, the application's request threads:
// on each run every one of them makes the same number of uses at once. They
// hold no Python thread state between uses, so every use's
// PyGILState_Ensure makes one and its PyGILState_Release drops it, as on a
// Java thread that calls into a native module.
class request_threads {
public:
    explicit request_threads(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~request_threads() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &thread : threads_) thread.join();
    }
    request_threads(const request_threads &) = delete;
    request_threads &operator=(const request_threads &) = delete;

    // The seconds from the start signal to the end of the last use. The
    // caller has released the interpreter lock.
    double run(use_function use, jobject request, int uses_per_thread) {
        std::unique_lock<std::mutex> lock(mutex_);
        use_ = use;
        request_ = request;
        uses_per_thread_ = uses_per_thread;
        running_ = static_cast<int>(threads_.size());
        ++generation_;
        clock_type::time_point start = clock_type::now();
        wake_.notify_all();
        finished_.wait(lock, [this] { return running_ == 0; });
        return std::chrono::duration<double>(last_end_ - start).count();
    }

private:
    void serve() {
        JNIEnv *e = kezpy_test::jni_env();  // attaches this thread
        unsigned long seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) break;
            seen = generation_;
            use_function use = use_;
            jobject request = request_;
            int uses = uses_per_thread_;
            lock.unlock();
            for (int i = 0; i < uses; ++i) {
                if (e->PushLocalFrame(16) != 0) fail("no local frame");
                use(e, request);
                e->PopLocalFrame(nullptr);
            }
            lock.lock();
            if (--running_ == 0) {
                last_end_ = clock_type::now();
                finished_.notify_one();
            }
        }
        lock.unlock();
        kezpy_test::java_vm()->DetachCurrentThread();
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_;
    use_function use_ = nullptr;
    jobject request_ = nullptr;
    int uses_per_thread_ = 0;
    int running_ = 0;
    unsigned long generation_ = 0;
    bool stopping_ = false;
    clock_type::time_point last_end_;
};

// Uses per side and sample, spread over the threads.
constexpr int uses_per_sample = 128;

void time_uses(benchmark::State &state, int thread_count, const std::string &title) {
    quiet_stdout quiet;
    freeze_collector_once();
    JNIEnv *e = env();
    jobject local = e->CallStaticObjectMethod(inputs().inputs, inputs().request_map);
    if (local == nullptr || e->ExceptionCheck()) fail("Inputs.requestMap failed");
    jobject request = e->NewGlobalRef(local);
    e->DeleteLocalRef(local);
    // The main thread holds the lock, so these uses nest their own.
    if (e->PushLocalFrame(16) != 0) fail("no local frame");
    jobject library = library_use(e, request);
    jobject reference = reference_use<false>(e, request);
    jobject floor;
    {
        sys_path_kept kept(true);
        floor = reference_use<true>(e, request);
    }
    expect_same_java(library, reference,
                     title + ": the library's answer differs from the reference's");
    expect_same_java(floor, reference, title + ": the floor's answer differs from the reference's");
    e->PopLocalFrame(nullptr);

    request_threads threads(thread_count);
    int uses_per_thread = uses_per_sample / thread_count;
    side_seconds total = time_sides(state, true, [&](side s) {
        PyGC_Collect();
        sys_path_kept kept(s == side::floor);
        PyThreadState *main_state = PyEval_SaveThread();
        double seconds = threads.run(use_of(s), request, uses_per_thread);
        PyEval_RestoreThread(main_state);
        return seconds;
    });
    set_counters(state, total, uses_per_thread * thread_count, title);
    state.counters["threads"] = benchmark::Counter(thread_count);
    e->DeleteGlobalRef(request);
}

// --- an import after many calls ----------------------------------------------

constexpr int many_calls = 100000;

// sys.path as one create_py_module call left it and as many calls left it,
// taken once per process.
struct search_paths {
    PyObject *after_one, *after_many;  // lists, kept for the life of the process
};

PyObject *list_copy(PyObject *list) {
    return checked(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)), "copying a list");
}

const search_paths &paths_after_calls() {
    static const search_paths paths = [] {
        search_paths made{};
        Py_DECREF(checked(create_py_module(fixture_module), "create_py_module"));
        made.after_one = list_copy(sys_path());
        for (int i = 1; i < many_calls; ++i)
            Py_DECREF(checked(create_py_module(fixture_module), "create_py_module"));
        made.after_many = list_copy(sys_path());
        return made;
    }();
    return paths;
}

// module.function(first[, second]), a new reference.
PyObject *call(PyObject *module, const char *function, PyObject *first,
               PyObject *second = nullptr) {
    PyObject *callable = checked(PyObject_GetAttrString(module, function), function);
    PyObject *result = PyObject_CallFunctionObjArgs(callable, first, second, nullptr);
    Py_DECREF(callable);
    return checked(result, function);
}

// One import of a module that no import has seen yet, from a folder at the
// end of sys.path: the path finder asks every entry before it. The module's
// file is written just before and removed after, outside the timing.
double timed_new_import(PyObject *fresh, PyObject *folder, PyObject *path_entries) {
    static unsigned long made = 0;
    std::string name = "kezbench_fresh_" + std::to_string(made++);
    PyObject *name_object = checked(PyUnicode_FromString(name.c_str()), "a module name");
    Py_DECREF(call(fresh, "write", folder, name_object));
    PyObject *path = sys_path();
    if (PyList_SetSlice(path, 0, PyList_GET_SIZE(path), path_entries) != 0)
        fail("cannot set sys.path");
    auto start = clock_type::now();
    PyObject *module = PyImport_ImportModule(name.c_str());
    double seconds = seconds_since(start);
    checked(module, name.c_str());
    PyObject *value = checked(PyObject_GetAttrString(module, "value"), "the module's value");
    if (PyUnicode_Compare(value, name_object) != 0) fail("%s holds another value", name.c_str());
    Py_DECREF(value);
    Py_DECREF(module);
    Py_DECREF(call(fresh, "forget", folder, name_object));
    Py_DECREF(name_object);
    return seconds;
}

void time_new_import(benchmark::State &state) {
    quiet_stdout quiet;
    const search_paths &paths = paths_after_calls();
    PyObject *fresh = checked(PyImport_ImportModule("kezbench.fresh"), "import kezbench.fresh");
    PyObject *make_folder = checked(PyObject_GetAttrString(fresh, "make_folder"), "make_folder");
    PyObject *folder = checked(PyObject_CallObject(make_folder, nullptr), "make_folder()");
    Py_DECREF(make_folder);
    // Each side's sys.path: the state the calls left, then the folder.
    PyObject *library_path = list_copy(paths.after_many);
    PyObject *reference_path = list_copy(paths.after_one);
    if (PyList_Append(library_path, folder) != 0 || PyList_Append(reference_path, folder) != 0)
        fail("cannot extend a path");
    PyObject *before = list_copy(sys_path());
    // The first import from the folder makes its finder; each side once.
    timed_new_import(fresh, folder, library_path);
    timed_new_import(fresh, folder, reference_path);

    side_seconds total = time_sides(state, false, [&](side s) {
        return timed_new_import(fresh, folder, s == side::library ? library_path : reference_path);
    });
    set_counters(state, total, 1,
                 "new module imported after 1e5 create_py_module calls (reference: after 1)");
    state.counters["path_entries_after_one"] =
        benchmark::Counter(double(PyList_GET_SIZE(paths.after_one)));
    state.counters["path_entries_after_many"] =
        benchmark::Counter(double(PyList_GET_SIZE(paths.after_many)));

    PyList_SetSlice(sys_path(), 0, PyList_GET_SIZE(sys_path()), before);
    Py_DECREF(before);
    Py_DECREF(library_path);
    Py_DECREF(reference_path);
    Py_DECREF(call(fresh, "remove_folder", folder));
    Py_DECREF(folder);
    Py_DECREF(fresh);
}

}  // namespace

void register_loader_cases() {
    benchmark::RegisterBenchmark("use/loader/1/paired", time_loader)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (int thread_count : {1, 16}) {
        std::string title = "whole use of a module on " + std::to_string(thread_count) +
                            (thread_count == 1 ? " thread" : " threads") + ", per use";
        std::string name = "use/typical/" + std::to_string(thread_count) + "/paired";
        benchmark::RegisterBenchmark(name.c_str(),
                                     [thread_count, title](benchmark::State &state) {
                                         time_uses(state, thread_count, title);
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
}

void register_growth_cases() {
    // A sample after the many calls takes a tenth of a second or more until
    // the calls stop growing sys.path; a longer time gives the short side
    // enough samples either way.
    std::string name = "growth/new_import/" + std::to_string(many_calls) + "/paired";
    benchmark::RegisterBenchmark(name.c_str(), time_new_import)
        ->UseManualTime()
        ->MinTime(0.5)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace kezpy_bench
