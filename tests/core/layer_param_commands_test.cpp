// Layer parameter and MIDI clip commands on the core thread's handlers: each value lands through the
// layer's setters with the limits the layer's material gives, one history step with its label is
// recorded only when something changed, undo and redo give the old and new values back, a request id
// becomes one acknowledgement, and a vanished layer still answers. The MIDI edit keeps the running
// loop, never drops an audio clip, and a preview note reaches the MIDI output masked and clamped.
#include "core/layer_param_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/midi_server.h"
#include "core/engine_session.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "tracks/midi_clip.h"

namespace {

// Keeps its own string copies, because the callback receives the parameter name as a bare const
// char*.
struct QueuedAck {
    std::string requestId;
    std::string param;
    int32_t layerId;
};

class LayerParamCommands : public ::testing::Test {
protected:
    // Every test starts with track 1 holding one audio layer in scene 0, bound to an empty
    // history. The context has raw pointers to the song and the history, so both must outlive
    // every command sent through it.
    LayerParamCommands() : s(true) {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(48000, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.mark_scene_layers_dirty = [this](int32_t id, int32_t scene) { dirty.emplace_back(id, scene); };
        // Stands in for the acknowledgement queue. An answer for a layer that was found lands in
        // acks, while one for a missing layer goes to the UI event ring, so a test can tell the
        // two routes apart.
        ctx.queue_layer_ack = [this](const std::string& id, const char*, const char* param, int32_t, int32_t,
                                     int32_t layer, Layer*) {
            acks.push_back({id, param, layer});
        };
        history.set_song(s.song.get());
        track = s.AddTrack(1);
        layer = s.AddLayer(*track, RampClip(1000), false);
        // 999 is the last index of the 1000-frame ramp, so the region starts as the whole clip.
        // The range tests count on this: 0 to 499 is exactly half of it.
        layer->set_end_point(999.0f);
    }
    // The destructor body runs before the members are destroyed, so the history drops its entries
    // while the song and the UI queues still exist.
    ~LayerParamCommands() override {
        history.clear_all();
        DestroyUiBusQueues();
    }

    // K is the command's index in the UiCommand variant, and its payload must have the fields
    // filled in below. The default layer_id 0 addresses the fixture's own layer; other layers must
    // be named by their Id. The ASSERT ends this helper only, so the calling test goes on after a
    // failure.
    template <int K>
    void Send(double value, double value2 = 0.0, std::string request_id = {}, int32_t layer_id = 0) {
        UiCommand cmd;
        auto& p = cmd.emplace<K>();
        p.trackId = 1;
        p.sceneId = 0;
        p.layerId = layer_id;
        p.value = value;
        p.value2 = value2;
        p.requestId = std::move(request_id);
        ASSERT_TRUE(ExecuteLayerParamCommandCore(ctx, cmd)) << K;
    }
    // An empty stack gives an empty string, so a missing step shows up as a label mismatch instead
    // of a call to back() on an empty vector.
    std::string TopLabel() const {
        return history.undoStack.empty() ? "" : SessionHistoryActionName(history.undoStack.back(), false);
    }
    // The bool picks the direction, true for undo and false for redo.
    bool Undo() { return StepSessionHistory(ctx, true, nullptr); }
    bool Redo() { return StepSessionHistory(ctx, false, nullptr); }
    // Starts from an audio layer and swaps its material: clip becomes null and midiClip takes the
    // new clip. Exactly one of the two pointers is then set, which is how a MIDI layer looks to
    // the assertions here.
    Layer* AddMidiLayer(std::vector<MidiEvent> events, int32_t length) {
        Layer* midi = s.AddLayer(*track, RampClip(4), false);
        midi->clip = nullptr;
        midi->midiClip = new MidiClip();
        midi->midiClip->set_notes(std::move(events), length);
        return midi;
    }
    // Empties the ring, so calling it just before a command makes the next call return only what
    // was published in between.
    std::vector<UiEvent> DrainEvents() {
        std::vector<UiEvent> out;
        UiEvent e;
        while (GetUiEventRing()->try_pop(e)) out.push_back(std::move(e));
        return out;
    }

    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
    Track* track = nullptr;
    Layer* layer = nullptr;
    std::vector<std::pair<int32_t, int32_t>> dirty;
    std::vector<QueuedAck> acks;
};

TEST_F(LayerParamCommands, MixValuesAreSetRecordedAndUndone) {
    Send<189>(1.5);
    EXPECT_FLOAT_EQ(layer->Volume, 1.5f);
    EXPECT_EQ(TopLabel(), "Set Layer Volume");
    Send<190>(1.0);
    // Full right silences the left side. In the centre, Pan 0.5, the left gain is 1.0, which the
    // undo below brings back; the gain has to be recomputed along with Pan.
    EXPECT_FLOAT_EQ(layer->panGainLeft, 0.0f);
    EXPECT_EQ(TopLabel(), "Set Layer Pan");
    Send<191>(3.0);
    EXPECT_EQ(TopLabel(), "Set Layer Gain");
    const size_t steps = history.undoStack.size();
    // Gain is already 3.0, so the handler must compare before it records; otherwise a repeated
    // value would add an undo step that does nothing.
    Send<191>(3.0);
    EXPECT_EQ(history.undoStack.size(), steps) << "an unchanged value records nothing";
    EXPECT_FALSE(dirty.empty());

    // Steps come back newest first: gain, then pan. The redo reapplies the pan alone, so two more
    // undos are needed to reach the volume.
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(layer->Gain, 1.0f);
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(layer->Pan, 0.5f);
    EXPECT_FLOAT_EQ(layer->panGainLeft, 1.0f);
    ASSERT_TRUE(Redo());
    EXPECT_FLOAT_EQ(layer->Pan, 1.0f);
    ASSERT_TRUE(Undo());
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(layer->Volume, 1.0f);
}

TEST_F(LayerParamCommands, FadesFitTheRegionBesideEachOther) {
    layer->set_start_point(100.0f);
    layer->set_end_point(600.0f);
    // The fade-out is set first because it limits the fade-in. The region from 100 to 600 is 500
    // long, so 500 - 200 leaves 300 for a fade-in request of 44100.
    Send<211>(200);
    EXPECT_EQ(layer->FadeOut, 200);
    Send<210>(44100);
    EXPECT_EQ(layer->FadeIn, 300) << "region 500 minus the fade-out";
    EXPECT_EQ(TopLabel(), "Set Layer Fade In");
    // A negative length is clamped to 0. That still changes 300 to 0, so it records a step, and
    // the undo returns to the limited 300 and not to the requested 44100.
    Send<210>(-4);
    EXPECT_EQ(layer->FadeIn, 0);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(layer->FadeIn, 300);

    Layer* midi = AddMidiLayer({}, 48000);
    Send<210>(100, 0, {}, midi->Id);
    EXPECT_EQ(midi->FadeIn, 0) << "a MIDI layer has no fades";
}

TEST_F(LayerParamCommands, MuteAndSoloRecordTheCellOnlyWhenTheyChange) {
    // The layer is already unmuted, so sending 0 leaves the undo stack empty.
    Send<203>(0);
    EXPECT_TRUE(history.undoStack.empty());
    Send<203>(1);
    EXPECT_EQ(layer->Mute, 1);
    EXPECT_EQ(TopLabel(), "Set Layer Mute/Solo");
    ASSERT_TRUE(Undo());
    EXPECT_EQ(layer->Mute, 0);
    ASSERT_TRUE(Redo());
    EXPECT_EQ(layer->Mute, 1);
}

TEST_F(LayerParamCommands, StartModeIsDerivedAndBarsOfAudioFollowTheRegion) {
    // Calling the whole clip four bars gives the region arithmetic below simple numbers: 250
    // frames are one bar.
    layer->OriginalBars = 4.0;
    layer->set_play_start(0.0f);
    layer->set_start_point(0.0f);
    // With play start and region start both at 0, the layer still reports mode 0 after a request
    // for 7. The history entry holds 2 as its new value, so the recorded number and the reported
    // mode may differ.
    Send<215>(7, 0, "r1");
    EXPECT_EQ(layer->StartMode.load(), 0);
    ASSERT_FALSE(history.undoStack.empty());
    EXPECT_EQ(history.undoStack.back().newInt, 2);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].param, "startMode");

    // The region 0 to 499 has 500 of the 1000 frames, so the bars become 4.0 * 500 / 1000 = 2.0.
    // Moving the end has to update the bars too.
    Send<213>(499, 0, "r2");
    EXPECT_FLOAT_EQ(layer->EndPoint, 499.0f);
    EXPECT_EQ(TopLabel(), "Set Layer Range");
    EXPECT_NEAR(layer->PlaybackBars.load(), 2.0, 1e-9) << "half the clip of four bars";
    // The request for 16 bars leaves the value at 2.0 and the previous label on top of the
    // history, yet it is acknowledged: a request id gets its answer even when nothing changed.
    Send<208>(16, 0, "r3");
    EXPECT_NEAR(layer->PlaybackBars.load(), 2.0, 1e-9) << "an audio layer's bars follow its region";
    EXPECT_EQ(TopLabel(), "Set Layer Range");
    ASSERT_EQ(acks.size(), 3u);
    EXPECT_EQ(acks[2].param, "playbackBars");

    // 5000 is limited to the last frame, 999. The end at 499 would then lie before the start, so
    // it is moved along to 999.
    Send<212>(5000);
    EXPECT_FLOAT_EQ(layer->StartPoint, 999.0f) << "inside the clip";
    EXPECT_FLOAT_EQ(layer->EndPoint, 999.0f) << "the end follows a start beyond it";
    // One undo restores both points, because a step on the range keeps start and end together even
    // when only the start was sent.
    ASSERT_TRUE(Undo());
    EXPECT_FLOAT_EQ(layer->StartPoint, 0.0f);
    EXPECT_FLOAT_EQ(layer->EndPoint, 499.0f);
}

TEST_F(LayerParamCommands, ViewStateAndSyncModeChangeWithoutUndo) {
    const uint64_t modifications = s.song->modification_counter.load();
    // Zoom 300 is limited to 128 and centre 5 to 1. View state sets view_dirty but leaves the
    // modification counter alone, so scrolling or zooming does not count as an edit of the song.
    Send<199>(300, 5);
    EXPECT_DOUBLE_EQ(layer->WaveformZoomX, 128.0);
    EXPECT_DOUBLE_EQ(layer->WaveformViewCenter, 1.0);
    EXPECT_TRUE(s.song->view_dirty);
    EXPECT_EQ(s.song->modification_counter.load(), modifications);
    // The sync mode lies in between: it counts as a modification of the song but records no undo
    // step.
    Send<206>(1);
    EXPECT_EQ(layer->ReverseSyncMode.load(), 1);
    EXPECT_TRUE(history.undoStack.empty());
    EXPECT_GT(s.song->modification_counter.load(), modifications);
    EXPECT_TRUE(acks.empty());
}

TEST_F(LayerParamCommands, ARequestWhoseLayerVanishedIsStillAnswered) {
    // The layer is deleted (its slot keeps the id for undo) before the request's command runs.
    track->current_scene_slot()->discard_layer(layer, true);
    // Throws away whatever is already queued, so that the single event counted below can only come
    // from the command.
    DrainEvents();
    Send<205>(1, 0, "gone", layer->Id);
    // The callback stays unused, as there is no layer to answer for; the reply is published
    // straight to the event ring with an error and an empty param.
    EXPECT_TRUE(acks.empty());
    EXPECT_TRUE(history.undoStack.empty());
    const std::vector<UiEvent> events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    const auto* ack = events[0].get_if<33>();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->requestId, "gone");
    EXPECT_EQ(ack->error, "layerTargetUnavailable");
    EXPECT_EQ(ack->param, "");
    // Without a request id nothing is published.
    Send<189>(0.5, 0, {}, layer->Id);
    // The layer object can still be read because its slot was kept, and the command must not write
    // to it.
    EXPECT_FLOAT_EQ(layer->Volume, 1.0f);
    EXPECT_TRUE(DrainEvents().empty());
}

TEST_F(LayerParamCommands, EditedNotesReplaceAMidiClipAsOneUndoableStep) {
    // Each event is status, two data bytes and a sample position: note 60 on at 0 and off at 100.
    Layer* midi = AddMidiLayer({{0x90, 60, 100, 0}, {0x80, 60, 0, 100}}, 48000);
    UiCommand cmd;
    auto& p = cmd.emplace<202>();
    p.trackId = 1;
    p.sceneIndex = 0;
    p.layerId = midi->Id;
    p.events = {{0x90, 64, 90, 10}, {0x80, 64, 0, 500}};
    p.lengthSamples = 96000;
    // Zero says that the song is running, which is why the layer must end up with midiRestart 1
    // after the edit.
    p.songStopped = 0;
    ASSERT_TRUE(ExecuteMidiClipCommandCore(ctx, cmd));
    std::vector<MidiEvent> events;
    int32_t length = 0;
    midi->midiClip->get_notes(events, length);
    EXPECT_EQ(length, 96000);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].data1, 64);
    EXPECT_EQ(midi->midiRestart, 1) << "the running loop re-seeks instead of restarting";
    EXPECT_EQ(TopLabel(), "Edit MIDI Clip");
    ASSERT_TRUE(Undo());
    // The clip is looked up through the layer again after every step, so the check holds whether
    // undo refills the clip or swaps the object. Notes and length have to return together.
    midi->midiClip->get_notes(events, length);
    EXPECT_EQ(length, 48000);
    EXPECT_EQ(events[0].data1, 60);
    ASSERT_TRUE(Redo());
    midi->midiClip->get_notes(events, length);
    EXPECT_EQ(events[0].data1, 64);

    // Notes never replace audio.
    UiCommand on_audio;
    auto& q = on_audio.emplace<202>();
    q.trackId = 1;
    q.sceneIndex = 0;
    q.layerId = layer->Id;
    q.events = {{0x90, 64, 90, 10}};
    q.lengthSamples = 100;
    // The command is still reported as handled when it refuses an audio layer; the refusal shows
    // only in the unchanged layer and step count.
    const size_t steps = history.undoStack.size();
    ASSERT_TRUE(ExecuteMidiClipCommandCore(ctx, on_audio));
    EXPECT_NE(layer->clip, nullptr);
    EXPECT_EQ(layer->midiClip, nullptr);
    EXPECT_EQ(history.undoStack.size(), steps);
}

TEST_F(LayerParamCommands, PreviewNotesGoToTheMidiOutputMaskedAndClamped) {
    MidiServer& server = *s.song->midi_server;
    MidiOutEntry drained;
    // Clears messages left from the set-up, so the next two taken are the preview's on and off.
    while (server.takeOutputMessage(drained)) {
    }
    UiCommand on;
    // Track 1, channel 20, note 60, velocity 300, switched on. 20 & 15 is 4, which turns status
    // 0x90 into 0x94, and the velocity is clamped to 127.
    on.emplace<224>(ui_cmd::MidiPreviewNotePayload{1, 20, 60, 300, 1});
    ASSERT_TRUE(ExecuteMidiClipCommandCore(ctx, on));
    UiCommand off;
    off.emplace<224>(ui_cmd::MidiPreviewNotePayload{1, 20, 60, 300, 0});
    ASSERT_TRUE(ExecuteMidiClipCommandCore(ctx, off));
    MidiOutEntry first, second;
    ASSERT_TRUE(server.takeOutputMessage(first));
    ASSERT_TRUE(server.takeOutputMessage(second));
    EXPECT_EQ(first.status, 0x94) << "channel 20 masked to 4";
    EXPECT_EQ(first.data2, 127);
    // The note-off uses the same masked channel, or the sounding note would not stop. Its velocity
    // is 0 although the payload again says 300.
    EXPECT_EQ(second.status, 0x84);
    EXPECT_EQ(second.data2, 0);
    // The table is indexed by channel * 128 + note, here 4 * 128 + 60 = 572. After the on and off
    // pair the entry must be 0.
    EXPECT_EQ(track->midi_output_notes[4 * 128 + 60], 0);
    EXPECT_TRUE(history.undoStack.empty());
}

}  // namespace

// A decoded MIDI file becomes a new MIDI layer of a MIDI track's cell, one "Add Layer" step; its bars
// follow the file's beats within 1/4..1024; an audio track or a missing cell gets nothing.
TEST_F(LayerParamCommands, AMidiFileBecomesAMidiLayerOfAMidiTrackOnly) {
    Track* midi_track = s.AddTrack(2);
    midi_track->content_type.store(kTrackMidi);
    // Varies only target, beats and tempo; notes and length stay fixed, so differences in bars
    // come from the beats and not from the 96000 samples. The handler must return true even when
    // it refuses the target.
    auto import = [this](int32_t track_id, int32_t scene, double beats, double bpm) {
        UiCommand cmd;
        auto& p = cmd.emplace<180>();
        p.trackId = track_id;
        p.sceneIndex = scene;
        p.filePath = "/music/riff.mid";
        p.events = {{0x90, 60, 100, 0}, {0x80, 60, 0, 24000}};
        p.lengthSamples = 96000;
        p.lengthQuarters = beats;
        p.tempoBpm = bpm;
        EXPECT_TRUE(ExecuteMidiClipCommandCore(ctx, cmd));
    };
    // An undone layer can leave its slot in the vector marked free, so counting the raw entries
    // would miss the undo.
    auto visible = [](const Track* t) {
        std::vector<const Layer*> out;
        for (const Layer* l : t->scenes[0]->layers)
            if (l != nullptr && !l->free) out.push_back(l);
        return out;
    };

    const size_t steps = history.undoStack.size();
    import(1, 0, 8.0, 100.0);   // an audio track
    import(2, 5, 8.0, 100.0);   // no such cell
    EXPECT_EQ(history.undoStack.size(), steps);
    EXPECT_TRUE(visible(midi_track).empty());

    struct Case {
        double beats, bpm, bars, tempo;
    };
    // Bars are beats / 4, then limited: 8 gives 2, 8192 gives 2048 and is cut to 1024, 0.5 gives
    // 0.125 and is raised to 0.25. Zero beats fall back to one bar, and a tempo of -1 to the
    // song's own.
    for (const Case& c : {Case{8.0, 100.0, 2.0, 100.0}, Case{0.0, -1.0, 1.0, s.song->get_bpm()},
                          Case{8192.0, 90.0, 1024.0, 90.0}, Case{0.5, 120.0, 0.25, 120.0}}) {
        import(2, 0, c.beats, c.bpm);
        const std::vector<const Layer*> layers = visible(midi_track);
        ASSERT_FALSE(layers.empty());
        // Every round adds to the same cell, so the newest layer is the last one.
        const Layer* added = layers.back();
        ASSERT_NE(added->midiClip, nullptr);
        EXPECT_EQ(added->clip, nullptr);
        std::vector<MidiEvent> events;
        int32_t length = 0;
        added->midiClip->get_notes(events, length);
        EXPECT_EQ(length, 96000);
        EXPECT_EQ(events.size(), 2u);
        EXPECT_DOUBLE_EQ(added->OriginalBars, c.bars) << c.beats;
        EXPECT_DOUBLE_EQ(added->OriginalBpm, c.tempo) << c.beats;
        // The end point is the last sample, length - 1.
        EXPECT_FLOAT_EQ(added->EndPoint, 95999.0f);
        EXPECT_EQ(TopLabel(), "Add Layer");
    }
    // Four imports made four separate steps, so a single undo removes just the last layer.
    ASSERT_EQ(visible(midi_track).size(), 4u);
    ASSERT_TRUE(Undo());
    EXPECT_EQ(visible(midi_track).size(), 3u);
    ASSERT_TRUE(Redo());
    EXPECT_EQ(visible(midi_track).size(), 4u);
}
