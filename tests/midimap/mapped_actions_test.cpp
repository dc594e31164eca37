// A scripted MIDI controller drives the session's mappings through rendered blocks: each control name
// pushes the engine command of the matching page request, the legacy road serves the first mapping
// of an input, gestures reach the one mapping of their gesture, and none of it allocates.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/block_renderer.h"
#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "core/engine_session.h"
#include "core/engine_start.h"
#include "foundation/alloc_counter.h"
#include "foundation/song_settings.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "midimap/midi_map_history.h"
#include "song/midi_input_path.h"
#include "song/midi_mapping.h"

namespace {

// Owns a whole engine without a sound device: fake MIDI ports, the UI queues and a session with
// three tracks. Tests add mappings with Map, send a message through one rendered block with Play,
// and read the resulting commands with Drain.
class MappedActions : public ::testing::Test {
protected:
    MappedActions()
        : ports_(std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Pads", true, false}})) {
        // The fake ports have to be in place before the session's ports are opened below, so that
        // the opening finds the "Pads" device and no real hardware.
        SetProcessMidiPorts(ports_);
        CreateUiBusQueues();
        session_ = std::make_unique<EngineSession>();
        session_->UseSilentShape(44100, 256);
        SongSettings prefs;
        // The routing entry carries the same name as the fake device.
        prefs.midiInputRouting = {{"Pads", false, false, true}};
        OpenConfiguredMidiPorts(*song().midi_server, prefs, AudioMidiSettings{});
        InstallSongMidiInputHooks();
        InstallMidiMappingEngine();
        // The ids 10, 11 and 12 differ from the positions 0, 1 and 2, so a mix-up of the two shows
        // in the commands. Mappings name their track by position, commands by id.
        for (int id : {10, 11, 12}) session_->AddTrack(id);
    }
    ~MappedActions() override {
        // The hooks go first, so that no block can call into mappings that are being deleted.
        SetBlockMidiMappingHooks({});
        SetMidiMappingHooks({});
        // The song's list holds raw pointers made by Map, and they are freed here. This has to
        // happen before the session is reset, because song() reads through it.
        for (MidiMapping* m : song().midi_map) delete m;
        song().midi_map.clear();
        session_.reset();
        DestroyUiBusQueues();
        SetProcessMidiPorts(nullptr);
    }
    // Valid only while the session exists, hence not after the reset in the destructor.
    Song& song() { return *session_->song; }

    // Installs a mapping as the song's own list entry; the destructor frees it. A parent of -1
    // means GLOBAL, otherwise it is a track position. The low four bits of the status are the
    // channel. The returned pointer lets a test look at the mapping's state.
    MidiMapping* Map(const std::string& name, int32_t parent, uint8_t status, uint8_t number,
                     const char* gesture = "legacy") {
        auto* m = new MidiMapping();
        m->parentTrack = parent;
        m->msgType = "std";
        m->status = status;
        m->note = number;
        m->channel = status & 0x0F;
        m->ctrlType = "momentary";
        m->set_gesture(gesture);
        UpdateMidiControlName(song(), *m, name);
        song().midi_map.push_back(m);
        // Raised after the mapping is in the list, so whoever sees the new number also finds the
        // new entry.
        song().midi_map_generation.fetch_add(1);
        return m;
    }
    // Renders one block with the message waiting on the port; the block's allocations are counted.
    void Play(uint8_t status, uint8_t data1, uint8_t data2) {
        ports_->queueInput(0, PackMidiMessage(status, data1, data2));
        // Nothing plays the rendered blocks: make room for this one.
        session_->server->resetRingBuffers();
        // Opened after the message is queued and the buffers are reset, so only the rendering
        // itself is counted.
        AllocationScope scope;
        session_->server->updateBuffers();
        // Adds up over all calls; a test that checks the sum sets it to 0 first.
        blockAllocations_ += scope.count();
    }
    // Empties the queue and returns the commands in the order they were pushed. Tests also call it
    // at their start to throw away whatever the setup left behind.
    std::vector<UiCommand> Drain() {
        std::vector<UiCommand> out;
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) out.push_back(std::move(cmd));
        return out;
    }

    std::shared_ptr<FakeMidiPorts> ports_;
    std::unique_ptr<EngineSession> session_;
    size_t blockAllocations_ = 0;
};

TEST_F(MappedActions, EachControlNamePushesThePageRequestsCommand) {
    Track* second = song().tracks[1];
    // Track 11 is muted so that a MUTE press has to send 0; a fixed value of 1 would be noticed.
    second->muted = true;
    // The selected track is 12, which no GLOBAL track action could hit by simply taking the first
    // track.
    song().set_selected_track(song().tracks[2]);
    // INC_BPM counts from this tempo: 120 + 1 = 121.
    song().metro->set_bpm(120.0f, 999.0f);
    struct Case {
        const char* name;
        int32_t parent;
        uint8_t status;
        uint8_t value;
        int kind;
        std::function<void(const UiCommand&)> check;
    };
    // The commands are only drained and never carried out by the test. That is why SOLO still
    // finds track 12 selected after NEXT_TRACK and TRACK_PREV. Each kind is the number of the
    // command's alternative, and get_if with the same number gives access to its fields.
    const Case cases[] = {
        {"PLAY_SONG", -1, 0x90, 100, 0,
         [](const UiCommand& c) { EXPECT_EQ(c.get_if<0>()->sceneAlreadyArranged, 0); }},
        {"STOP_SONG", -1, 0x90, 100, 1, nullptr},
        {"PAUSE_SONG", 0, 0x90, 100, 3, nullptr},
        {"NEXT_TRACK", -1, 0x90, 100, 73, [](const UiCommand& c) { EXPECT_EQ(c.get_if<73>()->next, 1); }},
        {"TRACK_PREV", -1, 0x90, 100, 73, [](const UiCommand& c) { EXPECT_EQ(c.get_if<73>()->next, 0); }},
        {"MUTE", 1, 0x90, 100, 75,
         [](const UiCommand& c) {
             EXPECT_EQ(c.get_if<75>()->trackId, 11);
             EXPECT_EQ(c.get_if<75>()->value, 0);  // the track is muted: the press unmutes it
         }},
        {"SOLO", -1, 0x90, 100, 78,
         [](const UiCommand& c) {
             EXPECT_EQ(c.get_if<78>()->trackId, 12);  // GLOBAL acts on the selected track
             EXPECT_EQ(c.get_if<78>()->value, 1);
         }},
        {"FIRE", 0, 0x90, 100, 60, [](const UiCommand& c) { EXPECT_EQ(c.get_if<60>()->trackId, 10); }},
        {"STOP", 2, 0x90, 100, 65, [](const UiCommand& c) { EXPECT_EQ(c.get_if<65>()->trackId, 12); }},
        {"SELECTED_TRACK", 0, 0x90, 100, 72,
         [](const UiCommand& c) { EXPECT_EQ(c.get_if<72>()->trackId, 10); }},
        {"CLEAR", 1, 0x90, 100, 126, [](const UiCommand& c) { EXPECT_EQ(c.get_if<126>()->trackId, 11); }},
        {"UNDO", 1, 0x90, 100, 118, [](const UiCommand& c) { EXPECT_EQ(c.get_if<118>()->trackId, 11); }},
        {"REVERSE", 0, 0x90, 100, 81,
         [](const UiCommand& c) {
             EXPECT_EQ(c.get_if<81>()->value, 1);
             EXPECT_EQ(c.get_if<81>()->setLayers, 0);
         }},
        {"PLAY_LOCK", 0, 0x90, 100, 99, [](const UiCommand& c) { EXPECT_EQ(c.get_if<99>()->value, 1); }},
        {"AUTO_SPREAD", 0, 0x90, 100, 92, [](const UiCommand& c) { EXPECT_EQ(c.get_if<92>()->value, 1); }},
        {"OVERDUB", 0, 0x90, 100, 102, [](const UiCommand& c) { EXPECT_EQ(c.get_if<102>()->value, 1); }},
        {"INC_BPM", -1, 0x90, 100, 10,
         [](const UiCommand& c) {
             EXPECT_DOUBLE_EQ(c.get_if<10>()->bpm, 121.0);
             EXPECT_EQ(c.get_if<10>()->continuous, 0);
         }},
        {"GAIN", 0, 0xB0, 127, 90,
         [](const UiCommand& c) {
             EXPECT_FLOAT_EQ(c.get_if<90>()->value, 17.8671875f);
             // A controller marks its command as continuous, while the INC_BPM button sends 0
             // there.
             EXPECT_EQ(c.get_if<90>()->continuous, 1);
         }},
        {"PAN", 0, 0xB0, 64, 91, [](const UiCommand& c) { EXPECT_FLOAT_EQ(c.get_if<91>()->value, 0.5f); }},
        {"VOLUME", 0, 0xB0, 0, 88, [](const UiCommand& c) { EXPECT_FLOAT_EQ(c.get_if<88>()->value, 0.0f); }},
        {"SEND_C", 2, 0xB0, 127, 116,
         [](const UiCommand& c) {
             EXPECT_EQ(c.get_if<116>()->trackId, 12);
             // The letter becomes an index from 0: A is 0, so C is 2.
             EXPECT_EQ(c.get_if<116>()->index, 2);
             EXPECT_FLOAT_EQ(c.get_if<116>()->value, 1.0f);
         }},
        {"SONG_BPM", -1, 0xB0, 127, 10,
         [](const UiCommand& c) {
             // The same command kind as INC_BPM, but the full controller value goes straight to
             // the top of the range, 999.
             EXPECT_DOUBLE_EQ(c.get_if<10>()->bpm, 999.0);
             EXPECT_EQ(c.get_if<10>()->continuous, 1);
         }},
        {"SCENE_FIRE_3", -1, 0x90, 100, 155,
         [](const UiCommand& c) {
             // The number in the name counts from 1 and the command's index from 0, so
             // SCENE_FIRE_3 means index 2.
             EXPECT_EQ(c.get_if<155>()->sceneIndex, 2);
             EXPECT_EQ(c.get_if<155>()->disableSceneChain, 1);
             EXPECT_EQ(c.get_if<155>()->fromSceneChain, 0);
             EXPECT_EQ(c.get_if<155>()->applyStartRecordingPrefs, 1);
         }},
        {"SCENE_STOP_2", -1, 0x90, 100, 156,
         [](const UiCommand& c) { EXPECT_EQ(c.get_if<156>()->sceneIndex, 1); }},
        {"SCENE_RECORD_CURRENT", -1, 0x90, 100, 157,
         [](const UiCommand& c) { EXPECT_EQ(c.get_if<157>()->sceneIndex, 0); }},
    };
    Drain();
    // Earlier mappings stay installed, so each case takes a new note or controller number. With a
    // repeated one, an older mapping could answer in its place.
    uint8_t number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map(c.name, c.parent, c.status, number);
        Play(c.status, number, c.value);
        std::vector<UiCommand> pushed = Drain();
        // Exactly one command per message. An ASSERT, since the next line reads the first element.
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_EQ(pushed[0].kind(), c.kind);
        if (c.check) c.check(pushed[0]);
        // Only notes have a release; the controller cases are done after one message.
        if (c.status == 0x90) {
            Play(0x80, number, 0);  // the release pushes nothing
            EXPECT_TRUE(Drain().empty());
        }
        ++number;
    }
}

TEST_F(MappedActions, LegacyRoadServesTheFirstMappingAndPitchBendByDirection) {
    Drain();
    // Both mappings listen to note 60 on channel 0, and the one added first wins.
    Map("PLAY_SONG", -1, 0x90, 60);
    Map("STOP_SONG", -1, 0x90, 60);  // second on the same input: never served
    Play(0x90, 60, 100);
    std::vector<UiCommand> pushed = Drain();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].kind(), 0);

    // For pitch bend the number is not a note but a direction: 1 for up, 2 for the centre.
    MidiMapping* up = Map("NEXT_TRACK", -1, 0xE0, 1);
    MidiMapping* centre = Map("PREVIOUS_TRACK", -1, 0xE0, 2);
    // The two data bytes form a 14-bit value, low seven bits first: 0x7F, 0x7F is 16383, the top.
    // The 0x00, 0x40 sent further down is 64 * 128 = 8192, the centre.
    Play(0xE0, 0x7F, 0x7F);  // up
    pushed = Drain();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].get_if<73>()->next, 1);
    EXPECT_TRUE(up->active);
    Play(0xE0, 0x00, 0x40);  // centre releases the up direction; a direction-2 mapping never answers
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(up->active);
    EXPECT_FALSE(centre->active);

    // A legacy mapping and a double-press mapping on one note: the legacy one answers every press.
    Map("FIRE", 0, 0x90, 70);
    Map("CLEAR", 0, 0x90, 70, "double");
    for (int i = 0; i < 2; ++i) {
        Play(0x90, 70, 100);
        Play(0x80, 70, 0);
    }
    pushed = Drain();
    // Two presses give two FIRE commands. A CLEAR in the list would mean the second press was also
    // taken as a double press.
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].kind(), 60);
    EXPECT_EQ(pushed[1].kind(), 60);
}

TEST_F(MappedActions, GesturesReachTheMappingOfTheirGesture) {
    Drain();
    // Two mappings on one note, told apart only by their gesture.
    Map("FIRE", 0, 0x90, 40, "single");
    Map("CLEAR", 0, 0x90, 40, "double");
    // Press-release-press-release at once: one double press, reported at the second release.
    Play(0x90, 40, 100);
    Play(0x80, 40, 0);
    Play(0x90, 40, 100);
    Play(0x80, 40, 0);
    std::vector<UiCommand> pushed = Drain();
    // The "single" mapping has to hold back here: had it fired at the first press, there would be
    // a FIRE before the CLEAR.
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].kind(), 126);

    // A single "single" mapping fires at the press.
    Map("STOP", 1, 0x91, 41, "single");
    Play(0x91, 41, 100);
    pushed = Drain();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].kind(), 65);
    // Lets the button go, so the test does not end with a gesture still open.
    Play(0x81, 41, 0);
}

TEST_F(MappedActions, HeldTempoNudgeReleasesWithItsButtonAndNothingAllocates) {
    Drain();
    MidiMapping* nudge = Map("INC_BPM", -1, 0x90, 50, "press_hold");
    // The mapping was created as "momentary"; giving it the name INC_BPM turned it into a timed
    // one.
    ASSERT_EQ(nudge->ctrlType, "momentary_timer");
    Map("MUTE", -1, 0x90, 51);
    Map("GAIN", 0, 0xB0, 7);
    song().set_selected_track(song().tracks[0]);
    // One controller block is rendered before the sum is set back to 0, so whatever it may
    // allocate is not counted.
    Play(0xB0, 7, 10);
    Drain();
    blockAllocations_ = 0;

    // The press sends one step and arms the timer for repeats; the release below has to undo both
    // flags, or the tempo would go on moving.
    Play(0x90, 50, 100);
    EXPECT_TRUE(nudge->holdActive);
    EXPECT_TRUE(nudge->timerArmed);
    Play(0x80, 50, 0);
    EXPECT_FALSE(nudge->holdActive);
    EXPECT_FALSE(nudge->timerArmed);
    Play(0x90, 51, 100);
    Play(0x80, 51, 0);
    Play(0xB0, 7, 90);
    // Covers the five blocks since the reset: press and release of both buttons and one controller
    // move.
    EXPECT_EQ(blockAllocations_, 0u);

    const std::vector<UiCommand> pushed = Drain();
    // One command each for the nudge, the mute and the gain, in the order played; the releases add
    // none.
    ASSERT_EQ(pushed.size(), 3u);
    EXPECT_EQ(pushed[0].kind(), 10);
    EXPECT_EQ(pushed[1].kind(), 75);
    EXPECT_EQ(pushed[2].kind(), 90);
}

// A clock that stands still at 0, far behind the real one.
int64_t LongAgo() { return 0; }

TEST_F(MappedActions, ALegacyTimedButtonKeepsRepeatingWhileHeldAndStopsAtItsRelease) {
    Drain();
    // Added with the "legacy" gesture, so the repeating here does not depend on "press_hold".
    MidiMapping* nudge = Map("DEC_BPM", -1, 0x90, 52);
    // The press arms the timer on a clock long past, so the block's own tick is due at once: the
    // press and one repeat.
    SetMidiMappingClock(&LongAgo);
    Play(0x90, 52, 100);
    // Takes the fixed clock away again before the next blocks are rendered.
    SetMidiMappingClock(nullptr);
    EXPECT_EQ(Drain().size(), 2u);
    // Controller 99 has no mapping; the block only has to run without touching the held button.
    Play(0xB0, 99, 1);  // blocks without the button's messages leave it held
    EXPECT_TRUE(nudge->timerArmed);
    EXPECT_TRUE(nudge->active);
    Play(0x80, 52, 0);
    // Covers the last two blocks: neither the unrelated message nor the release pushed anything.
    EXPECT_TRUE(Drain().empty());
    EXPECT_FALSE(nudge->timerArmed);
    EXPECT_FALSE(nudge->active);
}

TEST_F(MappedActions, SceneTargetsStepFromTheQueuedSceneAndClampToTheRows) {
    song().tracks[0]->create_scenes(8);
    // Taken from the real list, so the limits below hold whatever number of scenes the call
    // leaves.
    const int32_t last = static_cast<int32_t>(song().tracks[0]->scenes.size()) - 1;
    ASSERT_GE(last, 2);
    song().current_scene_mirror.store(0);
    // Resolving a target also stores it in the mirror. The first call goes from 0 to 1 and the
    // second starts at 1 and gives 2, so quick presses move on without waiting for a launch.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_NEXT"), 1);
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_NEXT"), 2);  // before any launch happened
    song().current_scene_mirror.store(last);
    // At the last row the next scene is the last row again; SCENE_PREV stays at 0 in the same way.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_NEXT"), last);
    song().current_scene_mirror.store(0);
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_PREV"), 0);
    // A number in the name is not clamped in the result: last + 5 gives index last + 4, beyond the
    // rows. The mirror, checked on the next line, is held at the last row.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_FIRE_" + std::to_string(last + 5)), last + 4);
    EXPECT_EQ(song().current_scene_mirror.load(), last);
    // Numbers count from 1, so 0 names no scene, just as text without digits does not.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_FIRE_0"), -1);
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_FIRE_x"), -1);
    // Leading blanks and trailing letters are ignored: " 4abc" reads as 4 and gives index 3.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_STOP_ 4abc"), 3);
    // Too large for a 32-bit index, and refused instead of wrapping round.
    EXPECT_EQ(ResolveMidiMapSceneTargetIndex(song(), "SCENE_FIRE_99999999999"), -1);
}

TEST_F(MappedActions, NamesOutsideTheirScopeOrUnknownInstallNothing) {
    struct Case {
        const char* name;
        int32_t parent;
        const char* type_after;
        bool action;
    };
    // Two things are checked apart: the control type after naming and whether an action is
    // installed. DEC_BPM changes the type and gets an action, while VOLUME becomes an expression
    // control and has none, since it follows a value and not a press.
    const Case cases[] = {
        {"NEXT_TRACK", 0, "toggle", false},  // GLOBAL only
        {"fire", 0, "toggle", false},        // names compare exactly
        {"FIRE", 0, "toggle", true},         // a toggle stays a toggle
        {"DEC_BPM", 0, "momentary_timer", true},
        {"VOLUME", 0, "expression", false},
        {"FIRE", 7, "toggle", false},  // no such track
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiMapping m;
        m.ctrlType = "toggle";
        m.parentTrack = c.parent;
        UpdateMidiControlName(song(), m, c.name);
        // The name is stored even when it matches no action.
        EXPECT_EQ(m.controlName, c.name);
        EXPECT_EQ(m.ctrlType, c.type_after);
        EXPECT_EQ(static_cast<bool>(m.action), c.action);
    }
    // A GLOBAL track action with no selected track does nothing.
    song().set_selected_track(nullptr);
    for (Track* t : song().tracks) t->selected = false;
    MidiMapping mute;
    UpdateMidiControlName(song(), mute, "MUTE");
    Drain();
    mute.fire_action();
    EXPECT_TRUE(Drain().empty());
}

}  // namespace

namespace {

TEST_F(MappedActions, AMapEditSendsOneUndoStepWithBothSnapshotsAndItsLabel) {
    Drain();
    { ScopedMidiMappingHistoryEdit unchanged(&song(), "Edit MIDI Gesture"); }
    EXPECT_TRUE(Drain().empty());  // nothing changed: no step, not modified
    {
        // The edit takes its first snapshot when it is created and sends the step when it goes out
        // of scope, so the inner braces must close before the queue is read.
        ScopedMidiMappingHistoryEdit edit(&song(), "Add MIDI Mapping");
        AddMidiMapping(song(), 1, "FIRE", "momentary", "std", 60, 0);
    }
    std::vector<UiCommand> pushed = Drain();
    ASSERT_EQ(pushed.size(), 1u);
    // Points into pushed[0], so that vector has to stay unchanged until the last use of step.
    const auto* step = pushed[0].get_if<125>();
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->label, "Add MIDI Mapping");
    // The song had no mappings before the edit.
    EXPECT_TRUE(step->before.empty());
    ASSERT_EQ(step->after.size(), 1u);
    EXPECT_EQ(step->after[0].trackId, 11);  // the track by its id, not its position

    // A track inserted before the owner: the snapshot still finds the same track.
    {
        // The track list is changed under the song's mutex.
        std::lock_guard<std::recursive_mutex> lock(song().song_mutex);
        // Moves track 11 from position 1 to the end, so the order becomes 10, 12, 11.
        Track* moved = song().tracks[1];
        song().tracks.erase(song().tracks.begin() + 1);
        song().tracks.push_back(moved);
    }
    std::vector<MidiMapping*> restored;
    ASSERT_TRUE(RestoreMidiMappingSnapshot(&song(), step->after, restored));
    ASSERT_EQ(restored.size(), 1u);
    // The snapshot's id 11 is looked up again and now gives position 2; a stored position of 1
    // would have pointed to track 12.
    EXPECT_EQ(restored[0]->parentTrack, 2);
    // The action is installed again on restoring, so the mapping can fire at once.
    EXPECT_TRUE(static_cast<bool>(restored[0]->action));
    EXPECT_EQ(ImportMidiMappings(song(), restored, false), 1);
    // The mapping added earlier was still in the list, so a size of 1 means the import replaced it
    // and did not append to it.
    EXPECT_EQ(song().midi_map.size(), 1u);
}

}  // namespace
