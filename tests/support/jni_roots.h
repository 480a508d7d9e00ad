// Counts the JNI references that the JVM holds as roots of its heap: the live
// local references of every Java thread and the global references. The count
// is taken with JVMTI (FollowReferences, which reports each reference slot as
// one root), so it sees exactly what the JVM sees, whoever made the
// references.
#ifndef KEZPY_TESTS_JNI_ROOTS_H
#define KEZPY_TESTS_JNI_ROOTS_H

namespace kezpy_test {

struct jni_root_counts {
    long local = 0;   // JVMTI_HEAP_REFERENCE_JNI_LOCAL roots
    long global = 0;  // JVMTI_HEAP_REFERENCE_JNI_GLOBAL roots (weak globals are not roots)
};

// The counts now. Needs the test JVM (start_jvm) and a thread attached to it;
// the first call takes a JVMTI environment with can_tag_objects. Aborts when
// JVMTI is not available.
jni_root_counts count_jni_roots();

}  // namespace kezpy_test

#endif
