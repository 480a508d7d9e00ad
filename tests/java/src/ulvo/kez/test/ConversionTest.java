package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;

import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import ulvo.kez.model.common.Environment;

/** Maps to Python and back, as an application's native module hands them over. */
class ConversionTest {
    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        assertNotNull(Native.run(
                "from kez_nesting import chain\n"
                        + "selfish = {}\n"
                        + "selfish['me'] = selfish\n"));
    }

    @AfterAll
    static void stop() {
        assertEquals(0, Environment.jniRelease());
    }

    private static Map<?, ?> identityRoundTrip(Map<String, Object> map) {
        Object back = Native.roundTrip(map, "lambda d: d");
        return (Map<?, ?>) back;
    }

    @Test
    void roundTripGivesTheJavaFormsOfThePythonValues() {
        Map<String, Object> map = new LinkedHashMap<>();
        map.put("int", 5);
        map.put("intMin", Integer.MIN_VALUE);
        map.put("double", 2.5);
        map.put("nan", Double.NaN);
        map.put("text", "x\ud83d\ude00\u0000\ud800y");
        map.put("bool", true);
        map.put("char", 'A');
        map.put("doubles", new double[] {1.0, -2.5});
        map.put("matrix", new double[][] {{1.0, 2.0}, {}});
        map.put("long", 7L);  // no Python form: left out on the way there
        Map<?, ?> back = identityRoundTrip(map);
        assertNotNull(back);
        assertSame(HashMap.class, back.getClass());
        assertEquals(9, back.size());
        assertEquals(Long.valueOf(5), back.get("int"));  // Integer comes back as Long
        assertEquals(Long.valueOf(Integer.MIN_VALUE), back.get("intMin"));
        assertEquals(Double.valueOf(2.5), back.get("double"));
        assertEquals(Double.valueOf(Double.NaN), back.get("nan"));
        assertEquals("x\ud83d\ude00\u0000\ud800y", back.get("text"));
        assertEquals(Boolean.TRUE, back.get("bool"));
        assertEquals(Long.valueOf(65), back.get("char"));  // Character arrives as an int
        assertArrayEquals(new Double[] {1.0, -2.5}, (Double[]) back.get("doubles"));  // double[] -> Double[]
        Double[][] matrix = (Double[][]) back.get("matrix");
        assertEquals(2, matrix.length);
        assertArrayEquals(new Double[] {1.0, 2.0}, matrix[0]);
        assertArrayEquals(new Double[] {}, matrix[1]);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource({"ints", "emptyDoubles", "intMatrix"})
    void roundTripOfValuesWithoutAJavaArrayFormIsNull(String kind) {
        Map<String, Object> map = new HashMap<>();
        map.put("fine", 1);
        switch (kind) {
            case "ints":
                map.put("v", new int[] {1, 2});  // ints do not fit a Double[]
                break;
            case "emptyDoubles":
                map.put("v", new double[] {});  // an empty list has no Java form
                break;
            default:
                map.put("v", new int[][] {{1}});
        }
        assertNull(Native.roundTrip(map, "lambda d: d"));
    }

    @Test
    void pythonComputesANewResult() {
        Map<String, Object> map = new HashMap<>();
        map.put("values", new double[] {1.5, 2.5, 3.0});
        map.put("scale", 2);
        Map<?, ?> back = (Map<?, ?>) Native.roundTrip(map,
                "lambda d: {'total': sum(d['values']) * d['scale'], 'info': {'n': len(d['values'])}}");
        assertEquals(Double.valueOf(14.0), back.get("total"));
        assertEquals(Map.of("n", 3L), back.get("info"));
    }

    /** Runs `expression` through toJava on a new thread with the JVM's default stack size. */
    private static Object toJavaOnNewThread(String expression) throws InterruptedException {
        AtomicReference<Object> result = new AtomicReference<>();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        Thread thread = new Thread(() -> {
            try {
                result.set(Native.toJava(expression));
            } catch (Throwable t) {
                failure.set(t);
            }
        });
        thread.start();
        thread.join();
        if (failure.get() != null) throw new AssertionError(failure.get());
        return result.get();
    }

    @Test
    void deepNestingOnADefaultSizedThreadStack() throws InterruptedException {
        Object deepest = toJavaOnNewThread("chain(256)");
        assertNotNull(deepest);
        int levels = 1;
        for (Object level = deepest; ((Map<?, ?>) level).containsKey("d"); level = ((Map<?, ?>) level).get("d"))
            levels++;
        assertEquals(256, levels);
        assertNull(toJavaOnNewThread("chain(257)"));
        assertNull(toJavaOnNewThread("chain(50000)"));
        assertNull(toJavaOnNewThread("selfish"));
    }
}
