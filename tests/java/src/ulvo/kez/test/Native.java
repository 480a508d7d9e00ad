package ulvo.kez.test;

/**
 * The test native module (libkeztest) and the library it is built on
 * (libkezpy), loaded the way an application loads them. Touching this class
 * loads both, which also binds {@code Environment}'s natives.
 */
public final class Native {
    static {
        System.loadLibrary("kezpy");
        System.loadLibrary("keztest");
    }

    private Native() {}

    /** Loads the libraries; a no-op once the class is initialised. */
    public static void load() {}

    /**
     * Imports a module through create_py_module with the lock taken; true when
     * it gave a module. Throws IllegalStateException when the import left a
     * Python error set.
     */
    public static native boolean importModule(String name);

    /**
     * Runs code in __main__ with the lock taken: str() of the global
     * {@code result} when the code bound one, "" when it did not, null when it
     * raised (the traceback goes to stderr).
     */
    public static native String run(String code);

    /**
     * Converts {@code map} to a dict, passes it to the Python function that
     * {@code function} evaluates to in __main__, and converts the dict it
     * returns back to a map (null when that has no Java form). Throws
     * IllegalStateException when the conversions leave an error set.
     */
    public static native Object roundTrip(Object map, String function);

    /**
     * Evaluates {@code expression} in __main__ and converts the dict it gives
     * to a map (null when it has no Java form).
     */
    public static native Object toJava(String expression);

    public static native int pyInitialize();

    public static native int pyIsInitialized();

    public static native int pyFinalize();

    /**
     * One whole use: takes the lock, imports {@code module}, converts
     * {@code request} to a dict, calls the module's {@code function} with it
     * and converts the dict it returns back to a map (null when that has no
     * Java form), then releases the lock. Throws IllegalStateException when a
     * step fails.
     */
    public static native Object use(String module, String function, Object request);

    /** The number of thread states of the running interpreter, the caller's included. */
    public static native int threadStateCount();

    /**
     * The version of the libpython in this process, such as "3.12.1"; needs
     * no running interpreter.
     */
    public static native String pythonVersion();

    /**
     * One start-up / use / shut-down cycle of the interpreter without the
     * library, as a plain embedding program makes it: Py_InitializeEx(0),
     * {@code code} run in __main__, Py_FinalizeEx, on the calling thread.
     * Gives str() of the global {@code result} ("" when the code bound none),
     * null when the code raised. Throws IllegalStateException when the
     * interpreter already runs or fails to stop. C extension modules import
     * only after a start-up of the library has made libpython's symbols global.
     */
    public static native String bareCycle(String code);

    /**
     * Gives the memory that malloc keeps free back to the system (glibc's
     * malloc_trim; nothing elsewhere); true when some was given back.
     */
    public static native boolean trimFreeMemory();
}
