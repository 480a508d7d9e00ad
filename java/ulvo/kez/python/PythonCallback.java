package ulvo.kez.python;

/**
 * Java code that Python code can call: passed as an argument (or set as an
 * attribute, or returned from another callback), it reaches Python as a
 * callable that takes any number of positional arguments.
 *
 * <p>Each call from Python runs {@link #call} on the calling thread: a Java
 * thread that called into Python, or a thread that Python code started
 * ({@code threading.Thread}), which is attached to the JVM as a daemon thread
 * for it. The interpreter lock is released while the Java code runs, so other
 * threads run Python meanwhile, and the callback may itself call Python
 * through the API ({@link PythonModule#call}), as deep as Python's recursion
 * limit allows.
 *
 * <p>The arguments arrive converted by the table of results (None as null,
 * int as Long, a list as a List ...); a callable that Python got from Java
 * arrives as the same Java object. The result is converted by the table of
 * arguments, and goes back to Python as its value; a result without a
 * Python form is a {@code TypeError} in Python that names its class.
 *
 * <p>An exception thrown by {@code call} is raised in Python as
 * {@code kezpy.JavaException}, a subclass of {@code Exception}, whose
 * {@code str()} is the exception's {@code toString()} and whose
 * {@code java_class} attribute is its class name. If Python code does not
 * catch it, the Java caller of the API gets the same exception object back.
 *
 * <p>The java.util.function interfaces {@code Function}, {@code BiFunction},
 * {@code Supplier}, {@code Consumer} and {@code BiConsumer}, and
 * {@code Runnable} and {@code java.util.concurrent.Callable}, are callbacks
 * too, taking as many arguments as their method does; a call with another
 * number of arguments is a {@code TypeError} in Python.
 */
@FunctionalInterface
public interface PythonCallback {
    /**
     * Runs the callback for one call from Python.
     *
     * @param arguments the call's positional arguments, converted to Java
     *     (null for None); an empty array for none
     * @return the result, converted to Python (null for None)
     * @throws Exception to raise it in Python as {@code kezpy.JavaException}
     */
    Object call(Object... arguments) throws Exception;
}
