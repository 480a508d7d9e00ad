package ulvo.kez.example;

import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;

/** Starts the embedded interpreter, calls Python through a native module, stops it. */
public final class Demo {
    /** Implemented by libkezdemo: calls kezdemo.greetings.greet(name). */
    static native String greet(String name);

    /**
     * Implemented by libkezdemo: converts both to Python, calls kezdemo.analysis.summarize and
     * converts the dict it returns back to a map (null when it has no Java form).
     */
    static native HashMap<String, Object> summarize(HashMap<String, Object> params, double[][] matrix);

    private static String show(Object value) {
        if (value instanceof Object[]) {
            StringBuilder text = new StringBuilder("[");
            for (Object element : (Object[]) value) text.append(text.length() > 1 ? ", " : "").append(show(element));
            return text.append("]").toString();
        }
        if (value instanceof Map) {
            StringBuilder text = new StringBuilder("{");
            for (Map.Entry<?, ?> entry : new TreeMap<>((Map<?, ?>) value).entrySet())
                text.append(text.length() > 1 ? ", " : "").append(entry.getKey()).append("=").append(show(entry.getValue()));
            return text.append("}").toString();
        }
        return value + " (" + value.getClass().getSimpleName() + ")";
    }

    public static void main(String[] args) {
        NativeLibrary.load();  // -Dkezpy.library, else java.library.path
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
        HashMap<String, Object> answer = summarize(params, matrix);
        System.out.println("Java received: " + (answer == null ? "null" : show(answer)));

        System.out.println("shut-down: " + Environment.jniRelease());
    }
}
