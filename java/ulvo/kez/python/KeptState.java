package ulvo.kez.python;

/**
 * The Python thread state that one Java thread keeps between calls, written
 * by the natives: its address and the number of the interpreter it belongs
 * to (0 before the thread's first call).
 */
final class KeptState {
    volatile long state;
    volatile long generation;
}
