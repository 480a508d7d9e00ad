package ulvo.kez.python;

/** A Python result that has no Java form; the message names its type. */
public class ConversionException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /**
     * A result that has no Java form.
     *
     * @param message what the result was, naming its Python type
     */
    public ConversionException(String message) {
        super(message);
    }
}
