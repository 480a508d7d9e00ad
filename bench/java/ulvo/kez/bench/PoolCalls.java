package ulvo.kez.bench;

import java.util.HashMap;
import java.util.Objects;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonPool;

/**
 * The Java loops of the pool cases: each calls a function of kezbench.work
 * either on the main interpreter ({@link PythonModule#call}) or on a
 * {@link PythonPool} of as many interpreters as the round has threads
 * ({@link PythonPool.Module#call}), on the threads of
 * {@link ApiCalls#round}; and the steps of a pool's life, timed one by one.
 */
public final class PoolCalls {
    private PoolCalls() {}

    // The loops, numbered as the benchmark program numbers them, after
    // ApiCalls' own: ApiCalls' threads hand these to run(loop, calls, threads).
    static final int FIRST_LOOP = 100;
    static final int QUOTE_MAIN = 100;
    static final int QUOTE_POOL = 101;
    static final int SQUARES_MAIN = 102;
    static final int SQUARES_POOL = 103;
    static final int NOOP_MAIN = 104;
    static final int NOOP_POOL = 105;
    static final int CHECK = 106;
    static final int COUNT_FLOOR = 107;
    static final int REFERENCES_FLOOR = 108;

    static final String WORK = "kezbench.work";
    /** The pool sizes, one per round size of the cases. */
    static final int[] SIZES = {1, 2, 4, 8, 16};

    private static PythonModule main;
    private static final PythonPool.Module[] POOLED = new PythonPool.Module[ApiCalls.MOST_THREADS + 1];
    private static HashMap<String, Object> request;
    private static Integer squaresCount;
    private static double squaresSeconds;
    private static volatile Object sink;

    /** Loads the library (binding the natives) and checks that the interpreter runs. */
    public static void start() {
        NativeLibrary.load();
        if (Environment.jniInit() != 1) throw new IllegalStateException("jniInit() failed");
    }

    /**
     * Imports kezbench.work on the main interpreter, calibrates squares() to
     * take about `seconds` there, makes a pool of each size with the module
     * imported, and checks on each pool's threads that every thread has an
     * interpreter of its own (where pools are parallel) and that the pool's
     * answers are the main interpreter's.
     */
    public static void open(double seconds) throws InterruptedException {
        start();
        main = PythonModule.importModule(WORK);
        request = Inputs.quoteRequest();
        squaresCount = ((Number) main.call("calibrate", seconds)).intValue();
        squaresSeconds = ((Number) main.call("seconds_per_call", squaresCount, 200)).doubleValue();
        for (int size : SIZES) POOLED[size] = PythonPool.create(size).importModule(WORK);
        // Each check round is the first use of its pool: it binds the round's
        // threads to the pool's interpreters, one each.
        for (int size : SIZES) ApiCalls.round(CHECK, size, 1);
    }

    /** The loop count of squares() that open() found. */
    public static int squaresCount() {
        return squaresCount;
    }

    /** The seconds of one squares() call at that count, timed in Python. */
    public static double squaresSeconds() {
        return squaresSeconds;
    }

    public static boolean parallel() {
        return PythonPool.isParallel();
    }

    private static void check(int threads) {
        PythonPool.Module pooled = POOLED[threads];
        Object claimed = pooled.call("claim");
        if (PythonPool.isParallel() && !(claimed instanceof Number && ((Number) claimed).longValue() == 1))
            throw new IllegalStateException("threads of a round share an interpreter: claim() gave " + claimed);
        Object[][] pairs = {
            {main.call("quote", request), pooled.call("quote", request)},
            {main.call("squares", squaresCount), pooled.call("squares", squaresCount)},
            {main.call("noop"), pooled.call("noop")},
        };
        for (Object[] pair : pairs) {
            if (!Objects.equals(pair[0], pair[1]))
                throw new IllegalStateException("the pool gave " + pair[1] + " where the main interpreter gave " + pair[0]);
        }
        if (!(pairs[0][0] instanceof HashMap) || pairs[2][0] != null)
            throw new IllegalStateException("unexpected answers: " + pairs[0][0] + ", " + pairs[2][0]);
    }

    /** `calls` calls of the loop on the calling thread, one of a round of `threads`. */
    static void run(int loop, int calls, int threads) {
        PythonPool.Module pooled = POOLED[threads];
        Object last = null;
        switch (loop) {
            case QUOTE_MAIN:
                for (int i = 0; i < calls; i++) last = main.call("quote", request);
                break;
            case QUOTE_POOL:
                for (int i = 0; i < calls; i++) last = pooled.call("quote", request);
                break;
            case SQUARES_MAIN:
                for (int i = 0; i < calls; i++) last = main.call("squares", squaresCount);
                break;
            case SQUARES_POOL:
                for (int i = 0; i < calls; i++) last = pooled.call("squares", squaresCount);
                break;
            case NOOP_MAIN:
                for (int i = 0; i < calls; i++) last = main.call("noop");
                break;
            case NOOP_POOL:
                for (int i = 0; i < calls; i++) last = pooled.call("noop");
                break;
            case CHECK:
                check(threads);
                break;
            case COUNT_FLOOR:
                for (int i = 0; i < calls; i++) PoolFloor.count();
                break;
            case REFERENCES_FLOOR:
                // The arguments' array made per call, as a varargs call makes it.
                for (int i = 0; i < calls; i++) last = PoolFloor.globalReferences("quote", new Object[] {request});
                break;
            default:
                throw new IllegalArgumentException("no loop " + loop);
        }
        sink = last;
    }

    // --- a pool's life, step by step --------------------------------------

    private static PythonPool made;

    /** Makes a pool of `size` interpreters; the nanoseconds it took. */
    public static long make(int size) {
        long start = System.nanoTime();
        made = PythonPool.create(size);
        return System.nanoTime() - start;
    }

    /** Imports kezbench.work into that pool; the nanoseconds it took. */
    public static long importWork() {
        long start = System.nanoTime();
        made.importModule(WORK);
        return System.nanoTime() - start;
    }

    /** Closes that pool; the nanoseconds it took. */
    public static long closePool() {
        long start = System.nanoTime();
        made.close();
        made = null;
        return System.nanoTime() - start;
    }
}
