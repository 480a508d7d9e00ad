package ulvo.kez.test;

import ulvo.kez.model.common.Environment;
import ulvo.kez.model.common.NativeLibrary;

/**
 * A JVM that loads the library through NativeLibrary only: prints
 * "started 1" and "released 0" after a start-up and a shut-down, or
 * "failed: <message>" and exits with 3 when the library cannot be loaded.
 */
public final class LoaderMain {
    private LoaderMain() {}

    public static void main(String[] args) {
        try {
            NativeLibrary.load();
            NativeLibrary.load();  // a second call returns at once
        } catch (UnsatisfiedLinkError e) {
            System.out.println("failed: " + e.getMessage());
            System.exit(3);
        }
        System.out.println("started " + Environment.jniInit());
        System.out.println("released " + Environment.jniRelease());
    }
}
