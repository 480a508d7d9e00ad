package ulvo.kez.python;

import java.util.Map;
import java.util.Objects;

/**
 * A pool of isolated Python interpreters, each with its own interpreter lock,
 * so that Python runs on as many cores as the pool has interpreters.
 *
 * <p>On CPython 3.12 and later ({@link #isParallel()}), each interpreter of
 * the pool is a sub-interpreter of the main one, made with a lock of its own,
 * an object allocator of its own, and the check that refuses extension
 * modules that cannot live in such an interpreter. Each runs on a native
 * thread of the library's (attached to the JVM as a daemon thread), which a
 * call hands its arguments to and takes its result from: calls on different interpreters run at the same time and
 * never wait on each other's lock, nor on the main interpreter's.
 *
 * <ul>
 *   <li><b>Modules are per interpreter.</b> {@link #importModule} imports
 *       the module into every interpreter of the pool, and each has its own
 *       copy: its globals, caches and any state it keeps. A global changed by
 *       one call is seen only by the later calls on the same
 *       interpreter.</li>
 *   <li><b>Which interpreter a call runs on:</b> each Java thread is bound
 *       to one interpreter of the pool at its first call (in turn: the first
 *       thread to call the first, the next thread the next one...), and all
 *       of its calls run there. So one thread's consecutive calls see the
 *       same module state; calls of different threads may or may not. With
 *       more threads than interpreters, threads share them, and a call waits
 *       for the calls before it on its interpreter.</li>
 *   <li><b>Values</b> cross by the same tables as {@link PythonModule}'s,
 *       except what belongs to the main interpreter or needs it: a
 *       {@link PythonObject} handle, a Java callback and a
 *       {@link PythonArray} argument are refused with
 *       {@link IllegalArgumentException}. numpy and every extension module
 *       that keeps state outside its module (single-phase initialisation)
 *       cannot be imported into an isolated interpreter: that import throws
 *       {@link PythonException} (an {@code ImportError}) that names the
 *       module and says to use {@link PythonModule}.</li>
 *   <li><b>The main interpreter</b> goes on as before, at the same time:
 *       its calls take its own lock, which no pool call takes.</li>
 *   <li><b>Main-interpreter only:</b> handles, namespaces, callbacks,
 *       arrays, {@link PythonOutput} (a pool interpreter's output goes to the
 *       process's standard streams, line-buffered), and interrupts and
 *       deadlines (a pool call runs to its end).</li>
 * </ul>
 *
 * <p>On CPython 3.7 to 3.11 there is no lock per interpreter: the same code
 * works, with every call of the pool made on the main interpreter, one at a
 * time, as {@link PythonModule}'s are; {@link #isParallel()} is false there.
 *
 * <p>The pool needs the main interpreter, started by
 * {@code Environment.jniInit()}. {@link #close()} turns new calls away
 * ({@link IllegalStateException}), waits for the calls in flight, and then
 * ends each interpreter on its own thread; Python threads that code started
 * in an interpreter are joined there (daemon threads are refused in a pool
 * interpreter). Closing again does nothing. {@code Environment.jniRelease()}
 * closes every pool first.
 */
public final class PythonPool implements AutoCloseable {
    // The native pool, 0 where calls go to the main interpreter; 0 too once
    // closed (then `closed` is set).
    private final long pool;
    private final int size;
    private volatile boolean closed;
    // For a pool that is not parallel: the main interpreter's modules, its
    // calls in flight (guarded by serialModules), and a module of the
    // interpreter that the pool was made with, which tells a restart since.
    private final java.util.List<PythonModule> serialModules = new java.util.ArrayList<>();
    private int serialInFlight;
    private final PythonModule serialProbe;

    private PythonPool(long pool, int size, PythonModule serialProbe) {
        this.pool = pool;
        this.size = size;
        this.serialProbe = serialProbe;
    }

    /**
     * Makes a pool of {@code size} interpreters, each started before this
     * returns (a few milliseconds each, in parallel).
     *
     * @param size how many interpreters, 1 or more
     * @return the pool
     * @throws IllegalArgumentException when {@code size} is less than 1
     * @throws IllegalStateException when the main interpreter does not run
     * @throws PythonException when an interpreter cannot be made
     */
    public static PythonPool create(int size) {
        if (size < 1) throw new IllegalArgumentException("a pool of " + size + " interpreters");
        ThreadStates.requireLibrary();
        long made = make(size);
        return new PythonPool(made, size, made == 0 ? PythonModule.importModule("builtins") : null);
    }

    /**
     * Whether pools run their interpreters in parallel: CPython 3.12 and
     * later.
     *
     * @return true where each interpreter of a pool has its own lock
     */
    public static boolean isParallel() {
        ThreadStates.requireLibrary();
        return parallel();
    }

    /**
     * The number of interpreters of the pool.
     *
     * @return the number of interpreters
     */
    public int size() {
        return size;
    }

    /**
     * Imports the module {@code name} into every interpreter of the pool,
     * with the library's search path (as {@link PythonModule#importModule}
     * does), and gives the handle that calls its functions.
     *
     * @param name the module's dotted name
     * @return the module, as the pool holds it
     * @throws PythonException when an import raises: an {@code ImportError}
     *     for a module that cannot live in an isolated interpreter
     * @throws IllegalStateException when the pool is closed
     */
    public Module importModule(String name) {
        Objects.requireNonNull(name, "name");
        if (pool == 0) {
            synchronized (serialModules) {
                requireSerialOpen();
                PythonModule module = PythonModule.importModule(name);
                serialModules.add(module);
                return new Module(this, name, module);
            }
        }
        requireOpen();
        run(pool, 0, name, null, null, null);
        return new Module(this, name, null);
    }

    private void requireOpen() {
        if (closed) throw new IllegalStateException("the pool is closed");
    }

    // A pool that is not parallel is closed too once the interpreter it was
    // made with has stopped. Called holding serialModules.
    private void requireSerialOpen() {
        requireOpen();
        try {
            serialProbe.hasAttribute("__name__");
        } catch (IllegalStateException e) {
            throw new IllegalStateException("the pool is closed (by the interpreter's shut-down)", e);
        }
    }

    // A call's module of an interpreter that has stopped since throws
    // IllegalStateException itself: no probe on the calls' path.
    private void enterSerial() {
        synchronized (serialModules) {
            requireOpen();
            serialInFlight++;
        }
    }

    private void leaveSerial() {
        synchronized (serialModules) {
            if (--serialInFlight == 0) serialModules.notifyAll();
        }
    }

    /**
     * Turns new calls away, waits for those in flight, and ends every
     * interpreter of the pool. Closing again does nothing.
     */
    @Override
    public void close() {
        if (closed) return;
        closed = true;
        if (pool != 0) {
            end(pool);
        } else {
            synchronized (serialModules) {
                boolean interrupted = false;
                while (serialInFlight > 0) {
                    try {
                        serialModules.wait();
                    } catch (InterruptedException e) {
                        interrupted = true;
                    }
                }
                for (PythonModule module : serialModules) module.close();
                serialModules.clear();
                serialProbe.close();
                if (interrupted) Thread.currentThread().interrupt();
            }
        }
    }

    @Override
    public String toString() {
        return "PythonPool[" + size + (pool != 0 ? " isolated interpreters" : " calls on the main interpreter")
                + (closed ? ", closed]" : "]");
    }

    /** A module imported into every interpreter of a pool. */
    public static final class Module {
        private final PythonPool owner;
        private final String name;
        private final PythonModule serial;

        private Module(PythonPool owner, String name, PythonModule serial) {
            this.owner = owner;
            this.name = name;
            this.serial = serial;
        }

        /**
         * The module's name.
         *
         * @return the module's dotted name
         */
        public String name() {
            return name;
        }

        /**
         * Calls the module's function {@code function} on the calling
         * thread's interpreter of the pool.
         *
         * @param function the attribute to call
         * @param arguments the positional arguments, each converted to Python
         * @return the result's Java form; null for None
         * @throws PythonException when the function is missing or raises
         * @throws IllegalArgumentException when an argument has no Python
         *     form in a pool interpreter
         * @throws ConversionException when the result has no Java form
         * @throws IllegalStateException when the pool is closed
         */
        public Object call(String function, Object... arguments) {
            return callWithKeywords(function, null, arguments);
        }

        /**
         * As {@link #call(String, Object...)}, with keyword arguments.
         *
         * @param function the attribute to call
         * @param keywords the keyword arguments (names to values); null for none
         * @param arguments the positional arguments
         * @return the result's Java form; null for None
         */
        public Object callWithKeywords(String function, Map<String, ?> keywords, Object... arguments) {
            Objects.requireNonNull(function, "function");
            Object[] positional = PythonObject.positional(arguments);
            if (serial != null) {
                owner.enterSerial();
                try {
                    return serial.callWithKeywords(function, keywords, positional);
                } finally {
                    owner.leaveSerial();
                }
            }
            owner.requireOpen();
            return Values.finish(run(owner.pool, 1, name, function, Values.stageEach(positional, 0, 1),
                    Values.stageEach(PythonObject.pairs(keywords), 1, 2)));
        }

        @Override
        public String toString() {
            return "PythonPool.Module[" + name + "]";
        }
    }

    // The natives (src/api/pool.cpp).
    private static native long make(int size);

    private static native boolean parallel();

    // kind 0: import `module` into every interpreter; 1: call its `function`.
    private static native Object run(long pool, int kind, String module, String function, Object[] arguments,
            Object[] keywordPairs);

    private static native void end(long pool);
}
