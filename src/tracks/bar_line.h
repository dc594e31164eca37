// Where the bar line fell in the block the metronome just crossed it in. The metronome runs the
// Song's bar handler after that block, so a take that starts or ends on the line learns here how many
// of the block's frames already lie at or past it. Core thread only.
#pragma once

#include <cstdint>

class TrackSession;

// While `song`'s bar handler runs: the frames of the block just rendered at or past the bar line; -1
// at any other time or for another Song.
int32_t BarLineFramesPast(const TrackSession* song);

// Runs `song`'s bar handler with `frames` as the frames at or past the line.
void RunBarHandlerPastLine(TrackSession& song, int32_t frames);
