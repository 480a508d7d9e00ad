// Trace lines: one text, a newline, a flush of standard output (or of where
// KEZPY_TRACE sends them). A failing
// stream is ignored and never throws: the operation that traces goes on.
#ifndef KEZPY_COMMON_TRACE_H
#define KEZPY_COMMON_TRACE_H

namespace kezpy {

// Chooses, once per process (at the interpreter's first start-up or the first
// line, whichever comes first), where the
// lines go by the environment variable KEZPY_TRACE: unset, empty or
// "stdout", standard output (std::cout); "stderr", standard error
// (std::cerr); "off", nowhere; anything else names a file that the lines
// are appended to (standard output when it cannot be opened, with one line
// on standard error saying so). Lines keep std::cout's format wherever they
// go.
void configure_trace() noexcept;

void trace_line(const char *text) noexcept;
// The pointer in std::cout's own pointer format (glibc prints null as 0).
void trace_pointer(const void *pointer) noexcept;

}  // namespace kezpy

#endif
