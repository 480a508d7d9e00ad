package ulvo.kez.python;

import java.util.Objects;

/**
 * A Python module imported into the interpreter that this process embeds, and
 * the way to call its functions from Java: a {@link PythonObject} (its
 * attributes, its functions called with keyword arguments, results as
 * handles) with the import and a {@link #namespace()} for eval and exec.
 *
 * <p>{@link #importModule} imports the module by name after putting the
 * folder named by the environment variable {@code KEZ_PKGS} on the module
 * search path, as the library's native loader does; the handle keeps the
 * module until {@link #close()}. {@link #call} calls one of its functions.
 * The interpreter must be running: start it with
 * {@code Environment.jniInit()}; calls never start it themselves. The first
 * use of this class loads the library with {@code NativeLibrary.load()}
 * unless the application has loaded it already.
 *
 * <p>Arguments reach Python, and results come back, by the tables of the
 * README ("Calling Python from Java"): {@code null} and {@code None}; the
 * boxes, {@code BigInteger} and {@code int}; {@code String} and {@code str};
 * a {@link java.util.Map} and a {@code dict} (converted as the library
 * converts a map for native code when its entries allow, recursively
 * otherwise); collections, {@code Object[]} and sets as lists and sets;
 * primitive arrays as lists ({@code byte[]} as {@code bytes}); a
 * {@link PythonObject} as its object; a callback ({@link PythonCallback},
 * {@code Function}, ...) as a callable. A tuple or list comes back as an
 * {@code ArrayList} (a non-empty list of floats, and of such lists, as
 * {@code Double[]} and {@code Double[][]}), a set as a {@code HashSet},
 * {@code bytes} as {@code byte[]}. An argument without a Python form is an
 * {@link IllegalArgumentException} that names it and its class; a result
 * without a Java form is a {@link ConversionException} that names its
 * Python type (ask for a handle instead, {@link #callForHandle}). Two keys
 * or elements that are distinct on one side and one on the other are such
 * an exception too, never a smaller map or set. An argument's containers
 * are read on the calling thread before the interpreter lock is taken, and
 * a result's sets and maps made after it is released, so none of their
 * methods runs under the lock.
 *
 * <p>A Python exception raised by the import or the call (SystemExit and
 * KeyboardInterrupt included) is a {@link PythonException}; nothing is
 * printed for it.
 *
 * <p>Any thread may use a handle, concurrently with others (pools, the common
 * pool and parallel streams, {@code CompletableFuture}, virtual threads):
 * each call takes the interpreter lock and releases it when it returns. A
 * platform thread keeps its Python thread state between calls (on CPython
 * 3.7 to 3.14), with its native thread, whatever becomes of its Java
 * thread-local variables; the state is deleted when the thread ends.
 * {@code Environment.jniRelease()} waits for calls in flight and makes later
 * ones throw {@link IllegalStateException}; a handle from before a restart
 * throws it too. Called from inside a call on the same thread (a map
 * argument's methods, a native module reached by the Python code), it
 * returns -1 at once and stops nothing.
 */
public final class PythonModule extends PythonObject {
    private final String name;

    private PythonModule(String name, State state) {
        super(state);
        this.name = name;
    }

    /**
     * Imports the module {@code name} ("package.module").
     *
     * @param name the module's name, dotted as in an import statement
     * @return a handle that keeps the module until it is closed
     * @throws PythonException when the import raises
     * @throws IllegalStateException when no interpreter runs
     * @throws UnsatisfiedLinkError when the library is not loaded and cannot
     *     be
     */
    public static PythonModule importModule(String name) {
        Objects.requireNonNull(name, "name");
        ThreadStates.requireLibrary();
        State state = new State();
        Interrupts.Call call = Interrupts.begin(Interrupts.NO_DEADLINE);
        try {
            open(state, ThreadStates.keeps(), name);
        } catch (RuntimeException e) {
            throw call.ended(e);
        } finally {
            call.ended();
        }
        return new PythonModule(name, state);
    }

    /**
     * The module's name.
     *
     * @return the name given to {@link #importModule}
     */
    public String name() {
        return name;
    }

    /**
     * Calls the module's attribute {@code function} with the arguments
     * converted to Python, and returns its result converted to Java.
     *
     * @param function the name of the module's attribute to call
     * @param arguments the arguments, each converted to its Python form
     * @return the result's Java form; null for None
     * @throws PythonException when the attribute is missing or the call raises
     * @throws IllegalArgumentException when an argument has no Python form
     * @throws ConversionException when the result has no Java form
     * @throws IllegalStateException when the handle is closed, or no
     *     interpreter runs, or the module belongs to an interpreter stopped since
     */
    @Override
    public Object call(String function, Object... arguments) {
        return super.call(function, arguments);
    }

    /**
     * The module's namespace (its {@code __dict__}), for eval and exec with
     * the module's globals.
     *
     * @return a namespace handle of its own, to be closed by the caller
     */
    public PythonNamespace namespace() {
        return PythonNamespace.ofModule(this);
    }

    @Override
    public String toString() {
        return "PythonModule[" + name + "]";
    }

    private static native void open(State state, boolean keep, String name);
}
