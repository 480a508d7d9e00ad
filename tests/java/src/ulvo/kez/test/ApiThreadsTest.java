package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * The Java API from the threads that Java code runs its work on, and
 * shut-downs in the places where they used to crash or hang: each in a child
 * JVM (ApiThreadsMain) with a time limit.
 */
class ApiThreadsTest {
    private static ChildJvm.Result run(String scenario, String... jvmOptions) throws Exception {
        try (ChildJvm child = ChildJvm.start(ApiThreadsMain.class, List.of(jvmOptions), scenario, Map.of(), 120)) {
            return child.finish();
        }
    }

    private static ChildJvm.Result runCleanly(String scenario, String... jvmOptions) throws Exception {
        ChildJvm.Result result = run(scenario, jvmOptions);
        assertEquals(0, result.exitCode, result::describe);
        assertTrue(result.stdout.contains("done"), result::describe);
        return result;
    }

    @Test
    void parallelStreamsAndCompletableFuturesOnTheCommonPool() throws Exception {
        runCleanly("common-pool");
    }

    @Test
    void executorsWhoseThreadsComeAndGoLeaveNoStates() throws Exception {
        ChildJvm.Result result = runCleanly("executors");
        assertTrue(result.stdout.contains("states-left=0"), result::describe);
    }

    @Test
    void threadsWhoseThreadLocalsAreClearedKeepTheirStates() throws Exception {
        runCleanly("cleared-thread-locals", "--add-opens=java.base/java.lang=ALL-UNNAMED");
    }

    @Test
    void aShutDownFromInsideACallIsRefusedAndTheCallCompletes() throws Exception {
        for (String scenario : List.of("release-inside-call", "release-from-python")) {
            ChildJvm.Result result = runCleanly(scenario);
            assertTrue(result.stdout.contains("released-inside=-1"), result::describe);
            assertTrue(result.stdout.contains("running=1"), result::describe);
            assertTrue(result.stdout.contains("released-after=0"), result::describe);
            assertTrue(result.stderr.stream().anyMatch(line -> line.contains("inside a call of the Java API")),
                    result::describe);
        }
        ChildJvm.Result inArgument = runCleanly("release-in-argument");
        assertTrue(inArgument.stdout.contains("released-in-argument=0"), inArgument::describe);
        assertTrue(inArgument.stdout.stream()
                        .anyMatch(line -> line.startsWith("call-after-release=the Python interpreter is not running")),
                inArgument::describe);
        assertTrue(inArgument.stdout.contains("running=0"), inArgument::describe);
        ChildJvm.Result result = runCleanly("release-inside-call");
        assertTrue(result.stdout.contains("reply={sum=3.0, label=ba}"), result::describe);
        assertTrue(result.stdout.contains("reply-with-deadline={sum=3.0, label=ba}"), result::describe);
        assertTrue(result.stdout.contains("released-with-deadline-inside=-1"), result::describe);
        assertTrue(result.stdout.contains("calls-after=4"), result::describe);
    }

    @Test
    void theProcessExitsWhileAShutDownWaitsForACall() throws Exception {
        ChildJvm.Result exited = run("exit-while-release-waits");
        assertEquals(7, exited.exitCode, exited::describe);
        assertTrue(exited.stdout.contains("shutdown-hook-ran"), exited::describe);
        ChildJvm.Result halted = run("halt-while-release-waits");
        assertEquals(9, halted.exitCode, halted::describe);
        assertTrue(halted.stdout.contains("release-waits"), halted::describe);
    }

    @Test
    void sigtermEndsTheProcessWhileAShutDownWaitsForACall() throws Exception {
        try (ChildJvm child = ChildJvm.start(ApiThreadsMain.class, List.of(), "signal-while-release-waits",
                Map.of(), 60)) {
            child.awaitStdoutLine("release-waits");
            long sent = System.nanoTime();
            new ProcessBuilder("kill", "-TERM", Long.toString(child.pid())).inheritIO().start().waitFor();
            ChildJvm.Result result = child.finish();
            long seconds = TimeUnit.NANOSECONDS.toSeconds(System.nanoTime() - sent);
            assertEquals(143, result.exitCode, result::describe);
            assertTrue(result.stdout.contains("shutdown-hook-ran"), result::describe);
            assertTrue(seconds < 20, "the JVM took " + seconds + " s to exit");
        }
    }

    @Test
    void theApiUsedBeforeTheLibraryLoadsWorksOnceItLoads() throws Exception {
        ChildJvm.Result result = runCleanly("use-before-load", "-Dkezpy.library=/nonexistent/libkezpy.so");
        assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("first-error=cannot load /nonexistent/libkezpy.so")),
                result::describe);
        assertTrue(result.stdout.contains("then=the Python interpreter is not running: start it with Environment.jniInit()"),
                result::describe);
        assertTrue(result.stdout.contains("twice=42"), result::describe);
        assertTrue(result.stdout.contains("released=0"), result::describe);
    }
}
