package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Values that lie, throw, change under the conversion or meet the
 * application's monitors, in child JVMs (ValuesMain) with time limits: such
 * a value used to end the JVM under -Xcheck:jni, hang it, or come back as a
 * smaller map or null.
 */
class ValuesTest {
    private static ChildJvm.Result cases;

    private static ChildJvm.Result run(String scenario) throws Exception {
        try (ChildJvm child = ChildJvm.start(ValuesMain.class, List.of(), scenario, Map.of(), 120)) {
            ChildJvm.Result result = child.finish();
            assertEquals(0, result.exitCode, result::describe);
            assertTrue(result.stdout.contains("done"), result::describe);
            return result;
        }
    }

    @BeforeAll
    static void runCases() throws Exception {
        cases = run("cases");
    }

    private static String outcome(ChildJvm.Result result, String name) {
        for (String line : result.stdout) {
            if (line.startsWith(name + ": ")) return line.substring(name.length() + 2);
        }
        throw new AssertionError("no case " + name + "\n" + result.describe());
    }

    static Stream<Arguments> casesAndTheirOutcomes() {
        return Stream.of(
                Arguments.of("entry-not-an-entry", "IllegalArgumentException: argument 1: a ",
                        "has no Python form: its entry set holds a java.lang.String, which is not a Map.Entry"),
                Arguments.of("entry-null", "IllegalArgumentException: argument 1: a ",
                        "its entry set holds null, which is not a Map.Entry"),
                Arguments.of("entry-set-null", "IllegalArgumentException: argument 1: a ", "its entrySet() returned null"),
                Arguments.of("to-array-null", "IllegalArgumentException: argument 1: a ", "its toArray() returned null"),
                Arguments.of("to-array-null-nested", "IllegalArgumentException: argument 1: a ",
                        "its toArray() returned null"),
                Arguments.of("set-attribute-to-array-null", "ok refused, has value: false", ""),
                Arguments.of("identity-map-same-text", "IllegalArgumentException: argument 1: two keys of the map, "
                        + "a java.lang.String and a java.lang.String, are the one Python key 'k'", "an entry would be lost"),
                Arguments.of("numbers-one-python-key", "IllegalArgumentException: argument 1: two keys of the map, "
                        + "a java.lang.Integer and a java.lang.Long, are the one Python key 1", ""),
                Arguments.of("set-one-python-element", "IllegalArgumentException: argument 1: two elements of the set",
                        "are the one Python element 1: an element would be lost"),
                Arguments.of("distinct-keys-kept", "ok {1=a, 2=b}", ""),
                Arguments.of("dict-one-java-key", "ConversionException: the result of value(), a dict, has two keys "
                        + "that become the one Java key \"\ud83d\ude00\"", "an entry would be lost"),
                Arguments.of("dict-one-java-key-nested", "ConversionException: the result of value(), a dict, has two keys",
                        ""),
                Arguments.of("set-one-java-element", "ConversionException: the result of value(), a set, has two elements",
                        "an element would be lost"),
                Arguments.of("refusing-set", "ok [1, 2]", ""),
                Arguments.of("refusing-set-nested", "ok [[1, 2]]", ""),
                Arguments.of("refusing-set-to-java", "ok [1, 2]", ""),
                Arguments.of("refusing-frozenset", "ok [1, 2]", ""),
                Arguments.of("refusing-frozenset-nested", "ok [[1, 2]]", ""),
                Arguments.of("refusing-frozenset-to-java", "ok [1, 2]", ""),
                Arguments.of("refusing-tuple", "ok [1, 2]", ""),
                Arguments.of("refusing-tuple-nested", "ok [[1, 2]]", ""),
                Arguments.of("refusing-tuple-to-java", "ok [1, 2]", ""),
                Arguments.of("big-integer-liar", "ok true", ""),
                Arguments.of("big-integer-negative", "ok true", ""),
                Arguments.of("big-integer-small", "ok true", ""),
                Arguments.of("big-integer-zero", "ok true", ""),
                Arguments.of("big-integer-5000-digits-to-python", "ok true", ""),
                Arguments.of("int-5000-digits-to-java", "ok true", ""),
                Arguments.of("int-2-to-the-64-to-java", "ok 18446744073709551616", ""),
                Arguments.of("int-minus-2-to-the-63-minus-1", "ok -9223372036854775809", ""),
                Arguments.of("int-subclass-beyond-long", "ok 1180591620717411303424", ""),
                Arguments.of("callback-argument-set", "ok java.util.HashSet [3]", ""),
                Arguments.of("callback-argument-dict", "ok java.util.HashMap {4=[5]}", ""),
                Arguments.of("callback-result-refused", "PythonException: ", "its toArray() returned null"),
                Arguments.of("character", "ok str 'x'", ""),
                Arguments.of("character-in-map", "ok dict {'c': 'y'}", ""),
                Arguments.of("java-256-lists", "ok 256", ""),
                Arguments.of("java-257-lists", "IllegalArgumentException: argument 1: nested more than 256 levels deep", ""),
                Arguments.of("java-256-maps", "ok 256", ""),
                Arguments.of("java-257-maps", "IllegalArgumentException: argument 1: nested more than 256 levels deep", ""),
                Arguments.of("python-256-dicts", "ok 256", ""),
                Arguments.of("python-257-dicts", "ConversionException: the result of nested_dicts() is nested more than 256",
                        ""),
                Arguments.of("python-255-dicts-and-a-tuple", "ok 256", ""),
                Arguments.of("python-256-dicts-and-a-tuple", "ConversionException: the result of value() is nested more",
                        ""),
                Arguments.of("self-holding-list", "IllegalArgumentException: argument 1: nested more than 256 levels", ""));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("casesAndTheirOutcomes")
    void aValueGivesItsWholeFormOrAClearError(String name, String begins, String holds) {
        String outcome = outcome(cases, name);
        assertTrue(outcome.startsWith(begins), () -> name + ": " + outcome);
        assertTrue(outcome.contains(holds), () -> name + ": " + outcome);
    }

    @Test
    void aCollectionWhoseMonitorAnotherCallerHoldsIsReadWithoutTheLock() throws Exception {
        ChildJvm.Result result = run("monitors");
        assertEquals("2 42", outcome(result, "monitor-0"));
        assertEquals("1 42", outcome(result, "monitor-1"));
        assertEquals("[x] 42", outcome(result, "monitor-2"));
    }

    @Test
    void aConcurrentMapChangedMeanwhileGivesEveryEntryPresentThroughout() throws Exception {
        assertEquals("lost 0 of 6250", outcome(run("concurrent-map"), "concurrent-map"));
    }
}
