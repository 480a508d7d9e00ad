package ulvo.kez.test;

import java.io.IOException;
import ulvo.kez.model.common.Environment;

/**
 * The child JVM's side of ChildProcessTest: one scenario per run, named by
 * the first argument. Each prints its findings as lines on stdout and ends
 * with exit code 0 unless a signal stops it; a failed step throws (exit 1).
 */
public final class ChildMain {
    private ChildMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        switch (args[0]) {
            case "wait-for-signal":
                waitForSignal();
                break;
            case "null-checks":
                nullChecks();
                break;
            case "release-after-thread-import":
                releaseAfterOtherThreadStarted(
                        "import threading, logging\n"
                        + "result = threading.main_thread().ident == threading.get_ident()");
                break;
            case "release-waits-python-thread":
                releaseAfterOtherThreadStarted(
                        "import threading, time\n"
                        + "def work():\n"
                        + "    time.sleep(0.5)\n"
                        + "    print('python-thread-done', flush=True)\n"
                        + "threading.Thread(target=work).start()\n");
                break;
            case "system-exit":
                systemExit();
                break;
            case "python-lines-then-release":
                pythonLinesBetweenJavaLines();
                say("released=" + Environment.jniRelease());
                break;
            case "python-lines-then-exit":
                pythonLinesBetweenJavaLines();
                // No shut-down: nothing flushes Python's streams after this.
                System.exit(0);
                break;
            case "api-exit-while-calling":
                apiExitWhileCalling();
                break;
            case "trace-lines":
                // Start-up, one import through create_py_module, shut-down:
                // every trace line the library writes.
                say("started=" + Environment.jniInit());
                say("imported=" + Native.importModule("kezfix.api"));
                say("released=" + Environment.jniRelease());
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        System.out.flush();
    }

    /**
     * Threads call a module through the Java API without pause while the
     * process exits; a shutdown hook releases the interpreter meanwhile.
     */
    private static void apiExitWhileCalling() throws InterruptedException {
        if (Environment.jniInit() != 1) throw new IllegalStateException("no start-up");
        Runtime.getRuntime().addShutdownHook(new Thread(() -> say("released-by-hook=" + Environment.jniRelease())));
        java.util.concurrent.CountDownLatch calling = new java.util.concurrent.CountDownLatch(4);
        for (int t = 0; t < 4; ++t) {
            Thread caller = new Thread(() -> {
                ulvo.kez.python.PythonModule module = ulvo.kez.python.PythonModule.importModule("kezfix.api");
                calling.countDown();
                try {
                    for (;;) module.call("reply", java.util.Map.of("x", 1.0, "y", 2.0, "label", "x"));
                } catch (IllegalStateException stopped) {
                    // the hook has released the interpreter
                }
            });
            caller.setDaemon(true);
            caller.start();
        }
        calling.await();
        Thread.sleep(100);
        System.exit(0);
    }

    /** Prints a line and flushes it, so the parent sees it at once. */
    static void say(String line) {
        System.out.println(line);
        System.out.flush();
    }

    /** Starts the interpreter; throws unless it started. */
    static void start() {
        int started = Environment.jniInit();
        if (started != 1) throw new IllegalStateException("jniInit gave " + started);
    }

    private static void waitForSignal() throws IOException, InterruptedException {
        say("sigign-before=" + Long.toHexString(ProcStatus.ownMask("SigIgn")));
        start();
        say("sigign-after=" + Long.toHexString(ProcStatus.ownMask("SigIgn")));
        Runtime.getRuntime().addShutdownHook(new Thread(() -> say("shutdown-hook-ran")));
        say("ready");
        Thread.sleep(ChildJvm.TIME_LIMIT_SECONDS * 1000);
        say("not-stopped");
    }

    /** Slot the null checks read through; volatile so the JIT cannot fold it away. */
    private static volatile String text = "kez";

    private static int length(String s) {
        return s.length();
    }

    private static void nullChecks() {
        start();
        // Warm up until the JIT compiles length() with an implicit null check
        // (a SIGSEGV that the JVM turns into the exception), then take it.
        long sum = 0;
        for (int i = 0; i < 200_000; i++) sum += length(text);
        int caught = 0;
        for (int i = 0; i < 5_000; i++) {
            String s = (i & 1) == 0 ? null : text;
            try {
                sum += length(s);
            } catch (NullPointerException e) {
                caught++;
            }
        }
        say("caught=" + caught + " sum=" + sum);
        say("faulthandler=" + Native.run("import faulthandler; result = faulthandler.is_enabled()"));
        say("released=" + Environment.jniRelease());
    }

    /**
     * Another thread starts the interpreter, runs `code` (which imports
     * threading) and ends; then this thread shuts the interpreter down.
     */
    private static void releaseAfterOtherThreadStarted(String code) throws InterruptedException {
        String[] ran = new String[1];
        Thread starter = new Thread(() -> {
            start();
            ran[0] = Native.run(code);
        }, "starter");
        starter.start();
        starter.join();
        if (ran[0] == null) throw new IllegalStateException("the starter's code raised");
        say("ran=" + ran[0]);
        say("releasing");
        say("released=" + Environment.jniRelease());
        say("initialized=" + Environment.jniIsInit());
    }

    /**
     * Java, Python and Java again print to stdout, and Python to stderr;
     * Python's streams are not flushed by the code.
     */
    private static void pythonLinesBetweenJavaLines() {
        start();
        say("java-before");
        String ran = Native.run("import sys\n"
                + "print('python-line-1')\n"
                + "print('python-line-2')\n"
                + "print('python-error-line', file=sys.stderr)\n");
        if (ran == null) throw new IllegalStateException("the print statements raised");
        say("java-after");
    }

    private static void systemExit() {
        start();
        say("imported=" + Native.importModule("kezfix.exits"));
        say("still-alive");
        // The interpreter is still usable, with no error left behind.
        say("after=" + Native.run("result = 1 + 1"));
        say("imported-leaf=" + Native.importModule("kezfix.sub.leaf"));
        // An excepthook that raises SystemExit while the failed import is printed.
        say("imported-hook=" + Native.importModule("kezfix.hook_exits"));
        say("alive-after-hook");
        Native.run("import sys\nsys.excepthook = sys.__excepthook__");
        say("released=" + Environment.jniRelease());
    }
}
