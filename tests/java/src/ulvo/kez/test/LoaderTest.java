package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * NativeLibrary finds libkezpy by its system property, on java.library.path,
 * or else as the copy in kezpy's jar, each in a JVM of its own (the failures
 * of each way are NativeLibraryTest's).
 */
class LoaderTest {
    @TempDir Path emptyDirectory;
    @TempDir Path cache;

    /** What a LoaderMain JVM printed, and its exit code. */
    private static final class Child {
        final int exitCode;
        final String output;

        Child(int exitCode, String output) {
            this.exitCode = exitCode;
            this.output = output;
        }
    }

    private static Path builtLibrary() {
        for (String directory : System.getProperty("java.library.path").split(File.pathSeparator)) {
            Path candidate = Path.of(directory, "libkezpy.so");
            if (Files.isRegularFile(candidate)) return candidate.toAbsolutePath();
        }
        throw new IllegalStateException("libkezpy.so is not on this JVM's java.library.path");
    }

    private Child run(String libraryPath, String property) throws Exception {
        List<String> command = ChildJvm.javaCommand();
        command.add("-Djava.library.path=" + libraryPath);
        if (property != null) command.add("-Dkezpy.library=" + property);
        command.add("-Dkezpy.cache=" + cache);
        command.add("-cp");
        command.add(ChildJvm.classPath());
        command.add(LoaderMain.class.getName());
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        process.getOutputStream().close();
        if (!process.waitFor(ChildJvm.TIME_LIMIT_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("the child JVM did not end in time");
        }
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        System.out.print(output);
        return new Child(process.exitValue(), output);
    }

    @Test
    void loadsTheFileThePropertyNames() throws Exception {
        Child child = run(emptyDirectory.toString(), builtLibrary().toString());
        assertEquals(0, child.exitCode, child.output);
        assertTrue(child.output.contains("started 1\n"), child.output);
        assertTrue(child.output.contains("released 0\n"), child.output);
    }

    @Test
    void findsTheLibraryOnTheLibraryPath() throws Exception {
        Child child = run(builtLibrary().getParent().toString(), null);
        assertEquals(0, child.exitCode, child.output);
        assertTrue(child.output.contains("started 1\n"), child.output);
    }

    @Test
    void withNeitherItLoadsTheJarsCopy() throws Exception {
        Child child = run(emptyDirectory.toString(), null);
        assertEquals(0, child.exitCode, child.output);
        assertTrue(child.output.contains("started 1\n"), child.output);
        assertTrue(Files.list(cache).findAny().isPresent(), "nothing was extracted");
    }

    @Test
    void namesTheFileWhenThePropertyPointsNowhere() throws Exception {
        Path missing = emptyDirectory.resolve("libkezpy.so");
        Child child = run(builtLibrary().getParent().toString(), missing.toString());
        assertEquals(3, child.exitCode, child.output);
        assertTrue(child.output.contains("cannot load " + missing + ", which -Dkezpy.library names"), child.output);
    }
}
