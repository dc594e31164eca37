// Mapping evaluation and the press-hold repeat timer on a fake clock: the value conversions of the
// expression controls, the button states, and the repeat intervals with and without acceleration.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/preferences_snapshot.h"
#include "foundation/song_settings.h"
#include "song/midi_mapping.h"

namespace {

// Fake time in nanoseconds. It sits at namespace scope so that FakeNow, a plain function with no
// captured state, can read it; a test moves time forward by adding to it.
int64_t g_now_ns = 0;
int64_t FakeNow() { return g_now_ns; }
constexpr int64_t kMs = 1'000'000;

class MappingEvaluation : public ::testing::Test {
protected:
    MappingEvaluation() {
        // Each test starts at 1000 ms, whatever time an earlier test left in the global.
        g_now_ns = 1000 * kMs;
        SetMidiMappingClock(&FakeNow);
    }
    // The clock and the published preferences live outside the fixture, so both are put back here;
    // otherwise the acceleration settings of one test would still apply in the next.
    ~MappingEvaluation() override {
        SetMidiMappingClock(nullptr);
        PublishPreferencesSnapshot(SongSettings{});
    }
    // The action captures this fixture and counts into fired, so the mapping must not outlive the
    // test that made it.
    MidiMapping Button(const char* type, const char* name = "FIRE") {
        MidiMapping m;
        m.ctrlType = type;
        m.controlName = name;
        m.action = [this] { ++fired; };
        return m;
    }
    int fired = 0;
};

// The conversions differ in how they treat the top of the range: 127 gives 127/128 = 0.9921875 for
// GAIN but exactly 1.0 for SEND_B, and the tempo controls run from 1 to 999.
TEST_F(MappingEvaluation, ExpressionControlsPassTheirConvertedValueAndNeverTrigger) {
    struct Case {
        const char* name;
        uint64_t value;
        double passed;
    };
    const Case cases[] = {
        {"SONG_BPM", 0, 1.0}, {"SONG_BPM", 127, 999.0}, {"METRO_SPEED", 127, 999.0}, {"GAIN", 127, 0.9921875},
        {"PAN", 64, 0.5},     {"VOLUME", 0, 0.0},       {"SEND_B", 127, 1.0},        {"SEND_D", 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MidiMapping m = Button("expression", c.name);
        std::vector<double> got;
        m.valueAction = [&](double v) { got.push_back(v); };
        // State -1 stands for a control change, where the value carries the information instead of
        // a press or release.
        m.state = -1;
        m.value = c.value;
        m.evaluate();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_DOUBLE_EQ(got[0], c.passed);
        EXPECT_FALSE(m.active);
        EXPECT_EQ(fired, 0);
    }
    MidiMapping other = Button("expression", "gain");  // names compare exactly
    bool called = false;
    other.valueAction = [&](double) { called = true; };
    other.value = 100;
    other.evaluate();
    EXPECT_FALSE(called);
}

// The steps of a row run on one mapping, so the expected fired counts are running totals. A toggle
// with state -1 goes by the value (64 presses, 0 releases), while state 1 presses even with value
// 0.
TEST_F(MappingEvaluation, ButtonsFireOnPressAndControlChangesPressByValue) {
    struct Step {
        int32_t state;
        uint64_t value;
        bool active;
        int fired;
    };
    const struct {
        const char* type;
        std::vector<Step> steps;
    } cases[] = {
        {"toggle", {{-1, 64, true, 1}, {-1, 0, false, 1}, {1, 0, true, 2}, {0, 0, false, 2}}},
        {"momentary", {{1, 100, true, 1}, {1, 100, true, 2}, {0, 0, false, 2}}},
        // A CC with any value presses a timed button without arming its timer.
        {"momentary_timer", {{-1, 0, true, 1}, {-1, 5, true, 2}}},
        {"unknown", {{1, 100, false, 0}, {-1, 100, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The counter belongs to the fixture and is shared by the rows, so it restarts here.
        fired = 0;
        MidiMapping m = Button(c.type);
        for (const Step& s : c.steps) {
            m.state = s.state;
            m.value = s.value;
            m.evaluate();
            EXPECT_EQ(m.active, s.active);
            EXPECT_EQ(fired, s.fired);
        }
        EXPECT_FALSE(m.timerArmed);
    }
}

// Traced in milliseconds: the press at 1000 sets the deadline 1250, the press at 1100 leaves it
// there, and the tick at 1280 fires and sets 1530.
TEST_F(MappingEvaluation, TimedButtonRepeatsEvery250MsFromEachTickUntilReleased) {
    MidiMapping m = Button("momentary_timer", "INC_BPM");
    m.state = 1;
    m.evaluate();
    EXPECT_EQ(fired, 1);
    ASSERT_TRUE(m.timerArmed);
    EXPECT_EQ(m.nextRepeatTime, g_now_ns + 250 * kMs);

    // A second press fires again but keeps the running deadline.
    const int64_t deadline = m.nextRepeatTime;
    g_now_ns += 100 * kMs;
    m.evaluate();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(m.nextRepeatTime, deadline);

    // One nanosecond early must not fire: the deadline itself is the first moment that counts.
    m.tick_press_hold(deadline - 1);
    EXPECT_EQ(fired, 2);
    // A late tick schedules the next repeat from itself.
    m.tick_press_hold(deadline + 30 * kMs);
    EXPECT_EQ(fired, 3);
    EXPECT_EQ(m.nextRepeatTime, deadline + 280 * kMs);

    m.state = 0;
    m.evaluate();
    EXPECT_FALSE(m.active);
    EXPECT_FALSE(m.timerArmed);
    // Ten seconds past the old deadline, a disarmed timer still fires nothing.
    m.tick_press_hold(deadline + 10000 * kMs);
    EXPECT_EQ(fired, 3);
}

// Intervals between the repeats of a press-and-hold tempo nudge held from t=0, for the first
// `count` repeats after the initial deadline at 600 ms.
std::vector<int64_t> HoldIntervals(const SongSettings& settings, int count, int64_t start_at_ms = 600) {
    // The settings are published before the first tick, since the tick takes its interval from
    // them.
    PublishPreferencesSnapshot(settings);
    MidiMapping m;
    m.ctrlType = "momentary_timer";
    m.controlName = "INC_BPM";
    m.gesture = "press_hold";
    m.action = [] {};
    // The hold is set up directly in the fields instead of through evaluate(), which lets the
    // caller choose how long the button has been held at the first repeat.
    m.active = true;
    m.timerArmed = true;
    m.holdActive = true;
    m.holdStartTime = 0;
    m.nextRepeatTime = start_at_ms * kMs;
    std::vector<int64_t> intervals;
    for (int i = 0; i < count; ++i) {
        // Ticking exactly on the deadline adds no lateness, so the difference below is the chosen
        // interval, in whole milliseconds.
        const int64_t now = m.nextRepeatTime;
        m.tick_press_hold(now);
        intervals.push_back((m.nextRepeatTime - now) / kMs);
    }
    return intervals;
}

TEST_F(MappingEvaluation, PressAndHoldFollowsTheUserTimingsAndAccelerates) {
    SongSettings off;
    EXPECT_EQ(HoldIntervals(off, 30), std::vector<int64_t>(30, 150));

    SongSettings on;
    on.midiPressHoldAccelerationEnabled = true;
    // Defaults: 150 ms until 1.5 s held, then 100 ms until 3 s, then 75 ms.
    const std::vector<int64_t> d = HoldIntervals(on, 40);
    // Follows the held time beside the mapping: six repeats of 150 ms lead from 600 to 1500,
    // fifteen of 100 ms lead to 3000, and the remaining nineteen take 75 ms.
    int64_t held = 600;
    for (int64_t interval : d) {
        const int64_t want = held < 1500 ? 150 : (held < 3000 ? 100 : 75);
        EXPECT_EQ(interval, want) << "held " << held;
        held += interval;
    }

    // The second speed-up comes at twice the start time, here 1500 ms, and the middle interval is
    // two thirds of the slowest, 400 to 266. The held times run 600, 1000, 1266, 1532 and then
    // grow by 150.
    SongSettings slow = on;
    slow.midiPressHoldRepeatIntervalMs = 400;
    slow.midiPressHoldFastestRepeatMs = 150;
    slow.midiPressHoldAccelerationStartMs = 750;
    held = 600;
    for (int64_t interval : HoldIntervals(slow, 12)) {
        const int64_t want = held < 750 ? 400 : (held < 1500 ? 266 : 150);
        EXPECT_EQ(interval, want) << "held " << held;
        held += interval;
    }

    // Beyond 60 s the held time stops growing: the interval stays the one reached at 60 s.
    const std::vector<int64_t> late = HoldIntervals(on, 3, 70'000);
    EXPECT_EQ(late, std::vector<int64_t>(3, 75));
}

TEST_F(MappingEvaluation, AHoldWithoutThePressHoldGestureRepeatsEvery250Ms) {
    SongSettings on;
    on.midiPressHoldAccelerationEnabled = true;
    PublishPreferencesSnapshot(on);
    MidiMapping m = Button("momentary_timer", "DEC_BPM");
    // An active hold and enabled acceleration are not enough: with a gesture other than press_hold
    // the repeat stays at the fixed 250 ms.
    m.gesture = "long";
    m.holdActive = true;
    m.state = 1;
    m.evaluate();
    const int64_t first = m.nextRepeatTime;
    m.tick_press_hold(first);
    EXPECT_EQ(m.nextRepeatTime - first, 250 * kMs);
    EXPECT_EQ(fired, 2);
}

}  // namespace
