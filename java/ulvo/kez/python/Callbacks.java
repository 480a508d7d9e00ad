package ulvo.kez.python;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.function.BiConsumer;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.function.Function;
import java.util.function.Supplier;

/**
 * Runs a callback for a call from Python (src/api/callbacks.cpp calls
 * {@link #invoke}). A PythonCallback takes any number of arguments; of the
 * other interfaces that the target implements, the first that takes as many
 * arguments as the call gives runs, the ones with a result before the others.
 */
final class Callbacks {
    private Callbacks() {}

    /** A call with a number of arguments that none of the target's interfaces takes. */
    static final class ArgumentCountException extends IllegalArgumentException {
        private static final long serialVersionUID = 1L;

        ArgumentCountException(String message) {
            super(message);
        }
    }

    // The arguments' sets and maps are made here, and the result's
    // containers read, while the natives hold no lock (Values).
    static Object invoke(Object target, Object[] arguments) throws Exception {
        return Values.stage(dispatch(target, Values.finishEach(arguments)));
    }

    @SuppressWarnings("unchecked")
    private static Object dispatch(Object target, Object[] arguments) throws Exception {
        if (target instanceof PythonCallback) return ((PythonCallback) target).call(arguments);
        switch (arguments.length) {
            case 0:
                if (target instanceof Supplier) return ((Supplier<Object>) target).get();
                if (target instanceof Callable) return ((Callable<Object>) target).call();
                if (target instanceof Runnable) {
                    ((Runnable) target).run();
                    return null;
                }
                break;
            case 1:
                if (target instanceof Function) return ((Function<Object, Object>) target).apply(arguments[0]);
                if (target instanceof Consumer) {
                    ((Consumer<Object>) target).accept(arguments[0]);
                    return null;
                }
                break;
            case 2:
                if (target instanceof BiFunction)
                    return ((BiFunction<Object, Object, Object>) target).apply(arguments[0], arguments[1]);
                if (target instanceof BiConsumer) {
                    ((BiConsumer<Object, Object>) target).accept(arguments[0], arguments[1]);
                    return null;
                }
                break;
            default:
                break;
        }
        throw new ArgumentCountException(countMessage(target, arguments.length));
    }

    // "java.util.function.Function takes 1 argument, not 2"; with each
    // interface the target implements when there are several.
    private static String countMessage(Object target, int given) {
        List<String> takes = new ArrayList<>();
        if (target instanceof Function) takes.add(Function.class.getName() + " takes 1 argument");
        if (target instanceof BiFunction) takes.add(BiFunction.class.getName() + " takes 2 arguments");
        if (target instanceof Supplier) takes.add(Supplier.class.getName() + " takes no arguments");
        if (target instanceof Consumer) takes.add(Consumer.class.getName() + " takes 1 argument");
        if (target instanceof BiConsumer) takes.add(BiConsumer.class.getName() + " takes 2 arguments");
        if (target instanceof Runnable) takes.add(Runnable.class.getName() + " takes no arguments");
        if (target instanceof Callable) takes.add(Callable.class.getName() + " takes no arguments");
        return String.join(", ", takes) + ", not " + given + " (" + target.getClass().getName() + ")";
    }
}
