// Captures what is written to a file descriptor (1 or 2) while a function runs.
#ifndef KEZPY_TESTS_CAPTURE_H
#define KEZPY_TESTS_CAPTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

namespace kezpy_test {

// Flushes std::cout, stdio and (when an interpreter runs and the calling
// thread holds its lock) Python's sys.stdout and sys.stderr before and after.
std::string capture_fd(int fd, const std::function<void()> &body);
inline std::string capture_stdout(const std::function<void()> &body) { return capture_fd(1, body); }
inline std::string capture_stderr(const std::function<void()> &body) { return capture_fd(2, body); }

// While it lives, file descriptor 1 is /dev/null: trace lines are written and
// flushed there as to a real stream, without filling a log. Header-only, for
// the benchmarks too; ok() tells whether the redirection was made.
class stdout_to_null {
public:
    stdout_to_null() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        ok_ = saved_ >= 0 && null >= 0 && dup2(null, STDOUT_FILENO) >= 0;
        if (null >= 0) close(null);
    }
    ~stdout_to_null() {
        std::cout.flush();
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    stdout_to_null(const stdout_to_null &) = delete;
    stdout_to_null &operator=(const stdout_to_null &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

}  // namespace kezpy_test

#endif
