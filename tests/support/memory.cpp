/*
 * Takes the second number of /proc/self/statm, a count of resident pages, and multiplies it by the
 * page size to get bytes.
 */
#include "memory.h"

#include <unistd.h>

#include <cstdio>

namespace kezpy_test {

long resident_bytes() {
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    long size_pages = 0, resident_pages = 0;
    int read = std::fscanf(statm, "%ld %ld", &size_pages, &resident_pages);
    std::fclose(statm);
    if (read != 2) return -1;
    return resident_pages * sysconf(_SC_PAGESIZE);
}

}  // namespace kezpy_test
