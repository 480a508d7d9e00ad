package ulvo.kez.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.lang.ref.WeakReference;
import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.nio.LongBuffer;
import java.nio.ReadOnlyBufferException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import ulvo.kez.model.common.Environment;
import ulvo.kez.python.ConversionException;
import ulvo.kez.python.PythonArray;
import ulvo.kez.python.PythonException;
import ulvo.kez.python.PythonModule;
import ulvo.kez.python.PythonObject;

/** numpy arrays from Java arrays and direct buffers, and back, through ulvo.kez.python. */
class PythonArrayTest {
    private static final ByteOrder NATIVE = ByteOrder.nativeOrder();
    private static boolean numpyPresent;
    private static PythonModule arrays;

    @BeforeAll
    static void start() {
        Native.load();
        assertEquals(1, Environment.jniInit());
        numpyPresent = "True".equals(Native.run(
                "import importlib.util; result = importlib.util.find_spec('numpy') is not None"));
        if (!"0".equals(System.getenv("KEZPY_TEST_NUMPY"))) {
            assertTrue(numpyPresent, "numpy is not installed for this CPython (KEZPY_TEST_NUMPY=0 skips its cases)");
        }
        if (numpyPresent) arrays = PythonModule.importModule("kezfix.arrays");
    }

    @AfterAll
    static void stop() {
        if (arrays != null) arrays.close();
        assertEquals(0, Environment.jniRelease());
    }

    private static PythonModule arrays() {
        assumeTrue(numpyPresent, "numpy is not installed for this CPython");
        return arrays;
    }

    // --- Java data, and its bytes ----------------------------------------

    private static final double[] DOUBLES = {Double.NaN, Double.POSITIVE_INFINITY, Double.NEGATIVE_INFINITY, -0.0, 0.0,
        Double.MIN_VALUE, Double.MAX_VALUE, -1.5, 1e-300, Math.PI};
    private static final float[] FLOATS = {Float.NaN, Float.POSITIVE_INFINITY, Float.NEGATIVE_INFINITY, -0.0f, 0.0f,
        Float.MIN_VALUE, Float.MAX_VALUE, -1.5f, 1e-30f};
    private static final long[] LONGS = {Long.MIN_VALUE, Long.MAX_VALUE, 0, -1, 1, 1L << 53, (1L << 53) + 1};
    private static final int[] INTS = {Integer.MIN_VALUE, Integer.MAX_VALUE, 0, -1, 1};
    private static final short[] SHORTS = {Short.MIN_VALUE, Short.MAX_VALUE, 0, -1, 1};
    private static final byte[] BYTES = {Byte.MIN_VALUE, Byte.MAX_VALUE, 0, -1, 1};

    /** `length` elements of the Java type named, cycling through its edge values. */
    private static Object data(String type, int length) {
        switch (type) {
            case "double": { double[] a = new double[length]; for (int i = 0; i < length; i++) a[i] = DOUBLES[i % DOUBLES.length]; return a; }
            case "float": { float[] a = new float[length]; for (int i = 0; i < length; i++) a[i] = FLOATS[i % FLOATS.length]; return a; }
            case "long": { long[] a = new long[length]; for (int i = 0; i < length; i++) a[i] = LONGS[i % LONGS.length]; return a; }
            case "int": { int[] a = new int[length]; for (int i = 0; i < length; i++) a[i] = INTS[i % INTS.length]; return a; }
            case "short": { short[] a = new short[length]; for (int i = 0; i < length; i++) a[i] = SHORTS[i % SHORTS.length]; return a; }
            case "byte": { byte[] a = new byte[length]; for (int i = 0; i < length; i++) a[i] = BYTES[i % BYTES.length]; return a; }
            default: { boolean[] a = new boolean[length]; for (int i = 0; i < length; i++) a[i] = i % 3 == 1; return a; }
        }
    }

    private static PythonArray arrayOf(Object data, int[] shape) {
        if (data instanceof double[]) return PythonArray.of((double[]) data).reshaped(shape);
        if (data instanceof float[]) return PythonArray.of((float[]) data).reshaped(shape);
        if (data instanceof long[]) return PythonArray.of((long[]) data).reshaped(shape);
        if (data instanceof int[]) return PythonArray.of((int[]) data).reshaped(shape);
        if (data instanceof short[]) return PythonArray.of((short[]) data).reshaped(shape);
        if (data instanceof byte[]) return PythonArray.of((byte[]) data).reshaped(shape);
        return PythonArray.of((boolean[]) data).reshaped(shape);
    }

    /** The elements' bytes in native order, as numpy holds them. */
    private static byte[] nativeBytes(Object data) {
        int length = java.lang.reflect.Array.getLength(data);
        ByteBuffer out = ByteBuffer.allocate(length * 8).order(NATIVE);
        for (int i = 0; i < length; i++) {
            if (data instanceof double[]) out.putDouble(((double[]) data)[i]);
            else if (data instanceof float[]) out.putFloat(((float[]) data)[i]);
            else if (data instanceof long[]) out.putLong(((long[]) data)[i]);
            else if (data instanceof int[]) out.putInt(((int[]) data)[i]);
            else if (data instanceof short[]) out.putShort(((short[]) data)[i]);
            else if (data instanceof byte[]) out.put(((byte[]) data)[i]);
            else out.put((byte) (((boolean[]) data)[i] ? 1 : 0));
        }
        return Arrays.copyOf(out.array(), out.position());
    }

    /** numpy's C-order native bytes of a dtype as the Java array its results are given in. */
    private static Object decode(String dtype, byte[] raw) {
        ByteBuffer in = ByteBuffer.wrap(raw).order(NATIVE);
        switch (dtype) {
            case "float64": { double[] a = new double[raw.length / 8]; in.asDoubleBuffer().get(a); return a; }
            case "float32": { float[] a = new float[raw.length / 4]; in.asFloatBuffer().get(a); return a; }
            case "int64": case "uint64": { long[] a = new long[raw.length / 8]; in.asLongBuffer().get(a); return a; }
            case "int32": { int[] a = new int[raw.length / 4]; in.asIntBuffer().get(a); return a; }
            case "uint32": { long[] a = new long[raw.length / 4]; for (int i = 0; i < a.length; i++) a[i] = Integer.toUnsignedLong(in.getInt()); return a; }
            case "int16": { short[] a = new short[raw.length / 2]; in.asShortBuffer().get(a); return a; }
            case "uint16": { int[] a = new int[raw.length / 2]; for (int i = 0; i < a.length; i++) a[i] = Short.toUnsignedInt(in.getShort()); return a; }
            case "int8": return raw.clone();
            case "uint8": { short[] a = new short[raw.length]; for (int i = 0; i < a.length; i++) a[i] = (short) Byte.toUnsignedInt(raw[i]); return a; }
            case "bool": { boolean[] a = new boolean[raw.length]; for (int i = 0; i < a.length; i++) a[i] = raw[i] != 0; return a; }
            case "float16": {
                float[] a = new float[raw.length / 2];
                for (int i = 0; i < a.length; i++) a[i] = halfToFloat(in.getShort());
                return a;
            }
            default: throw new AssertionError("no decoding of " + dtype);
        }
    }

    private static float halfToFloat(short bits) {
        int sign = (bits >> 15) & 1, exponent = (bits >> 10) & 0x1f, fraction = bits & 0x3ff;
        float magnitude = exponent == 0 ? fraction * 0x1p-24f
                : exponent == 31 ? (fraction == 0 ? Float.POSITIVE_INFINITY : Float.NaN)
                : (1 + fraction / 1024f) * (float) Math.scalb(1.0, exponent - 15);
        return sign == 1 ? -magnitude : magnitude;
    }

    /** The elements that a PythonArray result holds, in the Java array of its dtype. */
    private static Object elements(PythonArray array) {
        switch (array.dtype()) {
            case "float64": return array.doubles();
            case "float32": case "float16": return array.floats();
            case "int64": case "uint64": case "uint32": return array.longs();
            case "int32": case "uint16": return array.ints();
            case "int16": case "uint8": return array.shorts();
            case "int8": return array.bytes();
            default: return array.booleans();
        }
    }

    private static List<Long> longs(int[] shape) {
        List<Long> out = new ArrayList<>();
        for (int extent : shape) out.add((long) extent);
        return out;
    }

    private static final String[][] JAVA_TYPES = {
        {"double", "float64"}, {"float", "float32"}, {"long", "int64"}, {"int", "int32"},
        {"short", "int16"}, {"byte", "int8"}, {"boolean", "bool"},
    };
    private static final int[][] SHAPES = {{}, {0}, {1}, {10}, {2, 5}, {2, 3, 4}, {3, 0, 2}};

    // --- Java arrays to numpy and back -------------------------------------

    @Test
    void everyJavaTypeAndShapeBecomesItsDtypeInCOrderAndComesBackTheSame() {
        PythonModule arrays = arrays();
        for (String[] type : JAVA_TYPES) {
            for (int[] shape : SHAPES) {
                String what = type[0] + Arrays.toString(shape);
                int size = 1;
                for (int extent : shape) size *= extent;
                Object data = data(type[0], size);
                PythonArray array = arrayOf(data, shape);
                assertEquals(type[1], array.dtype(), what);

                List<?> layout = (List<?>) arrays.call("layout", array);
                assertEquals(type[1], layout.get(0), what);
                assertEquals(longs(shape), layout.get(1), what);
                assertArrayEquals(nativeBytes(data), (byte[]) layout.get(2), what);
                assertEquals(true, layout.get(3), what + ": a copy is writable");

                PythonArray back = (PythonArray) arrays.call("same", array);
                assertEquals(type[1], back.dtype(), what);
                assertArrayEquals(shape, back.shape(), what);
                assertTrue(Objects.deepEquals(data, elements(back)), what + ": " + back);
            }
        }
    }

    @Test
    void anArrayIsCopiedAtTheCallAndTheCopyOutlivesIt() {
        PythonModule arrays = arrays();
        double[] data = {1, 2, 3, 4};
        arrays.call("keep", "copied", PythonArray.of(data, 2, 2));
        data[0] = 100;
        System.gc();
        assertEquals(10.0, arrays.call("kept_value", "copied", "float(a.sum())"));
        assertEquals(true, arrays.call("kept_value", "copied", "bool(a.flags.owndata)"));
        arrays.call("forget", "copied");
    }

    @Test
    void rowsAreA2DArrayOnlyWhenAskedFor() {
        PythonModule arrays = arrays();
        double[][] rows = {{1, 2, 3}, {4, 5, 6}};
        assertEquals("list", arrays.call("evaluate", "type(a).__name__", (Object) rows));
        List<?> layout = (List<?>) arrays.call("layout", PythonArray.of(rows));
        assertEquals("float64", layout.get(0));
        assertEquals(List.of(2L, 3L), layout.get(1));
        assertArrayEquals(nativeBytes(new double[] {1, 2, 3, 4, 5, 6}), (byte[]) layout.get(2));
        int[][] ints = {{1, -2}, {Integer.MAX_VALUE, Integer.MIN_VALUE}, {0, 7}};
        layout = (List<?>) arrays.call("layout", PythonArray.of(ints));
        assertEquals("int32", layout.get(0));
        assertArrayEquals(nativeBytes(new int[] {1, -2, Integer.MAX_VALUE, Integer.MIN_VALUE, 0, 7}), (byte[]) layout.get(2));
        assertEquals(List.of(0L, 0L), ((List<?>) arrays.call("layout", PythonArray.of(new double[0][]))).get(1));

        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[][] {{1, 2}, {3}}));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[][] {{1, 2}, null}));
        // Rows changed after the array was made are checked at the call.
        PythonArray changed = PythonArray.of(rows);
        rows[1] = new double[] {7};
        IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> arrays.call("same", changed));
        assertTrue(e.getMessage().contains("row 1"), e.getMessage());
        rows[1] = null;
        assertThrows(IllegalArgumentException.class, () -> arrays.call("same", changed));
    }

    @Test
    void shapesThatDoNotFitAreRefused() {
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[6], 4, 2));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[6], -2, -3));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[1]).reshaped(new int[33]));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new double[2]).reshaped());
        assertThrows(IllegalArgumentException.class, () -> PythonArray.of(new long[4], Integer.MAX_VALUE, 4));
    }

    // --- numpy results to Java -----------------------------------------------

    private static final String[] VIEWS = {
        "a[:, ::2, 1:]", "a.T", "a[::-1, :, ::-1]", "a[1]", "a[..., 2]", "a[a > 10]",
        "a.astype('>f8')", "a.astype('>i4')[:, 1]", "a.astype('<i8').astype('>i8')",
        "a.astype(np.uint8)", "(a - 12).astype(np.int16).astype('>u2')", "(a - 12).astype(np.int64).astype(np.uint32)",
        "(a - 12).astype(np.int64).astype(np.uint64)", "np.array([2**64 - 1, 2**63, 0], dtype=np.uint64)",
        "a.astype(np.float32)[::2]", "a.astype('>f4')", "a.astype(np.float16)",
        "np.array([np.inf, -np.inf, np.nan, -0.0, 6e-8, 65504, 1e-5], dtype=np.float16)",
        "np.array([np.inf, -np.inf, np.nan, -0.0, 5e-324], dtype='>f8')",
        "np.array(5.5)", "np.array(7, dtype=np.int8)", "np.zeros((0, 3))", "np.zeros((4, 0, 2), dtype=np.uint16)[1:]",
        "np.array([True, False, True])[::-1]", "a > 11", "np.broadcast_to(np.arange(3), (4, 3))",
        "np.frombuffer(b'\\x01\\x02\\x03\\x04\\x05', dtype=np.uint8)[1:]",
        "np.frombuffer(b'\\x00' + np.arange(3, dtype='<f8').tobytes(), dtype='<f8', offset=1)",
        "np.array([-2**63, 2**63 - 1], dtype=np.int64)", "np.array([-128, 127], dtype=np.int8)",
        "np.arange(6, dtype=np.intc)", "np.arange(6, dtype=np.longlong)", "np.arange(6, dtype=np.uintc)",
        "a.reshape(4, 6)[:, ::3].astype('>u2')", "np.asfortranarray(a)",
    };

    @Test
    void viewsSlicesByteOrdersAndEveryNumericDtypeComeBackAsTheirElementsInCOrder() {
        PythonModule arrays = arrays();
        double[] counting = new double[24];
        for (int i = 0; i < counting.length; i++) counting[i] = i;
        PythonArray base = PythonArray.of(counting, 2, 3, 4);
        for (String expression : VIEWS) {
            try (PythonObject view = arrays.callForHandle("evaluate", null, expression, base)) {
                PythonArray array = (PythonArray) view.toJava();
                List<?> layout = (List<?>) arrays.call("layout", view);
                String dtype = (String) layout.get(0);
                assertEquals(dtype, array.dtype(), expression);
                assertEquals(layout.get(1), longs(array.shape()), expression);
                assertTrue(Objects.deepEquals(decode(dtype, (byte[]) layout.get(2)), elements(array)),
                        expression + ": " + array);
            }
        }
    }

    private static final String[] WITHOUT_FORM = {
        "np.array([1, 'x'], dtype=object)", "np.array(['ab', 'c'])", "np.array([b'ab'])", "np.arange(3) * 1j",
        "np.array(['2020-01-01'], dtype='datetime64[D]')", "np.zeros(2, dtype=[('x', 'i4'), ('y', 'f8')])",
        "np.zeros(2, dtype=np.longdouble)", "np.array([1, 2], dtype='timedelta64[s]')",
    };

    @Test
    void objectStringComplexDateStructuredAndLongDoubleArraysHaveNoJavaForm() {
        PythonModule arrays = arrays();
        for (String expression : WITHOUT_FORM) {
            String dtype = (String) arrays.call("evaluate", "str((" + expression + ").dtype)", null);
            ConversionException e = assertThrows(ConversionException.class,
                    () -> arrays.call("evaluate", expression, null), expression);
            assertTrue(e.getMessage().contains("numpy array of dtype " + dtype), expression + ": " + e.getMessage());
        }
    }

    @Test
    void numpyScalarsAndArraysInContainersTakeTheTablesForms() {
        PythonModule arrays = arrays();
        Object[][] cases = {
            {"np.int64(-5)", -5L}, {"np.int8(-128)", -128L}, {"np.uint64(2**64 - 1)", new BigInteger("18446744073709551615")},
            {"np.uint32(4000000000)", 4000000000L}, {"np.float32(1.5)", 1.5}, {"np.float16(-0.25)", -0.25},
            {"np.float64('nan')", Double.NaN}, {"np.bool_(True)", true}, {"np.bool_(False)", false},
            {"[np.int32(1), np.float32(2.0)]", List.of(1L, 2.0)},
        };
        for (Object[] row : cases) assertEquals(row[1], arrays.call("evaluate", (String) row[0], null), (String) row[0]);
        Map<?, ?> map = (Map<?, ?>) arrays.call("evaluate", "{'x': np.arange(3), 'n': np.int16(4)}", null);
        assertArrayEquals(new long[] {0, 1, 2}, ((PythonArray) map.get("x")).longs());
        assertEquals(4L, map.get("n"));
        assertThrows(ConversionException.class, () -> arrays.call("evaluate", "np.complex128(1j)", null));
        assertThrows(ConversionException.class, () -> arrays.call("evaluate", "np.str_('x') and np.datetime64('2020-01-01')", null));
    }

    // --- direct buffers shared ---------------------------------------------

    private static DoubleBuffer doubles(int length) {
        DoubleBuffer buffer = ByteBuffer.allocateDirect(8 * length).order(NATIVE).asDoubleBuffer();
        for (int i = 0; i < length; i++) buffer.put(i, i);
        return buffer;
    }

    @Test
    void aSharedBufferIsTheArraysMemoryBothWays() {
        PythonModule arrays = arrays();
        DoubleBuffer buffer = doubles(6);
        arrays.call("keep", "shared", PythonArray.shared(buffer, 2, 3));
        assertEquals(false, arrays.call("kept_value", "shared", "bool(a.flags.owndata)"));
        arrays.call("write", "shared", 5, -7.25);
        assertEquals(-7.25, buffer.get(5));
        buffer.put(0, 42.0);
        assertEquals(42.0, arrays.call("kept_value", "shared", "float(a[0, 0])"));
        assertEquals(List.of(2L, 3L), arrays.call("kept_value", "shared", "list(a.shape)"));
        arrays.call("forget", "shared");

        // From the buffer's position; a 0-dimensional array of one element.
        buffer.position(4);
        assertEquals(-7.25, arrays.call("evaluate", "float(a[1])", PythonArray.shared(buffer)));
        assertEquals(List.of(), arrays.call("evaluate", "list(a.shape)", PythonArray.shared(buffer, 1).reshaped()));
        assertEquals(4.0, arrays.call("evaluate", "float(a)", PythonArray.shared(buffer, 1).reshaped()));
    }

    @Test
    void aReadOnlyBufferMakesAReadOnlyArray() {
        PythonModule arrays = arrays();
        DoubleBuffer buffer = doubles(4);
        PythonArray shared = PythonArray.shared(buffer.asReadOnlyBuffer(), 4);
        assertEquals(false, ((List<?>) arrays.call("layout", shared)).get(3));
        PythonException e = assertThrows(PythonException.class, () -> arrays.call("evaluate", "a.fill(1)", shared));
        assertEquals("ValueError", e.getPythonType());
        assertEquals(0.0, buffer.get(0));
    }

    @Test
    void aBuffersByteOrderIsTheArrays() {
        PythonModule arrays = arrays();
        // A ByteBuffer is big-endian unless it is told otherwise.
        DoubleBuffer big = ByteBuffer.allocateDirect(24).asDoubleBuffer();
        big.put(0, 1.5).put(1, -2.0).put(2, 1e300);
        PythonArray shared = PythonArray.shared(big);
        assertEquals(">", arrays.call("byte_order", shared));
        assertEquals(1.5 - 2.0 + 1e300, arrays.call("total", shared));
        LongBuffer little = ByteBuffer.allocateDirect(16).order(ByteOrder.LITTLE_ENDIAN).asLongBuffer();
        little.put(0, Long.MIN_VALUE).put(1, 3);
        assertEquals(Long.MIN_VALUE + 3, arrays.call("evaluate", "int(a.sum())", PythonArray.shared(little)));
        IntBuffer ints = ByteBuffer.allocateDirect(12).order(ByteOrder.BIG_ENDIAN).asIntBuffer();
        ints.put(new int[] {1, -1, Integer.MAX_VALUE});
        ints.flip();
        arrays.call("evaluate", "a.__setitem__(1, -5)", PythonArray.shared(ints));
        assertEquals(-5, ints.get(1));
    }

    @Test
    void aByteBufferIsSharedAsAnyDtypeFromItsPosition() {
        PythonModule arrays = arrays();
        String[] dtypes = {"float64", "float32", "float16", "int64", "int32", "int16", "int8", "uint64", "uint32",
            "uint16", "uint8", "bool"};
        int[] sizes = {8, 4, 2, 8, 4, 2, 1, 8, 4, 2, 1, 1};
        for (int d = 0; d < dtypes.length; d++) {
            ByteBuffer buffer = ByteBuffer.allocateDirect(3 + 6 * sizes[d]).order(NATIVE);
            byte[] elements = new byte[6 * sizes[d]];
            for (int i = 0; i < elements.length; i++) elements[i] = (byte) (dtypes[d].equals("bool") ? i % 2 : 17 * i + 3);
            buffer.position(3);
            buffer.duplicate().put(elements);
            PythonArray shared = PythonArray.shared(buffer, dtypes[d], 2, 3);
            List<?> layout = (List<?>) arrays.call("layout", shared);
            assertEquals(dtypes[d], layout.get(0), dtypes[d]);
            assertEquals(List.of(2L, 3L), layout.get(1), dtypes[d]);
            assertArrayEquals(elements, (byte[]) layout.get(2), dtypes[d]);
            assertTrue(Objects.deepEquals(decode(dtypes[d], elements), elements(shared)), dtypes[d]);
        }
        ByteBuffer pixels = ByteBuffer.allocateDirect(4);
        arrays.call("evaluate", "a.__setitem__((1, 0), 255)", PythonArray.shared(pixels, "uint8", 2, 2));
        assertEquals((byte) 255, pixels.get(2));
    }

    @Test
    void buffersThatCannotBeSharedAreRefused() {
        assertThrows(IllegalArgumentException.class, () -> PythonArray.shared(DoubleBuffer.allocate(4)));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.shared(doubles(4), 5));
        DoubleBuffer moved = doubles(4);
        moved.position(2);
        assertThrows(IllegalArgumentException.class, () -> PythonArray.shared(moved, 3));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.shared(ByteBuffer.allocateDirect(7), "float64", 1));
        assertThrows(IllegalArgumentException.class, () -> PythonArray.shared(ByteBuffer.allocateDirect(8), "complex64"));
    }

    /** Shares a new buffer of `length` counting doubles with Python as `name`; only a weak reference stays in Java. */
    private static WeakReference<DoubleBuffer> sharedAndForgotten(String name, int length) {
        DoubleBuffer buffer = doubles(length);
        arrays.call("keep", name, PythonArray.shared(buffer));
        return new WeakReference<>(buffer);
    }

    private static void collectGarbage() {
        for (int i = 0; i < 5; i++) {
            byte[][] garbage = new byte[64][];
            for (int j = 0; j < garbage.length; j++) garbage[j] = new byte[1 << 16];
            System.gc();
        }
    }

    private static boolean clearedSoon(WeakReference<?> reference) throws InterruptedException {
        for (int i = 0; i < 50 && reference.get() != null; i++) {
            // A call drops what forgotten handles held, and runs Python's collector.
            arrays.call("forget", "");
            collectGarbage();
            Thread.sleep(10);
        }
        return reference.get() == null;
    }

    @Test
    void aSharedBufferLivesAsLongAsAnyArrayOverItAndNoLonger() throws Exception {
        PythonModule arrays = arrays();
        WeakReference<DoubleBuffer> whole = sharedAndForgotten("lifetime", 1 << 16);
        // Only a view of the array stays in Python.
        try (PythonObject view = arrays.callForHandle("kept_value", null, "lifetime", "a[1::2]")) {
            arrays.call("keep", "view", view);
        }
        arrays.call("forget", "lifetime");
        collectGarbage();
        assertNotNull(whole.get(), "the buffer went while a view of its array lived");
        double expected = 0;
        for (int i = 1; i < 1 << 16; i += 2) expected += i;
        assertEquals(expected, arrays.call("kept_value", "view", "float(a.sum())"));
        arrays.call("forget", "view");
        assertTrue(clearedSoon(whole), "the buffer stayed reachable after its arrays were freed");

        // Freed by a thread that Python started.
        WeakReference<DoubleBuffer> onAThread = sharedAndForgotten("thread", 8);
        arrays.call("forget_on_a_thread", "thread");
        assertTrue(clearedSoon(onAThread), "the buffer stayed reachable after a Python thread freed its array");
    }

    // --- copied into the caller's memory -----------------------------------

    @Test
    void aKeptArrayIsCopiedIntoTheCallersArrayOrBuffer() {
        PythonModule arrays = arrays();
        try (PythonObject view = arrays.callForHandle("evaluate", null, "np.arange(12.0).reshape(3, 4)[:, ::2]", null)) {
            double[] into = new double[8];
            assertEquals(6, view.copyInto(into));
            assertArrayEquals(new double[] {0, 2, 4, 6, 8, 10, 0, 0}, into);

            DoubleBuffer buffer = ByteBuffer.allocateDirect(80).order(NATIVE).asDoubleBuffer();
            buffer.position(2);
            assertEquals(6, view.copyInto(buffer));
            assertEquals(2, buffer.position());
            assertEquals(10.0, buffer.get(7));

            DoubleBuffer big = ByteBuffer.allocateDirect(48).asDoubleBuffer();
            assertEquals(6, view.copyInto(big));
            assertEquals(4.0, big.get(2));

            assertThrows(IllegalArgumentException.class, () -> view.copyInto(new double[5]));
            assertThrows(IllegalArgumentException.class, () -> view.copyInto(new float[6]));
            assertThrows(IllegalArgumentException.class, () -> view.copyInto(DoubleBuffer.allocate(6)));
            assertThrows(ReadOnlyBufferException.class, () -> view.copyInto(buffer.asReadOnlyBuffer()));
            assertThrows(IllegalArgumentException.class, () -> view.copyInto("a string"));
        }
        try (PythonObject ints = arrays.callForHandle("evaluate", null, "np.array([1, -2, 70000], dtype='>i4')", null)) {
            ByteBuffer raw = ByteBuffer.allocateDirect(12).order(ByteOrder.LITTLE_ENDIAN);
            assertEquals(3, ints.copyInto(raw));
            assertEquals(70000, raw.getInt(8));
            assertEquals(-2, raw.getInt(4));
            int[] into = new int[3];
            ints.copyInto(into);
            assertArrayEquals(new int[] {1, -2, 70000}, into);
        }
        try (PythonObject bytes = arrays.callForHandle("evaluate", null, "np.array([200, 1], dtype=np.uint8)", null)) {
            short[] into = new short[2];
            bytes.copyInto(into);
            assertArrayEquals(new short[] {200, 1}, into);
        }
        try (PythonObject notAnArray = arrays.callForHandle("evaluate", null, "[1.0, 2.0]", null)) {
            assertThrows(IllegalArgumentException.class, () -> notAnArray.copyInto(new double[2]));
        }
    }

    /** `target` filled with -1 everywhere, its position and limit set. */
    private static DoubleBuffer sentinels(int capacity, int position, int limit) {
        DoubleBuffer target = ByteBuffer.allocateDirect(8 * capacity).order(NATIVE).asDoubleBuffer();
        for (int i = 0; i < capacity; i++) target.put(i, -1);
        target.position(position).limit(limit);
        return target;
    }

    @Test
    void copyIntoWritesBetweenABuffersPositionAndItsLimitOnly() {
        PythonModule arrays = arrays();
        // {capacity, position, limit}, and whether five float64 elements fit.
        int[][] cases = {{8, 0, 2}, {8, 0, 4}, {8, 3, 7}, {8, 0, 5}, {8, 3, 8}, {8, 1, 6}};
        boolean[] fits = {false, false, false, true, true, true};
        try (PythonObject five = arrays.callForHandle("evaluate", null, "np.arange(1.0, 6.0)", null)) {
            for (int c = 0; c < cases.length; c++) {
                int[] room = cases[c];
                String what = Arrays.toString(room);
                DoubleBuffer target = sentinels(room[0], room[1], room[2]);
                ByteBuffer bytes = ByteBuffer.allocateDirect(8 * room[0]).order(NATIVE);
                bytes.position(8 * room[1]).limit(8 * room[2]);
                if (fits[c]) {
                    assertEquals(5, five.copyInto(target), what);
                    assertEquals(5, five.copyInto(bytes), what);
                } else {
                    assertThrows(IllegalArgumentException.class, () -> five.copyInto(target), what);
                    assertThrows(IllegalArgumentException.class, () -> five.copyInto(bytes), what);
                }
                assertEquals(room[1], target.position(), what);
                assertEquals(room[2], target.limit(), what);
                DoubleBuffer whole = target.duplicate().clear();
                ByteBuffer wholeBytes = bytes.duplicate().clear().order(NATIVE);
                for (int i = 0; i < room[0]; i++) {
                    boolean written = fits[c] && i >= room[1] && i < room[1] + 5;
                    assertEquals(written ? i - room[1] + 1 : -1.0, whole.get(i), what + ": element " + i);
                    assertEquals(written ? i - room[1] + 1 : 0.0, wholeBytes.getDouble(8 * i), what + ": byte element " + i);
                }
            }
        }
    }

    @Test
    void copyIntoTheMemoryThatTheArrayItselfViewsIsACopy() {
        PythonModule arrays = arrays();
        // {the view of a shared float64 buffer of 0..7, the target's position, the elements after}
        Object[][] cases = {
            {"a[::-1]", 0, new double[] {7, 6, 5, 4, 3, 2, 1, 0}},
            {"a[:-1]", 1, new double[] {0, 0, 1, 2, 3, 4, 5, 6}},
            {"a[1:]", 0, new double[] {1, 2, 3, 4, 5, 6, 7, 7}},
            {"a.reshape(2, 4).T", 0, new double[] {0, 4, 1, 5, 2, 6, 3, 7}},
            {"a.astype('>f8').view('<f8')[:0]", 0, new double[] {0, 1, 2, 3, 4, 5, 6, 7}},
        };
        for (Object[] row : cases) {
            String expression = (String) row[0];
            DoubleBuffer buffer = doubles(8);
            try (PythonObject view = arrays.callForHandle("evaluate", null, expression, PythonArray.shared(buffer))) {
                buffer.position((Integer) row[1]);
                view.copyInto(buffer);
            }
            double[] after = new double[8];
            buffer.position(0);
            buffer.get(after);
            assertArrayEquals((double[]) row[2], after, expression);
        }
        // Each uint8 widens to two bytes of a short over the same memory.
        ByteBuffer raw = ByteBuffer.allocateDirect(16).order(NATIVE);
        for (int i = 0; i < 8; i++) raw.put(i, (byte) (200 + i));
        try (PythonObject bytes = arrays.callForHandle("evaluate", null, "a[:8]", PythonArray.shared(raw, "uint8"))) {
            assertEquals(8, bytes.copyInto(raw.asShortBuffer()));
        }
        for (int i = 0; i < 8; i++) assertEquals(200 + i, raw.order(NATIVE).getShort(2 * i), "short " + i);
        // Byte-swapped into a big-endian view of the same memory.
        ByteBuffer swapped = ByteBuffer.allocateDirect(32).order(ByteOrder.LITTLE_ENDIAN);
        for (int i = 0; i < 4; i++) swapped.putDouble(8 * i, i + 0.5);
        try (PythonObject view = arrays.callForHandle("evaluate", null, "a[::-1]", PythonArray.shared(swapped.asDoubleBuffer()))) {
            view.copyInto(swapped.duplicate().order(ByteOrder.BIG_ENDIAN).asDoubleBuffer());
        }
        for (int i = 0; i < 4; i++) assertEquals(3 - i + 0.5, swapped.order(ByteOrder.BIG_ENDIAN).getDouble(8 * i), "swapped " + i);
    }

    // --- masked arrays -----------------------------------------------------

    @Test
    void aMaskedArrayIsRefusedRatherThanLosingItsMask() {
        PythonModule arrays = arrays();
        String[] masked = {
            "np.ma.masked_array([1., 2., 3.], mask=[0, 1, 0])", "np.ma.masked_array(np.arange(4), mask=False)",
            "np.ma.masked", "np.ma.masked_array([[1, 2]], mask=[[1, 0]]).T", "{'m': np.ma.masked_array([1.], mask=[1])}",
        };
        for (String expression : masked) {
            ConversionException e = assertThrows(ConversionException.class, () -> arrays.call("evaluate", expression, null),
                    expression);
            assertTrue(e.getMessage().contains("masked array"), expression + ": " + e.getMessage());
        }
        try (PythonObject handle = arrays.callForHandle("evaluate", null, masked[0], null)) {
            double[] into = new double[3];
            assertThrows(ConversionException.class, () -> handle.copyInto(into));
            assertArrayEquals(new double[3], into);
        }
        // Another subclass keeps what it has: its elements.
        PythonArray matrix = (PythonArray) arrays.call("evaluate", "np.asmatrix(np.arange(4, dtype=np.int32).reshape(2, 2))", null);
        assertArrayEquals(new int[] {0, 1, 2, 3}, matrix.ints());
    }

    // --- float16 ------------------------------------------------------------

    @Test
    void everyFloat16ElementWidensToTheSameBitsWhetherSharedOrAResult() {
        PythonModule arrays = arrays();
        for (ByteOrder order : new ByteOrder[] {ByteOrder.LITTLE_ENDIAN, ByteOrder.BIG_ENDIAN}) {
            ByteBuffer halves = ByteBuffer.allocateDirect(2 << 16).order(order);
            for (int i = 0; i < 1 << 16; i++) halves.putShort(2 * i, (short) i);
            PythonArray shared = PythonArray.shared(halves, "float16");
            PythonArray result = (PythonArray) arrays.call("same", shared);
            assertEquals("float16", result.dtype());
            float[] fromShared = shared.floats(), fromResult = result.floats();
            double[] sharedDoubles = shared.doubles(), resultDoubles = result.doubles();
            for (int i = 0; i < 1 << 16; i++) {
                String what = order + " " + Integer.toHexString(i);
                assertEquals(Integer.toHexString(Float.floatToRawIntBits(fromResult[i])),
                        Integer.toHexString(Float.floatToRawIntBits(fromShared[i])), what);
                assertEquals(Long.toHexString(Double.doubleToRawLongBits(resultDoubles[i])),
                        Long.toHexString(Double.doubleToRawLongBits(sharedDoubles[i])), what);
            }
            // A NaN's payload, and its sign, move up to float's top fraction bits.
            int[][] expected = {{0x7c01, 0x7f802000}, {0x7e00, 0x7fc00000}, {0xfe01, 0xffc02000}, {0x7fff, 0x7fffe000},
                {0x7c00, 0x7f800000}, {0x0001, 0x33800000}, {0x8000, 0x80000000}, {0x3c00, 0x3f800000}};
            for (int[] pair : expected) {
                assertEquals(Integer.toHexString(pair[1]), Integer.toHexString(Float.floatToRawIntBits(fromShared[pair[0]])),
                        Integer.toHexString(pair[0]));
            }
        }
    }

    // --- memory of java.lang.foreign arenas ----------------------------------

    /**
     * A ByteBuffer over `size` bytes of a new arena of Arena's factory
     * `factory` (by reflection: java.lang.foreign is final from JDK 22), that
     * arena closed first when `close`.
     */
    static ByteBuffer arenaBuffer(String factory, long size, boolean close) throws Exception {
        Class<?> arenaClass = Class.forName("java.lang.foreign.Arena");
        Object arena = arenaClass.getMethod(factory).invoke(null);
        Object segment = arenaClass.getMethod("allocate", long.class).invoke(arena, size);
        ByteBuffer buffer = (ByteBuffer) Class.forName("java.lang.foreign.MemorySegment").getMethod("asByteBuffer").invoke(segment);
        if (close) arenaClass.getMethod("close").invoke(arena);
        return buffer;
    }

    private static void assumeForeignMemory() {
        assumeTrue(Runtime.version().feature() >= 22, "java.lang.foreign is final from JDK 22");
    }

    @Test
    void buffersOfAnArenaThatCanBeClosedAreNotShared() throws Exception {
        assumeForeignMemory();
        for (String factory : new String[] {"ofShared", "ofConfined"}) {
            ByteBuffer buffer = arenaBuffer(factory, 64, false).order(NATIVE);
            List<java.util.function.Supplier<PythonArray>> ways = List.of(
                    () -> PythonArray.shared(buffer, "float64"),
                    () -> PythonArray.shared(buffer.asDoubleBuffer()),
                    () -> PythonArray.shared(buffer.duplicate().position(8).limit(24).slice().asReadOnlyBuffer(), "uint8"));
            for (java.util.function.Supplier<PythonArray> way : ways) {
                IllegalArgumentException e = assertThrows(IllegalArgumentException.class, way::get, factory);
                assertTrue(e.getMessage().contains("arena"), factory + ": " + e.getMessage());
            }
        }
        // Memory that lives as long as its buffer is reachable is shared as before.
        PythonModule arrays = arrays();
        for (String factory : new String[] {"ofAuto", "global"}) {
            DoubleBuffer buffer = arenaBuffer(factory, 32, false).order(NATIVE).asDoubleBuffer();
            arrays.call("evaluate", "a.__setitem__(2, 6.5)", PythonArray.shared(buffer));
            assertEquals(6.5, buffer.get(2), factory);
        }
    }

    @Test
    void copyIntoABufferOfAClosedArenaIsRefused() throws Exception {
        assumeForeignMemory();
        arrays();
        // A write into freed memory could end the process: in a child JVM.
        try (ChildJvm child = ChildJvm.start(PythonArrayMain.class, List.of(), "closed-arena", Map.of(), 120)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("done"), result::describe);
        }
    }

    // --- after a restart ----------------------------------------------------

    @Test
    void afterARestartArrayArgumentsAreRefusedWithoutImportingNumpyAgain() throws Exception {
        arrays();
        try (ChildJvm child = ChildJvm.start(PythonArrayMain.class, List.of(), "restarts", Map.of(), 120)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("done"), result::describe);
        }
    }

    // --- threads ----------------------------------------------------------

    @Test
    void manyThreadsPassAndTakeArraysAtOnce() throws Exception {
        PythonModule arrays = arrays();
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try {
            List<Future<?>> futures = new ArrayList<>();
            for (int t = 0; t < 8; t++) {
                final int seed = t;
                futures.add(pool.submit(() -> {
                    for (int i = 0; i < 200; i++) {
                        long[] values = new long[100];
                        for (int j = 0; j < values.length; j++) values[j] = seed * 1000L + i + j;
                        PythonArray back = (PythonArray) arrays.call("evaluate", "a * 2", PythonArray.of(values, 10, 10));
                        for (int j = 0; j < values.length; j++) {
                            if (back.longs()[j] != 2 * values[j]) fail("thread " + seed + ": element " + j);
                        }
                        DoubleBuffer buffer = doubles(50);
                        arrays.call("evaluate", "a.__imul__(3)", PythonArray.shared(buffer));
                        if (buffer.get(49) != 147.0) fail("thread " + seed + ": the shared buffer");
                    }
                    return null;
                }));
            }
            for (Future<?> future : futures) future.get();
        } finally {
            pool.shutdown();
        }
    }

    // --- without numpy ------------------------------------------------------

    @Test
    void withoutNumpyAnArrayArgumentSaysSoAndEverythingElseWorks() throws Exception {
        if (!numpyPresent) {
            PythonArrayMain.withoutNumpy();
            return;
        }
        try (ChildJvm child = ChildJvm.start(PythonArrayMain.class, List.of(), "without-numpy", Map.of(), 120)) {
            ChildJvm.Result result = child.finishCleanly();
            assertTrue(result.stdout.contains("done"), result::describe);
        }
    }

    @Test
    void nullsAndAccessorsBehave() {
        assertThrows(NullPointerException.class, () -> PythonArray.of((double[]) null));
        assertThrows(NullPointerException.class, () -> PythonArray.shared((DoubleBuffer) null));
        PythonArray array = PythonArray.of(new int[] {1, 2, 3, 4}, 2, 2);
        assertEquals("PythonArray(int32, [2, 2])", array.toString());
        assertEquals(4, array.size());
        assertFalse(array.isShared());
        assertNull(array.buffer());
        assertArrayEquals(new long[] {1, 2, 3, 4}, array.longs());
        assertArrayEquals(new double[] {1, 2, 3, 4}, array.doubles());
        assertThrows(IllegalStateException.class, array::shorts);
        assertArrayEquals(new double[][] {{1, 2}, {3, 4}}, array.doubleRows());
        assertThrows(IllegalStateException.class, () -> PythonArray.of(new double[] {1.5}).longs());
        assertTrue(PythonArray.shared(doubles(2)).isShared());
    }
}
