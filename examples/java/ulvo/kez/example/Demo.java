package ulvo.kez.example;

import ulvo.kez.model.common.Environment;

/** Starts the embedded interpreter, calls Python through a native module, stops it. */
public final class Demo {
    /** Implemented by libkezdemo: calls kezdemo.greetings.greet(name). */
    static native String greet(String name);

    public static void main(String[] args) {
        System.loadLibrary("kezpy");
        System.loadLibrary("kezdemo");
        if (Environment.jniInit() != 1) {
            System.err.println("the interpreter did not start");
            System.exit(1);
        }
        System.out.println("Python says: " + greet("Java"));
        System.out.println("shut-down: " + Environment.jniRelease());
    }
}
