package ulvo.kez.example;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Function;
import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;
import ulvo.kez.python.PythonObject;
import ulvo.kez.python.PythonPool;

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
        if (value instanceof List) return show(((List<?>) value).toArray());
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

    // numpy: a PythonArray goes to Python as an ndarray, and an ndarray comes back as one.
    private static void arrays() {
        try (PythonModule arrays = PythonModule.importModule("kezdemo.arrays")) {
            double[] grid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            PythonArray means = (PythonArray) arrays.call("column_means", PythonArray.of(grid, 3, 4));
            System.out.println("column means: " + means + " " + Arrays.toString(means.doubles()));

            // A direct buffer shared with Python, no copy: Python scales it in place.
            DoubleBuffer levels = ByteBuffer.allocateDirect(4 * Double.BYTES)
                    .order(ByteOrder.nativeOrder()).asDoubleBuffer();
            levels.put(new double[] {11.0, 11.5, 12.5, 13.0}).rewind();
            arrays.call("scale", PythonArray.shared(levels), 10.0);
            double[] scaled = new double[4];
            levels.get(scaled);
            System.out.println("scaled in place: " + Arrays.toString(scaled));
        } catch (IllegalStateException e) {
            if (!e.getMessage().startsWith("numpy cannot be imported")) throw e;
            System.out.println("arrays: skipped, " + e.getMessage());
        }
    }

    // Python on every core: each interpreter of a pool has its own lock (CPython 3.12 and
    // later; before, the pool's calls take turns on the main interpreter).
    private static void pool(double[][] sensors) throws Exception {
        try (PythonPool pool = PythonPool.create(4)) {
            PythonPool.Module readings = pool.importModule("kezdemo.readings");
            ExecutorService workers = Executors.newFixedThreadPool(4);
            List<Future<Object>> means = new ArrayList<>();
            for (int i = 0; i < 4; i++) {
                HashMap<String, Object> buoy = station("pooled buoy " + i, i, i + 1.0, i + 2.0);
                means.add(workers.submit(
                        () -> ((Map<?, ?>) readings.call("summarize", buoy, sensors)).get("mean")));
            }
            StringBuilder line = new StringBuilder("pool (parallel: " + PythonPool.isParallel() + "):");
            for (Future<Object> mean : means) line.append(' ').append(show(mean.get()));
            System.out.println(line);
            workers.shutdown();
        }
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

            // A model kept between calls: a handle, called with keyword arguments.
            try (PythonModule models = PythonModule.importModule("kezdemo.models");
                 PythonObject trend = models.callForHandle("Trend", Map.of("window", 3))) {
                List<Double> levels = List.of(11.0, 11.5, 12.5, 13.0);
                System.out.println("trend slope: " + show(trend.call("fit", levels)));
                System.out.println("weighted: "
                        + show(trend.callWithKeywords("fit", Map.of("weighted", true), levels)));
                System.out.println("model: " + trend.repr());
                Object next = models.callWithKeywords("forecast", Map.of("steps", 2, "model", trend), levels);
                System.out.println("forecast: " + show(next));
                // A Java callback called by Python; a tuple and a list of ints come back as Lists.
                Function<Object, Object> fahrenheit = celsius -> (Double) celsius * 1.8 + 32;
                System.out.println("callback: " + show(models.call("convert", levels, fahrenheit)));
            }

            // A line of Python with names set from Java.
            try (PythonNamespace scratch = PythonNamespace.create()) {
                scratch.put("levels", List.of(11.0, 12.5)).put("limit", 12.0);
                scratch.exec("above = [x for x in levels if x > limit]");
                System.out.println("exec: above " + show(scratch.get("above")) + ", eval: "
                        + show(scratch.eval("len(above) == 1")));
            }

            arrays();
            pool(sensors);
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
