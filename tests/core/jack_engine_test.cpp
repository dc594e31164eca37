// End to end on a JACK server with the dummy backend (scripts/jack-dummy.sh): the core thread drives
// the engine at the device's pace; a clip in a cell is fired by a command on the command ring and
// plays from the next bar on, and the master recording of the run holds the clip sample for sample
// from that bar's first frame. The launch itself is a small stand-in (queued by the command, run by
// the metronome's bar trigger) so that this test checks the engine's timing, not the launch rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/device_enumeration.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/command_index.h"
#include "core/engine_session.h"
#include "foundation/ui_bus.h"
#include "media_files/audio_file_loader.h"

namespace {

constexpr int kBlock = 256;

// Opens the first JACK device through PortAudio on the program's server; false (with the reason) when
// no JACK server is reachable.
bool OpenJack(AudioServer& server, std::string& why) {
    if (!server.ensurePortAudioInitialized()) {
        why = "PortAudio did not initialise";
        return false;
    }
    const PaHostApiRecord* jack = nullptr;
    const std::vector<PaHostApiRecord> hosts = ListPaHostApis();
    for (const PaHostApiRecord& host : hosts)
        if (host.type == kHostTypeJack) jack = &host;
    if (jack == nullptr || jack->deviceCount < 1) {
        why = "No JACK server reachable (PortAudio's JACK host lists no device); start one with "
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
    if (!server.reconfigure(device.defaultSampleRate, kBlock)) {
        why = "reconfigure refused";
        return false;
    }
    server.setChannelMaps({}, {}, {}, {});
    return true;
}

// The quantised launch of one cell: the command queues it, the bar trigger starts the cell's layers.
Track* g_track = nullptr;
std::atomic<int> g_pendingScene{-1};
void QueueCellLaunch(CoreThread&, UiCommand& cmd) {
    const auto* p = cmd.get_if<61>();
    if (p != nullptr && g_track != nullptr && p->trackId == g_track->id) g_pendingScene.store(p->sceneIndex);
}
void RunQueuedLaunch(Track& track) {
    if (&track != g_track || g_pendingScene.load() < 0) return;
    track.current_scene = g_pendingScene.exchange(-1);
    for (Layer* layer : track.current_scene_slot()->layers)
        if (!layer->free) layer->reset_playback();
    track.playing = true;
    track.stopped = false;
}

template <typename Pred>
bool WaitFor(Pred pred, int maxMs) {
    for (int i = 0; i < maxMs && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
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

    // A bar-quantised track; its cell in row 1 holds the clip, row 0 stays empty.
    Track* track = s.AddTrack(1);
    track->set_quantize_mode(1);
    {
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        track->scenes.push_back(CreateCellForTrack(s.song.get(), track, 1));
    }
    const int clipFrames = static_cast<int>(rate);  // one second
    const std::vector<float> clip = RampClip(clipFrames);
    track->current_scene = 1;
    s.AddLayer(*track, clip, false);
    track->current_scene = 0;

    const std::filesystem::path wav =
        MakeMasterRecordingPath(s.app_data.folder(), "jack-engine-run.wav");
    s.StartTransport();
    ASSERT_TRUE(s.song->master->start_recording(wav.string(), static_cast<int>(rate)));
    ASSERT_EQ(s.server->start_audio(), 0);

    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    // The fire command queues a launch for the next bar; the metronome's bar trigger runs it.
    g_track = track;
    g_pendingScene = -1;
    RegisterCommandBranch(61, &QueueCellLaunch);
    Metro::BarHandlers handlers;
    handlers.track_bar_trigger = &RunQueuedLaunch;
    s.song->metro->set_bar_handlers(handlers);
    core.resumePreservingDeferredState();
    // Fire in the first bar, through the command ring.
    ASSERT_TRUE(WaitFor([&] { return core.stats().blocksRendered > 8; }, 20000));
    UiCommand fire;
    fire.emplace<61>(ui_cmd::FireCellPayload{1, 1, 0, 0});
    ASSERT_TRUE(TryPushUiCommand(fire));
    ASSERT_TRUE(WaitFor([&] { return track->playing; }, 20000)) << "the fired cell never started";
    const int32_t firedBar = s.song->metro->bar_count.load();
    // Run on until the clip has played whole.
    const double spb = s.song->metro->get_samples_per_bar();
    ASSERT_TRUE(WaitFor([&] { return core.stats().blocksRendered * kBlock > spb + clipFrames + 4 * kBlock; }, 30000));
    core.stop();
    ResetCommandBranch(61);
    s.song->master->stop_recording();
    s.server->stopStreamAndMarkNotReady();
    const uint64_t underflows = s.server->counters().underflowsTotal;

    int frames = 0, channels = 0, fileRate = 0;
    const std::vector<float> recorded = LoadAudioFile(wav.string(), frames, channels, fileRate);
    ASSERT_EQ(channels, 2);
    EXPECT_EQ(fileRate, static_cast<int>(rate));
    EXPECT_EQ(firedBar, 1);
    // The recording starts with the first rendered block, at the transport's frame 0: the bar line
    // lies at spb frames, rounded up to the block that follows it.
    const int64_t barFrame = static_cast<int64_t>(std::ceil(spb / kBlock)) * kBlock;
    ASSERT_GT(frames, barFrame + clipFrames);
    for (int64_t i = 0; i < barFrame; ++i) ASSERT_EQ(recorded[2 * i], 0.0f) << "sound before the bar at " << i;
    // A rewound layer's first rendered frame is its clip's frame 0 or 1 (the layer's own start rule);
    // from there the recording is the clip, sample for sample.
    int first = -1;
    for (int k = 0; k < 2 && first < 0; ++k)
        if (recorded[2 * barFrame] == clip[2 * k]) first = k;
    ASSERT_GE(first, 0) << "the bar's first frame is not the clip's start: " << recorded[2 * barFrame];
    for (int i = 0; i + first < clipFrames; ++i) {
        ASSERT_EQ(recorded[2 * (barFrame + i)], clip[2 * (i + first)]) << "frame " << i;
        ASSERT_EQ(recorded[2 * (barFrame + i) + 1], clip[2 * (i + first) + 1]) << "frame " << i;
    }
    RecordProperty("clipStartFrame", first);
    EXPECT_EQ(underflows, 0u);
    RecordProperty("underflows", static_cast<int>(underflows));
    DestroyUiBusQueues();
}

}  // namespace
