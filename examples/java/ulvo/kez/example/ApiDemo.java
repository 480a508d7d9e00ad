package ulvo.kez.example;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;

/**
 * Calls Python from plain Java through ulvo.kez.python: kezpy.jar and libkezpy only, no native
 * module of its own. Imports kezdemo.readings from the folder that KEZ_PKGS names.
 */
public final class ApiDemo {
    private static HashMap<String, Object> station(String name, double... samples) {
        HashMap<String, Object> readings = new HashMap<>();
        readings.put("station", name);
        readings.put("unit", "\u00b0C");
        readings.put("samples", samples);
        readings.put("limit", 12.5);
        return readings;
    }

    // A result's text, each value with its Java class; maps in key order.
    private static String show(Object value) {
        if (value instanceof Object[]) {
            StringBuilder text = new StringBuilder("[");
            for (Object element : (Object[]) value)
                text.append(text.length() > 1 ? ", " : "").append(show(element));
            return text.append("]").toString();
        }
        if (value instanceof Map) {
            StringBuilder text = new StringBuilder("{");
            for (Map.Entry<?, ?> entry : new TreeMap<>((Map<?, ?>) value).entrySet()) {
                text.append(text.length() > 1 ? ", " : "").append(entry.getKey()).append("=");
                text.append(show(entry.getValue()));
            }
            return text.append("}").toString();
        }
        return value + " (" + (value == null ? "null" : value.getClass().getSimpleName()) + ")";
    }

    public static void main(String[] args) throws Exception {
        NativeLibrary.load();  // -Dkezpy.library, else java.library.path
        if (Environment.jniInit() != 1) {
            System.err.println("the interpreter did not start");
            System.exit(1);
        }

        PythonModule readings = PythonModule.importModule("kezdemo.readings");
        try {
            HashMap<String, Object> harbour = station("Ulv\u00f6 harbour", 11.5, 12.75, 13.0, 12.0);
            double[][] sensors = {{11.0, 12.0, 13.0}, {12.5, 13.5}};
            Object statistics = readings.call("summarize", harbour, sensors);
            System.out.println("summarize: " + show(statistics));
            System.out.println("calibrate: " + show(readings.call("calibrate", harbour, 10.0)));

            try {
                readings.call("calibrate", station("dead sensor", 0.0, 0.0), 10.0);
            } catch (PythonException e) {
                System.out.println("calibrate raised " + e.getPythonType() + ": "
                        + e.getPythonMessage());
            }

            // Any thread may call, concurrently with the others.
            ExecutorService workers = Executors.newFixedThreadPool(4);
            List<Future<Object>> means = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                HashMap<String, Object> buoy = station("buoy " + i, i, i + 1.0, i + 2.0);
                means.add(workers.submit(
                        () -> ((Map<?, ?>) readings.call("summarize", buoy, sensors)).get("mean")));
            }
            for (int i = 0; i < 4; i++)
                System.out.println("buoy " + i + " mean: " + show(means.get(i).get()));
            workers.shutdown();
        } finally {
            readings.close();
        }

        System.out.println("shut-down: " + Environment.jniRelease());
        try {
            PythonModule.importModule("kezdemo.readings");
        } catch (IllegalStateException e) {
            System.out.println("after shut-down: " + e.getMessage());
        }
    }
}
