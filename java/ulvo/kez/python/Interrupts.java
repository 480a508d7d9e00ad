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
 * calling thread's Python code (see src/api/interrupts.h), set for every call
 * that is due under one taking of the interpreter lock. An interrupt belongs
 * to one call: one that has returned to Java is never interrupted, whatever
 * its thread runs next.
 */
final class Interrupts {
    private Interrupts() {}

    /** Why a call was interrupted. */
    enum Reason { INTERRUPTED, DEADLINE, SHUTDOWN }

    /** The timeout of a call without a deadline. */
    static final long NO_DEADLINE = -1;

    /** One call in flight. */
    static final class Call {
        final Thread thread = Thread.currentThread();
        // The thread's identity for the interpreter, asked as the call
        // begins (a virtual thread's carrier may change before), and the
        // call's own number, which the natives record with the call in
        // flight: an interrupt reaches the call of that number only.
        final long ident;
        final long serial = SERIALS.incrementAndGet();
        final long deadline;  // System.nanoTime() at which it is interrupted, when hasDeadline
        final boolean hasDeadline;
        volatile Reason reason;
        // Whether a state took the interrupt: until then the watcher tries
        // again (a call that waits for the lock has no Python code yet).
        volatile boolean delivered;
        // Set as the call has returned to Java, before its thread can begin
        // another; read by the natives under the interpreter lock.
        volatile boolean ended;

        Call(long timeoutNanos) {
            this.hasDeadline = timeoutNanos != NO_DEADLINE;
            this.deadline = hasDeadline ? System.nanoTime() + timeoutNanos : 0;
            this.ident = enter(serial);
        }

        /** What the call throws: a PythonException that its interrupt caused becomes a PythonInterruptedException. */
        RuntimeException ended(RuntimeException thrown) {
            ended = true;
            Reason why = reason;
            if (why == null || !(thrown instanceof PythonException)
                    || !"kezpy.Interrupted".equals(((PythonException) thrown).getPythonType())) {
                return thrown;
            }
            return new PythonInterruptedException(why, (PythonException) thrown);
        }

        void ended() {
            ended = true;
            IN_FLIGHT.remove(this);
        }
    }

    private static final Set<Call> IN_FLIGHT = ConcurrentHashMap.newKeySet();

    private static final java.util.concurrent.atomic.AtomicLong SERIALS = new java.util.concurrent.atomic.AtomicLong();

    private static final Thread WATCHER = startWatcher();
    private static volatile boolean watcherIdle;
    private static volatile boolean shuttingDown;

    /**
     * A call begins on this thread, with `timeoutNanos` (NO_DEADLINE: none;
     * zero or less: passed already). Throws PythonInterruptedException at
     * once when the thread is interrupted already or the deadline has passed.
     */
    static Call begin(long timeoutNanos) {
        if (Thread.currentThread().isInterrupted()) {
            throw new PythonInterruptedException(Reason.INTERRUPTED, null);
        }
        if (timeoutNanos != NO_DEADLINE && timeoutNanos <= 0) {
            throw new PythonInterruptedException(Reason.DEADLINE, null);
        }
        Call call = new Call(timeoutNanos);
        IN_FLIGHT.add(call);
        if (watcherIdle) LockSupport.unpark(WATCHER);
        return call;
    }

    /** Interrupts every call in flight, for a shut-down whose patience ran out. */
    static void interruptAll() {
        shuttingDown = true;
        Batch batch = new Batch();
        for (Call call : IN_FLIGHT) {
            if (call.reason == null) call.reason = Reason.SHUTDOWN;
            batch.add(call);
        }
        batch.deliver();
        LockSupport.unpark(WATCHER);
    }

    /** The calls in flight just now. */
    static int inFlight() {
        return IN_FLIGHT.size();
    }

    static void shutDownEnded() {
        shuttingDown = false;
    }

    /** Calls to interrupt under one taking of the lock. */
    private static final class Batch {
        Call[] calls = new Call[16];
        boolean[] delivered = new boolean[16];
        int count;

        void add(Call call) {
            if (count == calls.length) {
                Call[] more = java.util.Arrays.copyOf(calls, 2 * count);
                delivered = new boolean[2 * count];
                calls = more;
            }
            calls[count++] = call;
        }

        void deliver() {
            if (count == 0) return;
            try {
                interrupt(calls, count, delivered);
                for (int i = 0; i < count; ++i) {
                    if (delivered[i]) calls[i].delivered = true;
                }
            } finally {
                java.util.Arrays.fill(calls, 0, count, null);
                count = 0;
            }
        }
    }

    private static Thread startWatcher() {
        Thread watcher = new Thread(Interrupts::watchForEver, "kezpy-interrupts");
        watcher.setDaemon(true);
        watcher.start();
        return watcher;
    }

    // The watcher's thread runs watch again whatever ends it. A compiled
    // frame whose objects the JIT kept in registers is left without running
    // its handlers when an OutOfMemoryError stops their reallocation (at a
    // deoptimisation): watch's own catch is then passed by, and this one,
    // which runs once and stays interpreted, takes it.
    private static void watchForEver() {
        for (;;) {
            try {
                watch();
            } catch (Throwable e) {
                // the heap is full; the next round tries again
            }
        }
    }

    // Every millisecond while calls are in flight: interrupts those whose
    // thread was interrupted or whose deadline passed, each once. Idle after
    // 100 ms without a call. Whatever a round throws (an OutOfMemoryError
    // while the heap is full, the library stopping) ends that round only.
    private static void watch() {
        Batch batch = new Batch();
        long quietSince = System.nanoTime();
        for (;;) {
            try {
                quietSince = watchOnce(batch, quietSince);
            } catch (Throwable e) {
                java.util.Arrays.fill(batch.calls, null);
                batch.count = 0;
            }
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
    }

    private static long watchOnce(Batch batch, long quietSince) {
        if (IN_FLIGHT.isEmpty()) {
            if (System.nanoTime() - quietSince > TimeUnit.MILLISECONDS.toNanos(100)) {
                watcherIdle = true;
                if (IN_FLIGHT.isEmpty()) LockSupport.park();
                watcherIdle = false;
            }
            return quietSince;
        }
        long now = System.nanoTime();
        for (Call call : IN_FLIGHT) {
            if (call.delivered || call.ended) continue;
            Reason why = call.reason != null ? call.reason
                    : call.thread.isInterrupted() ? Reason.INTERRUPTED
                    : call.hasDeadline && now - call.deadline >= 0 ? Reason.DEADLINE
                    : shuttingDown ? Reason.SHUTDOWN : null;
            if (why == null) continue;
            call.reason = why;
            batch.add(call);
        }
        batch.deliver();
        return now;
    }

    // The calling thread's identity for the interpreter; `serial` is the
    // number of the call it begins, which its natives record.
    private static native long enter(long serial);

    // Sets the interrupt of calls[0..count) under one taking of the lock;
    // delivered[i]: whether calls[i]'s thread state took it.
    private static native void interrupt(Call[] calls, int count, boolean[] delivered);
}
