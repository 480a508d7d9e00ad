package ulvo.kez.python;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.util.Iterator;
import java.util.Map;
import java.util.NoSuchElementException;
import java.util.Objects;

/**
 * A handle to a Python object of the interpreter this process embeds: its
 * attributes, its methods, calling it, its text and length, and iterating
 * it. A handle comes from {@link PythonModule#importModule}, from a call that
 * asks for its result as a handle ({@link #callForHandle},
 * {@link #invokeForHandle}, {@link #getAttributeHandle}), from iterating with
 * {@link #handles()}, or from a {@link PythonNamespace}.
 *
 * <p>Values cross by the README's tables: arguments, keyword arguments and
 * attribute values become Python objects (a handle passed as an argument
 * reaches Python as the same object), and results come back converted, or as
 * a {@link ConversionException} that names the Python type when they have no
 * Java form; ask for a handle instead to keep such a result.
 *
 * <p>A handle keeps its object alive until {@link #close()}. One that is
 * never closed is released after the garbage collector has found it
 * unreachable: its reference is handed to the library, which drops it under
 * the interpreter lock at the next call of the API, so that no thread of the
 * collector ever waits for the lock. A handle used after {@link #close()},
 * or from before a restart of the interpreter, throws
 * {@link IllegalStateException}. Handles may be shared between threads; each
 * call takes the interpreter lock for its length.
 */
public class PythonObject implements AutoCloseable, Iterable<Object> {
    private static final Cleaner CLEANER = Cleaner.create();

    /**
     * The object's address and the number of the interpreter that made it,
     * written by the natives under the interpreter lock; 0 once released.
     * The cleaner's action holds this, never the handle.
     */
    static final class State implements Runnable {
        volatile long pointer;
        volatile long generation;

        @Override
        public void run() {
            long object = pointer;
            if (object != 0) {
                pointer = 0;
                dropLater(object, generation);
            }
        }
    }

    final State state;
    private final Cleaner.Cleanable cleanable;
    // The handle this one is a view of (withTimeout), kept reachable by it.
    private final PythonObject viewed;
    // How long each call made through this handle may run,
    // Interrupts.NO_DEADLINE for no limit; zero: none may.
    final long timeoutNanos;

    /** A handle of the object that the natives wrote into {@code state}. */
    PythonObject(State state) {
        this.state = state;
        this.cleanable = CLEANER.register(this, state);
        this.viewed = null;
        this.timeoutNanos = Interrupts.NO_DEADLINE;
    }

    /** A view of {@code viewed} (not itself a view) whose calls have {@code timeoutNanos}. */
    PythonObject(PythonObject viewed, long timeoutNanos) {
        this.state = viewed.state;
        this.cleanable = viewed.cleanable;
        this.viewed = viewed;
        this.timeoutNanos = timeoutNanos;
    }

    /**
     * A view of this handle whose every call (method calls, attributes, text,
     * iteration) is interrupted when it has run for {@code timeout}: its
     * Python code then meets {@code kezpy.Interrupted} and the call throws
     * {@link PythonInterruptedException}. A timeout of zero or less has
     * passed already, as in {@code Future.get(0, unit)}: every call of the
     * view throws {@link PythonInterruptedException} (reason
     * {@code DEADLINE}) at once, without running. A view of a view has the
     * new timeout in place of the old one. The view shares the object:
     * closing either closes both.
     *
     * @param timeout how long each call may run, from its start
     * @return the view
     */
    public PythonObject withTimeout(java.time.Duration timeout) {
        return new PythonObject(viewed(), timeoutNanos(timeout));
    }

    /** The handle that views are made of: this one, or the one this is a view of. */
    PythonObject viewed() {
        return viewed != null ? viewed : this;
    }

    /** A view's timeout: 0 for one of zero or less (passed at once), saturated when huge. */
    static long timeoutNanos(java.time.Duration timeout) {
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative() || timeout.isZero()) return 0;
        try {
            return timeout.toNanos();
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE / 2;
        }
    }

    // Made by the natives, for a result or attribute asked for as a handle.
    private static PythonObject wrap(long pointer, long generation) {
        State state = new State();
        state.pointer = pointer;
        state.generation = generation;
        return new PythonObject(state);
    }

    /**
     * Calls the object's attribute {@code name} (a method, or a function of
     * a module) with positional arguments.
     *
     * @param name the attribute to call
     * @param arguments the positional arguments, each converted to Python
     * @return the result's Java form; null for None
     * @throws PythonException when the attribute is missing or the call raises
     * @throws IllegalArgumentException when an argument has no Python form
     * @throws ConversionException when the result has no Java form
     * @throws IllegalStateException when the handle is closed, or its
     *     interpreter has stopped
     */
    public Object call(String name, Object... arguments) {
        Objects.requireNonNull(name, "name");
        return run(name, positional(arguments), null, false);
    }

    /**
     * As {@link #call(String, Object...)}, with keyword arguments.
     *
     * @param name the attribute to call
     * @param keywords the keyword arguments by name (null for none)
     * @param arguments the positional arguments
     * @return the result's Java form; null for None
     */
    public Object callWithKeywords(String name, Map<String, ?> keywords, Object... arguments) {
        Objects.requireNonNull(name, "name");
        return run(name, positional(arguments), keywords, false);
    }

    /**
     * As {@link #callWithKeywords}, with the result as a handle, whatever its
     * type.
     *
     * @param name the attribute to call
     * @param keywords the keyword arguments by name (null for none)
     * @param arguments the positional arguments
     * @return a handle of the result (of None too)
     */
    public PythonObject callForHandle(String name, Map<String, ?> keywords, Object... arguments) {
        Objects.requireNonNull(name, "name");
        return (PythonObject) run(name, positional(arguments), keywords, true);
    }

    /**
     * Calls the object itself: {@code object(*arguments)}.
     *
     * @param arguments the positional arguments
     * @return the result's Java form; null for None
     */
    public Object invoke(Object... arguments) {
        return run(null, positional(arguments), null, false);
    }

    /**
     * Calls the object itself with keyword arguments.
     *
     * @param keywords the keyword arguments by name (null for none)
     * @param arguments the positional arguments
     * @return the result's Java form; null for None
     */
    public Object invokeWithKeywords(Map<String, ?> keywords, Object... arguments) {
        return run(null, positional(arguments), keywords, false);
    }

    /**
     * Calls the object itself, with the result as a handle.
     *
     * @param keywords the keyword arguments by name (null for none)
     * @param arguments the positional arguments
     * @return a handle of the result
     */
    public PythonObject invokeForHandle(Map<String, ?> keywords, Object... arguments) {
        return (PythonObject) run(null, positional(arguments), keywords, true);
    }

    /**
     * The attribute {@code name}, converted.
     *
     * @param name the attribute's name
     * @return its Java form; null for None
     * @throws PythonException when there is no such attribute
     */
    public Object getAttribute(String name) {
        Objects.requireNonNull(name, "name");
        return attribute(name, false);
    }

    /**
     * The attribute {@code name} as a handle.
     *
     * @param name the attribute's name
     * @return a handle of its value
     */
    public PythonObject getAttributeHandle(String name) {
        Objects.requireNonNull(name, "name");
        return (PythonObject) attribute(name, true);
    }

    /**
     * Sets the attribute {@code name} to {@code value} converted to Python.
     *
     * @param name the attribute's name
     * @param value its new value
     */
    public void setAttribute(String name, Object value) {
        Objects.requireNonNull(name, "name");
        simple(OP_SET_ATTRIBUTE, name, value);
    }

    /**
     * Whether the object has the attribute {@code name} ({@code hasattr}).
     *
     * @param name the attribute's name
     * @return true when it has
     */
    public boolean hasAttribute(String name) {
        Objects.requireNonNull(name, "name");
        return Boolean.TRUE.equals(simple(OP_HAS_ATTRIBUTE, name));
    }

    /**
     * {@code str()} of the object.
     *
     * @return its text
     */
    public String str() {
        return (String) simple(OP_STR, null);
    }

    /**
     * {@code repr()} of the object.
     *
     * @return its representation
     */
    public String repr() {
        return (String) simple(OP_REPR, null);
    }

    /**
     * {@code len()} of the object.
     *
     * @return its length
     * @throws PythonException when it has none
     */
    public long length() {
        return (Long) simple(OP_LENGTH, null);
    }

    /**
     * The object's own Java form, by the table of results.
     *
     * @return its Java form; null for None
     * @throws ConversionException when it has none
     */
    public Object toJava() {
        return simple(OP_TO_JAVA, null);
    }

    /**
     * Copies the elements of this handle's numpy array, in C order, into
     * {@code target}, from its start (a buffer's position, which stays
     * where it is): one copy, with no Java array made on the way. The
     * target's element type is the one that the array's dtype has as a
     * result (see {@link PythonArray}): a {@code double[]} or
     * {@code DoubleBuffer} for float64, a {@code short[]} or
     * {@code ShortBuffer} for int16 and uint8, and so on; a
     * {@code ByteBuffer} takes the elements of any dtype as their own bytes.
     * A buffer gets them in its byte order, between its position and its
     * limit. The target may be memory that the array itself views (a shared
     * buffer and a reversed view of it, say): every element is read before
     * the first is written.
     *
     * @param target a primitive array, or a direct buffer that is not
     *     read-only
     * @return the number of elements written
     * @throws IllegalArgumentException when the object is not a numpy array,
     *     the target's type does not match its dtype, or the target has not
     *     room for every element (a buffer's {@code remaining()})
     * @throws IllegalStateException when the buffer's memory belongs to a
     *     {@code java.lang.foreign} arena that has been closed
     * @throws ConversionException when the dtype has no Java form, and for a
     *     masked array ({@code numpy.ma}), whose mask would be lost
     */
    public int copyInto(Object target) {
        PythonArray destination = PythonArray.destination(target);
        return ((Long) simple(OP_COPY_INTO, null, destination)).intValue();
    }

    /**
     * Iterates the object ({@code iter()}: a list, a dict's keys, a
     * generator...), each item converted; an item without a Java form throws
     * {@link ConversionException} from {@code next()}.
     */
    @Override
    public Iterator<Object> iterator() {
        return new Items<>(iterate(), false);
    }

    /**
     * Iterates the object with each item as a handle.
     *
     * @return an iterator of handles, each to be closed by the caller
     */
    public Iterator<PythonObject> handles() {
        return new Items<>(iterate(), true);
    }

    /** Releases the object; later uses throw. Closing again does nothing. */
    @Override
    public void close() {
        try {
            ThreadStates.requireLibrary();
            release(state, ThreadStates.keeps());
        } finally {
            cleanable.clean();
            Reference.reachabilityFence(this);
        }
    }

    @Override
    public String toString() {
        if (state.pointer == 0) return "PythonObject[closed]";
        try {
            return "PythonObject[" + repr() + "]";
        } catch (RuntimeException e) {
            return "PythonObject[" + e.getMessage() + "]";
        }
    }

    private static final int OP_GET_ATTRIBUTE = 0;
    private static final int OP_GET_ATTRIBUTE_HANDLE = 1;
    private static final int OP_SET_ATTRIBUTE = 2;
    private static final int OP_HAS_ATTRIBUTE = 3;
    private static final int OP_STR = 4;
    private static final int OP_REPR = 5;
    private static final int OP_LENGTH = 6;
    private static final int OP_TO_JAVA = 7;
    private static final int OP_ITERATE = 8;
    private static final int OP_COPY_INTO = 9;

    static Object[] positional(Object[] arguments) {
        // call(f, null) gives a null array: one None argument was meant.
        return arguments != null ? arguments : new Object[] {null};
    }

    private Object run(String name, Object[] arguments, Map<String, ?> keywords, boolean asHandle) {
        ThreadStates.requireLibrary();
        // Read before the call begins: an argument's own code may block, and
        // a virtual thread then move to another carrier.
        Object[] positional = Values.stageEach(arguments, 0, 1);
        Object[] keywordPairs = Values.stageEach(pairs(keywords), 1, 2);
        Interrupts.Call call = Interrupts.begin(timeoutNanos);
        try {
            return Values.finish(call(state, ThreadStates.keeps(), name, positional, keywordPairs, asHandle));
        } catch (RuntimeException e) {
            throw call.ended(e);
        } finally {
            call.ended();
            Reference.reachabilityFence(this);
        }
    }

    // The keyword arguments as names and values in turn: walked here, where
    // a map's iteration costs nothing, rather than through JNI.
    static Object[] pairs(Map<String, ?> keywords) {
        if (keywords == null) return null;
        Object[] pairs = new Object[2 * keywords.size()];
        int i = 0;
        for (Map.Entry<String, ?> entry : keywords.entrySet()) {
            Object name = entry.getKey();
            if (!(name instanceof String)) {
                throw new IllegalArgumentException("the keyword arguments' names must be Strings, not "
                        + (name == null ? "null" : name.getClass().getName()));
            }
            if (i == pairs.length) pairs = java.util.Arrays.copyOf(pairs, 2 * pairs.length + 2);
            pairs[i++] = name;
            pairs[i++] = entry.getValue();
        }
        return i == pairs.length ? pairs : java.util.Arrays.copyOf(pairs, i);
    }

    private Object attribute(String name, boolean asHandle) {
        return simple(asHandle ? OP_GET_ATTRIBUTE_HANDLE : OP_GET_ATTRIBUTE, name);
    }

    private Object simple(int operation, String name) {
        return simple(operation, name, null);
    }

    private Object simple(int operation, String name, Object value) {
        ThreadStates.requireLibrary();
        Object argument = operation == OP_SET_ATTRIBUTE ? Values.stage(value) : value;
        Interrupts.Call call = Interrupts.begin(timeoutNanos);
        try {
            return Values.finish(operate(state, ThreadStates.keeps(), operation, name, argument));
        } catch (RuntimeException e) {
            throw call.ended(e);
        } finally {
            call.ended();
            Reference.reachabilityFence(this);
        }
    }

    private PythonObject iterate() {
        PythonObject iterator = (PythonObject) simple(OP_ITERATE, null);
        return timeoutNanos != Interrupts.NO_DEADLINE ? new PythonObject(iterator, timeoutNanos) : iterator;
    }

    /** Items of a Python iterator, read one ahead; the iterator is released at its end. */
    private static final class Items<T> implements Iterator<T> {
        private static final Object END = new Object();
        private final PythonObject iterator;
        private final boolean asHandles;
        private Object next;
        private boolean fetched;

        Items(PythonObject iterator, boolean asHandles) {
            this.iterator = iterator;
            this.asHandles = asHandles;
        }

        @Override
        public boolean hasNext() {
            if (!fetched) {
                ThreadStates.requireLibrary();
                Interrupts.Call call = Interrupts.begin(iterator.timeoutNanos);
                try {
                    next = Values.finish(nextItem(iterator.state, ThreadStates.keeps(), asHandles, END));
                } catch (RuntimeException e) {
                    throw call.ended(e);
                } finally {
                    call.ended();
                    Reference.reachabilityFence(iterator);
                }
                fetched = true;
                if (next == END) iterator.close();
            }
            return next != END;
        }

        @Override
        @SuppressWarnings("unchecked")
        public T next() {
            if (!hasNext()) throw new NoSuchElementException();
            fetched = false;
            Object item = next;
            next = null;
            return (T) item;
        }
    }

    // The natives (src/api/python_object.cpp). `keep`: whether the calling
    // thread keeps its Python thread state (see ThreadStates).
    private static native Object call(State state, boolean keep, String name, Object[] arguments,
            Object[] keywordPairs, boolean asHandle);

    private static native Object operate(State state, boolean keep, int operation, String name, Object value);

    private static native Object nextItem(State state, boolean keep, boolean asHandle, Object end);

    static native void release(State state, boolean keep);

    // Hands a forgotten handle's reference to the library, which drops it
    // under the lock at the next call: never waits for the lock.
    private static native void dropLater(long pointer, long generation);
}
