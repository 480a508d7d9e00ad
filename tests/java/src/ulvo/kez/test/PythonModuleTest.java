package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.lang.reflect.Method;
import java.math.BigInteger;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.ConversionException;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;

/** The Java API: a module imported and called from plain Java. */
class PythonModuleTest {
    private static PythonModule api;
    /** Whether Java threads keep their Python states between calls. */
    private static boolean keepsStates;

    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        api = PythonModule.importModule("kezfix.api");
        keepsStates = (Long) api.call("minor_version") < 15;
    }

    @AfterAll
    static void stop() {
        api.close();
        assertEquals(0, Environment.jniRelease());
    }

    private static Map<Object, Object> mapOf(Object... keysAndValues) {
        Map<Object, Object> map = new LinkedHashMap<>();
        for (int i = 0; i < keysAndValues.length; i += 2) map.put(keysAndValues[i], keysAndValues[i + 1]);
        return map;
    }

    static Stream<Arguments> argumentsAndTheirPythonForms() {
        return Stream.of(
                Arguments.of(null, "None"),
                Arguments.of(5, "5"),
                Arguments.of(Integer.MIN_VALUE, "-2**31"),
                Arguments.of(2.5, "2.5"),
                Arguments.of(Double.NEGATIVE_INFINITY, "float('-inf')"),
                Arguments.of("x\ud83d\ude00\u0000", "'x\\U0001F600\\x00'"),
                Arguments.of("\ud800 lone", "'\\ud800 lone'"),
                Arguments.of(true, "True"),
                Arguments.of('A', "'A'"),
                Arguments.of('\ud800', "'\\ud800'"),
                Arguments.of(mapOf("c", 'x', "n", 1), "{'c': 'x', 'n': 1}"),
                Arguments.of(new double[] {1.0, -2.5}, "[1.0, -2.5]"),
                Arguments.of(new int[] {1, 2}, "[1, 2]"),
                Arguments.of(new double[][] {{1.0}, {}}, "[[1.0], []]"),
                Arguments.of(new int[][] {{1}, {2, 3}}, "[[1], [2, 3]]"),
                Arguments.of(mapOf("a", 1, "b", "x", "long", 7L, "nested", new HashMap<>()),
                        "{'a': 1, 'b': 'x', 'long': 7, 'nested': {}}"),
                Arguments.of(mapOf("list", List.of(1L, "two"), "deep", mapOf("set", Set.of(3))),
                        "{'list': [1, 'two'], 'deep': {'set': {3}}}"),
                Arguments.of(Map.of(1L, "one"), "{1: 'one'}"),
                Arguments.of(7L, "7"),
                Arguments.of(Long.MIN_VALUE, "-2**63"),
                Arguments.of((short) -3, "-3"),
                Arguments.of((byte) 127, "127"),
                Arguments.of(1.5f, "1.5"),
                Arguments.of(new BigInteger("-1180591620717411303424"), "-2**70"),
                Arguments.of(List.of(1, "a", List.of()), "[1, 'a', []]"),
                Arguments.of(new ArrayDeque<>(List.of(2.5)), "[2.5]"),
                Arguments.of(Set.of("s"), "{'s'}"),
                Arguments.of(new Object[] {1, null, "x"}, "[1, None, 'x']"),
                Arguments.of(new Double[] {1.0}, "[1.0]"),
                Arguments.of(new byte[] {0, -1, 65}, "b'\\x00\\xffA'"),
                Arguments.of(new long[] {Long.MAX_VALUE}, "[2**63 - 1]"),
                Arguments.of(new long[0], "[]"),
                Arguments.of(new short[] {1, -1}, "[1, -1]"),
                Arguments.of(new float[] {0.5f}, "[0.5]"),
                Arguments.of(new boolean[] {true, false}, "[True, False]"),
                Arguments.of(new TreeMap<>(Map.of("k", new double[][] {{0.5}})), "{'k': [[0.5]]}"),
                Arguments.of(new HashMap<>(), "{}"));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("argumentsAndTheirPythonForms")
    void argumentsReachPythonAsTheTablesConvertThem(Object value, String expression) {
        assertEquals(Boolean.TRUE, api.call("same", value, expression));
    }

    @Test
    void argumentsArriveInOrderAndANullArrayIsOneNone() {
        assertEquals(3L, api.call("count", 1, "two", null));
        assertEquals(0L, api.call("count"));
        assertEquals(1L, api.call("count", (Object[]) null));
    }

    static Stream<Arguments> pythonValuesAndTheirJavaForms() {
        Map<String, Object> nested = new HashMap<>();
        nested.put("a", 1L);
        nested.put("b", Map.of("c", List.of(1.0)));
        return Stream.of(
                Arguments.of("None", null),
                Arguments.of("True", Boolean.TRUE),
                Arguments.of("7", 7L),
                Arguments.of("2**63 - 1", Long.MAX_VALUE),
                Arguments.of("1.5", 1.5),
                Arguments.of("'\\U0001F600\\ud800\\x00'", "\ud83d\ude00\ud800\u0000"),
                Arguments.of("[1.0, 2.5]", List.of(1.0, 2.5)),
                Arguments.of("[[1.0], [2.0, 3.0], []]", List.of(List.of(1.0), List.of(2.0, 3.0), List.of())),
                Arguments.of("{'a': 1, 'b': {'c': [1.0]}}", nested),
                Arguments.of("(1, 2)", List.of(1L, 2L)),
                Arguments.of("[1, 'a', None, [2]]", java.util.Arrays.asList(1L, "a", null, List.of(2L))),
                Arguments.of("[]", List.of()),
                Arguments.of("{1}", Set.of(1L)),
                Arguments.of("frozenset({'f'})", Set.of("f")),
                Arguments.of("2**70", BigInteger.ONE.shiftLeft(70)),
                Arguments.of("-2**63 - 1", BigInteger.ONE.shiftLeft(63).negate().subtract(BigInteger.ONE)),
                Arguments.of("{'a': None, 2: (3,)}", mapOf("a", null, 2L, List.of(3L))),
                Arguments.of("b'\\x00\\xff'", List.of((byte) 0, (byte) -1)),
                Arguments.of("bytearray(b'A')", List.of((byte) 65)));
    }

    /** Arrays as lists, recursively, so that results compare by value. */
    private static Object comparable(Object value) {
        if (value instanceof byte[]) {
            List<Object> list = new ArrayList<>();
            for (byte element : (byte[]) value) list.add(element);
            return list;
        }
        if (value instanceof List) {
            List<Object> list = new ArrayList<>();
            for (Object element : (List<?>) value) list.add(comparable(element));
            return list;
        }
        if (value instanceof Object[]) {
            List<Object> list = new ArrayList<>();
            for (Object element : (Object[]) value) list.add(comparable(element));
            return list;
        }
        if (value instanceof Map) {
            Map<Object, Object> map = new HashMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet())
                map.put(entry.getKey(), comparable(entry.getValue()));
            return map;
        }
        return value;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("pythonValuesAndTheirJavaForms")
    void resultsComeBackAsTheTablesConvertThem(String expression, Object expected) {
        Object result = api.call("value", expression);
        assertEquals(expected, comparable(result));
        if (result instanceof Map) assertSame(HashMap.class, result.getClass());
        if (result instanceof Object[]) assertSame(expression.startsWith("[[") ? Double[][].class : Double[].class,
                result.getClass());
        if (result instanceof List) assertSame(ArrayList.class, result.getClass());
        if (result instanceof Set) assertSame(HashSet.class, result.getClass());
        if (expression.startsWith("b'")) assertSame(byte[].class, result.getClass());
    }

    static Stream<Arguments> argumentsWithoutAPythonForm() {
        return Stream.of(
                Arguments.of(new Object(), "a java.lang.Object has no Python form"),
                Arguments.of(mapOf("k", List.of(Optional.empty())), "a java.util.Optional has no Python form"),
                Arguments.of(selfHolding(), "nested more than 256 levels deep (or holds itself)"),
                Arguments.of(new int[][] {{1}, null}, "a [[I has no Python form (a row of the int[][] is null)"),
                Arguments.of(new double[][] {{1.0}, null}, "a row of the double[][] is null"));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("argumentsWithoutAPythonForm")
    void anArgumentWithoutAPythonFormIsAnIllegalArgument(Object value, String named) {
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class,
                () -> api.call("count", "first", value));
        assertTrue(e.getMessage().startsWith("argument 2: "), e.getMessage());
        assertTrue(e.getMessage().contains(named), e.getMessage());
    }

    /** A list that holds itself. */
    private static List<Object> selfHolding() {
        List<Object> list = new ArrayList<>();
        list.add(list);
        return list;
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "'object()', object",
        "'1j', complex",
        "'[1, object()]', list",
        "'{\"a\": (x for x in [])}', dict",
        "'len', builtin_function_or_method",
    })
    void aResultWithoutAJavaFormIsAConversionException(String expression, String type) {
        ConversionException e = assertThrows(ConversionException.class, () -> api.call("value", expression));
        assertTrue(e.getMessage().contains("value(), of type " + type + ","), e.getMessage());
    }

    /** The PythonException that `use` throws, with nothing written to Python's stderr meanwhile. */
    private static PythonException thrownWithoutOutput(org.junit.jupiter.api.function.Executable use) {
        api.call("capture_stderr");
        try {
            return assertThrows(PythonException.class, use);
        } finally {
            assertEquals("", api.call("captured"));
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "value, bad input, ValueError",
        "failure, of our own, kezfix.api.Failure",
        "exit, 7, SystemExit",
        "interrupt, stop, KeyboardInterrupt",
    })
    void aPythonExceptionIsAPythonExceptionAndNothingIsPrinted(String kind, String message, String type) {
        PythonException e = thrownWithoutOutput(() -> api.call("fail", kind, message));
        assertEquals(type, e.getPythonType());
        assertEquals(message, e.getPythonMessage());
        assertEquals(type + ": " + message, e.getMessage());
        String traceback = e.getPythonTraceback();
        assertTrue(traceback.startsWith("Traceback (most recent call last):\n"), traceback);
        assertTrue(traceback.contains("in fail\n"), traceback);
        assertTrue(traceback.endsWith(type + ": " + message + "\n"), traceback);
    }

    @Test
    void theTracebackShowsEveryFrame() {
        PythonException e = assertThrows(PythonException.class, () -> api.call("nested_failure", 3));
        String traceback = e.getPythonTraceback();
        assertEquals(4, traceback.split("in nested_failure\n", -1).length - 1, traceback);
        assertEquals("at the bottom", e.getPythonMessage());
    }

    @Test
    void aMissingFunctionIsAnAttributeError() {
        PythonException e = assertThrows(PythonException.class, () -> api.call("no_such_function"));
        assertEquals("AttributeError", e.getPythonType());
        assertTrue(e.getPythonMessage().contains("no_such_function"), e.getPythonMessage());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "kezfix.no_such_module, ModuleNotFoundError, No module named 'kezfix.no_such_module'",
        "kezfix.broken, ValueError, kezfix.broken refuses to import",
        "kezfix.exits, SystemExit, 7",
    })
    void aFailedImportIsAPythonException(String name, String type, String message) {
        PythonException e = thrownWithoutOutput(() -> PythonModule.importModule(name));
        assertEquals(type, e.getPythonType());
        assertEquals(message, e.getPythonMessage());
        assertEquals(Boolean.TRUE, api.call("same", 1, "1"));  // and the interpreter goes on
    }

    @Test
    void aClosedHandleThrowsAndClosingTwiceDoesNothing() {
        PythonModule module = PythonModule.importModule("kezfix.api");
        assertEquals("kezfix.api", module.name());
        try (module) {
            assertEquals(1L, module.call("count", 1));
        }
        module.close();
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> module.call("count"));
        assertEquals("the handle is closed", e.getMessage());
    }

    @Test
    void closingAHandleWhileOtherThreadsCallItIsSafe() throws Exception {
        for (int round = 0; round < 20; ++round) {
            PythonModule module = PythonModule.importModule("kezfix.api");
            java.util.concurrent.CountDownLatch started = new java.util.concurrent.CountDownLatch(4);
            List<Throwable> failures = java.util.Collections.synchronizedList(new ArrayList<>());
            List<Thread> callers = new ArrayList<>();
            for (int t = 0; t < 4; ++t) {
                callers.add(new Thread(() -> {
                    started.countDown();
                    try {
                        for (;;) {
                            module.call("slow", 0.0);  // gives the lock away inside the call
                            assertEquals(1L, module.call("count", 1));
                        }
                    } catch (IllegalStateException closed) {
                        if (!"the handle is closed".equals(closed.getMessage())) failures.add(closed);
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                }));
            }
            for (Thread caller : callers) caller.start();
            started.await();
            module.close();
            for (Thread caller : callers) caller.join();
            assertEquals(List.of(), failures);
        }
    }

    private static Map<String, Object> request(int thread, int number) {
        Map<String, Object> request = new HashMap<>();
        request.put("x", (double) thread);
        request.put("y", (double) number);
        request.put("label", "t" + thread + "n" + number);
        return request;
    }

    private static void checkReply(int thread, int number, Object reply) {
        Map<?, ?> map = (Map<?, ?>) reply;
        assertEquals(2, map.size());
        assertEquals((double) (thread + number), map.get("sum"));
        assertEquals(new StringBuilder("t" + thread + "n" + number).reverse().toString(), map.get("label"));
    }

    @Test
    void platformThreadsCallConcurrently() throws Exception {
        final int threads = 8;
        final int calls = 400;
        List<Thread> workers = new ArrayList<>();
        List<Throwable> failures = java.util.Collections.synchronizedList(new ArrayList<>());
        for (int t = 0; t < threads; ++t) {
            final int thread = t;
            workers.add(new Thread(() -> {
                try {
                    for (int n = 0; n < calls; ++n) checkReply(thread, n, api.call("reply", request(thread, n)));
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        for (Thread worker : workers) worker.start();
        for (Thread worker : workers) worker.join();
        assertEquals(List.of(), failures);
    }

    @Test
    void virtualThreadsCallConcurrently() throws Exception {
        Method factory;
        try {
            factory = java.util.concurrent.Executors.class.getMethod("newVirtualThreadPerTaskExecutor");
        } catch (NoSuchMethodException e) {
            assumeTrue(false, "no virtual threads before JDK 21");
            return;
        }
        int before = settledStateCount();
        List<Future<?>> done = new ArrayList<>();
        ExecutorService executor = (ExecutorService) factory.invoke(null);
        for (int t = 0; t < 500; ++t) {
            final int thread = t;
            done.add(executor.submit(() -> {
                for (int n = 0; n < 3; ++n) checkReply(thread, n, api.call("reply", request(thread, n)));
                return null;
            }));
        }
        for (Future<?> future : done) future.get();
        executor.shutdown();
        // Each call's state was its own, deleted when the call ended.
        assertEquals(before, settledStateCount());
    }

    @Test
    void aThreadKeepsItsStateBetweenCalls() throws Exception {
        List<Object> counts = new ArrayList<>();
        Thread thread = new Thread(() -> {
            for (int i = 0; i < 3; ++i) counts.add(api.call("calls_on_this_state"));
        });
        thread.start();
        thread.join();
        assertEquals(keepsStates ? List.of(1L, 2L, 3L) : List.of(1L, 1L, 1L), counts);
    }

    /**
     * The number of thread states once the states of threads that ended
     * earlier have been deleted: the count after it stopped changing.
     */
    private static int settledStateCount() throws InterruptedException {
        int count = Native.threadStateCount();
        for (int unchanged = 0, round = 0; unchanged < 5 && round < 500; ++round) {
            System.gc();
            Thread.sleep(20);
            int now = Native.threadStateCount();
            unchanged = now == count ? unchanged + 1 : 0;
            count = now;
        }
        return count;
    }

    @Test
    void theStatesOfEndedThreadsAreDeleted() throws Exception {
        int before = settledStateCount();
        java.util.concurrent.CountDownLatch called = new java.util.concurrent.CountDownLatch(16);
        java.util.concurrent.CountDownLatch end = new java.util.concurrent.CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 16; ++t) {
            threads.add(new Thread(() -> {
                api.call("count");
                called.countDown();
                try {
                    end.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        called.await();
        assertEquals(before + (keepsStates ? 16 : 0), Native.threadStateCount());
        end.countDown();
        for (Thread thread : threads) thread.join();
        threads.clear();
        assertEquals(before, settledStateCount());
    }

    @Test
    void callsLeakNothing() {
        Map<String, Object> request = request(1, 2);
        for (int i = 0; i < 10_000; ++i) api.call("reply", request);
        long before = (Long) api.call("allocated_blocks");
        for (int i = 0; i < 100_000; ++i) api.call("reply", request);
        long after = (Long) api.call("allocated_blocks");
        assertTrue(after - before < 1000, "Python blocks grew by " + (after - before) + " over 10^5 calls");
    }
}
