package ulvo.kez.bench;

import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;

/** Java inputs for the converter benchmarks, and the Java heap they use. */
public final class Inputs {
    private Inputs() {}

    /** `count` String keys; a third each Integer, Double and String values. */
    public static HashMap<String, Object> mixedMap(int count) {
        HashMap<String, Object> map = new HashMap<>(count * 2);
        fillMixed(map, count);
        return map;
    }

    /** The entries of mixedMap in a LinkedHashMap, in the order they were put. */
    public static LinkedHashMap<String, Object> linkedMixedMap(int count) {
        LinkedHashMap<String, Object> map = new LinkedHashMap<>(count * 2);
        fillMixed(map, count);
        return map;
    }

    private static void fillMixed(Map<String, Object> map, int count) {
        for (int i = 0; i < count; i++) {
            String key = "key" + i;
            switch (i % 3) {
                case 0:
                    map.put(key, Integer.valueOf(i * 7 - 1000));
                    break;
                case 1:
                    map.put(key, Double.valueOf(i * 0.5 + 0.125));
                    break;
                default:
                    map.put(key, "value " + i);
                    break;
            }
        }
    }

    /** A request of the whole-use cases: ten entries, Integer, Double, String and Boolean. */
    public static HashMap<String, Object> requestMap() {
        HashMap<String, Object> map = new HashMap<>();
        map.put("order", Integer.valueOf(40417));
        map.put("quantity", Integer.valueOf(12));
        map.put("warehouse", Integer.valueOf(7));
        map.put("price", Double.valueOf(19.95));
        map.put("discount", Double.valueOf(0.15));
        map.put("weight", Double.valueOf(2.5));
        map.put("customer", "Ada Lindqvist");
        map.put("city", "Bergen");
        map.put("express", Boolean.TRUE);
        map.put("gift", Boolean.FALSE);
        return map;
    }

    /** A request of the Java API cases: ten entries, five Double and five String. */
    public static HashMap<String, Object> quoteRequest() {
        HashMap<String, Object> map = new HashMap<>();
        map.put("price", Double.valueOf(19.95));
        map.put("quantity", Double.valueOf(12.0));
        map.put("discount", Double.valueOf(0.15));
        map.put("shipping", Double.valueOf(4.5));
        map.put("tax", Double.valueOf(3.25));
        map.put("customer", "Ada Lindqvist");
        map.put("city", "Bergen");
        map.put("currency", "NOK");
        map.put("warehouse", "north-7");
        map.put("note", "leave at the door");
        return map;
    }

    /** A rows x columns matrix of distinct values. */
    public static double[][] matrix(int rows, int columns) {
        double[][] matrix = new double[rows][columns];
        for (int i = 0; i < rows; i++)
            for (int j = 0; j < columns; j++) matrix[i][j] = i * 1.5 + j * 0.001 - 7.0;
        return matrix;
    }

    /** A map holding one matrix under the key "matrix". */
    public static HashMap<String, Object> matrixMap(int rows, int columns) {
        HashMap<String, Object> map = new HashMap<>();
        map.put("matrix", matrix(rows, columns));
        return map;
    }

    /** The bytes in use on the Java heap after full collections. */
    public static long heapUsed() {
        Runtime runtime = Runtime.getRuntime();
        long used = Long.MAX_VALUE;
        for (int i = 0; i < 3; i++) {
            System.gc();
            used = Math.min(used, runtime.totalMemory() - runtime.freeMemory());
        }
        return used;
    }
}
