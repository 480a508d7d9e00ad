package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import ulvo.kez.model.common.Environment;

/** py_initialize / py_isInitialized / py_finalize, called from a native module. */
class PlainEntryPointsTest {
    @Test
    void plainEntryPointsShareTheJniMethodsState() {
        Native.load();
        assertEquals(0, Native.pyIsInitialized());
        assertEquals(1, Native.pyInitialize());
        assertNotEquals(0, Native.pyIsInitialized());
        assertNotEquals(0, Environment.jniIsInit());
        assertTrue(Native.importModule("kezfix.sub.leaf"));
        assertEquals("leaf", Native.run("import kezfix.sub.leaf as leaf; result = leaf.NAME"));

        assertEquals(0, Native.pyFinalize());
        assertEquals(0, Native.pyIsInitialized());
        assertEquals(0, Environment.jniIsInit());
        // A start by one pair and a stop by the other.
        assertEquals(1, Environment.jniInit());
        assertNotEquals(0, Native.pyIsInitialized());
        assertEquals(0, Native.pyFinalize());
        assertEquals(0, Environment.jniIsInit());
    }
}
