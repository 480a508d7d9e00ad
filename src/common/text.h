// Text between Java and Python, lossless for every UTF-16 sequence: U+0000,
// characters outside the BMP and lone surrogates arrive unchanged. ASCII and
// Latin-1 text take a fast path; short strings go through a stack buffer.
#ifndef KEZPY_COMMON_TEXT_H
#define KEZPY_COMMON_TEXT_H

#include <Python.h>
#include <jni.h>

#include <vector>

namespace kezpy {

// A new str with the code points of `string` (not null). Null when the
// interpreter is out of memory (a Python error is set) or the JVM could not
// give the chars (a Java exception is pending, no Python error).
PyObject *python_string(JNIEnv *env, jstring string);

// A new str from UTF-16 code units; surrogate pairs combine, lone surrogates
// stay. Null with a Python error set when out of memory.
PyObject *python_string_from_utf16(const jchar *units, Py_ssize_t length);

// A new local String with the code points of the str `text`. Null when the
// str cannot be read (a Python error is set) or the JVM is out of memory (a
// Java exception is pending).
jstring java_string(JNIEnv *env, PyObject *text);

// Appends the UTF-16 code units of the str `text`, the ones java_string
// gives its String, to `units`. False with a Python error set when the str
// cannot be read, is too long for a String, or memory runs out.
bool append_utf16(PyObject *text, std::vector<jchar> &units);

}  // namespace kezpy

#endif
