package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import ulvo.kez.model.common.Environment;

/**
 * A child JVM running one ChildMain scenario, for cases that end the process
 * or could hang it. It runs with -Xcheck:jni, the same class and library path
 * as this JVM, and a time limit; its output is collected line by line and
 * echoed to this JVM's stdout.
 */
final class ChildJvm implements AutoCloseable {
    /** The pattern the test wrapper uses for JVM warnings. */
    private static final Pattern WARNING = Pattern.compile("(^|[^A-Za-z])(WARNING|Warning)([: ]|$)");
    static final long TIME_LIMIT_SECONDS = 20;

    /** What a child printed and how it ended. */
    static final class Result {
        final int exitCode;
        final List<String> stdout;
        final List<String> stderr;

        Result(int exitCode, List<String> stdout, List<String> stderr) {
            this.exitCode = exitCode;
            this.stdout = stdout;
            this.stderr = stderr;
        }

        String describe() {
            return "exit " + exitCode + "\n--- stdout\n" + String.join("\n", stdout) + "\n--- stderr\n"
                    + String.join("\n", stderr);
        }
    }

    private final String scenario;
    private final Process process;
    private final List<String> stdout = new ArrayList<>();
    private final List<String> stderr = new ArrayList<>();
    private final Thread stdoutReader;
    private final Thread stderrReader;

    private final long timeLimitSeconds;
    private volatile boolean crashExpected;

    /**
     * The line -Xcheck:jni's periodic check prints when it finds a signal
     * handler of the JVM's replaced. A JVM dying from a signal resets its
     * handlers on the way, and the check may run meanwhile: for a child
     * expected to crash that ended by a signal, this line is no fault.
     */
    private static final Pattern DYING_JVM_HANDLER = Pattern.compile("^Warning: SIG[A-Z0-9]+ handler modified!$");

    private ChildJvm(String scenario, Process process, long timeLimitSeconds) {
        this.scenario = scenario;
        this.process = process;
        this.timeLimitSeconds = timeLimitSeconds;
        stdoutReader = collect(process.getInputStream(), stdout, "out");
        stderrReader = collect(process.getErrorStream(), stderr, "err");
    }

    static ChildJvm start(String scenario, Map<String, String> environment) throws IOException {
        return start(ChildMain.class, List.of(), scenario, environment, TIME_LIMIT_SECONDS);
    }

    /**
     * A child running `scenario` through the main method of `mainClass` (a
     * class of the test jar), with extra JVM options and its own time limit.
     */
    static ChildJvm start(Class<?> mainClass, List<String> jvmOptions, String scenario,
            Map<String, String> environment, long timeLimitSeconds) throws IOException {
        return launch(new ArrayList<>(), mainClass, jvmOptions, scenario, environment, timeLimitSeconds);
    }

    /**
     * As start, for a child that is expected to die from a signal: it runs
     * with core dumps off, so that a crash leaves no core file behind.
     */
    static ChildJvm startExpectingACrash(Class<?> mainClass, List<String> jvmOptions, String scenario,
            Map<String, String> environment, long timeLimitSeconds) throws IOException {
        List<String> prefix = new ArrayList<>(List.of("/bin/sh", "-c", "ulimit -c 0 && exec \"$0\" \"$@\""));
        ChildJvm child = launch(prefix, mainClass, jvmOptions, scenario, environment, timeLimitSeconds);
        child.crashExpected = true;
        return child;
    }

    /**
     * A child with a class path and java.library.path of the caller's
     * choosing, running `mainClass` (a class of the test jar, which comes
     * first on the class path) with `arguments`.
     */
    static ChildJvm startWith(List<String> classPath, String libraryPath, List<String> jvmOptions,
            Class<?> mainClass, List<String> arguments, Map<String, String> environment,
            long timeLimitSeconds) throws IOException {
        List<String> command = new ArrayList<>(javaCommand());
        command.add("-Djava.library.path=" + libraryPath);
        command.addAll(jvmOptions);
        List<String> path = new ArrayList<>();
        try {
            path.add(Path.of(mainClass.getProtectionDomain().getCodeSource().getLocation().toURI()).toString());
        } catch (URISyntaxException e) {
            throw new IllegalStateException(e);
        }
        path.addAll(classPath);
        command.addAll(List.of("-cp", String.join(File.pathSeparator, path), mainClass.getName()));
        command.addAll(arguments);
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Process process = builder.start();
        process.getOutputStream().close();
        return new ChildJvm(String.join(" ", arguments), process, timeLimitSeconds);
    }

    private static ChildJvm launch(List<String> command, Class<?> mainClass, List<String> jvmOptions,
            String scenario, Map<String, String> environment, long timeLimitSeconds) throws IOException {
        command.addAll(javaCommand());
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.addAll(jvmOptions);
        command.addAll(List.of("-cp", classPath(), mainClass.getName(), scenario));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        Process process = builder.start();
        process.getOutputStream().close();
        return new ChildJvm(scenario, process, timeLimitSeconds);
    }

    /**
     * This JVM's java with -Xcheck:jni and, from JDK 17 (which has the
     * option), native access for the class path, as the tests' JVMs run.
     */
    static List<String> javaCommand() {
        List<String> command = new ArrayList<>(List.of(
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni"));
        if (Runtime.version().feature() >= 17) command.add("--enable-native-access=ALL-UNNAMED");
        return command;
    }

    /** The jars holding the test classes and Environment (the launcher's own class path is JUnit's). */
    static String classPath() {
        Set<String> entries = new LinkedHashSet<>();
        for (Class<?> c : List.of(ChildMain.class, Environment.class)) {
            try {
                entries.add(Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString());
            } catch (URISyntaxException e) {
                throw new IllegalStateException(e);
            }
        }
        return String.join(File.pathSeparator, entries);
    }

    private Thread collect(InputStream stream, List<String> lines, String name) {
        Thread reader = new Thread(() -> {
            try (BufferedReader in = new BufferedReader(new InputStreamReader(stream, StandardCharsets.UTF_8))) {
                for (String line; (line = in.readLine()) != null; ) {
                    synchronized (lines) {
                        lines.add(line);
                        lines.notifyAll();
                    }
                    // Echoed without the word the test wrapper takes for a
                    // JVM warning; finish() still judges the line itself.
                    String shown = crashExpected && DYING_JVM_HANDLER.matcher(line).find()
                            ? "(a JVM expected to crash) " + line.substring("Warning: ".length()) : line;
                    System.out.println("[" + scenario + " " + name + "] " + shown);
                }
            } catch (IOException e) {
                synchronized (lines) {
                    lines.add("(reading failed: " + e + ")");
                }
            }
        }, "child-" + name);
        reader.setDaemon(true);
        reader.start();
        return reader;
    }

    long pid() {
        return process.pid();
    }

    /** Waits until the child printed `line` on stdout; fails (killing it) when it ended or timed out first. */
    void awaitStdoutLine(String line) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(timeLimitSeconds);
        synchronized (stdout) {
            while (!stdout.contains(line)) {
                long left = deadline - System.nanoTime();
                if (left <= 0 || (!process.isAlive() && !stdoutReader.isAlive())) {
                    process.destroyForcibly();
                    fail("the child never printed " + line + "; stdout so far:\n" + String.join("\n", stdout));
                }
                stdout.wait(Math.max(1, Math.min(TimeUnit.NANOSECONDS.toMillis(left), 100)));
            }
        }
    }

    /** Lines printed on stdout so far. */
    List<String> stdoutSoFar() {
        synchronized (stdout) {
            return new ArrayList<>(stdout);
        }
    }

    /**
     * Waits for the child to end within the time limit and returns its output;
     * fails when it did not end, or when it printed a JVM warning.
     */
    Result finish() throws InterruptedException {
        if (!process.waitFor(timeLimitSeconds, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor(5, TimeUnit.SECONDS);
            stdoutReader.join(2000);
            stderrReader.join(2000);
            fail("the child did not end within " + timeLimitSeconds + " s:\n" + snapshot(-1).describe());
        }
        stdoutReader.join(TimeUnit.SECONDS.toMillis(timeLimitSeconds));
        stderrReader.join(TimeUnit.SECONDS.toMillis(timeLimitSeconds));
        Result result = snapshot(process.exitValue());
        boolean diedBySignal = crashExpected && result.exitCode > 128;
        for (List<String> lines : List.of(result.stdout, result.stderr)) {
            for (String line : lines) {
                if (diedBySignal && DYING_JVM_HANDLER.matcher(line).find()) continue;
                assertFalse(WARNING.matcher(line).find(), () -> "the child JVM printed a warning:\n" + result.describe());
            }
        }
        return result;
    }

    /** Finishes and checks that the child exited 0. */
    Result finishCleanly() throws InterruptedException {
        Result result = finish();
        assertEquals(0, result.exitCode, result::describe);
        return result;
    }

    private Result snapshot(int exitCode) {
        List<String> out;
        List<String> err;
        synchronized (stdout) {
            out = new ArrayList<>(stdout);
        }
        synchronized (stderr) {
            err = new ArrayList<>(stderr);
        }
        return new Result(exitCode, out, err);
    }

    @Override
    public void close() {
        if (process.isAlive()) process.destroyForcibly();
    }
}
