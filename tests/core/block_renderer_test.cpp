// The block renderer on the silent-output shape: track ordering by internal input, MIDI offsets, a
// playing layer reaching the output block through the master, the send stage skipped without return
// tracks, a full output ring leaving the input ring alone, the metronome advancing after the block,
// and a steady-state block allocating nothing.
#include "audio/block_renderer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio/audio_callback.h"
#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "tracks/sampler.h"
#include "core/engine_session.h"
#include "foundation/alloc_counter.h"
#include "foundation/ui_bus.h"

namespace {

TEST(TrackOrder, SourcesRunFirstAndCyclesRunLast) {
    Track a(1, 0, 0), b(2, 0, 0), c(3, 0, 0), d(4, 0, 0), e(5, 0, 0);
    // b feeds from c, c from a; d and e feed from each other.
    b.internal_input_mode = 1;
    b.internal_input_source_track_id = 3;
    c.internal_input_mode = 1;
    c.internal_input_source_track_id = 1;
    d.internal_input_mode = 1;
    d.internal_input_source_track_id = 5;
    e.internal_input_mode = 1;
    e.internal_input_source_track_id = 4;
    std::vector<Track*> tracks{&a, &b, &c, &d, &e}, order;
    std::vector<int32_t> degree, queue;
    const size_t acyclic = OrderTracksForBlock(tracks, order, degree, queue);
    EXPECT_EQ(acyclic, 3u);
    EXPECT_EQ(order, (std::vector<Track*>{&a, &c, &b, &d, &e}));
    // A source id that names no track in the list is no dependency.
    c.internal_input_source_track_id = 99;
    OrderTracksForBlock(tracks, order, degree, queue);
    EXPECT_EQ(order[0], &a);
    EXPECT_EQ(order[1], &c);
}

TEST(MidiOffsets, TimestampsBecomeFramesWithinTheBlock) {
    EXPECT_EQ(MidiEventOffset(48000.0, 0, 256), 0);
    EXPECT_EQ(MidiEventOffset(48000.0, 3, 256), 144);
    EXPECT_EQ(MidiEventOffset(48000.0, 3, 128), 127);
    EXPECT_EQ(MidiEventOffset(0.0, 1, 256), 44);
}

class Renderer : public ::testing::Test {
protected:
    Renderer() {
        CreateUiBusQueues();
        s.UseSilentShape(48000, 256);
    }
    ~Renderer() override { DestroyUiBusQueues(); }

    const float* OutputChannel(uint64_t blockIndex, int ch) {
        return s.server->outputBlockAt(static_cast<int32_t>(blockIndex & kAudioRingMask))[ch];
    }

    EngineSession s;
};

TEST_F(Renderer, PlayingLayerReachesTheOutputThroughTheMaster) {
    Track* track = s.AddTrack(1);
    s.AddLayer(*track, RampClip(4096), true);
    s.server->updateBuffers();
    ASSERT_EQ(s.server->outputDepth(), 1u);
    const float* left = OutputChannel(0, 0);
    const float* right = OutputChannel(0, 1);
    EXPECT_GT(left[10], 0.0f);
    EXPECT_LT(right[10], 0.0f);
    // The output is the clip, frame after frame, at unity gain (the track and master at their defaults).
    for (int i = 0; i < 256; ++i) {
        EXPECT_NEAR(left[i], 0.25f * static_cast<float>(i + 1) / 4096.0f, 1e-6f) << i;
        EXPECT_NEAR(right[i], -left[i], 1e-6f) << i;
    }
}

TEST_F(Renderer, SendsNeedAReturnTrack) {
    Track* track = s.AddTrack(1);
    s.AddLayer(*track, RampClip(4096), true);
    track->set_fx_send(0, 1.0f);
    s.server->updateBuffers();
    // No return track: the send stage never ran and its bus was never touched.
    EXPECT_EQ(s.server->outputDepth(), 1u);
    Track* ret = s.AddTrack(1000);
    ret->set_content_type(kTrackReturnFx);
    s.server->updateBuffers();
    EXPECT_EQ(s.server->outputDepth(), 2u);
}

TEST_F(Renderer, FullOutputRingSkipsTheBlockAndLeavesInputAlone) {
    for (int i = 0; i < kAudioRingBlocks; ++i) s.server->updateBuffers();
    EXPECT_EQ(s.server->outputDepth(), 32u);
    const AudioRingCounters before = s.server->counters();
    s.server->updateBuffers();
    const AudioRingCounters after = s.server->counters();
    EXPECT_EQ(after.outputWriteCount, before.outputWriteCount);
    EXPECT_EQ(after.outputFullCount, before.outputFullCount + 1);
    EXPECT_EQ(after.inputReadCount, before.inputReadCount);
}

TEST_F(Renderer, MetronomeAdvancesAfterEachPublishedBlock) {
    s.StartTransport();
    s.server->markEngineReady();
    const int32_t startBar = s.song->metro->bar_count.load();
    const double spb = s.song->metro->get_samples_per_bar();
    const int blocksPerBar = static_cast<int>(spb / 256.0);
    std::vector<float> device(2 * 256);
    for (int i = 0; i < blocksPerBar + 1; ++i) {
        s.server->updateBuffers();
        // Play each block as the device callback would, so the ring never fills.
        RunAudioCallback(*s.server, nullptr, device.data(), 256, 0, 0, 2);
        if (i == blocksPerBar - 2) EXPECT_EQ(s.song->metro->bar_count.load(), startBar) << "bar crossed early";
    }
    EXPECT_EQ(s.song->metro->bar_count.load(), startBar + 1);
}

// Every click of the metronome lands on its own frame whatever the block size: at 120 BPM and 48 kHz
// the quarters fall every 24000 frames, which no block size here divides into whole blocks but 64.
TEST(MetronomeClicks, EveryBeatSoundsAtItsExactFrame) {
    CreateUiBusQueues();
    for (const int block : {64, 256, 1024}) {
        EngineSession s;
        s.UseSilentShape(48000, block);
        s.song->routeToPfl = false;
        s.song->master->set_soft_limiter(false, 0.95f, 0.99f);
        delete s.song->metro->sampler;
        s.song->metro->sampler = new Sampler(std::vector<float>{1.0f}, 48000, 1);
        s.StartTransport();
        s.song->metro->set_is_muted(false);
        s.song->metro->set_volume(0.5f);
        s.server->markEngineReady();
        std::vector<std::pair<int64_t, float>> onsets;
        std::vector<float> device(2 * static_cast<size_t>(block));
        const int blocks = (96000 + 2 * 24000) / block + 1;
        uint64_t allocations = 0;
        for (int b = 0; b < blocks; ++b) {
            {
                AllocationScope scope;  // the clicks are placed without allocating
                s.server->updateBuffers();
                if (b > 0) allocations += scope.count();
            }
            RunAudioCallback(*s.server, nullptr, device.data(), static_cast<unsigned long>(block), 0, 0, 2);
            for (int i = 0; i < block; ++i) {
                const float v = device[2 * static_cast<size_t>(i)];
                if (std::fabs(v) > 1e-6f) onsets.emplace_back(int64_t{b} * block + i, v);
            }
        }
        const std::vector<std::pair<int64_t, float>> expected = {
            {0, 0.5f},     {24000, 0.25f},  {48000, 0.25f}, {72000, 0.25f},
            {96000, 0.5f}, {120000, 0.25f}, {144000, 0.25f}};
        EXPECT_EQ(allocations, 0u) << "block " << block;
        ASSERT_EQ(onsets.size(), expected.size()) << "block " << block;
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(onsets[k].first, expected[k].first) << "block " << block << " click " << k;
            EXPECT_FLOAT_EQ(onsets[k].second, expected[k].second) << "block " << block << " click " << k;
        }
        s.server->stopStreamAndMarkNotReady();
    }
    DestroyUiBusQueues();
}

// An external 120 BPM clock read by blocks that render in bursts, as the core thread renders ahead:
// the follower dates every tick by its own timestamp, so it follows 120 BPM and never sees the clock
// stall, at 512 and at 1024 frames; the blocks send the page no tempo message of their own.
TEST(MidiClockFollower, FollowsTheClockByEachMessagesOwnTime) {
    CreateUiBusQueues();
    auto ports = std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Clock", true, false}});
    ports->follow_steady_clock = true;
    SetProcessMidiPorts(ports);
    for (const int block : {512, 1024}) {
        EngineSession s;
        s.UseSilentShape(44100, block);
        ASSERT_TRUE(s.song->midi_server->rebuildInputPorts({{"Clock", false, true, false}}));
        s.server->markEngineReady();
        std::vector<float> device(2 * static_cast<size_t>(block));
        const double tickMs = 1000.0 / 48.0;  // 24 ticks a beat, two beats a second
        double nextTick = ports->timeMs();
        ports->queueInput(0, 0xFA, static_cast<int32_t>(nextTick));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        const int burst = 3;  // blocks rendered back to back, then a pause as long as they last
        while (std::chrono::steady_clock::now() < end) {
            for (const int32_t now = ports->timeMs(); nextTick <= now; nextTick += tickMs)
                ports->queueInput(0, 0xF8, static_cast<int32_t>(std::lround(nextTick)));
            for (int b = 0; b < burst; ++b) {
                s.server->updateBuffers();
                RunAudioCallback(*s.server, nullptr, device.data(), static_cast<unsigned long>(block), 0, 0,
                                 2);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * burst * block / 44100));
        }
        EXPECT_NEAR(s.song->metro->get_bpm(), 120.0, 2.0) << "block " << block;
        int pauses = 0;
        UiCommand cmd;
        while (GetUiCommandRing()->try_pop(cmd)) pauses += cmd.kind() == 3 ? 1 : 0;
        EXPECT_EQ(pauses, 0) << "a live clock was taken for lost, block " << block;
        // The block leaves telling the page to the core thread, which waits until the tempo holds.
        int tempos = 0;
        UiEvent event;
        while (TryPopUiEvent(event)) tempos += event.get_if<1>() != nullptr ? 1 : 0;
        EXPECT_EQ(tempos, 0) << "block " << block;
        s.server->stopStreamAndMarkNotReady();
    }
    SetProcessMidiPorts(nullptr);
    DestroyUiBusQueues();
}

TEST_F(Renderer, SteadyStateBlockAllocatesNothing) {
    for (int t = 0; t < 4; ++t) {
        Track* track = s.AddTrack(t + 1);
        s.AddLayer(*track, RampClip(8192), true);
        track->set_fx_send(1, 0.5f);
    }
    Track* ret = s.AddTrack(1001);
    ret->set_content_type(kTrackReturnFx);
    s.StartTransport();
    s.server->updateBuffers();
    AllocationScope scope;
    for (int i = 0; i < 8; ++i) s.server->updateBuffers();
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(s.server->outputDepth(), 9u);
}

}  // namespace
