package ulvo.kez.bench;

/**
 * Pieces of a pool call's way, each alone as a native method that the
 * benchmark program registers (RegisterNatives), so that the pool cases'
 * Java threads can time what every call of theirs shares.
 */
final class PoolFloor {
    private PoolFloor() {}

    /** A call counted in and out on one mutex that every caller shares. */
    static native void count();

    /**
     * Global references of the function's name and of the arguments, and
     * one more for an answer, each deleted, as a call handed to another
     * thread needs; the answer back as a local reference.
     */
    static native Object globalReferences(String function, Object[] arguments);
}
