// MIDI Learn between the core thread's capture and the user-interface thread's commit: a captured
// message becomes a mapping or is rejected with the reason the page shows, gestures share a button
// only by the button rules, a resting pitch wheel is not learned, and a CC button calibration takes
// the first value and the next different one.
#include "midimap/midi_map_learn.h"

#include <gtest/gtest.h>

#include <string>

#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "midimap/midi_map_edit.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// The queues are created before a test can post an event and destroyed after it. The song gets two
// tracks, so owners 0 and 1 exist, while owner -1 addresses the global controls.
class MidiLearn : public ::testing::Test {
protected:
    MidiLearn() {
        CreateUiBusQueues();
        for (int id = 0; id < 2; ++id) song_.tracks.push_back(new Track(id, 2, 1));
    }
    ~MidiLearn() override { DestroyUiBusQueues(); }

    // Arms a capture, lets the core thread's side take one message, and commits it. The text of
    // the outcome: "created" or the rejection.
    std::string Learn(const std::string& name, int32_t owner, const char* gesture, uint8_t status,
                      uint8_t data1, uint8_t data2 = 127) {
        // The order matters: the capture must be armed before the message arrives, and the flush
        // commits what the message left pending.
        BeginMidiLearnCapture(song_, owner, name, TakeMidiCaptureId(), "momentary", gesture);
        song_.record_midi_mapping_input(0, true, status, data1, data2, 0);
        FlushPendingMidiLearnCapture(song_);
        std::string outcome = "nothing";
        UiEvent event;
        // Empties the queue, so an event from this call cannot be taken for the outcome of the
        // next one. Alternative 52 reports a created mapping and 53 carries the rejection text;
        // with neither, the outcome stays "nothing".
        while (TryPopUiEvent(event)) {
            if (event.get_if<52>() != nullptr) outcome = "created";
            if (const auto* r = event.get_if<53>()) outcome = r->text;
            event.reset();
        }
        return outcome;
    }

    Song song_{ProcessSessionEngine()};
};

// The steps build on one song. The second fails because the first already holds note 60 on 0x90;
// double and single then share 0x91 note 61, and a second single on that button is refused. Pitch
// bend (0xE0) is no button, so it cannot take a long gesture.
TEST_F(MidiLearn, CapturedMessagesBecomeMappingsOrAreRejectedWithTheirReason) {
    struct Step {
        const char* name;
        int32_t owner;
        const char* gesture;
        uint8_t status;
        uint8_t data1;
        const char* outcome;
    };
    const Step steps[] = {
        {"PLAY_SONG", -1, "legacy", 0x90, 60, "created"},
        {"FIRE", 1, "legacy", 0x90, 60, "MIDI Learn rejected: MIDI input already mapped to GLOBAL PLAY_SONG"},
        {"FIRE", 0, "double", 0x91, 61, "created"},
        {"STOP", 0, "single", 0x91, 61, "created"},
        {"CLEAR", 0, "single", 0x91, 61,
         "MIDI Learn rejected: Two actions cannot use the same gesture on one MIDI button"},
        {"MUTE", 1, "long", 0xE0, 0x7F, "MIDI Learn rejected: gesture requires a Note/CC button control"},
        {"STOP_SONG", -1, "legacy", 0xB2, 7, "created"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Learn(s.name, s.owner, s.gesture, s.status, s.data1), s.outcome);
        // Holds after a rejection as well: a failed learn must leave no template behind, or the
        // next capture would start from a stale one.
        EXPECT_FALSE(IsMidiLearnInProgress(song_));
        EXPECT_EQ(song_.pending_learned_mapping, nullptr);
    }
    // Four of the seven steps created a mapping; the rejected ones added nothing.
    ASSERT_EQ(song_.midi_map.size(), 4u);
    const MidiMapping* stop = FindMidiMapping(song_, -1, "STOP_SONG");
    ASSERT_NE(stop, nullptr);
    // The status keeps the whole byte, and the channel is its low four bits, counted from zero:
    // 0xB2 gives 2.
    EXPECT_EQ(stop->status, 0xB2u);
    EXPECT_EQ(stop->channel, 2u);
    EXPECT_EQ(stop->msgType, "std");
    // The learned mapping already has its action bound, so it can be fired without a further step.
    EXPECT_TRUE(static_cast<bool>(stop->action));
}

TEST_F(MidiLearn, ARestingPitchWheelIsNotLearnedAndACancelDropsTheTemplate) {
    BeginMidiLearnCapture(song_, -1, "TAP_TEMPO", TakeMidiCaptureId(), "momentary", "legacy");
    song_.record_midi_mapping_input(0, true, 0xE0, 0x00, 0x40, 0);  // 8192: the centre
    EXPECT_TRUE(song_.learn_capture_armed);
    // Both data bytes at 0x7F make 16383, far above the centre, so this movement is taken and
    // stored as direction 1.
    song_.record_midi_mapping_input(0, true, 0xE0, 0x7F, 0x7F, 0);
    FlushPendingMidiLearnCapture(song_);
    const MidiMapping* learned = FindMidiMapping(song_, -1, "TAP_TEMPO");
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(learned->note, 1u) << "up";

    BeginMidiLearnCapture(song_, -1, "STOP_SONG", TakeMidiCaptureId(), "momentary", "legacy");
    // The reset comes before a message has arrived, so the flush has nothing to commit and must
    // clear the template.
    song_.reset_midi_capture_state();
    FlushPendingMidiLearnCapture(song_);
    EXPECT_EQ(song_.pending_learned_mapping, nullptr);
    EXPECT_FALSE(IsMidiLearnInProgress(song_));
    EXPECT_EQ(FindMidiMapping(song_, -1, "STOP_SONG"), nullptr);
}

TEST_F(MidiLearn, CcButtonCalibrationTakesTheFirstValueAndTheNextDifferentOne) {
    ASSERT_TRUE(AddMidiMapping(song_, 0, "FIRE", "momentary", "std", 20, 0));
    MidiMapping* fire = FindMidiMapping(song_, 0, "FIRE");
    // The mapping is turned into a control change button with a gesture by hand, to match the 0xB0
    // messages for controller 20 sent below.
    fire->status = 0xB0;
    fire->set_gesture("single");
    EXPECT_FALSE(BeginCcButtonLearn(song_, 0, "STOP", 1)) << "no such mapping";
    ASSERT_TRUE(BeginCcButtonLearn(song_, 0, "FIRE", 1));
    // The first 127 becomes the press value, the repeated 127 is passed over, and 0 is the first
    // different value and becomes the release. State 3 means that both are waiting to be applied.
    for (uint8_t value : {127, 127, 0}) song_.record_midi_mapping_input(0, true, 0xB0, 20, value, 0);
    EXPECT_EQ(song_.cc_learn.state.load(), 3);
    ASSERT_TRUE(ApplyLearnedCcPressReleaseValues(song_));
    // The pointer taken before the calibration still shows the result, because the values are
    // written into the existing mapping.
    EXPECT_EQ(fire->ccPressValue, 127);
    EXPECT_EQ(fire->ccReleaseValue, 0);
    EXPECT_EQ(song_.cc_learn.state.load(), 0);
    EXPECT_FALSE(ApplyLearnedCcPressReleaseValues(song_)) << "applied once";
}

}  // namespace
