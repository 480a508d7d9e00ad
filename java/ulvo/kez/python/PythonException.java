package ulvo.kez.python;

/**
 * A Python exception raised by code that {@link PythonModule} imported or
 * called: its type's name, its message ({@code str()} of the exception) and
 * its traceback as Python formats it.
 */
public class PythonException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** The type's name, as {@link #getPythonType()} gives it. */
    private final String pythonType;
    /** {@code str()} of the exception. */
    private final String pythonMessage;
    /** The formatted traceback. */
    private final String pythonTraceback;

    /**
     * An exception of the Python type {@code pythonType}.
     *
     * @param pythonType the exception's type: "ValueError", "package.module.Error"
     * @param pythonMessage {@code str()} of the exception
     * @param pythonTraceback {@code traceback.format_exception()} of it, joined
     */
    public PythonException(String pythonType, String pythonMessage, String pythonTraceback) {
        super(pythonMessage.isEmpty() ? pythonType : pythonType + ": " + pythonMessage);
        this.pythonType = pythonType;
        this.pythonMessage = pythonMessage;
        this.pythonTraceback = pythonTraceback;
    }

    /**
     * The Python exception's type.
     *
     * @return the type's name, qualified by its module unless it is a built-in one
     */
    public String getPythonType() {
        return pythonType;
    }

    /**
     * The Python exception's message.
     *
     * @return {@code str()} of the exception; empty when it has no message
     */
    public String getPythonMessage() {
        return pythonMessage;
    }

    /**
     * The Python exception's traceback.
     *
     * @return the formatted traceback, ending with the type and message line
     */
    public String getPythonTraceback() {
        return pythonTraceback;
    }
}
