package ulvo.kez.test;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;

/**
 * The child JVM's side of NativeLibraryTest: loads libkezpy with
 * NativeLibrary.load() as the command line sets it up, and prints what came
 * of it: "library=<version>" and "python=<sys.version>", or the loader's
 * error, one "error: <line>" per line of its message. Scenario
 * "two-loaders" loads again through a second class loader over the jar that
 * the second argument names.
 */
public final class LoadProbe {
    private LoadProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "load":
                load(LoadProbe.class.getClassLoader());
                break;
            case "two-loaders":
                load(LoadProbe.class.getClassLoader());
                try (URLClassLoader second = new URLClassLoader(new URL[] {Path.of(args[1]).toUri().toURL()},
                        ClassLoader.getPlatformClassLoader())) {
                    load(second);
                }
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        System.out.flush();
    }

    private static void load(ClassLoader loader) throws Exception {
        Class<?> kezpy = Class.forName("ulvo.kez.python.Kezpy", true, loader);
        Method libraryVersion = kezpy.getMethod("libraryVersion");
        Method pythonVersion = kezpy.getMethod("pythonVersion");
        try {
            System.out.println("library=" + libraryVersion.invoke(null));
            System.out.println("python=" + pythonVersion.invoke(null));
        } catch (InvocationTargetException e) {
            if (!(e.getCause() instanceof UnsatisfiedLinkError)) throw e;
            for (String line : String.valueOf(e.getCause().getMessage()).split("\n")) {
                System.out.println("error: " + line);
            }
        }
    }
}
