// Java to Python: one description of a Java value, the Java object built
// from it (through plain JNI, without the library) and the Python result that
// the conversion table of convert.h gives for it. The property tests and the
// fuzz target describe their inputs this way, so that both compare the
// converters with the same model.
#ifndef KEZPY_TESTS_J2PY_MODEL_H
#define KEZPY_TESTS_J2PY_MODEL_H

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "java_values.h"
#include "py_owned.h"

namespace kezpy_test::j2py {

// The class of a described value.
enum class kind {
    // With a Python form in a map.
    integer,        // Integer
    double_value,   // Double
    string,         // String
    boolean,        // Boolean
    character,      // Character
    int_array,      // int[]
    double_array,   // double[]
    int_matrix,     // int[][]
    double_matrix,  // double[][]
    // Without one.
    long_value,           // Long
    float_value,          // Float
    short_value,          // Short
    byte_value,           // Byte
    boxed_doubles,        // Double[]
    boxed_double_matrix,  // Double[][]
    string_array,         // String[]
    long_array,           // long[]
    boolean_array,        // boolean[]
    char_array,           // char[]
    double_cube,          // double[][][]
    map,                  // a Map of the class `map_of`
    array_list,           // an empty ArrayList
    object,               // a plain Object
    null,
};

enum class map_class { hash_map, linked_hash_map, tree_map, hashtable, concurrent_hash_map };

struct entry;

// A Java value. Only the members that its kind names are used.
struct value {
    kind what = kind::null;
    // Integer, Long, Short, Byte, Character (the code unit); Boolean as 0 or 1;
    // double[][][]: its length, every element null.
    std::int64_t number = 0;
    // Double; Float, rounded to float when built.
    double real = 0;
    // String, as UTF-16 units (lone surrogates and U+0000 included).
    std::u16string text;
    // String[]; an empty optional is a null element.
    std::vector<std::optional<std::u16string>> texts;
    // int[], long[], boolean[] (0 or 1), char[] (code units).
    std::vector<std::int64_t> integers;
    // double[], Double[].
    std::vector<double> reals;
    // int[][]; an empty optional is a null row.
    std::vector<std::optional<std::vector<jint>>> int_rows;
    // double[][] and Double[][]; an empty optional is a null row.
    std::vector<std::optional<std::vector<jdouble>>> double_rows;
    // int[][] and double[][]: the rows (by index, above 0) that are the same
    // Java array object as the row before them, which then holds the same
    // elements and is not null.
    std::vector<std::size_t> repeated_rows;
    // map: its class and the entries, put in their order.
    map_class map_of = map_class::hash_map;
    std::vector<entry> entries;
};

// A map entry. Any value may be a key; the map classes that refuse some keys
// or values (a TreeMap compares its keys, a Hashtable takes no nulls) are
// given only entries that they take.
struct entry {
    value key;
    value v;
};

// The Java object of a description: a new local reference of the calling
// thread (NULL for a null value). A map is made in a local frame of its own;
// any Java exception aborts the process.
jobject build(JNIEnv *env, java_values &java, const value &v);

// The text as a str: a high surrogate followed by a low one is one code
// point, every other unit (lone surrogates included) is one of its own.
py_owned python_text(const std::u16string &units);

// What ConvertJhmapToPydict gives for the argument: the dict of a map's
// String-keyed entries whose values have a Python form. A key put again keeps
// its first place and takes the last value, and is absent when that value has
// no Python form. Anything that is not a map, null included, gives an empty
// dict.
py_owned expected_dict(const value &argument);

// Whether the order of that dict is known: a LinkedHashMap's is the order of
// insertion, a TreeMap's the order of its String keys (UTF-16 units compared
// one by one, a prefix first). Passed as `ordered` to python_difference.
bool order_known(const value &argument);

// What ConvertJdarrToPydarr gives for the argument: a double[][] without null
// rows gives its rows as lists of float; anything else gives NULL with
// TypeError set, for which this returns NULL.
py_owned expected_list(const value &argument);

// The Java class of a description, for messages ("HashMap", "int[]", "null").
const char *class_name(const value &v);

}  // namespace kezpy_test::j2py

#endif
