package ulvo.kez.model.common;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import ulvo.kez.python.Kezpy;

/**
 * Loads libkezpy into this JVM, which binds the native methods of
 * {@link Environment} and of the Java API. The library is taken from the
 * first of these that has one:
 *
 * <ol>
 *   <li>the file that the system property {@value #PATH_PROPERTY} names,
 *       when it is set (and then only that file);
 *   <li>{@code libkezpy.so} in a folder of {@code java.library.path};
 *   <li>a copy carried in kezpy.jar, for this operating system and
 *       architecture and for a CPython whose libpython this machine has
 *       (a jar may carry builds for several CPythons; the newest that loads
 *       is taken, or the one that the property {@value #PYTHON_PROPERTY}
 *       names). It is extracted once to a per-user cache folder, named by
 *       its content's SHA-256, and loaded from there: the folder that the
 *       property {@value #CACHE_PROPERTY} names, else
 *       {@code $XDG_CACHE_HOME/kezpy}, else {@code ~/.cache/kezpy}.
 * </ol>
 *
 * <p>The library found must be of the jar's own version. When none loads,
 * the {@code UnsatisfiedLinkError} says what was tried and why each failed,
 * the first real failure (a library that is there but cannot load, for
 * instance for want of its libpython) on top.
 *
 * <p>Call {@link #load()} before the first use of {@code Environment}; an
 * application that loads the library itself (with {@code System.load} or
 * {@code System.loadLibrary}) need not. A JVM binds a native library to one
 * class loader: load kezpy.jar's classes through one class loader only.
 */
public final class NativeLibrary {
    /** The system property that names the library file, for instance /opt/kez/lib/libkezpy.so. */
    public static final String PATH_PROPERTY = "kezpy.library";

    /** The system property that names the folder where the jar's copies of the library are extracted. */
    public static final String CACHE_PROPERTY = "kezpy.cache";

    /**
     * The system property that picks the jar's copy for one CPython, by its
     * minor version ({@code 3.11}); unset, the newest that loads is taken.
     */
    public static final String PYTHON_PROPERTY = "kezpy.python";

    /** Where the jar keeps its libraries: {@code <platform>/libraries} lists them. */
    private static final String RESOURCES = "/ulvo/kez/native/";

    private static boolean loaded;

    private NativeLibrary() {}

    /**
     * Loads the library once per class loader; later calls return at once.
     *
     * @throws UnsatisfiedLinkError when no library can be loaded, or the one
     *     loaded is not of this jar's version; its message says what was
     *     tried and why each failed
     */
    public static synchronized void load() {
        if (loaded) return;
        List<String> tried = new ArrayList<>();
        String file = System.getProperty(PATH_PROPERTY);
        if (file != null && !file.isEmpty()) {
            String path = new File(file).getAbsolutePath();
            try {
                System.load(path);
            } catch (UnsatisfiedLinkError e) {
                throw failure("cannot load " + path + ", which -D" + PATH_PROPERTY + " names: "
                        + reason(e), e);
            }
            checkVersion(path);
            loaded = true;
            return;
        }
        tried.add("-D" + PATH_PROPERTY + ": not set");

        UnsatisfiedLinkError firstFailure = null;
        String fileName = System.mapLibraryName("kezpy");
        String libraryPath = System.getProperty("java.library.path", "");
        boolean found = false;
        for (String folder : libraryPath.split(File.pathSeparator)) {
            if (folder.isEmpty()) continue;
            Path candidate = Paths.get(folder, fileName).toAbsolutePath();
            if (!Files.isRegularFile(candidate)) continue;
            found = true;
            try {
                System.load(candidate.toString());
                checkVersion(candidate.toString());
                loaded = true;
                return;
            } catch (VersionMismatch e) {
                throw e;
            } catch (UnsatisfiedLinkError e) {
                tried.add(candidate + " (on java.library.path): " + reason(e));
                if (firstFailure == null) firstFailure = e;
            }
        }
        if (!found) tried.add("java.library.path (" + libraryPath + "): no " + fileName);

        String platform = platform();
        List<String[]> carried;
        try {
            carried = carriedLibraries(platform);
        } catch (IOException e) {
            carried = List.of();
            tried.add(jarName() + ": cannot read its list of libraries: " + e);
        }
        String wanted = System.getProperty(PYTHON_PROPERTY, "");
        if (carried != null && !wanted.isEmpty()) {
            List<String[]> chosen = new ArrayList<>();
            for (String[] library : carried) {
                if (library[0].equals(wanted)) chosen.add(library);
            }
            if (chosen.isEmpty()) {
                List<String> versions = new ArrayList<>();
                for (String[] library : carried) versions.add(library[0]);
                tried.add(jarName() + ": carries no library for " + platform + " and CPython " + wanted
                        + ", which -D" + PYTHON_PROPERTY + " names (it has " + String.join(", ", versions) + ")");
            }
            carried = chosen;
        }
        if (carried == null) {
            tried.add(jarName() + ": carries no library for " + platform);
        } else {
            for (String[] library : carried) {
                String python = library[0];
                String where = jarName() + "'s library for " + platform + " and CPython " + python;
                Path extracted;
                try {
                    extracted = extract(platform, python, library[1]);
                } catch (IOException e) {
                    tried.add(where + ": cannot extract it: " + e.getMessage());
                    continue;
                }
                try {
                    System.load(extracted.toString());
                    checkVersion(extracted.toString());
                    loaded = true;
                    return;
                } catch (VersionMismatch e) {
                    throw e;
                } catch (UnsatisfiedLinkError e) {
                    tried.add(where + " (" + extracted + "): " + reason(e));
                    if (firstFailure == null) firstFailure = e;
                }
            }
        }

        StringBuilder message = new StringBuilder("cannot load libkezpy: ");
        message.append(firstFailure != null ? reason(firstFailure) : "no library found");
        message.append("\ntried, in order:");
        for (int i = 0; i < tried.size(); ++i) message.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        message.append("\nset -D").append(PATH_PROPERTY).append("=/path/to/").append(fileName)
                .append(", put its folder on java.library.path, or use a kezpy jar that carries a"
                        + " library for this machine's CPython");
        throw failure(message.toString(), firstFailure);
    }

    /**
     * The version of the libkezpy loaded by {@link #load()}, which is this
     * jar's own.
     *
     * @return the library's version, for instance {@code 0.1.0}
     * @throws UnsatisfiedLinkError when the library cannot be loaded
     */
    public static String libraryVersion() {
        load();
        return loadedVersion();
    }

    private static native String loadedVersion();

    // Fails unless the library just loaded from `path` is of this jar's
    // version. A library too old to tell its version is not this jar's either.
    private static void checkVersion(String path) {
        String version;
        try {
            version = loadedVersion();
        } catch (UnsatisfiedLinkError e) {
            VersionMismatch mismatch = new VersionMismatch("the library " + path + " is not of kezpy "
                    + Kezpy.version() + " (it does not tell its version)");
            mismatch.initCause(e);
            throw mismatch;
        }
        if (!version.equals(Kezpy.version())) {
            throw new VersionMismatch("the library " + path + " is kezpy " + version + ", but "
                    + jarName() + " is kezpy " + Kezpy.version()
                    + ": use the library built with the jar");
        }
    }

    // A library loaded but not of this jar's version: the search stops there,
    // as the JVM keeps it loaded.
    private static final class VersionMismatch extends UnsatisfiedLinkError {
        private static final long serialVersionUID = 1L;

        VersionMismatch(String message) {
            super(message);
        }
    }

    // The JVM's message, with a hint where the failure is the JVM's rule of
    // one class loader per library.
    private static String reason(UnsatisfiedLinkError e) {
        String message = String.valueOf(e.getMessage());
        if (message.contains("already loaded in another classloader")) {
            return message + " (kezpy's classes were loaded by more than one class loader of this JVM;"
                    + " load kezpy.jar through one class loader only)";
        }
        return message;
    }

    // "linux-x86_64", "linux-aarch64": the folder of the jar's libraries
    // for this JVM's operating system and architecture.
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT).replace(' ', '_');
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("amd64") || arch.equals("x86-64")) arch = "x86_64";
        if (arch.equals("arm64")) arch = "aarch64";
        return os + "-" + arch;
    }

    // The libraries the jar carries for `platform`, newest CPython first:
    // {CPython minor version, SHA-256 of the file}; null when it carries none.
    private static List<String[]> carriedLibraries(String platform) throws IOException {
        List<String[]> libraries = new ArrayList<>();
        try (InputStream list = NativeLibrary.class.getResourceAsStream(RESOURCES + platform + "/libraries")) {
            if (list == null) return null;
            String text = new String(list.readAllBytes(), StandardCharsets.UTF_8);
            for (String line : text.split("\n")) {
                String[] fields = line.trim().split("\\s+");
                if (fields.length == 2 && fields[0].matches("\\d+\\.\\d+") && fields[1].matches("[0-9a-f]{64}")) {
                    libraries.add(fields);
                }
            }
        }
        libraries.sort((a, b) -> compareVersions(b[0], a[0]));
        return libraries;
    }

    private static int compareVersions(String a, String b) {
        String[] x = a.split("\\."), y = b.split("\\.");
        int major = Integer.compare(Integer.parseInt(x[0]), Integer.parseInt(y[0]));
        return major != 0 ? major : Integer.compare(Integer.parseInt(x[1]), Integer.parseInt(y[1]));
    }

    // The cache folder of the jar's libraries.
    private static Path cacheFolder() {
        String chosen = System.getProperty(CACHE_PROPERTY);
        if (chosen != null && !chosen.isEmpty()) return Paths.get(chosen).toAbsolutePath();
        String xdg = System.getenv("XDG_CACHE_HOME");
        if (xdg != null && !xdg.isEmpty() && Paths.get(xdg).isAbsolute()) return Paths.get(xdg, "kezpy");
        return Paths.get(System.getProperty("user.home"), ".cache", "kezpy");
    }

    // The jar's library for `python` as a file of the cache, extracted when
    // the cache does not hold it yet: <cache>/<sha256>/libkezpy.so. A file
    // found there is used only when its content has that hash. Extraction
    // writes a temporary file beside it and renames it into place, so that
    // JVMs extracting at once each see a whole file.
    private static Path extract(String platform, String python, String sha256) throws IOException {
        Path folder = cacheFolder().resolve(sha256);
        Path target = folder.resolve(System.mapLibraryName("kezpy"));
        if (Files.isRegularFile(target) && sha256.equals(hashOf(target))) return target;
        createPrivateFolders(folder);
        String resource = RESOURCES + platform + "/py" + python + "/" + System.mapLibraryName("kezpy");
        Path temporary = Files.createTempFile(folder, "libkezpy", ".part");
        try {
            try (InputStream in = NativeLibrary.class.getResourceAsStream(resource);
                 OutputStream out = Files.newOutputStream(temporary)) {
                if (in == null) throw new IOException("the jar lacks " + resource);
                in.transferTo(out);
            }
            String written = hashOf(temporary);
            if (!sha256.equals(written)) {
                throw new IOException(resource + " has SHA-256 " + written + ", not " + sha256);
            }
            try {
                Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temporary, target, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(temporary);
        }
        return target;
    }

    // Makes the folders that are missing, each new one readable by its owner only.
    private static void createPrivateFolders(Path folder) throws IOException {
        if (Files.isDirectory(folder)) return;
        Path parent = folder.getParent();
        if (parent != null) createPrivateFolders(parent);
        try {
            Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(
                    PosixFilePermissions.fromString("rwx------")));
        } catch (FileAlreadyExistsException e) {
            if (!Files.isDirectory(folder)) throw e;
        } catch (UnsupportedOperationException e) {
            Files.createDirectories(folder);
        }
    }

    private static String hashOf(Path file) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException(e);
        }
        try (InputStream in = Files.newInputStream(file)) {
            byte[] buffer = new byte[1 << 16];
            for (int read; (read = in.read(buffer)) > 0;) digest.update(buffer, 0, read);
        }
        StringBuilder text = new StringBuilder();
        for (byte b : digest.digest()) text.append(String.format("%02x", b));
        return text.toString();
    }

    // The jar (or folder) these classes come from, for messages.
    private static String jarName() {
        try {
            return Paths.get(NativeLibrary.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                    .getFileName().toString();
        } catch (URISyntaxException | RuntimeException e) {
            return "kezpy.jar";
        }
    }

    private static UnsatisfiedLinkError failure(String message, Throwable cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        if (cause != null) error.initCause(cause);
        return error;
    }
}
