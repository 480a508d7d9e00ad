import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.PythonModule;

/**
 * Runs Python from an installed kezpy as an application does: kezpy.jar on
 * the class path and nothing else. Prints the libkezpy file that the JVM
 * mapped (the installed one, not a copy from the jar) and sys.version.
 */
public final class Hello {
    public static void main(String[] args) throws IOException {
        NativeLibrary.load();  // -Dkezpy.library, else java.library.path
        if (Environment.jniInit() != 1) {
            System.err.println("Hello: the interpreter did not start");
            System.exit(1);
        }
        Files.lines(Paths.get("/proc/self/maps"))
                .map(line -> line.replaceFirst("^(\\S+\\s+){5}", ""))
                .filter(file -> file.contains("libkezpy"))
                .distinct()
                .forEach(file -> System.out.println("libkezpy: " + file));

        try (PythonModule sys = PythonModule.importModule("sys")) {
            // sys.version is an attribute, not a function: the module's own
            // __getattribute__ reads it.
            System.out.println("sys.version: " + sys.call("__getattribute__", "version"));
        }

        int released = Environment.jniRelease();
        if (released != 0) {
            System.err.println("Hello: shut-down returned " + released);
            System.exit(1);
        }
    }
}
