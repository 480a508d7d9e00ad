package ulvo.kez.python;

import ulvo.kez.model.common.NativeLibrary;

/**
 * The versions of kezpy and of the CPython it embeds, and the library file
 * in use.
 *
 * <p>{@link #version()} is this jar's own and needs no native library, and
 * {@link #libraryFile()} loads nothing. The other two ask the loaded
 * libkezpy, loading it first with {@link NativeLibrary#load()} when that has
 * not been done; neither starts the interpreter.
 */
public final class Kezpy {
    private Kezpy() {}

    /**
     * This jar's version, for instance {@code 0.1.0}.
     *
     * @return the version of the Java classes
     */
    public static String version() {
        return BuildInfo.VERSION;
    }

    /**
     * The version of the libkezpy in this JVM, which {@link NativeLibrary#load()}
     * checks to be the jar's own.
     *
     * @return the library's version, for instance {@code 0.1.0}
     * @throws UnsatisfiedLinkError when the library cannot be loaded
     */
    public static String libraryVersion() {
        return NativeLibrary.libraryVersion();
    }

    /**
     * The version of the CPython that the loaded libkezpy embeds, as
     * {@code sys.version} gives it, for instance
     * {@code 3.13.5 (main, Jun 25 2025, 18:55:22) [GCC 14.2.0]}.
     *
     * @return the embedded interpreter's version text
     * @throws UnsatisfiedLinkError when the library cannot be loaded
     */
    public static String pythonVersion() {
        NativeLibrary.load();
        return pythonVersionNative();
    }

    /**
     * The file that {@link NativeLibrary#load()} loaded libkezpy from, as
     * {@link NativeLibrary#loadedFile()} gives it: for instance the jar's
     * copy in {@code ~/.cache/kezpy/<sha256>/libkezpy.so} when
     * {@code java.library.path} has no libkezpy.
     *
     * @return the library file's absolute path, or null when
     *     {@code NativeLibrary.load()} has not loaded it
     */
    public static String libraryFile() {
        return NativeLibrary.loadedFile();
    }

    /**
     * Stops the interpreter, as {@code Environment.jniRelease()} does, but
     * waits for the API's calls in flight for {@code patience} only: new
     * calls are turned away at once (they throw
     * {@link IllegalStateException}), those in flight may finish within
     * {@code patience}, then each one still running is interrupted (its
     * Python code meets {@code kezpy.Interrupted}, and it throws
     * {@link PythonInterruptedException}), and the shut-down goes on once
     * they have ended. A call whose Python code catches the interrupt and
     * goes on, or that is blocked in C code, still holds the shut-down up.
     *
     * @param patience how long calls in flight may run before they are interrupted
     * @return what {@code jniRelease()} returns: 0, -1 when flushing buffered
     *     data failed (or when called inside a call of the API), 0 when no
     *     interpreter ran
     */
    public static int release(java.time.Duration patience) {
        java.util.Objects.requireNonNull(patience, "patience");
        ThreadStates.requireLibrary();
        if (ulvo.kez.model.common.Environment.jniIsInit() == 0) return ulvo.kez.model.common.Environment.jniRelease();
        // Inside a call on this thread, jniRelease refuses (-1) and says why.
        if (!turnCallsAway()) return ulvo.kez.model.common.Environment.jniRelease();
        long wait;
        try {
            wait = Math.max(0, patience.toNanos());
        } catch (ArithmeticException e) {
            wait = Long.MAX_VALUE / 2;
        }
        long end = System.nanoTime() + wait;
        while (callsInFlight() > 0 && System.nanoTime() - end < 0) {
            java.util.concurrent.locks.LockSupport.parkNanos(1_000_000L);
        }
        try {
            if (callsInFlight() > 0) Interrupts.interruptAll();
            return ulvo.kez.model.common.Environment.jniRelease();
        } finally {
            Interrupts.shutDownEnded();
        }
    }

    private static native String pythonVersionNative();

    private static native boolean turnCallsAway();

    private static native long callsInFlight();
}
