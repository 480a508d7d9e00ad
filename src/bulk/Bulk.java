// The library's own helper class, defined by the library at run time (its
// bytes are compiled into libkezpy, for Java 8) when lookups are cached. Each
// method does in compiled Java what would otherwise take a JNI call per entry
// or per row: the natives hand over and take back whole arrays instead.
// Nothing here is public API; it is never on a class path.
package ulvo.kez.internal;

import java.util.Arrays;
import java.util.ConcurrentModificationException;
import java.util.HashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.Map;

final class Bulk {
    private Bulk() {}

    // Kinds of a map's values, as the natives read them (j2py/bulk.h).
    static final byte INTEGER = 1, DOUBLE = 2, STRING = 3, BOOLEAN = 4, CHARACTER = 5,
            DOUBLE_ARRAY = 6, INT_ARRAY = 7, DOUBLE_MATRIX = 8, INT_MATRIX = 9;

    // A walk of an exact HashMap or LinkedHashMap in its iterator's order:
    // {map, its entry set's iterator, int[] {size at the start, entries
    // visited}}, for next() to go on with. Null for any other map (the
    // natives then walk it themselves).
    static Object[] begin(Map<?, ?> map) {
        Class<?> mapClass = map.getClass();
        if (mapClass != HashMap.class && mapClass != LinkedHashMap.class) return null;
        return new Object[] {map, map.entrySet().iterator(), new int[] {map.size(), 0}};
    }

    // The walk's next `limit` entries (or fewer, at its end) that have a
    // String key, a non-null value and a value class with a Python form:
    // {char[] units, int[] text ends, byte[] kinds, int[] ints, double[]
    // doubles, Object[] objects, int[] {entries, texts, ints, doubles,
    // objects, 1 when the walk has ended else 0}}. Each entry's key is the
    // next text; its value the next text, int, double or object by its kind.
    // Null when the map changed during the walk: its iterator threw, it gave
    // more entries than the map's size, or the size differs at the end (the
    // natives then walk it themselves, and see the change as its iterator
    // reports it).
    static Object[] next(Object[] walk, int limit) {
        Map<?, ?> map = (Map<?, ?>) walk[0];
        Iterator<?> iterator = (Iterator<?>) walk[1];
        int[] state = (int[]) walk[2];
        int size = state[0];
        int length = Math.max(0, Math.min(limit, size - state[1]));
        char[] units = new char[Math.max(16, length * 8)];
        int[] ends = new int[2 * length];
        byte[] kinds = new byte[length];
        int[] ints = new int[length];
        double[] doubles = new double[length];
        Object[] objects = null;
        int visited = 0, entries = 0, texts = 0, used = 0, intCount = 0, doubleCount = 0, objectCount = 0;
        try {
            while (visited < limit && iterator.hasNext()) {
                // More entries than its size: changed.
                if (state[1] == size) return null;
                Map.Entry<?, ?> entry = (Map.Entry<?, ?>) iterator.next();
                ++state[1];
                ++visited;
                Object key = entry.getKey();
                Object value = entry.getValue();
                if (!(key instanceof String) || value == null) continue;
                Class<?> valueClass = value.getClass();
                byte kind;
                if (valueClass == Integer.class) {
                    kind = INTEGER;
                    ints[intCount++] = (Integer) value;
                } else if (valueClass == Double.class) {
                    kind = DOUBLE;
                    doubles[doubleCount++] = (Double) value;
                } else if (valueClass == String.class) {
                    kind = STRING;
                } else if (valueClass == Boolean.class) {
                    kind = BOOLEAN;
                    ints[intCount++] = (Boolean) value ? 1 : 0;
                } else if (valueClass == Character.class) {
                    kind = CHARACTER;
                    ints[intCount++] = (Character) value;
                } else {
                    if (valueClass == double[].class) kind = DOUBLE_ARRAY;
                    else if (valueClass == int[].class) kind = INT_ARRAY;
                    else if (valueClass == double[][].class) kind = DOUBLE_MATRIX;
                    else if (valueClass == int[][].class) kind = INT_MATRIX;
                    else continue;
                    if (objects == null) objects = new Object[length];
                    objects[objectCount++] = value;
                }
                String text = (String) key;
                int needed = used + text.length() + (kind == STRING ? ((String) value).length() : 0);
                if (needed > units.length || needed < 0) {
                    units = Arrays.copyOf(units, Math.max(needed, 2 * units.length));
                }
                text.getChars(0, text.length(), units, used);
                used += text.length();
                ends[texts++] = used;
                if (kind == STRING) {
                    String string = (String) value;
                    string.getChars(0, string.length(), units, used);
                    used += string.length();
                    ends[texts++] = used;
                }
                kinds[entries++] = kind;
            }
        } catch (ConcurrentModificationException changed) {
            return null;
        }
        boolean ended = !iterator.hasNext();
        if (ended && (map.size() != size || state[1] != size)) return null;
        return new Object[] {units, ends, kinds, ints, doubles, objects,
                             new int[] {entries, texts, intCount, doubleCount, objectCount, ended ? 1 : 0}};
    }

    // Kinds of a dict's values, as the natives write them (py2j/bulk.h).
    static final byte TO_DOUBLE = 1, TO_LONG = 2, TO_TRUE = 3, TO_FALSE = 4, TO_STRING = 5,
            TO_OBJECT = 6;

    // Puts `count` entries into `map`: each key the next text of `units`
    // (ending at the next of `ends`), each value by its kind the next double,
    // long, text or object, boxed by the boxes' own factories. False when a
    // key was there already (two entries of the dict met in one String).
    static boolean put(HashMap<String, Object> map, int count, char[] units, int[] ends,
                       byte[] kinds, double[] doubles, long[] longs, Object[] objects) {
        int text = 0, start = 0, d = 0, l = 0, o = 0;
        for (int i = 0; i < count; ++i) {
            int end = ends[text++];
            String key = new String(units, start, end - start);
            start = end;
            Object value;
            switch (kinds[i]) {
                case TO_DOUBLE: value = Double.valueOf(doubles[d++]); break;
                case TO_LONG: value = Long.valueOf(longs[l++]); break;
                case TO_TRUE: value = Boolean.TRUE; break;
                case TO_FALSE: value = Boolean.FALSE; break;
                case TO_STRING:
                    end = ends[text++];
                    value = new String(units, start, end - start);
                    start = end;
                    break;
                default: value = objects[o++]; break;
            }
            if (map.put(key, value) != null) return false;
        }
        return true;
    }

    // The first `count` numbers as a Double[].
    static Double[] boxes(double[] numbers, int count) {
        Double[] boxes = new Double[count];
        for (int i = 0; i < count; ++i) boxes[i] = Double.valueOf(numbers[i]);
        return boxes;
    }

    // Rows of boxes: row i holds the numbers up to ends[i].
    static Double[][] boxRows(double[] numbers, int[] ends, int rows) {
        Double[][] result = new Double[rows][];
        int start = 0;
        for (int r = 0; r < rows; ++r) {
            Double[] row = new Double[ends[r] - start];
            for (int i = 0; i < row.length; ++i) row[i] = Double.valueOf(numbers[start + i]);
            result[r] = row;
            start = ends[r];
        }
        return result;
    }

    // Copies rows of `matrix` from `first` on, whole and one after another,
    // into `numbers`, and each row's length into `lengths`, while they fit in
    // both and are no longer than `longest`. Returns the number of rows
    // copied; a null row is copied as length -1 and ends the gathering. 0
    // when the row at `first` is too long: the natives read that one
    // themselves.
    static int gatherRows(double[][] matrix, int first, int longest, double[] numbers,
                          int[] lengths) {
        int used = 0, rows = 0;
        for (int i = first; i < matrix.length && rows < lengths.length; ++i) {
            double[] row = matrix[i];
            if (row == null) {
                lengths[rows++] = -1;
                break;
            }
            if (row.length > longest || row.length > numbers.length - used) break;
            System.arraycopy(row, 0, numbers, used, row.length);
            used += row.length;
            lengths[rows++] = row.length;
        }
        return rows;
    }
}
