// The holder of a track prepared off the core thread. User-interface thread builds; the last owner
// (either thread) destroys a track nobody adopted.
#include "tracks/prepared_track.h"

#include <exception>
#include <new>

#include "tracks/track.h"

PreparedTrackHolder::~PreparedTrackHolder() { delete track_; }

std::shared_ptr<PreparedTrackHolder> PrepareTrackOffCore(int track_id, int scene_count, int quantize_mode,
                                                         std::string& error) {
    try {
        auto* track = new Track(track_id, scene_count, quantize_mode);
        // A block must never run a track the core thread has not committed yet.
        track->ready.store(false);
        std::shared_ptr<PreparedTrackHolder> holder;
        try {
            holder = std::make_shared<PreparedTrackHolder>(track);
        } catch (...) {
            delete track;
            throw;
        }
        return holder;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    return nullptr;
}
