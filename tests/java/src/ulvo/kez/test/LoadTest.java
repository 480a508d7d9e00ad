package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * Many Java threads making whole uses of one interpreter: long-lived threads,
 * threads that never called Python before, and a pool that outlives shut-downs
 * and new start-ups. Each case runs in a child JVM (see LoadMain) with a time
 * limit, so that a deadlock or a crash fails the case instead of the run.
 */
class LoadTest {
    private static final long CHILD_LIMIT_SECONDS = 90;

    static ChildJvm.Result run(String scenario, List<String> jvmOptions, long limitSeconds) throws Exception {
        try (ChildJvm child = ChildJvm.start(LoadMain.class, jvmOptions, scenario, Map.of(), limitSeconds)) {
            return child.finishCleanly();
        }
    }

    /** The value of the child's `key=value` line. */
    static String valueOf(ChildJvm.Result result, String key) {
        for (String line : result.stdout) {
            if (line.startsWith(key + "=")) return line.substring(key.length() + 1);
        }
        throw new AssertionError("no " + key + " line:\n" + result.describe());
    }

    private static long count(List<String> lines, String line) {
        return lines.stream().filter(line::equals).count();
    }

    @Test
    void sixteenThreadsRepeatWholeUsesWithEveryReplyChecked() throws Exception {
        ChildJvm.Result result = run("threads", List.of(), CHILD_LIMIT_SECONDS);
        int uses = LoadMain.THREADS * LoadMain.REQUESTS_PER_THREAD;
        assertEquals(LoadMain.THREADS + "x" + LoadMain.REQUESTS_PER_THREAD, valueOf(result, "uses"));
        assertEquals(Integer.toString(uses), valueOf(result, "checked"));
        assertEquals("[" + LoadMain.REQUESTS_PER_THREAD + "]", valueOf(result, "calls-per-thread"));
        assertEquals("0", valueOf(result, "states-left"));
        assertTrue(result.stdout.contains("released"), result::describe);
        // Every use imported the module and traced it, none with a null address.
        assertEquals(uses, count(result.stdout, "create_py_module_finished"));
        assertEquals(0, count(result.stdout, "0"));
    }

    @Test
    void freshThreadsEachMakeOneUseAndLeaveNoThreadState() throws Exception {
        ChildJvm.Result result = run("fresh-threads", List.of(), CHILD_LIMIT_SECONDS);
        int threads = LoadMain.FRESH_THREAD_WAVES * LoadMain.THREADS;
        assertEquals(Integer.toString(threads), valueOf(result, "fresh-threads"));
        assertEquals(Integer.toString(threads), valueOf(result, "checked"));
        assertEquals("0", valueOf(result, "states-left"));
        assertTrue(result.stdout.contains("released"), result::describe);
    }

    @Test
    void poolThreadsWorkAgainAfterEveryShutDownAndStartUp() throws Exception {
        ChildJvm.Result result = run("pool-restart", List.of(), CHILD_LIMIT_SECONDS);
        assertEquals(Integer.toString(LoadMain.POOL_RESTARTS), valueOf(result, "restarts"));
        assertEquals(Integer.toString(2 * (LoadMain.POOL_RESTARTS + 1)), valueOf(result, "rounds"));
        // No pool thread died on the way: the pool never had to replace one.
        assertEquals(Integer.toString(LoadMain.POOL_THREADS), valueOf(result, "pool-threads-created"));
        assertEquals(LoadMain.POOL_RESTARTS + 1, count(result.stdout, "py_initialize"));
        assertEquals(LoadMain.POOL_RESTARTS + 1, count(result.stdout, "py_finalize"));
        assertTrue(result.stdout.contains("done"), result::describe);
    }
}
