// The audio server's configuration and rings without a device: lead-block lengths, ring shapes and
// resets, slot clamping, channel maps and ASIO channel selection, the renderer's side of the rings
// and the question whether any track needs live input.
#include "audio/audio_server.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_server_test_peer.h"
#include "foundation/preferences_snapshot.h"
#include "tracks/track.h"

TEST(AudioServerLeadBlocks, SilenceIsAbout60MsAndTheRampAbout6MsNeverZero) {
    struct Case {
        int rate;
        int frames;
        int32_t per60;
        int32_t per6;
    };
    const Case cases[] = {{44100, 512, 6, 1}, {48000, 64, 45, 5}, {44100, 4096, 1, 1}, {0, 512, 6, 1}};
    for (const Case& c : cases) {
        AudioServer server;
        AudioServerTestPeer peer(server);
        server.init(c.rate, c.frames, 2, 2);
        EXPECT_EQ(peer.blocksPer60Ms(), c.per60) << c.rate << "/" << c.frames;
        EXPECT_EQ(peer.blocksPer6Ms(), c.per6) << c.rate << "/" << c.frames;
    }
}

TEST(AudioServerRings, InitBuildsThirtyTwoBlocksPerDirectionAndRefusesEmptyShapes) {
    AudioServer server;
    EXPECT_EQ(server.getFramesPerBuffer(), 64);  // until configured
    EXPECT_EQ(server.getSampleRate(), 0.0);
    EXPECT_TRUE(server.hasSelectedDevice());
    EXPECT_FALSE(server.buffersMatchConfiguration());

    server.init(48000, 128, 2, 4);
    EXPECT_TRUE(server.buffersMatchConfiguration());
    for (int slot = 0; slot < kAudioRingBlocks; ++slot) {
        ASSERT_NE(server.inputBlockAt(slot), nullptr);
        ASSERT_NE(server.outputBlockAt(slot), nullptr);
        EXPECT_EQ(server.outputBlockAt(slot)[3][127], 0.0f);
    }

    // Refused shapes change nothing.
    server.init(44100, 0, 2, 2);
    server.init(44100, 256, 0, 0);
    EXPECT_EQ(server.getFramesPerBuffer(), 128);
    EXPECT_EQ(server.getNumOutputChannels(), 4);
    EXPECT_TRUE(server.buffersMatchConfiguration());

    float** in = nullptr;
    float** out = nullptr;
    EXPECT_THROW(server.allocateAudioBuffers(2, 2, 0, in, out), std::invalid_argument);
    EXPECT_THROW(server.allocateAudioBuffers(0, 0, 64, in, out), std::invalid_argument);

    EXPECT_FALSE(server.reconfigure(0.0, 256));
    EXPECT_FALSE(server.reconfigure(44100.0, 0));
    ASSERT_TRUE(server.reconfigure(44100.0, 256));
    EXPECT_EQ(server.getFramesPerBuffer(), 256);
    EXPECT_TRUE(server.buffersMatchConfiguration());

    server.freeRingBuffers();
    EXPECT_EQ(server.inputBlockAt(0), nullptr);
    EXPECT_FALSE(server.buffersMatchConfiguration());
}

TEST(AudioServerRings, SlotIndicesOutsideTheRingReadTheNearestSlot) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    server.init(44100, 64, 2, 2);
    peer.setCurrentOutputIndex(-3);
    EXPECT_EQ(server.getOutputBuffer(), server.outputBlockAt(0));
    peer.setCurrentOutputIndex(40);
    EXPECT_EQ(server.getOutputBuffer(), server.outputBlockAt(31));
}

TEST(AudioServerRings, ResetEmptiesTheOutputRingAndLeavesTheInputRing) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    peer.configure(44100, 64, 2, 2);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.publishBlock(0.5f));
    std::vector<float> in(64 * 2, 0.25f), out(64 * 2);
    peer.callback(in.data(), out.data(), 64, 2, 2);
    ASSERT_EQ(server.outputDepth(), 4u);
    ASSERT_EQ(server.inputDepth(), 1u);

    server.resetRingBuffers();
    const AudioRingCounters c = server.counters();
    EXPECT_EQ(c.outputWriteCount, 0u);
    EXPECT_EQ(c.outputReadCount, 0u);
    EXPECT_EQ(server.outputBlockAt(1)[0][0], 0.0f);  // queued audio is gone
    EXPECT_EQ(server.inputDepth(), 1u);
}

TEST(AudioServerChannelMaps, WithoutAsioTheMapsAreTheIdentityWhateverIsEnabled) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    server.init(44100, 64, 4, 6);
    server.setChannelMaps({2}, {0}, {4}, {});
    EXPECT_EQ(peer.inputChannelMap(), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(peer.outputChannelMap(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(AudioServerChannelMaps, AsioOpensBothChannelsOfEachPairThatFitsTheDevice) {
    struct Case {
        std::vector<int32_t> mono;
        std::vector<int32_t> stereo;
        int64_t channels;
        std::vector<int32_t> selectors;
        std::vector<int32_t> inputMap;
    };
    const Case cases[] = {
        {{0}, {2}, 4, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {{2}, {}, 4, {2, 3}, {-1, -1, 0, 1}},
        {{3}, {}, 4, {}, {-1, -1, -1, -1}},    // partner beyond the last channel
        {{0, 0}, {0, -2}, 2, {0, 1}, {0, 1}},  // duplicates and negatives
    };
    for (const Case& c : cases) {
        const AsioChannelSelection s =
            BuildAsioChannelSelection(c.mono, c.stereo, c.mono, c.stereo, c.channels, c.channels);
        EXPECT_EQ(s.inputSelectors, c.selectors);
        EXPECT_EQ(s.inputChannelMap, c.inputMap);
        EXPECT_EQ(s.outputSelectors, c.selectors);
        EXPECT_EQ(s.outputChannelMap, c.selectors);
    }
}

// A track on a server whose channel selectors opened only inputs 4 and 5 of 8 moves its input there
// when the configuration reaches it; on a server that opened every input it keeps its list.
TEST(AudioServerChannelMaps, TracksMoveToTheOpenedInputsWhenTheConfigurationArrives) {
    struct Case {
        std::vector<int32_t> map;
        int32_t opened;
        std::vector<int> after;
    } cases[] = {
        {{-1, -1, -1, -1, 0, 1, -1, -1}, 2, {4, 5}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 8, {0}},
    };
    for (const Case& c : cases) {
        AudioServer server;
        AudioServerTestPeer peer(server);
        server.init(44100, 64, 8, 2);
        peer.setInputChannelMap(c.map);
        peer.setOpenedInputChannels(c.opened);
        Track track(1, 1, 0);
        track.audio_config = &server;
        track.onAudioReady();
        std::lock_guard<std::mutex> lock(track.channel_mutex);
        EXPECT_EQ(track.input_channels, c.after);
    }
}

TEST(AudioServerRenderSide, FullOutputRingIsCountedAndLeavesTheInputAlone) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    peer.configure(44100, 64, 2, 2);
    for (int i = 0; i < kAudioRingBlocks; ++i) ASSERT_TRUE(peer.publishBlock(0.1f));
    EXPECT_EQ(server.acquireOutputSlot(), -1);
    EXPECT_EQ(server.counters().outputFullCount, 1u);
    EXPECT_EQ(server.counters().overflowEvents, 1u);
    EXPECT_EQ(server.inputDepth(), 0u);
}

TEST(AudioServerRenderSide, LiveInputTakesTheOldestBlockOtherwiseTheNewest) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    peer.configure(44100, 4, 1, 1);
    std::vector<float> out(4);
    for (float v : {1.0f, 2.0f, 3.0f}) {
        std::vector<float> in(4, v);
        ASSERT_TRUE(peer.publishBlock(0.0f));
        peer.callback(in.data(), out.data(), 4, 1, 1);
    }
    int32_t slot = server.acquireInputBlock(true);
    EXPECT_EQ(server.getInputBuffer()[0][0], 1.0f);
    EXPECT_EQ(slot, 0);
    slot = server.acquireInputBlock(false);
    EXPECT_EQ(server.getInputBuffer()[0][0], 3.0f);
    EXPECT_EQ(server.inputDepth(), 0u);

    // Nothing new: grace blocks first, then underruns; the block is silence.
    peer.setInputGraceBlocks(1);
    server.acquireInputBlock(true);
    EXPECT_EQ(peer.inputGraceBlocks(), 0);
    EXPECT_EQ(server.counters().inputUnderrunCount, 0u);
    server.acquireInputBlock(true);
    EXPECT_EQ(server.counters().inputUnderrunCount, 1u);
    EXPECT_EQ(server.getInputBuffer()[0][3], 0.0f);
}

TEST(AudioServerLiveInput, RecordingOrAudibleInputMonitoringNeedsTheDevice) {
    SongSettings prefs;
    prefs.monitorAutoIndependentOfArm = false;
    prefs.monMixCurve = 1;  // equal power: the input gain is cos(level * pi / 2)
    PublishPreferencesSnapshot(prefs);

    struct Case {
        int content;
        bool ready;
        bool recording;
        int monitor_style;
        bool armed;
        int auto_behaviour;
        int internal_input;
        float mon;
        bool needs;
    };
    const Case cases[] = {
        {kTrackAudio, true, true, 2, false, -1, 0, 0.5f, true},          // recording
        {kTrackAudio, false, true, 2, false, -1, 0, 0.5f, false},        // not ready
        {kTrackMidi, true, true, 1, false, -1, 0, 0.5f, false},          // MIDI track
        {kTrackReturnFx, true, false, 1, false, -1, 0, 0.5f, false},     // return track
        {kTrackAudio, true, true, 1, false, -1, 1, 0.5f, false},         // internal input
        {kTrackAudio, true, false, 1, false, -1, 0, 0.0f, true},         // monitor "in"
        {kTrackAudio, true, false, 2, true, -1, 0, 0.5f, false},         // monitor off
        {kTrackAudio, true, false, 0, true, -1, 0, 0.5f, true},          // auto, armed
        {kTrackAudio, true, false, 0, false, -1, 0, 0.5f, false},        // auto, follows the preference
        {kTrackAudio, true, false, 0, false, 0, 0, 0.5f, true},          // auto, independent of arm
        {kTrackAudio, true, false, 0, true, -1, 0, 1.0f, false},         // auto, monitor mixed out
        {kTrackRecordMonitor, true, false, 0, false, 1, 0, 0.5f, true},  // record/monitor always auto
    };
    for (const Case& c : cases) {
        auto track = std::make_unique<Track>(0, 0, 0);
        track->content_type.store(c.content);
        track->ready.store(c.ready);
        track->recording = c.recording;
        track->monitor_style = c.monitor_style;
        track->armed = c.armed ? 1 : 0;
        track->monitor_auto_behavior = c.auto_behaviour;
        track->internal_input_mode = c.internal_input;
        track->mon = c.mon;
        EXPECT_EQ(AudioServer::anyTrackNeedsLiveInput({nullptr, track.get()}), c.needs)
            << "content " << c.content << " style " << c.monitor_style << " armed " << c.armed;
    }
    PublishPreferencesSnapshot(SongSettings{});
}

TEST(AudioPauseScope, StopsTheEngineAndRestartsItOnlyWhenItWasReady) {
    AudioServer server;
    server.markEngineReady();
    {
        AudioPauseScope pause(true, &server);
        EXPECT_FALSE(server.isEngineReady());
    }
    EXPECT_TRUE(server.isEngineReady());  // no stream, but the flag is back

    server.markEngineNotReady();
    { AudioPauseScope pause(true, &server); }
    EXPECT_FALSE(server.isEngineReady());
    {
        server.markEngineReady();
        AudioPauseScope noPause(false, &server);
        EXPECT_TRUE(server.isEngineReady());
    }
}

// A scripted device and renderer around one server: each callback captures a block holding its own
// period number and plays whatever is queued; each render takes one input block, as a recording take
// does, and queues it. The take's input must advance one period per render whatever the timing, or its
// loop carries a step.
struct ScriptedTakeRun {
    AudioServer server;
    AudioServerTestPeer peer{server};
    int64_t period = 0;
    std::vector<float> taken;  // per render of the take: the input period it got, 0 for silence

    ScriptedTakeRun() { peer.configure(44100, 256, 1, 1); }
    void callback() {
        ++period;
        std::vector<float> in(256, static_cast<float>(period));
        std::vector<float> out(256);
        peer.callback(in.data(), out.data(), 256, 1, 1);
    }
    void render(bool recording) {
        const int32_t slot = server.acquireOutputSlot();
        ASSERT_GE(slot, 0);
        server.acquireInputBlock(recording, recording);
        const float got = server.getInputBuffer()[0][0];
        if (recording) taken.push_back(got);
        server.publishOutputSlot(slot);
    }
};

TEST(AudioServerRenderSide, ARecordingTakesInputAdvancesOnePeriodPerRenderWhateverTheTiming) {
    struct Case {
        const char* name;
        // 'c' a callback, 'r' a render of the take, 'L' the lead raised to four blocks.
        std::string script;
        bool silenceExpected;  // the renderer runs ahead of the captured input
    };
    const std::vector<Case> cases = {
        {"steady", "crcrcrcrcrcrcrcrcrcrcrcrcr", false},
        {"bursts of callbacks", "crcrcrcccrrrcrcccrrrcrcrcr", false},
        {"an output underflow", "crcrcrcccccrrrrrcrcrcrcrcrcrcrcrcr", false},
        {"rendering further ahead", "crcrcrrrrcrcrcccccrrcrcrcrcr", true},
        {"the lead raised while recording", "crcrcrLcrcrcrccrrcrcrcr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTakeRun run;
        run.server.setInputLeadBlocks(2);
        // Before the take the reader is placed against the queued output on every render.
        for (char step : std::string("aacacacacaca") + c.script) {
            if (step == 'c') run.callback();
            if (step == 'a' || step == 'r') run.render(step == 'r');
            if (step == 'L') run.server.setInputLeadBlocks(4);
        }
        ASSERT_FALSE(run.taken.empty());
        ASSERT_NE(run.taken.front(), 0.0f);
        bool silence = false;
        for (size_t k = 0; k < run.taken.size(); ++k) {
            silence = silence || run.taken[k] == 0.0f;
            const float expected = run.taken.front() + static_cast<float>(k);
            EXPECT_TRUE(run.taken[k] == 0.0f || run.taken[k] == expected)
                << "render " << k << " of the take got period " << run.taken[k] << ", not " << expected;
        }
        EXPECT_EQ(silence, c.silenceExpected);
    }
}
