package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * A hundred start-up / use / shut-down cycles in one JVM, started and stopped
 * from two threads in turn, with C extension modules imported in every cycle.
 * Each run is a child JVM (see LoadMain) with a time limit.
 */
class StartStopCyclesTest {
    private static final long CHILD_LIMIT_SECONDS = 90;

    /**
     * The child runs interpreted only and with a fixed heap touched up front:
     * the JIT's compiler arenas and a growing heap would otherwise add tens of
     * megabytes at moments of their own choosing. What is left to grow is
     * native memory: the interpreter's, the library's and the JNI's. The
     * resident size is read after malloc_trim, so that memory the allocator
     * only keeps for reuse does not count.
     */
    private static final List<String> STEADY_MEMORY =
            List.of("-Xint", "-Xms64m", "-Xmx64m", "-XX:+AlwaysPreTouch");

    /**
     * How much the resident size may grow from the end of the first cycle to
     * the end of the last. On Debian's CPython 3.11 it grows about 1.5 MB
     * over the first ten cycles (the allocator's arenas of the two threads
     * settling) and then by about 4 KB a cycle, close to the interpreter's
     * own residue of about 5 KB a cycle that a plain C program starting and
     * stopping it shows as well: 1.8 MB in all. 6 MB leaves room for a machine
     * with other arena counts, and a leak of 60 KB a cycle, about half a
     * percent of what a running interpreter with these modules occupies,
     * still exceeds it.
     */
    private static final long GROWTH_BOUND_KB = 6 * 1024;

    private static long kilobytes(ChildJvm.Result result, String key) {
        return Long.parseLong(LoadTest.valueOf(result, key));
    }

    @Test
    void residentSizeAfterTheLastCycleStaysNearItsSizeAfterTheFirst() throws Exception {
        ChildJvm.Result result = LoadTest.run("cycles", STEADY_MEMORY, CHILD_LIMIT_SECONDS);
        assertEquals(Integer.toString(LoadMain.CYCLES), LoadTest.valueOf(result, "cycles"));
        assertEquals(LoadMain.CYCLES, result.stdout.stream().filter("py_finalize"::equals).count());
        long first = kilobytes(result, "rss-after-first-kb");
        long last = kilobytes(result, "rss-after-last-kb");
        long interpreter = kilobytes(result, "rss-running-kb") - kilobytes(result, "rss-before-start-kb");
        System.out.println("resident size after cycle 1: " + first + " kB, after cycle " + LoadMain.CYCLES + ": "
                + last + " kB, growth " + (last - first) + " kB; a running interpreter: " + interpreter + " kB");
        assertTrue(last - first <= GROWTH_BOUND_KB, () -> "the resident size grew by " + (last - first) + " kB (from "
                + first + " to " + last + " kB) over " + (LoadMain.CYCLES - 1) + " cycles:\n" + result.describe());
    }

    /**
     * _decimal and ctypes keep objects of the interpreter that imported them
     * in C static variables, so each cycle leaves some memory behind (CPython
     * does so without this library too); they must still import and work in
     * every cycle.
     */
    @Test
    void modulesThatKeepStateAcrossStartUpsWorkInEveryCycle() throws Exception {
        ChildJvm.Result result = LoadTest.run("cycles-retaining-modules", STEADY_MEMORY, CHILD_LIMIT_SECONDS);
        assertEquals(Integer.toString(LoadMain.CYCLES), LoadTest.valueOf(result, "cycles"));
        long first = kilobytes(result, "rss-after-first-kb");
        long last = kilobytes(result, "rss-after-last-kb");
        System.out.println("with _decimal and ctypes: resident size after cycle 1: " + first + " kB, after cycle "
                + LoadMain.CYCLES + ": " + last + " kB");
    }
}
