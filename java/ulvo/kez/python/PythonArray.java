package ulvo.kez.python;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.Buffer;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.nio.LongBuffer;
import java.nio.ShortBuffer;
import java.util.Arrays;
import java.util.Objects;

/**
 * An n-dimensional array of numbers, the Java side of a numpy {@code ndarray}.
 *
 * <p>As an argument (of a call, a keyword argument, an attribute or a name
 * set in a namespace) it becomes a numpy array in C order:
 * <ul>
 *   <li>{@link #of(double[], int...)} and its siblings, and
 *       {@link #of(double[][])} / {@link #of(int[][])}: the elements are
 *       copied once, into a new ndarray, at each call that passes the
 *       value. The dtype follows the Java type: {@code double} float64,
 *       {@code float} float32, {@code long} int64, {@code int} int32,
 *       {@code short} int16, {@code byte} int8, {@code boolean} bool.</li>
 *   <li>{@link #shared(DoubleBuffer, int...)} and its siblings: an ndarray
 *       over the direct buffer's own memory, with no copy. Writes on either
 *       side are seen by the other. The array is read-only when the buffer
 *       is, and its byte order is the buffer's {@code order()}.
 *       The ndarray (and every view, slice or reshape of it) holds a global
 *       reference to the buffer, deleted when the last of them is freed, so
 *       that the memory stays valid for as long as Python can reach it,
 *       whatever becomes of the Java references. That holds for the memory
 *       of {@code ByteBuffer.allocateDirect} and of the
 *       {@code java.lang.foreign} arenas {@code Arena.ofAuto()} and
 *       {@code Arena.global()}; a buffer of an arena that {@code close()}
 *       frees ({@code Arena.ofShared()}, {@code ofConfined()} and arenas
 *       that hand out their memory) is refused. Memory that the JVM does not
 *       own, and cannot tell apart from memory that lives with its buffer,
 *       must outlive Python's arrays by its maker's care: a buffer made by
 *       native code with {@code NewDirectByteBuffer}, or over a segment of
 *       {@code MemorySegment.ofAddress} given a size by
 *       {@code reinterpret}.</li>
 * </ul>
 *
 * <p>As a result, an ndarray of a bool, integer or floating dtype, of any
 * number of dimensions, contiguous or not, in either byte order, becomes a
 * {@code PythonArray} that holds a copy of its elements in C order and native
 * byte order, in the Java array of its dtype (see {@link #dtype()}): one copy,
 * and the accessors such as {@link #doubles()} return that array itself.
 * Unsigned dtypes widen (uint8 to {@code short}, uint16 to {@code int},
 * uint32 to {@code long}); uint64 keeps its 64 bits in a {@code long}, read
 * as unsigned ({@link Long#toUnsignedString(long)}); float16 widens to
 * {@code float} bit for bit (a NaN keeps its payload). Object, string,
 * complex, datetime and structured arrays, and long doubles, give a
 * {@link ConversionException} naming the dtype; so does a masked array
 * ({@code numpy.ma.MaskedArray}), whose mask would be lost. Other
 * subclasses of {@code ndarray} give their elements.
 * numpy's scalars become the boxes of the same table: an integer scalar a
 * {@code Long} (a {@code BigInteger} beyond it), a floating one a
 * {@code Double}, a {@code numpy.bool_} a {@code Boolean}.
 * {@link PythonObject#copyInto(Object)} writes a kept array into a direct
 * buffer or an array of the caller's instead.
 *
 * <p>numpy is found at run time: the library is built without it, and an
 * array argument imports it in the embedded interpreter. Where numpy cannot
 * be imported, passing an array throws {@link IllegalStateException} that
 * says so; everything else works without it. A failed import is not tried
 * again while that interpreter runs, and after a shut-down and a new
 * start-up numpy is not imported at all (it initialises once per process):
 * array arguments throw the same exception at once.
 *
 * <p>A {@code PythonArray} made from Java data holds that data, not a copy:
 * what the Java code writes into it before a call is what Python gets.
 * Instances are otherwise immutable and may be shared between threads.
 */
public final class PythonArray {
    // The element types, numbered as the natives (src/api/arrays.cpp) number
    // them; the first seven are the Java types' own.
    static final int FLOAT64 = 0, FLOAT32 = 1, INT64 = 2, INT32 = 3, INT16 = 4, INT8 = 5, BOOL = 6;
    static final int UINT8 = 7, UINT16 = 8, UINT32 = 9, UINT64 = 10, FLOAT16 = 11;
    private static final String[] NAMES = {
        "float64", "float32", "int64", "int32", "int16", "int8", "bool",
        "uint8", "uint16", "uint32", "uint64", "float16",
    };
    // A destination only: a ByteBuffer takes any dtype's elements as bytes.
    static final int BYTES = 12;
    private static final int[] SIZES = {8, 4, 8, 4, 2, 1, 1, 1, 2, 4, 8, 2, 1};
    // numpy's limit on dimensions (numpy 1.x; 2.x allows more).
    private static final int MAX_DIMENSIONS = 32;

    // Read by the natives.
    final int dtype;
    final int[] shape;
    // A primitive array (the elements in C order), a double[][] or int[][]
    // (rows), or a direct buffer.
    final Object data;
    // For a shared buffer: where the elements start, in bytes from its
    // address; whether it is big-endian and read-only.
    final long byteOffset;
    final boolean bigEndian;
    final boolean readOnly;

    private PythonArray(int dtype, int[] shape, Object data, long byteOffset, boolean bigEndian,
                        boolean readOnly) {
        this.dtype = dtype;
        this.shape = shape;
        this.data = data;
        this.byteOffset = byteOffset;
        this.bigEndian = bigEndian;
        this.readOnly = readOnly;
    }

    // Made by the natives for an ndarray result: `data` is the Java array of
    // the dtype, its elements in C order.
    private static PythonArray result(int dtype, int[] shape, Object data) {
        return new PythonArray(dtype, shape, data, 0, false, false);
    }

    private static PythonArray copied(int dtype, Object data, int length, int[] shape) {
        Objects.requireNonNull(data, "data");
        int[] checked = shapeOf(shape, length);
        long size = sizeOf(checked);
        if (size != length) {
            throw new IllegalArgumentException("the shape " + Arrays.toString(checked) + " holds " + size
                    + " elements, the array has " + length);
        }
        return new PythonArray(dtype, checked, data, 0, false, false);
    }

    // The shape given, or the data's length as one dimension when none is.
    private static int[] shapeOf(int[] shape, int length) {
        if (shape == null || shape.length == 0) return new int[] {length};
        return checkedShape(shape);
    }

    private static int[] checkedShape(int[] shape) {
        Objects.requireNonNull(shape, "shape");
        if (shape.length > MAX_DIMENSIONS) {
            throw new IllegalArgumentException("a shape of " + shape.length + " dimensions; at most "
                    + MAX_DIMENSIONS);
        }
        for (int extent : shape) {
            if (extent < 0) throw new IllegalArgumentException("a negative extent in the shape " + Arrays.toString(shape));
        }
        return shape.clone();
    }

    // The number of elements of `shape`; Long.MAX_VALUE when it overflows.
    private static long sizeOf(int[] shape) {
        long size = 1;
        for (int extent : shape) {
            try {
                size = Math.multiplyExact(size, (long) extent);
            } catch (ArithmeticException e) {
                return Long.MAX_VALUE;
            }
        }
        return size;
    }

    /**
     * A float64 array of {@code data}, copied at each call that passes it.
     *
     * @param data the elements in C order (row after row)
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     * @throws IllegalArgumentException when the shape does not hold exactly
     *     {@code data.length} elements, has a negative extent or more than
     *     32 dimensions
     */
    public static PythonArray of(double[] data, int... shape) {
        return copied(FLOAT64, data, data == null ? 0 : data.length, shape);
    }

    /**
     * A float32 array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(float[] data, int... shape) {
        return copied(FLOAT32, data, data == null ? 0 : data.length, shape);
    }

    /**
     * An int64 array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(long[] data, int... shape) {
        return copied(INT64, data, data == null ? 0 : data.length, shape);
    }

    /**
     * An int32 array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(int[] data, int... shape) {
        return copied(INT32, data, data == null ? 0 : data.length, shape);
    }

    /**
     * An int16 array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(short[] data, int... shape) {
        return copied(INT16, data, data == null ? 0 : data.length, shape);
    }

    /**
     * An int8 array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(byte[] data, int... shape) {
        return copied(INT8, data, data == null ? 0 : data.length, shape);
    }

    /**
     * A bool array of {@code data}; as {@link #of(double[], int...)}.
     *
     * @param data the elements in C order
     * @param shape the extents; none for one dimension of {@code data.length}
     * @return the array
     */
    public static PythonArray of(boolean[] data, int... shape) {
        return copied(BOOL, data, data == null ? 0 : data.length, shape);
    }

    /**
     * A 2-D float64 array of {@code rows}, copied at each call that passes
     * it (without this, a {@code double[][]} argument is a list of lists).
     *
     * @param rows the rows, all of one length, none null
     * @return an array of shape {@code [rows.length, rows[0].length]} (0 by
     *     0 for no rows)
     * @throws IllegalArgumentException when a row is null or the rows'
     *     lengths differ; a call checks the rows again when it copies them
     */
    public static PythonArray of(double[][] rows) {
        return new PythonArray(FLOAT64, rowsShape(rows), rows, 0, false, false);
    }

    /**
     * A 2-D int32 array of {@code rows}; as {@link #of(double[][])}.
     *
     * @param rows the rows, all of one length, none null
     * @return the array
     */
    public static PythonArray of(int[][] rows) {
        return new PythonArray(INT32, rowsShape(rows), rows, 0, false, false);
    }

    private static int[] rowsShape(Object[] rows) {
        Objects.requireNonNull(rows, "rows");
        int columns = -1;
        for (int i = 0; i < rows.length; i++) {
            Object row = rows[i];
            if (row == null) throw new IllegalArgumentException("row " + i + " is null");
            int length = java.lang.reflect.Array.getLength(row);
            if (columns < 0) {
                columns = length;
            } else if (length != columns) {
                throw new IllegalArgumentException("row " + i + " has " + length + " elements, row 0 has " + columns);
            }
        }
        return new int[] {rows.length, Math.max(columns, 0)};
    }

    /**
     * A float64 array over the direct buffer's memory, with no copy: from the
     * buffer's position, {@code shape}'s number of elements.
     *
     * @param buffer a direct buffer
     * @param shape the extents; none for one dimension of the buffer's
     *     remaining elements
     * @return the array
     * @throws IllegalArgumentException when the buffer is not direct, its
     *     memory belongs to an arena that {@code close()} frees, or the
     *     shape needs more than its remaining elements, has a negative extent
     *     or more than 32 dimensions
     */
    public static PythonArray shared(DoubleBuffer buffer, int... shape) {
        return sharedOf(FLOAT64, buffer, shape, buffer == null ? null : buffer.order());
    }

    /**
     * A float32 array over a direct buffer's memory; as
     * {@link #shared(DoubleBuffer, int...)}.
     *
     * @param buffer a direct buffer
     * @param shape the extents; none for the buffer's remaining elements
     * @return the array
     */
    public static PythonArray shared(FloatBuffer buffer, int... shape) {
        return sharedOf(FLOAT32, buffer, shape, buffer == null ? null : buffer.order());
    }

    /**
     * An int64 array over a direct buffer's memory; as
     * {@link #shared(DoubleBuffer, int...)}.
     *
     * @param buffer a direct buffer
     * @param shape the extents; none for the buffer's remaining elements
     * @return the array
     */
    public static PythonArray shared(LongBuffer buffer, int... shape) {
        return sharedOf(INT64, buffer, shape, buffer == null ? null : buffer.order());
    }

    /**
     * An int32 array over a direct buffer's memory; as
     * {@link #shared(DoubleBuffer, int...)}.
     *
     * @param buffer a direct buffer
     * @param shape the extents; none for the buffer's remaining elements
     * @return the array
     */
    public static PythonArray shared(IntBuffer buffer, int... shape) {
        return sharedOf(INT32, buffer, shape, buffer == null ? null : buffer.order());
    }

    /**
     * An int16 array over a direct buffer's memory; as
     * {@link #shared(DoubleBuffer, int...)}.
     *
     * @param buffer a direct buffer
     * @param shape the extents; none for the buffer's remaining elements
     * @return the array
     */
    public static PythonArray shared(ShortBuffer buffer, int... shape) {
        return sharedOf(INT16, buffer, shape, buffer == null ? null : buffer.order());
    }

    /**
     * An array of {@code dtype} over a direct byte buffer's memory, with no
     * copy, in the buffer's byte order: from its position, {@code shape}'s
     * number of elements of the dtype's size. The start need not be aligned.
     *
     * @param buffer a direct buffer
     * @param dtype one of float64, float32, float16, int64, int32, int16,
     *     int8, uint64, uint32, uint16, uint8 and bool
     * @param shape the extents; none for one dimension of as many elements as
     *     the remaining bytes hold
     * @return the array
     * @throws IllegalArgumentException as {@link #shared(DoubleBuffer, int...)},
     *     and for a dtype outside the list
     */
    public static PythonArray shared(ByteBuffer buffer, String dtype, int... shape) {
        Objects.requireNonNull(dtype, "dtype");
        int code = Arrays.asList(NAMES).indexOf(dtype);
        if (code < 0) throw new IllegalArgumentException("no dtype " + dtype + "; one of " + Arrays.toString(NAMES));
        return sharedOf(code, buffer, shape, buffer == null ? null : buffer.order());
    }

    private static PythonArray sharedOf(int dtype, Buffer buffer, int[] shape, ByteOrder order) {
        Objects.requireNonNull(buffer, "buffer");
        if (!buffer.isDirect()) {
            throw new IllegalArgumentException("the buffer is not direct: only a direct buffer's memory can be shared");
        }
        if (Arenas.closeable(buffer)) {
            throw new IllegalArgumentException("the buffer's memory belongs to an arena that can be closed (such as "
                    + "Arena.ofShared() or Arena.ofConfined()), which would free it while Python still reaches it: "
                    + "share a buffer of ByteBuffer.allocateDirect, Arena.ofAuto() or Arena.global(), or pass a copy");
        }
        // A ByteBuffer counts bytes; the others count their own elements.
        int unit = buffer instanceof ByteBuffer ? 1 : SIZES[dtype];
        long remainingBytes = (long) buffer.remaining() * unit;
        int[] checked = shape == null || shape.length == 0
                ? new int[] {(int) (remainingBytes / SIZES[dtype])}
                : checkedShape(shape);
        long size = sizeOf(checked);
        if (size > remainingBytes / SIZES[dtype]) {
            throw new IllegalArgumentException("the shape " + Arrays.toString(checked) + " needs " + size + " elements of "
                    + SIZES[dtype] + " bytes; the buffer has " + remainingBytes + " bytes from its position");
        }
        return new PythonArray(dtype, checked, buffer, (long) buffer.position() * unit,
                order == ByteOrder.BIG_ENDIAN, buffer.isReadOnly());
    }

    /**
     * The same elements with another shape, exactly as given: an empty shape
     * makes a 0-dimensional array of one element. A shared array stays
     * shared; an array of rows becomes one of its elements, copied.
     *
     * @param shape the extents
     * @return the array
     * @throws IllegalArgumentException when the shape does not hold as many
     *     elements as this array, has a negative extent or more than 32
     *     dimensions
     */
    public PythonArray reshaped(int... shape) {
        int[] checked = checkedShape(shape == null ? new int[0] : shape);
        if (sizeOf(checked) != size()) {
            throw new IllegalArgumentException("the shape " + Arrays.toString(checked) + " holds " + sizeOf(checked)
                    + " elements, the array has " + size());
        }
        Object elements = data;
        if (data instanceof double[][]) elements = doubles();
        else if (data instanceof int[][]) elements = ints();
        return new PythonArray(dtype, checked, elements, byteOffset, bigEndian, readOnly);
    }

    // The memory that PythonObject.copyInto writes into, described as an
    // array of one dimension of the target's room.
    static PythonArray destination(Object target) {
        Objects.requireNonNull(target, "target");
        if (target instanceof Buffer) {
            Buffer buffer = (Buffer) target;
            if (!buffer.isDirect()) throw new IllegalArgumentException("the buffer is not direct");
            if (buffer.isReadOnly()) throw new java.nio.ReadOnlyBufferException();
            if (Arenas.closed(buffer)) throw new IllegalStateException("the buffer's arena is closed: its memory is freed");
            int dtype;
            ByteOrder order;
            if (buffer instanceof ByteBuffer) { dtype = BYTES; order = ((ByteBuffer) buffer).order(); }
            else if (buffer instanceof DoubleBuffer) { dtype = FLOAT64; order = ((DoubleBuffer) buffer).order(); }
            else if (buffer instanceof FloatBuffer) { dtype = FLOAT32; order = ((FloatBuffer) buffer).order(); }
            else if (buffer instanceof LongBuffer) { dtype = INT64; order = ((LongBuffer) buffer).order(); }
            else if (buffer instanceof IntBuffer) { dtype = INT32; order = ((IntBuffer) buffer).order(); }
            else if (buffer instanceof ShortBuffer) { dtype = INT16; order = ((ShortBuffer) buffer).order(); }
            else throw new IllegalArgumentException("no numpy array goes into a " + buffer.getClass().getName());
            return new PythonArray(dtype, new int[] {buffer.remaining()}, buffer,
                    (long) buffer.position() * SIZES[dtype], order == ByteOrder.BIG_ENDIAN, false);
        }
        int dtype;
        if (target instanceof double[]) dtype = FLOAT64;
        else if (target instanceof float[]) dtype = FLOAT32;
        else if (target instanceof long[]) dtype = INT64;
        else if (target instanceof int[]) dtype = INT32;
        else if (target instanceof short[]) dtype = INT16;
        else if (target instanceof byte[]) dtype = INT8;
        else if (target instanceof boolean[]) dtype = BOOL;
        else throw new IllegalArgumentException("no numpy array goes into a " + target.getClass().getName());
        return new PythonArray(dtype, new int[] {java.lang.reflect.Array.getLength(target)}, target, 0, false, false);
    }

    /**
     * The numpy name of the element type: float64, float32, float16, int64,
     * int32, int16, int8, uint64, uint32, uint16, uint8 or bool.
     *
     * @return the dtype's name
     */
    public String dtype() {
        return NAMES[dtype];
    }

    /**
     * The extents.
     *
     * @return the extents, a copy; empty for a 0-dimensional array
     */
    public int[] shape() {
        return shape.clone();
    }

    /**
     * The number of elements.
     *
     * @return the product of the extents
     */
    public long size() {
        return sizeOf(shape);
    }

    /**
     * Whether the array is a direct buffer's memory, shared with Python.
     *
     * @return whether it is shared
     */
    public boolean isShared() {
        return data instanceof Buffer;
    }

    /**
     * The shared buffer.
     *
     * @return the buffer; null for an array that holds its elements
     */
    public Buffer buffer() {
        return data instanceof Buffer ? (Buffer) data : null;
    }

    /**
     * The elements in C order as a {@code double[]}: the array this one holds
     * when it holds one (no copy: writing into it changes this array), else
     * a copy of its elements, widened where the dtype is narrower.
     *
     * @return the elements
     * @throws IllegalStateException when the dtype does not widen to double
     *     without loss (int64, uint64)
     */
    public double[] doubles() {
        if (data instanceof double[]) return (double[]) data;
        if (data instanceof double[][]) {
            double[] out = new double[checkedLength()];
            double[][] rows = (double[][]) data;
            for (int i = 0; i < rows.length; i++) System.arraycopy(rows[i], 0, out, i * shape[1], shape[1]);
            return out;
        }
        if (dtype == INT64 || dtype == UINT64) throw lossy("double[]");
        double[] out = new double[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).doubleValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code float[]}, for the float32 and float16 dtypes and narrower integers.
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public float[] floats() {
        if (data instanceof float[]) return (float[]) data;
        if (dtype != INT16 && dtype != INT8 && dtype != UINT8 && dtype != BOOL && dtype != FLOAT32 && dtype != FLOAT16) {
            throw lossy("float[]");
        }
        float[] out = new float[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).floatValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code long[]}, for every integer dtype and bool (uint64 as its bits).
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public long[] longs() {
        if (data instanceof long[]) return (long[]) data;
        if (isFloating()) throw lossy("long[]");
        long[] out = new long[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).longValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code int[]}, for int32 and narrower integer dtypes, uint16 and bool.
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public int[] ints() {
        if (data instanceof int[]) return (int[]) data;
        if (data instanceof int[][]) return flatInts((int[][]) data);
        if (isFloating() || SIZES[dtype] > 4 || dtype == UINT32) throw lossy("int[]");
        int[] out = new int[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).intValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code short[]}, for int16, int8, uint8 and bool.
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public short[] shorts() {
        if (data instanceof short[]) return (short[]) data;
        if (dtype != INT16 && dtype != INT8 && dtype != UINT8 && dtype != BOOL) throw lossy("short[]");
        short[] out = new short[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).shortValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code byte[]}, for int8 and bool.
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public byte[] bytes() {
        if (data instanceof byte[]) return (byte[]) data;
        if (dtype != INT8 && dtype != BOOL) throw lossy("byte[]");
        byte[] out = new byte[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).byteValue();
        return out;
    }

    /**
     * As {@link #doubles()}, as a {@code boolean[]}, for bool only.
     *
     * @return the elements
     * @throws IllegalStateException for another dtype
     */
    public boolean[] booleans() {
        if (data instanceof boolean[]) return (boolean[]) data;
        if (dtype != BOOL) throw lossy("boolean[]");
        boolean[] out = new boolean[checkedLength()];
        for (int i = 0; i < out.length; i++) out[i] = number(i).intValue() != 0;
        return out;
    }

    /**
     * The rows of a 2-D array as a {@code double[][]}: the rows this one
     * holds when it was made of them, else a copy.
     *
     * @return the rows
     * @throws IllegalStateException when the array is not 2-D, or its dtype
     *     does not widen to double
     */
    public double[][] doubleRows() {
        if (data instanceof double[][]) return (double[][]) data;
        if (shape.length != 2) throw new IllegalStateException("a " + shape.length + "-dimensional array has no rows");
        double[] flat = doubles();
        double[][] rows = new double[shape[0]][];
        for (int i = 0; i < shape[0]; i++) rows[i] = Arrays.copyOfRange(flat, i * shape[1], (i + 1) * shape[1]);
        return rows;
    }

    private boolean isFloating() {
        return dtype == FLOAT64 || dtype == FLOAT32 || dtype == FLOAT16;
    }

    private IllegalStateException lossy(String target) {
        return new IllegalStateException("a " + NAMES[dtype] + " array has no " + target + " form without loss");
    }

    private int checkedLength() {
        long size = size();
        if (size > Integer.MAX_VALUE - 8) throw new IllegalStateException("too many elements for a Java array: " + size);
        return (int) size;
    }

    private int[] flatInts(int[][] rows) {
        int[] out = new int[checkedLength()];
        for (int i = 0; i < rows.length; i++) System.arraycopy(rows[i], 0, out, i * shape[1], shape[1]);
        return out;
    }

    // The element `index` (C order) as a number, read from whatever this
    // array holds; unsigned types widened as their Java arrays hold them.
    private Number number(int index) {
        if (data instanceof Buffer) return bufferElement(index);
        if (data instanceof Object[]) {
            int columns = shape[1];
            Object row = ((Object[]) data)[index / columns];
            return row instanceof double[] ? (Number) ((double[]) row)[index % columns]
                    : (Number) ((int[]) row)[index % columns];
        }
        if (data instanceof boolean[]) return ((boolean[]) data)[index] ? 1 : 0;
        return (Number) java.lang.reflect.Array.get(data, index);
    }

    private Number bufferElement(int index) {
        ByteBuffer bytes;
        Buffer buffer = (Buffer) data;
        ByteOrder order = bigEndian ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN;
        long at = byteOffset + (long) index * SIZES[dtype];
        if (buffer instanceof ByteBuffer) {
            bytes = ((ByteBuffer) buffer).duplicate().order(order);
            switch (dtype) {
                case FLOAT64: return bytes.getDouble((int) at);
                case FLOAT32: return bytes.getFloat((int) at);
                case FLOAT16: return halfToFloat(bytes.getShort((int) at));
                case INT64: case UINT64: return bytes.getLong((int) at);
                case INT32: return bytes.getInt((int) at);
                case UINT32: return Integer.toUnsignedLong(bytes.getInt((int) at));
                case INT16: return bytes.getShort((int) at);
                case UINT16: return Short.toUnsignedInt(bytes.getShort((int) at));
                case UINT8: return Byte.toUnsignedInt(bytes.get((int) at));
                case BOOL: return bytes.get((int) at) != 0 ? 1 : 0;
                default: return bytes.get((int) at);
            }
        }
        int element = (int) (byteOffset / SIZES[dtype]) + index;
        if (buffer instanceof DoubleBuffer) return ((DoubleBuffer) buffer).get(element);
        if (buffer instanceof FloatBuffer) return ((FloatBuffer) buffer).get(element);
        if (buffer instanceof LongBuffer) return ((LongBuffer) buffer).get(element);
        if (buffer instanceof IntBuffer) return ((IntBuffer) buffer).get(element);
        return ((ShortBuffer) buffer).get(element);
    }

    // float16 to float bit by bit, as the natives' half_to_float widens a
    // result's elements: a NaN keeps its sign and payload (the fraction's
    // bits move to the top of float's), which arithmetic would not.
    private static float halfToFloat(short half) {
        int sign = (half & 0x8000) << 16, exponent = (half >>> 10) & 0x1f, fraction = half & 0x3ff;
        int bits;
        if (exponent == 0x1f) {
            bits = sign | 0x7f800000 | (fraction << 13);  // infinity, NaN
        } else if (exponent != 0) {
            bits = sign | ((exponent + 112) << 23) | (fraction << 13);
        } else if (fraction == 0) {
            bits = sign;  // +-0
        } else {
            // Subnormal: normalised.
            exponent = 113;
            while ((fraction & 0x400) == 0) {
                fraction <<= 1;
                exponent--;
            }
            bits = sign | (exponent << 23) | ((fraction & 0x3ff) << 13);
        }
        return Float.intBitsToFloat(bits);
    }

    /**
     * The arena that a direct buffer's memory belongs to, where the JDK has
     * java.lang.foreign (final from JDK 22), read by reflection so that the
     * class builds for older JDKs. A buffer of ByteBuffer.allocateDirect has
     * a scope of its own that its memory lives with, Arena.global()'s memory
     * is never freed, and Arena.ofAuto()'s lives while a buffer over it is
     * reachable (the global reference that Python's arrays hold keeps it so).
     * Any other scope is an arena's that close() frees: a confined or shared
     * arena's, the JDK's own, which a custom Arena delegates to.
     */
    private static final class Arenas {
        private static final MethodHandle SCOPE_OF_BUFFER;  // Buffer -> MemorySegment.Scope; null without them
        private static final MethodHandle IS_ALIVE;  // MemorySegment.Scope -> boolean

        static {
            MethodHandle scope = null, alive = null;
            try {
                Class<?> segment = Class.forName("java.lang.foreign.MemorySegment");
                Class<?> scopeClass = Class.forName("java.lang.foreign.MemorySegment$Scope");
                MethodHandles.Lookup lookup = MethodHandles.publicLookup();
                MethodHandle ofBuffer = lookup.findStatic(segment, "ofBuffer", MethodType.methodType(segment, Buffer.class));
                MethodHandle scopeOf = lookup.findVirtual(segment, "scope", MethodType.methodType(scopeClass));
                scope = MethodHandles.filterReturnValue(ofBuffer, scopeOf)
                        .asType(MethodType.methodType(Object.class, Buffer.class));
                alive = lookup.findVirtual(scopeClass, "isAlive", MethodType.methodType(boolean.class))
                        .asType(MethodType.methodType(boolean.class, Object.class));
            } catch (ReflectiveOperationException | RuntimeException e) {
                scope = null;  // no java.lang.foreign: no arenas either
                alive = null;
            }
            SCOPE_OF_BUFFER = scope;
            IS_ALIVE = alive;
        }

        private Arenas() {}

        private static Object scope(Buffer buffer) {
            if (SCOPE_OF_BUFFER == null) return null;
            try {
                return (Object) SCOPE_OF_BUFFER.invokeExact(buffer);
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new IllegalStateException(e);
            }
        }

        /** Whether closing an arena frees the direct buffer's memory. */
        static boolean closeable(Buffer buffer) {
            Object scope = scope(buffer);
            if (scope == null) return false;
            String name = scope.getClass().getName();
            // The JDK's scopes of memory that no close() frees.
            return !(name.equals("jdk.internal.foreign.GlobalSession") || name.startsWith("jdk.internal.foreign.GlobalSession$")
                    || name.equals("jdk.internal.foreign.ImplicitSession"));
        }

        /** Whether the direct buffer's memory has been freed by its arena's close(). */
        static boolean closed(Buffer buffer) {
            Object scope = scope(buffer);
            if (scope == null) return false;
            try {
                return !(boolean) IS_ALIVE.invokeExact(scope);
            } catch (RuntimeException | Error e) {
                throw e;
            } catch (Throwable e) {
                throw new IllegalStateException(e);
            }
        }
    }

    /**
     * The dtype and shape.
     *
     * @return e.g. {@code PythonArray(float64, [2, 3])}, with "shared" for a shared buffer
     */
    @Override
    public String toString() {
        return "PythonArray(" + NAMES[dtype] + ", " + Arrays.toString(shape) + (isShared() ? ", shared)" : ")");
    }
}
