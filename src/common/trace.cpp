#include "trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <locale>
#include <sstream>
#include <string>

namespace kezpy {
namespace {

// Writes the whole line with one write to std::cout's buffer and flushes it,
// so that lines written by several threads at once do not interleave. A
// failed write leaves the stream's error bits set; they are cleared so that
// the next line is tried again.
void write_whole_line(std::ostream &out, const char *line, std::size_t length) noexcept {
    try {
        out.write(line, static_cast<std::streamsize>(length));
        out.flush();
    } catch (...) {
        // The application may have enabled exceptions on std::cout.
    }
    if (!out.good()) out.clear();
}

// Where the lines go: std::cout unless KEZPY_TRACE, read at the first
// start-up, says otherwise; null when they are turned off.
std::once_flag configured;
std::ostream *destination = &std::cout;  // a file's stream lives as long as the process

void choose_destination() noexcept {
    const char *setting = std::getenv("KEZPY_TRACE");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "stdout") == 0) return;
    if (std::strcmp(setting, "off") == 0) {
        destination = nullptr;
        return;
    }
    if (std::strcmp(setting, "stderr") == 0) {
        destination = &std::cerr;
        return;
    }
    try {
        auto *file = new std::ofstream(setting, std::ios::app);
        if (file->is_open()) {
            destination = file;
            return;
        }
        delete file;
    } catch (...) {
    }
    std::fprintf(stderr, "kezpy: cannot open %s, which KEZPY_TRACE names; trace lines go to "
                         "standard output\n", setting);
}

// Writes a line formatted for std::cout to where the lines go.
void write_whole_line(const char *line, std::size_t length) noexcept {
    if (destination != nullptr) write_whole_line(*destination, line, length);
}

// Whether std::cout formats as it does unless the application changed it:
// no field width and the classic locale. Then a line can be formatted here
// without a stream; otherwise a stream with std::cout's flags and locale
// formats it.
bool plain_format() {
    if (std::cout.width() != 0) return false;
    return std::cout.getloc() == std::locale::classic();
}

// The line formatted by a stream in std::cout's format and locale.
template <typename T>
std::string formatted_line(const T &value) {
    std::ostringstream line;
    line.flags(std::cout.flags());
    line.imbue(std::cout.getloc());
    line << value << '\n';
    return line.str();
}

// A pointer as std::cout writes one in the classic locale with its default
// flags: lower-case hexadecimal with "0x", and null as "0". Shown only when
// the flags ask for nothing else.
bool plain_pointer_flags() {
    const std::ios_base::fmtflags asked =
        std::cout.flags() & (std::ios_base::uppercase | std::ios_base::showpos);
    return asked == 0;
}

std::size_t pointer_text(const void *pointer, char *text) {
    auto value = reinterpret_cast<std::uintptr_t>(pointer);
    if (value == 0) {
        text[0] = '0';
        return 1;
    }
    char digits[2 * sizeof value];
    std::size_t count = 0;
    for (; value != 0; value >>= 4) digits[count++] = "0123456789abcdef"[value & 0xF];
    text[0] = '0';
    text[1] = 'x';
    for (std::size_t i = 0; i < count; ++i) text[2 + i] = digits[count - 1 - i];
    return 2 + count;
}

}  // namespace

void configure_trace() noexcept {
    try {
        std::call_once(configured, choose_destination);
    } catch (...) {
        // std::call_once failed to run: the lines stay on std::cout.
    }
}

void trace_line(const char *text) noexcept {
    configure_trace();
    if (destination == nullptr) return;
    try {
        const std::size_t length = std::strlen(text);
        char line[64];
        if (length < sizeof line && plain_format()) {
            std::memcpy(line, text, length);
            line[length] = '\n';
            write_whole_line(line, length + 1);
            return;
        }
        const std::string formatted = formatted_line(text);
        write_whole_line(formatted.data(), formatted.size());
    } catch (...) {
        // No memory for the line: it is dropped.
    }
}

void trace_pointer(const void *pointer) noexcept {
    configure_trace();
    if (destination == nullptr) return;
    try {
        if (plain_format() && plain_pointer_flags()) {
            char line[2 + 2 * sizeof(void *) + 1];
            const std::size_t length = pointer_text(pointer, line);
            line[length] = '\n';
            write_whole_line(line, length + 1);
            return;
        }
        const std::string formatted = formatted_line(pointer);
        write_whole_line(formatted.data(), formatted.size());
    } catch (...) {
        // No memory for the line: it is dropped.
    }
}

}  // namespace kezpy
