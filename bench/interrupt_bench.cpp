// How long an interrupt takes to stop a call of the Java API, on one Java
// thread and on many interrupted at once: each round (ulvo.kez.bench.
// InterruptLatency) starts the threads, each in a pure-Python busy loop
// called through PythonModule.call, interrupts them all, and measures each
// one's time from Thread.interrupt() to its PythonInterruptedException. The
// one-thread case is the reference: a busy thread gives up the lock at the
// switch interval, so that one interrupt takes about that long.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace kezpy_bench {
namespace {

struct latency_ids {
    jclass latency;  // global reference
    jmethodID round;
};

const latency_ids &ids() {
    static const latency_ids found = [] {
        JNIEnv *e = env();
        latency_ids made{};
        made.latency = global_class(e, "ulvo/kez/bench/InterruptLatency");
        made.round = e->GetStaticMethodID(made.latency, "round", "(I)[J");
        if (made.round == nullptr) fail("no InterruptLatency.round");
        return made;
    }();
    return found;
}

// One round's latencies, in nanoseconds.
std::vector<int64_t> round(int threads) {
    JNIEnv *e = env();
    const latency_ids &java = ids();
    auto latencies = static_cast<jlongArray>(lock_released(
        [&] { return e->CallStaticObjectMethod(java.latency, java.round, jint(threads)); }));
    if (e->ExceptionCheck() || latencies == nullptr) {
        e->ExceptionDescribe();
        fail("InterruptLatency.round(%d) threw", threads);
    }
    std::vector<int64_t> found(static_cast<std::size_t>(e->GetArrayLength(latencies)));
    e->GetLongArrayRegion(latencies, 0, jsize(found.size()), reinterpret_cast<jlong *>(found.data()));
    e->DeleteLocalRef(latencies);
    for (int64_t latency : found) {
        if (latency < 0) fail("an interrupted call of %d did not end within a minute", threads);
    }
    return found;
}

double seconds_at(const std::vector<int64_t> &sorted, double fraction) {
    const auto index = static_cast<std::size_t>(fraction * double(sorted.size() - 1) + 0.5);
    return 1e-9 * double(sorted[std::min(index, sorted.size() - 1)]);
}

void time_interrupts(benchmark::State &state, int threads) {
    std::vector<int64_t> all;
    (void)round(threads);  // the first round loads and compiles what the others use
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<int64_t> latencies = round(threads);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        all.insert(all.end(), latencies.begin(), latencies.end());
    }
    std::sort(all.begin(), all.end());
    state.SetLabel("a busy loop's call on " + std::to_string(threads) +
                   " Java threads interrupted at once, interrupt to exception");
    state.counters["threads"] = benchmark::Counter(threads);
    state.counters["samples"] = benchmark::Counter(double(all.size()));
    state.counters["median_seconds"] = benchmark::Counter(seconds_at(all, 0.5));
    state.counters["p99_seconds"] = benchmark::Counter(seconds_at(all, 0.99));
    state.counters["max_seconds"] = benchmark::Counter(seconds_at(all, 1.0));
}

}  // namespace

void register_interrupt_cases() {
    // Rounds per case: about as many samples on each, within a few seconds
    // for the busy threads' starts.
    const struct {
        int threads, rounds;
    } cases[] = {{1, 200}, {16, 25}, {1000, 3}};
    for (const auto &c : cases) {
        std::string name = "interrupt/latency/" + std::to_string(c.threads) + "/measured";
        const int threads = c.threads;
        benchmark::RegisterBenchmark(
            name.c_str(), [threads](benchmark::State &state) { time_interrupts(state, threads); })
            ->UseManualTime()
            ->Iterations(c.rounds)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace kezpy_bench
