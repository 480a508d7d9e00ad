package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.FileInputStream;
import java.io.RandomAccessFile;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** Cases that end or could hang a process, each in a child JVM (see ChildMain). */
class ChildProcessTest {
    private static long valueOf(List<String> lines, String key) {
        for (String line : lines) {
            if (line.startsWith(key + "=")) return Long.parseUnsignedLong(line.substring(key.length() + 1), 16);
        }
        throw new AssertionError("no " + key + " line in " + lines);
    }

    private static void assertHasLine(ChildJvm.Result result, String line) {
        assertTrue(result.stdout.contains(line), "no line \"" + line + "\":\n" + result.describe());
    }

    @ParameterizedTest(name = "SIG{0}")
    @CsvSource({"TERM, 143", "INT, 130"})
    void terminationSignalStillStopsTheJvmThroughItsShutdownHooks(String signal, int exitCode) throws Exception {
        try (ChildJvm child = ChildJvm.start("wait-for-signal", Map.of())) {
            child.awaitStdoutLine("ready");
            List<String> lines = child.stdoutSoFar();
            long before = valueOf(lines, "sigign-before");
            assertEquals(Long.toHexString(before), Long.toHexString(valueOf(lines, "sigign-after")));
            if (signal.equals("INT")) {
                // A JVM started with SIGINT ignored leaves it so: nothing to test then.
                assumeTrue((before & ProcStatus.SIGINT_BIT) == 0, "SIGINT is ignored in this environment");
            }

            Process kill = new ProcessBuilder("kill", "-" + signal, Long.toString(child.pid())).inheritIO().start();
            assertTrue(kill.waitFor(10, TimeUnit.SECONDS));
            assertEquals(0, kill.exitValue());

            ChildJvm.Result result = child.finish();
            assertEquals(exitCode, result.exitCode, result.describe());
            assertHasLine(result, "shutdown-hook-ran");
            assertFalse(result.stdout.contains("not-stopped"), result.describe());
        }
    }

    @Test
    void caughtNullPointerExceptionsDoNotCrashWithFaultHandlerRequested() throws Exception {
        try (ChildJvm child = ChildJvm.start("null-checks", Map.of("PYTHONFAULTHANDLER", "1"))) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("caught=2500 ")), result.describe());
            assertHasLine(result, "faulthandler=False");
            assertHasLine(result, "released=0");
            assertFalse(String.join("\n", result.stderr).contains("Fatal Python error"), result.describe());
        }
    }

    @Test
    void shutDownFromAnotherThreadThanTheOneThatImportedThreading() throws Exception {
        try (ChildJvm child = ChildJvm.start("release-after-thread-import", Map.of())) {
            ChildJvm.Result result = child.finishCleanly();
            // threading took the starter thread for its main thread.
            assertHasLine(result, "ran=True");
            assertHasLine(result, "released=0");
            assertHasLine(result, "initialized=0");
        }
    }

    @Test
    void shutDownWaitsForANonDaemonPythonThread() throws Exception {
        try (ChildJvm child = ChildJvm.start("release-waits-python-thread", Map.of())) {
            ChildJvm.Result result = child.finishCleanly();
            int threadDone = result.stdout.indexOf("python-thread-done");
            int releasing = result.stdout.indexOf("releasing");
            int released = result.stdout.indexOf("released=0");
            assertTrue(releasing >= 0 && released >= 0 && threadDone >= 0, result.describe());
            // The thread sleeps 0.5 s first; on a machine too slow for that
            // head start the run shows nothing.
            assumeTrue(releasing < threadDone, "the Python thread ended before shut-down began");
            assertTrue(threadDone < released, "shut-down returned before the Python thread ended:\n"
                    + result.describe());
        }
    }

    /**
     * Lines Python prints to a pipe appear as they are printed, in order with
     * Java's and the trace lines, whether the JVM shuts the interpreter down
     * or exits without that. PYTHONUNBUFFERED, which hides block buffering, is
     * set empty in the child: Python takes an empty value for unset.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "python-lines-then-release | py_finalize;released=0",
        "python-lines-then-exit    | ''",
    })
    void pythonLinesAppearInOrderWithJavaLines(String scenario, String tail) throws Exception {
        try (ChildJvm child = ChildJvm.start(scenario, Map.of("PYTHONUNBUFFERED", ""))) {
            ChildJvm.Result result = child.finishCleanly();
            List<String> expected = new ArrayList<>(List.of(
                    "py_initialize", "java-before", "python-line-1", "python-line-2", "java-after"));
            if (!tail.isEmpty()) expected.addAll(List.of(tail.split(";")));
            int first = result.stdout.indexOf("py_initialize");
            assertTrue(first >= 0, result.describe());
            assertEquals(expected, result.stdout.subList(first, result.stdout.size()), result.describe());
            assertTrue(result.stderr.contains("python-error-line"), result.describe());
        }
    }

    @Test
    void systemExitDuringImportDoesNotEndTheProcess() throws Exception {
        try (ChildJvm child = ChildJvm.start("system-exit", Map.of())) {
            ChildJvm.Result result = child.finishCleanly();
            assertHasLine(result, "imported=false");
            assertHasLine(result, "still-alive");
            assertHasLine(result, "after=2");
            assertHasLine(result, "imported-leaf=true");
            assertHasLine(result, "imported-hook=false");
            assertHasLine(result, "alive-after-hook");
            assertHasLine(result, "released=0");
            // The failed import's trace ends with a null address.
            int finished = result.stdout.indexOf("create_py_module_finished");
            assertTrue(finished >= 0 && finished + 1 < result.stdout.size(), result.describe());
            assertEquals("0", result.stdout.get(finished + 1));

            String stderr = String.join("\n", result.stderr);
            assertTrue(stderr.contains("Traceback (most recent call last):"), result.describe());
            assertTrue(stderr.contains("raise SystemExit(7)"), result.describe());
            assertTrue(stderr.contains("SystemExit: 7"), result.describe());
            // The hook failed, so the error was shown the built-in way.
            assertTrue(stderr.contains("kezfix.hook_exits fails under an exiting excepthook"), result.describe());
        }
    }

    /**
     * KEZPY_TRACE sends the trace lines of create_py_module and shut-down to
     * standard output (unset or "stdout"), standard error, a file it names
     * (appended to), or nowhere; a file that cannot be opened leaves them on
     * standard output and says so once on standard error.
     */
    @ParameterizedTest(name = "KEZPY_TRACE={0}")
    @CsvSource(delimiter = '|', value = {
        "''                 | stdout",
        "stdout             | stdout",
        "stderr             | stderr",
        "off                | nowhere",
        "FILE               | file",
        "/nonexistent/trace | stdout",
    })
    void traceLinesGoWhereKezpyTraceSays(String setting, String where, @TempDir Path folder) throws Exception {
        Path file = folder.resolve("trace.log");
        Files.writeString(file, "earlier line\n");
        String value = setting.equals("FILE") ? file.toString() : setting;
        try (ChildJvm child = ChildJvm.start("trace-lines", Map.of("KEZPY_TRACE", value))) {
            ChildJvm.Result result = child.finishCleanly();
            assertHasLine(result, "started=1");
            assertHasLine(result, "imported=true");
            assertHasLine(result, "released=0");
            List<String> fileLines = Files.readAllLines(file);
            Map<String, List<String>> places = Map.of(
                    "stdout", result.stdout, "stderr", result.stderr, "file", fileLines);
            for (Map.Entry<String, List<String>> place : places.entrySet()) {
                List<String> lines = place.getValue();
                boolean expected = place.getKey().equals(where);
                int first = lines.indexOf("create_py_module");
                assertEquals(expected, first >= 0, () -> place.getKey() + ":\n" + result.describe());
                assertEquals(expected, lines.contains("py_finalize"), () -> place.getKey() + ":\n" + result.describe());
                if (expected) {
                    // Each line whole, in std::cout's format.
                    assertEquals("create_py_module_finished", lines.get(first + 1));
                    assertTrue(lines.get(first + 2).matches("0x[0-9a-f]+"), lines.get(first + 2));
                }
            }
            assertEquals("earlier line", fileLines.get(0), "the file is appended to");
            boolean unopenable = setting.startsWith("/nonexistent");
            assertEquals(unopenable, String.join("\n", result.stderr).contains(
                    "kezpy: cannot open /nonexistent/trace, which KEZPY_TRACE names"), result::describe);
        }
    }

    private static long linesContaining(List<String> lines, String text) {
        return lines.stream().filter(line -> line.contains(text)).count();
    }

    /**
     * A FIFO that no process reads is not waited for: start-up goes on, the
     * lines stay on standard output, and standard error says why.
     */
    @Test
    void aTraceFifoWithoutAReaderDoesNotHoldUpStartUp(@TempDir Path folder) throws Exception {
        Path fifo = makeFifo(folder);
        try (ChildJvm child = ChildJvm.start("trace-lines", Map.of("KEZPY_TRACE", fifo.toString()))) {
            ChildJvm.Result result = child.finishCleanly();
            assertHasLine(result, "started=1");
            assertHasLine(result, "released=0");
            assertHasLine(result, "create_py_module_finished");
            assertHasLine(result, "py_finalize");
            assertEquals(1, linesContaining(result.stderr, "kezpy: cannot open " + fifo
                    + ", which KEZPY_TRACE names: no process reads the FIFO"), result::describe);
        }
    }

    /** A FIFO that a process reads gets the lines. */
    @Test
    void aTraceFifoWithAReaderGetsTheLines(@TempDir Path folder) throws Exception {
        Path fifo = makeFifo(folder);
        // Opened for reading and writing, which does not wait for a writer:
        // the FIFO has a reader before the child opens it.
        try (RandomAccessFile reader = new RandomAccessFile(fifo.toFile(), "rw");
             ChildJvm child = ChildJvm.start("trace-lines", Map.of("KEZPY_TRACE", fifo.toString()))) {
            ChildJvm.Result result = child.finishCleanly();
            assertHasLine(result, "released=0");
            assertFalse(result.stdout.contains("create_py_module"), result::describe);
            assertEquals(0, linesContaining(result.stderr, "kezpy:"), result::describe);
            // What the child wrote waits in the FIFO; read without blocking.
            FileInputStream in = new FileInputStream(reader.getFD());
            byte[] written = new byte[in.available()];
            for (int got = 0, n = 0; got < written.length && n >= 0; got += Math.max(n, 0)) {
                n = in.read(written, got, written.length - got);
            }
            List<String> lines = List.of(new String(written, StandardCharsets.UTF_8).split("\n"));
            assertTrue(lines.contains("py_finalize"), lines::toString);
            int first = lines.indexOf("create_py_module");
            assertTrue(first >= 0, lines::toString);
            assertEquals("create_py_module_finished", lines.get(first + 1));
            assertTrue(lines.get(first + 2).matches("0x[0-9a-f]+"), lines::toString);
        }
    }

    /**
     * Lines that cannot be written to the trace file are lost, but not
     * silently: the first failure is said once on standard error, naming the
     * file and the error, however many lines fail.
     */
    @Test
    void aTraceFileThatCannotBeWrittenIsReportedOnce() throws Exception {
        assumeTrue(Files.isWritable(Path.of("/dev/full")), "no /dev/full");
        try (ChildJvm child = ChildJvm.start("trace-lines", Map.of("KEZPY_TRACE", "/dev/full"))) {
            ChildJvm.Result result = child.finishCleanly();
            assertHasLine(result, "released=0");
            assertFalse(result.stdout.contains("create_py_module"), result::describe);
            assertEquals(1, linesContaining(result.stderr, "kezpy:"), result::describe);
            assertEquals(1, linesContaining(result.stderr, "kezpy: cannot write trace lines to /dev/full, "
                    + "which KEZPY_TRACE names: No space left on device"), result::describe);
        }
    }

    private static Path makeFifo(Path folder) throws Exception {
        Path fifo = folder.resolve("trace.fifo");
        Process mkfifo = new ProcessBuilder("mkfifo", fifo.toString()).inheritIO().start();
        assertTrue(mkfifo.waitFor(10, TimeUnit.SECONDS));
        assertEquals(0, mkfifo.exitValue());
        return fifo;
    }
}
