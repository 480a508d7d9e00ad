package ulvo.kez.test;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import ulvo.kez.model.common.Environment;

/**
 * The child JVM's side of LifecycleRaceTest: rounds of start-ups from many
 * threads at once, each followed by a use and by shut-downs from many threads
 * at once. Prints one line per round and "race-done"; a wrong result throws
 * (exit 1).
 */
public final class LifecycleRaceMain {
    private LifecycleRaceMain() {}

    static final int THREADS = 16;
    static final int ROUNDS = 5;

    public static void main(String[] args) throws Exception {
        Native.load();
        boolean lazy = args.length > 0 && args[0].equals("lazy");
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        try {
            for (int round = 0; round < ROUNDS; ++round) {
                List<Integer> starts = all(pool, () -> {
                    // The lazy idiom of request threads: start when not running.
                    if (lazy && Environment.jniIsInit() != 0) return 1;
                    return Environment.jniInit();
                });
                for (int result : starts) {
                    if (result != 1) throw new IllegalStateException("a start-up gave " + result + ": " + starts);
                }
                // One interpreter, started once: KEZ_PKGS is on the search path once.
                String entries = Native.run("import sys; result = sys.path.count(sdk_path)");
                if (!entries.equals("1")) throw new IllegalStateException("KEZ_PKGS entries: " + entries);
                List<Integer> stops = all(pool, Environment::jniRelease);
                for (int result : stops) {
                    if (result != 0) throw new IllegalStateException("a shut-down gave " + result + ": " + stops);
                }
                if (Environment.jniIsInit() != 0) throw new IllegalStateException("still running after the shut-downs");
                ChildMain.say("round-" + round + "-ok");
            }
        } finally {
            pool.shutdownNow();
        }
        ChildMain.say("race-done");
    }

    /** Runs `call` on every thread of the pool at once (a barrier first) and returns the results. */
    private static List<Integer> all(ExecutorService pool, Callable<Integer> call) throws Exception {
        CyclicBarrier barrier = new CyclicBarrier(THREADS);
        List<Future<Integer>> futures = new ArrayList<>();
        for (int i = 0; i < THREADS; ++i) {
            futures.add(pool.submit(() -> {
                barrier.await();
                return call.call();
            }));
        }
        List<Integer> results = new ArrayList<>();
        for (Future<Integer> future : futures) results.add(future.get());
        return results;
    }
}
