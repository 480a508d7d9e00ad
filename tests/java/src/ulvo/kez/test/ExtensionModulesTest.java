package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import ulvo.kez.model.common.Environment;

/**
 * C extension modules import in a JVM host. The JVM opened libkezpy (and with
 * it libpython) with RTLD_LOCAL, and extension modules find the interpreter's
 * symbols only in the global scope.
 */
class ExtensionModulesTest {
    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
    }

    @AfterAll
    static void stop() {
        assertEquals(0, Environment.jniRelease());
    }

    static Stream<Arguments> extensionModules() {
        return Stream.of(
                Arguments.of("_json", "import _json; result = _json.encode_basestring_ascii('\\xe9')", "\"\\u00e9\""),
                Arguments.of("_decimal",
                        "import _decimal; result = _decimal.Decimal('1.1') + _decimal.Decimal('2.2')", "3.3"),
                Arguments.of("_ctypes", "import ctypes; result = ctypes.c_int(41).value + 1", "42"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("extensionModules")
    void importsAndUsesAnExtensionModule(String module, String code, String expected) {
        assertTrue(Native.importModule(module), module + " did not import");
        // Loaded from a shared object, unless this CPython builds it into
        // libpython (Debian 13 does so for _json): a shared object's import
        // really went through the dynamic loader.
        assertEquals("True", Native.run("import sys, " + module + " as m; result = "
                + "m.__name__ in sys.builtin_module_names or m.__file__.endswith('.so')"));
        assertEquals(expected, Native.run(code));
    }

    /** Whatever this CPython builds in, some of the modules above come through the dynamic loader. */
    @Test
    void someOfThemAreSharedObjects() {
        assertEquals("True", Native.run("import sys, importlib; result = any("
                + "n not in sys.builtin_module_names and importlib.import_module(n).__file__.endswith('.so') "
                + "for n in ('_json', '_decimal', '_ctypes'))"));
    }

    /**
     * numpy must be there unless the environment variable KEZPY_TEST_NUMPY is
     * "0" (a build against a CPython that has no numpy installed): then a
     * missing numpy skips this case.
     */
    @Test
    void importsNumpy() {
        boolean installed = "True".equals(
                Native.run("import importlib.util; result = importlib.util.find_spec('numpy') is not None"));
        if ("0".equals(System.getenv("KEZPY_TEST_NUMPY"))) {
            assumeTrue(installed, "numpy is not installed for this CPython (KEZPY_TEST_NUMPY=0)");
        }
        assertTrue(installed, "numpy is not installed for this CPython (KEZPY_TEST_NUMPY=0 skips this case)");
        assertTrue(Native.importModule("numpy"), "numpy did not import");
        assertEquals("10", Native.run("import numpy; result = int(numpy.arange(5).sum())"));
    }
}
