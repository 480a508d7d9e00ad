package ulvo.kez.example;

import java.util.HashMap;
import ulvo.kez.model.common.Environment;

/** Starts the embedded interpreter, calls Python through a native module, stops it. */
public final class Demo {
    /** Implemented by libkezdemo: calls kezdemo.greetings.greet(name). */
    static native String greet(String name);

    /** Implemented by libkezdemo: converts both and calls kezdemo.analysis.summarize. */
    static native String summarize(HashMap<String, Object> params, double[][] matrix);

    public static void main(String[] args) {
        System.loadLibrary("kezpy");
        System.loadLibrary("kezdemo");
        if (Environment.jniInit() != 1) {
            System.err.println("the interpreter did not start");
            System.exit(1);
        }
        System.out.println("Python says: " + greet("Java"));

        HashMap<String, Object> params = new HashMap<>();
        params.put("name", "s\u00e9ance \ud83d\ude00");
        params.put("iterations", 3);
        params.put("tolerance", 1e-6);
        params.put("verbose", true);
        params.put("weights", new double[] {0.25, 0.75});
        params.put("skipped", 7L);  // a Long has no Python form: left out
        double[][] matrix = {{1.0, 2.0, 3.0}, {4.5, -1.5}};
        System.out.println("Python received:\n" + summarize(params, matrix));

        System.out.println("shut-down: " + Environment.jniRelease());
    }
}
