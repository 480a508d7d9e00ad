package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.math.BigInteger;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BiConsumer;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonCallback;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;

/** Java callbacks handed to Python code and called by it. */
class CallbacksTest {
    private static PythonModule callbacks;
    /** What the callbacks without a result saw. */
    private static final List<Object> recorded = Collections.synchronizedList(new ArrayList<>());

    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        callbacks = PythonModule.importModule("kezfix.callbacks");
    }

    @AfterAll
    static void stop() {
        callbacks.close();
        assertEquals(0, Environment.jniRelease());
    }

    @BeforeEach
    void clearRecord() {
        recorded.clear();
    }

    /** The type and repr that Python code sees of the callback's result. */
    private static Object form(Object callback, Object... arguments) {
        Object[] all = new Object[arguments.length + 1];
        all[0] = callback;
        System.arraycopy(arguments, 0, all, 1, arguments.length);
        return callbacks.call("result_form", all);
    }

    static Stream<Arguments> kinds() {
        return Stream.of(
                Arguments.of("PythonCallback", (PythonCallback) a -> a.length + ":" + Arrays.toString(a),
                        new Object[] {1, "x", null}, "str:'3:[1, x, null]'", List.of()),
                Arguments.of("PythonCallback without arguments", (PythonCallback) a -> a.length,
                        new Object[] {}, "int:0", List.of()),
                Arguments.of("Function", (Function<Object, Object>) x -> (Long) x * 2,
                        new Object[] {21}, "int:42", List.of()),
                Arguments.of("BiFunction", (BiFunction<Object, Object, Object>) (a, b) -> a + "" + b,
                        new Object[] {"a", 2.5}, "str:'a2.5'", List.of()),
                Arguments.of("Supplier", (Supplier<Object>) () -> List.of(1, 2),
                        new Object[] {}, "list:[1, 2]", List.of()),
                Arguments.of("Callable", (Callable<Object>) () -> Map.of("k", true),
                        new Object[] {}, "dict:{'k': True}", List.of()),
                Arguments.of("Consumer", (Consumer<Object>) recorded::add,
                        new Object[] {"seen"}, "NoneType:None", List.of("seen")),
                Arguments.of("BiConsumer", (BiConsumer<Object, Object>) (a, b) -> recorded.addAll(List.of(a, b)),
                        new Object[] {7, false}, "NoneType:None", List.of(7L, false)),
                Arguments.of("Runnable", (Runnable) () -> recorded.add("ran"),
                        new Object[] {}, "NoneType:None", List.of("ran")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("kinds")
    void eachKindRunsWithConvertedArgumentsAndAConvertedResult(String kind, Object callback, Object[] arguments,
            String pythonForm, List<Object> sideEffects) {
        assertEquals(pythonForm, form(callback, arguments));
        assertEquals(sideEffects, recorded);
    }

    @Test
    void argumentsArriveByTheTableOfResults() {
        AtomicReference<Object[]> seen = new AtomicReference<>();
        callbacks.call("call_with", (PythonCallback) a -> {
            seen.set(a);
            return null;
        }, "(1, 2.5, 's', None, [1, 'a'], {'k': (1, 2)}, True, 2**70, b'x')");
        Object[] a = seen.get();
        assertEquals(9, a.length);
        assertEquals(1L, a[0]);
        assertEquals(2.5, a[1]);
        assertEquals("s", a[2]);
        assertNull(a[3]);
        assertEquals(List.of(1L, "a"), a[4]);
        assertEquals(Map.of("k", List.of(1L, 2L)), a[5]);
        assertEquals(Boolean.TRUE, a[6]);
        assertEquals(BigInteger.ONE.shiftLeft(70), a[7]);
        assertArrayEquals(new byte[] {'x'}, (byte[]) a[8]);
    }

    @Test
    void aCallbackComesBackAsTheSameJavaObject() {
        Function<Object, Object> function = x -> x;
        PythonCallback callback = a -> null;
        assertSame(function, callbacks.call("identity", function));
        assertSame(callback, callbacks.call("identity", callback));
        assertEquals(Boolean.TRUE, callbacks.call("is_callable", function));
        // As an argument of another callback, and inside a result.
        assertSame(function, callbacks.call("call", (Function<Object, Object>) x -> x, function));
        List<?> both = (List<?>) callbacks.call("identity", List.of(function, callback));
        assertSame(function, both.get(0));
        assertSame(callback, both.get(1));
        // A callback that a callback returned is called like any other.
        Supplier<Object> maker = () -> (Function<Object, Object>) x -> "made " + x;
        assertEquals("made 1", callbacks.call("call", callbacks.call("call", maker), 1));
        // Its repr names the class.
        assertEquals("<Java callback " + function.getClass().getName() + ">", callbacks.call("described", function));
    }

    static final class Quiet extends Exception {
        private static final long serialVersionUID = 1L;
    }

    static final class UnprintableError extends RuntimeException {
        private static final long serialVersionUID = 1L;

        @Override
        public String toString() {
            throw new IllegalStateException("no text");
        }
    }

    static Stream<Arguments> thrown() {
        return Stream.of(
                Arguments.of(new IllegalStateException("boom"), "java.lang.IllegalStateException: boom"),
                Arguments.of(new IOException("disk"), "java.io.IOException: disk"),
                // Thrown by the callback itself, it is no TypeError.
                Arguments.of(new IllegalArgumentException("bad value"), "java.lang.IllegalArgumentException: bad value"),
                Arguments.of(new AssertionError("an error"), "java.lang.AssertionError: an error"),
                Arguments.of(new Quiet(), Quiet.class.getName()),
                Arguments.of(new UnprintableError(), UnprintableError.class.getName()));
    }

    private static Object raise(Throwable t) throws Exception {
        if (t instanceof Error) throw (Error) t;
        throw (Exception) t;
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("thrown")
    void aJavaExceptionIsAJavaExceptionInPythonAndComesBackAsItself(Throwable t, String text) {
        PythonCallback failing = a -> raise(t);
        Map<?, ?> seen = (Map<?, ?>) callbacks.call("caught", failing);
        assertEquals(Map.of("type", "kezpy.JavaException", "str", text, "java_class", t.getClass().getName()), seen);
        assertSame(t, assertThrows(Throwable.class, () -> callbacks.call("call", failing)));
        // Caught by Python code and raised again, it is still the same.
        assertSame(t, assertThrows(Throwable.class, () -> callbacks.call("reraised", failing)));
    }

    @Test
    void aPythonExceptionRaisedFromAJavaOneIsAPythonException() {
        IOException disk = new IOException("disk");
        PythonException e = assertThrows(PythonException.class,
                () -> callbacks.call("wrapped", (Callable<Object>) () -> {
                    throw disk;
                }));
        assertEquals("RuntimeError", e.getPythonType());
        assertEquals("wrapped: java.io.IOException: disk", e.getPythonMessage());
        assertTrue(e.getPythonTraceback().contains("kezpy.JavaException: java.io.IOException: disk"),
                e.getPythonTraceback());
    }

    static Stream<Arguments> wrongCounts() {
        return Stream.of(
                Arguments.of((Function<Object, Object>) x -> x, 2, "java.util.function.Function takes 1 argument, not 2"),
                Arguments.of((Function<Object, Object>) x -> x, 0, "java.util.function.Function takes 1 argument, not 0"),
                Arguments.of((Supplier<Object>) () -> 1, 1, "java.util.function.Supplier takes no arguments, not 1"),
                Arguments.of((BiConsumer<Object, Object>) (a, b) -> {}, 3,
                        "java.util.function.BiConsumer takes 2 arguments, not 3"),
                Arguments.of((Runnable) () -> {}, 1, "java.lang.Runnable takes no arguments, not 1"),
                Arguments.of(new FunctionAndSupplier(), 2,
                        "java.util.function.Function takes 1 argument, java.util.function.Supplier takes no "
                                + "arguments, not 2 (" + FunctionAndSupplier.class.getName() + ")"));
    }

    @ParameterizedTest(name = "{2}")
    @MethodSource("wrongCounts")
    void aWrongNumberOfArgumentsIsATypeError(Object callback, int count, String message) {
        Object[] arguments = new Object[count + 1];
        arguments[0] = callback;
        Map<?, ?> seen = (Map<?, ?>) callbacks.call("caught", arguments);
        assertEquals("builtins.TypeError", seen.get("type"));
        assertTrue(((String) seen.get("str")).startsWith(message), seen.toString());
        assertNull(seen.get("java_class"));
    }

    static final class FunctionAndSupplier implements Function<Object, Object>, Supplier<Object> {
        @Override
        public Object apply(Object x) {
            return "applied " + x;
        }

        @Override
        public Object get() {
            return "got";
        }
    }

    @Test
    void theInterfaceIsChosenByTheNumberOfArguments() {
        FunctionAndSupplier both = new FunctionAndSupplier();
        assertEquals("got", callbacks.call("call", both));
        assertEquals("applied 1", callbacks.call("call", both, 1));
        PythonException e = assertThrows(PythonException.class, () -> callbacks.call("call", both, 1, 2));
        assertEquals("TypeError", e.getPythonType());
    }

    @Test
    void valuesWithoutAFormOnTheOtherSideAreTypeErrors() {
        Map<?, ?> seen = (Map<?, ?>) callbacks.call("caught", (Supplier<Object>) Object::new);
        assertEquals("builtins.TypeError", seen.get("type"));
        assertEquals("the result of a Java callback: a java.lang.Object has no Python form", seen.get("str"));

        seen = (Map<?, ?>) callbacks.call("caught_with", (PythonCallback) a -> {
            recorded.add("called");
            return null;
        }, "(1, object())");
        assertEquals("builtins.TypeError", seen.get("type"));
        assertTrue(((String) seen.get("str")).startsWith("argument 2 of a Java callback, of type object, has no Java form"),
                seen.toString());
        assertEquals(List.of(), recorded);

        seen = (Map<?, ?>) callbacks.call("caught_with", (PythonCallback) a -> null, "()");
        assertNull(seen);
    }

    @Test
    void keywordArgumentsAreATypeError() throws Exception {
        try (ulvo.kez.python.PythonObject caught = callbacks.getAttributeHandle("caught")) {
            Map<?, ?> seen = (Map<?, ?>) caught.invokeWithKeywords(Map.of("x", 1), (PythonCallback) a -> {
                recorded.add("called");
                return null;
            });
            assertEquals(Map.of("type", "builtins.TypeError", "str", "a Java callback takes no keyword arguments"),
                    withoutNulls(seen));
        }
        assertEquals(List.of(), recorded);
    }

    private static Map<Object, Object> withoutNulls(Map<?, ?> map) {
        Map<Object, Object> result = new java.util.HashMap<>(map);
        result.values().removeIf(java.util.Objects::isNull);
        return result;
    }

    @Test
    void theLockIsReleasedWhileTheJavaPartRuns() throws Exception {
        CountDownLatch otherCalled = new CountDownLatch(1);
        Thread other = new Thread(() -> {
            callbacks.call("identity", 1);
            otherCalled.countDown();
        });
        // The other thread's call needs the lock that the callback's caller took.
        Object result = callbacks.call("call", (Supplier<Object>) () -> {
            other.start();
            try {
                return otherCalled.await(20, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        });
        other.join();
        assertEquals(Boolean.TRUE, result);
    }

    /** Calls nest in Python, which calls this again, depth times. */
    private static final BiFunction<Object, Object, Object> NESTING = new BiFunction<>() {
        @Override
        public Object apply(Object depth, Object tag) {
            return callbacks.call("nest", this, (Long) depth - 1, tag);
        }
    };

    @Test
    void pythonAndJavaNestFiftyDeepOnOneThread() {
        assertEquals(7L + 50, callbacks.call("nest", NESTING, 50, 7));
    }

    @Test
    void exceptionsCrossEveryLevelOfANestedCallAsThemselves() {
        IllegalStateException bottom = new IllegalStateException("at the bottom");
        BiFunction<Object, Object, Object> failingAtTheBottom = new BiFunction<>() {
            @Override
            public Object apply(Object depth, Object tag) {
                if ((Long) depth == 1) throw bottom;
                return callbacks.call("nest", this, (Long) depth - 1, tag);
            }
        };
        assertSame(bottom, assertThrows(IllegalStateException.class,
                () -> callbacks.call("nest", failingAtTheBottom, 50, 0)));

        // A Python exception raised at the bottom comes back as the
        // PythonException that the innermost call threw.
        AtomicReference<PythonException> innermost = new AtomicReference<>();
        BiFunction<Object, Object, Object> pythonFailsAtTheBottom = new BiFunction<>() {
            @Override
            public Object apply(Object depth, Object tag) {
                if ((Long) depth > 1) return callbacks.call("nest", this, (Long) depth - 1, tag);
                try {
                    return callbacks.call("call_with", this, "undefined_name");
                } catch (PythonException e) {
                    innermost.set(e);
                    throw e;
                }
            }
        };
        PythonException e = assertThrows(PythonException.class,
                () -> callbacks.call("nest", pythonFailsAtTheBottom, 20, 0));
        assertSame(innermost.get(), e);
        assertEquals("NameError", e.getPythonType());
    }

    @Test
    void aCallbackRunsOnAThreadThatPythonStarted() {
        AtomicReference<Thread> ranOn = new AtomicReference<>();
        Function<Object, Object> square = x -> {
            ranOn.set(Thread.currentThread());
            return (Long) x * (Long) x;
        };
        assertEquals(49L, callbacks.call("in_python_thread", square, 7));
        Thread thread = ranOn.get();
        assertNotSame(Thread.currentThread(), thread);
        assertTrue(thread.isDaemon(), thread.toString());
        assertEquals("kezpy Python thread", thread.getName());

        // From there, the callback calls Python again, nested.
        assertEquals(3L + 19, callbacks.call("in_python_thread", NESTING, 20, 3));
        // Many at once, each a thread of its own.
        List<Long> expected = new ArrayList<>();
        for (long i = 0; i < 8; ++i) expected.add(i + 10);
        assertEquals(expected, callbacks.call("in_python_threads",
                (Function<Object, Object>) i -> callbacks.call("nest", NESTING, 10, i), 8));
        // An exception thrown there reaches this caller as itself.
        IllegalStateException boom = new IllegalStateException("boom");
        assertSame(boom, assertThrows(IllegalStateException.class,
                () -> callbacks.call("in_python_thread", (Runnable) () -> {
                    throw boom;
                })));
    }

    private static java.lang.ref.WeakReference<Object> keptByPython() {
        // Capturing, so that the lambda is an object of its own.
        List<Object> seen = new ArrayList<>();
        Runnable callback = () -> seen.add("ran");
        callbacks.call("keep", callback);
        return new java.lang.ref.WeakReference<>(callback);
    }

    @Test
    void aCallbackLetGoOnAThreadThatPythonStartedReleasesItsJavaObject() throws Exception {
        java.lang.ref.WeakReference<Object> kept = keptByPython();
        System.gc();
        assertTrue(kept.get() != null, "Python holds the callback");
        callbacks.call("let_go_in_python_thread");
        for (int i = 0; i < 100 && kept.get() != null; ++i) {
            System.gc();
            Thread.sleep(10);
        }
        assertNull(kept.get());
    }

    private static ChildJvm.Result runInAChild(String scenario) throws Exception {
        try (ChildJvm child = ChildJvm.start(CallbacksMain.class, List.of(), scenario, Map.of(), 120)) {
            ChildJvm.Result result = child.finish();
            assertEquals(0, result.exitCode, result::describe);
            assertTrue(result.stdout.contains("done"), result::describe);
            return result;
        }
    }

    @Test
    void sixteenThreadsNestAtOnceWithExactResults() throws Exception {
        ChildJvm.Result result = runInAChild("threads");
        assertTrue(result.stdout.contains("exact=80"), result::describe);
        assertTrue(result.stdout.contains("python-threads=16"), result::describe);
    }

    @Test
    void aCallbackThatPythonKeptIsNotUsedAfterARestart() throws Exception {
        ChildJvm.Result result = runInAChild("restart");
        assertTrue(result.stdout.contains("kept-released=true"), result::describe);
    }

    @Test
    void shutDownsMetByCallbacksOnPythonThreads() throws Exception {
        ChildJvm.Result result = runInAChild("release");
        assertTrue(result.stdout.contains("released-inside=-1"), result::describe);
        assertTrue(result.stdout.contains("running=1"), result::describe);
        assertTrue(result.stdout.contains("released=0"), result::describe);
    }

    @Test
    void aShutDownLetsGoOfWhatPythonHoldsThroughHandlesThatOutliveIt() throws Exception {
        ChildJvm.Result result = runInAChild("release-held");
        assertTrue(result.stdout.contains("released-open=true"), result::describe);
        assertTrue(result.stdout.contains("released-forgotten=true"), result::describe);
        assertTrue(result.stdout.contains("released-exception=true"), result::describe);
    }
}
