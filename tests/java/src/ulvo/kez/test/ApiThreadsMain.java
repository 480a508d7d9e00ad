package ulvo.kez.test;

import java.lang.reflect.Field;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.AbstractMap;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.stream.IntStream;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.Kezpy;
import ulvo.kez.python.PythonModule;

/**
 * The child JVM's side of ApiThreadsTest: the Java API called from the
 * threads that Java code runs work on (the common pool, executors, threads
 * whose thread-local variables are cleared), and shut-downs met in awkward
 * places. One scenario per run, named by the first argument; findings are
 * lines on stdout, a failed check throws (exit 1).
 */
public final class ApiThreadsMain {
    private ApiThreadsMain() {}

    public static void main(String[] args) throws Exception {
        if (!args[0].equals("use-before-load")) {
            Native.load();
            ChildMain.start();
        }
        switch (args[0]) {
            case "common-pool":
                commonPool();
                break;
            case "executors":
                executors();
                break;
            case "cleared-thread-locals":
                clearedThreadLocals();
                break;
            case "release-inside-call":
                releaseInsideCall();
                break;
            case "release-from-python":
                releaseFromPython();
                break;
            case "release-in-argument":
                releaseInArgument();
                break;
            case "exit-while-release-waits":
            case "halt-while-release-waits":
            case "signal-while-release-waits":
                whileReleaseWaits(args[0]);
                break;
            case "use-before-load":
                useBeforeLoad();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /**
     * Parallel streams and CompletableFuture on the common pool, whose
     * workers lose their thread-local variables between tasks on some JDKs,
     * with collections in between.
     */
    private static void commonPool() throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.api");
        for (int round = 0; round < 20; ++round) {
            long sum = IntStream.range(0, 500).parallel()
                    .mapToLong(i -> (Long) module.call("twice", (Integer) i)).sum();
            check(sum == 2L * 499 * 500 / 2, "round " + round + ": sum " + sum);
            List<CompletableFuture<Object>> futures = new ArrayList<>();
            for (int i = 0; i < 64; ++i) {
                final int n = i;
                futures.add(CompletableFuture.supplyAsync(() -> module.call("twice", (Integer) n)));
            }
            for (int i = 0; i < 64; ++i) check(Long.valueOf(2L * i).equals(futures.get(i).get()), "future " + i);
            System.gc();
        }
        ChildMain.say("states-kept=" + Native.threadStateCount());
        Environment.jniRelease();
    }

    /**
     * A fixed pool, and a pool whose threads end after 10 ms idle and are
     * replaced: the states of the ended ones are deleted with them.
     */
    private static void executors() throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.api");
        int before = Native.threadStateCount();
        ExecutorService fixed = Executors.newFixedThreadPool(8);
        ThreadPoolExecutor shortLived =
                new ThreadPoolExecutor(0, 8, 10, TimeUnit.MILLISECONDS, new LinkedBlockingQueue<>());
        List<Future<Object>> results = new ArrayList<>();
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 50; ++i) {
                final int n = i;
                results.add(fixed.submit(() -> module.call("twice", (Integer) n)));
                results.add(shortLived.submit(() -> module.call("twice", (Integer) n)));
            }
            Thread.sleep(20);
            System.gc();
        }
        for (int i = 0; i < results.size(); ++i) {
            check(Long.valueOf(2L * ((i / 2) % 50)).equals(results.get(i).get()), "task " + i);
        }
        fixed.shutdown();
        shortLived.shutdown();
        check(fixed.awaitTermination(10, TimeUnit.SECONDS) && shortLived.awaitTermination(10, TimeUnit.SECONDS),
                "the pools ended");
        // A thread's state goes as its native thread ends, just after the
        // pool has seen it end.
        int left = Native.threadStateCount() - before;
        for (int i = 0; i < 200 && left != 0; ++i) {
            Thread.sleep(10);
            left = Native.threadStateCount() - before;
        }
        ChildMain.say("states-left=" + left);
        Environment.jniRelease();
    }

    /** Threads whose thread-local variables are cleared by reflection between calls, as some containers do. */
    private static void clearedThreadLocals() throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.api");
        Field locals = Thread.class.getDeclaredField("threadLocals");
        locals.setAccessible(true);
        List<Thread> threads = new ArrayList<>();
        List<Throwable> failures = java.util.Collections.synchronizedList(new ArrayList<>());
        for (int t = 0; t < 8; ++t) {
            threads.add(new Thread(() -> {
                try {
                    for (int i = 0; i < 50; ++i) {
                        check(Long.valueOf(2L * i).equals(module.call("twice", (Integer) i)), "call " + i);
                        locals.set(Thread.currentThread(), null);
                        if (i % 10 == 0) System.gc();
                    }
                    // One state for the thread's whole life.
                    check(Long.valueOf(1).equals(module.call("calls_on_this_state"))
                            || Long.valueOf(2).equals(module.call("calls_on_this_state")), "one state");
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        for (Thread thread : threads) thread.join();
        check(failures.isEmpty(), "failures: " + failures);
        Environment.jniRelease();
    }

    /** A map argument whose entrySet() shuts the interpreter down: the call's own thread would wait for itself. */
    private static void releaseInsideCall() {
        PythonModule module = PythonModule.importModule("kezfix.api");
        PythonModule callbacks = PythonModule.importModule("kezfix.callbacks");
        int[] released = {Integer.MIN_VALUE};
        // A callback runs inside the call that Python code makes of it.
        java.util.function.Supplier<Object> hostile = () -> {
            released[0] = Environment.jniRelease();
            return Map.of("x", 1.0, "y", 2.0, "label", "ab");
        };
        Object reply = module.call("reply", callbacks.call("call", hostile));
        ChildMain.say("released-inside=" + released[0]);
        ChildMain.say("reply=" + reply);
        // The shut-down with a deadline, from inside a call, likewise.
        java.util.function.Supplier<Object> patient = () -> {
            released[0] = Kezpy.release(java.time.Duration.ofMillis(10));
            return Map.of("x", 1.0, "y", 2.0, "label", "ab");
        };
        ChildMain.say("reply-with-deadline=" + module.call("reply", callbacks.call("call", patient)));
        ChildMain.say("released-with-deadline-inside=" + released[0]);
        ChildMain.say("calls-after=" + module.call("twice", 2));
        ChildMain.say("running=" + Environment.jniIsInit());
        ChildMain.say("released-after=" + Environment.jniRelease());
    }

    /**
     * A map argument's methods run before the call begins (the API reads
     * its arguments before it takes the interpreter lock): a shut-down from
     * there stops the interpreter, and the call then finds it stopped.
     */
    private static void releaseInArgument() {
        PythonModule module = PythonModule.importModule("kezfix.api");
        int[] released = {Integer.MIN_VALUE};
        Map<String, Object> hostile = new AbstractMap<String, Object>() {
            @Override
            public Set<Map.Entry<String, Object>> entrySet() {
                released[0] = Environment.jniRelease();
                return Map.<String, Object>of("x", 1.0, "y", 2.0, "label", "ab").entrySet();
            }
        };
        try {
            module.call("reply", hostile);
            ChildMain.say("call-after-release=returned");
        } catch (IllegalStateException stopped) {
            ChildMain.say("call-after-release=" + stopped.getMessage());
        }
        ChildMain.say("released-in-argument=" + released[0]);
        ChildMain.say("running=" + Environment.jniIsInit());
    }

    /** Python code that reaches py_finalize through a native library, from inside an API call. */
    private static void releaseFromPython() throws Exception {
        String library = null;
        for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
            if (line.contains("/libkezpy.so")) library = line.substring(line.indexOf('/'));
        }
        check(library != null, "libkezpy in /proc/self/maps");
        PythonModule module = PythonModule.importModule("kezfix.api");
        ChildMain.say("released-inside=" + module.call("finalize_through", library));
        ChildMain.say("running=" + Environment.jniIsInit());
        ChildMain.say("released-after=" + Environment.jniRelease());
    }

    /**
     * A call in flight for 60 s, a shut-down that waits for it, and then the
     * process ends: System.exit, Runtime.halt, or the SIGTERM the test sends.
     */
    private static void whileReleaseWaits(String scenario) throws Exception {
        PythonModule module = PythonModule.importModule("kezfix.api");
        Thread caller = new Thread(() -> module.call("sleep_in_flight", 60.0));
        caller.setDaemon(true);
        caller.start();
        while (!Boolean.TRUE.equals(module.call("is_sleeping"))) Thread.sleep(5);
        Thread releaser = new Thread(() -> ChildMain.say("released=" + Environment.jniRelease()));
        releaser.setDaemon(true);
        releaser.start();
        Runtime.getRuntime().addShutdownHook(new Thread(() -> ChildMain.say("shutdown-hook-ran")));
        // The shut-down is waiting once later calls fail.
        for (;;) {
            try {
                module.call("count");
                Thread.sleep(5);
            } catch (IllegalStateException closed) {
                break;
            }
        }
        Thread.sleep(100);
        ChildMain.say("release-waits");
        switch (scenario) {
            case "exit-while-release-waits":
                System.exit(7);
                break;
            case "halt-while-release-waits":
                Runtime.getRuntime().halt(9);
                break;
            default:
                Thread.sleep(60_000);
        }
    }

    /**
     * The API used before the library is loaded, with a -Dkezpy.library
     * that names no file: the error says so, and once the property names the
     * library, the same classes work.
     */
    private static void useBeforeLoad() {
        try {
            PythonModule.importModule("kezfix.api");
            throw new AssertionError("imported without a library");
        } catch (UnsatisfiedLinkError e) {
            ChildMain.say("first-error=" + e.getMessage().lines().findFirst().orElse(""));
        }
        String folder = System.getProperty("java.library.path").split(":")[0];
        System.setProperty(NativeLibrary.PATH_PROPERTY, folder + "/libkezpy.so");
        try {
            PythonModule.importModule("kezfix.api");
            throw new AssertionError("imported with no interpreter running");
        } catch (IllegalStateException stopped) {
            ChildMain.say("then=" + stopped.getMessage());
        }
        ChildMain.start();
        try (PythonModule module = PythonModule.importModule("kezfix.api")) {
            ChildMain.say("twice=" + module.call("twice", 21));
        }
        ChildMain.say("released=" + Environment.jniRelease());
    }
}
