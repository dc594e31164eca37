// The saved MIDI ports of the start-up configuration open on the session's MIDI server, and events of
// a remote port reach the Song's mapping input while blocks render: the pedal subscription, MIDI learn
// (pitch bends by direction) and the gesture input, all without allocating inside the block.
#include <gtest/gtest.h>

#include <memory>

#include "audio/block_renderer.h"
#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "core/engine_session.h"
#include "core/engine_start.h"
#include "foundation/alloc_counter.h"
#include "foundation/audio_midi_settings.h"
#include "foundation/song_settings.h"
#include "foundation/ui_bus.h"
#include "song/midi_input_path.h"
#include "song/midi_mapping.h"

namespace {

std::vector<MidiDeviceInfo> Devices() {
    return {{"Pads", true, false}, {"Synth", false, true}, {"Keys", true, false}, {"Clock Out", false, true}};
}

class StartupMidi : public ::testing::Test {
protected:
    StartupMidi() : ports_(std::make_shared<FakeMidiPorts>(Devices())) {
        SetProcessMidiPorts(ports_);
        CreateUiBusQueues();
        session_ = std::make_unique<EngineSession>();
        session_->UseSilentShape(44100, 256);
    }
    ~StartupMidi() override {
        SetBlockMidiMappingHooks({});
        session_.reset();
        DestroyUiBusQueues();
        SetProcessMidiPorts(nullptr);
    }
    Song& song() { return *session_->song; }
    MidiServer& midi() { return *session_->song->midi_server; }

    std::shared_ptr<FakeMidiPorts> ports_;
    std::unique_ptr<EngineSession> session_;
};

TEST_F(StartupMidi, RoutingListsWinOverTheNamedPortsAndANameAloneOpensWithItsRoles) {
    struct Case {
        const char* what;
        std::vector<MidiRoutingEntry> inRouting, outRouting;
        std::string inName, outName;
        bool ok;
        std::vector<std::string> inputs;
        std::string output;
    };
    const Case cases[] = {
        {"routing lists",
         {{"Keys", true, false, false}, {"Pads", false, false, true}},
         {{"Clock Out", false, true, false}},
         "Pads",
         "Synth",
         true,
         {"Keys", "Pads"},
         ""},
        {"named ports", {}, {}, "Pads", "Synth", true, {"Pads"}, "Synth"},
        {"a port that is not there", {{"Gone", true, false, false}}, {}, "", "", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        midi().rebuildInputPorts({});
        midi().rebuildOutputPorts({});
        SongSettings prefs;
        prefs.midiInputRouting = c.inRouting;
        prefs.midiOutputRouting = c.outRouting;
        AudioMidiSettings settings;
        settings.midiInputDeviceName = c.inName;
        settings.midiOutputDeviceName = c.outName;
        EXPECT_EQ(OpenConfiguredMidiPorts(midi(), prefs, settings), c.ok);
        std::vector<std::string> names;
        for (const MidiPortRecord& port : midi().inputs()) names.push_back(port.name);
        EXPECT_EQ(names, c.inputs);
        EXPECT_EQ(midi().getMidiOutDeviceName(), c.output);
    }
    // A named input serves tracks and remote control, a named output tracks only.
    midi().rebuildInputPorts({});
    AudioMidiSettings named;
    named.midiInputDeviceName = "Pads";
    OpenConfiguredMidiPorts(midi(), SongSettings{}, named);
    ASSERT_EQ(midi().inputs().size(), 1u);
    EXPECT_TRUE(midi().inputs()[0].track);
    EXPECT_TRUE(midi().inputs()[0].remote);
    EXPECT_FALSE(midi().inputs()[0].sync);
}

TEST_F(StartupMidi, RemoteInputReachesThePedalLearnAndGestureInputInsideBlocks) {
    SongSettings prefs;
    prefs.midiInputRouting = {{"Pads", false, false, true}};
    ASSERT_TRUE(OpenConfiguredMidiPorts(midi(), prefs, AudioMidiSettings{}));
    InstallSongMidiInputHooks();

    // Pedal subscription: a controller of the remote port is handed to the page's pedal ring.
    song().pedal_subscribed.store(true);
    ports_->queueInput(0, PackMidiMessage(0xB0, 64, 127));
    session_->server->updateBuffers();
    MidiPedalMessage pedal;
    ASSERT_TRUE(TryPopMidiPedalEvent(&song(), pedal));
    EXPECT_EQ(pedal.status, 0xB0);
    EXPECT_EQ(pedal.data1, 64);
    EXPECT_EQ(pedal.data2, 127);
    song().pedal_subscribed.store(false);

    // MIDI learn captures the next message; a pitch bend is learned by its direction.
    struct Learn {
        uint32_t message;
        int32_t status, data1;
    } learns[] = {
        {PackMidiMessage(0x92, 36, 100), 0x92, 36},
        {PackMidiMessage(0xE1, 0x7F, 0x7F), 0xE1, 1},
        {PackMidiMessage(0xE1, 0x00, 0x00), 0xE1, 0},
    };
    for (const Learn& l : learns) {
        song().pending_learned_mapping = new MidiMapping();
        song().learn_capture_armed = true;
        song().learn_captured = false;
        ports_->queueInput(0, l.message);
        session_->server->updateBuffers();
        EXPECT_TRUE(song().learn_captured);
        EXPECT_EQ(song().learn_captured_status, l.status);
        EXPECT_EQ(song().learn_captured_data1, l.data1);
        delete song().pending_learned_mapping;
        song().pending_learned_mapping = nullptr;
    }

    // Gesture input: a note goes onto the mapping input and is taken within the same block, without
    // allocating.
    const uint64_t taken = song().midi_inputs_taken.load();
    session_->server->updateBuffers();
    ports_->queueInput(0, PackMidiMessage(0x90, 40, 100));
    AllocationScope scope;
    session_->server->updateBuffers();
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(song().midi_inputs_taken.load(), taken + 1);
    EXPECT_EQ(song().midi_inputs_pushed.load(), song().midi_inputs_taken.load());
}

}  // namespace
