#ifndef KEZPY_HOST_STANDARD_STREAMS_H
#define KEZPY_HOST_STANDARD_STREAMS_H

namespace kezpy {

// Makes sys.stdout and sys.stderr line-buffered, as Java's System.out is, so
// that a line printed from Python reaches the process's stdout or stderr when
// its newline is written: in order with the library's trace lines and the
// JVM's own output, and not lost when the JVM exits without a shut-down. With
// stdout a pipe or a file, Python would otherwise hold it in a block buffer
// until shut-down. A stream already written through (PYTHONUNBUFFERED or its
// configuration equivalent) is left as Python made it, as is one that is not
// a text stream with reconfigure() (missing, None, or replaced). Text after
// the last newline stays buffered until the next newline, a flush, or
// shut-down. Any error is cleared without a report. The caller holds the
// interpreter lock.
void line_buffer_standard_streams();

// Sends sys.stdout and sys.stderr to the Java sinks that
// ulvo.kez.python.PythonOutput has set for the process, when it has (see
// src/api/python_output.cpp); the streams of an earlier interpreter are
// forgotten. Called at every start-up, after line_buffer_standard_streams,
// with the lock held; leaves no error set.
void redirect_standard_streams();

}  // namespace kezpy

#endif
