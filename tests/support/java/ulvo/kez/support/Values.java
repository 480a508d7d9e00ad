package ulvo.kez.support;

import java.lang.reflect.Array;
import java.util.Map;
import java.util.TreeMap;

/**
 * The one text of a Java value that the C++ tests, the fuzz targets and the benchmarks compare
 * Java results by. Two values have the same text exactly when they are the same in every detail
 * that a conversion decides: the exact class of every value, map entries (in sorted order, since a
 * HashMap's order is not its contents), array elements in order, the UTF-16 units of every text,
 * and the exact double (-0.0 differs from 0.0; every NaN reads "NaN").
 *
 * <p>The text reads as {@code HashMap{a=Long(1), b=Double[](Double(2.5))}}. Texts keep printable
 * ASCII, and write every other unit, and the characters that separate the parts of the text
 * ({@code \ = , ( ) { } [ ]}), as {@code \}{@code uXXXX}, so that no text can pass for another.
 * A key that is not a String is written as its value's text in brackets.
 */
public final class Values {
    private Values() {}

    public static String describe(Object value) {
        StringBuilder out = new StringBuilder();
        describe(value, out);
        return out.toString();
    }

    /**
     * Null when the two values have the same text; else both texts, from a little before where
     * they first differ.
     */
    public static String difference(Object actual, Object expected) {
        String got = describe(actual);
        String want = describe(expected);
        if (got.equals(want)) return null;
        int at = 0;
        while (at < got.length() && at < want.length() && got.charAt(at) == want.charAt(at)) at++;
        int from = Math.max(0, at - 200);
        return "first difference at character " + at + "\n  got      " + excerpt(got, from)
                + "\n  expected " + excerpt(want, from);
    }

    private static String excerpt(String text, int from) {
        int to = Math.min(text.length(), from + 1000);
        return (from > 0 ? "..." : "") + text.substring(from, to) + (to < text.length() ? "..." : "");
    }

    private static void describe(Object value, StringBuilder out) {
        if (value == null) {
            out.append("null");
            return;
        }
        Class<?> type = value.getClass();
        if (value instanceof Map) {
            TreeMap<String, String> sorted = new TreeMap<>();
            for (Map.Entry<?, ?> entry : ((Map<?, ?>) value).entrySet()) {
                Object key = entry.getKey();
                String keyText = key instanceof String ? text((String) key) : "[" + describe(key) + "]";
                sorted.put(keyText, describe(entry.getValue()));
            }
            out.append(type == java.util.HashMap.class ? "HashMap" : type.getName()).append('{');
            boolean first = true;
            for (Map.Entry<String, String> entry : sorted.entrySet()) {
                if (!first) out.append(", ");
                first = false;
                out.append(entry.getKey()).append('=').append(entry.getValue());
            }
            out.append('}');
            return;
        }
        out.append(name(type)).append('(');
        if (type.isArray()) {
            for (int i = 0, length = Array.getLength(value); i < length; i++) {
                if (i > 0) out.append(", ");
                Object element = Array.get(value, i);
                if (type.getComponentType().isPrimitive())
                    out.append(element instanceof Character ? text(element.toString()) : element);
                else
                    describe(element, out);
            }
        } else {
            out.append(value instanceof String ? text((String) value) : text(value.toString()));
        }
        out.append(')');
    }

    // The simple name, or the full one where there is no simple name (an anonymous class).
    private static String name(Class<?> type) {
        String simple = type.getSimpleName();
        return simple.isEmpty() || simple.startsWith("[") ? type.getName() : simple;
    }

    private static String text(String text) {
        StringBuilder out = new StringBuilder(text.length());
        for (int i = 0; i < text.length(); i++) {
            char c = text.charAt(i);
            if (c >= 0x20 && c < 0x7f && "\\=,(){}[]".indexOf(c) < 0) out.append(c);
            else out.append(String.format("\\u%04x", (int) c));
        }
        return out.toString();
    }
}
