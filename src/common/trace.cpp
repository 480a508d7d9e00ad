#include "trace.h"

#include <iostream>
#include <sstream>

namespace kezpy {
namespace {

// The line is formatted first (in std::cout's format and locale) and written
// in one piece, so that lines written by several threads at once do not
// interleave.
template <typename T>
void write_line(const T &value) noexcept {
    try {
        std::ostringstream line;
        line.flags(std::cout.flags());
        line.imbue(std::cout.getloc());
        line << value << '\n';
        std::cout << line.str() << std::flush;
    } catch (...) {
        // The application may have enabled exceptions on std::cout.
    }
    // A failed write leaves the stream's error bits set; clear them so that
    // the next line is tried again.
    if (!std::cout.good()) std::cout.clear();
}

}  // namespace

void trace_line(const char *text) noexcept { write_line(text); }

void trace_pointer(const void *pointer) noexcept { write_line(pointer); }

}  // namespace kezpy
