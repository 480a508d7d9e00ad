/*
 * Puts counting wrappers in front of Python's MEM and OBJ allocators. The constructor fills the
 * shared plan and then installs the wrappers. A malloc, calloc or realloc asks refuse() first and,
 * if let through, goes to the saved allocator found in its context; the destructor puts the saved
 * ones back. Both domains advance one counter.
 */
#include "failing_allocator.h"

#include <cstdlib>

namespace kezpy_test {

namespace {

struct failure_plan {
    long at = 0;
    bool from_then_on = false;
    long asked = 0;
    bool refused = false;
};

failure_plan plan;

// The allocator each wrapped domain had before, as the wrapper's context.
PyMemAllocatorEx original_mem, original_obj;

// Counts one allocation; true when it is to fail.
bool refuse() {
    ++plan.asked;
    // With at = 3 the third request fails; the fourth succeeds unless from_then_on is set.
    bool fail = plan.asked == plan.at || (plan.from_then_on && plan.asked > plan.at);
    if (fail) plan.refused = true;
    return fail;
}

void *wrapped_malloc(void *ctx, size_t size) {
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    return refuse() ? nullptr : original->malloc(original->ctx, size);
}

void *wrapped_calloc(void *ctx, size_t count, size_t size) {
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    return refuse() ? nullptr : original->calloc(original->ctx, count, size);
}

void *wrapped_realloc(void *ctx, void *block, size_t size) {
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    // A refused realloc leaves block untouched, so the caller still owns it.
    return refuse() ? nullptr : original->realloc(original->ctx, block, size);
}

void wrapped_free(void *ctx, void *block) {
    auto *original = static_cast<PyMemAllocatorEx *>(ctx);
    original->free(original->ctx, block);
}

void wrap(PyMemAllocatorDomain domain, PyMemAllocatorEx *original) {
    PyMem_GetAllocator(domain, original);
    PyMemAllocatorEx wrapper = {original, wrapped_malloc, wrapped_calloc, wrapped_realloc,
                                wrapped_free};
    PyMem_SetAllocator(domain, &wrapper);
}

}  // namespace

failing_allocations::failing_allocations(long at, mode how) {
    if (plan.at != 0) std::abort();  // one at a time
    plan = failure_plan{at, how == mode::from_then_on, 0, false};
    wrap(PYMEM_DOMAIN_MEM, &original_mem);
    wrap(PYMEM_DOMAIN_OBJ, &original_obj);
}

failing_allocations::~failing_allocations() {
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &original_mem);
    PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &original_obj);
    // Zero marks the plan as free for the next constructor, while refused keeps its value until
    // then.
    plan.at = 0;
}

bool failing_allocations::refused() const { return plan.refused; }

}  // namespace kezpy_test
