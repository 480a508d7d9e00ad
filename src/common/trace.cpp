#include "trace.h"

#include <iostream>

namespace kezpy {
namespace {

template <typename T>
void write_line(const T &value) noexcept {
    try {
        std::cout << value << '\n' << std::flush;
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
