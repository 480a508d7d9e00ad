package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import ulvo.kez.model.common.Environment;

/**
 * Start-up, query and shut-down through Environment's natives. The JVM runs
 * this class alone, so the first test sees a process where nothing started
 * the interpreter yet; each later test leaves it stopped.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class LifecycleTest {
    private static final String KEZ_PKGS_COUNT =
            "import sys, os; result = sys.path.count(os.environ['KEZ_PKGS'])";

    @BeforeAll
    static void loadLibraries() {
        Native.load();
    }

    @Test
    @Order(1)
    void queryIsZeroBeforeAnyStartUp() {
        assertEquals(0, Environment.jniIsInit());
        // Shut-down with nothing running does nothing.
        assertEquals(0, Environment.jniRelease());
        assertEquals(0, Environment.jniIsInit());
    }

    @Test
    @Order(2)
    void startQueryAndStop() throws InterruptedException {
        assertEquals(1, Environment.jniInit());
        assertNotEquals(0, Environment.jniIsInit());
        // The query needs no lock and answers on any thread.
        AtomicInteger fromOtherThread = new AtomicInteger(-1);
        Thread query = new Thread(() -> fromOtherThread.set(Environment.jniIsInit()));
        query.start();
        query.join();
        assertNotEquals(0, fromOtherThread.get());

        assertEquals("1", Native.run(KEZ_PKGS_COUNT));
        // A second start while running changes nothing: no second search path
        // entry, and the lock is still free for the next user.
        assertEquals(1, Environment.jniInit());
        assertEquals("1", Native.run(KEZ_PKGS_COUNT));

        assertEquals(0, Environment.jniRelease());
        assertEquals(0, Environment.jniIsInit());
    }

    @Test
    @Order(3)
    void restartGivesAFreshWorkingInterpreter() {
        assertEquals(1, Environment.jniInit());
        assertTrue(Native.importModule("kezfix.counted"));
        assertEquals(0, Environment.jniRelease());

        assertEquals(1, Environment.jniInit());
        assertNotEquals(0, Environment.jniIsInit());
        assertEquals("1", Native.run(KEZ_PKGS_COUNT), "start-up statements ran again");
        assertTrue(Native.importModule("kezfix.counted"));
        // The module's code ran once more, in the new interpreter's builtins.
        assertEquals("1", Native.run("import builtins; result = builtins.kezfix_counted_runs"));
        assertTrue(Native.importModule("_json"));
        assertEquals(0, Environment.jniRelease());
        assertEquals(0, Environment.jniIsInit());
    }
}
