// Transport, tempo and metronome commands, cell launch and scene commands on the core thread's
// handlers: clamps and thresholds, the capped length arithmetic, and commands in with bar-exact
// behaviour out on a session rendered block by block (renderer, then the device callback).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/audio_callback.h"
#include "core/command_index.h"
#include "core/core_commands.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/midi_clip.h"

namespace {

// NaN compares false with everything, so a plain range check lets it slip through. The tables
// below feed it to the handlers to pin down what each one does with it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The length is rate * 60 / tempo * beats, with four beats to a bar: 44100 * 60 / 120 gives 22050
// frames a beat, so 4 bars are 16 beats or 352800 frames. The result stays between one frame and
// kMaxLayerLengthFrames.
TEST(LengthArithmetic, FramesFromRateTempoAndBarsAreCapped) {
    struct Case {
        double rate, bpm, bars;
        int64_t frames;
    };
    // Infinite bars count as no beats and give one frame, not the cap. A huge but finite rate or a
    // tiny tempo does run into the cap.
    const Case cases[] = {
        {44100, 120, 4, 352800},
        {48000, 120, 1, 96000},
        {kNaN, 120, 1, 88200},  // missing rate: 44100
        {0, 120, 1, 88200},
        {44100, 0, 1, 88200},  // missing tempo: 120
        {44100, -5, 1, 88200},
        {44100, 120, kNaN, 1},  // no beats: one frame
        {44100, 120, 0, 1},
        {192000, 1, 128, kMaxLayerLengthFrames},  // 5.9e9 frames would overflow 32 bits
        {192000, 1e-300, 1, kMaxLayerLengthFrames},
        {1e300, 120, 1, kMaxLayerLengthFrames},
        {44100, 120, kInf, 1},
    };
    for (const Case& c : cases) {
        // FramesForBeats takes beats, hence the factor of four. FramesForBars must agree with it
        // after narrowing to 32 bits, which keeps the value as long as the cap itself fits.
        EXPECT_EQ(FramesForBeats(c.rate, c.bpm, c.bars * 4.0), c.frames)
            << c.rate << " " << c.bpm << " " << c.bars;
        EXPECT_EQ(FramesForBars(c.rate, c.bpm, c.bars), static_cast<int32_t>(c.frames));
    }
}

TEST(TransportRules, TempoClampAndTapSeries) {
    // The tempo range is 1 to 999, and NaN lands on the lower end instead of passing through.
    EXPECT_EQ(ClampTempo(0.0), 1.0);
    EXPECT_EQ(ClampTempo(5000.0), 999.0);
    EXPECT_EQ(ClampTempo(kNaN), 1.0);

    TapTempoState tap;
    // Tap times are in nanoseconds, so a gap of 500 ms is 0.5 s and reads as 60 / 0.5 = 120 BPM.
    constexpr uint64_t kMs = 1'000'000;
    uint64_t t = 10'000 * kMs;
    EXPECT_FALSE(tap.tap(t).has_value());  // the first tap only sets the time
    t += 500 * kMs;
    EXPECT_DOUBLE_EQ(*tap.tap(t), 120.0);
    t += 3000 * kMs;
    EXPECT_FALSE(tap.tap(t).has_value());  // too long a gap starts a new series
    // The tap that ended the long gap has already opened the new series, yet count is 0: a series
    // needs a second tap before it has an interval to average.
    EXPECT_EQ(tap.count, 0);
    // Four intervals of 1 s, then a fifth of 0.5 s: only the last four are averaged.
    for (int i = 0; i < 4; ++i) tap.tap(t += 1000 * kMs);
    // The last four intervals are 1, 1, 1 and 0.5 s, with a mean of 0.875 s, or about 68.57 BPM.
    // Averaging all five would give 0.9 s and about 66.67 BPM.
    EXPECT_DOUBLE_EQ(*tap.tap(t += 500 * kMs), 60.0 / 0.875);
}

TEST(TransportRules, KeepPositionInRegion) {
    // With the last argument true, position 1000 goes back to the region's start at 200; with it
    // false the same position is kept. A negative or NaN position goes to 200 even then.
    EXPECT_EQ(KeepPositionInRegion(1000, 200, 800, 2000, true), 200);
    EXPECT_EQ(KeepPositionInRegion(1000, 200, 800, 2000, false), 1000);
    EXPECT_EQ(KeepPositionInRegion(-1, 200, 800, 2000, false), 200);
    EXPECT_EQ(KeepPositionInRegion(kNaN, 200, 800, 2000, false), 200);
    // A span whose end lies before its start has length 0, not -3.
    EXPECT_EQ(SpanLength(5, 2), 0.0);
}

TEST(SharedRoutines, LayerAndTrackSetters) {
    Track track(1, 2, 0);
    Layer* layer = track.scenes[1]->layers[0];
    // The two mode setters treat odd values differently. This one clamps to 0..1, so 7 becomes 1,
    // while the reverse sync setter below takes just 1 as on, so 2 becomes 0.
    for (const auto& [mode, stored] : {std::pair{-3, 0}, {0, 0}, {1, 1}, {7, 1}}) {
        SetLayerMidiTailOverlapMode(layer, mode);
        EXPECT_EQ(layer->MidiTailOverlapMode, stored) << mode;
    }
    for (const auto& [mode, stored] : {std::pair{1, 1}, {2, 0}, {-1, 0}}) {
        SetLayerReverseSyncMode(layer, mode);
        EXPECT_EQ(layer->ReverseSyncMode.load(), stored) << mode;
    }
    SetLayerName(layer, "Layer_7");
    EXPECT_EQ(layer->name, "Layer_7");

    // Every slot of every cell flips, with a change bump, whatever the flag is set to.
    layer->Reverse = 1;
    // The counter is read after Reverse was set by hand, so the difference of one further down
    // belongs to SetTrackReverse alone.
    const uint64_t changes = layer->change_count();
    SetTrackReverse(&track, true);
    EXPECT_TRUE(track.reverse);
    // The slot held 1, so the flip gives 0 although the track's flag went to true. Copying the
    // flag into the layers would leave 1 here. The untouched slot in row 0 goes from 0 to 1.
    EXPECT_EQ(layer->Reverse, 0);
    EXPECT_EQ(layer->change_count(), changes + 1);
    EXPECT_EQ(track.scenes[0]->layers.back()->Reverse, 1);

    MidiClip clip;
    EXPECT_FALSE(MidiClipHasMaterial(&clip));
    // One note-on (status 0x90, note 60, velocity 100) is enough to count as material.
    clip.set_notes({{0x90, 60, 100, 0}}, 0);
    EXPECT_TRUE(MidiClipHasMaterial(&clip));
    clip.set_pending({}, 0);  // a staged edit that empties the clip is what counts
    EXPECT_FALSE(MidiClipHasMaterial(&clip));
    EXPECT_FALSE(MidiClipHasMaterial(nullptr));
}

TEST(SharedRoutines, PluginChainRules) {
    // A fake whose instrument flag and channel counts are chosen per instance, since the chain
    // rules below decide by these three answers.
    struct ChainPlugin : FakePlugin {
        ChainPlugin(bool instrument, int ins, int outs) : instrument(instrument), ins(ins), outs(outs) {}
        bool isInstrument() override { return instrument; }
        int getNumInputs() override { return ins; }
        int getNumOutputs() override { return outs; }
        bool instrument;
        int ins, outs;
    };
    Track track(1, 1, 0);
    auto place = [&](int slot, std::shared_ptr<IPlugin> plugin) {
        auto* holder = new PluginFactory();  // the track owns its slot holders
        holder->exchangePlugin(std::move(plugin));
        track.plugin_slots[static_cast<size_t>(slot)] = holder;
    };
    // The chain is a MIDI-only plugin in slot 0, an instrument in slot 4 and a stereo effect in
    // slot 8. The shared pointer is kept so that the same plugin can be queried again below.
    auto midi_only = std::make_shared<ChainPlugin>(false, 0, 0);
    place(0, midi_only);
    place(4, std::make_shared<ChainPlugin>(true, 0, 2));
    place(8, std::make_shared<ChainPlugin>(false, 2, 2));
    // The slot passed in is left out of the search: from slot 0 the instrument in 4 is found, but
    // from slot 4 itself there is no other one, and the effect in slot 8 does not count.
    EXPECT_EQ(AnotherInstrumentSlot(&track, 0), 4);
    EXPECT_EQ(AnotherInstrumentSlot(&track, 4), -1);
    struct Case {
        int slot;
        bool before;
    };
    // The check looks strictly before the given slot. Slot 4 has just the MIDI-only plugin ahead
    // of it, so its own instrument does not make it true; slot 5 is the first one that sees that
    // instrument.
    for (const Case c : {Case{0, false}, Case{4, false}, Case{5, true}, Case{40, true}})
        EXPECT_EQ(InstrumentOrAudioPluginBefore(&track, c.slot), c.before) << c.slot;
    EXPECT_TRUE(PluginIsMidiOnly(midi_only.get()));
    EXPECT_FALSE(PluginIsMidiOnly(track.plugin_slots[4]->getPlugin().get()));
    EXPECT_FALSE(PluginIsMidiOnly(nullptr));

    // The match ignores case and needs no directory or extension, but the trailing "x" matters:
    // "massive" alone is not marked.
    for (const auto& [path, heavy] : {std::pair<std::string, bool>{"C:/VST/Massive X.dll", true},
                                      {"massive x", true},
                                      {"massive", false},
                                      {"C:/VST/Massive.dll", false}})
        EXPECT_EQ(NameMarksHeavyPlugin(path), heavy) << path;
}

// A session rendered block by block with the handlers' context around it.
class LaunchSession : public ::testing::Test {
protected:
    static constexpr int kRate = 48000;
    // At 48000 Hz and 120 BPM a bar is 96000 frames, which is exactly 375 blocks of 256, so bar
    // lines fall on block boundaries while the tempo is left alone.
    static constexpr int kBlock = 256;

    LaunchSession() {
        // The members are already constructed when this body runs. The queues must exist before
        // the first command, because handlers report through the event queue and quantised
        // launches push onto the command ring.
        CreateUiBusQueues();
        // The preferences snapshot is shared by the whole process, so it is set back to the
        // defaults here; otherwise a test that changed it, such as the one for stop pausing first,
        // would affect those after it.
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(kRate, kBlock);
        s.server->markEngineReady();
        ctx.song = s.song.get();
        ctx.history = &history;
        // Handlers get the rate through this function rather than a stored number, so a test can
        // swap it for another rate between two commands.
        ctx.engine_sample_rate = [] { return static_cast<double>(kRate); };
        ctx.audio_server = s.server;
        history.set_song(s.song.get());
    }
    ~LaunchSession() override {
        // The history owns cells that commands detached from the song. It lets go of them here,
        // while the session and the queues still exist.
        history.clear_all();
        DestroyUiBusQueues();
    }

    // A track of three rows; row 0 holds a playing clip when `with_layer`.
    Track* AddTrack(int id, int quantize_mode, bool with_layer = true) {
        Track* t = s.AddTrack(id);
        t->set_quantize_mode(quantize_mode);
        // The song's cells are changed under song_mutex. It is recursive, so a helper called below
        // may take it again on this thread without a deadlock.
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        for (int row = 1; row < 3; ++row) {
            Scene* cell = CreateCellForTrack(s.song.get(), t, row);
            t->scenes.push_back(cell);
        }
        // Layers go into the track's current scene, so the scene index is moved to 1 for the
        // second clip and then put back. Rows 0 and 1 end up with a clip and row 2 stays empty,
        // which the record and launch tests rely on.
        if (with_layer) {
            s.AddLayer(*t, RampClip(4096), false);
            t->current_scene = 1;
            s.AddLayer(*t, RampClip(4096), false);
            t->current_scene = 0;
        }
        return t;
    }

    void Render(int blocks) {
        for (int i = 0; i < blocks; ++i) {
            // The block is rendered first and then taken by the callback, one in and one out, all
            // on the test's thread. This keeps the run deterministic: after Render(n) exactly n
            // blocks have been asked for.
            s.server->updateBuffers();
            RunAudioCallback(*s.server, nullptr, device.data(), kBlock, 0, 0, 2);
        }
    }
    // Renders block by block until the metronome crosses its next bar line; `waiting` runs before each
    // block, so a test sees that nothing changed ahead of the block that crosses the line.
    template <typename Check>
    void RenderThroughNextBar(Check&& waiting) {
        const int32_t bar = s.song->metro->bar_count.load();
        // The limit keeps a metronome that never advances from hanging the test. A bar at the
        // fixture's rate and 120 BPM takes 375 blocks, far below it.
        for (int i = 0; i < 100000 && s.song->metro->bar_count.load() == bar; ++i) {
            waiting();
            Render(1);
        }
        // A failed ASSERT returns from the function it stands in, so here it leaves this helper
        // and not the test that called it. The same holds for an ASSERT inside a `waiting` lambda,
        // which ends just that call.
        ASSERT_NE(s.song->metro->bar_count.load(), bar);
    }
    bool Run(UiCommand& cmd) {
        // Each handler returns whether the command belongs to it, and the chain stops at the first
        // one that takes it.
        return ExecuteTransportCommandCore(ctx, cmd) || ExecuteCellLaunchCommandCore(ctx, cmd) ||
               ExecuteSceneLaunchCommandCore(ctx, cmd);
    }
    // K is both the command's kind and its position in the variant. The assertion shows that a
    // handler took the command, not that it had an effect: a launch of a row that does not exist
    // passes here too.
    template <int K, typename... Args>
    void Send(Args&&... args) {
        UiCommand cmd;
        cmd.emplace<K>(std::forward<Args>(args)...);
        ASSERT_TRUE(Run(cmd));
    }
    // Counting empties the queue, and events of other kinds are dropped on the way.
    // CountEvents(-1) matches nothing and is used just to clear what earlier commands left.
    int CountEvents(int kind) {
        int count = 0;
        UiEvent evt;
        while (TryPopUiEvent(evt)) count += evt.kind() == kind ? 1 : 0;
        return count;
    }
    std::vector<std::pair<int, int>> QueuedActions(int track_id) {
        std::vector<std::pair<int, int>> out;
        // The queue is read under its own mutex and copied out in order, so tests can compare both
        // the actions and their sequence without holding the lock.
        std::lock_guard<std::mutex> lock(s.song->timed_queue_mutex);
        for (const TimedQueueAction* a : s.song->timed_queue)
            if (a->trackId == track_id) out.emplace_back(a->kind, a->sceneId);
        return out;
    }

    // Declaration order matters: members are destroyed in reverse, so the context and the history,
    // which point into the song, go before the session that holds it.
    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
    // Interleaved stereo, so one block needs two samples per frame.
    std::vector<float> device = std::vector<float>(2 * kBlock);
};

TEST_F(LaunchSession, TempoCommandsClampIgnoreSmallChangesAndRecordHistory) {
    struct Case {
        int kind;
        double bpm;
        double expected;
    };
    // A tempo that is not a number is no tempo: nothing changes and nothing is recorded.
    const Case cases[] = {
        {10, 0.0, 1.0},   {10, 5000.0, 999.0}, {10, 120.0, 120.0}, {10, 120.0005, 120.0}, {22, 0.0, 240.0},
        {21, 0.0, 120.0}, {10, 1.5, 1.5},      {10, kNaN, 1.5},    {21, 0.0, 1.0},
    };
    // Each case starts from the tempo the one before left behind, so the table's order is part of
    // the test. Kind 22 doubles 120 to 240, kind 21 halves it back, and halving 1.5 gives 0.75,
    // which is clamped to 1.
    for (const Case& c : cases) {
        UiCommand cmd;
        if (c.kind == 10)
            cmd.emplace<10>(ui_cmd::TempoSetPayload{c.bpm, 0});
        else if (c.kind == 21)
            cmd.emplace<21>();
        else
            cmd.emplace<22>();
        ASSERT_TRUE(Run(cmd));
        // The tolerance is finer than the ignored change: 120.0005 lies 0.0005 away from 120 and
        // would fail here if it had been applied.
        EXPECT_NEAR(s.song->get_bpm(), c.expected, 1e-4) << c.kind << " " << c.bpm;
    }
    // 120 -> 1 -> 999 -> 120 -> 240 -> 120 -> 1.5 -> 1: seven changes, the 120.0005 one is none.
    EXPECT_EQ(history.undoStack.size(), 7u);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack.back(), false), "Set BPM");

    // Reset goes back to the Song's original song speed (120 by default), which only a finite,
    // positive speed that differs by more than 1e-6 changes.
    struct SpeedCase {
        double bpm;
        double expected;
        size_t entries;
    };
    // The entry counts go on from the seven tempo changes above. Setting 90 adds the eighth, and
    // sending 90 again adds none.
    const SpeedCase speeds[] = {
        {-3.0, 120.0, 7}, {kNaN, 120.0, 7}, {120.0000001, 120.0, 7}, {90.0, 90.0, 8}, {90.0, 90.0, 8},
    };
    for (const SpeedCase& c : speeds) {
        Send<23>(ui_cmd::OriginalSongSpeedPayload{c.bpm});
        EXPECT_EQ(s.song->original_song_speed, c.expected) << c.bpm;
        EXPECT_EQ(history.undoStack.size(), c.entries) << c.bpm;
    }
    EXPECT_EQ(SessionHistoryActionName(history.undoStack.back(), false), "Set Original Song Speed");
    EXPECT_EQ(history.undoStack.back().oldDouble, 120.0);
    // The tempo stands at 1 after the table above, so reaching 90 shows that the reset uses the
    // new original speed and not the default of 120.
    Send<13>();
    EXPECT_NEAR(s.song->get_bpm(), 90.0, 1e-4);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack.back(), false), "Set BPM");
    history.clear_all();
    s.song->cleanup_song();  // a new session starts from the default speed
    EXPECT_EQ(s.song->original_song_speed, 120.0);
}

TEST_F(LaunchSession, SwingAndMetronomeCommands) {
    struct Case {
        float ratio;
        int32_t resolution;
        float expected_ratio;
        int32_t expected_resolution;
    };
    // The ratio is capped at 0.75 and NaN becomes 0.5, while the resolution is clamped to 0..2.
    const Case cases[] = {{0.9f, 7, 0.75f, 2}, {std::nanf(""), -1, 0.5f, 0}, {0.6f, 1, 0.6f, 1}};
    for (const Case& c : cases) {
        Send<12>(ui_cmd::GlobalMidiSwingPayload{c.ratio, c.resolution});
        EXPECT_FLOAT_EQ(s.song->get_global_midi_swing_ratio(), c.expected_ratio);
        EXPECT_EQ(s.song->get_global_midi_swing_resolution(), c.expected_resolution);
    }
    EXPECT_TRUE(history.undoStack.empty());  // swing records no history

    CountEvents(-1);
    s.song->metro->set_is_muted(false);
    Send<19>();  // already on: a state event, no history
    EXPECT_EQ(CountEvents(6), 1);
    EXPECT_TRUE(history.undoStack.empty());
    Send<20>();
    Send<18>(ui_cmd::MetronomeMutePayload{0});
    Send<15>(ui_cmd::MetronomeVolumePayload{std::nanf("")});  // refused by the metronome: nothing recorded
    Send<15>(ui_cmd::MetronomeVolumePayload{-2.0f});          // kept as 0, recorded as 0
    // The route sent is the opposite of the current one, so that it is a real change and gets an
    // entry.
    Send<16>(ui_cmd::MetronomeRoutePayload{static_cast<uint8_t>(s.song->routeToPfl ? 0 : 1)});
    ASSERT_EQ(history.undoStack.size(), 4u);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[0], false), "Toggle Metronome");
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[2], false), "Set Metronome Volume");
    EXPECT_EQ(history.undoStack[2].newFloat, 0.0f);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[3], false), "Set Metronome Route");
    // Five commands were sent since the last count and each gives an event, including the NaN
    // volume that changed nothing. That one is why there are five events but four history entries.
    EXPECT_EQ(CountEvents(6), 5);
}

TEST_F(LaunchSession, PlayPauseToggleAndStop) {
    Track* t = AddTrack(1, 0);
    Send<4>();  // toggle from stopped plays
    // The run state is 0 when stopped, 1 when playing and 2 when paused.
    EXPECT_EQ(s.song->transport_run_state.load(), 1);
    EXPECT_TRUE(t->playing);
    CountEvents(-1);
    Send<0>(ui_cmd::TransportPlayPayload{});  // play while playing: one transport event, nothing else
    EXPECT_EQ(CountEvents(0), 1);
    Send<4>();  // toggle while playing pauses
    EXPECT_EQ(s.song->transport_run_state.load(), 2);
    Send<0>(ui_cmd::TransportPlayPayload{});  // resume keeps the scene
    EXPECT_EQ(s.song->transport_run_state.load(), 1);
    EXPECT_EQ(t->current_scene, 0);

    SongSettings prefs;
    prefs.stopButtonPausesFirst = true;
    PublishPreferencesSnapshot(prefs);
    Send<1>();
    EXPECT_EQ(s.song->transport_run_state.load(), 2);  // first stop pauses
    Send<1>();
    EXPECT_EQ(s.song->transport_run_state.load(), 0);  // second stop stops
    EXPECT_FALSE(t->playing);
}

TEST_F(LaunchSession, PlayFromStopMovesTracksToTheSongRowUnlessArranged) {
    Track* t = AddTrack(1, 0);
    struct Case {
        uint8_t arranged;
        int32_t scene;
    };
    // Both cases put the track on row 0 and the song on row 1. Without the arranged flag the track
    // follows the song to row 1; with it the track stays on row 0. The stop at the end makes the
    // next case start from stopped again.
    for (const Case c : {Case{0, 1}, Case{1, 0}}) {
        t->current_scene = 0;
        s.song->currentScene = 1;
        Send<0>(ui_cmd::TransportPlayPayload{c.arranged});
        EXPECT_EQ(s.song->transport_run_state.load(), 1);
        EXPECT_EQ(t->current_scene, c.scene) << int{c.arranged};
        EXPECT_TRUE(t->playing);
        Send<2>();
    }
}

TEST_F(LaunchSession, FullStopSilencesTheCallbackForItsDurationOnly) {
    Track* t = AddTrack(1, 0);
    for (const bool running : {true, false}) {
        running ? s.server->markEngineReady() : s.server->markEngineNotReady();
        s.StartTransport();
        t->playing = true;
        s.song->bar.store(3);
        const uint64_t epoch = s.song->transportEpoch.load();
        // This starts as true so that the check below also fails if the stop never calls the
        // reset.
        bool running_at_ring_reset = true;
        // The rings may be reset only while the engine is marked not ready, as the callback could
        // otherwise be using them. The lambda holds a reference to a local of this iteration and
        // is replaced in the next one.
        ctx.reset_audio_rings = [&] { running_at_ring_reset = s.server->isEngineReady(); };
        Send<2>();
        EXPECT_FALSE(running_at_ring_reset);
        EXPECT_EQ(s.server->isEngineReady(), running);  // restored, never started by the stop
        EXPECT_EQ(s.song->transport_run_state.load(), 0);
        EXPECT_EQ(s.song->bar.load(), 0);
        EXPECT_EQ(s.song->transportEpoch.load(), epoch + 1);
        EXPECT_FALSE(t->playing);
    }
}

TEST_F(LaunchSession, RewindZeroesTheCountersAndOnlyAStartRewindAdvancesTheEpoch) {
    struct Case {
        double position;
        uint64_t epoch_step;
    };
    // Positions at or before the start advance the epoch by one; 480 and NaN leave it alone,
    // though the counters are zeroed in each case.
    for (const Case c : {Case{0.0, 1}, Case{-5.0, 1}, Case{480.0, 0}, Case{kNaN, 0}}) {
        s.song->bar.store(2);
        s.song->beat.store(3);
        s.song->eighth.store(1);
        s.song->phase.store(0.5);
        const uint64_t epoch = s.song->transportEpoch.load();
        Send<7>(ui_cmd::TransportRewindPayload{c.position});
        EXPECT_EQ(s.song->bar.load() + s.song->beat.load() + s.song->eighth.load(), 0) << c.position;
        EXPECT_EQ(s.song->phase.load(), 0.0);
        EXPECT_EQ(s.song->transportEpoch.load(), epoch + c.epoch_step) << c.position;
        EXPECT_TRUE(s.server->isEngineReady());
    }
}

TEST_F(LaunchSession, QuantisedCellFireStartsExactlyAtTheNextBar) {
    Track* t = AddTrack(1, 1);
    s.StartTransport();
    Render(3);
    Send<61>(ui_cmd::FireCellPayload{1, 2, 0, 0});
    Send<61>(ui_cmd::FireCellPayload{1, 1, 0, 0});  // replaces the pending launch
    EXPECT_TRUE(t->playback_triggered);
    EXPECT_EQ(t->pending_cell_scene, 1);
    // Just one action is left, for row 1: the second launch took the place of the first instead of
    // queueing behind it.
    EXPECT_EQ(QueuedActions(1), (std::vector<std::pair<int, int>>{{StartPlaying, 1}}));
    // Each quantised launch asks for the track's state again through the command ring.
    int refreshes = 0;
    for (UiCommand cmd; TryPopUiCommand(cmd);)
        refreshes += cmd.kind() == 57 && cmd.get_if<57>()->trackId == 1 ? 1 : 0;
    // Two requests were made although one launch survived, because the replaced launch had already
    // pushed its own.
    EXPECT_EQ(refreshes, 2);
    RenderThroughNextBar([&] {
        ASSERT_EQ(t->current_scene, 0);
        ASSERT_FALSE(t->playing);
    });
    // The block that crossed the bar line ran the launch.
    EXPECT_EQ(t->current_scene, 1);
    EXPECT_TRUE(t->playing);
    EXPECT_FALSE(t->playback_triggered);
    EXPECT_TRUE(QueuedActions(1).empty());
}

TEST_F(LaunchSession, ImmediateCellFireAndStopTrack) {
    Track* t = AddTrack(1, 0);
    s.StartTransport();
    // With quantise mode 0 the launch happens inside the handler, so no block has to be rendered
    // before the track is on the new row.
    Send<61>(ui_cmd::FireCellPayload{1, 1, 0, 0});
    EXPECT_EQ(t->current_scene, 1);
    EXPECT_TRUE(t->playing);
    Send<61>(ui_cmd::FireCellPayload{1, 7, 0, 0});  // out of range: ignored
    EXPECT_EQ(t->current_scene, 1);
    Send<65>(ui_cmd::StopTrackPayload{1});
    EXPECT_FALSE(t->playing);
    EXPECT_TRUE(t->stopped);
}

TEST_F(LaunchSession, RecordCellConditionsAndQuantisedOrder) {
    Track* t = AddTrack(1, 1);
    s.StartTransport();
    // The refusals are tried one at a time, each with the obstacle before it removed, so an empty
    // queue can be put down to a single condition.
    Send<62>(ui_cmd::RecordCellPayload{1, 2});  // not armed
    EXPECT_TRUE(QueuedActions(1).empty());
    t->set_armed(true);
    Send<62>(ui_cmd::RecordCellPayload{1, 1});  // the cell holds a layer
    EXPECT_TRUE(QueuedActions(1).empty());
    t->scenes[2]->StopButtonEnabled.store(false);
    Send<62>(ui_cmd::RecordCellPayload{1, 2});  // stop button off
    EXPECT_TRUE(QueuedActions(1).empty());
    t->scenes[2]->StopButtonEnabled.store(true);
    t->recording = true;
    Send<62>(ui_cmd::RecordCellPayload{1, 2});
    // The running take on row 0 is ended first, then row 2 starts to play, then recording starts
    // there. Queue order is run order, so recording must not come before the cell it records into
    // is playing.
    EXPECT_EQ(QueuedActions(1),
              (std::vector<std::pair<int, int>>{{StopRecording, 0}, {StartPlaying, 2}, {StartRecording, 2}}));
    EXPECT_TRUE(t->recording_triggered);
    // The flag was set by hand with no take behind it, so it is put back before the session is
    // torn down.
    t->recording = false;
}

TEST_F(LaunchSession, StopButtonRefusesToTurnOffOverALayer) {
    AddTrack(1, 0);
    const uint64_t modified = s.song->modification_counter.load();
    CountEvents(-1);
    Send<63>(ui_cmd::SetCellStopButtonPayload{1, 0, 0});
    EXPECT_TRUE(s.song->tracks[0]->scenes[0]->StopButtonEnabled.load());
    // The refused change still sends an event carrying the cell's state, but does not count as a
    // modification. That is why the counter checked at the end has moved by one, not two.
    EXPECT_EQ(CountEvents(32), 1);
    Send<63>(ui_cmd::SetCellStopButtonPayload{1, 2, 0});
    EXPECT_FALSE(s.song->tracks[0]->scenes[2]->StopButtonEnabled.load());
    EXPECT_EQ(CountEvents(32), 1);
    Send<63>(ui_cmd::SetCellStopButtonPayload{1, 2, 0});  // same value: nothing
    EXPECT_EQ(CountEvents(32), 0);
    EXPECT_EQ(s.song->modification_counter.load(), modified + 1);
    EXPECT_TRUE(history.undoStack.empty());
}

TEST_F(LaunchSession, ClearsMoveTheOldCellsIntoTheHistory) {
    Track* t = AddTrack(1, 0);
    // The pointer stays usable after the clear because the history entry takes ownership of the
    // cell, so its slot count can still be compared below.
    Scene* old_cell = t->scenes[1];
    Send<127>(ui_cmd::ClearCellPayload{1, 1});
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(history.undoStack[0].kind, CellReplaced);
    EXPECT_EQ(history.undoStack[0].sceneA.get(), old_cell);
    EXPECT_NE(t->scenes[1], old_cell);
    EXPECT_TRUE(CollectLayersInUse(t->scenes[1]).empty());
    EXPECT_EQ(t->scenes[1]->slot_count(), old_cell->slot_count());

    s.song->SceneNames = {"Intro", "Verse"};  // the third row has no name yet
    Send<126>(ui_cmd::ClearTrackPayload{1});
    ASSERT_EQ(history.undoStack.size(), 2u);
    EXPECT_EQ(t->scenes[1]->name, "Verse");
    // A row without a stored name gets one from its number counted from 1, so index 2 becomes
    // "Scene 3".
    EXPECT_EQ(t->scenes[2]->name, "Scene 3");
    EXPECT_EQ(history.undoStack[1].detachedScenes.size(), 3u);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[1], false), "Clear Track");
    EXPECT_FALSE(SceneHasLayersInUse(t));
    Send<126>(ui_cmd::ClearTrackPayload{99});  // no such track: nothing recorded
    EXPECT_EQ(history.undoStack.size(), 2u);
    // The detached cells are released with the history (AddressSanitizer checks leaks and double frees).
}

TEST_F(LaunchSession, EmptyMidiLayerLengthFollowsBarsTempoAndRate) {
    Track* t = AddTrack(1, 0, false);
    t->set_content_type(kTrackMidi);
    struct Case {
        double bars, rate, bpm;
        int32_t frames;
    };
    // Bars are kept within 1 to 128, so 0 gives one bar of 88200 frames and 500 gives 128 of them,
    // while NaN falls back to four bars. The last row asks for about 5.9e9 frames and gets the
    // cap.
    const Case cases[] = {
        {4, 44100, 120, 352800},
        {0, 44100, 120, 88200},
        {kNaN, 44100, 120, 352800},
        {500, 44100, 120, 128 * 88200},
        {128, 192000, 1, static_cast<int32_t>(kMaxLayerLengthFrames)},
    };
    int expected_layers = 0;
    for (const Case& c : cases) {
        ctx.engine_sample_rate = [rate = c.rate] { return rate; };
        s.song->set_bpm(c.bpm);
        Send<128>(ui_cmd::AddEmptyMidiLayerPayload{1, 2, c.bars});
        // The cases add to the same cell, so the number of layers grows by one each time and the
        // newest is taken from the back.
        std::vector<Layer*> layers = CollectLayersInUse(t->scenes[2]);
        ASSERT_EQ(layers.size(), static_cast<size_t>(++expected_layers));
        Layer* layer = layers.back();
        ASSERT_NE(layer->midiClip, nullptr);
        EXPECT_EQ(layer->midiClip->LengthSamples, c.frames) << c.bars << " " << c.rate << " " << c.bpm;
        EXPECT_EQ(layer->name, "Layer_" + std::to_string(layer->Id));
    }
    EXPECT_EQ(history.undoStack.back().kind, LayerAdded);
    Track* audio = AddTrack(2, 0, false);
    Send<128>(ui_cmd::AddEmptyMidiLayerPayload{2, 0, 4});  // not a MIDI track
    EXPECT_TRUE(CollectLayersInUse(audio->scenes[0]).empty());
}

TEST_F(LaunchSession, SceneLaunchAndStopSceneInTime) {
    Track* a = AddTrack(1, 1);
    Track* b = AddTrack(2, 1);
    Send<0>(ui_cmd::TransportPlayPayload{});
    Render(2);
    Send<155>(ui_cmd::FireScenePayload{1, 1, 0, 0});
    RenderThroughNextBar([&] { ASSERT_EQ(a->current_scene, 0); });
    EXPECT_EQ(a->current_scene, 1);
    EXPECT_EQ(b->current_scene, 1);
    EXPECT_EQ(s.song->currentScene, 1);

    // Stopping the row about to launch cancels the launch instead of stopping tracks.
    Send<155>(ui_cmd::FireScenePayload{2, 1, 0, 0});
    Send<156>(ui_cmd::SceneIndexPayload{2});
    {
        std::lock_guard<std::mutex> lock(s.song->timed_queue_mutex);
        // The launch for row 2 had been queued for both tracks, and both actions must be gone, so
        // the whole queue is checked rather than one track's part.
        EXPECT_TRUE(s.song->timed_queue.empty());
    }
    EXPECT_TRUE(a->playing);
    // Stopping the playing row stops exactly the tracks on it (quantised: at the next bar).
    b->play_lock = true;
    b->current_scene = 0;
    Send<156>(ui_cmd::SceneIndexPayload{1});
    RenderThroughNextBar([&] { ASSERT_TRUE(a->playing); });
    EXPECT_FALSE(a->playing);
}

TEST_F(LaunchSession, SceneChainCommands) {
    Track* a = AddTrack(1, 1);
    Send<162>();  // empty chain while stopped: nothing
    EXPECT_EQ(s.song->transport_run_state.load(), 0);
    // Each of the two commands is sent twice with the same content. The repeats record nothing,
    // which leaves two entries for four commands.
    Send<158>(ui_cmd::SceneChainIdsPayload{{"sc2", "sc3"}});
    Send<158>(ui_cmd::SceneChainIdsPayload{{"sc2", "sc3"}});
    ui_cmd::SceneChainStatePayload state;
    state.sceneChainEnabled = 1;
    state.sceneChainAutoMode = "SceneCycle";
    Send<159>(state);
    Send<159>(state);
    ASSERT_EQ(history.undoStack.size(), 2u);
    EXPECT_EQ(history.undoStack[0].kind, SceneChainIds);
    EXPECT_EQ(history.undoStack[1].kind, SceneChainState);
    // The mode is stored under its full name: "SceneCycle" is turned into "SceneCycleBar" before
    // it is recorded.
    EXPECT_EQ(history.undoStack[1].newText, "SceneCycleBar");

    // Step 9 is cut to index 1, the last of two, whose id "sc3" names the row at index 2. The
    // transport was stopped, so the step also starts it.
    Send<163>(ui_cmd::SceneChainStepPayload{9});  // beyond the chain: the last step, started at once
    EXPECT_EQ(s.song->get_scene_chain_cursor(), 1);
    EXPECT_EQ(s.song->transport_run_state.load(), 1);
    EXPECT_EQ(a->current_scene, 2);
    EXPECT_EQ(s.song->currentScene, 2);
}

TEST_F(LaunchSession, ChainLaunchStepKeepsOnlyAValidPair) {
    struct Case {
        std::vector<std::string> ids;
        int32_t step, scene;
        int32_t kept_step, kept_scene;
    };
    const Case cases[] = {
        {{}, 0, 1, -1, -1},
        {{"sc2", "sc3"}, 1, 2, 1, 2},
        {{"sc2", "sc3"}, 2, 2, -1, -1},
        {{"sc2", "sc3"}, -1, 1, -1, -1},
        {{"sc2", "sc3"}, 0, -1, -1, -1},
    };
    for (const Case& c : cases) {
        s.song->set_scene_chain_ids(c.ids);
        // The flag is set beforehand so that clearing it is visible; both a kept and a refused
        // pair must leave it false.
        s.song->pendingChainDue = true;
        s.song->set_scene_chain_launch_step(c.step, c.scene);
        EXPECT_EQ(s.song->pendingChainStep, c.kept_step) << c.ids.size() << " " << c.step << " " << c.scene;
        EXPECT_EQ(s.song->pendingChainScene, c.kept_scene);
        EXPECT_FALSE(s.song->pendingChainDue);
    }
}

TEST_F(LaunchSession, ChainFireTakesItsStepAsActiveAndPlayRelaunchesTheCursorStep) {
    Track* a = AddTrack(1, 1);
    Track* b = AddTrack(2, 1);
    // The ids count rows from 1, so the chain's steps play rows 1, 2 and 0. Step numbers and row
    // numbers differ throughout, which keeps the checks below from passing by mixing them up.
    Send<158>(ui_cmd::SceneChainIdsPayload{{"sc2", "sc3", "sc1"}});
    ui_cmd::SceneChainStatePayload state;
    state.sceneChainEnabled = 1;
    state.sceneChainAutoEnabled = 1;
    state.sceneChainAutoMode = "NextBar";
    Send<159>(state);

    Send<162>();  // stopped: step 0 launches at once and the transport starts on its row
    EXPECT_EQ(s.song->transport_run_state.load(), 1);
    EXPECT_EQ(a->current_scene, 1);
    EXPECT_EQ(b->current_scene, 1);
    EXPECT_EQ(s.song->get_scene_chain_active_step(), 0);
    // The cursor already points at the step to come, while the active step is the one playing now.
    // The planned scene is the cursor's row, here 2.
    EXPECT_EQ(s.song->get_scene_chain_cursor(), 1);
    EXPECT_EQ(s.song->get_planned_chain_scene(), 2);
    // "NextBar": the next step's row starts with the first bar line, not a block earlier.
    RenderThroughNextBar([&] { ASSERT_EQ(a->current_scene, 1); });
    EXPECT_EQ(a->current_scene, 2);
    EXPECT_EQ(s.song->get_scene_chain_active_step(), 1);

    // Stop rewinds the cursor; play from stopped relaunches the cursor's step before the start.
    Send<1>();
    // One stop is enough here because the default preferences do not make the first stop a pause.
    EXPECT_EQ(s.song->transport_run_state.load(), 0);
    EXPECT_EQ(s.song->get_scene_chain_cursor(), 0);
    Send<0>(ui_cmd::TransportPlayPayload{});
    EXPECT_EQ(s.song->transport_run_state.load(), 1);
    EXPECT_EQ(s.song->currentScene, 1);
    EXPECT_EQ(a->current_scene, 1);
    EXPECT_EQ(s.song->get_scene_chain_active_step(), 0);
    EXPECT_EQ(s.song->get_scene_chain_cursor(), 1);
}

TEST_F(LaunchSession, BranchesAreInstalledInTheCommandIndex) {
    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    Track* t = AddTrack(1, 0);
    // The count is a running total for the process, so it is compared with its value before the
    // commands and not with zero.
    const uint64_t unhandled = UnhandledCommandCount();
    UiCommand cmd;
    cmd.emplace<10>(ui_cmd::TempoSetPayload{90.0, 0});
    DispatchCommand(core, cmd);
    EXPECT_NEAR(s.song->get_bpm(), 90.0, 1e-4);
    UiCommand fire;
    fire.emplace<61>(ui_cmd::FireCellPayload{1, 1, 0, 0});
    DispatchCommand(core, fire);
    EXPECT_EQ(t->current_scene, 1);
    EXPECT_EQ(UnhandledCommandCount(), unhandled);
    ASSERT_NE(CoreSessionHistory(core), nullptr);
    // The core thread keeps a history of its own, apart from the fixture's. It holds the tempo
    // change alone, since launching a cell records nothing.
    EXPECT_EQ(CoreSessionHistory(core)->undoStack.size(), 1u);
    DiscardCoreSessionHistory(core);
}

}  // namespace
