package ulvo.kez.test;

import java.io.File;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The child JVM's side of NativeLibraryTest: loads libkezpy with
 * NativeLibrary.load() as the command line sets it up, and prints what came
 * of it: "file-before=<Kezpy.libraryFile() before loading>", then
 * "library=<version>", "python=<sys.version>" and "file=<the file loaded>",
 * or the loader's error, one "error: <line>" per line of its message.
 * Scenario "two-loaders" loads again through a second class loader over the
 * jar that the second argument names. Scenario "as-user <uid> <folder>
 * <home> <class path> <option>..." runs "load" in a JVM of this one's java
 * and java.library.path, with the class path and options, as uid (and gid)
 * <uid> through setpriv, in the current folder <folder>, with HOME=<home>
 * ("-": unset); its output is this JVM's, and its exit code too.
 */
public final class LoadProbe {
    private static final long AS_USER_LIMIT_SECONDS = 50;

    private LoadProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "load":
                System.out.println("user.home=" + System.getProperty("user.home"));
                load(LoadProbe.class.getClassLoader());
                break;
            case "two-loaders":
                load(LoadProbe.class.getClassLoader());
                try (URLClassLoader second = new URLClassLoader(new URL[] {Path.of(args[1]).toUri().toURL()},
                        ClassLoader.getPlatformClassLoader())) {
                    load(second);
                }
                break;
            case "as-user":
                System.exit(asUser(args[1], args[2], args[3], args[4], Arrays.asList(args).subList(5, args.length)));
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
        Method libraryFile = kezpy.getMethod("libraryFile");
        System.out.println("file-before=" + libraryFile.invoke(null));
        try {
            System.out.println("library=" + libraryVersion.invoke(null));
            System.out.println("python=" + pythonVersion.invoke(null));
            System.out.println("file=" + libraryFile.invoke(null));
        } catch (InvocationTargetException e) {
            if (!(e.getCause() instanceof UnsatisfiedLinkError)) throw e;
            for (String line : String.valueOf(e.getCause().getMessage()).split("\n")) {
                System.out.println("error: " + line);
            }
        }
    }

    private static int asUser(String uid, String folder, String home, String classPath, List<String> options)
            throws Exception {
        List<String> command = new ArrayList<>(List.of("setpriv", "--reuid=" + uid, "--regid=" + uid,
                "--clear-groups", Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xcheck:jni"));
        if (Runtime.version().feature() >= 17) command.add("--enable-native-access=ALL-UNNAMED");
        command.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        command.addAll(options);
        command.addAll(List.of("-cp", classPath, LoadProbe.class.getName(), "load"));
        ProcessBuilder builder = new ProcessBuilder(command).directory(new File(folder)).inheritIO();
        if (home.equals("-")) {
            builder.environment().remove("HOME");
        } else {
            builder.environment().put("HOME", home);
        }
        Process child = builder.start();
        if (!child.waitFor(AS_USER_LIMIT_SECONDS, TimeUnit.SECONDS)) {
            child.destroyForcibly();
            System.out.println("the JVM as uid " + uid + " did not end within " + AS_USER_LIMIT_SECONDS + " s");
            return 124;
        }
        return child.exitValue();
    }
}
