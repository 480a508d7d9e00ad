package ulvo.kez.model.common;

/**
 * Starts, queries and stops the Python interpreter embedded in this process.
 * The native methods are bound by name to libkezpy, which the application
 * loads first: with {@link NativeLibrary#load()}, or itself with
 * {@code System.loadLibrary("kezpy")}.
 */
public final class Environment {
    private Environment() {}

    /**
     * Starts the interpreter.
     *
     * @return 1 when it runs with its lock released, 0 when it failed
     */
    public static native int jniInit();

    /**
     * Tells whether an interpreter runs.
     *
     * @return non-zero while an interpreter runs, 0 otherwise
     */
    public static native int jniIsInit();

    /**
     * Stops the interpreter. Calls of {@code ulvo.kez.python.PythonModule} in
     * flight are waited for, and later ones throw IllegalStateException.
     *
     * @return 0, or -1 when flushing its buffered data failed
     */
    public static native int jniRelease();
}
