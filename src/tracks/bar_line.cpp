// Which session's bar handler runs now and how far past the line its block reached. Core thread only.
#include "tracks/bar_line.h"

#include "tracks/track_session.h"

namespace {

const TrackSession* g_bar_line_song = nullptr;
int32_t g_bar_line_frames_past = -1;

}  // namespace

int32_t BarLineFramesPast(const TrackSession* song) {
    return song != nullptr && song == g_bar_line_song ? g_bar_line_frames_past : -1;
}

void RunBarHandlerPastLine(TrackSession& song, int32_t frames) {
    g_bar_line_song = &song;
    g_bar_line_frames_past = frames;
    song.on_bar_boundary();
    g_bar_line_song = nullptr;
    g_bar_line_frames_past = -1;
}
