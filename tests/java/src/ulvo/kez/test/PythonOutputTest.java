package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonOutput;

/** Python's sys.stdout and sys.stderr sent to Java sinks. */
class PythonOutputTest {
    private static PythonModule output;

    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        output = PythonModule.importModule("kezfix.output");
    }

    @AfterAll
    static void stop() {
        output.close();
        assertEquals(0, Environment.jniRelease());
    }

    @AfterEach
    void backToTheProcessStreams() {
        PythonOutput.reset();
    }

    /** The lines a sink took, in order. */
    private static final class Lines implements Consumer<String> {
        final List<String> taken = Collections.synchronizedList(new ArrayList<>());

        @Override
        public void accept(String line) {
            taken.add(line);
        }
    }

    /** Each write to the stream apart, and whether each was flushed before the next. */
    private static final class Writes extends OutputStream {
        final List<String> writes = new ArrayList<>();
        boolean unflushed;
        boolean writeBeforeFlush;

        @Override
        public void write(int b) {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] bytes, int offset, int length) {
            if (unflushed) writeBeforeFlush = true;
            writes.add(new String(bytes, offset, length, StandardCharsets.UTF_8));
            unflushed = true;
        }

        @Override
        public void flush() {
            unflushed = false;
        }
    }

    private static void run(String code) {
        output.call("run", code);
    }

    static Stream<Arguments> printed() {
        return Stream.of(
                Arguments.of("ASCII", "print('plain text')", List.of("plain text"), List.of(), null),
                Arguments.of("non-ASCII and outside the BMP", "print('grüße, 日本語, \\U0001F600')",
                        List.of("grüße, 日本語, \uD83D\uDE00"), List.of(), null),
                Arguments.of("U+0000", "print('a\\x00b')", List.of("a\u0000b"), List.of(), null),
                Arguments.of("lone surrogates", "print('\\udc80 and \\ud83d')", List.of("\uDC80 and \uD83D"),
                        List.of(), List.of("\\udc80 and \\ud83d\n")),
                Arguments.of("several lines in one write", "sys.stdout.write('one\\ntwo\\n\\nthree\\n')",
                        List.of("one", "two", "", "three"), List.of(), null),
                Arguments.of("a line in pieces", "print('a', 'b', sep='-', end='')\nsys.stdout.write('c')\nprint()",
                        List.of("a-bc"), List.of(), null),
                Arguments.of("stderr", "print('to stderr', file=sys.stderr)\nprint('to stdout')",
                        List.of("to stdout"), List.of("to stderr"), null),
                Arguments.of("a logging handler", "import logging\n"
                        + "log = logging.getLogger('kezfix.output')\n"
                        + "handler = logging.StreamHandler()\n"
                        + "handler.setFormatter(logging.Formatter('%(levelname)s %(message)s'))\n"
                        + "log.addHandler(handler)\n"
                        + "log.warning('careful: %d', 3)\n"
                        + "log.removeHandler(handler)", List.of(), List.of("WARNING careful: 3"), null));
    }

    /**
     * To a consumer, each line as it was printed; to an OutputStream, its
     * UTF-8 with the newline, one write per line, each flushed (the same
     * text but where `bytesWritten` says otherwise).
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("printed")
    void eachLineReachesItsSink(String name, String code, List<String> stdout, List<String> stderr,
            List<String> bytesWritten) {
        Lines out = new Lines();
        Lines err = new Lines();
        PythonOutput.redirect(out, err);
        run(code);
        assertEquals(stdout, out.taken);
        assertEquals(stderr, err.taken);

        Writes outBytes = new Writes();
        Writes errBytes = new Writes();
        PythonOutput.redirect(outBytes, errBytes);
        run(code);
        List<String> expected = bytesWritten != null ? bytesWritten
                : stdout.stream().map(line -> line + "\n").collect(Collectors.toList());
        assertEquals(expected, outBytes.writes);
        assertEquals(stderr.stream().map(line -> line + "\n").collect(Collectors.toList()), errBytes.writes);
        assertTrue(!outBytes.unflushed && !outBytes.writeBeforeFlush && !errBytes.unflushed);
    }

    @Test
    void textWithoutANewlineWaitsForItAndGoesOutAtAFlushOrAChangeOfSink() {
        Lines first = new Lines();
        PythonOutput.redirect(first, null);
        run("print('begun', end='')");
        assertEquals(List.of(), first.taken);
        run("print(' and ended')");
        run("print('flushed', end='', flush=True)");
        assertEquals(List.of("begun and ended", "flushed"), first.taken);

        run("print('left for the first', end='')");
        Lines second = new Lines();
        PythonOutput.redirect(second, null);
        assertEquals("left for the first", first.taken.get(2));
        run("print('left for the second', end='')");
        PythonOutput.reset();
        assertEquals(List.of("left for the second"), second.taken);
        assertEquals(3, first.taken.size());
    }

    @Test
    void pythonSeesAUtf8TextStream() {
        PythonOutput.redirect(new Lines(), null);
        Map<?, ?> facts = (Map<?, ?>) output.call("stream_facts");
        assertEquals("kezpy.JavaOutput", facts.get("type"));
        assertEquals(true, facts.get("text_io"));
        assertEquals("utf-8", facts.get("encoding"));
        assertEquals("backslashreplace", facts.get("errors"));
        assertEquals("<stdout>", facts.get("name"));
        assertEquals(List.of(true, false, false, true, false),
                List.of(facts.get("writable"), facts.get("readable"), facts.get("isatty"),
                        facts.get("line_buffering"), facts.get("closed")));
        assertEquals(8L, facts.get("written"));
        assertEquals("io.UnsupportedOperation", facts.get("fileno"));
        assertEquals("builtins.TypeError", facts.get("write_bytes"));
        assertEquals("builtins.ValueError", facts.get("reconfigure_latin1"));
        assertEquals(true, facts.get("reconfigured"));
    }

    @Test
    void resetPutsBackTheInterpretersOwnStreams() {
        assertEquals(List.of(true, true), output.call("process_streams"));
        PythonOutput.redirect(null, new Lines());
        assertEquals(List.of(true, false), output.call("process_streams"));
        PythonOutput.redirect(new Lines(), new Lines());
        assertEquals(List.of(false, false), output.call("process_streams"));
        PythonOutput.reset();
        assertEquals(List.of(true, true), output.call("process_streams"));
    }

    @Test
    void theSinkRunsOnThePrintingThreadWithTheLockReleased() throws Exception {
        List<String> seen = Collections.synchronizedList(new ArrayList<>());
        PythonOutput.redirect(line -> {
            Thread self = Thread.currentThread();
            CountDownLatch otherThreadRanPython = new CountDownLatch(1);
            // Python from this thread, through the API, and from another one
            // while this sink waits: neither could run with the lock held.
            Object twice = output.call("twice", line.length());
            Thread other = new Thread(() -> {
                output.call("twice", 1);
                otherThreadRanPython.countDown();
            });
            other.start();
            boolean ran;
            try {
                ran = otherThreadRanPython.await(20, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
            seen.add(line + "|" + twice + "|" + ran + "|" + self.getName() + "|" + self.isDaemon());
        }, null);
        run("print('from java')");
        output.call("on_a_thread", "print('from python')");
        Thread self = Thread.currentThread();
        assertEquals(List.of("from java|18|true|" + self.getName() + "|" + self.isDaemon(),
                "from python|22|true|kezpy Python thread|true"), seen);
    }

    @Test
    void aSinkThatThrowsLetsThePythonCodeGoOn() {
        List<String> taken = Collections.synchronizedList(new ArrayList<>());
        PythonOutput.redirect(line -> {
            if (line.startsWith("refused")) throw new IllegalArgumentException(line);
            taken.add(line);
        }, null);
        run("print('taken 1')\nprint('refused')\nprint('taken 2')");
        assertEquals(List.of("taken 1", "taken 2"), taken);
        assertEquals(42L, output.call("twice", 21));
    }

    @Test
    void toLoggerLogsStdoutAtInfoAndStderrAtWarning() {
        Logger logger = Logger.getLogger("kezpy.test.output");
        List<String> records = Collections.synchronizedList(new ArrayList<>());
        Handler handler = new Handler() {
            @Override
            public void publish(LogRecord record) {
                records.add(record.getLevel() + " " + record.getMessage());
            }

            @Override
            public void flush() {}

            @Override
            public void close() {}
        };
        logger.setUseParentHandlers(false);
        logger.addHandler(handler);
        try {
            PythonOutput.toLogger("kezpy.test.output");
            run("print('{0} as it is')\nprint('trouble', file=sys.stderr)");
            assertEquals(List.of("INFO {0} as it is", "WARNING trouble"), records);
        } finally {
            logger.removeHandler(handler);
        }
    }

    @Test
    void aRedirectBeforeStartUpAppliesThenAndHoldsAcrossRestarts() {
        output.close();
        assertEquals(0, Environment.jniRelease());
        Lines lines = new Lines();
        PythonOutput.redirect(lines, null);
        for (int start = 1; start <= 2; ++start) {
            assertEquals(1, Environment.jniInit());
            output = PythonModule.importModule("kezfix.output");
            run("print('start " + start + "')");
            if (start == 1) {
                output.close();
                assertEquals(0, Environment.jniRelease());
            }
        }
        assertEquals(List.of("start 1", "start 2"), lines.taken);
    }

    private static ChildJvm.Result runInAChild(String scenario) throws Exception {
        try (ChildJvm child = ChildJvm.start(PythonOutputMain.class, List.of(), scenario, Map.of(), 120)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("done"), result::describe);
            return result;
        }
    }

    private static long count(List<String> lines, String start) {
        return lines.stream().filter(line -> line.startsWith(start)).count();
    }

    @Test
    void linesOfManyThreadsAtOnceStayWholeAndNoneIsLost() throws Exception {
        ChildJvm.Result result = runInAChild("threads");
        assertTrue(result.stdout.contains("consumer-lines-whole"), result::describe);
        assertTrue(result.stdout.contains("stream-lines-whole"), result::describe);
    }

    @Test
    void linesPrintedAtShutDownReachTheSinks() throws Exception {
        ChildJvm.Result result = runInAChild("shut-down");
        assertTrue(result.stdout.contains("released=0"), result::describe);
        assertTrue(result.stdout.contains(
                "stdout=[last line before release, late thread line, from atexit, partial at exit]"), result::describe);
        assertTrue(result.stdout.contains("stderr=[stderr from atexit]"), result::describe);
        assertTrue(result.stdout.contains("late-thread=[kezpy Python thread/true]"), result::describe);
        assertTrue(result.stdout.contains("after-restart=[]"), result::describe);
        assertEquals(0, count(result.stdout, "last line before release") + count(result.stdout, "from atexit"),
                result::describe);
    }

    @Test
    void linesThatASinkRefusesGoToTheProcessStreamsWithOneMessagePerSink() throws Exception {
        ChildJvm.Result result = runInAChild("throwing-sinks");
        assertTrue(result.stdout.contains("twice=42"), result::describe);
        assertTrue(result.stdout.contains("taken=[good 1, good 2]"), result::describe);
        assertTrue(result.stdout.contains("kept=good stream line|"), result::describe);
        assertTrue(result.stdout.contains("released=0"), result::describe);
        for (String refused : List.of("bad 1", "bad 2", "bad stream line", "bad partial")) {
            assertEquals(1, result.stdout.stream().filter(refused::equals).count(), () -> refused + "\n" + result.describe());
        }
        List<String> messages = result.stderr.stream().filter(line -> line.startsWith("kezpy: the Java sink of sys.stdout threw"))
                .collect(Collectors.toList());
        assertEquals(2, messages.size(), result::describe);
        assertTrue(messages.get(0).contains("java.lang.IllegalStateException: refused bad 1"), result::describe);
        assertTrue(messages.get(1).contains("java.io.IOException: stream closed"), result::describe);
    }

    @Test
    void afterAResetThePythonLinesGoToTheProcessStdoutAgain() throws Exception {
        ChildJvm.Result result = runInAChild("reset");
        assertTrue(result.stdout.contains("redirected-is-process-stream=[false, true]"), result::describe);
        assertTrue(result.stdout.contains("reset-is-process-stream=[true, true]"), result::describe);
        assertTrue(result.stdout.contains("taken=[to the sink]"), result::describe);
        assertTrue(result.stdout.contains("to the process"), result::describe);
        // What the sink printed itself went to the process's stdout.
        assertTrue(result.stdout.contains("nested:to the sink"), result::describe);
        assertEquals(0, result.stdout.stream().filter("to the sink"::equals).count(), result::describe);
        assertTrue(result.stdout.contains(
                "refused=[a sink of PythonOutput cannot change where Python's output goes]"), result::describe);
    }
}
