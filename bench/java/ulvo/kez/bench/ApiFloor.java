package ulvo.kez.bench;

import java.util.Map;
import ulvo.kez.python.PythonCallback;

/**
 * The floors of the Java API cases: the same uses written by hand as native
 * methods over the library's exported functions, with a thread state kept
 * per thread and the module imported once. The benchmark program registers
 * them (RegisterNatives).
 */
public final class ApiFloor {
    private ApiFloor() {}

    /** quote(request) of kezbench.api, the request and the answer converted. */
    static native Object quote(Map<String, Object> request);

    /** quote, recording when the lock was asked for, taken and released. */
    static native Object quoteTimed(Map<String, Object> request);

    /** The matrix converted to a list of lists and released again. */
    static native void takeMatrix(double[][] matrix);

    /** kezbench.api.FLOATS converted to a HashMap. */
    static native Object floats();

    /**
     * kezbench.api.Model().predict(request, scale=scale, offset=offset), the
     * bound method kept, the keyword arguments' dict made at each call.
     */
    static native Object predict(Map<String, Object> request, double scale, double offset);

    /**
     * kezbench.api.round_trip(callable, x), the callable a C function that
     * runs callback.call(x) with the interpreter lock released.
     */
    static native Object roundTrip(PythonCallback callback, double x);

    /**
     * Two copies of 8 MB, each into a buffer made once, the second from the
     * first: the memory traffic of a 1000 x 1000 double array's round trip.
     */
    static native void copyTwice();

    /** The first of copyTwice's copies alone: the traffic of one direction. */
    static native void copyOnce();
}
