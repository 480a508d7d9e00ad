package ulvo.kez.bench;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import ulvo.kez.python.PythonCallback;
import ulvo.kez.python.PythonInterruptedException;
import ulvo.kez.python.PythonModule;

/**
 * The Java side of the interrupt latency cases: a round starts Java platform
 * threads that each call a pure-Python busy loop through
 * {@link PythonModule#call}, interrupts them all at once
 * ({@link Thread#interrupt()}, as {@code Future.cancel(true)} does), and
 * gives, for each, the nanoseconds from its interrupt to its
 * {@link PythonInterruptedException} in Java.
 */
public final class InterruptLatency {
    private InterruptLatency() {}

    private static PythonModule module;

    /** One round on `threads` threads: the latency of each, in nanoseconds; -1 for one that did not end within a minute. */
    public static long[] round(int threads) throws InterruptedException {
        if (module == null) module = PythonModule.importModule("kezbench.interrupts");
        CountDownLatch begun = new CountDownLatch(threads);
        PythonCallback say = arguments -> {
            begun.countDown();
            return null;
        };
        long[] interruptedAt = new long[threads];
        long[] endedAt = new long[threads];
        Thread[] callers = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            final int i = t;
            callers[t] = new Thread(null, () -> {
                try {
                    module.call("spin", say);
                } catch (PythonInterruptedException e) {
                    endedAt[i] = System.nanoTime();
                }
            }, "kezbench-spin-" + t, 512 << 10);
            callers[t].start();
        }
        if (!begun.await(5, TimeUnit.MINUTES)) throw new IllegalStateException("the busy loops did not begin");
        // Every loop runs, and has met the lock's hand-offs a few times.
        Thread.sleep(50);
        for (int t = 0; t < threads; ++t) {
            interruptedAt[t] = System.nanoTime();
            callers[t].interrupt();
        }
        long[] latencies = new long[threads];
        long giveUp = System.nanoTime() + TimeUnit.MINUTES.toNanos(1);
        for (int t = 0; t < threads; ++t) {
            callers[t].join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(giveUp - System.nanoTime())));
            latencies[t] = endedAt[t] != 0 ? endedAt[t] - interruptedAt[t] : -1;
        }
        for (Thread caller : callers) caller.join();
        return latencies;
    }
}
