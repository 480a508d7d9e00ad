// Captures what is written to a file descriptor (1 or 2) while a function runs.
#ifndef KEZPY_TESTS_CAPTURE_H
#define KEZPY_TESTS_CAPTURE_H

#include <functional>
#include <string>

namespace kezpy_test {

// Flushes std::cout, stdio and (when an interpreter runs and the calling
// thread holds its lock) Python's sys.stdout and sys.stderr before and after.
std::string capture_fd(int fd, const std::function<void()> &body);
inline std::string capture_stdout(const std::function<void()> &body) { return capture_fd(1, body); }
inline std::string capture_stderr(const std::function<void()> &body) { return capture_fd(2, body); }

}  // namespace kezpy_test

#endif
