// The session-history probe used by the clip purge. Installed at start-up; read by the core thread.
#include "song/session_history_probe.h"

#include <mutex>

namespace {

std::mutex g_probe_mutex;
SessionHistoryProbe g_probe;

}  // namespace

void SetSessionHistoryProbe(SessionHistoryProbe probe) {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_probe = std::move(probe);
}

bool SessionHistoryHoldsEntriesFor(const Song* song) {
    SessionHistoryProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_probe_mutex);
        probe = g_probe;
    }
    return probe ? probe(song) : false;
}
