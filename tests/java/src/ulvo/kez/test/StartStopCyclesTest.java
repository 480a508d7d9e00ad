package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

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
     * How much more the resident size may grow over the library's cycles than
     * over as many bare cycles that follow them in the same child (the same
     * Python work with the interpreter alone, see LoadMain.cycles), each from
     * the end of its tenth cycle to the end of its last; the first ten let
     * the allocator's arenas of the two threads settle. The interpreter's own
     * residue differs by version: about 0.3 MB a cycle on CPython 3.8 and
     * 3.13, 0.55 MB on 3.9, 2.3 MB on 3.12.1 and a few kilobytes on 3.7, 3.10,
     * 3.11, 3.14 and 3.15, and the bare cycles show the same. Over the 90
     * cycles the library's grew 0 to 0.45 MB more than the bare ones, up to
     * 1.1 MB more on 3.13 and 1.3 MB on 3.14, and about 5 MB less on 3.12.1.
     * 2 MB leaves room for that, and a leak of the library's own of 25 kB a
     * cycle still exceeds it (3.14 finalised on another thread than the
     * starting one with the initial thread state kept 1.6 MB a cycle).
     */
    static final long MARGIN_KB = 2 * 1024;

    private static long kilobytes(ChildJvm.Result result, String key) {
        return Long.parseLong(LoadTest.valueOf(result, key));
    }

    /**
     * The resident size's growth from the end of the tenth cycle to the end
     * of the last, over the library's cycles and over the bare ones:
     * [library, bare].
     */
    private static long[] growths(ChildJvm.Result result) {
        return new long[] {
            kilobytes(result, "rss-after-last-kb") - kilobytes(result, "rss-after-cycle-10-kb"),
            kilobytes(result, "bare-rss-after-last-kb") - kilobytes(result, "bare-rss-after-cycle-10-kb")
        };
    }

    /** Runs the child's `scenario` and checks that both kinds of cycles ran and grew within the bound. */
    private static ChildJvm.Result runAndCompare(String scenario, String what) throws Exception {
        ChildJvm.Result result = LoadTest.run(scenario, STEADY_MEMORY, CHILD_LIMIT_SECONDS);
        assertEquals(Integer.toString(LoadMain.CYCLES), LoadTest.valueOf(result, "cycles"));
        assertEquals(Integer.toString(LoadMain.CYCLES), LoadTest.valueOf(result, "bare-cycles"));
        assertEquals(LoadMain.CYCLES, result.stdout.stream().filter("py_finalize"::equals).count());
        long[] growth = growths(result);
        int cycles = LoadMain.CYCLES - 10;
        long interpreter = kilobytes(result, "rss-running-kb") - kilobytes(result, "rss-before-start-kb");
        System.out.println(what + ": resident size growth over " + cycles + " cycles: " + growth[0]
                + " kB with the library, " + growth[1] + " kB with the interpreter alone; a running interpreter: "
                + interpreter + " kB");
        assertTrue(growth[0] <= Math.max(0, growth[1]) + MARGIN_KB, () -> what + ": the resident size grew by "
                + growth[0] + " kB over " + cycles + " cycles of the library, by " + growth[1] + " kB over as many"
                + " bare cycles:\n" + result.describe());
        return result;
    }

    /**
     * Skips a test whose cycles left _hashlib out for a CPython fault
     * (LoadMain.hashlibRestartFault), once everything else was checked.
     */
    private static void assumeNothingLeftOut(ChildJvm.Result result) {
        for (String line : result.stdout) {
            assumeFalse(line.startsWith("left-out="), line);
        }
    }

    @Test
    void residentSizeGrowsNoMoreThanWithTheInterpreterAlone() throws Exception {
        assumeNothingLeftOut(runAndCompare("cycles", "extension modules"));
    }

    /**
     * _decimal and ctypes keep objects of the interpreter that imported them
     * in C static variables, so each cycle leaves some memory behind (CPython
     * does so without this library too, and the bare cycles show it); they
     * must still import and work in every cycle.
     */
    @Test
    void modulesThatKeepStateAcrossStartUpsWorkInEveryCycle() throws Exception {
        Native.load();
        String fault = LoadMain.retainingModulesRestartFault();
        assumeTrue(fault == null, fault);
        assumeNothingLeftOut(runAndCompare("cycles-retaining-modules", "with _decimal and ctypes"));
    }
}
