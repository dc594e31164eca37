// The MIDI input path: gestures from recorded button messages on a fake clock, the learn captures,
// the ring-overflow reset and the conflict texts.
#include "song/midi_input_path.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "song/midi_mapping.h"
#include "song/song.h"

namespace {

// Feeds button messages with invented times into a Song and checks which gesture events come out.
// The fixture installs Capture and CountEvaluate as hooks; being free functions, they reach the
// running case through two globals that SetUp prepares. Bind comes first, then Note records a
// message and processes it at once, while Tick only processes, so that a waiting hold or double
// press can run out of time. The cases count in milliseconds, and the helpers multiply by 1000 for
// the song.
std::vector<MidiGestureEvent>* g_events = nullptr;
int g_evaluated = 0;

void Capture(Song&, const MidiGestureEvent& event) {
    if (g_events != nullptr) g_events->push_back(event);
}
void CountEvaluate(MidiMapping&) { ++g_evaluated; }

class MidiInput : public ::testing::Test {
protected:
    void SetUp() override {
        g_events = &events;
        g_evaluated = 0;
        MidiMappingHooks hooks;
        hooks.handle_press_event = &Capture;
        hooks.evaluate = &CountEvaluate;
        SetMidiMappingHooks(hooks);
    }
    void TearDown() override {
        // Takes the hooks out before the event list they write to is let go.
        SetMidiMappingHooks({});
        g_events = nullptr;
    }
    // A note button on channel 0, note 60, with the given gestures.
    void Bind(std::initializer_list<const char*> gestures) {
        // One mapping per gesture, all with the same status, note and channel, so they compete for
        // a single button.
        for (const char* g : gestures) {
            auto* m = new MidiMapping();
            m->status = 0x90;
            m->note = 60;
            m->channel = 0;
            m->set_gesture(g);
            song.midi_map.push_back(m);
        }
    }
    void Note(bool on, uint64_t t_ms) {
        // A release arrives as 0x80 although the mapping is bound to 0x90, so the song has to
        // match both to the same button.
        song.record_midi_mapping_input(0, true, on ? 0x90 : 0x80, 60, on ? 100 : 0, t_ms * 1000);
        song.process_midi_mapping_input(t_ms * 1000);
    }
    void Tick(uint64_t t_ms) { song.process_midi_mapping_input(t_ms * 1000); }
    std::vector<uint8_t> Kinds() const {
        std::vector<uint8_t> out;
        for (const MidiGestureEvent& e : events) out.push_back(e.kind);
        return out;
    }

    std::vector<MidiGestureEvent> events;
    Song song{ProcessSessionEngine()};
};

TEST_F(MidiInput, SingleAndDoublePress) {
    Bind({"single", "double"});
    Note(true, 0);
    Note(false, 50);
    Note(true, 150);
    Note(false, 200);
    Tick(600);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventDouble});

    events.clear();
    Note(true, 1000);
    Note(false, 1050);
    Tick(1200);
    EXPECT_TRUE(events.empty());  // still inside the double-press window
    // Now 280 ms after the release, against 150 ms at the tick before, the wait for a second press
    // is over and the single press is reported.
    Tick(1330);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventSingle});
}

TEST_F(MidiInput, SingleOnlyFiresOnThePress) {
    Bind({"single"});
    Note(true, 0);
    // With no double press bound there is nothing to wait for, so the event comes before the
    // release.
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventSingle});
    Note(false, 40);
    Tick(1000);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(MidiInput, HoldFiresOnceAfterTheThreshold) {
    Bind({"single", "long"});
    Note(true, 0);
    Tick(599);
    EXPECT_TRUE(events.empty());
    // The threshold is exactly 600 ms: 599 gives nothing. The later tick does not repeat the hold,
    // and the release does not add a single press.
    Tick(600);
    Tick(900);
    Note(false, 1000);
    Tick(2000);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventHold});
}

TEST_F(MidiInput, TriplePressReportedOnceOnTheThirdRelease) {
    Bind({"double", "triple"});
    // Releases fall at 30, 130 and 230 ms. The second one must not report a double press, since a
    // third may follow.
    for (uint64_t t : {0u, 100u, 200u}) {
        Note(true, t);
        Note(false, t + 30);
    }
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventTriple});
    Tick(2000);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(MidiInput, PressAndHoldSendsAtThePress) {
    Bind({"press_hold"});
    Note(true, 0);
    // Held for 900 ms, beyond the 600 ms hold threshold, the button still gives one event only.
    Note(false, 900);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventPressHold});
}

TEST_F(MidiInput, StrayReleaseAndStaleGenerationAreIgnored) {
    Bind({"single"});
    Note(false, 0);
    EXPECT_TRUE(events.empty());
    // Recorded directly because Note would process it at once. The generation has to change while
    // the message is still waiting, which makes it stale.
    song.record_midi_mapping_input(0, true, 0x90, 60, 100, 10);
    song.midi_map_generation.fetch_add(1);
    Tick(20);
    EXPECT_TRUE(events.empty());
}

TEST_F(MidiInput, OverflowReleasesPressedMappingsAndRestartsGestures) {
    Bind({"single", "double"});
    // Set by hand to look pressed; the overflow must bring it back to 0 and evaluate it.
    song.midi_map.front()->state = 1;
    Note(true, 0);  // a press waiting for its release
    // Note would empty the ring after every message, so these are recorded without processing
    // until it overflows.
    for (int i = 0; i < 400; ++i) song.record_midi_mapping_input(0, true, 0x90, 61, 100, 1000);
    Tick(10);
    EXPECT_EQ(song.midi_map.front()->state, 0);
    EXPECT_GE(g_evaluated, 1);
    Note(false, 20);  // the release of the lost gesture starts nothing
    Tick(1000);
    // Had the press at 0 survived, its release at 20 would have ended in a single press by now.
    EXPECT_TRUE(events.empty());
    Note(true, 2000);
    Note(false, 2050);
    Tick(3000);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventSingle});
}

TEST_F(MidiInput, LearnCaptures) {
    song.pending_learned_mapping = new MidiMapping();
    song.learn_capture_armed = true;
    Bind({"single"});
    // 8200 is sent as 7-bit halves, 8 and 64. It lies only 8 above the pitch-bend centre of 8192.
    song.record_midi_mapping_input(0, true, 0xE2, 8200 & 0x7F, 8200 >> 7, 0);  // inside the dead band
    EXPECT_FALSE(song.learn_captured);
    song.record_midi_mapping_input(0, true, 0x90, 60, 100, 0);  // notes meanwhile send nothing
    Tick(1000);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(song.learn_captured);
    EXPECT_EQ(song.learn_captured_data1, 60);

    song.reset_midi_capture_state();
    EXPECT_TRUE(song.learn_cancelled);
    song.learn_capture_armed = true;
    // 9000 is 808 above the centre, enough to be captured. The channel, 2, is the low half of
    // 0xE2.
    song.record_midi_mapping_input(0, true, 0xE2, 9000 & 0x7F, 9000 >> 7, 0);
    EXPECT_TRUE(song.learn_captured);
    EXPECT_EQ(song.learn_captured_data1, 1);
    EXPECT_EQ(song.learn_captured_channel, 2);

    song.cc_learn.state = 2;
    song.cc_learn.first_value = 127;
    song.cc_learn.controller = 7;
    song.cc_learn.channel = 0;
    // The same value as the first, 127, does not count as the second one, so the state stays at 2
    // until a 0 arrives.
    song.record_midi_mapping_input(0, true, 0xB0, 7, 127, 0);
    EXPECT_EQ(song.cc_learn.state, 2);
    song.record_midi_mapping_input(0, true, 0xB0, 7, 0, 0);
    EXPECT_EQ(song.cc_learn.state, 3);
    EXPECT_EQ(song.cc_learn.second_value, 0);
    // Nothing in this case reached the gesture ring, not even the note that has a mapping.
    EXPECT_EQ(song.midi_inputs_pushed.load(), 0u);
}

TEST_F(MidiInput, ControllersNeedAnAgreedPressAndReleaseValue) {
    auto* m = new MidiMapping();
    m->status = 0xB0;
    m->note = 20;
    m->set_gesture("single");
    song.midi_map.push_back(m);
    // This message and the next are turned away before the ring, so the pushed counter stays at 0.
    song.record_midi_mapping_input(0, true, 0xB0, 20, 64, 0);    // neither value
    song.record_midi_mapping_input(0, false, 0xB0, 20, 127, 0);  // device not enabled for mapping
    EXPECT_EQ(song.midi_inputs_pushed.load(), 0u);
    song.record_midi_mapping_input(0, true, 0xB0, 20, 127, 0);
    Tick(0);
    EXPECT_EQ(Kinds(), std::vector<uint8_t>{kGestureEventSingle});
}

TEST(MidiConflictText, FirstMatchWins) {
    struct Case {
        MidiGestureProfile profile;
        const char* text;
    };
    auto P = [](uint8_t mask, bool legacy, bool unsupported, bool same, bool cc) {
        MidiGestureProfile p;
        p.mask = mask;
        p.legacyExplicitConflict = legacy;
        p.unsupportedGesture = unsupported;
        p.sameGestureConflict = same;
        p.ccValuesDiffer = cc;
        return p;
    };
    // Rows set the flags of lower-ranked conflicts too, which proves the order of the checks. With
    // mask 0 the sharing conflicts are ignored, but an unsupported gesture is still reported. Mask
    // 0x11 joins the press-and-hold bit 0x10 with another gesture; 0x10 alone is no conflict.
    const Case cases[] = {
        {P(0, true, false, true, true), nullptr},
        {P(3, true, true, true, true), "Legacy and explicit gestures cannot share the same MIDI button"},
        {P(3, false, false, true, true), "Two actions cannot use the same gesture on one MIDI button"},
        {P(3, false, false, false, true), "CC press/release values differ for this MIDI button"},
        {P(0x11, false, false, false, false), "Press & Hold cannot share a MIDI button with other gestures"},
        {P(0, false, true, false, false), "This MIDI button contains an unsupported gesture or control type"},
        {P(0x10, false, false, false, false), nullptr},
    };
    for (const Case& c : cases) {
        const auto text = MidiMappingConflictMessage(c.profile);
        if (c.text == nullptr) {
            EXPECT_FALSE(text.has_value());
        } else {
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(*text, c.text);
        }
    }
}

}  // namespace

namespace {

TEST_F(MidiInput, RecordingAndGesturesAllocateNothing) {
    SetMidiMappingHooks({});  // the stand-ins: the block path must not allocate with them either
    Bind({"single", "double", "long", "triple"});
    auto* cc = new MidiMapping();
    cc->status = 0xB0;
    cc->note = 20;
    cc->set_gesture("double");
    song.midi_map.push_back(cc);
    // Opened after the bindings, whose own allocations must not be counted.
    AllocationScope scope;
    // 40 rounds with a press every 100 ms and a release 40 ms later, so that presses follow
    // closely enough to exercise the multiple-press handling.
    for (uint64_t t = 0; t < 4000; t += 100) {
        song.record_midi_mapping_input(0, true, 0x90, 60, 100, t * 1000);
        song.record_midi_mapping_input(0, true, 0xB0, 20, 127, t * 1000);
        song.process_midi_mapping_input(t * 1000);
        song.record_midi_mapping_input(0, true, 0x80, 60, 0, (t + 40) * 1000);
        song.record_midi_mapping_input(0, true, 0xB0, 20, 0, (t + 40) * 1000);
        song.process_midi_mapping_input((t + 40) * 1000);
        // This call is given nanoseconds, hence the factor of 1000000, while the recording calls
        // take microseconds.
        song.tick_midi_mapping_repeats(static_cast<int64_t>(t) * 1000000);
    }
    EXPECT_EQ(scope.count(), 0u);
    // Without this, a path that took no input at all would also pass with zero allocations.
    EXPECT_GT(song.midi_inputs_taken.load(), 0u);
}

}  // namespace
