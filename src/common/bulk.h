// The helper class that the build with cached lookups carries and defines
// at run time (src/bulk/Bulk.java): static methods that walk a map into
// arrays, fill a HashMap from arrays, box a row of numbers and gather short
// matrix rows, so that the work per entry or per row runs as compiled Java
// and the natives make a few JNI calls per conversion instead of several per
// entry. The class is defined once per process, into the bootstrap loader
// (nothing on a class path is needed, and nothing there can stand in for
// it), at the first conversion that asks; a second copy of libkezpy in the
// process finds the one already defined. Where it cannot be defined, or the
// environment variable KEZPY_JAVA_HELPER is "off", the decision is made once
// and every conversion takes the JNI calls instead, with the same results.
#ifndef KEZPY_COMMON_BULK_H
#define KEZPY_COMMON_BULK_H

#include <jni.h>

namespace kezpy {

struct bulk_class {
    jclass cls;              // global reference, for the life of the process
    jmethodID begin;         // Object[] begin(Map)
    jmethodID next;          // Object[] next(Object[], int)
    jmethodID put;           // boolean put(HashMap, int, char[], int[], byte[], double[], long[], Object[])
    jmethodID boxes;         // Double[] boxes(double[], int)
    jmethodID box_rows;      // Double[][] boxRows(double[], int[], int)
    jmethodID gather_rows;   // int gatherRows(double[][], int, int, double[], int[])
};

#if defined(KEZPY_CACHE_LOOKUPS) && defined(KEZPY_BULK_CLASS)
// The helper, or null when the process goes without it (decided once, and
// not decided while an exception is pending: then null for this call only).
// Leaves no exception pending.
const bulk_class *bulk_helper(JNIEnv *env);
#else
inline const bulk_class *bulk_helper(JNIEnv *) { return nullptr; }
#endif

// The kinds of the values that the helper's next() gives, in its order of
// codes.
enum class bulk_value : jbyte {
    integer = 1,
    double_value = 2,
    string = 3,
    boolean = 4,
    character = 5,
    double_array = 6,
    int_array = 7,
    double_matrix = 8,
    int_matrix = 9,
};

// The kinds of the values that the helper's put() takes.
enum class bulk_box : jbyte {
    double_value = 1,
    long_value = 2,
    true_value = 3,
    false_value = 4,
    string = 5,
    object = 6,
};

}  // namespace kezpy

#endif
