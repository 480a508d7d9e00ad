package ulvo.kez.test;

import java.io.IOException;
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.Callable;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonPool;

/**
 * The child JVM's side of PythonPoolTest: one scenario per run, named by the
 * first argument ("threads-16", "cycles-50": a number after the name). Each
 * checks both paths, the one with an interpreter and a lock per pool member
 * (PythonPool.isParallel()) and the one where every call goes to the main
 * interpreter. Findings are lines on stdout; a failed check throws (exit 1).
 */
public final class PythonPoolMain {
    private PythonPoolMain() {}

    private static boolean parallel;

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        parallel = PythonPool.isParallel();
        ChildMain.say("parallel=" + parallel);
        String scenario = args[0];
        int number = 0;
        int dash = scenario.lastIndexOf('-');
        if (dash > 0 && scenario.substring(dash + 1).matches("[0-9]+")) {
            number = Integer.parseInt(scenario.substring(dash + 1));
            scenario = scenario.substring(0, dash);
        }
        switch (scenario) {
            case "threads":
                threads(number);
                break;
            case "isolation":
                isolation();
                break;
            case "refusals":
                refusals();
                break;
            case "meet":
                meet();
                break;
            case "close":
                close();
                break;
            case "release-in-flight":
                releaseInFlight();
                break;
            case "restart":
                restart();
                break;
            case "blocks":
                blocks();
                break;
            case "cycles":
                cycles(number);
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

    private static void checkEqual(Object expected, Object actual, String what) {
        if (!java.util.Objects.equals(expected, actual)) {
            throw new AssertionError(what + ": expected " + expected + ", got " + actual);
        }
    }

    /** The exception of type `type` that `action` throws; fails when it throws none or another. */
    private static <T extends Throwable> T thrown(Class<T> type, Callable<?> action, String what) {
        Object result;
        try {
            result = action.call();
        } catch (Throwable e) {
            if (type.isInstance(e)) return type.cast(e);
            throw new AssertionError(what + ": threw " + e + " instead of " + type.getSimpleName(), e);
        }
        throw new AssertionError(what + ": gave " + result + " instead of throwing " + type.getSimpleName());
    }

    // --- The calls' outcomes, compared by value --------------------------

    /**
     * What a call gives, in a form that compares by value: its result with
     * arrays as lists; "raises Type: message" for a PythonException (with a
     * note when its traceback does not end so); "throws Class" for another
     * exception.
     */
    static Object outcome(Callable<Object> call) {
        try {
            return comparable(call.call());
        } catch (PythonException e) {
            String traceback = e.getPythonTraceback();
            String last = e.getPythonType() + (e.getPythonMessage().isEmpty() ? "" : ": " + e.getPythonMessage());
            boolean whole = traceback.endsWith(last + "\n");
            return "raises " + e.getPythonType() + ": " + e.getPythonMessage()
                    + (whole ? "" : " (with the traceback " + traceback + ")");
        } catch (Exception e) {
            return "throws " + e.getClass().getSimpleName();
        }
    }

    /** Arrays as lists, recursively. */
    static Object comparable(Object value) {
        if (value instanceof byte[]) {
            List<Object> list = new ArrayList<>();
            for (byte element : (byte[]) value) list.add(element);
            return list;
        }
        if (value instanceof Object[]) return comparable(Arrays.asList((Object[]) value));
        if (value instanceof List) {
            List<Object> list = new ArrayList<>();
            for (Object element : (List<?>) value) list.add(comparable(element));
            return list;
        }
        if (value instanceof Map) {
            Map<Object, Object> map = new HashMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                map.put(entry.getKey(), comparable(entry.getValue()));
            }
            return map;
        }
        return value;
    }

    static Map<Object, Object> mapOf(Object... keysAndValues) {
        Map<Object, Object> map = new HashMap<>();
        for (int i = 0; i < keysAndValues.length; i += 2) map.put(keysAndValues[i], keysAndValues[i + 1]);
        return map;
    }

    /**
     * One call of kezfix.pool (or json, `json`), what it must give, and the
     * same call in Python (kezfix.pool's names, json imported), for the work
     * of the reference interpreters.
     */
    static final class Case {
        final String name;
        final Function<PythonPool.Module[], Object> call;
        final Object expected;
        final String python;

        Case(String name, Function<PythonPool.Module[], Object> call, Object expected, String python) {
            this.name = name;
            this.call = call;
            this.expected = expected;
            this.python = python;
        }
    }

    /** `text` as a Python string literal (for ASCII text). */
    private static String literal(String text) {
        return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'";
    }

    private static Case argument(Object value, String expression) {
        return new Case("argument " + expression, m -> m[0].call("same", value, expression), Boolean.TRUE,
                "same(" + expression + ", " + literal(expression) + ")");
    }

    private static Case result(String expression, Object expected) {
        return new Case("result " + expression, m -> m[0].call("value", expression), expected,
                "value(" + literal(expression) + ")");
    }

    private static Case failure(String kind, String message, String expected) {
        return new Case(kind, m -> m[0].call("fail", kind, message), expected,
                "fail(" + literal(kind) + ", " + literal(message) + ")");
    }

    /** Mixed calls that each thread of the threads and cycles scenarios makes, in turn. */
    static final List<Case> CASES = List.of(
            argument(null, "None"),
            argument(true, "True"),
            argument(7, "7"),
            argument(Long.MIN_VALUE, "-2**63"),
            argument(1.5, "1.5"),
            argument(BigInteger.ONE.shiftLeft(100).add(BigInteger.ONE), "2**100 + 1"),
            argument(BigInteger.ONE.shiftLeft(70).negate(), "-(2**70)"),
            argument("\u00fc\ud83d\ude00\ud800\u0000", "'\\u00fc\\U0001F600\\ud800\\x00'"),
            argument(List.of(1, "a"), "[1, 'a']"),
            argument(Set.of("s"), "{'s'}"),
            argument(new Object[] {1, null, "x"}, "[1, None, 'x']"),
            argument(new byte[] {0, -1, 65}, "b'\\x00\\xffA'"),
            argument(new long[] {Long.MAX_VALUE}, "[2**63 - 1]"),
            argument(new double[][] {{0.5}, {1, 2}}, "[[0.5], [1.0, 2.0]]"),
            argument(new TreeMap<>(Map.of("k", Map.of("n", List.of(1.5)), "j", 2)), "{'j': 2, 'k': {'n': [1.5]}}"),
            result("None", null),
            result("True", Boolean.TRUE),
            result("2**63 - 1", Long.MAX_VALUE),
            result("2**200", BigInteger.ONE.shiftLeft(200)),
            result("-2**63 - 1", BigInteger.ONE.shiftLeft(63).negate().subtract(BigInteger.ONE)),
            result("'\\U0001F600\\ud800\\x00'", "\ud83d\ude00\ud800\u0000"),
            result("(1, 'a', None)", Arrays.asList(1L, "a", null)),
            result("[1.0, 2.5]", List.of(1.0, 2.5)),
            result("{'a': {'b': [1]}, 2: None}", mapOf("a", Map.of("b", List.of(1L)), 2L, null)),
            result("{1, 2}", Set.of(1L, 2L)),
            result("b'\\x00\\xff'", List.of((byte) 0, (byte) -1)),
            new Case("keywords", m -> m[0].callWithKeywords("combine",
                    Map.of("scale", 3, "label", "\u00fc\ud83d\ude00"), 1, 2, 4),
                    mapOf("sum", 21L, "label", "\u00fc\ud83d\ude00", "rest", 1L),
                    "combine(1, 2, 4, scale=3, label='\\u00fc\\U0001F600')"),
            new Case("no keywords", m -> m[0].callWithKeywords("combine", null, 1.5, 2),
                    mapOf("sum", 3.5, "label", "", "rest", 0L), "combine(1.5, 2)"),
            new Case("a keyword as a positional one's", m -> m[0].callWithKeywords("combine", Map.of("second", 5), 1),
                    mapOf("sum", 6L, "label", "", "rest", 0L), "combine(1, second=5)"),
            new Case("json", m -> m[1].callWithKeywords("dumps", Map.of("sort_keys", true),
                    Map.of("b", List.of(1, 2.5, "x"), "a", mapOf("c", null))),
                    "{\"a\": {\"c\": null}, \"b\": [1, 2.5, \"x\"]}",
                    "json.dumps({'b': [1, 2.5, 'x'], 'a': {'c': None}}, sort_keys=True)"),
            failure("value", "bad input", "raises ValueError: bad input"),
            failure("failure", "of ours", "raises kezfix.pool.Failure: of ours"),
            failure("exit", "7", "raises SystemExit: 7"),
            failure("interrupt", "stop", "raises KeyboardInterrupt: stop"),
            new Case("missing function", m -> m[0].call("no_such_function"),
                    "raises AttributeError: module 'kezfix.pool' has no attribute 'no_such_function'",
                    "kezfix.pool.no_such_function()"),
            new Case("result without a Java form", m -> m[0].call("value", "object()"), "throws ConversionException",
                    "value('object()')"),
            new Case("argument without a Python form", m -> m[0].call("same", new Object(), "None"),
                    "throws IllegalArgumentException", "None"));

    /** Runs every case on `modules`; the first mismatch throws, naming the case. */
    static void runCases(PythonPool.Module[] modules, String who) {
        for (Case c : CASES) {
            Object got = outcome(() -> c.call.apply(modules));
            checkEqual(comparable(c.expected), got, who + ", " + c.name);
        }
    }

    /** Threads started at once, each running `body` with its index; all must end without failing. */
    private static void inThreads(int count, ThrowingIntConsumer body) throws InterruptedException {
        CyclicBarrier start = new CyclicBarrier(count);
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < count; ++t) {
            final int index = t;
            threads.add(new Thread(() -> {
                try {
                    start.await();
                    body.accept(index);
                } catch (Throwable e) {
                    failures.add(e);
                }
            }, "caller-" + t));
        }
        for (Thread thread : threads) thread.start();
        for (Thread thread : threads) {
            thread.join(TimeUnit.SECONDS.toMillis(40));
            check(!thread.isAlive(), thread.getName() + " did not end");
        }
        if (!failures.isEmpty()) {
            AssertionError error = new AssertionError(failures.size() + " threads failed, the first: " + failures.get(0));
            for (Throwable failure : failures) error.addSuppressed(failure);
            throw error;
        }
    }

    interface ThrowingIntConsumer {
        void accept(int index) throws Exception;
    }

    /** The interpreters that the process runs besides the main one; 0 where pools are not parallel. */
    private static long otherInterpreters() {
        if (!parallel) return 0;
        try (PythonModule main = PythonModule.importModule("kezfix.pool")) {
            return (Long) main.call("interpreter_count") - 1;
        }
    }

    private static String mainToken() {
        try (PythonModule main = PythonModule.importModule("kezfix.pool")) {
            return (String) main.call("token");
        }
    }

    // --- Scenarios --------------------------------------------------------

    /**
     * 16 threads of mixed calls at once on a pool of `size`: exact results,
     * each thread on one interpreter for all of its calls, the interpreters
     * dealt out in turn.
     */
    static void threads(int size) throws Exception {
        String mainToken = mainToken();
        int threads = 16;
        int rounds = 20;
        Map<Integer, String> tokens = new ConcurrentHashMap<>();
        try (PythonPool pool = PythonPool.create(size)) {
            checkEqual(size, pool.size(), "size");
            PythonPool.Module[] modules = {pool.importModule("kezfix.pool"), pool.importModule("json")};
            checkEqual("kezfix.pool", modules[0].name(), "name");
            inThreads(threads, t -> {
                String token = (String) modules[0].call("token");
                tokens.put(t, token);
                List<Long> appended = new ArrayList<>();
                for (int round = 0; round < rounds; ++round) {
                    runCases(modules, "thread " + t + ", round " + round);
                    appended.add((long) round);
                    checkEqual(appended, modules[0].call("append", "thread " + t, round), "thread " + t + "'s items");
                    checkEqual(token, modules[0].call("token"), "thread " + t + "'s interpreter");
                }
            });
        }
        Map<String, Long> threadsPerToken = tokens.values().stream()
                .collect(Collectors.groupingBy(token -> token, Collectors.counting()));
        ChildMain.say("interpreters-used=" + threadsPerToken.size());
        if (parallel) {
            checkEqual(size, threadsPerToken.size(), "interpreters used");
            for (Map.Entry<String, Long> entry : threadsPerToken.entrySet()) {
                checkEqual((long) threads / size, entry.getValue(), "threads on interpreter " + entry.getKey());
            }
            check(!threadsPerToken.containsKey(mainToken), "a pool call ran on the main interpreter");
        } else {
            checkEqual(Set.of(mainToken), threadsPerToken.keySet(), "interpreters used");
        }
    }

    /** A call on its own thread of `executor`. */
    private static Object on(ExecutorService executor, Callable<Object> call) throws Exception {
        return executor.submit(call).get(20, TimeUnit.SECONDS);
    }

    /**
     * Two threads, bound to two interpreters by their first calls: module
     * state changed on one is not seen on the other, nor on the main
     * interpreter; with calls on the main interpreter, all of them share it.
     */
    static void isolation() throws Exception {
        ExecutorService a = Executors.newSingleThreadExecutor();
        ExecutorService b = Executors.newSingleThreadExecutor();
        try (PythonPool pool = PythonPool.create(2); PythonModule main = PythonModule.importModule("kezfix.pool")) {
            PythonPool.Module fix = pool.importModule("kezfix.pool");
            checkEqual(null, on(a, () -> fix.call("set_state", "a")), "A's first look");
            checkEqual(parallel ? null : "a", on(b, () -> fix.call("get_state")), "B sees");
            checkEqual(parallel ? null : "a", on(b, () -> fix.call("set_state", "b")), "B replaces");
            checkEqual(parallel ? "a" : "b", on(a, () -> fix.call("get_state")), "A sees");
            for (long i = 1; i <= 3; ++i) checkEqual(i, on(a, () -> fix.call("bump")), "A's count");
            checkEqual(parallel ? 1L : 4L, on(b, () -> fix.call("bump")), "B's count");
            checkEqual(parallel ? null : "b", main.call("get_state"), "the main interpreter sees");
            main.call("set_state", "main");
            checkEqual(parallel ? "a" : "main", on(a, () -> fix.call("get_state")), "A sees after the main interpreter's change");
            Object tokenA = on(a, () -> fix.call("token"));
            Object tokenB = on(b, () -> fix.call("token"));
            Object tokenMain = main.call("token");
            check(parallel ? !tokenA.equals(tokenB) && !tokenA.equals(tokenMain) && !tokenB.equals(tokenMain)
                    : tokenA.equals(tokenB) && tokenA.equals(tokenMain), "tokens " + tokenA + " " + tokenB + " " + tokenMain);
            // sys.modules is the interpreter's own.
            pool.importModule("colorsys");
            checkEqual(parallel ? "False" : "True", Native.run("import sys\nresult = 'colorsys' in sys.modules"),
                    "colorsys in the main interpreter's sys.modules");
        } finally {
            a.shutdown();
            b.shutdown();
        }
    }

    private static boolean numpyFound() {
        boolean found = "True".equals(Native.run(
                "import importlib.util\nresult = importlib.util.find_spec('numpy') is not None"));
        if (!"0".equals(System.getenv("KEZPY_TEST_NUMPY"))) {
            check(found, "numpy is not installed for this CPython (KEZPY_TEST_NUMPY=0 skips its cases)");
        }
        ChildMain.say("numpy=" + (found ? "found" : "absent"));
        return found;
    }

    /** An import that an isolated interpreter must refuse: an ImportError that names the module and PythonModule. */
    private static void refusedImport(PythonPool pool, String name) {
        PythonException e = thrown(PythonException.class, () -> pool.importModule(name), "importing " + name);
        checkEqual("ImportError", e.getPythonType(), "the refusal of " + name);
        check(e.getPythonMessage().contains(name) && e.getPythonMessage().contains("PythonModule"),
                "the refusal of " + name + " says: " + e.getPythonMessage());
        ChildMain.say("refused " + name + ": " + e.getPythonMessage().lines().findFirst().orElse(""));
    }

    /**
     * Modules that cannot live in an isolated interpreter, and arguments that
     * belong to the main interpreter: refused on the parallel path, and the
     * pool goes on; accepted where calls go to the main interpreter.
     */
    static void refusals() throws Exception {
        boolean numpy = numpyFound();
        try (PythonPool pool = PythonPool.create(2)) {
            PythonPool.Module fix = pool.importModule("kezfix.pool");
            if (parallel) {
                refusedImport(pool, "kezsingle");
                refusedImport(pool, "kezsingle");  // and again, not half-imported by the first time
                PythonException inCall = thrown(PythonException.class, () -> fix.call("import_module", "kezsingle"),
                        "kezsingle imported by a call");
                checkEqual("ImportError", inCall.getPythonType(), "kezsingle imported by a call");
                check(inCall.getPythonMessage().contains("kezsingle"), inCall.getPythonMessage());
                if (numpy) refusedImport(pool, "numpy");
            } else {
                checkEqual(42L, pool.importModule("kezsingle").call("answer"), "kezsingle in the pool");
                checkEqual("kezsingle", fix.call("import_module", "kezsingle"), "kezsingle imported by a call");
                if (numpy) checkEqual(1L, pool.importModule("numpy").call("ndim", List.of(1, 2)), "numpy in the pool");
            }
            // An extension module made for isolated interpreters imports.
            checkEqual(Boolean.TRUE, pool.importModule("kezmeet").call("meet", 1), "kezmeet in the pool");

            try (PythonModule handle = PythonModule.importModule("kezfix.pool")) {
                Function<Object, Object> callback = x -> x;
                List<Object[]> values = new ArrayList<>(List.of(
                        new Object[] {"a handle", handle},
                        new Object[] {"a callback", callback},
                        new Object[] {"a handle in a list", List.of(1, handle)},
                        new Object[] {"a callback in a map", Map.of("f", callback)},
                        new Object[] {"a handle in an array", new Object[] {handle}}));
                if (parallel || numpy) values.add(new Object[] {"an array", PythonArray.of(new double[] {1, 2})});
                for (Object[] row : values) {
                    String what = (String) row[0];
                    Object value = row[1];
                    Callable<Object> positional = () -> fix.call("type_name", value);
                    Callable<Object> keyword = () -> fix.callWithKeywords("type_name", Map.of("value", value));
                    if (parallel) {
                        thrown(IllegalArgumentException.class, positional, what);
                        thrown(IllegalArgumentException.class, keyword, what + " as a keyword argument");
                    } else {
                        check(positional.call() instanceof String, what);
                        check(keyword.call() instanceof String, what + " as a keyword argument");
                    }
                    checkEqual(mapOf("sum", 3L, "label", what, "rest", 0L),
                            fix.callWithKeywords("combine", Map.of("label", what), 1, 2), "a call after " + what);
                }
            }
            // The pool goes on, on both of its interpreters.
            inThreads(2, t -> runCases(new PythonPool.Module[] {fix, pool.importModule("json")}, "after the refusals"));
        }
        // What the pool refused imports into the main interpreter, and a
        // pool made after that refuses it still.
        try (PythonModule single = PythonModule.importModule("kezsingle")) {
            checkEqual(42L, single.call("answer"), "kezsingle in the main interpreter");
        }
        if (numpy) {
            try (PythonModule module = PythonModule.importModule("numpy")) {
                checkEqual(1L, module.call("ndim", List.of(1, 2)), "numpy in the main interpreter");
            }
        }
        try (PythonPool pool = PythonPool.create(1)) {
            pool.importModule("kezfix.pool");
            if (parallel) {
                refusedImport(pool, "kezsingle");
                if (numpy) refusedImport(pool, "numpy");
            } else {
                checkEqual(42L, pool.importModule("kezsingle").call("answer"), "kezsingle in a later pool");
            }
            checkEqual(Boolean.TRUE, pool.importModule("kezmeet").call("meet", 1), "kezmeet in a later pool");
        }
    }

    /**
     * Sixteen pool calls, each on an interpreter of its own, and a call on
     * the main interpreter wait for each other while each holds its
     * interpreter's lock: they all arrive only when no two share a lock.
     */
    static void meet() throws Exception {
        check(parallel, "meet is for the parallel path");
        PythonModule.importModule("kezfix.pool").close();  // its import puts kezmeet's folder on sys.path
        try (PythonPool pool = PythonPool.create(16); PythonModule mainMeet = PythonModule.importModule("kezmeet")) {
            pool.importModule("kezfix.pool");
            PythonPool.Module meet = pool.importModule("kezmeet");
            Map<Integer, Object> met = new ConcurrentHashMap<>();
            inThreads(17, t -> met.put(t, t == 16 ? mainMeet.call("meet", 17) : meet.call("meet", 17)));
            ChildMain.say("met=" + met.values().stream().filter(Boolean.TRUE::equals).count());
            for (int t = 0; t <= 16; ++t) checkEqual(Boolean.TRUE, met.get(t), "caller " + t + " met the others");
        }
    }

    /** Starts `count` threads that each call sleep_then_mark(seconds, marker i, i); returns once they have begun. */
    private static List<Future<Object>> callsInFlight(PythonPool.Module fix, int count, double seconds, Path folder,
            ExecutorService executor) throws InterruptedException {
        CountDownLatch calling = new CountDownLatch(count);
        List<Future<Object>> calls = new ArrayList<>();
        for (int i = 0; i < count; ++i) {
            final long index = i;
            calls.add(executor.submit(() -> {
                calling.countDown();
                return outcome(() -> fix.call("sleep_then_mark", seconds, folder.resolve("call-" + index).toString(), index));
            }));
        }
        calling.await();
        Thread.sleep(100);  // the calls are under way (or queued behind those on their interpreters)
        return calls;
    }

    /**
     * The calls that were in flight when the pool (or the interpreter) was
     * closed: each gave its result, whose marker `marked` (the files seen
     * once the closing returned) holds, or was turned away.
     */
    private static void checkInFlight(List<Future<Object>> calls, Set<String> marked) throws Exception {
        int results = 0;
        int refused = 0;
        for (int i = 0; i < calls.size(); ++i) {
            Object got = calls.get(i).get(20, TimeUnit.SECONDS);
            if (Long.valueOf(i).equals(got)) {
                check(marked.contains("call-" + i), "call " + i + " gave its result after the closing returned");
                ++results;
            } else {
                checkEqual("throws IllegalStateException", got, "call " + i);
                ++refused;
            }
        }
        ChildMain.say("in-flight results=" + results + " refused=" + refused);
    }

    private static Set<String> files(Path folder) throws IOException {
        try (Stream<Path> entries = Files.list(folder)) {
            return entries.map(p -> p.getFileName().toString()).collect(Collectors.toSet());
        }
    }

    private static void checkClosed(PythonPool pool, PythonPool.Module fix, String when) {
        thrown(IllegalStateException.class, () -> fix.call("bump"), "a call " + when);
        thrown(IllegalStateException.class, () -> fix.callWithKeywords("combine", Map.of("scale", 2), 1, 2),
                "a call with keywords " + when);
        thrown(IllegalStateException.class, () -> pool.importModule("json"), "an import " + when);
        pool.close();
    }

    /**
     * close(): Python threads joined and daemon threads refused, calls in
     * flight waited for, several closers at once, later calls and imports
     * turned away, closing again a no-op; other pools unaffected.
     */
    static void close() throws Exception {
        Path folder = Files.createTempDirectory("kezpy-pool");
        ExecutorService executor = Executors.newCachedThreadPool();
        try (PythonPool other = PythonPool.create(1)) {
            PythonPool.Module otherFix = other.importModule("kezfix.pool");
            checkEqual(1L, otherFix.call("bump"), "the other pool");
            PythonPool pool = PythonPool.create(3);
            checkEqual(3, pool.size(), "size");
            PythonPool.Module fix = pool.importModule("kezfix.pool");
            // The thread outlives the calls below, so that only a close that
            // joins it returns after its marker is written.
            Object[] thread = {folder.resolve("thread").toString(), 1.5, false};
            Object[] daemon = {folder.resolve("daemon").toString(), 0.0, true};
            checkEqual(Boolean.TRUE, fix.call("start_thread", thread), "a thread started");
            Object daemonStart = outcome(() -> fix.call("start_thread", daemon));
            if (parallel) {
                check(String.valueOf(daemonStart).startsWith("raises RuntimeError: "), "a daemon thread: " + daemonStart);
            } else {
                checkEqual(Boolean.TRUE, daemonStart, "a daemon thread");
            }
            List<Future<Object>> calls = callsInFlight(fix, 6, 0.3, folder, executor);
            inThreads(4, t -> pool.close());
            Set<String> marked = files(folder);
            if (parallel) check(marked.contains("thread"), "the pool's Python thread was joined: " + marked);
            checkInFlight(calls, marked);
            checkClosed(pool, fix, "after close");
            check(pool.toString().contains("closed"), pool.toString());
            checkEqual(parallel ? 1L : 0L, otherInterpreters(), "interpreters after the close (the other pool's)");
            // The other pool is as it was.
            checkEqual(2L, otherFix.call("bump"), "the other pool after the close");
            try (PythonPool later = PythonPool.create(1)) {
                Object token = later.importModule("kezfix.pool").call("token");
                checkEqual(parallel ? Boolean.FALSE : Boolean.TRUE, token.equals(otherFix.call("token")),
                        "two pools share an interpreter");
            }
        } finally {
            executor.shutdown();
        }
    }

    /**
     * Environment.jniRelease() with pool calls in flight on 8 threads, 4 of
     * them queued: it returns 0 once they are done, each gave its result or
     * was turned away, and the pool is closed.
     */
    static void releaseInFlight() throws Exception {
        Path folder = Files.createTempDirectory("kezpy-pool");
        ExecutorService executor = Executors.newCachedThreadPool();
        try {
            PythonPool pool = PythonPool.create(4);
            PythonPool.Module fix = pool.importModule("kezfix.pool");
            List<Future<Object>> calls = callsInFlight(fix, 8, 0.5, folder, executor);
            int released = Environment.jniRelease();
            Set<String> marked = files(folder);
            checkEqual(0, released, "jniRelease with calls in flight");
            checkInFlight(calls, marked);
            thrown(IllegalStateException.class, () -> PythonPool.create(1), "a pool made with no interpreter");
            checkClosed(pool, fix, "after jniRelease");
            checkEqual(1, Environment.jniInit(), "jniInit");
        } finally {
            executor.shutdown();
        }
    }

    /** A pool made before a restart is closed by it; pools made after it work. */
    static void restart() throws Exception {
        PythonPool old = PythonPool.create(2);
        PythonPool.Module oldFix = old.importModule("kezfix.pool");
        checkEqual(1L, oldFix.call("bump"), "before the restart");
        checkEqual(0, Environment.jniRelease(), "jniRelease");
        checkEqual(1, Environment.jniInit(), "jniInit");
        thrown(IllegalStateException.class, () -> oldFix.call("bump"), "a call after the restart");
        thrown(IllegalStateException.class, () -> old.importModule("json"), "an import after the restart");
        try (PythonPool fresh = PythonPool.create(2)) {
            PythonPool.Module fix = fresh.importModule("kezfix.pool");
            checkEqual(1L, fix.call("bump"), "a new pool's first call");
            old.close();
            thrown(IllegalStateException.class, () -> oldFix.call("bump"), "a call after closing the old pool");
            checkEqual(2L, fix.call("bump"), "the new pool after the old one's close");
            inThreads(4, t -> runCases(new PythonPool.Module[] {fix, fresh.importModule("json")}, "after the restart"));
            checkEqual(parallel ? 2L : 0L, otherInterpreters(), "interpreters after the restart");
        }
        old.close();
        checkEqual(0L, otherInterpreters(), "interpreters after the closes");
    }

    /**
     * A pool interpreter's allocated blocks stay level over 100 rounds of
     * the cases once its caches are warm (they still grow a little: a few
     * hundred blocks): a reference that a call's hand-off leaked would add
     * a block or more per call.
     */
    static void blocks() {
        try (PythonPool pool = PythonPool.create(1)) {
            PythonPool.Module[] modules = {pool.importModule("kezfix.pool"), pool.importModule("json")};
            for (int round = 0; round < 20; ++round) runCases(modules, "warming round " + round);
            long before = (Long) modules[0].call("allocated_blocks");
            int rounds = 100;
            for (int round = 0; round < rounds; ++round) runCases(modules, "round " + round);
            long growth = (Long) modules[0].call("allocated_blocks") - before;
            int calls = rounds * CASES.size();
            ChildMain.say("blocks-growth=" + growth + " over " + calls + " calls");
            check(growth < calls / 2, "the interpreter holds " + growth + " blocks more after " + calls + " calls");
        }
    }

    /**
     * `count` cycles of a pool of 4 (imports, calls from 4 threads that live
     * through all cycles, close), each interpreter ended by the close, with
     * the resident size after each; the resident size of an interpreter of a
     * pool of 16; and for 50 cycles or more, the growth from cycle 10 beside
     * that of the same cycles made by CPython's own module.
     */
    static void cycles(int count) throws Exception {
        ExecutorService workers = Executors.newFixedThreadPool(4);
        long[] resident = new long[count];
        try {
            for (int cycle = 0; cycle < count; ++cycle) {
                try (PythonPool pool = PythonPool.create(4)) {
                    PythonPool.Module[] modules = {pool.importModule("kezfix.pool"), pool.importModule("json")};
                    List<Future<Object>> work = new ArrayList<>();
                    for (int t = 0; t < 4; ++t) {
                        final String who = "cycle " + cycle + ", worker " + t;
                        work.add(workers.submit(() -> {
                            runCases(modules, who);
                            return modules[0].call("bump");
                        }));
                    }
                    for (Future<Object> done : work) check(done.get(40, TimeUnit.SECONDS) instanceof Long, "a worker's count");
                    checkEqual(parallel ? 4L : 0L, otherInterpreters(), "interpreters while the pool is open");
                }
                checkEqual(0L, otherInterpreters(), "interpreters after the close");
                long kept = ProcStatus.residentKilobytes();
                // What malloc keeps free is no leak: given back first.
                Native.trimFreeMemory();
                resident[cycle] = ProcStatus.residentKilobytes();
                ChildMain.say("cycle " + cycle + " rss-kb=" + resident[cycle] + " before-trim-kb=" + kept);
            }
        } finally {
            workers.shutdown();
        }
        Native.trimFreeMemory();
        long before = ProcStatus.residentKilobytes();
        try (PythonPool pool = PythonPool.create(16)) {
            pool.importModule("kezfix.pool");
            long after = ProcStatus.residentKilobytes();
            ChildMain.say("rss-per-interpreter-kb=" + (after - before) / 16);
        }
        if (count < 50) return;
        long growth = resident[count - 1] - resident[9];
        ChildMain.say("rss-growth-kb=" + growth);
        // CPython itself keeps some 3 MB of every isolated interpreter it
        // ends (3.12 and 3.13, with or without this library): the same
        // cycles made with its own module, the cases' work done in Python,
        // measured in this process, are what the pool may add to.
        long reference = 0;
        if (parallel) {
            List<String> forms = CASES.stream().map(c -> c.python).collect(Collectors.toList());
            try (PythonModule fix = PythonModule.importModule("kezfix.pool")) {
                for (int cycle = 0; cycle < count; ++cycle) {
                    fix.call("reference_cycle", 4, forms);
                    Native.trimFreeMemory();
                    resident[cycle] = ProcStatus.residentKilobytes();
                }
            }
            reference = resident[count - 1] - resident[9];
        }
        ChildMain.say("reference-growth-kb=" + reference);
        check(growth - reference < 64 * 1024, "the resident size grew by " + growth + " kB from cycle 10 to cycle "
                + count + ", CPython's own interpreters by " + reference + " kB");
    }
}
