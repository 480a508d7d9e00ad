package ulvo.kez.test;

import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Supplier;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.Kezpy;
import ulvo.kez.python.PythonInterruptedException;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;
import ulvo.kez.python.PythonObject;

/**
 * The child JVM's side of InterruptsTest: calls of the API stopped by
 * Thread.interrupt(), a deadline, Future.cancel and a shut-down with a
 * deadline. One scenario per run; findings are lines on stdout, a failed
 * check throws (exit 1).
 */
public final class InterruptsMain {
    private InterruptsMain() {}

    private static PythonModule module;

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        module = PythonModule.importModule("kezfix.interrupts");
        switch (args[0]) {
            case "interrupt-kinds":
                interruptKinds();
                break;
            case "many-interrupts":
                manyInterrupts();
                break;
            case "deadline-and-cancel":
                deadlineAndCancel();
                break;
            case "release-with-deadline":
                releaseWithDeadline();
                return;
            case "watcher-after-out-of-memory":
                watcherAfterOutOfMemory();
                break;
            case "missed-interrupts":
                missedInterrupts();
                break;
            case "sleep-after-swallowed-interrupt":
                sleepAfterSwallowedInterrupt();
                break;
            case "namespace-deadline":
                namespaceDeadline();
                break;
            case "expired-deadlines":
                expiredDeadlines();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("released=" + Environment.jniRelease());
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** Runs `call` on a new thread, interrupts it once Python has begun, and gives what it threw or returned. */
    private static Object interruptedWhile(Supplier<Object> call, String started) throws Exception {
        AtomicReference<Object> outcome = new AtomicReference<>();
        AtomicReference<Boolean> statusAfter = new AtomicReference<>();
        long before = (Long) module.call("spin_count");
        Thread caller = new Thread(() -> {
            try {
                outcome.set(call.get());
            } catch (RuntimeException e) {
                outcome.set(e);
            }
            statusAfter.set(Thread.currentThread().isInterrupted());
        });
        caller.start();
        while ((Long) module.call("spin_count") == before && caller.isAlive()) Thread.sleep(1);
        Thread.sleep(50);
        caller.interrupt();
        caller.join(10_000);
        check(!caller.isAlive(), started + ": the call did not end");
        ChildMain.say(started + ": " + describe(outcome.get()) + ", interrupt status " + statusAfter.get());
        return outcome.get();
    }

    private static String describe(Object outcome) {
        if (outcome instanceof PythonInterruptedException) {
            return "interrupted " + ((PythonInterruptedException) outcome).reason();
        }
        return String.valueOf(outcome);
    }

    private static void interruptKinds() throws Exception {
        interruptedWhile(() -> module.call("spin"), "busy loop");
        interruptedWhile(() -> module.call("sleep", 60.0), "time.sleep(60)");
        // A loop in Python code called by a Java callback called by Python.
        interruptedWhile(() -> module.call("call_back", (Supplier<Object>) () -> module.call("spin")), "loop in a callback");
        try (ulvo.kez.python.PythonNamespace namespace = ulvo.kez.python.PythonNamespace.create()) {
            interruptedWhile(() -> {
                namespace.exec("import kezfix.interrupts\nkezfix.interrupts.spin()");
                return null;
            }, "exec");
        }
        // A call waiting for the lock that another thread holds in C code:
        // interrupted once it has the lock and runs Python code.
        Thread holder = new Thread(() -> module.call("hold_lock_in_c", 30_000_000));
        holder.start();
        Thread.sleep(20);
        interruptedWhile(() -> module.call("spin"), "waiting for the lock");
        holder.join();
        // Code that catches BaseException and carries on swallows it.
        interruptedWhile(() -> module.call("spin_ignoring_interrupts", 1), "caught in Python");
        // A thread interrupted already does not enter.
        Thread.currentThread().interrupt();
        try {
            module.call("spin_count");
            throw new AssertionError("entered while interrupted");
        } catch (PythonInterruptedException e) {
            ChildMain.say("interrupted before the call: " + e.reason() + ", " + Thread.interrupted());
        }
        ChildMain.say("usable after: " + module.call("hold_lock_in_c", 10));
    }

    /** 1000 interrupts with calls between: nothing grows, nothing breaks; the latency of each. */
    private static void manyInterrupts() throws Exception {
        // An interval of the application's own, which interrupts leave as it is.
        module.call("switch_interval", 0.004);
        List<Long> latencies = new ArrayList<>();
        long blocksBefore = 0;
        for (int round = 0; round < 1000; ++round) {
            if (round == 100) blocksBefore = (Long) module.call("allocated_blocks");
            long before = (Long) module.call("spin_count");
            AtomicReference<Object> outcome = new AtomicReference<>();
            long[] ended = {0};
            Thread caller = new Thread(() -> {
                try {
                    outcome.set(module.call("spin"));
                } catch (RuntimeException e) {
                    outcome.set(e);
                }
                ended[0] = System.nanoTime();
            });
            caller.start();
            while ((Long) module.call("spin_count") == before) Thread.onSpinWait();
            long interrupted = System.nanoTime();
            caller.interrupt();
            caller.join(10_000);
            check(outcome.get() instanceof PythonInterruptedException, "round " + round + ": " + outcome.get());
            latencies.add(ended[0] - interrupted);
            check((Long) module.call("hold_lock_in_c", 100) == 4950, "a call between");
        }
        long blocksAfter = (Long) module.call("allocated_blocks");
        Collections.sort(latencies);
        ChildMain.say("measured: interrupt to exception over 1000 busy loops: median "
                + latencies.get(500) / 1000 + " us, 90% " + latencies.get(900) / 1000 + " us, max "
                + latencies.get(999) / 1000 + " us");
        ChildMain.say("blocks grew by " + (blocksAfter - blocksBefore));
        // Sixteen busy threads interrupted at once, and the interval after.
        List<Thread> callers = new ArrayList<>();
        List<Object> outcomes = Collections.synchronizedList(new ArrayList<>());
        long before = (Long) module.call("spin_count");
        for (int i = 0; i < 16; ++i) {
            Thread caller = new Thread(() -> {
                try {
                    outcomes.add(module.call("spin"));
                } catch (RuntimeException e) {
                    outcomes.add(e);
                }
            });
            caller.start();
            callers.add(caller);
        }
        while ((Long) module.call("spin_count") < before + 16) Thread.onSpinWait();
        for (Thread caller : callers) caller.interrupt();
        for (Thread caller : callers) caller.join(30_000);
        check(outcomes.size() == 16 && outcomes.stream().allMatch(o -> o instanceof PythonInterruptedException),
                "16 interrupted: " + outcomes);
        ChildMain.say("switch-interval=" + module.call("switch_interval"));
        check(blocksAfter - blocksBefore < 1000, "Python blocks grew by " + (blocksAfter - blocksBefore));
    }

    private static void deadlineAndCancel() throws Exception {
        // A view of the module's handle: closing it would close the module.
        PythonObject limited = module.withTimeout(Duration.ofMillis(100));
        {
            long start = System.nanoTime();
            try {
                limited.call("spin");
                throw new AssertionError("the deadline passed unnoticed");
            } catch (PythonInterruptedException e) {
                ChildMain.say("deadline: " + e.reason() + " after " + (System.nanoTime() - start) / 1_000_000 + " ms");
            }
            // Calls within the deadline are not touched.
            ChildMain.say("within: " + limited.call("sleep", 0.01));
        }
        ExecutorService executor = Executors.newSingleThreadExecutor();
        long before = (Long) module.call("spin_count");
        Future<Object> future = executor.submit(() -> module.call("spin"));
        while ((Long) module.call("spin_count") == before) Thread.sleep(1);
        Thread.sleep(50);
        future.cancel(true);
        executor.shutdown();
        check(executor.awaitTermination(10, TimeUnit.SECONDS), "the cancelled call ended");
        ChildMain.say("cancelled: " + future.isCancelled());
        // The executor's thread is usable for the next task.
        ExecutorService again = Executors.newSingleThreadExecutor();
        ChildMain.say("next task: " + again.submit(() -> module.call("hold_lock_in_c", 4)).get());
        again.shutdown();
    }

    /** 16 calls in flight; a shut-down that waits 200 ms for them, then interrupts them. */
    private static void releaseWithDeadline() throws Exception {
        List<Object> outcomes = Collections.synchronizedList(new ArrayList<>());
        CountDownLatch started = new CountDownLatch(16);
        List<Thread> callers = new ArrayList<>();
        for (int t = 0; t < 16; ++t) {
            final boolean sleeps = t % 2 == 0;
            callers.add(new Thread(() -> {
                started.countDown();
                try {
                    outcomes.add(sleeps ? module.call("sleep", 60.0) : module.call("spin"));
                } catch (RuntimeException e) {
                    outcomes.add(e);
                }
            }));
        }
        for (Thread caller : callers) caller.start();
        started.await();
        while ((Long) module.call("spin_count") < 16) Thread.sleep(1);
        long start = System.nanoTime();
        int released = Kezpy.release(Duration.ofMillis(200));
        long took = (System.nanoTime() - start) / 1_000_000;
        for (Thread caller : callers) caller.join(10_000);
        int interrupted = 0;
        for (Object outcome : outcomes) {
            if (outcome instanceof PythonInterruptedException
                    && "SHUTDOWN".equals(((PythonInterruptedException) outcome).reason())) ++interrupted;
        }
        ChildMain.say("released=" + released + " after " + took + " ms; interrupted " + interrupted + " of "
                + outcomes.size());
        ChildMain.say("running=" + Environment.jniIsInit());
        ChildMain.say("done");
    }

    /**
     * Fills the heap (run with a small -Xmx) for `millis` while a call is in
     * flight, so that every thread that allocates meanwhile, the watcher too,
     * meets OutOfMemoryError; then a deadline must still stop a call.
     */
    private static void watcherAfterOutOfMemory() throws Exception {
        Thread inFlight = new Thread(() -> {
            try {
                module.call("sleep", 1.0);
            } catch (OutOfMemoryError e) {
                // its result came back while the heap was full
            }
        });
        inFlight.start();
        while ((Long) module.call("spin_count") == 0) Thread.sleep(1);
        Object[] filled = null;
        int chunk = 1 << 20;
        long until = System.nanoTime() + 300_000_000L;
        while (System.nanoTime() - until < 0) {
            try {
                filled = new Object[] {new byte[chunk], filled};
            } catch (OutOfMemoryError e) {
                if (chunk > 16) chunk /= 4;
                else Thread.onSpinWait();
            }
        }
        filled = null;
        System.gc();
        inFlight.join();
        long start = System.nanoTime();
        try {
            module.withTimeout(Duration.ofMillis(300)).call("sleep", 3.0);
            ChildMain.say("after the heap was full: the deadline passed unnoticed");
        } catch (PythonInterruptedException e) {
            long took = (System.nanoTime() - start) / 1_000_000;
            ChildMain.say("after the heap was full: " + e.reason() + (took < 2000 ? " in time" : " after " + took + " ms"));
        }
    }

    /**
     * Short calls whose deadline races their end, each followed on the same
     * thread by a call without one; and tasks of a pool thread, every other
     * one cancelled as it ends, while another thread's Python code competes
     * for the lock: an interrupt that misses its call must not reach the
     * next.
     */
    private static void missedInterrupts() throws Exception {
        Thread competitor = new Thread(() -> {
            try {
                module.call("spin");
            } catch (PythonInterruptedException e) {
                // the end of the scenario
            }
        });
        competitor.start();
        while ((Long) module.call("spin_count") == 0) Thread.sleep(1);
        PythonObject limited = module.withTimeout(Duration.ofMillis(1));
        int hit = 0;
        for (int round = 0; round < 300; ++round) {
            try {
                limited.call("busy_for", 0.002);
            } catch (PythonInterruptedException e) {
                // in time
            }
            try {
                module.call("busy_for", 0.02);
            } catch (PythonException e) {
                ++hit;
            }
        }
        ChildMain.say("calls after one with a deadline hit: " + hit);
        ExecutorService executor = Executors.newSingleThreadExecutor();
        int cancelledHit = 0;
        for (int round = 0; round < 300; ++round) {
            Future<Object> cancelled = executor.submit(() -> module.call("busy_for", 0.002));
            Future<Object> next = executor.submit(() -> module.call("busy_for", 0.02));
            Thread.sleep(1);
            cancelled.cancel(true);
            try {
                next.get();
            } catch (java.util.concurrent.ExecutionException e) {
                ++cancelledHit;
            }
        }
        executor.shutdown();
        check(executor.awaitTermination(10, TimeUnit.SECONDS), "the executor ended");
        ChildMain.say("tasks after a cancelled one hit: " + cancelledHit);
        competitor.interrupt();
        competitor.join();
    }

    /** Python code that swallows its interrupt and then sleeps: the sleep lasts. */
    private static void sleepAfterSwallowedInterrupt() throws Exception {
        Object slept = interruptedWhile(() -> module.call("sleep_after_interrupt", 0.3), "swallowed then slept");
        check(slept instanceof Double, "the call ended with " + slept);
        ChildMain.say("slept in full: " + ((Double) slept >= 0.25));
    }

    /** A namespace's view with a deadline is a namespace, and its eval and exec keep the deadline. */
    private static void namespaceDeadline() throws Exception {
        try (PythonNamespace namespace = PythonNamespace.create()) {
            PythonObject view = namespace.withTimeout(Duration.ofMillis(100));
            ChildMain.say("the view is a namespace: " + (view instanceof PythonNamespace));
            if (!(view instanceof PythonNamespace)) return;
            PythonNamespace limited = (PythonNamespace) view;
            for (String code : List.of("exec", "eval")) {
                long start = System.nanoTime();
                try {
                    if (code.equals("exec")) limited.exec("while True: pass");
                    else limited.eval("[0 for _ in iter(int, 1)]");
                    ChildMain.say(code + ": the deadline passed unnoticed");
                } catch (PythonInterruptedException e) {
                    long took = (System.nanoTime() - start) / 1_000_000;
                    ChildMain.say(code + ": " + e.reason() + (took < 2000 ? " in time" : " after " + took + " ms"));
                }
            }
            ChildMain.say("the view's put: " + limited.put("x", 4).eval("x * 2"));
        }
    }

    /** A deadline of zero or less has passed: the call throws at once and runs nothing. */
    private static void expiredDeadlines() throws Exception {
        for (Duration timeout : List.of(Duration.ZERO, Duration.ofNanos(-1), Duration.ofSeconds(-5),
                Duration.ofSeconds(Long.MIN_VALUE))) {
            long before = (Long) module.call("spin_count");
            long start = System.nanoTime();
            String outcome;
            try {
                outcome = "returned " + module.withTimeout(timeout).call("sleep", 1.0);
            } catch (PythonInterruptedException e) {
                outcome = e.reason();
            }
            long took = (System.nanoTime() - start) / 1_000_000;
            boolean ran = (Long) module.call("spin_count") != before;
            ChildMain.say("timeout " + timeout + ": " + outcome + (ran ? ", ran" : ", did not run")
                    + (took < 500 ? " at once" : " after " + took + " ms"));
        }
    }
}
