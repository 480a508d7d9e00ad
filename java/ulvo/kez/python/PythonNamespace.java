package ulvo.kez.python;

import java.lang.ref.Reference;
import java.util.Objects;

/**
 * A namespace of Python globals, for running Python source from Java:
 * {@link #eval} an expression, {@link #exec} statements, and {@link #put} and
 * {@link #get} names. {@link #create()} makes a fresh one (with the
 * built-ins, as a new module's); {@link PythonModule#namespace()} is a
 * module's own, so that code sees and changes the module's globals.
 *
 * <p>Values cross by the same tables as calls' arguments and results. A
 * namespace is a {@link PythonObject} (the dict itself): close it when done.
 */
public final class PythonNamespace extends PythonObject {
    private PythonNamespace(State state) {
        super(state);
    }

    private PythonNamespace(PythonNamespace viewed, long timeoutNanos) {
        super(viewed, timeoutNanos);
    }

    /**
     * A view of this namespace whose every call ({@link #eval},
     * {@link #exec}, {@link #put}, {@link #get} and the rest) is interrupted
     * when it has run for {@code timeout}, as
     * {@link PythonObject#withTimeout} describes; a timeout of zero or less
     * has passed already.
     *
     * @param timeout how long each call may run, from its start
     * @return the view, a namespace of the same dict
     */
    @Override
    public PythonNamespace withTimeout(java.time.Duration timeout) {
        return new PythonNamespace((PythonNamespace) viewed(), timeoutNanos(timeout));
    }

    /**
     * A fresh namespace, holding only {@code __builtins__} and
     * {@code __name__} ("__kezpy__").
     *
     * @return the namespace
     * @throws IllegalStateException when no interpreter runs
     */
    public static PythonNamespace create() {
        ThreadStates.requireLibrary();
        State state = new State();
        make(state, ThreadStates.keeps(), null);
        return new PythonNamespace(state);
    }

    static PythonNamespace ofModule(PythonModule module) {
        State state = new State();
        try {
            make(state, ThreadStates.keeps(), module.state);
        } finally {
            Reference.reachabilityFence(module);
        }
        return new PythonNamespace(state);
    }

    /**
     * Evaluates the expression {@code expression} in this namespace.
     *
     * @param expression Python source of one expression
     * @return its value's Java form; null for None
     * @throws PythonException when it does not compile or raises
     * @throws ConversionException when the value has no Java form
     */
    public Object eval(String expression) {
        Objects.requireNonNull(expression, "expression");
        return source(expression, EVAL, false);
    }

    /**
     * As {@link #eval}, with the value as a handle.
     *
     * @param expression Python source of one expression
     * @return a handle of its value
     */
    public PythonObject evalForHandle(String expression) {
        Objects.requireNonNull(expression, "expression");
        return (PythonObject) source(expression, EVAL, true);
    }

    /**
     * Runs the statements {@code code} in this namespace; the names they bind
     * stay in it.
     *
     * @param code Python source of statements (a module's text)
     * @throws PythonException when it does not compile or raises
     */
    public void exec(String code) {
        Objects.requireNonNull(code, "code");
        source(code, EXEC, false);
    }

    /**
     * Binds {@code name} to {@code value} converted to Python.
     *
     * @param name the name
     * @param value its value
     * @return this namespace
     */
    public PythonNamespace put(String name, Object value) {
        Objects.requireNonNull(name, "name");
        item(PUT, name, value);
        return this;
    }

    /**
     * The value bound to {@code name}, converted.
     *
     * @param name the name
     * @return its Java form; null for None
     * @throws PythonException (KeyError) when it is not bound
     */
    public Object get(String name) {
        Objects.requireNonNull(name, "name");
        return item(GET, name, null);
    }

    /**
     * The value bound to {@code name} as a handle.
     *
     * @param name the name
     * @return a handle of its value
     */
    public PythonObject getHandle(String name) {
        Objects.requireNonNull(name, "name");
        return (PythonObject) item(GET_HANDLE, name, null);
    }

    /**
     * Whether {@code name} is bound.
     *
     * @param name the name
     * @return true when it is
     */
    public boolean contains(String name) {
        Objects.requireNonNull(name, "name");
        return Boolean.TRUE.equals(item(CONTAINS, name, null));
    }

    /**
     * Unbinds {@code name}; nothing when it is not bound.
     *
     * @param name the name
     */
    public void remove(String name) {
        Objects.requireNonNull(name, "name");
        item(REMOVE, name, null);
    }

    private static final int EVAL = 0;
    private static final int EXEC = 1;
    private static final int GET = 0;
    private static final int GET_HANDLE = 1;
    private static final int PUT = 2;
    private static final int CONTAINS = 3;
    private static final int REMOVE = 4;

    private Object source(String code, int mode, boolean asHandle) {
        ThreadStates.requireLibrary();
        Interrupts.Call call = Interrupts.begin(timeoutNanos);
        try {
            return Values.finish(run(state, ThreadStates.keeps(), code, mode, asHandle));
        } catch (RuntimeException e) {
            throw call.ended(e);
        } finally {
            call.ended();
            Reference.reachabilityFence(this);
        }
    }

    private Object item(int operation, String name, Object value) {
        ThreadStates.requireLibrary();
        Object argument = operation == PUT ? Values.stage(value) : value;
        Interrupts.Call call = Interrupts.begin(timeoutNanos);
        try {
            return Values.finish(item(state, ThreadStates.keeps(), operation, name, argument));
        } catch (RuntimeException e) {
            throw call.ended(e);
        } finally {
            call.ended();
            Reference.reachabilityFence(this);
        }
    }

    // A new dict (module null) or the module's __dict__ into `state`.
    private static native void make(State state, boolean keep, State module);

    private static native Object run(State state, boolean keep, String code, int mode, boolean asHandle);

    private static native Object item(State state, boolean keep, int operation, String name, Object value);
}
