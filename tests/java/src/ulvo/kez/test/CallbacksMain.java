package ulvo.kez.test;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.BiFunction;
import java.util.function.Function;
import java.util.function.Supplier;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonCallback;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;

/**
 * The child JVM's side of CallbacksTest: callbacks where a fault would hang
 * or end the process (many threads nesting at once, restarts, shut-downs
 * met inside a callback). One scenario per run, named by the first argument;
 * findings are lines on stdout, a failed check throws (exit 1).
 */
public final class CallbacksMain {
    private CallbacksMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        switch (args[0]) {
            case "threads":
                threads();
                break;
            case "restart":
                restart();
                break;
            case "release":
                release();
                break;
            case "release-held":
                releaseHeld();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** Calls nest in Python, which calls this again, on the thread it was made for. */
    private static final class Nesting implements BiFunction<Object, Object, Object> {
        private final PythonModule module;
        private final Thread owner;

        Nesting(PythonModule module, Thread owner) {
            this.module = module;
            this.owner = owner;
        }

        @Override
        public Object apply(Object depth, Object tag) {
            if (owner != null && Thread.currentThread() != owner)
                throw new IllegalStateException("called on " + Thread.currentThread());
            return module.call("nest", this, (Long) depth - 1, tag);
        }
    }

    /**
     * 16 Java threads at once, each nesting 50 deep a few times; then 16
     * threads that Python starts, each nesting from there.
     */
    private static void threads() throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.callbacks");
        final int threadCount = 16;
        final int rounds = 5;
        CyclicBarrier together = new CyclicBarrier(threadCount);
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        AtomicInteger exact = new AtomicInteger();
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < threadCount; ++t) {
            final long id = t;
            Thread thread = new Thread(() -> {
                try {
                    Nesting nesting = new Nesting(module, Thread.currentThread());
                    together.await(30, TimeUnit.SECONDS);
                    for (int round = 0; round < rounds; ++round) {
                        long tag = id * 1000 + round;
                        Object result = module.call("nest", nesting, 50, tag);
                        if (Long.valueOf(tag + 50).equals(result)) {
                            exact.incrementAndGet();
                        } else {
                            failures.add(new AssertionError("thread " + id + " round " + round + ": " + result));
                        }
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }, "nesting-" + t);
            threads.add(thread);
            thread.start();
        }
        for (Thread thread : threads) thread.join();
        for (Throwable failure : failures) failure.printStackTrace();
        check(failures.isEmpty(), failures.size() + " threads failed");
        ChildMain.say("exact=" + exact.get());

        Nesting fromAnyThread = new Nesting(module, null);
        Object sorted = module.call("in_python_threads",
                (Function<Object, Object>) i -> module.call("nest", fromAnyThread, 50, i), threadCount);
        List<Long> expected = new ArrayList<>();
        for (long i = 0; i < threadCount; ++i) expected.add(i + 50);
        check(expected.equals(sorted), "python threads gave " + sorted);
        ChildMain.say("python-threads=" + threadCount);
        module.close();
        check(Environment.jniRelease() == 0, "jniRelease");
    }

    /**
     * A callback that Python keeps in a module's global across a restart:
     * the new interpreter never calls it, it is let go, and new callbacks work.
     */
    private static void restart() throws Exception {
        AtomicInteger calls = new AtomicInteger();
        PythonModule first = PythonModule.importModule("kezfix.callbacks");
        WeakReference<Object> kept = keep(first, calls);
        check(Long.valueOf(1).equals(first.call("call_kept", "x")), "the kept callback before the restart");
        check(Environment.jniRelease() == 0, "jniRelease");
        check(Environment.jniInit() == 1, "jniInit");
        first.close();
        PythonModule second = PythonModule.importModule("kezfix.callbacks");
        check("nothing kept".equals(second.call("call_kept", "z")), "the new interpreter kept something");
        check(calls.get() == 1, "the kept callback ran " + calls.get() + " times");
        Supplier<Object> fresh = () -> "fresh";
        check("fresh".equals(second.call("call", fresh)), "a new callback");
        check(second.call("identity", fresh) == fresh, "a new callback's identity");
        for (int i = 0; i < 50 && kept.get() != null; ++i) {
            System.gc();
            Thread.sleep(20);
        }
        ChildMain.say("kept-released=" + (kept.get() == null));
        second.close();
        check(Environment.jniRelease() == 0, "jniRelease");
    }

    private static WeakReference<Object> keep(PythonModule module, AtomicInteger calls) {
        PythonCallback callback = a -> calls.incrementAndGet();
        module.call("keep", callback);
        return new WeakReference<>(callback);
    }

    /**
     * Shut-downs met by callbacks on threads that Python started: one asked
     * for inside such a callback is refused, and one from a Java thread
     * waits for such a callback in flight.
     */
    private static void release() throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.callbacks");
        Object inside = module.call("in_python_thread", (Supplier<Object>) Environment::jniRelease);
        ChildMain.say("released-inside=" + inside);
        ChildMain.say("running=" + Environment.jniIsInit());

        CountDownLatch entered = new CountDownLatch(1);
        AtomicLong finishedAt = new AtomicLong();
        module.call("start_daemon_calling", (Runnable) () -> {
            entered.countDown();
            try {
                Thread.sleep(500);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            finishedAt.set(System.nanoTime());
        });
        check(entered.await(20, TimeUnit.SECONDS), "the daemon thread's callback never ran");
        module.close();
        int released = Environment.jniRelease();
        long releasedAt = System.nanoTime();
        ChildMain.say("released=" + released);
        check(finishedAt.get() != 0 && finishedAt.get() <= releasedAt,
                "the shut-down did not wait for the callback in flight");
    }

    /**
     * What Python holds at a shut-down through handles that outlive the
     * interpreter: a callback in a namespace whose handle stays open, one in
     * a namespace whose handle is forgotten (never closed, so never dropped
     * before the shut-down), and a Java exception that Python code kept. The
     * shut-down lets go of each Java object; the handle left open then closes
     * quietly, and callbacks work in the next interpreter.
     */
    private static void releaseHeld() throws Exception {
        PythonNamespace open = PythonNamespace.create();
        WeakReference<Object> inOpen = putCallback(open);
        WeakReference<Object> inForgotten = putCallback(PythonNamespace.create());
        WeakReference<Object> kept = keepThrown(open);
        System.gc();
        check(inOpen.get() != null && inForgotten.get() != null && kept.get() != null,
                "Python holds the callbacks and the exception");
        check(Environment.jniRelease() == 0, "jniRelease");
        for (int i = 0; i < 50 && (inOpen.get() != null || inForgotten.get() != null || kept.get() != null); ++i) {
            System.gc();
            Thread.sleep(20);
        }
        ChildMain.say("released-open=" + (inOpen.get() == null));
        ChildMain.say("released-forgotten=" + (inForgotten.get() == null));
        ChildMain.say("released-exception=" + (kept.get() == null));

        ChildMain.start();
        open.close();
        try (PythonModule module = PythonModule.importModule("kezfix.callbacks")) {
            check("fresh".equals(module.call("call", (Supplier<Object>) () -> "fresh")), "a new callback");
        }
        check(Environment.jniRelease() == 0, "jniRelease");
    }

    private static WeakReference<Object> putCallback(PythonNamespace namespace) {
        // Capturing, so that the lambda is an object of its own.
        AtomicInteger calls = new AtomicInteger();
        Runnable callback = calls::incrementAndGet;
        namespace.put("callback", callback);
        return new WeakReference<>(callback);
    }

    private static WeakReference<Object> keepThrown(PythonNamespace namespace) {
        IllegalStateException thrown = new IllegalStateException("kept by Python");
        namespace.put("thrower", (Runnable) () -> {
            throw thrown;
        });
        namespace.exec("try:\n    thrower()\nexcept Exception as e:\n    kept = e\n");
        namespace.remove("thrower");
        check(thrown.getClass().getName().equals(namespace.eval("kept.java_class")), "the exception kept");
        return new WeakReference<>(thrown);
    }
}
