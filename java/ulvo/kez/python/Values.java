package ulvo.kez.python;

import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;

/**
 * The Java half of the value tables (src/api/values.cpp holds the other).
 *
 * <p>The natives hold an interpreter lock while they convert, and no code of
 * the application may run then: a collection's methods may take a monitor
 * that a thread waiting for the lock holds. So an argument is read here
 * first, with no lock held: every {@code Map}, {@code Collection} and
 * {@code Object[]} in it becomes a {@link Staged} of its items, which the
 * natives read as plain arrays. The other values that the tables take
 * (strings, boxes, primitive arrays, handles, callbacks) are read by the
 * natives without calling a method of theirs that could be overridden.
 *
 * <p>The other way, the natives make {@code ArrayList}s, strings and boxes
 * under the lock, and a {@link Staged} for each set and for each dict that
 * the exported converter could not take; {@link #finish} makes the
 * {@code HashSet}s and {@code HashMap}s of those here, where hashing the
 * elements may run what it likes.
 */
final class Values {
    private Values() {}

    // Kinds of a Staged, as the natives number them.
    static final byte LIST = 0, SET = 1, MAP = 2, REFUSED = 3, RESULT = 4, WHOLE_MAP = 5;

    /** How many containers deep a value may nest, in either direction. */
    static final int MAX_DEPTH = 256;

    /**
     * A container's items, read with no lock held (or made under it, for a
     * result): a {@code LIST} or {@code SET} holds its elements, a
     * {@code MAP} keys and values in turn. {@code REFUSED} stands for a value
     * that cannot be read, {@code note} saying why; {@code RESULT} wraps a
     * result that holds Staged parts, {@code note} saying whose it is.
     * {@code WHOLE_MAP} holds an exact HashMap or LinkedHashMap of
     * {@code count} entries that the exported converter takes whole: String
     * keys and values of its table. Walking such a map runs only the JDK's
     * code, so the natives may do it under the lock, and the converter's own
     * fast walk is kept.
     */
    static final class Staged {
        final byte kind;
        final Object[] items;
        final String note;
        final int count;

        Staged(byte kind, Object[] items, String note) {
            this(kind, items, note, 0);
        }

        Staged(byte kind, Object[] items, String note, int count) {
            this.kind = kind;
            this.items = items;
            this.note = note;
            this.count = count;
        }
    }

    /** {@code value} with its containers read into Staged ones. */
    static Object stage(Object value) {
        return stage(value, 1);
    }

    /**
     * The values of {@code values} staged, in the same array when none
     * changes (it is the caller's own, and left as it is), else a copy.
     * {@code from} and {@code step} pick the values (keyword pairs: every
     * second element, from 1).
     */
    static Object[] stageEach(Object[] values, int from, int step) {
        if (values == null) return null;
        Object[] staged = values;
        for (int i = from; i < values.length; i += step) {
            Object value = values[i];
            Object read = stage(value, 1);
            if (read != value) {
                if (staged == values) staged = values.clone();
                staged[i] = read;
            }
        }
        return staged;
    }

    private static boolean isContainer(Object value) {
        // double[][] and int[][] are Object[]s, read by the natives as matrices.
        return value instanceof Map
                || value instanceof Collection
                || (value instanceof Object[] && !(value instanceof double[][]) && !(value instanceof int[][]));
    }

    private static Object stage(Object value, int level) {
        if (!isContainer(value)) return value;
        if (level > MAX_DEPTH) {
            return new Staged(REFUSED, null, "nested more than " + MAX_DEPTH + " levels deep (or holds itself)");
        }
        if (value instanceof Map) return stageMap((Map<?, ?>) value, level);
        Object[] items;
        if (value instanceof Collection) {
            // One call: a synchronized wrapper's toArray holds its monitor
            // for the whole copy, and a concurrent map's views give each
            // element present throughout.
            items = ((Collection<?>) value).toArray();
            if (items == null) return refused(value, "its toArray() returned null");
        } else {
            items = (Object[]) value;
        }
        return new Staged(value instanceof Set ? SET : LIST, stageItems(items, level), null);
    }

    // The items staged: the array itself when none changes, else a copy (the
    // array may be the caller's own, or a collection's that lies about
    // being a copy). The natives read the items that stay as they find them
    // then, and refuse a container that another thread put there meanwhile.
    private static Object[] stageItems(Object[] items, int level) {
        Object[] staged = items;
        for (int i = 0; i < items.length; i++) {
            Object item = items[i];
            Object read = stage(item, level + 1);
            if (read != item) {
                if (staged == items) {
                    // An Object[] of its own: a String[] could not hold a Staged.
                    staged = new Object[items.length];
                    System.arraycopy(items, 0, staged, 0, items.length);
                }
                staged[i] = read;
            }
        }
        return staged;
    }

    private static Object stageMap(Map<?, ?> map, int level) {
        Class<?> mapClass = map.getClass();
        if (mapClass == HashMap.class || mapClass == LinkedHashMap.class) {
            int count = exportedEntries(map);
            if (count >= 0) return new Staged(WHOLE_MAP, new Object[] {map}, null, count);
        }
        Set<?> entrySet = map.entrySet();
        if (entrySet == null) return refused(map, "its entrySet() returned null");
        Object[] entries = entrySet.toArray();
        if (entries == null) return refused(map, "its entrySet().toArray() returned null");
        Object[] items = new Object[2 * entries.length];
        for (int i = 0; i < entries.length; i++) {
            Object entry = entries[i];
            if (!(entry instanceof Map.Entry)) {
                return refused(map, "its entry set holds "
                        + (entry == null ? "null" : "a " + entry.getClass().getName())
                        + ", which is not a Map.Entry");
            }
            Map.Entry<?, ?> pair = (Map.Entry<?, ?>) entry;
            items[2 * i] = stage(pair.getKey(), level + 1);
            items[2 * i + 1] = stage(pair.getValue(), level + 1);
        }
        return new Staged(MAP, items, null);
    }

    /**
     * How many entries {@code map} has when the exported converter takes
     * every one (a String key, and an Integer, Double, String or Boolean, a
     * double[] or int[], or a double[][] or int[][] without null rows); -1
     * when it would leave one out. A Character is an int there, a str here.
     */
    private static int exportedEntries(Map<?, ?> map) {
        int count = 0;
        for (Map.Entry<?, ?> entry : map.entrySet()) {
            if (!(entry.getKey() instanceof String)) return -1;
            Object value = entry.getValue();
            if (value == null) return -1;
            Class<?> valueClass = value.getClass();
            if (valueClass == double[][].class || valueClass == int[][].class) {
                for (Object row : (Object[]) value) {
                    if (row == null) return -1;
                }
            } else if (valueClass != Integer.class && valueClass != Double.class && valueClass != String.class
                    && valueClass != Boolean.class && valueClass != double[].class && valueClass != int[].class) {
                return -1;
            }
            count++;
        }
        return count;
    }

    private static Staged refused(Object value, String why) {
        return new Staged(REFUSED, null, "a " + value.getClass().getName() + " has no Python form: " + why);
    }

    /** A result with its Staged sets and maps made into HashSets and HashMaps. */
    static Object finish(Object result) {
        if (!(result instanceof Staged)) return result;
        Staged wrapped = (Staged) result;
        if (wrapped.kind != RESULT) return result;
        return finish(wrapped.items[0], wrapped.note);
    }

    /** Each of {@code values} finished, in place. */
    static Object[] finishEach(Object[] values) {
        if (values == null) return null;
        for (int i = 0; i < values.length; i++) values[i] = finish(values[i]);
        return values;
    }

    @SuppressWarnings("unchecked")
    private static Object finish(Object value, String what) {
        if (value instanceof Staged) {
            Staged staged = (Staged) value;
            Object[] items = staged.items;
            if (staged.kind == SET) {
                Set<Object> set = new HashSet<>(Math.max(16, items.length * 4 / 3 + 1));
                for (Object item : items) {
                    Object element = finish(item, what);
                    if (!set.add(element)) {
                        throw new ConversionException(what + ", a set, has two elements that become the one "
                                + "Java element " + describe(element) + ": an element would be lost");
                    }
                }
                return set;
            }
            if (staged.kind == MAP) {
                Map<Object, Object> map = new HashMap<>(Math.max(16, items.length * 2 / 3 + 1));
                for (int i = 0; i + 1 < items.length; i += 2) {
                    Object key = finish(items[i], what);
                    if (map.containsKey(key)) {
                        throw new ConversionException(what + ", a dict, has two keys that become the one "
                                + "Java key " + describe(key) + ": an entry would be lost");
                    }
                    map.put(key, finish(items[i + 1], what));
                }
                return map;
            }
            return value;
        }
        if (value != null && value.getClass() == ArrayList.class) {
            // A list of the natives' own making, which may hold Staged items.
            ArrayList<Object> list = (ArrayList<Object>) value;
            for (int i = 0; i < list.size(); i++) {
                Object item = list.get(i);
                if (item instanceof Staged || (item != null && item.getClass() == ArrayList.class)) {
                    list.set(i, finish(item, what));
                }
            }
        }
        return value;
    }

    private static String describe(Object value) {
        if (value instanceof String) return "\"" + value + "\"";
        return value + " (" + (value == null ? "null" : value.getClass().getName()) + ")";
    }
}
