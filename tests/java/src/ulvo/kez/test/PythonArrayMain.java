package ulvo.kez.test;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.util.Map;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;
import ulvo.kez.python.PythonObject;

/**
 * The child JVM's side of PythonArrayTest, for what needs an interpreter of
 * its own or could end the process: "without-numpy" makes numpy
 * unimportable first, "restarts" meets numpy after shut-downs and new
 * start-ups, "closed-arena" copies into the memory of a closed arena (JDK 22
 * and later). Findings are lines on stdout; a failed check throws (exit 1).
 */
public final class PythonArrayMain {
    private PythonArrayMain() {}

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        switch (args[0]) {
            case "without-numpy":
                try (PythonNamespace namespace = PythonNamespace.create()) {
                    namespace.exec("import sys\nsys.modules['numpy'] = None");
                }
                withoutNumpy();
                // The failed import is not tried again: with numpy importable
                // now, an array argument still says it cannot be.
                try (PythonNamespace namespace = PythonNamespace.create()) {
                    namespace.exec("import sys\ndel sys.modules['numpy']");
                    refused(namespace, "numpy cannot be imported by the embedded CPython ");
                    check(Boolean.FALSE.equals(namespace.eval("'numpy' in __import__('sys').modules")), "numpy imported again");
                }
                break;
            case "restarts":
                restarts();
                break;
            case "closed-arena":
                closedArena();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("done");
    }

    private static void check(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }

    /** An array argument throws IllegalStateException with a message that starts with `start`; its message. */
    private static String refused(PythonNamespace namespace, String start) {
        try {
            namespace.put("a", PythonArray.of(new double[] {1, 2}));
        } catch (IllegalStateException e) {
            check(e.getMessage().startsWith(start), e.getMessage());
            return e.getMessage();
        }
        throw new AssertionError("an array argument passed");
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

    /**
     * numpy initialises once per process: after a restart, array arguments
     * are refused, as often as they come and over further restarts, without
     * numpy's import being tried (a second import fails, a third crashes).
     */
    private static void restarts() {
        try (PythonNamespace namespace = PythonNamespace.create()) {
            namespace.put("a", PythonArray.of(new double[] {1, 2}));
            check(Double.valueOf(3).equals(namespace.eval("float(a.sum())")), "numpy before the restart");
        }
        for (int restart = 1; restart <= 2; restart++) {
            check(Environment.jniRelease() == 0, "shut-down");
            ChildMain.start();
            try (PythonNamespace namespace = PythonNamespace.create()) {
                String first = refused(namespace, "numpy cannot be imported by the embedded CPython ");
                check(first.contains("earlier interpreter"), first);
                for (int i = 0; i < 3; i++) check(first.equals(refused(namespace, "numpy")), "another message");
                check(Boolean.FALSE.equals(namespace.eval("'numpy' in __import__('sys').modules")), "numpy imported again");
                check(Long.valueOf(5).equals(namespace.eval("2 + 3")), "eval after the refusal");
            }
            ChildMain.say("restart " + restart + " refused");
        }
    }

    /** copyInto a buffer whose arena has been closed: refused before any byte is written. */
    private static void closedArena() throws Exception {
        // Large enough that the allocator hands its memory back to the system at close.
        ByteBuffer memory = PythonArrayTest.arenaBuffer("ofShared", 8 << 20, true);
        DoubleBuffer target = memory.order(ByteOrder.nativeOrder()).asDoubleBuffer();
        try (PythonNamespace namespace = PythonNamespace.create();
             PythonObject values = namespace.evalForHandle("__import__('numpy').arange(1 << 20, dtype='f8')")) {
            try {
                values.copyInto(target);
                throw new AssertionError("copied into a closed arena's memory");
            } catch (IllegalStateException e) {
                check(e.getMessage().contains("closed"), e.getMessage());
                ChildMain.say("refused: " + e.getMessage());
            }
        }
    }
}
