// The MIDI mapping record: defaults, gesture texts and the mode predicates.
#include "song/midi_mapping.h"

#include <gtest/gtest.h>

TEST(MidiMapping, NewMappingIsGlobalLegacyAndNotPending) {
    MidiMapping m;
    EXPECT_EQ(m.parentTrack, -1);
    EXPECT_EQ(m.pendingVisibleTrack, 0);
    EXPECT_EQ(m.gesture, "legacy");
    // 127 and 0 are the two ends of a MIDI controller's 7-bit value range.
    EXPECT_EQ(m.ccPressValue, 127);
    EXPECT_EQ(m.ccReleaseValue, 0);
    EXPECT_EQ(m.holdSource, -1);
    EXPECT_FALSE(m.active);
    EXPECT_FALSE(m.timerArmed);
    EXPECT_TRUE(m.ctrlType.empty());
}

TEST(MidiMapping, SetGestureKeepsOnlyExactGestureTexts) {
    struct Case {
        const char* text;
        const char* stored;
        int press_type;
    };
    const Case cases[] = {
        {"single", "single", 1}, {"double", "double", 2},          {"long", "long", 4},
        {"triple", "triple", 8}, {"press_hold", "press_hold", 16}, {"", "legacy", 0},
        {"Double", "legacy", 0}, {"legacy", "legacy", 0},          {"single ", "legacy", 0},
    };
    for (const Case& c : cases) {
        MidiMapping m;
        // Starting from "double" proves that a rejected text resets the gesture. From a fresh
        // mapping, which already holds "legacy", a setter that ignored unknown text would pass
        // too.
        m.set_gesture("double");
        m.set_gesture(c.text);
        EXPECT_EQ(m.gesture, c.stored) << c.text;
        // The parser gets the raw text, not the stored gesture. The press types are separate bits
        // (1, 2, 4, 8, 16), and 0 stands for a text with no press type, such as "Double" or
        // "single " with its trailing space.
        EXPECT_EQ(ParseMidiPressType(c.text), c.press_type) << c.text;
    }
}

// A tempo nudge needs both the "momentary_timer" type and a BPM control. The type alone is not
// enough to count as a button either: with PLAY_SONG both predicates are false.
TEST(MidiMapping, TempoNudgeAndButtonModes) {
    struct Case {
        const char* ctrl_type;
        const char* control;
        bool nudge;
        bool button;
    };
    const Case cases[] = {
        {"momentary_timer", "INC_BPM", true, true},
        {"momentary_timer", "DEC_BPM", true, true},
        {"momentary_timer", "PLAY_SONG", false, false},
        {"momentary", "INC_BPM", false, true},
        {"toggle", "MUTE", false, true},
        {"expression", "GAIN", false, false},
        {"Momentary", "FIRE", false, false},
    };
    for (const Case& c : cases) {
        MidiMapping m;
        m.set_ctrl_type(c.ctrl_type);
        m.set_control_name(c.control);
        EXPECT_EQ(IsMomentaryTimerTempoNudge(m), c.nudge) << c.ctrl_type << " " << c.control;
        EXPECT_EQ(IsButtonMidiMapMode(m), c.button) << c.ctrl_type << " " << c.control;
    }
}

TEST(MidiMapping, FireActionRunsTheInstalledActionOnly) {
    MidiMapping m;
    m.fire_action();  // nothing installed: nothing happens
    int fired = 0;
    m.set_action([&] { ++fired; });
    m.fire_action();
    EXPECT_EQ(fired, 1);
    double seen = 0.0;
    m.set_value_action([&](double v) { seen = v; });
    m.valueAction(0.25);
    EXPECT_DOUBLE_EQ(seen, 0.25);
    EXPECT_EQ(m.get_control_name(), "");
}

// The low four bits carry the channel and must not affect the result: 0x9F is a note on the last
// channel, 0xB3 a controller on the fourth. An unsupported status such as 0xC0 gives an empty
// text, not a null pointer, which EXPECT_STREQ would tell apart.
TEST(MidiMapping, KindTextFollowsTheStatusNibble) {
    EXPECT_STREQ(MidiMappingKindText(0x80), "note");
    EXPECT_STREQ(MidiMappingKindText(0x9F), "note");
    EXPECT_STREQ(MidiMappingKindText(0xB3), "cc");
    EXPECT_STREQ(MidiMappingKindText(0xE0), "pitchbend");
    EXPECT_STREQ(MidiMappingKindText(0xC0), "");
}
