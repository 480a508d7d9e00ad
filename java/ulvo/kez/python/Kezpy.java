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

    private static native String pythonVersionNative();
}
