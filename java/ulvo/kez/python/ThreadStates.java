package ulvo.kez.python;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.ref.Cleaner;

/**
 * Which thread state a call uses. A platform thread gets a {@link KeptState}
 * of its own, held by a thread-local holder; once the thread has ended and
 * the holder is collected, a cleaner deletes the state. Virtual threads run
 * on a carrier that changes between calls, and CPython 3.15 and later cannot
 * keep a state safely across a shut-down by another thread: their calls get
 * null, a state made for the call alone.
 */
final class ThreadStates {
    private ThreadStates() {}

    private static final class Holder {
        final KeptState kept = new KeptState();
    }

    // Holds only the KeptState, never the holder, so that the holder can be
    // collected.
    private static final class Drop implements Runnable {
        private final KeptState kept;

        Drop(KeptState kept) {
            this.kept = kept;
        }

        @Override
        public void run() {
            dropThreadState(kept.state, kept.generation);
        }
    }

    private static final Cleaner CLEANER = Cleaner.create();
    private static final ThreadLocal<Holder> HOLDERS = ThreadLocal.withInitial(() -> {
        Holder holder = new Holder();
        CLEANER.register(holder, new Drop(holder.kept));
        return holder;
    });
    private static final boolean KEEPS = keepsThreadStates();
    private static final MethodHandle IS_VIRTUAL = isVirtualHandle();

    /** The calling thread's KeptState, or null for a state per call. */
    static KeptState current() {
        if (!KEEPS) return null;
        Thread thread = Thread.currentThread();
        if (isVirtual(thread)) return null;
        return HOLDERS.get().kept;
    }

    private static boolean isVirtual(Thread thread) {
        if (IS_VIRTUAL == null) return false;
        try {
            return (boolean) IS_VIRTUAL.invokeExact(thread);
        } catch (Throwable e) {
            throw new IllegalStateException(e);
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

    private static native boolean keepsThreadStates();

    private static native void dropThreadState(long state, long generation);
}
