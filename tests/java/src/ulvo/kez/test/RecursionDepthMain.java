package ulvo.kez.test;

import ulvo.kez.model.common.Environment;

/**
 * The child JVM's side of RecursionDepthTest. On one thread (the JVM's
 * default stack, or the stack size in KB given as the argument) it runs
 * Python code that recurses through a C function, {@code sorted(key=f)}, to
 * ever greater depths, and prints "depth N ok" after each. It ends with
 * "depth N RecursionError" when Python stops the recursion itself, with
 * "depth-done" when every depth up to the cap ran, or, when the thread's
 * stack runs out, by the JVM dying: the last "ok" line is then the deepest
 * recursion that stack allows.
 *
 * With the argument "convert" it instead converts the deepest dict that has
 * a Java form (256 levels) on threads of a few small stack sizes, printing
 * "convert N KB map" or "convert N KB null" for each.
 */
public final class RecursionDepthMain {
    private RecursionDepthMain() {}

    /** The deepest recursion tried; far beyond what an 8 MB stack allows. */
    static final int CAP = 20000;

    public static void main(String[] args) throws Exception {
        Native.load();
        if (Environment.jniInit() != 1) throw new IllegalStateException("start-up failed");
        if (args.length > 0 && args[0].equals("convert")) {
            convertOnSmallStacks();
            return;
        }
        if (Native.run("import sys\nsys.setrecursionlimit(" + (2 * CAP) + ")\n"
                + "def f(n):\n    return n if n == 0 else sorted([n - 1], key=f)[0]\n") == null) {
            throw new IllegalStateException("defining the function failed");
        }
        long stackKb = args.length > 0 && !args[0].equals("default") ? Long.parseLong(args[0]) : 0;
        Runnable probe = () -> {
            // Steps of 2% (at least 5 levels) keep the result within 2%.
            for (int depth = 50; depth <= CAP; depth = Math.max(depth + 5, depth * 51 / 50)) {
                String result = Native.run("try:\n    result = f(" + depth + ")\n"
                        + "except RecursionError:\n    result = 'RecursionError'\n");
                if ("RecursionError".equals(result)) {
                    System.out.println("depth " + depth + " RecursionError");
                    return;
                }
                // f(n) gives the element that the outermost sort returns, n - 1.
                if (!String.valueOf(depth - 1).equals(result)) {
                    throw new IllegalStateException("f(" + depth + ") gave " + result);
                }
                System.out.println("depth " + depth + " ok");
                System.out.flush();
            }
            System.out.println("depth-done");
        };
        Throwable[] failure = new Throwable[1];
        Thread thread = stackKb > 0 ? new Thread(null, probe, "deep", stackKb << 10) : new Thread(probe, "deep");
        thread.setUncaughtExceptionHandler((t, e) -> failure[0] = e);
        thread.start();
        thread.join();
        if (failure[0] != null) throw new IllegalStateException("the probe failed", failure[0]);
    }

    /** The stack sizes, in KB, that the deepest dict is converted on. */
    static final int[] CONVERT_STACKS_KB = {256, 192, 128, 96, 64};

    private static void convertOnSmallStacks() throws InterruptedException {
        if (Native.run("d = {'x': 1.0}\nfor _ in range(255):\n    d = {'d': d}\n") == null) {
            throw new IllegalStateException("building the dict failed");
        }
        for (int kb : CONVERT_STACKS_KB) {
            Object[] result = new Object[1];
            Thread thread = new Thread(null, () -> result[0] = Native.toJava("d"), "convert", (long) kb << 10);
            thread.start();
            thread.join();
            System.out.println("convert " + kb + " KB " + (result[0] == null ? "null" : "map"));
        }
        System.out.println("convert-done");
    }
}
