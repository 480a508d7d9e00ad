package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import ulvo.kez.model.common.Environment;

/** Hostile module names and deep data on Java threads, whose stacks are smaller than a process's. */
class HostileInputTest {
    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        assertNotNull(Native.run("from kez_nesting import chain\n"));
    }

    @AfterAll
    static void stop() {
        assertEquals(0, Environment.jniRelease());
    }

    /** Runs `body` on a new thread with `stackSize` bytes of stack (0: the JVM's default). */
    private static <T> T onThread(long stackSize, Callable<T> body) throws InterruptedException {
        AtomicReference<T> result = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread thread = new Thread(null, () -> {
            try {
                result.set(body.call());
            } catch (Throwable t) {
                failure.set(t);
            }
        }, "hostile", stackSize);
        thread.start();
        thread.join();
        if (failure.get() != null) throw new AssertionError(failure.get());
        return result.get();
    }

    /**
     * Importing a name's parents recursively up to Python's recursion limit takes up to 640 KB of
     * C stack the first time (CPython 3.8; 576 KB on 3.7 and 3.9, 320 KB on 3.11), and less once
     * the import machinery has run that deep: 768 KB is the smallest stack here with room on every
     * CPython, whichever case runs first.
     */
    private static final long IMPORT_STACK = 768 * 1024;

    /**
     * Components of the deep name: 10,000, but 1,000 on CPython 3.15 and later, which take time
     * that grows with the square of their number to refuse such a name (plain python3.15: 1,000
     * in 1.4 s, 4,000 in 24 s); 1,000 are still past its recursion limit.
     */
    private static int deepNameComponents() {
        int minor = Integer.parseInt(Native.pythonVersion().split("\\.")[1]);
        return minor >= 15 ? 1000 : 10000;
    }

    @Test
    void aNameOfManyComponentsFailsWithRecursionError() throws InterruptedException {
        String name = "kezfix" + ".sub".repeat(deepNameComponents());
        for (long stackSize : new long[] {IMPORT_STACK, 0}) {
            assertFalse(onThread(stackSize, () -> Native.importModule(name)), "stack " + stackSize);
        }
        assertTrue(Native.importModule("kezfix.sub.leaf"));
    }

    @Test
    void javaTextThroughModifiedUtf8IsNoModuleName() {
        // GetStringUTFChars writes U+0000 as C0 80 and an emoji as two encoded
        // surrogates: neither is UTF-8, so the import fails instead of
        // stopping at the NUL or finding a module.
        assertFalse(Native.importModule("kezfix.sub\u0000.leaf"));
        assertFalse(Native.importModule("kezfix.\ud83d\ude00"));
        assertTrue(Native.importModule("kezfix.sub"));
    }

    /**
     * Stack for the thread that frees the deep chain. CPython 3.13 frees
     * nested containers recursively until about ten thousand levels before
     * its trashcan defers the rest, so freeing a dict nested 100,000 deep
     * overflows a thread stack under 1 MB there, inside CPython and without
     * any conversion (earlier versions defer after 50 levels).
     */
    private static final long FREEING_STACK = 16 * 1024 * 1024;

    @Test
    void deepNestingOnASmallStackGivesTheMapOrNull() throws InterruptedException {
        // The converter's own depth bound holds on any stack; where the JVM's
        // stack runs out first, the result is null and nothing is pending.
        // The deep chain is made once and freed on a thread with a large stack
        // (FREEING_STACK): the small-stack threads only convert it.
        assertNotNull(Native.run("kezpy_deep = chain(100000)"));
        try {
            for (long stackSize : new long[] {136 * 1024, 192 * 1024, 256 * 1024}) {
                Object deepest = onThread(stackSize, () -> Native.toJava("chain(256)"));
                if (deepest != null) {
                    int levels = 1;
                    for (Object level = deepest; ((Map<?, ?>) level).containsKey("d");
                            level = ((Map<?, ?>) level).get("d"))
                        levels++;
                    assertEquals(256, levels, "stack " + stackSize);
                }
                assertNull(onThread(stackSize, () -> Native.toJava("kezpy_deep")), "stack " + stackSize);
            }
        } finally {
            assertNotNull(onThread(FREEING_STACK, () -> Native.run("del kezpy_deep")));
        }
        assertNotNull(Native.toJava("chain(256)"));
    }
}
