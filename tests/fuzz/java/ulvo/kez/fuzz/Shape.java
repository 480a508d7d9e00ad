package ulvo.kez.fuzz;

import java.util.HashMap;
import java.util.Map;
import java.util.TreeMap;

/**
 * A canonical text of what ConvertPydictToJhmap made, for comparison with the fuzz target's model:
 * exact classes, map keys sorted, text as UTF-16 code units in hex, doubles as their bits.
 */
public final class Shape {
    private Shape() {}

    public static String describe(Object value) {
        if (value == null) return "null";
        Class<?> type = value.getClass();
        if (type == HashMap.class) {
            TreeMap<String, String> sorted = new TreeMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                Object key = entry.getKey();
                String text = key instanceof String ? units((String) key) : "X" + describe(key);
                sorted.put(text, describe(entry.getValue()));
            }
            StringBuilder out = new StringBuilder("M{");
            for (Map.Entry<String, String> entry : sorted.entrySet()) {
                if (out.length() > 2) out.append(',');
                out.append(entry.getKey()).append(':').append(entry.getValue());
            }
            return out.append('}').toString();
        }
        if (type == Long.class) return "L" + value;
        if (type == Boolean.class) return (Boolean) value ? "Z1" : "Z0";
        if (type == Double.class) return describeDouble((Double) value);
        if (type == String.class) return "S" + units((String) value);
        if (type == Double[].class || type == Double[][].class) {
            StringBuilder out = new StringBuilder(type == Double[].class ? "A[" : "AA[");
            Object[] elements = (Object[]) value;
            for (int i = 0; i < elements.length; i++) {
                if (i > 0) out.append(',');
                out.append(describe(elements[i]));
            }
            return out.append(']').toString();
        }
        return "X" + type.getName();
    }

    private static String describeDouble(double value) {
        if (Double.isNaN(value)) return "Dnan";
        String bits = Long.toHexString(Double.doubleToRawLongBits(value));
        return "D" + "0".repeat(16 - bits.length()) + bits;
    }

    private static String units(String text) {
        StringBuilder out = new StringBuilder(text.length() * 4);
        for (int i = 0; i < text.length(); i++) {
            String unit = Integer.toHexString(text.charAt(i));
            out.append("0".repeat(4 - unit.length())).append(unit);
        }
        return out.toString();
    }
}
