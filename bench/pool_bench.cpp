// PythonPool beside the main interpreter: the same functions of
// kezbench.work called on 1 to 16 Java threads at once, through
// PythonModule.call on the main interpreter and through PythonPool.Module.call
// on a pool of as many interpreters as threads (in parallel on CPython 3.12
// and later, on the main interpreter one at a time before), paired per
// iteration: the whole call's map of 10, a CPU-bound loop calibrated to about
// 50 us, and a function that does nothing. Beside them: calls handed between
// C++ threads without the JVM or Python, by threads that sleep at once (what
// a pool's call costs once its spins have run out) and by threads that spin
// without end (the least a hand-off costs), beside the callers doing the same
// work themselves; what every pool call shares with the others (a count under
// one mutex, JNI global references), each alone on the same Java threads;
// and a pool of 16 made, imported into and closed, step by step, with the
// resident memory it takes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "harness.h"
#include "jvm.h"

namespace kezpy_bench {
namespace {

// The loops of PoolCalls, numbered as there; ApiCalls.round runs them.
enum pool_loop : jint {
    quote_main = 100,
    quote_pool = 101,
    squares_main = 102,
    squares_pool = 103,
    noop_main = 104,
    noop_pool = 105,
    count_floor = 107,
    references_floor = 108,
};

// What one call of squares() is calibrated to, on the main interpreter.
constexpr double squares_target_seconds = 50e-6;

struct pool_calls_ids {
    jclass pool_calls, api_calls;  // global references
    jmethodID start, open, squares_count, squares_seconds, parallel, make, import_work, close_pool,
        round;
};

// --- PoolFloor's natives ------------------------------------------------------

// The count of calls in flight, as a pool keeps it: one mutex for all callers.
struct {
    std::mutex mutex;
    long in_flight = 0;
} floor_count;

void JNICALL floor_counted(JNIEnv *, jclass) {
    {
        std::lock_guard<std::mutex> lock(floor_count.mutex);
        ++floor_count.in_flight;
    }
    std::lock_guard<std::mutex> lock(floor_count.mutex);
    --floor_count.in_flight;
}

jobject JNICALL floor_global_references(JNIEnv *e, jclass, jstring function,
                                        jobjectArray arguments) {
    jobject held_function = e->NewGlobalRef(function);
    jobject held_arguments = e->NewGlobalRef(arguments);
    jobject held_answer = e->NewGlobalRef(arguments);
    if (held_function == nullptr || held_arguments == nullptr || held_answer == nullptr)
        fail("floor: no global reference");
    jobject answer = e->NewLocalRef(held_answer);
    e->DeleteGlobalRef(held_function);
    e->DeleteGlobalRef(held_arguments);
    e->DeleteGlobalRef(held_answer);
    return answer;
}

void register_pool_floor_natives(JNIEnv *e) {
    JNINativeMethod methods[] = {
        {const_cast<char *>("count"), const_cast<char *>("()V"),
         reinterpret_cast<void *>(floor_counted)},
        {const_cast<char *>("globalReferences"),
         const_cast<char *>("(Ljava/lang/String;[Ljava/lang/Object;)Ljava/lang/Object;"),
         reinterpret_cast<void *>(floor_global_references)},
    };
    jclass floor_class = global_class(e, "ulvo/kez/bench/PoolFloor");
    if (e->RegisterNatives(floor_class, methods, sizeof methods / sizeof methods[0]) != 0)
        fail("cannot register the natives of ulvo.kez.bench.PoolFloor");
}

// PoolCalls' and ApiCalls' methods, looked up once; PoolFloor's natives.
const pool_calls_ids &ids() {
    static const pool_calls_ids found = [] {
        JNIEnv *e = env();
        pool_calls_ids f{};
        f.pool_calls = global_class(e, "ulvo/kez/bench/PoolCalls");
        f.api_calls = global_class(e, "ulvo/kez/bench/ApiCalls");
        f.start = e->GetStaticMethodID(f.pool_calls, "start", "()V");
        f.open = e->GetStaticMethodID(f.pool_calls, "open", "(D)V");
        f.squares_count = e->GetStaticMethodID(f.pool_calls, "squaresCount", "()I");
        f.squares_seconds = e->GetStaticMethodID(f.pool_calls, "squaresSeconds", "()D");
        f.parallel = e->GetStaticMethodID(f.pool_calls, "parallel", "()Z");
        f.make = e->GetStaticMethodID(f.pool_calls, "make", "(I)J");
        f.import_work = e->GetStaticMethodID(f.pool_calls, "importWork", "()J");
        f.close_pool = e->GetStaticMethodID(f.pool_calls, "closePool", "()J");
        f.round = e->GetStaticMethodID(f.api_calls, "round", "(III)J");
        if (e->ExceptionCheck())
            fail("a method of ulvo.kez.bench.PoolCalls or ApiCalls is missing");
        register_pool_floor_natives(e);
        return f;
    }();
    return found;
}

void check_java(JNIEnv *e, const char *what) {
    if (!e->ExceptionCheck()) return;
    e->ExceptionDescribe();
    fail("%s threw", what);
}

// What every case reports of its build.
struct build_facts {
    bool parallel = false;
    int squares_count = 0;
    double squares_seconds = 0;
};

// The pools of every size, made once by the first case to run (the
// calibration too), and what the build is.
const build_facts &opened() {
    static const build_facts facts = [] {
        JNIEnv *e = env();
        const pool_calls_ids &f = ids();
        build_facts b;
        kezpy_test::stdout_to_null quiet;  // the trace lines of the imports
        lock_released([&] {
            e->CallStaticVoidMethod(f.pool_calls, f.open, squares_target_seconds);
            check_java(e, "PoolCalls.open");
            b.squares_count = e->CallStaticIntMethod(f.pool_calls, f.squares_count);
            check_java(e, "PoolCalls.squaresCount");
            b.squares_seconds = e->CallStaticDoubleMethod(f.pool_calls, f.squares_seconds);
            check_java(e, "PoolCalls.squaresSeconds");
            b.parallel = e->CallStaticBooleanMethod(f.pool_calls, f.parallel) == JNI_TRUE;
            check_java(e, "PoolCalls.parallel");
            return 0;
        });
        freeze_collector();
        return b;
    }();
    return facts;
}

void set_build_counters(benchmark::State &state, const build_facts &b) {
    state.counters["parallel"] = benchmark::Counter(b.parallel ? 1 : 0);
    state.counters["python_hex"] = benchmark::Counter(double(PY_VERSION_HEX));
#ifdef KEZPY_CACHE_LOOKUPS
    state.counters["cached_lookups"] = benchmark::Counter(1);
#else
    state.counters["cached_lookups"] = benchmark::Counter(0);
#endif
}

// A round of `calls_per_thread` calls of the loop on `threads` Java threads
// at once, in seconds of wall time.
double run_round(pool_loop which, int threads, int calls_per_thread) {
    JNIEnv *e = env();
    const pool_calls_ids &f = ids();
    jlong ns = lock_released([&] {
        return e->CallStaticLongMethod(f.api_calls, f.round, which, threads, calls_per_thread);
    });
    check_java(e, "ApiCalls.round");
    return 1e-9 * double(ns);
}

std::set<std::string> warmed;

struct pool_case {
    std::string series;
    std::string title;
    pool_loop main_side, pool_side;
    int calls_per_thread;
};

// Every iteration takes one round of each side, the first alternating.
void time_pool(benchmark::State &state, const pool_case &c, int threads) {
    const build_facts &b = opened();
    const pool_loop sides[] = {c.main_side, c.pool_side};
    auto sample = [&](std::size_t s) {
        PyGC_Collect();
        return run_round(sides[s], threads, c.calls_per_thread);
    };
    // A second of untimed rounds first: the JVM compiles the loops.
    if (warmed.insert(c.series + "/" + std::to_string(threads)).second)
        for (double spent = 0; spent < 1.0;) spent += sample(0) + sample(1);
    std::vector<double> total = time_rotating(state, 2, sample);
    const double calls = double(state.iterations()) * c.calls_per_thread * threads;
    state.SetLabel(c.title);
    set_build_counters(state, b);
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["main"] = benchmark::Counter(total[0] / calls);
    state.counters["pool"] = benchmark::Counter(total[1] / calls);
    state.counters["main_calls_per_second"] = benchmark::Counter(calls / total[0]);
    state.counters["pool_calls_per_second"] = benchmark::Counter(calls / total[1]);
    state.counters["pool_over_main"] = benchmark::Counter(total[1] / total[0]);
    if (c.series == "squares") {
        state.counters["squares_count"] = benchmark::Counter(b.squares_count);
        state.counters["squares_python_seconds"] = benchmark::Counter(b.squares_seconds);
    }
}

// --- the hand-off alone ------------------------------------------------------

// A call handed to another thread, two ways. Sleeping: by condition
// variables alone, each side sleeping at once: the caller puts its request on
// its server's queue under the server's mutex and wakes it, and waits on a
// second condition variable for the request to be marked done; the server
// does the request's work, marks it and wakes the callers. Every call then
// wakes two sleeping threads, as a pool's call does once it outlasts the
// spins. Spinning: the request and its answer through one atomic word each
// side looks at without end, yielding its processor now and then: the least
// a hand-off between threads costs here. Both count each call in and out on
// a mutex that all callers share.
enum class handoff_mode { direct, sleeping, spinning };

struct floor_request {
    double busy_seconds = 0;  // what the server spins for before it is done
    bool done = false;
};

// Keeps the calling thread's core busy for `seconds`, as a call's work does.
void spin_for(double seconds) {
    if (seconds <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Until `ready()`: the processor's pause hint, and a yield every 64th look.
template <typename Ready>
void spin_until(Ready ready) {
    for (int i = 1; !ready(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0) std::this_thread::yield();
    }
}

struct floor_server {
    handoff_mode mode = handoff_mode::sleeping;
    std::mutex mutex;
    std::condition_variable wake, finished;
    std::deque<floor_request *> queue;
    bool stopping = false;
    // spinning: the request handed over (null when none), and stop
    std::atomic<floor_request *> handed{nullptr};
    std::atomic<bool> spun_done{false}, spin_stop{false};
    std::thread thread;

    void serve_sleeping() {
        for (;;) {
            floor_request *request = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                request = queue.front();
                queue.pop_front();
            }
            spin_for(request->busy_seconds);
            {
                std::lock_guard<std::mutex> lock(mutex);
                request->done = true;
            }
            finished.notify_all();
        }
    }

    void serve_spinning() {
        for (;;) {
            floor_request *request = nullptr;
            spin_until([&] {
                request = handed.load(std::memory_order_acquire);
                return request != nullptr || spin_stop.load(std::memory_order_relaxed);
            });
            if (request == nullptr) return;
            handed.store(nullptr, std::memory_order_relaxed);
            spin_for(request->busy_seconds);
            spun_done.store(true, std::memory_order_release);
        }
    }

    void hand_over(floor_request *request) {
        if (mode == handoff_mode::spinning) {
            spun_done.store(false, std::memory_order_relaxed);
            handed.store(request, std::memory_order_release);
            spin_until([&] { return spun_done.load(std::memory_order_acquire); });
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        queue.push_back(request);
        wake.notify_one();
        finished.wait(lock, [request] { return request->done; });
    }

    void start() {
        thread = std::thread([this] {
            if (mode == handoff_mode::spinning) {
                serve_spinning();
            } else {
                serve_sleeping();
            }
        });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        spin_stop.store(true, std::memory_order_relaxed);
        wake.notify_one();
        thread.join();
    }
};

struct floor_pool {
    std::mutex mutex;
    long in_flight = 0;
};

// `threads` callers, `calls` calls each of `busy_seconds` of work: each
// handed to a server of its own, or done by the caller itself (direct).
// The seconds from the start to the last caller's end.
double handoff_round(int threads, int calls, double busy_seconds, handoff_mode mode) {
    floor_pool shared;
    std::vector<std::unique_ptr<floor_server>> servers;
    for (int i = 0; mode != handoff_mode::direct && i < threads; ++i) {
        servers.push_back(std::make_unique<floor_server>());
        servers.back()->mode = mode;
        servers.back()->start();
    }
    std::mutex start_mutex;
    std::condition_variable start_signal;
    bool go = false;
    int waiting = 0;
    std::vector<std::chrono::steady_clock::time_point> ends(static_cast<std::size_t>(threads));
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(start_mutex);
                ++waiting;
                start_signal.notify_all();
                start_signal.wait(lock, [&] { return go; });
            }
            for (int k = 0; k < calls; ++k) {
                if (mode == handoff_mode::direct) {
                    spin_for(busy_seconds);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(shared.mutex);
                    ++shared.in_flight;
                }
                floor_request request;
                request.busy_seconds = busy_seconds;
                servers[std::size_t(i)]->hand_over(&request);
                std::lock_guard<std::mutex> lock(shared.mutex);
                --shared.in_flight;
            }
            ends[std::size_t(i)] = std::chrono::steady_clock::now();
        });
    }
    std::chrono::steady_clock::time_point start;
    {
        std::unique_lock<std::mutex> lock(start_mutex);
        start_signal.wait(lock, [&] { return waiting == threads; });
        go = true;
        start = std::chrono::steady_clock::now();
    }
    start_signal.notify_all();
    for (std::thread &caller : callers) caller.join();
    for (auto &server : servers) server->stop();
    return std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) - start)
        .count();
}

struct handoff_case {
    std::string series;
    double busy_seconds;
    int calls_per_thread;
};

// Every iteration takes a round of each way (done by the callers, handed
// off sleeping, handed off spinning), the first rotating.
void time_handoff(benchmark::State &state, const handoff_case &c, int threads) {
    const handoff_mode modes[] = {handoff_mode::direct, handoff_mode::sleeping,
                                  handoff_mode::spinning};
    const char *const names[] = {"direct", "sleeping", "spinning"};
    std::vector<double> total;
    // Without the interpreter lock: the main thread holds it for the run.
    lock_released([&] {
        total = time_rotating(state, 3, [&](std::size_t s) {
            return handoff_round(threads, c.calls_per_thread, c.busy_seconds, modes[s]);
        });
        return 0;
    });
    const double calls = double(state.iterations()) * c.calls_per_thread * threads;
    state.SetLabel("hand-offs alone, " + std::to_string(threads) + " callers");
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["busy_seconds"] = benchmark::Counter(c.busy_seconds);
    for (std::size_t s = 0; s < 3; ++s) {
        const std::string name = names[s];
        // Each call's wall time on its thread, and the calls of all threads per second.
        state.counters[name + "_call_seconds"] = benchmark::Counter(total[s] / calls * threads);
        state.counters[name + "_calls_per_second"] = benchmark::Counter(calls / total[s]);
        if (s > 0) state.counters[name + "_over_direct"] = benchmark::Counter(total[s] / total[0]);
    }
}

// What every call of a pool shares with the others, each piece alone on the
// same Java threads: the count of calls in flight, and the JVM's global
// references. Every iteration takes a round of each, the first alternating.
constexpr int shared_calls_per_thread = 20000;

void time_shared(benchmark::State &state, int threads) {
    const build_facts &b = opened();
    const pool_loop sides[] = {count_floor, references_floor};
    auto sample = [&](std::size_t s) {
        return run_round(sides[s], threads, shared_calls_per_thread);
    };
    if (warmed.insert("shared/" + std::to_string(threads)).second)
        for (double spent = 0; spent < 0.5;) spent += sample(0) + sample(1);
    std::vector<double> total = time_rotating(state, 2, sample);
    const double calls = double(state.iterations()) * shared_calls_per_thread * threads;
    state.SetLabel("what a pool's calls share, each piece alone");
    set_build_counters(state, b);
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["count_call_seconds"] = benchmark::Counter(total[0] / calls * threads);
    state.counters["count_calls_per_second"] = benchmark::Counter(calls / total[0]);
    state.counters["references_call_seconds"] = benchmark::Counter(total[1] / calls * threads);
    state.counters["references_calls_per_second"] = benchmark::Counter(calls / total[1]);
}

// --- a pool's life -----------------------------------------------------------

constexpr int lifecycle_size = 16;
constexpr int lifecycle_cycles = 6;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// In a process of its own, before any other pool: the resident size before
// a pool of 16 is made, after, after kezbench.work is imported into it and
// after it is closed; then more pools made and closed, for the times.
void time_lifecycle(benchmark::State &state) {
    JNIEnv *e = env();
    const pool_calls_ids &f = ids();
    lock_released([&] {
        e->CallStaticVoidMethod(f.pool_calls, f.start);
        check_java(e, "PoolCalls.start");
        return 0;
    });
    build_facts b;
    b.parallel = lock_released(
        [&] { return e->CallStaticBooleanMethod(f.pool_calls, f.parallel) == JNI_TRUE; });
    check_java(e, "PoolCalls.parallel");
    auto step = [&](jmethodID method, const char *what) {
        jlong ns = lock_released([&] {
            return method == f.make
                       ? e->CallStaticLongMethod(f.pool_calls, method, jint(lifecycle_size))
                       : e->CallStaticLongMethod(f.pool_calls, method);
        });
        check_java(e, what);
        return 1e-9 * double(ns);
    };
    std::vector<double> makes, imports, closes;
    long rss_before = 0, rss_made = 0, rss_imported = 0, rss_closed = 0;
    for (auto _ : state) {
        for (int cycle = 0; cycle < lifecycle_cycles; ++cycle) {
            if (cycle == 0) rss_before = status_kib("VmRSS");
            makes.push_back(step(f.make, "PoolCalls.make"));
            if (cycle == 0) rss_made = status_kib("VmRSS");
            {
                kezpy_test::stdout_to_null quiet;  // the trace lines of the import
                imports.push_back(step(f.import_work, "PoolCalls.importWork"));
            }
            if (cycle == 0) rss_imported = status_kib("VmRSS");
            closes.push_back(step(f.close_pool, "PoolCalls.closePool"));
            if (cycle == 0) rss_closed = status_kib("VmRSS");
        }
        state.SetIterationTime(makes[0] + imports[0] + closes[0]);
    }
    state.SetLabel("a pool of 16 made, kezbench.work imported into it, closed");
    set_build_counters(state, b);
    state.counters["size"] = benchmark::Counter(lifecycle_size);
    state.counters["make_first_seconds"] = benchmark::Counter(makes[0]);
    state.counters["import_first_seconds"] = benchmark::Counter(imports[0]);
    state.counters["close_first_seconds"] = benchmark::Counter(closes[0]);
    state.counters["make_seconds"] = benchmark::Counter(median(makes));
    state.counters["import_seconds"] = benchmark::Counter(median(imports));
    state.counters["close_seconds"] = benchmark::Counter(median(closes));
    state.counters["cycles"] = benchmark::Counter(double(makes.size()));
    const double per = 1024.0 / lifecycle_size;
    state.counters["rss_before_bytes"] = benchmark::Counter(1024.0 * double(rss_before));
    state.counters["made_bytes_per_interpreter"] =
        benchmark::Counter(per * double(rss_made - rss_before));
    state.counters["imported_bytes_per_interpreter"] =
        benchmark::Counter(per * double(rss_imported - rss_before));
    state.counters["closed_bytes_per_interpreter"] =
        benchmark::Counter(per * double(rss_closed - rss_before));
}

}  // namespace

void register_pool_cases() {
    const pool_case cases[] = {
        {"quote", "the whole call: a map of 10 to a dict of 2", quote_main, quote_pool, 1000},
        {"squares", "CPU-bound pure Python: squares(n), about 50 us", squares_main, squares_pool,
         400},
        {"noop", "a function that does nothing: noop()", noop_main, noop_pool, 2000},
    };
    for (const pool_case &c : cases) {
        for (int threads : {1, 2, 4, 8, 16}) {
            std::string name = "pool/" + c.series + "/" + std::to_string(threads) + "/paired";
            benchmark::RegisterBenchmark(
                name.c_str(),
                [c, threads](benchmark::State &state) { time_pool(state, c, threads); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    const handoff_case handoffs[] = {
        {"handoff", 0, 4000},
        {"handoff_busy", squares_target_seconds, 400},
    };
    for (const handoff_case &c : handoffs) {
        for (int threads : {1, 2, 4, 8, 16}) {
            std::string name = "pool/" + c.series + "/" + std::to_string(threads) + "/paired";
            benchmark::RegisterBenchmark(
                name.c_str(),
                [c, threads](benchmark::State &state) { time_handoff(state, c, threads); })
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int threads : {1, 2, 4, 8, 16}) {
        std::string name = "pool/shared/" + std::to_string(threads) + "/paired";
        benchmark::RegisterBenchmark(
            name.c_str(), [threads](benchmark::State &state) { time_shared(state, threads); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("pool/lifecycle/16/measured", time_lifecycle)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace kezpy_bench
