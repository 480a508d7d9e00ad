package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonModule;

/** The Java API across start-up, shut-down and restarts. */
class PythonModuleLifecycleTest {
    private static final String STOPPED =
            "the Python interpreter is not running: start it with Environment.jniInit()";

    @BeforeAll
    static void load() {
        Native.load();
    }

    @AfterEach
    void stop() {
        if (Environment.jniIsInit() != 0) assertEquals(0, Environment.jniRelease());
    }

    @Test
    void nothingWorksWhileTheInterpreterIsStoppedAndOldHandlesFailAfterARestart() {
        assertEquals(0, Environment.jniIsInit());
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> PythonModule.importModule("kezfix.api"));
        assertEquals(STOPPED, e.getMessage());
        assertEquals(0, Environment.jniIsInit());  // and the import did not start one

        assertEquals(1, Environment.jniInit());
        PythonModule first = PythonModule.importModule("kezfix.api");
        assertEquals(1L, first.call("calls_on_this_state"));
        ulvo.kez.python.PythonObject kept = first.getAttributeHandle("count");
        ulvo.kez.python.PythonNamespace namespace = ulvo.kez.python.PythonNamespace.create();
        assertEquals(0, Environment.jniRelease());
        assertEquals(STOPPED, assertThrows(IllegalStateException.class, kept::invoke).getMessage());
        e = assertThrows(IllegalStateException.class, () -> first.call("count"));
        assertEquals(STOPPED, e.getMessage());

        assertEquals(1, Environment.jniInit());
        e = assertThrows(IllegalStateException.class, () -> first.call("count"));
        assertTrue(e.getMessage().contains("stopped since"), e.getMessage());
        e = assertThrows(IllegalStateException.class, kept::invoke);
        assertTrue(e.getMessage().contains("stopped since"), e.getMessage());
        e = assertThrows(IllegalStateException.class, () -> namespace.eval("1"));
        assertTrue(e.getMessage().contains("stopped since"), e.getMessage());
        kept.close();
        namespace.close();
        first.close();  // gone with its interpreter: nothing to release
        try (PythonModule second = PythonModule.importModule("kezfix.api")) {
            // The thread's state of the first interpreter is not the one used.
            assertEquals(1L, second.call("calls_on_this_state"));
            assertEquals(0L, second.call("count"));
        }
    }

    @Test
    void closingAfterTheInterpreterStoppedDoesNothing() {
        assertEquals(1, Environment.jniInit());
        PythonModule module = PythonModule.importModule("kezfix.api");
        assertEquals(0, Environment.jniRelease());
        module.close();
        module.close();
        assertEquals(STOPPED, assertThrows(IllegalStateException.class, () -> module.call("count")).getMessage());
    }

    @Test
    void shutDownWaitsForACallInFlightAndLaterCallsFail() throws Exception {
        assertEquals(1, Environment.jniInit());
        PythonModule module = PythonModule.importModule("kezfix.api");
        AtomicReference<Object> result = new AtomicReference<>();
        AtomicLong returnedAt = new AtomicLong();
        Thread caller = new Thread(() -> {
            result.set(module.call("sleep_in_flight", 0.5));
            returnedAt.set(System.nanoTime());
        });
        caller.start();
        while (!Boolean.TRUE.equals(module.call("is_sleeping"))) Thread.sleep(5);
        long sleepingSeen = System.nanoTime();
        assertEquals(0, Environment.jniRelease());
        long waited = System.nanoTime() - sleepingSeen;
        caller.join();
        // The call ran to its end (its thread may record that only after
        // the shut-down has returned, so its own clock proves nothing), and
        // the shut-down waited for most of its half second.
        assertEquals(0.5, result.get());
        assertTrue(returnedAt.get() != 0);
        assertTrue(waited >= 400_000_000L, "the shut-down returned after " + waited / 1_000_000 + " ms, before the call in flight");
        assertEquals(STOPPED, assertThrows(IllegalStateException.class, () -> module.call("count")).getMessage());
    }

    @Test
    void threadsKeepCallingWhileTheInterpreterRestarts() throws Exception {
        assertEquals(1, Environment.jniInit());
        AtomicBoolean done = new AtomicBoolean();
        AtomicLong answered = new AtomicLong();
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        List<Thread> callers = new ArrayList<>();
        for (int t = 0; t < 4; ++t) {
            final double x = t;
            callers.add(new Thread(() -> {
                PythonModule module = null;
                while (!done.get()) {
                    try {
                        if (module == null) module = PythonModule.importModule("kezfix.api");
                        Map<?, ?> reply = (Map<?, ?>) module.call("reply", Map.of("x", x, "y", 1.0, "label", "ab"));
                        assertEquals(x + 1.0, reply.get("sum"));
                        assertEquals("ba", reply.get("label"));
                        answered.incrementAndGet();
                    } catch (IllegalStateException stopped) {
                        module = null;  // import again once it runs
                        Thread.onSpinWait();
                    } catch (Throwable e) {
                        failures.add(e);
                        return;
                    }
                }
            }));
        }
        for (Thread caller : callers) caller.start();
        for (int cycle = 0; cycle < 20; ++cycle) {
            Thread.sleep(20);
            assertEquals(0, Environment.jniRelease());
            assertEquals(1, Environment.jniInit());
        }
        Thread.sleep(20);
        done.set(true);
        for (Thread caller : callers) caller.join();
        assertEquals(List.of(), failures);
        assertTrue(answered.get() > 0);
    }

    @Test
    void aShutdownHookMayReleaseTheInterpreterWhileThreadsCall() throws Exception {
        try (ChildJvm child = ChildJvm.start(ChildMain.class, List.of(), "api-exit-while-calling", Map.of(),
                ChildJvm.TIME_LIMIT_SECONDS)) {
            ChildJvm.Result result = child.finish();
            assertEquals(0, result.exitCode, result.describe());
            assertTrue(result.stdout.contains("released-by-hook=0"), result.describe());
            assertFalse(String.join("\n", result.stderr).contains("Fatal Python error"), result.describe());
        }
    }
}
