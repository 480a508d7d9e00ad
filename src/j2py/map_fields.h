// The fields through which the cached build reads a java.util.HashMap or
// LinkedHashMap and the boxes of its values without calling into Java: the
// map's own table and nodes, and each box's value. Looked up only with
// KEZPY_CACHE_LOOKUPS.
#ifndef KEZPY_J2PY_MAP_FIELDS_H
#define KEZPY_J2PY_MAP_FIELDS_H

#include <jni.h>

namespace kezpy {

struct map_fields {
    jclass hash_map;         // exactly java.util.HashMap (global reference)
    jclass linked_hash_map;  // exactly java.util.LinkedHashMap (global reference)
    jfieldID table;          // HashMap.table, HashMap.Node[] (null while empty)
    jfieldID size;           // HashMap.size
    jfieldID mod_count;      // HashMap.modCount: structural changes
    jfieldID key;            // HashMap.Node.key
    jfieldID value;          // HashMap.Node.value
    jfieldID next;           // HashMap.Node.next: the bucket's chain, tree bins too
    jfieldID head;           // LinkedHashMap.head: the first entry in order
    jfieldID after;          // LinkedHashMap.Entry.after
};

struct box_fields {
    jfieldID integer_value;    // Integer.value
    jfieldID double_value;     // Double.value
    jfieldID boolean_value;    // Boolean.value
    jfieldID character_value;  // Character.value
};

#ifdef KEZPY_CACHE_LOOKUPS

// Looked up once per process, at the first conversion that asks; decided
// once: null when this JVM's classes lack one of the fields (another
// layout), and then the converters keep to their calls. No exception is
// left pending either way.
const map_fields *hash_map_fields(JNIEnv *env);
const box_fields *value_fields(JNIEnv *env);

#endif

}  // namespace kezpy

#endif
