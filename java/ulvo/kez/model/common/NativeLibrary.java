package ulvo.kez.model.common;

import java.io.File;

/**
 * Loads libkezpy into this JVM, which binds {@link Environment}'s native
 * methods. The library is the file that the system property
 * {@value #PATH_PROPERTY} names when it is set, and otherwise
 * {@code libkezpy.so} on {@code java.library.path}.
 *
 * <p>Call {@link #load()} before the first use of {@code Environment}; an
 * application that loads the library itself (with {@code System.load} or
 * {@code System.loadLibrary}) need not.
 */
public final class NativeLibrary {
    /** The system property that names the library file, for instance /opt/kez/lib/libkezpy.so. */
    public static final String PATH_PROPERTY = "kezpy.library";

    private static boolean loaded;

    private NativeLibrary() {}

    /**
     * Loads the library once per class loader; later calls return at once.
     *
     * @throws UnsatisfiedLinkError when the library cannot be found or loaded;
     *     its message names the property and java.library.path with their values
     */
    public static synchronized void load() {
        if (loaded) return;
        String file = System.getProperty(PATH_PROPERTY);
        if (file != null && !file.isEmpty()) {
            try {
                System.load(new File(file).getAbsolutePath());
            } catch (UnsatisfiedLinkError e) {
                throw failure("cannot load the file that -D" + PATH_PROPERTY + " names (" + file + "): "
                        + e.getMessage(), e);
            }
        } else {
            try {
                System.loadLibrary("kezpy");
            } catch (UnsatisfiedLinkError e) {
                throw failure("libkezpy.so is not on java.library.path ("
                        + System.getProperty("java.library.path") + ") and -D" + PATH_PROPERTY
                        + " is not set; add the library's directory to java.library.path or set -D"
                        + PATH_PROPERTY + "=/path/to/libkezpy.so", e);
            }
        }
        loaded = true;
    }

    private static UnsatisfiedLinkError failure(String message, UnsatisfiedLinkError cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        error.initCause(cause);
        return error;
    }
}
