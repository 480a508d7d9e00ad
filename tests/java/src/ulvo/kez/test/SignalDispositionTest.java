package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import ulvo.kez.model.common.Environment;

/**
 * Start-up leaves the JVM's signal dispositions alone, and processes that Java
 * launches afterwards start with SIGPIPE at its default. -Xcheck:jni also
 * makes the JVM report any of its handlers that was replaced.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class SignalDispositionTest {
    @BeforeAll
    static void loadLibraries() {
        Native.load();
    }

    @Test
    @Order(1)
    void ignoredSignalsAreTheSameBeforeDuringAndAfter() throws Exception {
        assertEquals(0, Environment.jniIsInit(), "this test needs a process that never started Python");
        long before = ProcStatus.ownMask("SigIgn");
        assertEquals(1, Environment.jniInit());
        try {
            assertEquals(Long.toHexString(before), Long.toHexString(ProcStatus.ownMask("SigIgn")),
                    "after start-up");
            // Gives the JVM's periodic signal check time to see a replaced handler.
            Thread.sleep(300);
        } finally {
            assertEquals(0, Environment.jniRelease());
        }
        assertEquals(Long.toHexString(before), Long.toHexString(ProcStatus.ownMask("SigIgn")), "after shut-down");
    }

    @Test
    @Order(2)
    void processesLaunchedAfterStartUpDoNotIgnoreSigpipe() throws Exception {
        assertEquals(0, Environment.jniIsInit(), "the baseline needs a stopped interpreter");
        long launchedBefore = ProcStatus.mask(launch("cat", "/proc/self/status").stdout, "SigIgn");
        // The JVM catches SIGPIPE, so its children start with the default, unless
        // an earlier start-up in this process left it ignored.
        assertEquals(0, launchedBefore & ProcStatus.SIGPIPE_BIT, "SigIgn " + Long.toHexString(launchedBefore));
        assertEquals(1, Environment.jniInit());
        try {
            long launched = ProcStatus.mask(launch("cat", "/proc/self/status").stdout, "SigIgn");
            assertEquals(0, launched & ProcStatus.SIGPIPE_BIT, "SigIgn " + Long.toHexString(launched));

            // With SIGPIPE ignored, `yes` would see EPIPE and complain.
            Output pipeline = launch("sh", "-c", "yes | head -n 1");
            assertEquals("y\n", pipeline.stdout);
            assertEquals("", pipeline.stderr);
        } finally {
            assertEquals(0, Environment.jniRelease());
        }
    }

    private static final class Output {
        final String stdout;
        final String stderr;

        Output(String stdout, String stderr) {
            this.stdout = stdout;
            this.stderr = stderr;
        }
    }

    private static Output launch(String... command) throws IOException, InterruptedException {
        Process process = new ProcessBuilder(command).start();
        process.getOutputStream().close();
        // Both outputs are tiny: reading one after the other cannot block.
        String stdout = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        String stderr = new String(process.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        boolean ended = process.waitFor(10, TimeUnit.SECONDS);
        if (!ended) process.destroyForcibly();
        assertTrue(ended, String.join(" ", command) + " did not end");
        assertEquals(0, process.exitValue(), String.join(" ", command) + " failed: " + stderr);
        return new Output(stdout, stderr);
    }
}
