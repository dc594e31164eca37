// End to end on a JACK server with the dummy backend (scripts/jack-dummy.sh): the core thread drives
// the engine at the device's pace; a clip is imported into a cell and fired by commands pushed on the
// command ring, plays from the next bar on, and the master recording of the run holds the clip sample
// for sample from that bar's first frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/device_enumeration.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "foundation/engine_rest.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "media_files/audio_file_loader.h"
#include "test_wait.h"

namespace {

constexpr int kBlock = 256;

// Opens the first JACK device through PortAudio on the program's server, with its capture ports when
// `withInput`; false (with the reason) when no JACK server is reachable.
bool OpenJack(AudioServer& server, std::string& why, bool withInput = false) {
    if (!server.ensurePortAudioInitialized()) {
        why = "PortAudio did not initialise";
        return false;
    }
    const PaHostApiRecord* jack = nullptr;
    const std::vector<PaHostApiRecord> hosts = ListPaHostApis();
    for (const PaHostApiRecord& host : hosts)
        if (host.type == kHostTypeJack) jack = &host;
    if (jack == nullptr || jack->deviceCount < 1) {
        why =
            "No JACK server reachable (PortAudio's JACK host lists no device); start one with "
            "scripts/jack-dummy.sh start";
        return false;
    }
    if (!server.selectHostApiByName(jack->name)) {
        why = "JACK host API not selectable";
        return false;
    }
    PaDeviceRecord device;
    for (const PaDeviceRecord& d : listPaDevicesOfHostApi(jack->index)) {
        if (d.maxOutputChannels > 0) {
            device = d;
            break;
        }
    }
    if (device.index < 0) {
        why = "JACK lists no output device";
        return false;
    }
    server.selectOutputDevice(device.index);
    if (withInput && device.maxInputChannels > 0) server.selectInputDevice(device.index);
    if (!server.reconfigure(device.defaultSampleRate, kBlock)) {
        why = "reconfigure refused";
        return false;
    }
    server.setChannelMaps({}, {}, {}, {});
    return true;
}

template <typename Pred>
bool WaitFor(Pred pred, int maxMs) {
    return WaitUntil(pred, std::chrono::milliseconds(maxMs));
}

TEST(JackEngine, FiredClipPlaysFromTheNextBarInTheMasterRecording) {
    CreateUiBusQueues();
    EngineSession s(true);
    std::string why;
    if (!OpenJack(*s.server, why)) {
        DestroyUiBusQueues();
        GTEST_SKIP() << why;
    }
    const double rate = s.server->getSampleRate();
    s.server->setSong(s.song);
    s.song->master->ensure_block_capacity(kBlock);
    s.song->metro->set_sample_rate(static_cast<float>(rate));

    // Layers start and end without fades, so the recording can be compared with the clip.
    SongSettings prefs;
    prefs.layerFadeInMs = 0;
    prefs.layerFadeOutMs = 0;
    PublishPreferencesSnapshot(prefs);
    // A bar-quantised track with an empty cell in row 1; the transport runs from the first block.
    Track* track = s.AddTrack(1);
    track->set_quantize_mode(1);
    {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        track->scenes.push_back(CreateCellForTrack(s.song.get(), track, 1));
    }
    // Two seconds: one bar at 120 BPM, so the first clip keeps the session's tempo and bar.
    const int clipFrames = static_cast<int>(2.0 * rate);
    const std::vector<float> clip = RampClip(clipFrames);

    const std::filesystem::path wav = MakeMasterRecordingPath(s.app_data.folder(), "jack-engine-run.wav");
    s.StartTransport();
    ASSERT_TRUE(s.song->master->start_recording(wav.string(), static_cast<int>(rate)));
    ASSERT_EQ(s.server->start_audio(), 0);

    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    core.resumePreservingDeferredState();
    ASSERT_TRUE(WaitFor([&] { return core.stats().blocksRendered > 8; }, 20000));
    // In the first bar: the decoded clip into the cell, then the cell fire for the next bar.
    UiCommand import;
    ui_cmd::ClipImportCommandPayload payload;
    payload.trackId = 1;
    payload.sceneIndex = 1;
    payload.import.path = "ramp.wav";
    payload.import.samples = clip;
    payload.import.frames = clipFrames;
    payload.import.channels = 2;
    payload.import.sampleRate = static_cast<int32_t>(rate);
    import.emplace<178>(std::move(payload));
    ASSERT_TRUE(TryPushUiCommand(import));
    UiCommand fire;
    fire.emplace<61>(ui_cmd::FireCellPayload{1, 1, 0, 0});
    ASSERT_TRUE(TryPushUiCommand(fire));
    ASSERT_TRUE(WaitFor([&] { return track->playing; }, 20000)) << "the fired cell never started";
    const int32_t firedBar = s.song->metro->bar_count.load();
    // Run on until the clip has played whole.
    const double spb = s.song->metro->get_samples_per_bar();
    ASSERT_TRUE(
        WaitFor([&] { return core.stats().blocksRendered * kBlock > spb + clipFrames + 4 * kBlock; }, 30000));
    core.stop();
    s.song->master->stop_recording();
    s.server->stopStreamAndMarkNotReady();
    const uint64_t underflows = s.server->counters().underflowsTotal;

    ASSERT_EQ(s.song->audio_clip_pool.size(), 1u);
    EXPECT_EQ(s.song->master_clip_id, s.song->audio_clip_pool[0]->id);
    EXPECT_DOUBLE_EQ(spb, 2.0 * rate);
    const Layer* layer = nullptr;
    for (const Layer* l : track->scenes[1]->layers)
        if (!l->free) layer = l;
    ASSERT_NE(layer, nullptr);
    // The imported layer plays at its own volume; the rest of the path is unity gain.
    const float gain = layer->Gain * layer->Volume;

    int frames = 0, channels = 0, fileRate = 0;
    const std::vector<float> recorded = LoadAudioFile(wav.string(), frames, channels, fileRate);
    ASSERT_EQ(channels, 2);
    EXPECT_EQ(fileRate, static_cast<int>(rate));
    EXPECT_EQ(firedBar, 1);
    // The recording starts with the first rendered block, at the transport's frame 0. The timed launch
    // runs in the block that crosses the bar line, so the layer starts with the block that follows it.
    const int64_t barFrame = static_cast<int64_t>(std::ceil(spb / kBlock)) * kBlock;
    ASSERT_GT(frames, barFrame + clipFrames);
    for (int64_t i = 0; i < barFrame; ++i)
        ASSERT_EQ(recorded[2 * i], 0.0f) << "sound before the bar at " << i;
    auto expected = [&](int k, int channel) { return clip[2 * static_cast<size_t>(k) + channel] * gain; };
    // From the bar's first frame on the recording is the clip, sample for sample.
    for (int i = 0; i < clipFrames; ++i) {
        ASSERT_EQ(recorded[2 * (barFrame + i)], expected(i, 0)) << "frame " << i;
        ASSERT_EQ(recorded[2 * (barFrame + i) + 1], expected(i, 1)) << "frame " << i;
    }
    // Underflows depend on how busy the machine is, not on the engine's result (the recording holds the
    // rendered blocks, whatever the device played); they are reported, the soak script judges them.
    RecordProperty("underflows", static_cast<int>(underflows));
    PublishPreferencesSnapshot(SongSettings{});
    DestroyUiBusQueues();
}

// A stopped session on JACK rests like one on the silent output: once its blocks have stayed silent
// for a while the core thread renders nothing more and sleeps until a command. The device's callback
// keeps running, as JACK requires, and plays silence; a rest is no underflow and its unread input no
// overflow. A command ends the rest at once, and the session rests again once it is silent.
TEST(JackEngine, AStoppedSessionRestsWhileTheCallbackPlaysSilence) {
    CreateUiBusQueues();
    EngineSession s(true);
    std::string why;
    if (!OpenJack(*s.server, why, true)) {
        DestroyUiBusQueues();
        GTEST_SKIP() << why;
    }
    s.server->setSong(s.song);
    s.song->master->ensure_block_capacity(kBlock);
    // A track that neither monitors nor is armed: nothing needs the device's input.
    SongSettings prefs;
    prefs.monitorAutoIndependentOfArm = false;
    PublishPreferencesSnapshot(prefs);
    s.AddTrack(1);
    ASSERT_EQ(s.server->start_audio(), 0);
    ASSERT_GT(s.server->getNumInputChannels(), 0) << "the dummy server's capture ports were not opened";
    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    core.resumePreservingDeferredState();

    // Entered once the blocks rendered before it have been played; proven by a stretch of callbacks in
    // which the engine rendered nothing at all.
    const auto restsWhileTheCallbackRuns = [&] {
        if (!WaitFor([&] { return IsEngineResting() && s.server->outputDepth() == 0; }, 60000)) return false;
        const uint64_t rendered = core.stats().blocksRendered;
        const AudioRingCounters atRest = s.server->counters();
        EXPECT_TRUE(WaitFor(
            [&] { return s.server->counters().framesPlayed >= atRest.framesPlayed + 64 * kBlock; }, 30000))
            << "the callback stopped while the engine rested";
        if (core.stats().blocksRendered != rendered) return false;  // left and entered again: look again
        const AudioRingCounters after = s.server->counters();
        EXPECT_EQ(after.underflowsTotal, atRest.underflowsTotal) << "a rest was counted as underflows";
        EXPECT_EQ(after.inputOverflowCount, atRest.inputOverflowCount) << "unread input counted as overflows";
        EXPECT_TRUE(IsEngineResting());
        return true;
    };
    bool rested = false;
    for (int attempt = 0; attempt < 5 && !rested; ++attempt) rested = restsWhileTheCallbackRuns();
    ASSERT_TRUE(rested) << "the stopped session never rested on JACK";

    const uint64_t rendered = core.stats().blocksRendered;
    UiCommand nothing;
    nothing.emplace<9>();  // taken, and does nothing
    ASSERT_TRUE(TryPushUiCommand(nothing));
    ASSERT_TRUE(WaitFor([&] { return core.stats().blocksRendered > rendered + 8; }, 30000))
        << "a command did not end the rest";
    rested = false;
    for (int attempt = 0; attempt < 5 && !rested; ++attempt) rested = restsWhileTheCallbackRuns();
    EXPECT_TRUE(rested) << "the session did not rest again";

    core.stop();
    EXPECT_FALSE(IsEngineResting()) << "a stopped core thread left the callback believing it rests";
    s.server->stopStreamAndMarkNotReady();
    PublishPreferencesSnapshot(SongSettings{});
    DestroyUiBusQueues();
}

}  // namespace
