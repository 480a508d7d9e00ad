package ulvo.kez.model.common;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.DirectoryNotEmptyException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.NotDirectoryException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import ulvo.kez.python.Kezpy;

/**
 * Loads libkezpy into this JVM, which binds the native methods of
 * {@link Environment} and of the Java API. The library is taken from the
 * first of these that has one:
 *
 * <ol>
 *   <li>the file that the system property {@value #PATH_PROPERTY} names,
 *       when it is set (and then only that file);
 *   <li>{@code libkezpy.so} in a folder of {@code java.library.path}; a
 *       folder there without it is passed over, and the search goes on to
 *       the jar's copy without a word ({@link #loadedFile()} tells which
 *       file was loaded);
 *   <li>a copy carried in kezpy.jar, for this operating system and
 *       architecture and for a CPython whose libpython this machine has
 *       (a jar may carry builds for several CPythons; the newest that loads
 *       is taken, or the one that the property {@value #PYTHON_PROPERTY}
 *       names). It is extracted once to a per-user cache folder, named by
 *       its content's SHA-256, and loaded from there: the folder that the
 *       property {@value #CACHE_PROPERTY} names, else
 *       {@code $XDG_CACHE_HOME/kezpy}, else {@code ~/.cache/kezpy}, where
 *       {@code ~} is {@code user.home}, or {@code $HOME} when
 *       {@code user.home} is not an absolute path (a uid without a passwd
 *       entry).
 * </ol>
 *
 * <p>The cache holds code that this JVM runs, so it is used only when no
 * one but this JVM's user (and root) can change it, as ssh checks its
 * files: the cache folder and the SHA-256 folder must belong to this
 * JVM's user and be writable by no one else, and every folder above the
 * cache must belong to root or to this user and be writable by no one
 * else unless it has the sticky bit (as {@code /tmp} has). A library file
 * found there is loaded only when it is a regular file (not a link) of
 * this user's, writable by no one else, with the right SHA-256; any other
 * file is replaced by a fresh extraction. A cache that
 * {@value #CACHE_PROPERTY} names and that fails these checks, or cannot
 * be written, is refused: the error says why and what to do. When the
 * default cache cannot be used (no absolute home folder, a folder failing
 * the checks, a read-only file system, no space left, a file in the way),
 * the copy is extracted to a private temporary folder in
 * {@code java.io.tmpdir} instead (checked the same way, readable by its
 * owner only, and removed when the JVM exits), and that is recorded among
 * the places tried.
 *
 * <p>The library found must be of the jar's own version. When none loads,
 * the {@code UnsatisfiedLinkError} says what was tried and why each failed,
 * the first real failure on top: a library that is there but cannot load,
 * a cache that cannot be used, or, when the jar's copies all lack their
 * libpython, this machine's CPython beside the CPythons of the jar's
 * copies.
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

    // st_mode bits, as the "unix" attribute view gives them.
    private static final int TYPE_MASK = 0170000;
    private static final int FOLDER = 0040000;
    private static final int REGULAR_FILE = 0100000;
    private static final int SYMBOLIC_LINK = 0120000;
    private static final int STICKY = 01000;
    private static final int GROUP_OR_OTHER_WRITE = 0022;

    private static final Pattern MISSING_PYTHON =
            Pattern.compile("libpython(\\d+\\.\\d+)\\S*: cannot open shared object file");
    private static final Pattern PYTHON_LIBRARY = Pattern.compile("libpython(\\d+\\.\\d+)\\.so\\.1\\.0");

    private static boolean loaded;
    private static volatile String loadedFile;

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
            loadedFrom(path);
            return;
        }
        tried.add("-D" + PATH_PROPERTY + ": not set");

        String firstCause = null;
        Throwable firstError = null;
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
                loadedFrom(candidate.toString());
                return;
            } catch (VersionMismatch e) {
                throw e;
            } catch (UnsatisfiedLinkError e) {
                tried.add(candidate + " (on java.library.path): " + reason(e));
                if (firstCause == null) {
                    firstCause = reason(e);
                    firstError = e;
                }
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
        // The CPythons of the copies that failed for want of their libpython,
        // while every copy that failed to load failed so.
        List<String> lackingPython = new ArrayList<>();
        boolean onlyPythonLacking = true;
        boolean copyFailedFirst = false;
        if (carried == null) {
            tried.add(jarName() + ": carries no library for " + platform);
        } else {
            Cache cache = new Cache(tried);
            for (String[] library : carried) {
                String python = library[0];
                String where = jarName() + "'s library for " + platform + " and CPython " + python;
                Path extracted;
                try {
                    extracted = cache.extract(platform, python, library[1]);
                } catch (CacheFailure e) {
                    tried.add(where + ": " + e.getMessage());
                    if (firstCause == null) {
                        firstCause = e.getMessage();
                        firstError = e;
                    }
                    continue;
                } catch (IOException e) {
                    tried.add(where + ": cannot extract it: " + describe(e));
                    continue;
                }
                try {
                    System.load(extracted.toString());
                    checkVersion(extracted.toString());
                    loadedFrom(extracted.toString());
                    return;
                } catch (VersionMismatch e) {
                    throw e;
                } catch (UnsatisfiedLinkError e) {
                    tried.add(where + " (" + extracted + "): " + reason(e));
                    if (firstCause == null) {
                        firstCause = reason(e);
                        firstError = e;
                        copyFailedFirst = true;
                    }
                    Matcher missing = MISSING_PYTHON.matcher(reason(e));
                    if (missing.find()) {
                        lackingPython.add(python);
                    } else {
                        onlyPythonLacking = false;
                    }
                }
            }
        }
        if (copyFailedFirst && onlyPythonLacking && wanted.isEmpty()) {
            String mismatch = pythonMismatch(lackingPython);
            if (mismatch != null) firstCause = mismatch;
        }

        StringBuilder message = new StringBuilder("cannot load libkezpy: ");
        message.append(firstCause != null ? firstCause : "no library found");
        message.append("\ntried, in order:");
        for (int i = 0; i < tried.size(); ++i) message.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        message.append("\nset -D").append(PATH_PROPERTY).append("=/path/to/").append(fileName)
                .append(", put its folder on java.library.path, or use a kezpy jar that carries a"
                        + " library for this machine's CPython");
        throw failure(message.toString(), firstError);
    }

    /**
     * The file that {@link #load()} loaded the library from, as the absolute
     * path it gave {@code System.load}: the file of {@value #PATH_PROPERTY},
     * one on {@code java.library.path}, or the jar's copy in the cache (or in
     * a temporary folder). This does not load the library.
     *
     * @return the library file's path, or null when {@code load()} has not
     *     loaded it (before it, or when the application loaded the library
     *     itself)
     */
    public static String loadedFile() {
        return loadedFile;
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

    private static void loadedFrom(String path) {
        loadedFile = path;
        loaded = true;
    }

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

    // When the jar's copies (for CPythons `copies`) lack their libpython and
    // this machine has none of those CPythons: a message naming the
    // machine's CPython and the copies'. Null when the machine has one of
    // them, as the loader's own message then says more.
    private static String pythonMismatch(List<String> copies) {
        Map<String, Path> machine = machinePythons();
        for (String python : copies) {
            if (machine.containsKey(python)) return null;
        }
        String theirs = jarName() + (copies.size() == 1 ? "'s library is" : "'s libraries are") + " for CPython "
                + String.join(", ", copies);
        if (machine.isEmpty()) {
            return "this machine has no libpython3.X.so.1.0 (in " + String.join(", ", libraryFolders())
                    + "), and " + theirs + ": install the libpython of one of those";
        }
        List<String> files = new ArrayList<>();
        for (Path path : machine.values()) files.add(path.toString());
        String mine = machine.size() == 1 ? "this machine's CPython is " : "this machine's CPythons are ";
        return mine + String.join(", ", machine.keySet()) + " (" + String.join(", ", files) + "), but " + theirs
                + ": use a kezpy jar that carries a library for "
                + (machine.size() == 1 ? "CPython " + machine.keySet().iterator().next() : "one of them");
    }

    // The libpython3.X.so.1.0 files in the usual library folders, newest
    // CPython first, the first file found for each.
    private static Map<String, Path> machinePythons() {
        Map<String, Path> found = new TreeMap<>((a, b) -> compareVersions(b, a));
        for (String folder : libraryFolders()) {
            File[] files = new File(folder).listFiles();
            if (files == null) continue;
            for (File file : files) {
                Matcher name = PYTHON_LIBRARY.matcher(file.getName());
                if (name.matches()) found.putIfAbsent(name.group(1), file.toPath());
            }
        }
        return found;
    }

    private static List<String> libraryFolders() {
        List<String> folders = new ArrayList<>();
        String triplet = multiarchTriplet();
        if (triplet != null) folders.add("/usr/lib/" + triplet);
        folders.addAll(List.of("/usr/lib64", "/usr/lib", "/usr/local/lib"));
        String extra = System.getenv("LD_LIBRARY_PATH");
        if (extra != null) {
            for (String folder : extra.split(":")) {
                if (!folder.isEmpty() && !folders.contains(folder)) folders.add(folder);
            }
        }
        return folders;
    }

    // Debian's multiarch name for this JVM's architecture, or null.
    private static String multiarchTriplet() {
        switch (platform()) {
            case "linux-x86_64": return "x86_64-linux-gnu";
            case "linux-aarch64": return "aarch64-linux-gnu";
            case "linux-x86":
            case "linux-i386": return "i386-linux-gnu";
            case "linux-arm": return "arm-linux-gnueabihf";
            case "linux-ppc64le": return "powerpc64le-linux-gnu";
            case "linux-s390x": return "s390x-linux-gnu";
            case "linux-riscv64": return "riscv64-linux-gnu";
            default: return null;
        }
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

    // Where the jar's libraries are extracted: the cache folder, opened and
    // checked at the first library; for the default cache, a private
    // temporary folder once the cache has failed.
    private static final class Cache {
        private final List<String> tried;
        private final String chosen = System.getProperty(CACHE_PROPERTY, "");
        private int uid = -1;
        private Path folder;
        private boolean temporary;
        private CacheFailure openFailure;

        Cache(List<String> tried) {
            this.tried = tried;
        }

        // The jar's library for `python`, as a checked file of the cache.
        Path extract(String platform, String python, String sha256) throws IOException {
            if (openFailure != null) throw openFailure;
            try {
                if (uid < 0) uid = currentUid();
                if (folder == null) folder = openCache(configured(), uid);
                return extractInto(folder, platform, python, sha256, uid, temporary);
            } catch (CarriedFault e) {
                throw e;
            } catch (IOException e) {
                CacheFailure failure = CacheFailure.of(e);
                if (!chosen.isEmpty()) {
                    failure = failure.in("cannot use the cache folder " + Paths.get(chosen).toAbsolutePath()
                            + ", which -D" + CACHE_PROPERTY + " names");
                    if (folder == null) openFailure = failure;
                    throw failure;
                }
                if (temporary) throw failure.in("cannot use the private temporary folder " + folder);
                tried.add("the default cache folder " + defaultDescription() + ": " + failure.problem
                        + "; a private temporary folder is used instead");
                try {
                    if (uid < 0) throw failure;
                    folder = privateTemporaryFolder(uid);
                    temporary = true;
                    return extractInto(folder, platform, python, sha256, uid, true);
                } catch (CarriedFault e2) {
                    throw e2;
                } catch (IOException e2) {
                    CacheFailure second = CacheFailure.of(e2);
                    openFailure = new CacheFailure("cannot use the default cache folder " + defaultDescription()
                            + " (" + failure.problem + "), nor a private temporary folder in "
                            + System.getProperty("java.io.tmpdir") + " (" + second.problem + ")", second.fix);
                    openFailure.initCause(e2);
                    throw openFailure;
                }
            }
        }

        // The cache folder that the property names, else the default one.
        private Path configured() throws CacheFailure {
            if (!chosen.isEmpty()) return Paths.get(chosen).toAbsolutePath();
            String xdg = System.getenv("XDG_CACHE_HOME");
            if (xdg != null && !xdg.isEmpty() && Paths.get(xdg).isAbsolute()) return Paths.get(xdg, "kezpy");
            Path home = home();
            if (home == null) {
                throw new CacheFailure("no absolute home folder (user.home is \""
                        + System.getProperty("user.home") + "\", HOME is "
                        + (System.getenv("HOME") == null ? "unset" : "\"" + System.getenv("HOME") + "\"") + ")",
                        "set HOME");
            }
            return home.resolve(".cache").resolve("kezpy");
        }

        private String defaultDescription() {
            try {
                return configured().toString();
            } catch (CacheFailure e) {
                return "~/.cache/kezpy";
            }
        }
    }

    // user.home, else $HOME when user.home is not an absolute path (as for a
    // uid without a passwd entry, where the JVM sets it to "?"); else null.
    private static Path home() {
        for (String home : new String[] {System.getProperty("user.home"), System.getenv("HOME")}) {
            if (home != null && !home.isEmpty() && Paths.get(home).isAbsolute()) return Paths.get(home);
        }
        return null;
    }

    // The cache folder `folder`, made when missing (with owner-only folders),
    // as its real path once it and the folders above it pass the checks.
    private static Path openCache(Path folder, int uid) throws IOException {
        createPrivateFolders(folder);
        Path real = folder.toRealPath();
        for (Path above = real.getParent(); above != null; above = above.getParent()) checkFolderAbove(above, uid);
        checkOwnFolder(real, uid);
        return real;
    }

    // A new folder, readable by its owner only, in java.io.tmpdir (which
    // must pass the checks of a folder above a cache), removed at exit with
    // what is extracted into it.
    private static Path privateTemporaryFolder(int uid) throws IOException {
        String tmpdir = System.getProperty("java.io.tmpdir", "");
        if (tmpdir.isEmpty() || !Paths.get(tmpdir).isAbsolute()) {
            throw new CacheFailure("java.io.tmpdir (\"" + tmpdir + "\") is not an absolute path", "");
        }
        Path base = Paths.get(tmpdir).toRealPath();
        for (Path above = base; above != null; above = above.getParent()) checkFolderAbove(above, uid);
        Path folder = Files.createTempDirectory(base, "kezpy-", OWNER_ONLY_FOLDER);
        folder.toFile().deleteOnExit();
        checkOwnFolder(folder, uid);
        return folder;
    }

    // The jar's library for `python` as a file of `cache` (a checked folder):
    // <cache>/<sha256>/libkezpy.so, extracted when the cache does not hold a
    // file of this user's with that hash yet. Extraction writes a temporary
    // file beside it and renames it into place, so that JVMs extracting at
    // once each see a whole file; the rename also replaces a link or a file
    // of another's put there.
    //
    // The file is checked by its path and then loaded by its path, not
    // through /proc/self/fd: System.load resolves a path to its canonical
    // form before loading, which for /proc/self/fd/N is the file's own path
    // again. What makes the check hold until System.load is that every
    // folder on the path can be changed by this user and root only.
    private static Path extractInto(Path cache, String platform, String python, String sha256, int uid,
            boolean temporary) throws IOException {
        Path folder = cache.resolve(sha256);
        try {
            Files.createDirectory(folder, OWNER_ONLY_FOLDER);
            if (temporary) folder.toFile().deleteOnExit();
        } catch (FileAlreadyExistsException e) {
            // checked below, whatever it is
        }
        checkOwnFolder(folder, uid);
        Path target = folder.resolve(System.mapLibraryName("kezpy"));
        if (isOwnCopy(target, uid, sha256)) return target;

        String resource = RESOURCES + platform + "/py" + python + "/" + System.mapLibraryName("kezpy");
        byte[] bytes;
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) throw new CarriedFault("the jar lacks " + resource);
            bytes = in.readAllBytes();
        }
        String carried = hashOf(bytes);
        if (!sha256.equals(carried)) throw new CarriedFault(resource + " has SHA-256 " + carried + ", not " + sha256);
        Path temporaryFile = Files.createTempFile(folder, "libkezpy", ".part", OWNER_ONLY_FILE);
        try {
            Files.write(temporaryFile, bytes);
            try {
                Files.move(temporaryFile, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
            } catch (AtomicMoveNotSupportedException e) {
                Files.move(temporaryFile, target, StandardCopyOption.REPLACE_EXISTING);
            }
        } finally {
            Files.deleteIfExists(temporaryFile);
        }
        if (temporary) target.toFile().deleteOnExit();
        return target;
    }

    // Whether `file` is a regular file of this user's that no one else can
    // write, with the SHA-256 `sha256`: the only kind of file loaded from the
    // cache. It is read without following a link.
    private static boolean isOwnCopy(Path file, int uid, String sha256) throws IOException {
        int[] status;
        try {
            status = ownerAndMode(file);
        } catch (NoSuchFileException e) {
            return false;
        }
        if ((status[1] & TYPE_MASK) == FOLDER) {
            throw new CacheFailure(file + " is a folder, where the library file should be", "remove it");
        }
        if ((status[1] & TYPE_MASK) != REGULAR_FILE || status[0] != uid || (status[1] & GROUP_OR_OTHER_WRITE) != 0) {
            return false;
        }
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return sha256.equals(hashOf(in.readAllBytes()));
        }
    }

    // A folder of the cache: a folder (not a link) of this user's that no one else can write.
    private static void checkOwnFolder(Path folder, int uid) throws IOException {
        int[] status = ownerAndMode(folder);
        int type = status[1] & TYPE_MASK;
        if (type == SYMBOLIC_LINK) throw new CacheFailure(folder + " is a symbolic link", "remove it");
        if (type != FOLDER) throw new CacheFailure(folder + " is a file, where a folder should be", "remove it");
        if (status[0] != uid) {
            throw new CacheFailure(folder + " belongs to uid " + status[0] + ", not to this JVM's user (uid " + uid
                    + ")", "remove it, or chown it to uid " + uid);
        }
        if ((status[1] & GROUP_OR_OTHER_WRITE) != 0) {
            throw new CacheFailure(folder + " is writable by " + writers(status[1]) + " (mode " + mode(status[1])
                    + ")", "run chmod go-w " + folder);
        }
    }

    // A folder above a cache: of root or this user, and writable by no one
    // else unless its sticky bit keeps others from renaming what is not theirs.
    private static void checkFolderAbove(Path folder, int uid) throws IOException {
        int[] status = ownerAndMode(folder);
        if ((status[1] & TYPE_MASK) != FOLDER) throw new CacheFailure(folder + " is not a folder", "");
        if (status[0] != 0 && status[0] != uid) {
            throw new CacheFailure("the folder " + folder + " above it belongs to uid " + status[0]
                    + " (the folders above a cache must belong to root or to this JVM's user, uid " + uid + ")", "");
        }
        if ((status[1] & GROUP_OR_OTHER_WRITE) != 0 && (status[1] & STICKY) == 0) {
            throw new CacheFailure("the folder " + folder + " above it is writable by " + writers(status[1])
                    + " and has no sticky bit (mode " + mode(status[1]) + ")", "run chmod go-w " + folder);
        }
    }

    // {owner's uid, st_mode}, of `path` itself when it is a link.
    private static int[] ownerAndMode(Path path) throws IOException {
        Map<String, Object> status = Files.readAttributes(path, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
        return new int[] {(Integer) status.get("uid"), (Integer) status.get("mode")};
    }

    private static String writers(int mode) {
        boolean group = (mode & 0020) != 0, others = (mode & 0002) != 0;
        return group && others ? "its group and others" : group ? "its group" : "others";
    }

    private static String mode(int mode) {
        return String.format("%04o", mode & 07777);
    }

    // The uid that owns the files this JVM makes: the file system uid in
    // /proc/self/status, else the owner of a file made to tell.
    private static int currentUid() throws IOException {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.UTF_8)) {
                if (line.startsWith("Uid:")) return Integer.parseInt(line.substring(4).trim().split("\\s+")[3]);
            }
        } catch (IOException | RuntimeException e) {
            // no /proc
        }
        Path probe = Files.createTempFile("kezpy-uid", ".tmp");
        try {
            return (Integer) Files.getAttribute(probe, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY_FOLDER =
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
    private static final FileAttribute<Set<PosixFilePermission>> OWNER_ONLY_FILE =
            PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------"));

    // Makes the folders that are missing, each new one readable by its owner only.
    private static void createPrivateFolders(Path folder) throws IOException {
        if (Files.isDirectory(folder)) return;
        Path parent = folder.getParent();
        if (parent != null) createPrivateFolders(parent);
        try {
            Files.createDirectory(folder, OWNER_ONLY_FOLDER);
        } catch (FileAlreadyExistsException e) {
            if (!Files.isDirectory(folder)) {
                throw new CacheFailure(folder + " is a file, where a folder should be", "remove it");
            }
        }
    }

    private static String hashOf(byte[] bytes) throws IOException {
        MessageDigest digest;
        try {
            digest = MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IOException(e);
        }
        StringBuilder text = new StringBuilder();
        for (byte b : digest.digest(bytes)) text.append(String.format("%02x", b));
        return text.toString();
    }

    // What went wrong with a file, in words: the path and the system's reason.
    private static String describe(IOException e) {
        if (!(e instanceof FileSystemException)) return String.valueOf(e.getMessage());
        FileSystemException failure = (FileSystemException) e;
        String reason = failure.getReason();
        if (reason == null) {
            reason = e instanceof AccessDeniedException ? "permission denied"
                    : e instanceof FileAlreadyExistsException ? "a file is in the way"
                    : e instanceof DirectoryNotEmptyException ? "a folder is in the way"
                    : e instanceof NotDirectoryException ? "not a folder"
                    : e instanceof NoSuchFileException ? "no such file or folder"
                    : e.getClass().getSimpleName();
        }
        return failure.getFile() != null ? failure.getFile() + ": " + reason : reason;
    }

    // A cache folder or file that cannot be used: what is wrong, and what to
    // do about it (empty when naming another folder is the only way).
    private static final class CacheFailure extends IOException {
        private static final long serialVersionUID = 1L;
        final String problem;
        final String fix;

        CacheFailure(String problem, String fix) {
            super(problem + ": " + (fix.isEmpty() ? "" : fix + ", or ") + "name another folder with -D"
                    + CACHE_PROPERTY);
            this.problem = problem;
            this.fix = fix;
        }

        static CacheFailure of(IOException e) {
            if (e instanceof CacheFailure) return (CacheFailure) e;
            String problem = describe(e);
            CacheFailure failure = new CacheFailure(problem,
                    problem.contains("No space left") ? "free some space on its file system" : "");
            failure.initCause(e);
            return failure;
        }

        // The same failure, said of the folder that `context` names.
        CacheFailure in(String context) {
            CacheFailure failure = new CacheFailure(context + ": " + problem, fix);
            failure.initCause(this);
            return failure;
        }
    }

    // The jar's own copy is missing or damaged: no other folder helps.
    private static final class CarriedFault extends IOException {
        private static final long serialVersionUID = 1L;

        CarriedFault(String message) {
            super(message);
        }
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
