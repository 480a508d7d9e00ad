// The process's resident size.
#ifndef KEZPY_TESTS_MEMORY_H
#define KEZPY_TESTS_MEMORY_H

namespace kezpy_test {

// Resident set size of this process in bytes (/proc/self/statm), or -1.
long resident_bytes();

}  // namespace kezpy_test

#endif
