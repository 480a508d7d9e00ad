package ulvo.kez.test;

import static ulvo.kez.test.ChildMain.say;
import static ulvo.kez.test.ChildMain.start;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import ulvo.kez.model.common.Environment;

/**
 * The child JVM's side of LoadTest and StartStopCyclesTest: many threads making
 * whole uses of the interpreter, and many start-up / shut-down cycles. Each
 * scenario prints its findings as key=value lines on stdout; a failed step
 * throws (exit 1), and a step that does not end in time prints every Java
 * thread's stack and halts the JVM (exit 2), before the parent's own limit.
 */
public final class LoadMain {
    static final int THREADS = 16;
    static final int REQUESTS_PER_THREAD = 2000;
    static final int FRESH_THREAD_WAVES = 16;
    static final int POOL_THREADS = 8;
    static final int POOL_RESTARTS = 6;
    static final int POOL_USES_PER_ROUND = 20;
    static final int CYCLES = 100;
    /** How long any one step may take; the parent gives the whole child more. */
    static final long STEP_LIMIT_SECONDS = 50;

    private static final String MODULE = "kezfix.reply";

    private LoadMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        switch (args[0]) {
            case "threads":
                threads();
                break;
            case "fresh-threads":
                freshThreads();
                break;
            case "pool-restart":
                poolRestart();
                break;
            case "cycles":
                cycles(Arrays.asList(EXTENSION_USES));
                break;
            case "cycles-retaining-modules": {
                List<String[]> uses = new ArrayList<>(Arrays.asList(EXTENSION_USES));
                uses.addAll(Arrays.asList(RETAINING_EXTENSION_USES));
                cycles(uses);
                break;
            }
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        System.out.flush();
    }

    private static void stop() {
        int released = Environment.jniRelease();
        if (released != 0) throw new IllegalStateException("jniRelease gave " + released);
    }

    // ---- one use and its expected reply

    /** A request that differs from every other (thread, number) pair in every field. */
    static Map<String, Object> request(int thread, int number) {
        Map<String, Object> request = new HashMap<>();
        request.put("thread", thread);
        request.put("request", number);
        request.put("label", label(thread, number));
        request.put("x", thread + number / 1024.0);
        request.put("row", new double[] {thread, number, (double) thread * number});
        request.put("flag", (thread + number) % 2 == 0);
        return request;
    }

    private static String label(int thread, int number) {
        return "t" + thread + "-r" + number + "-\u00e9\ud83d\ude00";
    }

    /** What kezfix.reply.reply gives for that request, as the map conversion delivers it. */
    static Map<String, Object> expectedReply(int thread, int number) {
        Map<String, Object> origin = new HashMap<>();
        origin.put("thread", (long) thread);
        origin.put("request", (long) number);
        Map<String, Object> reply = new HashMap<>();
        reply.put("id", thread * 100000L + number);
        // Reversed by code point, as Python reverses a str.
        reply.put("label", new StringBuilder(label(thread, number)).reverse().toString());
        reply.put("twice", (thread + number / 1024.0) * 2.0);
        reply.put("row", new Double[] {thread + 0.5, number + 0.5, (double) thread * number + 0.5});
        reply.put("flag", (thread + number) % 2 != 0);
        reply.put("origin", origin);
        return reply;
    }

    /** The same value with arrays as lists, so that equals compares their elements. */
    private static Object comparable(Object value) {
        if (value instanceof Object[]) {
            List<Object> elements = new ArrayList<>();
            for (Object element : (Object[]) value) elements.add(comparable(element));
            return elements;
        }
        if (value instanceof Map) {
            Map<Object, Object> entries = new HashMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet())
                entries.put(entry.getKey(), comparable(entry.getValue()));
            return entries;
        }
        return value;
    }

    private static String describe(Object value) {
        return value instanceof Object[] ? Arrays.deepToString((Object[]) value) : String.valueOf(comparable(value));
    }

    /** One whole use for (thread, number), its reply checked against the expected one. */
    static void useAndCheck(int thread, int number) {
        Object reply = Native.use(MODULE, "reply", request(thread, number));
        Map<String, Object> expected = expectedReply(thread, number);
        if (!comparable(expected).equals(comparable(reply))) {
            throw new AssertionError("thread " + thread + " request " + number + ": expected " + describe(expected)
                    + " but the reply was " + describe(reply));
        }
    }

    // ---- waiting with a limit

    /** Prints every Java thread's stack and ends the JVM: a step hung. */
    private static void hung(String what) {
        StringBuilder dump = new StringBuilder("hung: " + what + "\n");
        for (Map.Entry<Thread, StackTraceElement[]> entry : Thread.getAllStackTraces().entrySet()) {
            dump.append("thread ").append(entry.getKey().getName()).append(" (")
                    .append(entry.getKey().getState()).append(")\n");
            for (StackTraceElement frame : entry.getValue()) dump.append("    at ").append(frame).append('\n');
        }
        System.out.print(dump);
        System.out.flush();
        Runtime.getRuntime().halt(2);
    }

    private static void joinAll(List<Thread> threads, String what) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(STEP_LIMIT_SECONDS);
        for (Thread thread : threads) {
            thread.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
            if (thread.isAlive()) hung(what + " (" + thread.getName() + " still running)");
        }
    }

    private static <T> T await(Future<T> future, String what) throws Exception {
        try {
            return future.get(STEP_LIMIT_SECONDS, TimeUnit.SECONDS);
        } catch (java.util.concurrent.TimeoutException e) {
            hung(what);
            throw e;
        } catch (java.util.concurrent.ExecutionException e) {
            throw new IllegalStateException(what + " failed", e.getCause());
        }
    }

    /** Rethrows the first failure recorded by worker threads, the others as suppressed. */
    private static void throwFirst(List<Throwable> failures) {
        synchronized (failures) {
            if (failures.isEmpty()) return;
            AssertionError error = new AssertionError(failures.size() + " thread(s) failed", failures.get(0));
            for (Throwable other : failures.subList(1, Math.min(failures.size(), 5))) error.addSuppressed(other);
            throw error;
        }
    }

    // ---- scenarios

    /**
     * THREADS threads, started together, each make REQUESTS_PER_THREAD whole
     * uses with requests of their own.
     */
    private static void threads() throws Exception {
        start();
        int statesBefore = Native.threadStateCount();
        CountDownLatch go = new CountDownLatch(1);
        List<Throwable> failures = new ArrayList<>();
        AtomicInteger checked = new AtomicInteger();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < THREADS; t++) {
            int thread = t;
            workers.add(new Thread(() -> {
                try {
                    go.await();
                    for (int number = 0; number < REQUESTS_PER_THREAD; number++) {
                        useAndCheck(thread, number);
                        checked.incrementAndGet();
                    }
                } catch (Throwable e) {
                    synchronized (failures) {
                        failures.add(e);
                    }
                }
            }, "worker-" + t));
        }
        for (Thread worker : workers) worker.start();
        go.countDown();
        joinAll(workers, "the worker threads");
        throwFirst(failures);

        say("uses=" + THREADS + "x" + REQUESTS_PER_THREAD);
        say("checked=" + checked.get());
        // Every request reached Python exactly once, under its own thread's number.
        say("calls-per-thread=" + Native.run(
                "import kezfix.reply as m\nresult = sorted(set(m.calls.values())) if sorted(m.calls) == list(range("
                        + THREADS + ")) else m.calls"));
        // Each worker's thread state went with its last release.
        say("states-left=" + (Native.threadStateCount() - statesBefore));
        stop();
        say("released");
    }

    /**
     * Waves of THREADS threads that never called Python before, each making one
     * use and ending; the waves' threads run at the same time.
     */
    private static void freshThreads() throws Exception {
        start();
        int statesBefore = Native.threadStateCount();
        List<Throwable> failures = new ArrayList<>();
        AtomicInteger checked = new AtomicInteger();
        for (int wave = 0; wave < FRESH_THREAD_WAVES; wave++) {
            CountDownLatch go = new CountDownLatch(1);
            List<Thread> fresh = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                int thread = wave * THREADS + t;
                int number = wave;
                fresh.add(new Thread(() -> {
                    try {
                        go.await();
                        useAndCheck(thread, number);
                        checked.incrementAndGet();
                    } catch (Throwable e) {
                        synchronized (failures) {
                            failures.add(e);
                        }
                    }
                }, "fresh-" + thread));
            }
            for (Thread thread : fresh) thread.start();
            go.countDown();
            joinAll(fresh, "fresh threads of wave " + wave);
            throwFirst(failures);
        }
        say("fresh-threads=" + FRESH_THREAD_WAVES * THREADS);
        say("checked=" + checked.get());
        say("states-left=" + (Native.threadStateCount() - statesBefore));
        stop();
        say("released");
    }

    /**
     * One round on a pool: every pool thread (held together by a barrier, so
     * each task runs on a thread of its own) makes POOL_USES_PER_ROUND uses.
     * Gives the threads that ran the round.
     */
    private static Set<Thread> poolRound(ExecutorService pool, int round) throws Exception {
        CyclicBarrier together = new CyclicBarrier(POOL_THREADS);
        List<Future<Thread>> tasks = new ArrayList<>();
        for (int t = 0; t < POOL_THREADS; t++) {
            int thread = t;
            tasks.add(pool.submit(() -> {
                together.await(STEP_LIMIT_SECONDS, TimeUnit.SECONDS);
                for (int k = 0; k < POOL_USES_PER_ROUND; k++) useAndCheck(thread, round * POOL_USES_PER_ROUND + k);
                return Thread.currentThread();
            }));
        }
        Set<Thread> ran = new LinkedHashSet<>();
        for (Future<Thread> task : tasks) ran.add(await(task, "a pool round"));
        return ran;
    }

    private static <T> T onPool(ExecutorService pool, Callable<T> step, String what) throws Exception {
        return await(pool.submit(step), what);
    }

    /**
     * A pool whose threads make uses, then the interpreter stops and starts
     * again, POOL_RESTARTS times, while the pool lives. Start-up and shut-down
     * alternate between a pool thread and the main thread, so that pool threads
     * meet the new interpreter after holding a thread state across the
     * shut-down: the one that started the old interpreter kept the state
     * start-up left it, and the one that stopped it the state it took to stop.
     */
    private static void poolRestart() throws Exception {
        AtomicInteger created = new AtomicInteger();
        ExecutorService pool = Executors.newFixedThreadPool(POOL_THREADS, task -> {
            Thread thread = new Thread(task, "pool-" + created.getAndIncrement());
            thread.setDaemon(true);
            return thread;
        });
        Set<Thread> firstThreads = null;
        int round = 0;
        for (int restart = 0; restart <= POOL_RESTARTS; restart++) {
            boolean poolStarts = restart % 2 == 0;
            if (poolStarts) {
                onPool(pool, () -> {
                    start();
                    return null;
                }, "start-up on the pool");
            } else {
                start();
            }
            int statesBefore = Native.threadStateCount();
            for (int r = 0; r < 2; r++, round++) {
                Set<Thread> ran = poolRound(pool, round);
                if (ran.size() != POOL_THREADS) throw new AssertionError("round " + round + " ran on " + ran);
                if (firstThreads == null) firstThreads = ran;
                if (!ran.equals(firstThreads))
                    throw new AssertionError("round " + round + " ran on " + ran + ", the first on " + firstThreads);
            }
            int statesLeft = Native.threadStateCount() - statesBefore;
            if (statesLeft != 0) throw new AssertionError("the pool left " + statesLeft + " thread state(s)");
            if (poolStarts) {
                stop();
            } else {
                onPool(pool, () -> {
                    stop();
                    return null;
                }, "shut-down on the pool");
            }
            if (Environment.jniIsInit() != 0) throw new AssertionError("still running after shut-down");
        }
        say("restarts=" + POOL_RESTARTS);
        say("rounds=" + round);
        say("pool-threads-created=" + created.get());
        pool.shutdown();
        if (!pool.awaitTermination(STEP_LIMIT_SECONDS, TimeUnit.SECONDS)) hung("the pool's shut-down");
        say("done");
    }

    // ---- start-up / shut-down cycles

    /**
     * Extension modules that a new interpreter initialises afresh without
     * keeping anything of the old one: imported in every cycle, each with code
     * that uses it, the text that code gives, and where the module comes from.
     */
    private static final String[][] EXTENSION_USES = {
        {"_json", "json.dumps({'a': [1, 2.5]})", "{\"a\": [1, 2.5]}", "shared object"},
        {"_struct", "struct.pack('<i', 7).hex()", "07000000", "built in"},
        {"math", "math.sqrt(2.25)", "1.5", "built in"},
        {"_hashlib", "hashlib.sha256(b'kez').hexdigest()[:8]", "%sha256%", "shared object"},
        {"_queue", "(lambda q: (q.put(3), q.get())[1])(queue.SimpleQueue())", "3", "shared object"},
        {"_contextvars", "contextvars.ContextVar('v', default=4).get()", "4", "shared object"},
        {"array", "sum(array.array('d', [0.5, 1]))", "1.5", "built in"},
    };

    /**
     * Extension modules whose C code keeps objects of the interpreter that
     * imported them in static variables, which the next interpreter's import
     * overwrites without releasing: each start-up leaves about 0.5 MB
     * (_decimal) and 0.25 MB (ctypes) behind, with or without this library.
     */
    private static final String[][] RETAINING_EXTENSION_USES = {
        {"_decimal", "decimal.Decimal(1) / decimal.Decimal(8)", "0.125", "shared object"},
        {"_ctypes", "ctypes.c_int(41).value + 1", "42", "shared object"},
    };

    /** The Python package that wraps each module, by the module's name. */
    private static String packageOf(String module) {
        switch (module) {
            case "_json": return "json";
            case "_struct": return "struct";
            case "_hashlib": return "hashlib";
            case "_queue": return "queue";
            case "_contextvars": return "contextvars";
            case "_decimal": return "decimal";
            case "_ctypes": return "ctypes";
            default: return module;
        }
    }

    /**
     * The Python code that uses every module of `uses` and binds `result` to
     * what each use gives, and that text ([0]: the code, [1]: the text). The
     * modules marked "shared object" must have come through the dynamic
     * loader unless this CPython builds them into libpython (Debian builds
     * the others in, and Debian 13 _json too).
     */
    private static String[] extensionCode(List<String[]> uses) throws Exception {
        StringBuilder code = new StringBuilder("import sys\nresults = []\n");
        StringBuilder expected = new StringBuilder();
        for (String[] use : uses) {
            String module = use[0];
            code.append("import ").append(packageOf(module)).append('\n');
            code.append("results.append(str(").append(use[1]).append("))\n");
            boolean sharedObject = use[3].equals("shared object");
            if (sharedObject) {
                code.append("results.append(str('").append(module).append("' in sys.builtin_module_names or ")
                        .append("sys.modules['").append(module).append("'].__file__.endswith('.so')))\n");
            }
            expected.append(use[2].replace("%sha256%", sha256Prefix("kez"))).append(' ');
            if (sharedObject) expected.append("True ");
        }
        code.append("result = ' '.join(results) + ' '\n");
        return new String[] {code.toString(), expected.toString()};
    }

    /**
     * Imports every module of `uses` through create_py_module, runs each one's
     * code (see extensionCode) and checks what it gives.
     */
    private static void importAndUseExtensions(List<String[]> uses) throws Exception {
        for (String[] use : uses) {
            if (!Native.importModule(use[0])) throw new IllegalStateException(use[0] + " did not import");
        }
        if (!Native.importModule("kezfix.sub.leaf")) throw new IllegalStateException("kezfix.sub.leaf did not import");
        String[] code = extensionCode(uses);
        String result = Native.run(code[0]);
        if (!code[1].equals(result))
            throw new AssertionError("expected [" + code[1] + "] but got [" + result + "]");
    }

    /**
     * The Python code of one bare cycle (Native.bareCycle) that does in Python
     * what a cycle of the library does, without it: the start-up's four
     * statements, run again before every import as create_py_module runs
     * them, the imports of `uses` and of the fixture modules, the uses of the
     * extension modules, and the replies to the two requests of cycle
     * `number`. Its `result` is the extension modules' text, "|" and
     * sys.prefix.
     */
    private static String bareCycleCode(List<String[]> uses, int number) throws Exception {
        StringBuilder modules = new StringBuilder();
        for (String[] use : uses) modules.append('\'').append(use[0]).append("', ");
        return "import importlib\n"
                + "start_up = ('import sys', 'import os', \"sdk_path = os.getenv('KEZ_PKGS')\",\n"
                + "            'sys.path.append(sdk_path)')\n"
                + "def create(name):\n"
                + "    for statement in start_up:\n"
                + "        exec(statement, globals())\n"
                + "    return importlib.import_module(name) if name else None\n"
                + "create(None)\n"
                + "for name in (" + modules + "'kezfix.sub.leaf'):\n"
                + "    create(name)\n"
                + extensionCode(uses)[0]
                + "n = " + number + "\n"
                + "for thread in (0, 1):\n"
                + "    request = {'thread': thread, 'request': n, 'label': 't%d-r%d-\\u00e9\\U0001F600' % (thread, n),\n"
                + "               'x': thread + n / 1024.0, 'row': [float(thread), float(n), float(thread * n)],\n"
                + "               'flag': (thread + n) % 2 == 0}\n"
                + "    assert create('kezfix.reply').reply(request)['id'] == thread * 100000 + n\n"
                + "result += '|' + sys.prefix\n";
    }

    private static long residentKilobytes() throws IOException {
        Native.trimFreeMemory();
        for (String line : Files.readAllLines(Path.of("/proc/self/status"), StandardCharsets.UTF_8)) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.substring(6).trim().split("\\s+")[0]);
        }
        throw new IllegalStateException("no VmRSS line in /proc/self/status");
    }

    /** The minor and micro number of the libpython in this process: {12, 1} for 3.12.1. */
    private static int[] pythonMinorAndMicro() {
        String[] version = Native.pythonVersion().split("\\.");
        return new int[] {Integer.parseInt(version[1]), Integer.parseInt(version[2].replaceAll("[^0-9].*", ""))};
    }

    /**
     * Why the cycles leave _hashlib out on this CPython, or null. From CPython
     * 3.12.0 to 3.12.4 a keyword parser of an extension module keeps its
     * "initialised" flag when shut-down clears its keyword names
     * (gh-122334, fixed in 3.12.5): after a restart, its first call with
     * keywords reads the cleared names and crashes. hashlib makes such a call
     * on import, so the second start-up that imports it crashes, with or
     * without this library.
     */
    static String hashlibRestartFault() {
        int[] version = pythonMinorAndMicro();
        if (version[0] != 12 || version[1] > 4) return null;
        return "CPython 3.12.0 to 3.12.4 (here " + Native.pythonVersion() + ") crash in the first keyword call of an"
                + " extension module after a restart (gh-122334, fixed in 3.12.5); hashlib makes one on import,"
                + " so the cycles left _hashlib out";
    }

    /**
     * Why the cycles cannot import _decimal and ctypes on this CPython, or
     * null. Every CPython 3.12 corrupts its heap when a new interpreter
     * imports _decimal or ctypes after a shut-down (glibc then aborts on a
     * double or invalid free; gh-116467, fixed in 3.13 only), with or without
     * this library.
     */
    static String retainingModulesRestartFault() {
        if (pythonMinorAndMicro()[0] != 12) return null;
        return "CPython 3.12 (here " + Native.pythonVersion() + ") corrupts its heap when _decimal or ctypes is"
                + " imported again after a restart (gh-116467, fixed in 3.13 only)";
    }

    /**
     * CYCLES start-up / use / shut-down cycles, then CYCLES bare cycles
     * (Native.bareCycle) that do the same work with the interpreter alone.
     * Two long-lived threads take turns: in a cycle of the library the one
     * that starts it imports and uses the extension modules and makes a
     * whole use, the other makes a whole use and stops the interpreter; a
     * bare cycle runs on one of them. Prints the resident size before the
     * first start-up, while the first interpreter runs, after the first and
     * the last cycle of each kind, and every ten cycles.
     */
    private static void cycles(List<String[]> allUses) throws Exception {
        String fault = hashlibRestartFault();
        List<String[]> uses = new ArrayList<>();
        for (String[] use : allUses) {
            if (fault == null || !use[0].equals("_hashlib")) uses.add(use);
        }
        if (fault != null) say("left-out=" + fault);
        ExecutorService[] sides = new ExecutorService[2];
        for (int i = 0; i < 2; i++) {
            String name = "side-" + i;
            sides[i] = Executors.newSingleThreadExecutor(task -> {
                Thread thread = new Thread(task, name);
                thread.setDaemon(true);
                return thread;
            });
        }
        String[] prefix = new String[1];
        say("rss-before-start-kb=" + residentKilobytes());
        for (int cycle = 0; cycle < CYCLES; cycle++) {
            int number = cycle;
            ExecutorService starter = sides[cycle % 2];
            ExecutorService stopper = sides[(cycle + 1) % 2];
            await(starter.submit(() -> {
                start();
                importAndUseExtensions(uses);
                useAndCheck(0, number);
                if (number == 0) prefix[0] = Native.run("import sys\nresult = sys.prefix");
                return null;
            }), "cycle " + cycle + ": start-up and use");
            if (cycle == 0) say("rss-running-kb=" + residentKilobytes());
            await(stopper.submit(() -> {
                useAndCheck(1, number);
                stop();
                return null;
            }), "cycle " + cycle + ": use and shut-down");
            if (Environment.jniIsInit() != 0) throw new AssertionError("still running after cycle " + cycle);
            if (cycle == 0) say("rss-after-first-kb=" + residentKilobytes());
            if (cycle % 10 == 9) say("rss-after-cycle-" + (cycle + 1) + "-kb=" + residentKilobytes());
        }
        say("cycles=" + CYCLES);
        say("rss-after-last-kb=" + residentKilobytes());

        // The same interpreter with the same standard library, without the library.
        String expected = extensionCode(uses)[1] + "|" + prefix[0];
        for (int cycle = 0; cycle < CYCLES; cycle++) {
            String code = bareCycleCode(uses, cycle);
            String result = await(sides[cycle % 2].submit(() -> Native.bareCycle(code)), "bare cycle " + cycle);
            if (!expected.equals(result))
                throw new AssertionError("bare cycle " + cycle + ": expected [" + expected + "] but got [" + result + "]");
            if (cycle == 0) say("bare-rss-after-first-kb=" + residentKilobytes());
            if (cycle % 10 == 9) say("bare-rss-after-cycle-" + (cycle + 1) + "-kb=" + residentKilobytes());
        }
        say("bare-cycles=" + CYCLES);
        say("bare-rss-after-last-kb=" + residentKilobytes());
        for (ExecutorService side : sides) side.shutdown();
    }

    private static String sha256Prefix(String text) throws Exception {
        byte[] digest = java.security.MessageDigest.getInstance("SHA-256").digest(text.getBytes(StandardCharsets.UTF_8));
        StringBuilder hex = new StringBuilder();
        for (int i = 0; i < 4; i++) hex.append(String.format("%02x", digest[i]));
        return hex.toString();
    }
}
