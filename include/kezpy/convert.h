// Converters between Java and Python data. Every converter runs on the thread
// that owns the JNIEnv it is given, and that thread holds the interpreter lock
// with a current thread state for the whole call (see interpreter.h).
//
// The caller's own state. A Python error that the caller left set is put
// aside for the call and set again before the converter returns, so no
// conversion depends on it or clears it; a converter that fails with a Python
// error of its own sets that error, with the caller's as its __context__. A
// Java exception that the caller left pending stays pending, and the
// converter then makes no JNI call other than ExceptionCheck (each converter
// says what it returns then).
//
// Lock order. ConvertJhmapToPydict calls the map's methods (entrySet(), its
// iterator's, each entry's getKey/getValue) while the caller holds the
// interpreter lock: a map of the caller's own class, or a synchronized
// wrapper, may run code or take a monitor there. The caller must then not
// pass a map whose methods wait for a monitor that a thread waiting for the
// lock holds (or read such a map into a HashMap of its own first, as the
// Java API does). The other two converters run no Java method that could.
//
// Threads and stacks. No converter may run while another thread shuts the
// interpreter down (py_finalize / jniRelease): CPython ends a thread that is
// inside Python then. Java to Python conversions do not recurse; dict to
// HashMap recurses once per level, and its deepest input (256 levels) needs
// less than 256 KB of the thread's stack: on a smaller stack the result is
// NULL, never a crash. Python code that the caller runs on the same thread
// needs far more when it recurses through C functions (see create_py_module
// in interpreter.h): a default 1 MB Java thread holds about 200 such levels.
#ifndef KEZPY_CONVERT_H
#define KEZPY_CONVERT_H

#include "kezpy/interpreter.h"

#ifdef __cplusplus
extern "C" {
#endif

// A java.util.Map (a HashMap or any other Map) to a new dict; returns a new
// reference that the caller owns. Keys must be Strings; each value converts by
// the exact name of its class:
//   java.lang.Integer -> int        java.lang.Double  -> float (NaN, inf, -0.0 kept)
//   java.lang.String  -> str        java.lang.Boolean -> bool
//   java.lang.Character -> int (the UTF-16 code unit, 0 to 65535)
//   double[] / int[]  -> list of float / int
//   double[][] / int[][] -> list of row lists (rows of any length)
// Text arrives with every code point unchanged (U+0000, characters outside the
// BMP and lone surrogates included). An entry is left out when its key is null
// or not a String, its value is null, its value's class is not listed above
// (Long, Float, Double[], maps, ...), or a row of its matrix is null. The
// entries are those that the map's entrySet() iterator yields, whatever else
// the map holds (a subclass overriding entrySet, a proxy); a null entry set or
// iterator gives an empty dict, and an object from the iterator that is not a
// Map.Entry (null included) is left out. A null map or an object that is not
// a Map gives an empty dict. The whole result is NULL, with a Python error
// set and no Java exception of its own pending, in two cases: Python's memory
// runs out anywhere in the conversion (MemoryError, or on CPython 3.7 the
// LookupError its UTF-16 codec makes of a failed allocation; no entry is ever
// dropped for it), or the walk meets one str twice (ValueError naming the
// key), since the dict would lack an entry that no caller could tell was
// missing. The message tells the cause: two keys that are distinct to the map
// ("two keys of the map are the same str", which only a map that compares
// keys by identity, such as an IdentityHashMap, can hold), or one key that
// the map yielded twice ("the map yielded the key ... twice: it was changed
// while it was walked"; to a map that compares by equals, equal Strings are
// one key), as an entry set of its own or an unsynchronised change by
// another thread that its iterator did not notice can make it.
// When a Java call throws (entrySet, the iterator, getKey or getValue; for
// instance the ConcurrentModificationException of a map changed while it is
// walked, or the JVM being out of memory), the walk stops and the dict built
// so far is returned with that exception left pending for the Java caller.
// Called with a Java exception already pending, it walks nothing: an empty
// dict, the exception still pending. No Python error of its own is left set
// with a dict. When no interpreter runs it first starts one through the same
// start-up as py_initialize (streams, statements; no trace line), and the
// calling thread then holds the lock with a thread state of its own, which
// stays bound to it (PyGILState) until a shut-down. On CPython 3.15 a
// shut-down by another thread cannot unbind it, so that thread must not use
// PyGILState_Ensure after a restart: where it matters, start the interpreter
// with py_initialize instead.
KEZPY_API PyObject *ConvertJhmapToPydict(JNIEnv *env, jobject map);

// A double[][] to a new list holding one list of float per row, each row at
// its own length; returns a new reference that the caller owns. A null array,
// an array that is not a double[][], or a null row gives NULL with TypeError
// set; when memory runs out (Python's or the JVM's) it gives NULL with
// MemoryError set. Nothing is leaked and no Java exception is left pending on
// any of these. Called with a Java exception already pending, it gives NULL
// with RuntimeError set (a null array still gives TypeError) and leaves the
// exception pending. The array is only read.
KEZPY_API PyObject *ConvertJdarrToPydarr(JNIEnv *env, jobjectArray matrix);

// A dict (borrowed; no Python reference is taken or released) to a new
// java.util.HashMap, returned as a local reference of the calling thread that
// the caller owns. Keys must be str; each value converts by its Python type,
// subclasses included:
//   bool -> Boolean (tested before int)   int -> Long (never Integer)
//   float -> Double                       str -> String
//   dict -> HashMap, by these same rules
//   non-empty list whose first element is not a list -> Double[]
//   non-empty list whose first element is a list -> Double[][] (rows of any
//     length, empty rows allowed; every element must be a list)
// Text keeps every code point (U+0000, characters outside the BMP and lone
// surrogates included); a str holding a high and a low surrogate next to each
// other becomes the UTF-16 pair of one character, which comes back from Java
// as that one character. Subclasses convert by what they store: none of their
// methods is called, and no Python code runs during the conversion. A dict or
// list reached twice converts each time, into separate Java objects.
//
// Levels: the dict itself is level 1 and every dict or list inside adds one,
// the rows of the nested form too; so a dict at level 256 may hold scalars, a
// Double[] sits in a dict at level 255 at most and a Double[][] in one at
// level 254.
//
// The whole result is NULL when anything inside, at any level, has no Java
// form: a key that is not a str; None; an empty list; a tuple, set, bytes or
// any other type (mappings that are not dicts included); an int outside a
// Java long; a str longer than a Java String (2^31 - 1 UTF-16 units); an
// element of a flat list or row that is not a float; a non-list element of
// the nested form; two keys that become one Java key (a str subclass whose
// own __eq__/__hash__ keep it apart from an equal str, or a surrogate pair
// written as two lone surrogates beside the character it encodes), which
// would lose an entry; nesting deeper than 256 levels (a dict that contains
// itself, directly or through lists, included); or the JVM running out of
// memory or stack for the result. A NULL result leaves no Python error and no
// Java exception of the conversion's own making pending; a map result leaves
// neither pending at all. An argument that is not a dict (or NULL) gives an
// empty map. Called with a Java exception already pending, it makes no JNI
// call but ExceptionCheck and returns NULL, the exception still pending.
KEZPY_API jobject ConvertPydictToJhmap(JNIEnv *env, PyObject *dict);

#ifdef __cplusplus
}
#endif

#endif
