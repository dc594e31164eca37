// The system's memory figures from /proc/meminfo. Any thread.
#include "platform/memory_status.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Scans the meminfo text line by line for two figures and succeeds only when both were found.
bool ReadMemoryStatus(MemoryStatus& out) {
    // Cleared first, so a failed call leaves no figures from an earlier one.
    out = MemoryStatus{};
    const char* stand_in = std::getenv("QUILLVAR_TEST_MEMINFO");
    FILE* f = std::fopen(stand_in != nullptr && *stand_in != '\0' ? stand_in : "/proc/meminfo", "re");
    if (f == nullptr) return false;
    bool have_total = false, have_available = false;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &kib) == 1) {
            // The file's kB are units of 1024 bytes: 2048 kB becomes 2097152.
            out.totalBytes = kib * 1024u;
            have_total = true;
        } else if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            out.availableBytes = kib * 1024u;
            have_available = true;
        }
    }
    std::fclose(f);
    return have_total && have_available;
}
