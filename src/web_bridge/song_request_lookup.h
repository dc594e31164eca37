// The request frame's view of the live Song: copies of the track list, the selection and one cell's
// layer slots, each taken under the Song's recursive mutex. User-interface thread.
#pragma once

#include "web_bridge/request_song_lookup.h"

class Song;

class SongRequestLookup : public RequestSongLookup {
public:
    explicit SongRequestLookup(Song* song) : song_(song) {}

    std::optional<int32_t> track_id_at(int32_t list_index) const override;
    std::optional<TrackTarget> find_track(int32_t track_id) const override;
    std::optional<int32_t> selected_track_position() const override;
    SceneRowCopy scene_row(int32_t track_id, int32_t scene_index) const override;

    Song* song() const { return song_; }

private:
    Song* song_;
};

// The lookup over the runtime Song (GetRuntimeSong), or null when there is no Song. Tests may put a
// lookup of their own in its place; null restores the runtime one.
const RequestSongLookup* GetRequestSongLookup();
void SetRequestSongLookupOverride(const RequestSongLookup* lookup);
