// Python allocations that fail on purpose, for the tests of what a conversion
// gives when Python's memory runs out.
#ifndef KEZPY_TESTS_FAILING_ALLOCATOR_H
#define KEZPY_TESTS_FAILING_ALLOCATOR_H

#include <Python.h>

namespace kezpy_test {

// While it lives, Python's MEM and OBJ allocators (the raw domain is left
// alone) refuse the `at`-th allocation counted from its construction (1: the
// first), and with `from_then_on` every later one too; the allocators in
// place before serve everything else, and frees pass through. One at a time,
// on a thread that holds the lock.
class failing_allocations {
public:
    enum class mode { once, from_then_on };
    failing_allocations(long at, mode how);
    failing_allocations(const failing_allocations &) = delete;
    failing_allocations &operator=(const failing_allocations &) = delete;
    ~failing_allocations();
    // Whether one was refused.
    bool refused() const;
};

}  // namespace kezpy_test

#endif
