package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * How deep Python code may recurse through C functions on a Java thread's
 * stack: the figures the README gives for a default thread (1 MB) and for an
 * 8 MB thread, measured in a child JVM (see RecursionDepthMain), since the
 * deepest step ends that JVM. Every CPython of the test matrix must stay
 * within the range given for each stack. The converters, for their part,
 * must fit their deepest input in 256 KB and never crash on less.
 */
class RecursionDepthTest {
    @TempDir
    Path errorFiles;

    /** The greatest N of the "depth N ok" lines. */
    private static int deepestThatRan(List<String> lines) {
        int deepest = 0;
        for (String line : lines) {
            String[] words = line.split(" ");
            if (words.length == 3 && words[0].equals("depth") && words[2].equals("ok")) {
                deepest = Math.max(deepest, Integer.parseInt(words[1]));
            }
        }
        return deepest;
    }

    @ParameterizedTest(name = "{0} stack")
    @CsvSource({
        // stack, fewest levels, most levels
        "default, 150, 300",
        "8192,   1200, 2400",
    })
    void deepestRecursionThroughACFunction(String stack, int fewest, int most) throws Exception {
        List<String> options = List.of("-XX:ErrorFile=" + errorFiles.resolve("hs_err_%p.log"));
        try (ChildJvm child = ChildJvm.startExpectingACrash(RecursionDepthMain.class, options, stack,
                     Map.of("KEZ_PKGS", System.getenv("KEZ_PKGS")), 120)) {
            ChildJvm.Result result = child.finish();
            int deepest = deepestThatRan(result.stdout);
            String end = result.stdout.stream()
                    .filter(line -> line.startsWith("depth ") && !line.endsWith(" ok")).findFirst().orElse(null);
            assertFalse(result.stdout.contains("depth-done"), result::describe);
            if (end != null) {
                // Python stopped the recursion itself (CPython 3.12 bounds the
                // C levels too): that ends cleanly, and the bound is below the
                // stack's.
                assertTrue(end.endsWith(" RecursionError"), result::describe);
                assertEquals(0, result.exitCode, result::describe);
                System.out.println("measured: " + stack + " stack: Python raised RecursionError after "
                        + deepest + " levels");
                assertTrue(deepest >= 150, result::describe);
            } else {
                // The stack ran out: the JVM died without reporting an error.
                assertNotEquals(0, result.exitCode, result::describe);
                System.out.println("measured: " + stack + " stack: the JVM died after " + deepest + " levels");
                assertTrue(deepest >= fewest && deepest <= most,
                        () -> deepest + " levels, outside " + fewest + " to " + most + ":\n" + result.describe());
            }
        }
    }

    @Test
    void theDeepestDictConvertsOnA256KbStackAndSmallerStacksGiveNullOrTheMap() throws Exception {
        try (ChildJvm child = ChildJvm.startExpectingACrash(RecursionDepthMain.class,
                     List.of("-XX:ErrorFile=" + errorFiles.resolve("hs_err_%p.log")), "convert",
                     Map.of("KEZ_PKGS", System.getenv("KEZ_PKGS")), 60)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("convert-done"), result::describe);
            assertTrue(result.stdout.contains("convert 256 KB map"), result::describe);
            for (int kb : RecursionDepthMain.CONVERT_STACKS_KB) {
                assertTrue(result.stdout.contains("convert " + kb + " KB map")
                        || result.stdout.contains("convert " + kb + " KB null"), result::describe);
            }
        }
    }
}
