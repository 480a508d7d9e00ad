package ulvo.kez.test;

import java.util.Map;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;

/**
 * The child JVM's side of PythonArrayTest, for what needs an interpreter
 * that has never imported numpy: "without-numpy" makes numpy unimportable
 * first. Findings are lines on stdout; a failed check throws (exit 1).
 */
public final class PythonArrayMain {
    private PythonArrayMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        if (!"without-numpy".equals(args[0])) throw new IllegalArgumentException("no scenario " + args[0]);
        try (PythonNamespace namespace = PythonNamespace.create()) {
            namespace.exec("import sys\nsys.modules['numpy'] = None");
        }
        withoutNumpy();
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** With an interpreter that cannot import numpy: arrays say so, and nothing else minds. */
    static void withoutNumpy() {
        try (PythonModule json = PythonModule.importModule("json")) {
            PythonArray array = PythonArray.of(new double[] {1, 2});
            for (int i = 0; i < 2; i++) {
                try {
                    json.call("dumps", array);
                    throw new AssertionError("an array argument passed without numpy");
                } catch (IllegalStateException e) {
                    check(e.getMessage().startsWith("numpy cannot be imported by the embedded CPython "), e.getMessage());
                    check(e.getMessage().contains("Error"), e.getMessage());
                }
            }
            check("{\"a\": [1.0, 2.0]}".equals(json.call("dumps", Map.of("a", new double[] {1, 2}))), "a map after the refusal");
            check(Long.valueOf(3).equals(json.call("loads", "3")), "a call after the refusal");
        }
        try (PythonNamespace namespace = PythonNamespace.create()) {
            check(Long.valueOf(5).equals(namespace.eval("2 + 3")), "eval after the refusal");
        }
    }
}
