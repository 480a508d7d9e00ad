package ulvo.kez.bench;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.util.Arrays;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.SynchronousQueue;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonCallback;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonObject;

/**
 * The Java loops of the Java API cases: each calls either
 * {@link PythonModule#call} or the hand-written floor of the same use
 * ({@link ApiFloor}) many times, on the calling thread ({@link #run}) or on
 * several Java platform threads at once ({@link #round}), and reports the
 * nanoseconds it took.
 */
public final class ApiCalls {
    private ApiCalls() {}

    // The loops, numbered as the benchmark program numbers them.
    static final int QUOTE_API = 0;
    static final int QUOTE_FLOOR = 1;
    static final int QUOTE_FLOOR_TIMED = 2;
    static final int MATRIX_API = 3;
    static final int MATRIX_FLOOR = 4;
    static final int FLOATS_API = 5;
    static final int FLOATS_FLOOR = 6;
    static final int PREDICT_METHOD = 7;
    static final int PREDICT_CALL = 8;
    static final int PREDICT_FLOOR = 9;
    static final int ROUND_TRIP_API = 10;
    static final int ROUND_TRIP_PLAIN = 11;
    static final int ROUND_TRIP_FLOOR = 12;
    static final int ARRAY_ROUND_TRIP = 13;
    static final int ARRAY_COPY_INTO = 14;
    static final int LISTS_ROUND_TRIP = 15;
    static final int TWO_COPIES = 16;
    static final int SHARED_LARGE = 17;
    static final int SHARED_SMALL = 18;
    static final int PLAIN_SMALL = 19;
    static final int ARRAY_IN = 20;
    static final int ARRAY_OUT = 21;
    static final int ONE_COPY = 22;

    /** The most threads that a round runs on. */
    static final int MOST_THREADS = 16;

    private static PythonModule module;
    private static HashMap<String, Object> request;
    private static double[][] matrix;
    // A kezbench.api.Model, kept as a handle, and the keyword arguments of
    // its predict: the same boxes that the positional call passes.
    private static PythonObject model;
    private static final Double SCALE = 1.25;
    private static final Double OFFSET = 0.5;
    private static Map<String, Object> keywords;
    // The callback of the round trip, and its argument.
    private static final PythonCallback DOUBLER = arguments -> (Double) arguments[0] * 2.0;
    private static final Double X = 2.0;
    // The numpy cases: the matrix's elements as one double[] (what comes
    // back), a double[] of that size made once for copyInto, direct buffers
    // of 8 MB and 8 KB, and the one-element argument of the plain call.
    private static double[] flatMatrix;
    private static double[] copied;
    private static DoubleBuffer large;
    private static DoubleBuffer small;
    private static final double[] ONE = {1.0};
    // The last result of each loop, so that none of its work is unused.
    private static volatile Object sink;

    /**
     * Loads the library (binding PythonModule's natives), checks that the
     * interpreter runs, imports the module and makes the inputs.
     */
    public static void open(String moduleName) {
        NativeLibrary.load();
        if (Environment.jniInit() != 1) throw new IllegalStateException("jniInit() failed");
        module = PythonModule.importModule(moduleName);
        request = Inputs.quoteRequest();
        matrix = Inputs.matrix(1000, 1000);
        model = module.callForHandle("Model", null);
        keywords = new HashMap<>();
        keywords.put("scale", SCALE);
        keywords.put("offset", OFFSET);
        flatMatrix = new double[1000 * 1000];
        for (int i = 0; i < matrix.length; i++) System.arraycopy(matrix[i], 0, flatMatrix, i * 1000, 1000);
        copied = new double[flatMatrix.length];
        large = directDoubles(flatMatrix.length);
        small = directDoubles(1000);
    }

    private static DoubleBuffer directDoubles(int count) {
        DoubleBuffer buffer = ByteBuffer.allocateDirect(count * Double.BYTES).order(ByteOrder.nativeOrder()).asDoubleBuffer();
        for (int i = 0; i < count; i++) buffer.put(i, i * 0.25);
        return buffer;
    }

    /**
     * Why the numpy cases cannot run: the message of the library's
     * IllegalStateException when numpy cannot be imported; null when it can.
     */
    public static String numpyMissing() {
        try {
            module.call("first_extent", PythonArray.of(ONE));
            return null;
        } catch (IllegalStateException e) {
            String message = String.valueOf(e.getMessage());
            if (message.startsWith("numpy cannot be imported")) return message;
            throw e;
        }
    }

    /** Checks what each loop of the numpy cases gives; throws when one is wrong. */
    public static void checkArrays() {
        Object array = once(ARRAY_ROUND_TRIP);
        if (!(array instanceof PythonArray)) throw wrong("the array round trip", array);
        PythonArray result = (PythonArray) array;
        if (!result.dtype().equals("float64") || !Arrays.equals(result.shape(), new int[] {1000, 1000})
                || !Arrays.equals(result.doubles(), flatMatrix))
            throw wrong("the array round trip", result);
        Arrays.fill(copied, Double.NaN);
        if (!Arrays.equals((double[]) once(ARRAY_COPY_INTO), flatMatrix))
            throw wrong("copyInto", "other elements");
        expectLength(ARRAY_IN, 1000);
        module.call("keep", PythonArray.of(matrix));
        Object kept = once(ARRAY_OUT);
        if (!(kept instanceof PythonArray) || !Arrays.equals(((PythonArray) kept).doubles(), flatMatrix))
            throw wrong("the kept array", kept);
        Object lists = once(LISTS_ROUND_TRIP);
        if (!(lists instanceof Double[][]) || !Arrays.deepEquals(boxed(matrix), (Double[][]) lists))
            throw wrong("the list round trip", lists);
        expectLength(SHARED_LARGE, 1000);
        expectLength(SHARED_SMALL, 10);
        expectLength(PLAIN_SMALL, 1);
    }

    private static void expectLength(int loop, long expected) {
        Object length = once(loop);
        if (!(length instanceof Number) || ((Number) length).longValue() != expected)
            throw wrong("loop " + loop + ", expected " + expected, length);
    }

    private static Double[][] boxed(double[][] rows) {
        Double[][] out = new Double[rows.length][];
        for (int i = 0; i < rows.length; i++) out[i] = Arrays.stream(rows[i]).boxed().toArray(Double[]::new);
        return out;
    }

    private static IllegalStateException wrong(String what, Object got) {
        return new IllegalStateException(what + " gave " + got);
    }

    /** One call of the loop's side, and its result. */
    public static Object once(int loop) {
        switch (loop) {
            case QUOTE_API:
                return module.call("quote", request);
            case QUOTE_FLOOR:
                return ApiFloor.quote(request);
            case QUOTE_FLOOR_TIMED:
                return ApiFloor.quoteTimed(request);
            case MATRIX_API:
                return module.call("take_matrix", (Object) matrix);
            case MATRIX_FLOOR:
                ApiFloor.takeMatrix(matrix);
                return null;
            case FLOATS_API:
                return module.call("floats");
            case FLOATS_FLOOR:
                return ApiFloor.floats();
            case PREDICT_METHOD:
                return model.callWithKeywords("predict", keywords, request);
            case PREDICT_CALL:
                return module.call("predict", request, SCALE, OFFSET);
            case PREDICT_FLOOR:
                return ApiFloor.predict(request, SCALE, OFFSET);
            case ROUND_TRIP_API:
                return module.call("round_trip", DOUBLER, X);
            case ROUND_TRIP_PLAIN:
                return module.call("round_trip", null, X);
            case ROUND_TRIP_FLOOR:
                return ApiFloor.roundTrip(DOUBLER, X);
            case ARRAY_ROUND_TRIP:
                return module.call("same", PythonArray.of(matrix));
            case ARRAY_COPY_INTO:
                try (PythonObject result = module.callForHandle("same", null, PythonArray.of(matrix))) {
                    result.copyInto(copied);
                }
                return copied;
            case LISTS_ROUND_TRIP:
                return module.call("same", (Object) matrix);
            case TWO_COPIES:
                ApiFloor.copyTwice();
                return null;
            case SHARED_LARGE:
                return module.call("first_extent", PythonArray.shared(large, 1000, 1000));
            case SHARED_SMALL:
                return module.call("first_extent", PythonArray.shared(small, 10, 100));
            case PLAIN_SMALL:
                return module.call("first_extent", (Object) ONE);
            case ARRAY_IN:
                return module.call("first_extent", PythonArray.of(matrix));
            case ARRAY_OUT:
                return module.call("kept");
            case ONE_COPY:
                ApiFloor.copyOnce();
                return null;
            default:
                throw new IllegalArgumentException("no loop " + loop);
        }
    }

    /** `calls` calls of the loop on the calling thread; the nanoseconds they took. */
    public static long run(int loop, int calls) {
        long start = System.nanoTime();
        switch (loop) {
            case QUOTE_API:
                quoteApi(calls);
                break;
            case QUOTE_FLOOR:
                quoteFloor(calls);
                break;
            case QUOTE_FLOOR_TIMED:
                quoteFloorTimed(calls);
                break;
            case MATRIX_API:
                matrixApi(calls);
                break;
            case MATRIX_FLOOR:
                matrixFloor(calls);
                break;
            case FLOATS_API:
                floatsApi(calls);
                break;
            case FLOATS_FLOOR:
                floatsFloor(calls);
                break;
            case PREDICT_METHOD:
                predictMethod(calls);
                break;
            case PREDICT_CALL:
                predictCall(calls);
                break;
            case PREDICT_FLOOR:
                predictFloor(calls);
                break;
            case ROUND_TRIP_API:
                roundTripApi(calls);
                break;
            case ROUND_TRIP_PLAIN:
                roundTripPlain(calls);
                break;
            case ROUND_TRIP_FLOOR:
                roundTripFloor(calls);
                break;
            case ARRAY_ROUND_TRIP:
                arrayRoundTrip(calls);
                break;
            case ARRAY_COPY_INTO:
                arrayCopyInto(calls);
                break;
            case LISTS_ROUND_TRIP:
                listsRoundTrip(calls);
                break;
            case TWO_COPIES:
                twoCopies(calls);
                break;
            case SHARED_LARGE:
                sharedLarge(calls);
                break;
            case SHARED_SMALL:
                sharedSmall(calls);
                break;
            case PLAIN_SMALL:
                plainSmall(calls);
                break;
            case ARRAY_IN:
                arrayIn(calls);
                break;
            case ARRAY_OUT:
                arrayOut(calls);
                break;
            case ONE_COPY:
                oneCopy(calls);
                break;
            default:
                throw new IllegalArgumentException("no loop " + loop);
        }
        return System.nanoTime() - start;
    }

    // One method per loop, so that each is compiled with its own call site.
    private static void quoteApi(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("quote", request);
        sink = last;
    }

    private static void quoteFloor(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = ApiFloor.quote(request);
        sink = last;
    }

    private static void quoteFloorTimed(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = ApiFloor.quoteTimed(request);
        sink = last;
    }

    private static void matrixApi(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("take_matrix", (Object) matrix);
        sink = last;
    }

    private static void matrixFloor(int calls) {
        for (int i = 0; i < calls; i++) ApiFloor.takeMatrix(matrix);
    }

    private static void floatsApi(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("floats");
        sink = last;
    }

    private static void floatsFloor(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = ApiFloor.floats();
        sink = last;
    }

    private static void predictMethod(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = model.callWithKeywords("predict", keywords, request);
        sink = last;
    }

    private static void predictCall(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("predict", request, SCALE, OFFSET);
        sink = last;
    }

    private static void predictFloor(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = ApiFloor.predict(request, SCALE, OFFSET);
        sink = last;
    }

    private static void roundTripApi(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("round_trip", DOUBLER, X);
        sink = last;
    }

    private static void roundTripPlain(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("round_trip", null, X);
        sink = last;
    }

    private static void roundTripFloor(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = ApiFloor.roundTrip(DOUBLER, X);
        sink = last;
    }

    private static void arrayRoundTrip(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("same", PythonArray.of(matrix));
        sink = last;
    }

    private static void arrayCopyInto(int calls) {
        long written = 0;
        for (int i = 0; i < calls; i++) {
            try (PythonObject result = module.callForHandle("same", null, PythonArray.of(matrix))) {
                written += result.copyInto(copied);
            }
        }
        sink = written;
    }

    private static void listsRoundTrip(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("same", (Object) matrix);
        sink = last;
    }

    private static void twoCopies(int calls) {
        for (int i = 0; i < calls; i++) ApiFloor.copyTwice();
    }

    private static void sharedLarge(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("first_extent", PythonArray.shared(large, 1000, 1000));
        sink = last;
    }

    private static void sharedSmall(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("first_extent", PythonArray.shared(small, 10, 100));
        sink = last;
    }

    private static void plainSmall(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("first_extent", (Object) ONE);
        sink = last;
    }

    private static void arrayIn(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("first_extent", PythonArray.of(matrix));
        sink = last;
    }

    private static void arrayOut(int calls) {
        Object last = null;
        for (int i = 0; i < calls; i++) last = module.call("kept");
        sink = last;
    }

    private static void oneCopy(int calls) {
        for (int i = 0; i < calls; i++) ApiFloor.copyOnce();
    }

    // --- rounds on several threads ---------------------------------------

    /** What the threads of one round do, and when each finished. */
    private static final class Round {
        final int loop;
        final int calls;
        final CountDownLatch ready;
        final CountDownLatch start = new CountDownLatch(1);
        final CountDownLatch done;
        final long[] ends;
        volatile Throwable failure;

        Round(int loop, int calls, int threads) {
            this.loop = loop;
            this.calls = calls;
            ready = new CountDownLatch(threads);
            done = new CountDownLatch(threads);
            ends = new long[threads];
        }
    }

    /** A platform thread that runs its part of each round it is handed. */
    private static final class Worker extends Thread {
        private final int index;
        private final SynchronousQueue<Round> rounds = new SynchronousQueue<>();

        Worker(int index) {
            super("kezpy-bench-api-" + index);
            this.index = index;
            setDaemon(true);
        }

        @Override
        public void run() {
            for (;;) {
                Round round;
                try {
                    round = rounds.take();
                    round.ready.countDown();
                    round.start.await();
                } catch (InterruptedException e) {
                    return;
                }
                try {
                    if (round.loop >= PoolCalls.FIRST_LOOP) {
                        PoolCalls.run(round.loop, round.calls, round.ends.length);
                    } else {
                        ApiCalls.run(round.loop, round.calls);
                    }
                } catch (Throwable e) {
                    round.failure = e;
                }
                round.ends[index] = System.nanoTime();
                round.done.countDown();
            }
        }
    }

    // Started at the first round and kept to the end of the process: each
    // keeps its Python thread state between rounds.
    private static final Worker[] WORKERS = new Worker[MOST_THREADS];

    /**
     * `callsPerThread` calls of the loop on each of `threads` threads at once;
     * the nanoseconds from the start signal, given once every thread waits
     * for it, to the end of the last thread's calls. Loops numbered from
     * {@link PoolCalls#FIRST_LOOP} are PoolCalls'.
     */
    public static long round(int loop, int threads, int callsPerThread) throws InterruptedException {
        if (threads < 1 || threads > MOST_THREADS)
            throw new IllegalArgumentException("threads: " + threads);
        Round round = new Round(loop, callsPerThread, threads);
        for (int i = 0; i < threads; i++) {
            if (WORKERS[i] == null) {
                WORKERS[i] = new Worker(i);
                WORKERS[i].start();
            }
            WORKERS[i].rounds.put(round);
        }
        round.ready.await();
        long start = System.nanoTime();
        round.start.countDown();
        round.done.await();
        if (round.failure != null) throw new IllegalStateException("a round's call threw", round.failure);
        long last = start;
        for (long end : round.ends) last = Math.max(last, end);
        return last - start;
    }
}
