package ulvo.kez.python;

import java.io.OutputStream;
import java.util.Objects;
import java.util.function.Consumer;

/**
 * Where the embedded interpreter's {@code sys.stdout} and {@code sys.stderr}
 * go: the process's standard output and error (as without this class), or
 * Java sinks of the application's choosing, such as its logging.
 *
 * <p>A setting holds for the process: made before {@code Environment.jniInit()}
 * it applies at start-up, made while the interpreter runs it applies at once,
 * and it holds for every later start-up until it is changed. Each call sets
 * both streams; a null sink leaves that stream with the process's own.
 *
 * <p>The streams stay line-buffered: a line reaches its sink when Python
 * writes its newline, and the text after the last newline when Python code
 * flushes the stream, at shut-down (after the {@code atexit} handlers have
 * run), and when a later call of this class changes the stream's sink (it
 * goes to the sink it was written for).
 *
 * <p>A sink runs on the thread that wrote the newline, with the interpreter
 * lock released: a Java thread inside a call of this package, or a thread
 * that Python code started, attached to the JVM as a daemon thread. It may
 * block, log, and call Python through this package; what Python code prints
 * on that thread while the sink runs goes to the process's stream instead of
 * coming back to the sink. Each sink is called by one thread at a time (the
 * same sink given for both streams too), so lines never interleave and a sink
 * need not be thread-safe. A sink that throws does not reach Python code: the
 * line goes to the process's stream instead, and the first failure of each
 * sink is said in one line on the process's standard error.
 *
 * <p>In Python, a redirected {@code sys.stdout} is a {@code kezpy.JavaOutput},
 * a text stream registered as an {@code io.TextIOBase}: {@code encoding} is
 * {@code 'utf-8'}, {@code errors} {@code 'backslashreplace'}, it has no
 * {@code buffer}, and {@code fileno()} raises {@code io.UnsupportedOperation}.
 */
public final class PythonOutput {
    private PythonOutput() {}

    /**
     * Sends each line to a consumer, as a String without its newline. The
     * text is the one that Python wrote, lossless: characters outside the BMP
     * arrive as surrogate pairs, and a lone surrogate (say {@code '\udc80'}
     * from a file name that is not UTF-8) as that lone surrogate.
     *
     * @param stdoutLines takes the lines of {@code sys.stdout}, or null for the process's standard output
     * @param stderrLines takes the lines of {@code sys.stderr}, or null for the process's standard error
     * @throws IllegalStateException when called by a sink, on the thread that runs it
     * @throws UnsatisfiedLinkError when the library is not loaded and cannot be
     */
    public static void redirect(Consumer<String> stdoutLines, Consumer<String> stderrLines) {
        Object lock = stdoutLines != null && stdoutLines == stderrLines ? new Object() : null;
        apply(stdoutLines == null ? null : new Sink(stdoutLines, null, lock),
                stderrLines == null ? null : new Sink(stderrLines, null, lock));
    }

    /**
     * Writes each line to a stream as UTF-8, newline included, with one
     * {@code write} followed by a {@code flush}. A lone surrogate, which has
     * no UTF-8 form, is written as its escape ({@code \udc80}), so that the
     * bytes are always valid UTF-8. The streams are not closed by this class.
     *
     * @param stdout takes the lines of {@code sys.stdout}, or null for the process's standard output
     * @param stderr takes the lines of {@code sys.stderr}, or null for the process's standard error
     * @throws IllegalStateException when called by a sink, on the thread that runs it
     * @throws UnsatisfiedLinkError when the library is not loaded and cannot be
     */
    public static void redirect(OutputStream stdout, OutputStream stderr) {
        Object lock = stdout != null && stdout == stderr ? new Object() : null;
        apply(stdout == null ? null : new Sink(null, stdout, lock),
                stderr == null ? null : new Sink(null, stderr, lock));
    }

    /**
     * Sends the lines to the {@link System.Logger} named {@code name}: those
     * of {@code sys.stdout} at level INFO, those of {@code sys.stderr} at
     * WARNING, each line one message.
     *
     * @param name the logger's name, for {@link System#getLogger(String)}
     * @throws IllegalStateException when called by a sink, on the thread that runs it
     * @throws UnsatisfiedLinkError when the library is not loaded and cannot be
     */
    public static void toLogger(String name) {
        System.Logger logger = System.getLogger(Objects.requireNonNull(name, "name"));
        redirect(line -> logger.log(System.Logger.Level.INFO, line),
                line -> logger.log(System.Logger.Level.WARNING, line));
    }

    /**
     * Sends both streams back to the process's standard output and error;
     * {@code sys.stdout} and {@code sys.stderr} become again what they were
     * before the redirection.
     *
     * @throws IllegalStateException when called by a sink, on the thread that runs it
     * @throws UnsatisfiedLinkError when the library is not loaded and cannot be
     */
    public static void reset() {
        apply(null, null);
    }

    private static void apply(Sink stdout, Sink stderr) {
        ThreadStates.requireLibrary();
        install(stdout, stderr, ThreadStates.keeps());
    }

    private static native void install(Sink stdout, Sink stderr, boolean keep);

    /**
     * One stream's sink, called by the natives (src/api/python_output.cpp)
     * with one line at a time. A delivery gives null when the sink took the
     * line, the failure's text the first time it threw, and "" when it threw
     * again.
     */
    static final class Sink {
        /** Read by the natives: lines go to deliverText, else to deliverBytes. */
        final boolean text;
        private final Consumer<String> lines;
        private final OutputStream bytes;
        private final Object lock;
        private boolean failedBefore;

        Sink(Consumer<String> lines, OutputStream bytes, Object lock) {
            this.text = lines != null;
            this.lines = lines;
            this.bytes = bytes;
            this.lock = lock != null ? lock : new Object();
        }

        String deliverText(String line) {
            synchronized (lock) {
                try {
                    lines.accept(line);
                    return null;
                } catch (Throwable e) {
                    return failed(e);
                }
            }
        }

        String deliverBytes(byte[] line) {
            synchronized (lock) {
                try {
                    bytes.write(line);
                    bytes.flush();
                    return null;
                } catch (Throwable e) {
                    return failed(e);
                }
            }
        }

        private String failed(Throwable e) {
            if (failedBefore) return "";
            failedBefore = true;
            try {
                return e.toString();
            } catch (Throwable again) {
                return e.getClass().getName();
            }
        }
    }
}
