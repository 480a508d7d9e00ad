package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * NativeLibrary.load() in child JVMs (see LoadProbe) whose class path and
 * java.library.path each case sets up: kezpy's jar alone, which loads the
 * library it carries from a per-user cache; and each way of failing, whose
 * message must name the real cause first and then every place tried.
 * KEZPY_TEST_JAR names the jar built with its library, KEZPY_TEST_FAKES the
 * folder of stand-in libraries (tests/java/native/fake_libraries.cpp).
 */
class NativeLibraryTest {
    private static final long LIMIT_SECONDS = 60;
    private static final Path JAR = Path.of(System.getenv("KEZPY_TEST_JAR"));
    private static final Path FAKES = Path.of(System.getenv("KEZPY_TEST_FAKES"));
    private static final String PLATFORM = "linux-" + ("amd64".equals(System.getProperty("os.arch"))
            ? "x86_64" : System.getProperty("os.arch"));

    @TempDir
    static Path folder;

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
            + "| libpython3.99.so: cannot open shared object file | library for PLATFORM and CPython 3.99",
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
}
