// The road of a note edit, from the page's request to a MIDI output: a MIDI layer loops a bar on a
// track that sends to the scripted MIDI port; the page's "midiClip:setNotes" is handled, its command
// applied by the core thread's handler between blocks, and the blocks that follow send the edited
// notes, each at its beat in every pass of the loop. A preview note reaches the same output at once.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../web_bridge/fake_web_view.h"
#include "audio/audio_callback.h"
#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "core/engine_session.h"
#include "core/layer_param_commands.h"
#include "core/session_history.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_runtime.h"
#include "requests/layers/midi_clip_requests.h"
#include "tracks/midi_clip.h"

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 256;
constexpr int32_t kBar = 88200;  // one bar at 120 BPM

struct Sent {
    int64_t frame;  // the start of the block that sent it
    uint8_t status, data1, data2;
};

class MidiClipEditRoad : public ::testing::Test {
protected:
    MidiClipEditRoad()
        : ports_(std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Synth", false, true}})) {
        SetProcessMidiPorts(ports_);
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        session_ = std::make_unique<EngineSession>(true);
        session_->UseSilentShape(kRate, kBlock);
        Song& song = *session_->song;
        EXPECT_TRUE(song.midi_server->rebuildOutputPorts({{"Synth", true, false, false}}));
        // The test takes the output ring's messages itself; the server's sender thread would take
        // some of them first (the ring has one reader) and the test would miss them at random.
        song.midi_server->stopSender();
        track_ = session_->AddTrack(1);
        track_->set_content_type(kTrackMidi);
        track_->set_midi_output_mode(2);
        layer_ = session_->AddLayer(*track_, RampClip(4), true);
        layer_->clip = nullptr;
        layer_->midiClip = new MidiClip();
        layer_->midiClip->set_notes({}, kBar);
        layer_->OriginalBars = 1.0;
        layer_->OriginalBpm = layer_->PlaybackBpm = 120.0;
        layer_->PlaybackBars.store(1.0);
        layer_->set_start_point(0.0f);
        layer_->set_end_point(static_cast<float>(kBar - 1));
        ctx_.song = &song;
        ctx_.history = &history_;
        history_.set_song(&song);
        SetUiRuntimeContext({&song, nullptr, nullptr, true, false});
        session_->StartTransport();
    }
    ~MidiClipEditRoad() override {
        history_.clear_all();
        ClearUiRuntimeContext();
        session_->server->stopStreamAndMarkNotReady();
        session_.reset();
        DestroyUiBusQueues();
        SetProcessMidiPorts(nullptr);
    }

    // The core thread's turn between blocks: every queued command runs through its handler.
    void RunCommands() {
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) EXPECT_TRUE(ExecuteMidiClipCommandCore(ctx_, cmd)) << cmd.kind();
    }
    // Renders blocks and keeps what the track sent to the MIDI output, dated by its block.
    void Render(int blocks) {
        std::vector<float> device(2 * kBlock);
        for (int b = 0; b < blocks; ++b) {
            session_->server->updateBuffers();
            RunAudioCallback(*session_->server, nullptr, device.data(), kBlock, 0, 0, 2);
            MidiOutEntry e;
            while (session_->song->midi_server->takeOutputMessage(e)) {
                if ((e.status & 0xF0) == 0x90 || (e.status & 0xF0) == 0x80)
                    sent_.push_back({frame_, e.status, e.data1, e.data2});
            }
            frame_ += kBlock;
        }
    }

    std::shared_ptr<FakeMidiPorts> ports_;
    std::unique_ptr<EngineSession> session_;
    Track* track_ = nullptr;
    Layer* layer_ = nullptr;
    SessionHistory history_;
    CoreCommandContext ctx_;
    FakeWebView view_;
    std::vector<Sent> sent_;
    int64_t frame_ = 0;
};

// A note that hangs (no note-off before the next note-on of its pitch) fails with every message of the
// pitch listed.
TEST_F(MidiClipEditRoad, EditedNotesPlayAtTheirBeatsInEveryPass) {
    Render(20);
    EXPECT_TRUE(sent_.empty()) << "the empty clip sends nothing";
    ExecuteMidiClipSetNotesRequest(
        &view_, {{"trackId", "t1"},
                 {"sceneId", "sc1"},
                 {"layerId", "Layer_" + std::to_string(layer_->Id)},
                 {"notes",
                  {{{"pitch", 60}, {"velocity", 100}, {"startBeat", 0}, {"lengthBeat", 1}},
                   {{"pitch", 64}, {"velocity", 90}, {"startBeat", 2}, {"lengthBeat", 0.5}}}}});
    ASSERT_FALSE(view_.messages.empty());
    ASSERT_EQ(view_.messages.back()["ok"], true) << view_.messages.back();
    RunCommands();
    sent_.clear();
    Render(4 * kBar / kBlock);

    std::vector<Sent> ons;
    for (const Sent& s : sent_) {
        if ((s.status & 0xF0) == 0x90 && s.data2 > 0) ons.push_back(s);
    }
    ASSERT_GE(ons.size(), 4u) << "two notes in each of at least two passes";
    // The edit lands mid-loop, so the pass it lands in may chase a note already under way: the grid is
    // taken from the second note 60 and every note from there is checked against it.
    size_t first = 0;
    for (int seen = 0; first < ons.size(); ++first) {
        if (ons[first].data1 == 60 && ++seen == 2) break;
    }
    ASSERT_LT(first, ons.size());
    const int64_t origin = ons[first].frame;
    int passes = 0;
    for (size_t k = first; k < ons.size(); ++k) {
        const int64_t beat_frames = ons[k].data1 == 60 ? 0 : 2 * kBar / 4;
        const int64_t offset = (ons[k].frame - origin - beat_frames) % kBar;
        const int64_t error = std::min<int64_t>(std::llabs(offset), kBar - std::llabs(offset));
        EXPECT_LE(error, kBlock) << "note " << int(ons[k].data1) << " at frame " << ons[k].frame;
        EXPECT_EQ(ons[k].data2, ons[k].data1 == 60 ? 100 : 90);
        passes += ons[k].data1 == 60 ? 1 : 0;
    }
    EXPECT_GE(passes, 2);
    // Each note on the grid is released a beat (60) or half a beat (64) after it starts.
    for (size_t k = first; k < ons.size(); ++k) {
        const Sent& on = ons[k];
        const int64_t length = on.data1 == 60 ? kBar / 4 : kBar / 8;
        bool released = false;
        for (const Sent& s : sent_) {
            const bool off = (s.status & 0xF0) == 0x80 || ((s.status & 0xF0) == 0x90 && s.data2 == 0);
            if (off && s.data1 == on.data1 && s.frame >= on.frame &&
                std::llabs(s.frame - on.frame - length) <= kBlock)
                released = true;
        }
        if (on.frame + length + kBlock < frame_) {
            std::string offs;
            for (const Sent& s : sent_)
                if (s.data1 == on.data1)
                    offs += " " + std::to_string(s.status) + "@" + std::to_string(s.frame);
            EXPECT_TRUE(released) << "note " << int(on.data1) << " at " << on.frame << ":" << offs;
        }
    }
    // The edit is one undo step of the layer's clip.
    ASSERT_FALSE(history_.undoStack.empty());
    EXPECT_EQ(SessionHistoryActionName(history_.undoStack.back(), false), "Edit MIDI Clip");
}

TEST_F(MidiClipEditRoad, APreviewNoteReachesTheOutputAtOnce) {
    ExecuteMidiPreviewNoteRequest(&view_,
                                  {{"trackId", "t1"}, {"pitch", 67}, {"velocity", 500}, {"channel", 17}});
    ASSERT_EQ(view_.messages.back()["ok"], true) << view_.messages.back();
    RunCommands();
    MidiOutEntry e;
    ASSERT_TRUE(session_->song->midi_server->takeOutputMessage(e));
    EXPECT_EQ(e.status, 0x91);
    EXPECT_EQ(e.data1, 67);
    EXPECT_EQ(e.data2, 127);
}

}  // namespace
