// Trace lines: one text, a newline, a flush of standard output. A failing
// stream is ignored and never throws: the operation that traces goes on.
#ifndef KEZPY_COMMON_TRACE_H
#define KEZPY_COMMON_TRACE_H

namespace kezpy {

void trace_line(const char *text) noexcept;
// The pointer in std::cout's own pointer format (glibc prints null as 0).
void trace_pointer(const void *pointer) noexcept;

}  // namespace kezpy

#endif
