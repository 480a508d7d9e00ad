package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.ConversionException;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonNamespace;
import ulvo.kez.python.PythonObject;

/** Handles of Python objects, keyword arguments, and eval and exec, through ulvo.kez.python. */
class PythonObjectTest {
    private static PythonModule objects;

    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        objects = PythonModule.importModule("kezfix.objects");
    }

    @AfterAll
    static void stop() {
        objects.close();
        assertEquals(0, Environment.jniRelease());
    }

    private static Map<String, Object> keywords(Object... namesAndValues) {
        Map<String, Object> map = new LinkedHashMap<>();
        for (int i = 0; i < namesAndValues.length; i += 2) map.put((String) namesAndValues[i], namesAndValues[i + 1]);
        return map;
    }

    @Test
    void aListWhoseItemsChangeItWhileConvertedComesBackWhole() {
        // Big ints of a subclass whose __str__ empties the list: the walk must
        // not read the list's freed items, nor take the subclass's text.
        List<?> items = (List<?>) objects.call("self_clearing_list");
        assertEquals(64, items.size());
        for (Object item : items) assertEquals(java.math.BigInteger.ONE.shiftLeft(70), item);
    }

    @Test
    void aKeptObjectIsCalledWithKeywordsAndItsAttributesRead() {
        try (PythonObject model = objects.callForHandle("Model", keywords("scale", 2.0))) {
            assertEquals(6.0, model.call("predict", 3.0));
            assertEquals(5.0, model.callWithKeywords("predict", keywords("bias", 1.0, "clip", 5.0), 3.0));
            assertEquals(2L, model.getAttribute("calls"));
            model.setAttribute("offset", 1.5);
            assertEquals(7.5, model.call("predict", 3.0));
            assertEquals(3L, model.length());
            assertEquals("a model", model.str());
            assertEquals("Model(scale=2.0)", model.repr());
            assertTrue(model.hasAttribute("scale"));
            assertFalse(model.hasAttribute("no_such"));
            PythonException missing = assertThrows(PythonException.class, () -> model.call("no_such"));
            assertEquals("AttributeError", missing.getPythonType());
            PythonException keyword = assertThrows(PythonException.class,
                    () -> model.callWithKeywords("predict", keywords("nope", 1), 1.0));
            assertEquals("TypeError", keyword.getPythonType());
        }
    }

    @Test
    void keywordArgumentsConvertAsArgumentsDoAndTheObjectItselfIsCalled() {
        try (PythonObject function = objects.getAttributeHandle("arguments")) {
            Object reply = function.invokeWithKeywords(keywords("n", 7L, "list", List.of(1, "b"), "none", null), 1, "a");
            Map<String, Object> expected = new HashMap<>();
            expected.put("positional", List.of(1L, "a"));
            Map<String, Object> named = new HashMap<>();
            named.put("n", 7L);
            named.put("list", List.of(1L, "b"));
            named.put("none", null);
            expected.put("keywords", named);
            assertEquals(expected, reply);
            assertEquals(Map.of("positional", List.of(), "keywords", Map.of()), function.invoke());
        }
        Map<Object, Object> badName = new HashMap<>();
        badName.put(1, 2);
        @SuppressWarnings("unchecked")
        Map<String, ?> notStrings = (Map<String, ?>) (Map<?, ?>) badName;
        assertThrows(IllegalArgumentException.class, () -> objects.callWithKeywords("arguments", notStrings));
    }

    @Test
    void aResultWithoutAJavaFormComesBackAsAHandleAndGoesBackAsTheSameObject() {
        assertThrows(ConversionException.class, () -> objects.call("make_counted"));
        try (PythonObject counted = objects.callForHandle("make_counted", null);
             PythonObject again = objects.callForHandle("identity", null, counted)) {
            assertEquals(Boolean.TRUE, objects.call("is_same", counted, again));
            assertEquals(Boolean.TRUE, objects.call("is_same", List.of(counted).get(0), counted));
            assertTrue(counted.repr().startsWith("<kezfix.objects.Counted object"), counted.repr());
        }
        try (PythonObject none = objects.callForHandle("identity", null, (Object) null)) {
            assertEquals("None", none.repr());
            assertEquals(null, none.toJava());
        }
    }

    @Test
    void iterationConvertsEachItemOrGivesHandles() {
        List<Object> items = new ArrayList<>();
        try (PythonObject generator = objects.callForHandle("countdown", null, 3)) {
            for (Object item : generator) items.add(item);
        }
        assertEquals(List.of(3L, 2L, 1L), items);
        try (PythonObject dict = objects.callForHandle("identity", null, Map.of("k", 1))) {
            Iterator<PythonObject> keys = dict.handles();
            assertTrue(keys.hasNext());
            try (PythonObject key = keys.next()) {
                assertEquals("'k'", key.repr());
            }
            assertFalse(keys.hasNext());
        }
        try (PythonObject number = objects.callForHandle("identity", null, 5)) {
            assertEquals("TypeError", assertThrows(PythonException.class, number::iterator).getPythonType());
        }
    }

    @Test
    void aClosedHandleThrowsAndClosingTwiceDoesNothing() {
        PythonObject model = objects.callForHandle("Model", null);
        model.close();
        model.close();
        assertEquals("the handle is closed", assertThrows(IllegalStateException.class, model::repr).getMessage());
        assertEquals("the handle is closed",
                assertThrows(IllegalStateException.class, () -> objects.call("identity", model)).getMessage()
                        .replace("a PythonObject passed as an argument is closed", "the handle is closed"));
        assertEquals("PythonObject[closed]", model.toString());
    }

    /** Calls until the Python objects that forgotten handles held are gone. */
    private static long liveAfterCollections(long expected) throws InterruptedException {
        long live = (Long) objects.call("live_count");
        for (int round = 0; round < 200 && live != expected; ++round) {
            System.gc();
            Thread.sleep(10);
            live = (Long) objects.call("live_count");
        }
        return live;
    }

    @Test
    void forgottenHandlesAreReleasedAfterTheyAreCollected() throws Exception {
        long before = liveAfterCollections((Long) objects.call("live_count"));
        List<PythonObject> kept = new ArrayList<>();
        for (int i = 0; i < 1000; ++i) kept.add(objects.callForHandle("make_counted", null));
        assertEquals(before + 1000, (Long) objects.call("live_count"));
        kept.clear();
        assertEquals(before, liveAfterCollections(before));
    }

    @Test
    void aMillionHandlesMadeAndDroppedLeaveMemoryFlat() throws Exception {
        long liveBefore = liveAfterCollections((Long) objects.call("live_count"));
        for (int i = 0; i < 100_000; ++i) objects.callForHandle("make_counted", null).close();
        long blocksBefore = (Long) objects.call("allocated_blocks");
        long rssBefore = ProcStatus.residentKilobytes();
        for (int i = 0; i < 1_000_000; ++i) {
            PythonObject handle = objects.callForHandle("make_counted", null);
            if (i % 2 == 0) handle.close();  // the others are forgotten
        }
        assertEquals(liveBefore, liveAfterCollections(liveBefore));
        long blocksAfter = (Long) objects.call("allocated_blocks");
        long rssAfter = ProcStatus.residentKilobytes();
        System.out.println("measured: 10^6 handles: Python blocks " + blocksBefore + " -> " + blocksAfter
                + ", RSS " + rssBefore + " -> " + rssAfter + " kB");
        assertTrue(blocksAfter - blocksBefore < 1000, "Python blocks grew by " + (blocksAfter - blocksBefore));
        assertTrue(rssAfter - rssBefore < 64 * 1024, "RSS grew by " + (rssAfter - rssBefore) + " kB");
    }

    @Test
    void sixteenThreadsShareHandles() throws Exception {
        PythonObject model = objects.callForHandle("Model", keywords("scale", 3.0));
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < 16; ++t) {
            final double x = t;
            threads.add(new Thread(() -> {
                try {
                    start.await();
                    for (int i = 0; i < 500; ++i) {
                        Object y = model.callWithKeywords("predict", keywords("bias", (double) i), x);
                        if (!Double.valueOf(3.0 * x + i).equals(y)) throw new AssertionError(x + "," + i + ": " + y);
                        try (PythonObject same = objects.callForHandle("identity", null, model)) {
                            if (!Boolean.TRUE.equals(objects.call("is_same", same, model))) throw new AssertionError("same");
                        }
                    }
                } catch (Throwable e) {
                    failures.add(e);
                }
            }));
        }
        for (Thread thread : threads) thread.start();
        start.countDown();
        for (Thread thread : threads) thread.join();
        assertEquals(List.of(), failures);
        assertEquals(16L * 500, model.getAttribute("calls"));
        model.close();
    }

    @Test
    void evalAndExecInAFreshNamespaceAndInAModules() {
        try (PythonNamespace namespace = PythonNamespace.create()) {
            namespace.put("x", 2).put("names", List.of("a", "b"));
            namespace.exec("y = x * 21\nz = [n.upper() for n in names]");
            assertEquals(42L, namespace.get("y"));
            assertEquals(List.of("A", "B"), namespace.get("z"));
            assertEquals(List.of(2L, 2L), namespace.eval("[x] * 2"));
            assertEquals(3L, namespace.eval("len(z) + 1"));
            assertTrue(namespace.contains("y"));
            namespace.remove("y");
            assertFalse(namespace.contains("y"));
            assertEquals("KeyError", assertThrows(PythonException.class, () -> namespace.get("y")).getPythonType());
            assertEquals("SyntaxError", assertThrows(PythonException.class, () -> namespace.eval("1 +")).getPythonType());
            assertEquals("ZeroDivisionError",
                    assertThrows(PythonException.class, () -> namespace.exec("1 / 0")).getPythonType());
            try (PythonObject object = namespace.evalForHandle("object()")) {
                assertTrue(object.repr().startsWith("<object object"), object.repr());
            }
        }
        try (PythonNamespace own = objects.namespace()) {
            own.exec("exec_counter = 5");
            assertEquals(5L, objects.getAttribute("exec_counter"));
            assertEquals(6.0, own.eval("Model(scale=2.0).predict(3.0)"));
        }
    }

    @Test
    void sourceWithANullCharacterIsRefusedAsPythonsOwnExecRefusesIt() {
        try (PythonNamespace namespace = PythonNamespace.create()) {
            // What the running CPython's exec() and eval() raise for such source.
            namespace.exec("def refusal(run, source):\n"
                    + "    try:\n"
                    + "        run(source)\n"
                    + "    except Exception as e:\n"
                    + "        return [type(e).__name__, str(e)]\n"
                    + "exec_refusal = refusal(exec, 'a = 1\\0a = 2')\n"
                    + "eval_refusal = refusal(eval, '1\\0 + 1')");
            List<?> execRefusal = (List<?>) namespace.get("exec_refusal");
            List<?> evalRefusal = (List<?>) namespace.get("eval_refusal");
            assertTrue(execRefusal != null && evalRefusal != null, "Python's own exec and eval refuse it");

            PythonException exec = assertThrows(PythonException.class, () -> namespace.exec("a = 1\0a = 2"));
            assertEquals(execRefusal, List.of(exec.getPythonType(), exec.getPythonMessage()));
            assertFalse(namespace.contains("a"), "nothing of the source ran");
            PythonException eval = assertThrows(PythonException.class, () -> namespace.eval("1\0 + 1"));
            assertEquals(evalRefusal, List.of(eval.getPythonType(), eval.getPythonMessage()));
            assertThrows(PythonException.class, () -> namespace.evalForHandle("\0"));
            // Elsewhere in the source, as Python refuses it too: in a string literal or a comment.
            assertThrows(PythonException.class, () -> namespace.exec("b = '\0'"));
            assertThrows(PythonException.class, () -> namespace.exec("b = 1  # \0"));
            assertFalse(namespace.contains("b"));
        }
    }
}
