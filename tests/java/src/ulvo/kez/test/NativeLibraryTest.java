package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * NativeLibrary.load() in child JVMs (see LoadProbe) whose class path and
 * java.library.path each case sets up: kezpy's jar alone, which loads the
 * library it carries from a per-user cache; and each way of failing, whose
 * message must name the real cause first and then every place tried.
 * KEZPY_TEST_JAR names the jar built with its library, KEZPY_TEST_FAKES the
 * folder of stand-in libraries (tests/java/native/fake_libraries.cpp).
 *
 * <p>The cache cases lay out folders of this JVM's user and of others, and
 * run the child as this JVM's user and as a plain user: uid 40001, which has
 * no passwd entry (as in a container run with --user), through setpriv. The
 * cases that chown folders to other uids or run setpriv need root; elsewhere
 * they are skipped.
 */
class NativeLibraryTest {
    private static final long LIMIT_SECONDS = 60;
    private static final Path JAR = Path.of(System.getenv("KEZPY_TEST_JAR"));
    private static final Path FAKES = Path.of(System.getenv("KEZPY_TEST_FAKES"));
    private static final String PLATFORM = "linux-" + ("amd64".equals(System.getProperty("os.arch"))
            ? "x86_64" : System.getProperty("os.arch"));

    /** A plain user without a passwd entry, and another user whose folders the cache must refuse. */
    private static final int PLAIN_UID = 40001;
    private static final int OTHER_UID = 40002;
    private static final int MY_UID = uidOfThisJvm();

    /** Who the child JVM runs as: this JVM's user, or PLAIN_UID. */
    private enum As { SELF, PLAIN }

    @TempDir
    static Path folder;

    @BeforeAll
    static void openTheFolderToThePlainUser() throws IOException {
        Files.setAttribute(folder, "unix:mode", 0755);
    }

    private static int uidOfThisJvm() {
        try {
            return (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    private static ChildJvm.Result probe(List<String> classPath, String libraryPath, List<String> options,
            List<String> arguments) throws Exception {
        try (ChildJvm child = ChildJvm.startWith(classPath, libraryPath, options, LoadProbe.class,
                arguments, Map.of(), LIMIT_SECONDS)) {
            return child.finishCleanly();
        }
    }

    private static ChildJvm.Result load(Path jar, String libraryPath, String... options) throws Exception {
        return probe(List.of(jar.toString()), libraryPath, List.of(options), List.of("load"));
    }

    private static List<String> errors(ChildJvm.Result result) {
        return result.stdout.stream().filter(line -> line.startsWith("error: "))
                .map(line -> line.substring("error: ".length())).collect(Collectors.toList());
    }

    private static String sha256(Path file) throws Exception {
        StringBuilder text = new StringBuilder();
        for (byte b : MessageDigest.getInstance("SHA-256").digest(Files.readAllBytes(file))) {
            text.append(String.format("%02x", b));
        }
        return text.toString();
    }

    // A copy of the built jar without its libraries; with `library` (and its
    // line in the list of libraries) as the copy for CPython `python` when
    // that is given.
    private static Path jarWith(String name, Path library, String python) throws Exception {
        Path jar = folder.resolve(name);
        Files.copy(JAR, jar, StandardCopyOption.REPLACE_EXISTING);
        try (FileSystem zip = FileSystems.newFileSystem(URI.create("jar:" + jar.toUri()), Map.of())) {
            Path natives = zip.getPath("/ulvo/kez/native");
            try (Stream<Path> entries = Files.walk(natives)) {
                for (Path entry : entries.sorted(Comparator.reverseOrder()).collect(Collectors.toList())) {
                    Files.delete(entry);
                }
            }
            if (library != null) {
                Path copy = zip.getPath("/ulvo/kez/native", PLATFORM, "py" + python, "libkezpy.so");
                Files.createDirectories(copy.getParent());
                Files.copy(library, copy);
                Files.writeString(zip.getPath("/ulvo/kez/native", PLATFORM, "libraries"),
                        python + " " + sha256(library) + "\n");
            }
        }
        return jar;
    }

    private static Path emptyFolder(String name) throws IOException {
        return Files.createDirectories(folder.resolve(name));
    }

    private static List<Path> filesIn(Path cache) throws IOException {
        try (Stream<Path> files = Files.walk(cache)) {
            return files.filter(Files::isRegularFile).collect(Collectors.toList());
        }
    }

    /** The sha256 of the jar's own library, from its list. */
    private static String carriedHash() throws IOException {
        try (FileSystem zip = FileSystems.newFileSystem(URI.create("jar:" + JAR.toUri()), Map.of())) {
            String list = Files.readString(zip.getPath("/ulvo/kez/native", PLATFORM, "libraries"),
                    StandardCharsets.UTF_8);
            return list.trim().split("\\s+")[1];
        }
    }

    @Test
    void theJarAloneLoadsItsLibraryThroughTheCacheAndRepairsATamperedCopy() throws Exception {
        Path cache = folder.resolve("cache-alone");
        String none = emptyFolder("no-libraries").toString();
        ChildJvm.Result result = load(JAR, none, "-Dkezpy.cache=" + cache);
        assertTrue(result.stdout.contains("library=" + ulvo.kez.python.Kezpy.version()), result::describe);
        assertTrue(result.stdout.stream().anyMatch(line -> line.matches("python=3\\.\\d+\\.\\d+.*")),
                result::describe);
        Path extracted = cache.resolve(carriedHash()).resolve("libkezpy.so");
        assertEquals(List.of(extracted), filesIn(cache), "one file, no partial copy left");
        assertEquals(carriedHash(), sha256(extracted));
        assertTrue(result.stdout.contains("file-before=null") && result.stdout.contains("file=" + extracted),
                result::describe);
        assertEquals(0600, mode(extracted), "readable by its owner only");

        // A copy changed in the cache is not loaded: it is extracted again.
        Files.writeString(extracted, "not a library");
        result = load(JAR, none, "-Dkezpy.cache=" + cache);
        assertTrue(result.stdout.contains("library=" + ulvo.kez.python.Kezpy.version()), result::describe);
        assertEquals(carriedHash(), sha256(extracted));
    }

    @Test
    void jvmsStartedTogetherShareOneExtractedCopy() throws Exception {
        Path cache = folder.resolve("cache-shared");
        String none = emptyFolder("no-libraries-shared").toString();
        List<ChildJvm> children = new ArrayList<>();
        try {
            for (int i = 0; i < 4; ++i) {
                children.add(ChildJvm.startWith(List.of(JAR.toString()), none, List.of("-Dkezpy.cache=" + cache),
                        LoadProbe.class, List.of("load"), Map.of(), LIMIT_SECONDS));
            }
            for (ChildJvm child : children) {
                ChildJvm.Result result = child.finishCleanly();
                assertTrue(result.stdout.contains("library=" + ulvo.kez.python.Kezpy.version()), result::describe);
            }
        } finally {
            for (ChildJvm child : children) child.close();
        }
        assertEquals(List.of(cache.resolve(carriedHash()).resolve("libkezpy.so")), filesIn(cache));
    }

    /**
     * Each way of failing: what the class path, java.library.path and
     * options are, the message's first line, and a line that must follow it.
     */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "no library anywhere | bare | empty | '' "
            + "| cannot load libkezpy: no library found | carries no library for PLATFORM",
        "java.library.path's library lacks its libpython | bare | needs-python | '' "
            + "| libpython3.99.so: cannot open shared object file | (on java.library.path)",
        "the jar's copy lacks its libpython | needs-python | empty | '' "
            + "| needs-python.jar's library is for CPython 3.99 | libpython3.99.so: cannot open shared object file",
        "the property names a missing file | real | empty | -Dkezpy.library=/nonexistent/libkezpy.so "
            + "| cannot load /nonexistent/libkezpy.so, which -Dkezpy.library names | ''",
        "the property names another version | real | empty | -Dkezpy.library=FAKES/other-version/libkezpy.so "
            + "| is kezpy 9.9.9, but | use the library built with the jar",
        "java.library.path has another version | bare | other-version | '' "
            + "| is kezpy 9.9.9, but | use the library built with the jar",
        "-Dkezpy.python names a CPython the jar lacks | real | empty | -Dkezpy.python=3.98 "
            + "| cannot load libkezpy: no library found | and CPython 3.98, which -Dkezpy.python names",
    })
    void eachFailureNamesItsCauseFirstAndWhatWasTried(String label, String jarKind, String pathKind,
            String option, String firstLine, String laterLine) throws Exception {
        Path jar = jarKind.equals("real") ? JAR
                : jarKind.equals("bare") ? jarWith("bare.jar", null, null)
                : jarWith("needs-python.jar", FAKES.resolve("needs-python/libkezpy.so"), "3.99");
        String libraryPath = pathKind.equals("empty") ? emptyFolder("empty").toString()
                : FAKES.resolve(pathKind).toString();
        List<String> options = new ArrayList<>(List.of("-Dkezpy.cache=" + folder.resolve("cache-" + jarKind)));
        if (!option.isEmpty()) options.add(option.replace("FAKES", FAKES.toString()));
        ChildJvm.Result result = probe(List.of(jar.toString()), libraryPath, options, List.of("load"));
        List<String> errors = errors(result);
        assertTrue(!errors.isEmpty() && errors.get(0).contains(firstLine), result::describe);
        String later = laterLine.replace("PLATFORM", PLATFORM);
        assertTrue(errors.stream().anyMatch(line -> line.contains(later)), result::describe);
        if (errors.get(0).startsWith("cannot load libkezpy: ")) {
            // When nothing loaded, every place is listed, in order.
            String all = String.join("\n", errors);
            int property = all.indexOf("1. -Dkezpy.library: not set");
            int path = all.indexOf("2. ");
            int copies = all.indexOf("3. ");
            assertTrue(property >= 0 && property < path && path < copies, result::describe);
        }
    }

    @Test
    void aSecondClassLoaderIsToldToLoadKezpyOnce() throws Exception {
        String none = emptyFolder("no-libraries-loaders").toString();
        ChildJvm.Result result = probe(List.of(JAR.toString()), none,
                List.of("-Dkezpy.cache=" + folder.resolve("cache-loaders")),
                List.of("two-loaders", JAR.toString()));
        assertTrue(result.stdout.contains("library=" + ulvo.kez.python.Kezpy.version()), result::describe);
        List<String> errors = errors(result);
        assertTrue(!errors.isEmpty() && errors.get(0).contains("already loaded in another classloader")
                && errors.get(0).contains("load kezpy.jar through one class loader only"), result::describe);
    }

    @Test
    void aLibraryOnJavaLibraryPathIsTheFileLoadedAndAFolderWithoutOneIsPassedOver() throws Exception {
        Path built = null;
        for (String entry : System.getProperty("java.library.path").split(File.pathSeparator)) {
            if (Files.isRegularFile(Path.of(entry, "libkezpy.so"))) built = Path.of(entry, "libkezpy.so");
        }
        assertTrue(built != null, "this JVM's java.library.path has libkezpy.so");
        String libraryPath = FAKES.resolve("stub") + File.pathSeparator + built.getParent();
        ChildJvm.Result result = load(JAR, libraryPath, "-Dkezpy.cache=" + folder.resolve("cache-path"));
        assertTrue(result.stdout.contains("file=" + built.toAbsolutePath()), result::describe);
        assertFalse(Files.exists(folder.resolve("cache-path")), "the jar's copy was not extracted");
    }

    @Test
    void aMachineWhoseCPythonTheJarLacksIsNamedBesideTheJarsCopies() throws Exception {
        Path root = caseRoot("python-mismatch");
        Path pythons = Files.createDirectories(root.resolve("pythons"));
        Path machines = Files.writeString(pythons.resolve("libpython3.97.so.1.0"), "");
        Path jar = jarWith("needs-python.jar", FAKES.resolve("needs-python/libkezpy.so"), "3.99");
        ChildJvm.Result result;
        try (ChildJvm child = ChildJvm.startWith(List.of(jar.toString()), emptyFolder("empty").toString(),
                List.of("-Dkezpy.cache=" + root.resolve("cache")), LoadProbe.class, List.of("load"),
                Map.of("LD_LIBRARY_PATH", pythons.toString()), LIMIT_SECONDS)) {
            result = child.finishCleanly();
        }
        List<String> errors = errors(result);
        String first = errors.isEmpty() ? "" : errors.get(0);
        assertTrue(first.startsWith("cannot load libkezpy: this machine's CPython") && first.contains(machines.toString())
                && first.contains("needs-python.jar's library is for CPython 3.99: use a kezpy jar that carries a"
                        + " library for "), result::describe);
        assertFalse(first.contains("install"), result::describe);
        assertTrue(errors.stream().anyMatch(line -> line.contains("libpython3.99.so: cannot open shared object file")),
                result::describe);
    }

    static Stream<Arguments> refusedCaches() {
        // label, layout, whether only the plain user can have it, and what the
        // first line says after "cannot use the cache folder <cache>, which
        // -Dkezpy.cache names: ". As root, a folder of mode 0500 is writable,
        // and a folder of root's is the JVM's own.
        String[][] rows = {
            {"another user's 0777 cache with a library planted", "foreign-cache", "",
                "CACHE belongs to uid OTHER, not to this JVM's user (uid ME): remove it, or chown it to uid ME,"
                    + " or name another folder with -Dkezpy.cache"},
            {"another user's SHA-256 folder with a library planted", "foreign-sha-folder", "",
                "CACHE/SHA belongs to uid OTHER, not to this JVM's user (uid ME)"},
            {"a cache of root's that no one else can write", "root-cache", "plain",
                "CACHE belongs to uid 0, not to this JVM's user (uid ME)"},
            {"a group-writable cache", "group-writable-cache", "",
                "CACHE is writable by its group (mode 0770): run chmod go-w CACHE, or name another folder"},
            {"another user's folder above the cache", "foreign-folder-above", "",
                "the folder ROOT/above above it belongs to uid OTHER"},
            {"a folder above the cache that others can write, without the sticky bit", "open-folder-above", "",
                "the folder ROOT/above above it is writable by its group and others and has no sticky bit"
                    + " (mode 0777): run chmod go-w ROOT/above"},
            {"a SHA-256 folder that is a link to the user's own copy", "linked-sha-folder", "",
                "CACHE/SHA is a symbolic link: remove it"},
            {"a read-only cache", "read-only-cache", "plain", "CACHE/SHA: permission denied"},
            {"a file where the cache should be", "file-for-cache", "",
                "CACHE is a file, where a folder should be: remove it"},
        };
        List<Arguments> cases = new ArrayList<>();
        for (As as : As.values()) {
            for (String[] row : rows) {
                if (as == As.PLAIN || row[2].isEmpty()) cases.add(Arguments.of(as + ": " + row[0], as, row[1], row[3]));
            }
        }
        return cases.stream();
    }

    /** A cache that -Dkezpy.cache names and that others could change is refused, saying why and what to do. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedCaches")
    void aCacheThatOthersCouldChangeIsRefused(String label, As as, String layout, String expected) throws Exception {
        assumeCanRun(as, layout.startsWith("foreign"));
        Path root = caseRoot("refused-" + as + "-" + layout);
        Path cache = layOut(layout, root, uid(as));
        ChildJvm.Result result = loadAs(as, root, List.of("-Dkezpy.cache=" + cache), Map.of(), "set");
        List<String> errors = errors(result);
        String first = "cannot load libkezpy: cannot use the cache folder " + cache + ", which -Dkezpy.cache names: "
                + expected.replace("CACHE", cache.toString()).replace("ROOT", root.toString())
                        .replace("SHA", carriedHash()).replace("OTHER", String.valueOf(OTHER_UID))
                        .replace("ME", String.valueOf(uid(as)));
        assertTrue(!errors.isEmpty() && errors.get(0).startsWith(first), () -> "wanted: " + first + "\n" + result.describe());
        assertFalse(result.stdout.stream().anyMatch(line -> line.startsWith("library=")), result::describe);
    }

    /**
     * A library file in the user's own cache that is a link, or that others
     * could write, is never loaded: a fresh extraction replaces it.
     */
    @ParameterizedTest(name = "{0}: {1}")
    @CsvSource(delimiter = '|', value = {
        "SELF | a link to a world-writable copy with the right content",
        "SELF | a group-writable copy of the user's",
        "SELF | another user's copy",
        "PLAIN | a link to a world-writable copy with the right content",
        "PLAIN | a group-writable copy of the user's",
        "PLAIN | another user's copy",
    })
    void aLibraryFileThatIsNotTheUsersOwnIsExtractedAfresh(As as, String kind) throws Exception {
        boolean link = kind.startsWith("a link");
        assumeCanRun(as, link || kind.startsWith("another"));
        Path root = caseRoot("replaced-" + as + "-" + kind.replaceAll("[^A-Za-z0-9.]+", "-"));
        int me = uid(as);
        Path sha = folderOf(root.resolve("cache").resolve(carriedHash()), me, 0700);
        own(sha.getParent(), me, 0700);
        Path library = sha.resolve("libkezpy.so");
        Path planted = root.resolve("world-writable-copy");
        if (link) {
            fileOf(planted, carriedLibrary(), OTHER_UID, 0666);
            Files.createSymbolicLink(library, planted);
        } else {
            fileOf(library, carriedLibrary(), kind.startsWith("another") ? OTHER_UID : me,
                    kind.startsWith("another") ? 0644 : 0664);
        }
        ChildJvm.Result result = loadAs(as, root, List.of("-Dkezpy.cache=" + sha.getParent()), Map.of(), "set");
        assertTrue(result.stdout.contains("library=" + ulvo.kez.python.Kezpy.version())
                && result.stdout.contains("file=" + library), result::describe);
        assertTrue(Files.isRegularFile(library, LinkOption.NOFOLLOW_LINKS), "the link is replaced by a file");
        assertEquals(me, Files.getAttribute(library, "unix:uid", LinkOption.NOFOLLOW_LINKS));
        assertEquals(0600, mode(library));
        assertEquals(carriedHash(), sha256(library));
    }

    static Stream<Arguments> defaultCaches() {
        // label, layout, HOME for the plain user, who can have it, and where
        // the library is loaded from ("home": $HOME/.cache/kezpy;
        // "temporary": a private folder in java.io.tmpdir) or the first line.
        String[][] rows = {
            {"user.home is not absolute and HOME is set", "none", "set", "plain", "home"},
            {"user.home is not absolute and HOME is unset", "none", "-", "plain", "temporary"},
            {"a file where the default cache should be", "xdg-file", "set", "", "temporary"},
            {"another user's 0777 default cache with a library planted", "xdg-foreign", "set", "", "temporary"},
            {"a read-only default cache", "xdg-read-only", "set", "plain", "temporary"},
            {"neither the default cache nor java.io.tmpdir can be used", "xdg-file open-tmp", "set", "",
                "cannot load libkezpy: cannot use the default cache folder ROOT/xdg/kezpy (ROOT/xdg/kezpy is a file,"
                    + " where a folder should be), nor a private temporary folder in ROOT/tmp (the folder ROOT/tmp"
                    + " above it is writable by its group and others and has no sticky bit (mode 0777)):"
                    + " run chmod go-w ROOT/tmp"},
        };
        List<Arguments> cases = new ArrayList<>();
        for (As as : As.values()) {
            for (String[] row : rows) {
                if (as == As.PLAIN || row[3].isEmpty()) {
                    cases.add(Arguments.of(as + ": " + row[0], as, row[1], row[2], row[4]));
                }
            }
        }
        return cases.stream();
    }

    /**
     * Without -Dkezpy.cache: the cache under $HOME when user.home is not an
     * absolute path, and a private temporary folder, removed at exit, when
     * the default cache cannot be used. No relative folder is ever made.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource("defaultCaches")
    void theDefaultCacheGivesWayToAPrivateTemporaryFolder(String label, As as, String layout, String home,
            String expected) throws Exception {
        assumeCanRun(as, layout.contains("foreign"));
        Path root = caseRoot("default-" + label.replaceAll("[^A-Za-z0-9.]+", "-"));
        int me = uid(as);
        Path homeFolder = folderOf(root.resolve("home"), me, 0700);
        Path tmp = folderOf(root.resolve("tmp"), MY_UID, layout.contains("open-tmp") ? 0777 : 01777);
        Path xdg = folderOf(root.resolve("xdg"), me, layout.contains("read-only") ? 0500 : 0700);
        if (layout.contains("xdg-file")) fileOf(xdg.resolve("kezpy"), new byte[0], me, 0644);
        if (layout.contains("xdg-foreign")) plant(folderOf(xdg.resolve("kezpy"), OTHER_UID, 0777), OTHER_UID, 0777);
        String xdgValue = layout.startsWith("xdg") ? xdg.toString() : "";
        ChildJvm.Result result = loadAs(as, root, List.of("-Djava.io.tmpdir=" + tmp), Map.of("XDG_CACHE_HOME", xdgValue),
                home.equals("set") ? homeFolder.toString() : "-");
        String library = carriedHash() + "/libkezpy.so";
        if (expected.equals("home")) {
            assertTrue(result.stdout.contains("file=" + homeFolder.resolve(".cache/kezpy").resolve(library)),
                    result::describe);
        } else if (expected.equals("temporary")) {
            assertTrue(result.stdout.stream().anyMatch(line -> line.startsWith("file=" + tmp + "/kezpy-")
                    && line.endsWith(library)), result::describe);
            assertEquals(List.of(), entries(tmp), "the temporary folder is removed at exit");
        } else {
            List<String> errors = errors(result);
            String first = expected.replace("ROOT", root.toString());
            assertTrue(!errors.isEmpty() && errors.get(0).startsWith(first), () -> "wanted: " + first + "\n"
                    + result.describe());
        }
        if (as == As.PLAIN) assertEquals(List.of(), entries(root.resolve("cwd")), "nothing in the current folder");
    }

    private static void assumeCanRun(As as, boolean chownsToAnother) {
        if (as == As.PLAIN || chownsToAnother) {
            assumeTrue(MY_UID == 0, "needs root, to chown folders to other uids and to run setpriv");
        }
        if (as == As.PLAIN) {
            boolean found = false;
            for (String entry : System.getenv().getOrDefault("PATH", "").split(File.pathSeparator)) {
                found |= Files.isExecutable(Path.of(entry, "setpriv"));
            }
            assumeTrue(found, "setpriv is missing");
            assumeTrue(othersCanReadLibpython(), "the build's libpython is not readable by other users"
                    + " (a CPython installed under a private home folder)");
        }
    }

    /**
     * Whether a user other than the owner can open the libpython that the
     * built library links (the folders above it searchable by others, the
     * file readable by them): false for a CPython under /root, say.
     */
    private static boolean othersCanReadLibpython() {
        Native.load();
        try {
            for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
                int slash = line.indexOf('/');
                if (slash < 0 || !line.contains("/libpython")) continue;
                Path file = Path.of(line.substring(slash)).toRealPath();
                if ((mode(file) & 04) == 0) return false;
                for (Path folder = file.getParent(); folder != null; folder = folder.getParent()) {
                    if ((mode(folder) & 01) == 0) return false;
                }
                return true;
            }
        } catch (Exception e) {
            return false;
        }
        return false;
    }

    private static int uid(As as) {
        return as == As.SELF ? MY_UID : PLAIN_UID;
    }

    /**
     * Runs LoadProbe "load" with the built jar as `as`, with `options` and
     * `environment`; the plain user runs in root/cwd (a folder of its own)
     * with HOME `home` ("set": root/home, "-": unset).
     */
    private static ChildJvm.Result loadAs(As as, Path root, List<String> options, Map<String, String> environment,
            String home) throws Exception {
        List<String> jvmOptions = options;
        List<String> arguments = new ArrayList<>(List.of("load"));
        if (as == As.PLAIN) {
            Path cwd = folderOf(root.resolve("cwd"), PLAIN_UID, 0755);
            String homeValue = home.equals("-") ? "-" : home.equals("set") ? root.resolve("home").toString() : home;
            arguments = new ArrayList<>(List.of("as-user", String.valueOf(PLAIN_UID), cwd.toString(), homeValue,
                    plainClassPath()));
            arguments.addAll(options);
            jvmOptions = List.of();
        }
        try (ChildJvm child = ChildJvm.startWith(List.of(JAR.toString()), emptyFolder("no-libraries").toString(),
                jvmOptions, LoadProbe.class, arguments, environment, LIMIT_SECONDS)) {
            return child.finishCleanly();
        }
    }

    // Copies of the test jar and the built jar that the plain user can read,
    // wherever the build folder is.
    private static String plainClassPath() throws Exception {
        Path jars = Files.createDirectories(folder.resolve("jars"));
        Path tests = Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        List<String> copies = new ArrayList<>();
        for (Path jar : List.of(tests, JAR)) {
            Path copy = jars.resolve(jar.getFileName());
            if (!Files.exists(copy)) fileOf(copy, Files.readAllBytes(jar), MY_UID, 0644);
            copies.add(copy.toString());
        }
        own(jars, MY_UID, 0755);
        return String.join(File.pathSeparator, copies);
    }

    // Lays out `layout` in `root` for a child running as `me`; returns the cache folder to name.
    private static Path layOut(String layout, Path root, int me) throws IOException {
        Path cache = root.resolve("cache");
        switch (layout) {
            case "foreign-cache":
                plant(folderOf(cache, OTHER_UID, 0777), OTHER_UID, 0777);
                break;
            case "foreign-sha-folder":
                plant(folderOf(cache, me, 0700), OTHER_UID, 0755);
                break;
            case "root-cache":
                folderOf(cache, 0, 0755);
                break;
            case "group-writable-cache":
                folderOf(cache, me, 0770);
                break;
            case "foreign-folder-above":
                cache = folderOf(folderOf(root.resolve("above"), OTHER_UID, 0755).resolve("cache"), me, 0700);
                break;
            case "open-folder-above":
                cache = folderOf(folderOf(root.resolve("above"), MY_UID, 0777).resolve("cache"), me, 0700);
                break;
            case "linked-sha-folder":
                Path copy = plant(folderOf(root.resolve("elsewhere"), me, 0700), me, 0700);
                Files.createSymbolicLink(folderOf(cache, me, 0700).resolve(carriedHash()), copy);
                break;
            case "read-only-cache":
                folderOf(cache, me, 0500);
                break;
            case "file-for-cache":
                fileOf(cache, new byte[0], me, 0644);
                break;
            default:
                throw new IllegalArgumentException(layout);
        }
        return cache;
    }

    // The jar's library as <cache>/<sha256>/libkezpy.so, folder and file of
    // `owner` with `mode`; returns the <sha256> folder.
    private static Path plant(Path cache, int owner, int mode) throws IOException {
        Path sha = folderOf(cache.resolve(carriedHash()), owner, mode);
        fileOf(sha.resolve("libkezpy.so"), carriedLibrary(), owner, mode);
        return sha;
    }

    // A new folder for one case, of this JVM's user, that the plain user can enter.
    private static Path caseRoot(String name) throws IOException {
        return folderOf(folder.toRealPath().resolve(name), MY_UID, 0755);
    }

    private static Path folderOf(Path path, int owner, int mode) throws IOException {
        Files.createDirectories(path);
        return own(path, owner, mode);
    }

    private static Path fileOf(Path path, byte[] content, int owner, int mode) throws IOException {
        Files.write(path, content);
        return own(path, owner, mode);
    }

    private static Path own(Path path, int owner, int mode) throws IOException {
        if (owner != MY_UID) {
            Files.setAttribute(path, "unix:uid", owner, LinkOption.NOFOLLOW_LINKS);
            Files.setAttribute(path, "unix:gid", owner, LinkOption.NOFOLLOW_LINKS);
        }
        Files.setAttribute(path, "unix:mode", mode, LinkOption.NOFOLLOW_LINKS);
        return path;
    }

    private static int mode(Path path) throws IOException {
        return (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS) & 07777;
    }

    private static List<Path> entries(Path folder) throws IOException {
        try (Stream<Path> entries = Files.list(folder)) {
            return entries.collect(Collectors.toList());
        }
    }

    /** The jar's own library, as it carries it. */
    private static byte[] carriedLibrary() throws IOException {
        try (FileSystem zip = FileSystems.newFileSystem(URI.create("jar:" + JAR.toUri()), Map.of())) {
            String python = Files.readString(zip.getPath("/ulvo/kez/native", PLATFORM, "libraries"),
                    StandardCharsets.UTF_8).trim().split("\\s+")[0];
            return Files.readAllBytes(zip.getPath("/ulvo/kez/native", PLATFORM, "py" + python, "libkezpy.so"));
        }
    }
}
