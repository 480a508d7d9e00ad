package ulvo.kez.test;

import java.math.BigInteger;
import java.util.AbstractCollection;
import java.util.AbstractMap;
import java.util.ArrayList;
import java.util.Collection;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.Vector;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.Supplier;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;
import ulvo.kez.python.PythonObject;

/**
 * The child JVM's side of ValuesTest: values that lie, throw, change under
 * the conversion or meet the application's own monitors. One scenario per
 * run; "cases" prints one line per case, "name: outcome", where the outcome
 * is "ok " and what came back, or the exception's class and message.
 */
public final class ValuesMain {
    private ValuesMain() {}

    interface Case {
        Object run() throws Exception;
    }

    private static PythonModule api;
    private static PythonModule values;

    public static void main(String[] args) throws Exception {
        Native.load();
        ChildMain.start();
        api = PythonModule.importModule("kezfix.api");
        values = PythonModule.importModule("kezfix.values");
        switch (args[0]) {
            case "cases":
                cases();
                break;
            case "monitors":
                monitors();
                break;
            case "concurrent-map":
                concurrentMap();
                break;
            default:
                throw new IllegalArgumentException("no scenario " + args[0]);
        }
        ChildMain.say("done");
    }

    private static void report(String name, Case body) {
        String outcome;
        try {
            outcome = "ok " + body.run();
        } catch (Exception e) {
            outcome = e.getClass().getSimpleName() + ": " + e.getMessage();
        }
        ChildMain.say(name + ": " + outcome);
    }

    // A map whose entry set holds whatever it is given (a raw type, as old
    // or hostile code makes one).
    @SuppressWarnings({"rawtypes", "unchecked"})
    private static Map<String, Object> entriesOf(Object... entries) {
        return new AbstractMap() {
            @Override
            public Set entrySet() {
                return new HashSet(java.util.Arrays.asList(entries));
            }
        };
    }

    private static List<Object> nestedLists(int count) {
        List<Object> list = new ArrayList<>();
        for (int i = 1; i < count; i++) {
            List<Object> outer = new ArrayList<>();
            outer.add(list);
            list = outer;
        }
        return list;
    }

    private static void cases() throws Exception {
        // Entry sets that hold what is not a Map.Entry, and nulls where a
        // collection must give an array.
        report("entry-not-an-entry", () -> api.call("identity", entriesOf("not an entry")));
        report("entry-null", () -> api.call("identity", entriesOf(new Object[] {null})));
        report("entry-set-null", () -> api.call("identity", new AbstractMap<String, Object>() {
            @Override
            public Set<Map.Entry<String, Object>> entrySet() {
                return null;
            }
        }));
        Collection<Object> nullArray = new AbstractCollection<Object>() {
            @Override
            public Iterator<Object> iterator() {
                return Collections.emptyIterator();
            }

            @Override
            public int size() {
                return 0;
            }

            @Override
            public Object[] toArray() {
                return null;
            }
        };
        report("to-array-null", () -> api.call("count", nullArray));
        report("to-array-null-nested", () -> api.call("count", List.of(1, Map.of("k", nullArray))));
        PythonNamespace namespace = PythonNamespace.create();
        report("set-attribute-to-array-null", () -> {
            try (PythonObject holder = namespace.evalForHandle("type('Holder', (), {})()")) {
                try {
                    holder.setAttribute("value", nullArray);
                } catch (IllegalArgumentException refused) {
                    return "refused, has value: " + holder.hasAttribute("value");
                }
                return "set, has value: " + holder.hasAttribute("value");
            }
        });

        // Keys and elements that are distinct in Java and one in Python.
        Map<String, Object> identity = new IdentityHashMap<>();
        identity.put(new String("k"), 1);
        identity.put(new String("k"), 2);
        report("identity-map-same-text", () -> api.call("identity", identity));
        Map<Object, Object> numbers = new LinkedHashMap<>();
        numbers.put(1, "Integer");
        numbers.put(1L, "Long");
        numbers.put(true, "Boolean");
        numbers.put(1.0, "Double");
        report("numbers-one-python-key", () -> api.call("identity", numbers));
        report("set-one-python-element", () -> api.call("identity", new HashSet<>(List.of(1, 1L))));
        report("distinct-keys-kept", () -> api.call("identity", new LinkedHashMap<>(Map.of(1, "a", 2L, "b"))));
        // And the other way.
        report("dict-one-java-key", () -> api.call("value", "{'\\ud83d\\ude00': 1.0, '\\U0001F600': 2.0}"));
        report("dict-one-java-key-nested", () -> api.call("value", "[{'\\ud83d\\ude00': 1, '\\U0001F600': 2}]"));
        report("set-one-java-element", () -> api.call("value", "{'\\ud83d\\ude00', '\\U0001F600'}"));

        // Containers read from what they store, whatever their __iter__ does.
        for (String kind : List.of("set", "frozenset", "tuple")) {
            report("refusing-" + kind, () -> api.call("value", "__import__('kezfix.values').values.refusing('" + kind + "')"));
            report("refusing-" + kind + "-nested",
                    () -> api.call("value", "[__import__('kezfix.values').values.refusing('" + kind + "')]"));
            report("refusing-" + kind + "-to-java", () -> {
                try (PythonObject handle = values.callForHandle("refusing", Map.of(), kind)) {
                    return handle.toJava();
                }
            });
        }

        // A BigInteger whose methods lie is read by its value; ints of any size.
        BigInteger liar = new BigInteger("123456789012345678901234567890") {
            private static final long serialVersionUID = 1L;

            @Override
            public String toString() {
                return "1";
            }

            @Override
            public byte[] toByteArray() {
                return new byte[] {1};
            }

            @Override
            public long longValue() {
                return 1;
            }
        };
        report("big-integer-liar", () -> values.call("equals", liar, "123456789012345678901234567890"));
        report("big-integer-negative", () -> values.call("equals", new BigInteger("-18446744073709551617"),
                "-18446744073709551617"));
        report("big-integer-small", () -> values.call("equals", BigInteger.valueOf(-5), "-5"));
        report("big-integer-zero", () -> values.call("equals", BigInteger.ZERO, "0"));
        BigInteger huge = BigInteger.TEN.pow(5000).negate().add(BigInteger.valueOf(7));
        report("big-integer-5000-digits-to-python", () -> values.call("equals", huge, "-10**5000 + 7"));
        report("int-5000-digits-to-java", () -> huge.equals(api.call("value", "-10**5000 + 7")));
        report("int-2-to-the-64-to-java", () -> api.call("value", "2**64"));
        report("int-minus-2-to-the-63-minus-1", () -> api.call("value", "-2**63 - 1"));
        report("int-subclass-beyond-long", () -> api.call("value",
                "type('I', (int,), {'__repr__': lambda s: '1', '__str__': lambda s: '1'})(2**70)"));

        // A callback's arguments are finished, and its result read, as a call's.
        PythonModule callbacks = PythonModule.importModule("kezfix.callbacks");
        java.util.function.Function<Object, Object> describe =
                value -> value.getClass().getName() + " " + value;
        report("callback-argument-set", () -> callbacks.call("call", describe, Set.of(3)));
        report("callback-argument-dict", () -> callbacks.call("call", describe, Map.of(4, List.of(5))));
        report("callback-result-refused", () -> callbacks.call("call", (Supplier<Object>) () -> nullArray));

        // Characters are one-character strs.
        report("character", () -> values.call("described", 'x'));
        report("character-in-map", () -> values.call("described", Map.of("c", 'y')));

        // 256 levels each way, counted alike.
        report("java-256-lists", () -> values.call("levels", nestedLists(256)));
        report("java-257-lists", () -> values.call("levels", nestedLists(257)));
        Map<String, Object> inner = new HashMap<>();
        Object deepMap = inner;
        for (int i = 1; i < 256; i++) deepMap = Map.of("a", deepMap);
        Object deepestMap = deepMap;
        report("java-256-maps", () -> values.call("levels", deepestMap));
        report("java-257-maps", () -> values.call("levels", Map.of("a", deepestMap)));
        report("python-256-dicts", () -> levels(values.call("nested_dicts", 256)));
        report("python-257-dicts", () -> levels(values.call("nested_dicts", 257)));
        report("python-255-dicts-and-a-tuple", () -> levels(api.call("value",
                "__import__('kezfix.values').values.nested_dicts(255, (1,))")));
        report("python-256-dicts-and-a-tuple", () -> levels(api.call("value",
                "__import__('kezfix.values').values.nested_dicts(256, (1,))")));
        report("self-holding-list", () -> {
            List<Object> self = new ArrayList<>();
            self.add(self);
            return api.call("identity", self);
        });
    }

    private static int levels(Object value) {
        if (value instanceof Map) {
            int deepest = 0;
            for (Object item : ((Map<?, ?>) value).values()) deepest = Math.max(deepest, levels(item));
            return 1 + deepest;
        }
        if (value instanceof Collection) {
            int deepest = 0;
            for (Object item : (Collection<?>) value) deepest = Math.max(deepest, levels(item));
            return 1 + deepest;
        }
        return 0;
    }

    /**
     * A thread holds a collection's monitor and then calls Python while
     * another thread's call passes that collection (an argument, and a
     * callback's result): the second waits for the monitor with no lock
     * held, and both finish.
     */
    private static void monitors() throws Exception {
        PythonModule callbacks = PythonModule.importModule("kezfix.callbacks");
        Vector<Object> vector = new Vector<>(List.of(1, 2, 3));
        Map<String, Object> synchronizedMap = Collections.synchronizedMap(new HashMap<>(Map.of("a", 1)));
        List<Object> synchronizedList = Collections.synchronizedList(new ArrayList<>(List.of("x")));
        Supplier<Object> giving = () -> synchronizedList;
        List<Case> passing = List.of(
                () -> api.call("count", vector, 1),
                () -> api.call("count", Map.of("v", synchronizedMap)),
                () -> callbacks.call("call", giving));
        List<Object> monitors = List.of(vector, synchronizedMap, synchronizedList);
        for (int i = 0; i < passing.size(); i++) {
            Object monitor = monitors.get(i);
            Case call = passing.get(i);
            CountDownLatch held = new CountDownLatch(1);
            Object[] answer = new Object[1];
            Thread holder = new Thread(() -> {
                synchronized (monitor) {
                    held.countDown();
                    try {
                        Thread.sleep(300);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                    answer[0] = api.call("twice", 21);
                }
            });
            holder.start();
            held.await();
            Object passed = call.run();
            holder.join();
            ChildMain.say("monitor-" + i + ": " + passed + " " + answer[0]);
        }
    }

    /**
     * A ConcurrentHashMap that another thread changes (one entry added and
     * removed) while it is passed: every entry present throughout arrives.
     */
    private static void concurrentMap() throws Exception {
        Map<String, Object> map = new ConcurrentHashMap<>();
        // One value outside the exported converter's table (a Long), as
        // many entries as one that comes and goes.
        for (int i = 0; i < 16; i++) map.put("steady" + i, i == 0 ? (Object) 0L : (Object) i);
        AtomicBoolean running = new AtomicBoolean(true);
        Thread changer = new Thread(() -> {
            while (running.get()) {
                map.put("coming", 1);
                map.remove("coming");
            }
        });
        changer.start();
        int lost = 0;
        int calls = 6250;
        try {
            for (int i = 0; i < calls; i++) {
                Map<?, ?> back = (Map<?, ?>) api.call("identity", map);
                for (int k = 0; k < 16; k++) {
                    Object value = back.get("steady" + k);
                    if (!(value instanceof Number) || ((Number) value).intValue() != k) {
                        lost++;
                        break;
                    }
                }
            }
        } finally {
            running.set(false);
            changer.join();
        }
        ChildMain.say("concurrent-map: lost " + lost + " of " + calls);
    }
}
