package ulvo.kez.test;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonOutput;

/**
 * The child JVM's side of PythonOutputTest: Python's output sent to Java
 * sinks where a fault would hang or end the process, or where the process's
 * own streams are looked at (many threads at once, shut-downs, sinks that
 * throw, a reset). One scenario per run, named by the first argument;
 * findings are lines on stdout, a failed check throws (exit 1).
 */
public final class PythonOutputMain {
    private PythonOutputMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        switch (args[0]) {
            case "threads":
                threads();
                break;
            case "shut-down":
                shutDown();
                break;
            case "throwing-sinks":
                throwingSinks();
                break;
            case "reset":
                reset();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** Lines taken by a sink that is never called by two threads at once, and says so if it is. */
    private static final class Exclusive implements Consumer<String> {
        final List<String> lines = new ArrayList<>();
        final AtomicInteger inside = new AtomicInteger();
        final AtomicInteger overlaps = new AtomicInteger();

        @Override
        public void accept(String line) {
            if (inside.incrementAndGet() != 1) overlaps.incrementAndGet();
            lines.add(line);
            inside.decrementAndGet();
        }
    }

    /** An OutputStream that keeps each write apart, and counts the flushes. */
    private static final class Writes extends OutputStream {
        final List<String> writes = new ArrayList<>();
        int flushes;
        int unflushed;

        @Override
        public void write(int b) {
            write(new byte[] {(byte) b}, 0, 1);
        }

        @Override
        public void write(byte[] bytes, int offset, int length) {
            writes.add(new String(bytes, offset, length, StandardCharsets.UTF_8));
            ++unflushed;
        }

        @Override
        public void flush() {
            ++flushes;
            unflushed = 0;
        }
    }

    /**
     * Checks that `lines` are the lines "<tag>-<t> line <i>" of each tag and
     * thread, each once, whole, and in order within its thread.
     */
    private static void checkLines(List<String> lines, List<String> tags, int threads, int count) {
        Map<String, Integer> next = new HashMap<>();
        for (String line : lines) {
            int space = line.indexOf(" line ");
            check(space > 0, "not a whole line: " + line);
            String source = line.substring(0, space);
            int number = Integer.parseInt(line.substring(space + " line ".length()));
            int expected = next.getOrDefault(source, 0);
            check(number == expected, source + ": line " + number + " where " + expected + " was due");
            next.put(source, expected + 1);
        }
        for (String tag : tags) {
            for (int t = 0; t < threads; ++t) {
                check(next.getOrDefault(tag + "-" + t, 0) == count, tag + "-" + t + " printed " + next.get(tag + "-" + t));
            }
        }
        check(lines.size() == tags.size() * threads * count, lines.size() + " lines");
    }

    /**
     * 16 Python threads and 16 Java threads print 1000 lines each at once,
     * the Java ones to stdout and stderr alike, with one sink for both
     * streams; then the same to an OutputStream.
     */
    private static void threads() throws Exception {
        final int threads = 16;
        final int count = 1000;
        PythonModule module = PythonModule.importModule("kezfix.output");
        for (String sinkKind : List.of("consumer", "stream")) {
            Exclusive lines = new Exclusive();
            Writes writes = new Writes();
            if (sinkKind.equals("consumer")) {
                PythonOutput.redirect(lines, lines);
            } else {
                PythonOutput.redirect(writes, writes);
            }
            CyclicBarrier together = new CyclicBarrier(threads + 1);
            List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
            List<Thread> javaThreads = new ArrayList<>();
            for (int t = 0; t < threads; ++t) {
                final int n = t;
                Thread thread = new Thread(() -> {
                    try {
                        together.await();
                        String target = n % 2 == 0 ? "sys.stdout" : "sys.stderr";
                        module.call("run", "for i in range(" + count + "):\n    print('java-" + n
                                + " line %d' % i, file=" + target + ")");
                    } catch (Throwable e) {
                        failures.add(e);
                    }
                });
                thread.start();
                javaThreads.add(thread);
            }
            together.await();
            Object printed = module.call("lines_from_threads", threads, count);
            for (Thread thread : javaThreads) thread.join();
            check(failures.isEmpty(), "failures: " + failures);
            check(Long.valueOf(threads * count).equals(printed), "printed " + printed);
            if (sinkKind.equals("consumer")) {
                check(lines.overlaps.get() == 0, lines.overlaps.get() + " overlapping calls of the sink");
                checkLines(lines.lines, List.of("java", "python"), threads, count);
            } else {
                List<String> taken = new ArrayList<>();
                for (String write : writes.writes) {
                    check(write.endsWith("\n") && write.indexOf('\n') == write.length() - 1,
                            "a write that is not one line: " + write);
                    taken.add(write.substring(0, write.length() - 1));
                }
                check(writes.flushes == writes.writes.size() && writes.unflushed == 0,
                        writes.flushes + " flushes of " + writes.writes.size() + " writes");
                checkLines(taken, List.of("java", "python"), threads, count);
            }
            ChildMain.say(sinkKind + "-lines-whole");
        }
        PythonOutput.reset();
        check(Environment.jniRelease() == 0, "released");
    }

    /**
     * Lines printed just before a shut-down, by a thread that the shut-down
     * waits for, and by atexit handlers, and text without a newline left at
     * the end, all reach the sinks.
     */
    private static void shutDown() {
        List<String> out = Collections.synchronizedList(new ArrayList<>());
        List<String> err = Collections.synchronizedList(new ArrayList<>());
        List<String> threadNames = Collections.synchronizedList(new ArrayList<>());
        PythonOutput.redirect(line -> {
            if (line.startsWith("late")) threadNames.add(Thread.currentThread().getName() + "/" + Thread.currentThread().isDaemon());
            out.add(line);
        }, err::add);
        try (PythonModule module = PythonModule.importModule("kezfix.output")) {
            module.call("print_at_exit", "from atexit", "partial at exit", "stderr from atexit");
            module.call("run", "import threading, time\n"
                    + "def late():\n"
                    + "    time.sleep(0.3)\n"
                    + "    print('late thread line')\n"
                    + "threading.Thread(target=late, daemon=False).start()\n"
                    + "print('last line before release')\n");
        }
        ChildMain.say("released=" + Environment.jniRelease());
        ChildMain.say("stdout=" + out);
        ChildMain.say("stderr=" + err);
        ChildMain.say("late-thread=" + threadNames);
        // Nothing is left for a later start-up to deliver.
        out.clear();
        ChildMain.start();
        check(Environment.jniRelease() == 0, "released again");
        ChildMain.say("after-restart=" + out);
    }

    /**
     * Sinks that throw: the Python code goes on, the lines they refuse go to
     * the process's streams, each sink's first failure is said once on
     * stderr, and the lines it takes still reach it.
     */
    private static void throwingSinks() {
        List<String> taken = Collections.synchronizedList(new ArrayList<>());
        PythonOutput.redirect(line -> {
            if (line.startsWith("bad")) throw new IllegalStateException("refused " + line);
            taken.add(line);
        }, null);
        PythonModule module = PythonModule.importModule("kezfix.output");
        module.call("run", "print('good 1')\nprint('bad 1')\nprint('bad 2')\nprint('good 2')\n");
        ChildMain.say("twice=" + module.call("twice", 21));
        ChildMain.say("taken=" + taken);

        ByteArrayOutputStream kept = new ByteArrayOutputStream();
        PythonOutput.redirect(new OutputStream() {
            @Override
            public void write(int b) throws IOException {
                throw new IOException("stream closed");
            }

            @Override
            public void write(byte[] bytes, int offset, int length) throws IOException {
                if (new String(bytes, offset, length, StandardCharsets.UTF_8).startsWith("bad")) {
                    throw new IOException("stream closed");
                }
                kept.write(bytes, offset, length);
            }
        }, null);
        module.call("run", "print('bad stream line')\nprint('good stream line')\nprint('bad partial', end='')\n");
        ChildMain.say("kept=" + kept.toString(StandardCharsets.UTF_8).replace("\n", "|"));
        module.close();
        int released = Environment.jniRelease();
        // The partial line went to the process's stdout without a newline.
        System.out.println();
        ChildMain.say("released=" + released);
        PythonOutput.reset();
    }

    /**
     * After reset, Python's streams are the process's again. A sink that
     * prints through Python sends that output to the process's stream, and
     * one that tries to change the sinks is refused.
     */
    private static void reset() {
        PythonModule module = PythonModule.importModule("kezfix.output");
        List<String> taken = Collections.synchronizedList(new ArrayList<>());
        List<String> refused = Collections.synchronizedList(new ArrayList<>());
        PythonOutput.redirect(line -> {
            taken.add(line);
            module.call("shout", line);
            try {
                PythonOutput.reset();
            } catch (IllegalStateException e) {
                refused.add(e.getMessage());
            }
        }, null);
        module.call("run", "print('to the sink')");
        ChildMain.say("redirected-is-process-stream=" + module.call("process_streams"));
        PythonOutput.reset();
        ChildMain.say("reset-is-process-stream=" + module.call("process_streams"));
        module.call("run", "print('to the process')");
        ChildMain.say("taken=" + taken);
        ChildMain.say("refused=" + refused);
        module.close();
        ChildMain.say("released=" + Environment.jniRelease());
    }
}
