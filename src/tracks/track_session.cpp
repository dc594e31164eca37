// The runtime session lookup the Song installs for the tracks.
#include "tracks/track_session.h"

#include <atomic>

namespace {

std::atomic<TrackSession* (*)()> g_runtime_session_lookup{nullptr};

}  // namespace

TrackSession* GetRuntimeTrackSession() {
    TrackSession* (*const lookup)() = g_runtime_session_lookup.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup() : nullptr;
}

void SetRuntimeTrackSessionLookup(TrackSession* (*lookup)()) {
    g_runtime_session_lookup.store(lookup, std::memory_order_release);
}
