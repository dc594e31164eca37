// How much memory the system can still hand out: the stand-in for the system's memory status query,
// read from the kernel's accounting (/proc/meminfo). Any thread; keeps no state.
#pragma once

#include <cstdint>

struct MemoryStatus {
    uint64_t totalBytes = 0;
    // What can be allocated without swapping or pushing others out: the kernel's own estimate, which
    // counts the reclaimable page cache, unlike the plain free figure.
    uint64_t availableBytes = 0;
};

// False when the figures cannot be read. Under test, the environment variable QUILLVAR_TEST_MEMINFO
// names a file in the same format that is read instead, so that a machine with plenty of memory can
// stand in for one without.
bool ReadMemoryStatus(MemoryStatus& out);
