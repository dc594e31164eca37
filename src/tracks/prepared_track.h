// PreparedTrackHolder: a Track built off the core thread (by a request handler on the user-interface
// thread) on its way to the core thread inside an add-track command. Whoever adopts the track takes it
// out first; a holder released with its track still inside destroys it, on whichever thread lets go
// of the last reference.
#pragma once

#include <memory>
#include <string>

#include "foundation/ui_command_payloads.h"

class Track;

class PreparedTrackHolder final : public ui_cmd::PreparedTrack {
public:
    explicit PreparedTrackHolder(Track* track) : track_(track) {}
    ~PreparedTrackHolder() override;
    PreparedTrackHolder(const PreparedTrackHolder&) = delete;
    PreparedTrackHolder& operator=(const PreparedTrackHolder&) = delete;

    // The track, leaving the holder empty; null when it was taken already.
    Track* takeTrack() {
        Track* t = track_;
        track_ = nullptr;
        return t;
    }
    const Track* peek() const { return track_; }

private:
    Track* track_;
};

// Builds a track for `scene_count` rows in quantise mode `quantize_mode`, not ready for rendering, in a
// shared holder; null (and `error` set) when the construction failed.
std::shared_ptr<PreparedTrackHolder> PrepareTrackOffCore(int track_id, int scene_count, int quantize_mode,
                                                         std::string& error);
