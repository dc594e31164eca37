// The block-time pieces of a track allocate nothing: the block handshake, the equaliser, the gain
// laws and the MIDI output queue.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/midi_server.h"
#include "foundation/alloc_counter.h"
#include "tracks/track.h"

TEST(TrackRealTimePaths, AllocateNothing) {
    Track track(0, 0, 0);
    track.set_eq_band(1, 0.8f);
    MidiServer midi(nullptr);
    float sink = 0.0f;

    AllocationScope scope;
    for (int block = 0; block < 4; ++block) {
        Track::BlockRenderScope render(track);
        if (!render.track_ready()) continue;
        for (int n = 0; n < 256; ++n) {
            const float x = static_cast<float>(n % 17) / 17.0f;
            sink += track.eq_a->process_sample(x) + track.eq_b->process_sample(-x);
            const GainPair pan = PanLawGains(x, n % 3);
            const GainPair mon = MonitorPlaybackGains(0, n % 2 == 0, x, 1, true);
            sink += pan.first + mon.second + TrackBalanceGains(x).first;
        }
        midi.queueOutputMessage(0x90, 60, 100, 1);
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
}
