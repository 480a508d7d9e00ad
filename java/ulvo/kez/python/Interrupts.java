package ulvo.kez.python;

import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * The calls of the API in flight, and the daemon thread that interrupts
 * their Python code: when a caller's thread is interrupted
 * ({@link Thread#interrupt()}, which {@code Future.cancel(true)} and
 * {@code ExecutorService.shutdownNow()} do), when a call passes its deadline,
 * or when {@link Kezpy#release(java.time.Duration)} runs out of patience.
 * The watcher looks every millisecond while calls are in flight and sleeps
 * while there are none; the interrupt itself is an exception raised in the
 * calling thread's Python code (see src/api/interrupts.h).
 */
final class Interrupts {
    private Interrupts() {}

    /** Why a call was interrupted. */
    enum Reason { INTERRUPTED, DEADLINE, SHUTDOWN }

    /** One call in flight. */
    static final class Call {
        final Thread thread = Thread.currentThread();
        final long ident = currentIdent();
        final long deadline;  // System.nanoTime() at which it is interrupted; 0 for none
        volatile Reason reason;
        // Whether a state took the interrupt: until then the watcher tries
        // again (a call that waits for the lock has no Python code yet).
        volatile boolean delivered;

        Call(long timeoutNanos) {
            this.deadline = timeoutNanos > 0 ? System.nanoTime() + timeoutNanos : 0;
        }

        /** What the call throws: a PythonException that its interrupt caused becomes a PythonInterruptedException. */
        RuntimeException ended(RuntimeException thrown) {
            Reason why = reason;
            if (why == null || !(thrown instanceof PythonException)
                    || !"kezpy.Interrupted".equals(((PythonException) thrown).getPythonType())) {
                return thrown;
            }
            return new PythonInterruptedException(why, (PythonException) thrown);
        }

        void ended() {
            IN_FLIGHT.remove(this);
        }
    }

    private static final Set<Call> IN_FLIGHT = ConcurrentHashMap.newKeySet();

    // A platform thread's identity for the interpreter, asked once; a virtual
    // thread's carrier may change between calls, so it is asked each time.
    private static final ThreadLocal<Long> IDENTS = new ThreadLocal<>();

    private static long currentIdent() {
        if (!ThreadStates.keeps()) return threadIdent();
        Long ident = IDENTS.get();
        if (ident == null) {
            ident = threadIdent();
            IDENTS.set(ident);
        }
        return ident;
    }
    private static final Thread WATCHER = startWatcher();
    private static volatile boolean watcherIdle;
    private static volatile boolean shuttingDown;

    /**
     * A call begins on this thread, with `timeoutNanos` (0: none). Throws
     * PythonInterruptedException at once when the thread is interrupted
     * already.
     */
    static Call begin(long timeoutNanos) {
        if (Thread.currentThread().isInterrupted()) {
            throw new PythonInterruptedException(Reason.INTERRUPTED, null);
        }
        Call call = new Call(timeoutNanos);
        IN_FLIGHT.add(call);
        if (watcherIdle) LockSupport.unpark(WATCHER);
        return call;
    }

    /** Interrupts every call in flight, for a shut-down whose patience ran out. */
    static void interruptAll() {
        shuttingDown = true;
        for (Call call : IN_FLIGHT) {
            if (call.reason == null) call.reason = Reason.SHUTDOWN;
            call.delivered = interrupt(call.ident);
        }
        LockSupport.unpark(WATCHER);
    }

    /** The calls in flight just now. */
    static int inFlight() {
        return IN_FLIGHT.size();
    }

    static void shutDownEnded() {
        shuttingDown = false;
    }

    private static Thread startWatcher() {
        Thread watcher = new Thread(Interrupts::watch, "kezpy-interrupts");
        watcher.setDaemon(true);
        watcher.start();
        return watcher;
    }

    // Every millisecond while calls are in flight: interrupts those whose
    // thread was interrupted or whose deadline passed, each once. Idle after
    // 100 ms without a call.
    private static void watch() {
        long quietSince = System.nanoTime();
        for (;;) {
            if (IN_FLIGHT.isEmpty()) {
                if (System.nanoTime() - quietSince > TimeUnit.MILLISECONDS.toNanos(100)) {
                    watcherIdle = true;
                    if (IN_FLIGHT.isEmpty()) LockSupport.park();
                    watcherIdle = false;
                }
            } else {
                quietSince = System.nanoTime();
                long now = System.nanoTime();
                for (Call call : IN_FLIGHT) {
                    if (call.delivered) continue;
                    Reason why = call.reason != null ? call.reason
                            : call.thread.isInterrupted() ? Reason.INTERRUPTED
                            : call.deadline != 0 && now - call.deadline >= 0 ? Reason.DEADLINE
                            : shuttingDown ? Reason.SHUTDOWN : null;
                    if (why == null) continue;
                    call.reason = why;
                    try {
                        call.delivered = interrupt(call.ident);
                    } catch (Throwable e) {
                        // the library is stopping; the call ends with it
                    }
                }
            }
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
    }

    private static native long threadIdent();

    private static native boolean interrupt(long ident);
}
