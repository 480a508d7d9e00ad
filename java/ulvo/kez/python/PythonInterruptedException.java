package ulvo.kez.python;

/**
 * A call whose Python code was interrupted: its thread was interrupted
 * ({@link Thread#interrupt()}, {@code Future.cancel(true)}), it passed its
 * deadline ({@link PythonObject#withTimeout}; one of zero or less has
 * passed before the call runs), or a shut-down with a
 * deadline ({@link Kezpy#release(java.time.Duration)}) stopped it. The
 * Python code met the exception {@code kezpy.Interrupted} (a
 * {@code BaseException}) and did not catch it. The thread's interrupt
 * status is left as it was: set, when {@code interrupt()} was the cause.
 */
public final class PythonInterruptedException extends PythonException {
    private static final long serialVersionUID = 1L;

    /** The cause, as {@link #reason()} gives it. */
    private final String reason;

    PythonInterruptedException(Interrupts.Reason reason, PythonException raised) {
        super("kezpy.Interrupted", message(reason), raised != null ? raised.getPythonTraceback() : "");
        this.reason = reason.name();
        if (raised != null) initCause(raised);
    }

    private static String message(Interrupts.Reason reason) {
        switch (reason) {
            case DEADLINE:
                return "the call passed its deadline";
            case SHUTDOWN:
                return "the interpreter is shutting down";
            default:
                return "the calling thread was interrupted";
        }
    }

    /**
     * Why: {@code "INTERRUPTED"}, {@code "DEADLINE"} or {@code "SHUTDOWN"}.
     *
     * @return the cause's name
     */
    public String reason() {
        return reason;
    }
}
