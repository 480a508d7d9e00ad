package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import ulvo.kez.python.PythonPool;

/**
 * Pools of interpreters (ulvo.kez.python.PythonPool): each case in a child
 * JVM (PythonPoolMain) with a time limit, as a fault of a pool can hang or
 * end the process. The children check the parallel path on CPython 3.12 and
 * later and the path through the main interpreter before it; this JVM only
 * loads the library and never starts the interpreter.
 */
class PythonPoolTest {
    private static boolean parallel;

    @BeforeAll
    static void load() {
        Native.load();
        parallel = PythonPool.isParallel();
    }

    private static ChildJvm.Result run(String scenario, Map<String, String> environment) throws Exception {
        return run(scenario, environment, List.of());
    }

    private static ChildJvm.Result run(String scenario, Map<String, String> environment, List<String> jvmOptions)
            throws Exception {
        try (ChildJvm child = ChildJvm.start(PythonPoolMain.class, jvmOptions, scenario, environment, 90)) {
            ChildJvm.Result result = child.finish();
            assertEquals(0, result.exitCode, result::describe);
            assertTrue(result.stdout.contains("parallel=" + parallel), result::describe);
            assertTrue(result.stdout.contains("released=0"), result::describe);
            assertTrue(result.stdout.contains("done"), result::describe);
            return result;
        }
    }

    private static String line(ChildJvm.Result result, String prefix) {
        return result.stdout.stream().filter(l -> l.startsWith(prefix)).findFirst()
                .orElseThrow(() -> new AssertionError("no line " + prefix + "...:\n" + result.describe()));
    }

    @Test
    void poolsAreParallelFromCPython312() {
        String[] version = Native.pythonVersion().split("\\.");
        int minor = Integer.parseInt(version[1]);
        assertEquals(minor >= 12, parallel, Native.pythonVersion());
    }

    @Test
    void aPoolNeedsAnInterpreterAndTheMainInterpreterRunning() {
        for (int size : new int[] {0, -1, Integer.MIN_VALUE}) {
            assertThrows(IllegalArgumentException.class, () -> PythonPool.create(size), "size " + size);
        }
        assertThrows(IllegalStateException.class, () -> PythonPool.create(1));
    }

    @ParameterizedTest(name = "a pool of {0}")
    @ValueSource(ints = {16, 4})
    void sixteenThreadsOfMixedCallsGetExactResults(int size) throws Exception {
        ChildJvm.Result result = run("threads-" + size, Map.of());
        assertTrue(result.stdout.contains("interpreters-used=" + (parallel ? size : 1)), result::describe);
    }

    @Test
    void moduleStateIsPerInterpreter() throws Exception {
        run("isolation", Map.of());
    }

    @Test
    void modulesAndValuesOfTheMainInterpreterAreRefusedAndThePoolGoesOn() throws Exception {
        run("refusals", Map.of());
    }

    @Test
    void callsOnDifferentInterpretersHoldNoCommonLock() throws Exception {
        assumeTrue(parallel, "pools run on the main interpreter before CPython 3.12");
        ChildJvm.Result result = run("meet", Map.of());
        assertTrue(result.stdout.contains("met=17"), result::describe);
    }

    static Stream<Arguments> lifecycle() {
        return Stream.of("close", "release-in-flight", "restart").flatMap(scenario -> Stream.of(
                Arguments.of(scenario, ""), Arguments.of(scenario, "debug")));
    }

    @ParameterizedTest(name = "{0} {1}")
    @MethodSource("lifecycle")
    void closingAndShuttingDown(String scenario, String allocator) throws Exception {
        run(scenario, allocator.isEmpty() ? Map.of() : Map.of("PYTHONMALLOC", allocator));
    }

    @Test
    void callsLeaveNoObjectsBehindInTheirInterpreter() throws Exception {
        ChildJvm.Result result = run("blocks", Map.of());
        System.out.println(line(result, "blocks-growth="));
    }

    @Test
    void fiftyCyclesOfAPoolKeepTheResidentSize() throws Exception {
        // A heap of a fixed size, touched at start, so that the resident
        // size grows only with native memory.
        ChildJvm.Result result = run("cycles-50", Map.of(),
                List.of("-Xms128m", "-Xmx128m", "-XX:+AlwaysPreTouch", "-XX:+UseSerialGC"));
        System.out.println("rss growth from cycle 10 to 50: " + line(result, "rss-growth-kb=") + ", "
                + line(result, "reference-growth-kb="));
        System.out.println("rss per interpreter: " + line(result, "rss-per-interpreter-kb="));
    }

    @Test
    void cyclesOfAPoolWithTheDebugAllocator() throws Exception {
        run("cycles-10", Map.of("PYTHONMALLOC", "debug"));
    }
}
