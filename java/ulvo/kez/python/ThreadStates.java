package ulvo.kez.python;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import ulvo.kez.model.common.NativeLibrary;

/**
 * What the API's natives need to know of the calling thread, and the loading
 * of the library before the API's first native call.
 *
 * <p>A platform thread keeps its Python thread state between calls (on
 * CPython 3.7 to 3.14): the natives keep it with the native thread, not in a
 * Java thread-local variable, and delete it when that thread ends. So a pool
 * that erases its workers' thread-local variables between tasks (the
 * ForkJoinPool common pool does), or code that clears them, leaves a live
 * thread's state alone. A virtual thread runs on a carrier that changes
 * between calls, and gets a state made for each call alone.
 */
final class ThreadStates {
    private ThreadStates() {}

    private static final MethodHandle IS_VIRTUAL = isVirtualHandle();
    private static volatile boolean linked;

    /** Whether the calling thread keeps its state: false for a virtual thread. */
    static boolean keeps() {
        if (IS_VIRTUAL == null) return true;
        try {
            return !(boolean) IS_VIRTUAL.invokeExact(Thread.currentThread());
        } catch (Throwable e) {
            throw new IllegalStateException(e);
        }
    }

    /**
     * Makes sure that libkezpy is bound to the API's natives: when the
     * application has not loaded it (System.load, System.loadLibrary or
     * NativeLibrary.load), loads it with {@link NativeLibrary#load()}, which
     * throws UnsatisfiedLinkError naming what it tried. A failure here leaves
     * the API usable once the library is loaded.
     */
    static void requireLibrary() {
        if (linked) return;
        try {
            linked = linked();
        } catch (UnsatisfiedLinkError notYet) {
            NativeLibrary.load();
            linked = linked();
        }
    }

    // Thread.isVirtual(), from JDK 21; null before.
    private static MethodHandle isVirtualHandle() {
        try {
            return MethodHandles.publicLookup()
                    .findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (NoSuchMethodException | IllegalAccessException e) {
            return null;
        }
    }

    private static native boolean linked();
}
