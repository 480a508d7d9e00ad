// Converters between Java and Python data. Every converter runs on the thread
// that owns the JNIEnv it is given, and that thread holds the interpreter lock
// with a current thread state for the whole call (see interpreter.h).
#ifndef KEZPY_CONVERT_H
#define KEZPY_CONVERT_H

#include "kezpy/interpreter.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
