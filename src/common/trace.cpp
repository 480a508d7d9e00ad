#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// start-up, says otherwise; null when they go to the file or nowhere.
std::once_flag configured;
std::ostream *destination = &std::cout;
// The file's descriptor, or -1, and its name; both kept for the life of the
// process, as lines may come from exit handlers.
int trace_file = -1;
const char *trace_file_name = nullptr;
std::atomic<bool> write_failure_reported{false};

// What went wrong, in words: strerror's, or what the error means for a FIFO.
const char *failure_text(int error, bool fifo) {
    if (fifo && error == ENXIO) return "no process reads the FIFO";
    if (fifo && (error == EAGAIN || error == EWOULDBLOCK)) return "the FIFO is full: its reader is behind";
    return std::strerror(error);
}

bool is_fifo(const char *name) {
    struct stat status;
    return ::stat(name, &status) == 0 && S_ISFIFO(status.st_mode);
}
bool trace_file_is_fifo = false;

// Opens the file that KEZPY_TRACE names to append to it, without waiting:
// O_NONBLOCK makes the open of a FIFO that no process reads fail with ENXIO
// instead of waiting for a reader for ever, and it stays set, so that a write
// to a FIFO whose reader is behind fails instead of waiting for it.
void open_trace_file(const char *name) noexcept {
    int file;
    do {
        file = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (file < 0 && errno == EINTR);
    if (file < 0) {
        const int error = errno;
        std::fprintf(stderr, "kezpy: cannot open %s, which KEZPY_TRACE names: %s; trace lines go "
                             "to standard output\n", name, failure_text(error, is_fifo(name)));
        return;
    }
    trace_file_name = ::strdup(name);
    if (trace_file_name == nullptr) {
        ::close(file);
        return;  // no memory for the name: the lines stay on standard output
    }
    struct stat status;
    trace_file_is_fifo = ::fstat(file, &status) == 0 && S_ISFIFO(status.st_mode);
    trace_file = file;
    destination = nullptr;
}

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
    open_trace_file(setting);
}

// Writes the line with write(2), in one call unless the file takes part of
// it: O_APPEND puts each write at the file's end, and a pipe takes up to
// PIPE_BUF bytes whole, so that lines of several threads do not interleave.
// A line the file does not take (a full disk, a FIFO whose reader left or is
// behind) is dropped; the first such failure is said on standard error. In a
// JVM, SIGPIPE does not end the process (its handler ignores the signal), so
// a FIFO whose reader left gives EPIPE.
void write_to_file(const char *line, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t written = ::write(trace_file, line, length);
        if (written > 0) {
            line += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        const int error = written < 0 ? errno : EIO;
        if (!write_failure_reported.exchange(true))
            std::fprintf(stderr, "kezpy: cannot write trace lines to %s, which KEZPY_TRACE names: "
                                 "%s; lines that cannot be written are dropped, and this is said "
                                 "once\n", trace_file_name, failure_text(error, trace_file_is_fifo));
        return;
    }
}

// Writes a line formatted for std::cout to where the lines go.
void write_whole_line(const char *line, std::size_t length) noexcept {
    if (destination != nullptr) write_whole_line(*destination, line, length);
    else if (trace_file >= 0) write_to_file(line, length);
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
    if (destination == nullptr && trace_file < 0) return;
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
    if (destination == nullptr && trace_file < 0) return;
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
