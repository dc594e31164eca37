// Counts heap allocations made by the calling thread, for tests that prove a path never allocates.
// The test program replaces the global allocation functions (alloc_counter.cpp) to keep the count.
#pragma once

#include <cstdint>

// Allocations made by this thread since it started (operator new of every form, malloc excluded).
uint64_t ThreadAllocationCount();

// Allocations made by this thread since the scope began.
class AllocationScope {
public:
    AllocationScope() : start_(ThreadAllocationCount()) {}
    uint64_t count() const { return ThreadAllocationCount() - start_; }

private:
    uint64_t start_;
};
