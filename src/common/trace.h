// Trace lines: one text, a newline, a flush of standard output (or of where
// KEZPY_TRACE sends them). A line that cannot be written is dropped, never
// thrown about: the operation that traces goes on.
#ifndef KEZPY_COMMON_TRACE_H
#define KEZPY_COMMON_TRACE_H

namespace kezpy {

// Chooses, once per process (at the interpreter's first start-up or the first
// line, whichever comes first), where the lines go by the environment
// variable KEZPY_TRACE: unset, empty or "stdout", standard output
// (std::cout); "stderr", standard error (std::cerr); "off", nowhere;
// anything else names a file that the lines are appended to (created with
// mode 0644 less the umask). The file is opened without waiting: when it
// cannot be opened, a FIFO that no process reads included, the lines go to
// standard output, with one line on standard error saying why. Writes to it
// do not wait either: a line that a FIFO has no room for (its reader is a
// pipe's capacity behind) is dropped like one that fails. The first line
// that cannot be written (a full disk, /dev/full, a FIFO whose reader left)
// is said once on standard error, naming the file and the error; later lines
// are still tried. Lines keep std::cout's format wherever they go.
void configure_trace() noexcept;

void trace_line(const char *text) noexcept;
// The pointer in std::cout's own pointer format (glibc prints null as 0).
void trace_pointer(const void *pointer) noexcept;

}  // namespace kezpy

#endif
