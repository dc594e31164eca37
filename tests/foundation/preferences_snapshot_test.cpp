// Tests of the runtime preferences: the snapshot, the runtime values taken from it and their ranges.
// The state is process-wide; each test ends by publishing the defaults with logging off.
#include "foundation/preferences_snapshot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logging.h"

namespace {

// Fills a SongSettings record, publishes it and reads it back through the getters. The record
// itself comes back exactly as published, while the numeric getters return values held to their
// ranges. Describe joins the five press-hold timings into one text, with the flag as 0 or 1, so a
// single comparison covers them all and a failure shows them together. The published state
// outlives a test, so the fixture publishes a default record after each of its tests, and the
// state before any publication is checked in a child process.
std::string Describe(const MidiPressHoldTimings& t) {
    std::ostringstream out;
    out << t.accelerationEnabled << "/" << t.initialDelayMs << "/" << t.repeatIntervalMs << "/"
        << t.accelerationStartMs << "/" << t.fastestRepeatMs;
    return out.str();
}

class PreferencesSnapshotTest : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so a test's record does not carry over into the next
    // one.
    void TearDown() override { PublishPreferencesSnapshot(SongSettings{}); }
};

// What every reader sees before the first publication, or the empty text.
std::string InitialStateMismatches() {
    // Mismatches are gathered as text because this runs in a child process, which reports back
    // through its exit code and stderr.
    std::string mismatches;
    const auto expect = [&mismatches](bool ok, const char* what) {
        if (!ok) mismatches += std::string(what) + "; ";
    };
    expect(GetPreferencesSnapshot() == SongSettings{}, "snapshot is not the default record");
    expect(Describe(GetMidiPressHoldTimings()) == "0/600/150/1500/75", "press-hold timings");
    // The curve reads 1 before any publication, although a default record holds 2. Publishing
    // defaults therefore does not recreate the initial state, and the check needs a process that
    // has never published.
    expect(GetMonMixCurve() == 1, "monitor mix curve");
    expect(IsMonitorAutoIndependentOfArm(), "monitor auto independent of arm");
    expect(ReturnTracksRequireFxToPassAudio(), "return tracks require effects");
    expect(IsPlayLockRetriggerOnOwnSceneLaunch(), "play-lock retrigger");
    expect(!IsUiLanguageSpanish(), "language");
    expect(!IsDiagnosticLoggingEnabled(), "logging enabled");
    expect(GetDiagnosticLogLevel() == 1, "log level");
    return mismatches;
}

// Other tests of this program publish, so the initial state is checked in a fresh process.
TEST(PreferencesSnapshotInitialTest, ReadersSeeDefaultsBeforeAnyPublication) {
    // The threadsafe style runs the test program again for the child. A plain fork would inherit
    // whatever earlier tests had published.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child writes its mismatches to stderr and exits with 0 only if there are none. _Exit
    // ends it at once, without running static destructors or exit handlers.
    EXPECT_EXIT(
        {
            const std::string mismatches = InitialStateMismatches();
            std::fputs(mismatches.c_str(), stderr);
            std::_Exit(mismatches.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SongSettingsTest, DefaultsAreThoseOfAFreshPreferencesFile) {
    const SongSettings s;
    EXPECT_FALSE(s.diagnosticLoggingEnabled);
    EXPECT_EQ(s.diagnosticLogLevel, 1);
    EXPECT_FALSE(s.midiPressHoldAccelerationEnabled);
    EXPECT_EQ(s.midiPressHoldInitialDelayMs, 600);
    EXPECT_EQ(s.midiPressHoldRepeatIntervalMs, 150);
    EXPECT_EQ(s.midiPressHoldAccelerationStartMs, 1500);
    EXPECT_EQ(s.midiPressHoldFastestRepeatMs, 75);
    // This is the default of the record, not the value GetMonMixCurve() gives before the first
    // publication, which is 1.
    EXPECT_EQ(s.monMixCurve, 2);
    EXPECT_TRUE(s.monitorAutoIndependentOfArm);
    EXPECT_TRUE(s.returnTracksRequireFxToPassAudio);
    EXPECT_TRUE(s.playLockRetriggerOnOwnSceneLaunch);
    EXPECT_EQ(s.uiLanguage, "EN");
}

// The numeric fields stand in the order Describe prints them, so a row reads directly against its
// expected text.
struct PressHoldCase {
    const char* name;
    bool acceleration;
    int32_t initial_delay, repeat_interval, acceleration_start, fastest_repeat;
    const char* expected;
};

TEST_F(PreferencesSnapshotTest, PressHoldTimingsAreClampedAndPackedTogether) {
    // The rows fix these ranges in milliseconds: initial delay 200 to 1000, repeat interval 75 to
    // 400, acceleration start 750 to 3000, fastest repeat 25 to 150. Values outside go to the
    // nearest bound: in the second row a delay of 50 becomes 200 and a fastest repeat of 500
    // becomes 150. The acceleration flag does not affect the clamping.
    const std::vector<PressHoldCase> cases = {
        {"defaults", false, 600, 150, 1500, 75, "0/600/150/1500/75"},
        {"too short delay, too slow fastest", false, 50, 150, 1500, 500, "0/200/150/1500/150"},
        {"just below every range", true, 199, 74, 749, 24, "1/200/75/750/25"},
        {"lower bounds", true, 200, 75, 750, 25, "1/200/75/750/25"},
        {"upper bounds", true, 1000, 400, 3000, 150, "1/1000/400/3000/150"},
        {"just above every range", false, 1001, 401, 3001, 151, "0/1000/400/3000/150"},
        {"extremes", true, INT_MIN, INT_MAX, INT_MIN, INT_MAX, "1/200/400/750/150"},
        {"inside the ranges", true, 333, 222, 2222, 111, "1/333/222/2222/111"},
    };
    for (const PressHoldCase& c : cases) {
        SongSettings s;
        s.midiPressHoldAccelerationEnabled = c.acceleration;
        s.midiPressHoldInitialDelayMs = c.initial_delay;
        s.midiPressHoldRepeatIntervalMs = c.repeat_interval;
        s.midiPressHoldAccelerationStartMs = c.acceleration_start;
        s.midiPressHoldFastestRepeatMs = c.fastest_repeat;
        PublishPreferencesSnapshot(s);
        EXPECT_EQ(Describe(GetMidiPressHoldTimings()), c.expected) << c.name;
    }
}

TEST_F(PreferencesSnapshotTest, MonitorMixCurveAndLogLevelAreHeldToTheirRanges) {
    // A curve outside 0 to 2 is replaced by 1, not moved to the nearest bound: 3 reads as 1, not
    // 2.
    const std::vector<std::pair<int32_t, int32_t>> curves = {{-1, 1}, {0, 0},       {1, 1},      {2, 2},
                                                             {3, 1},  {INT_MIN, 1}, {INT_MAX, 1}};
    for (const auto& [published, read] : curves) {
        SongSettings s;
        s.monMixCurve = published;
        PublishPreferencesSnapshot(s);
        EXPECT_EQ(GetMonMixCurve(), read) << "curve " << published;
        // The same rule applied directly, without publishing, must agree with the getter.
        EXPECT_EQ(NormalizeMonMixCurve(published), read) << "curve " << published;
    }
    // Levels, unlike curves, are clamped to the nearest bound of 1 to 3: 0 reads as 1 and 7 as 3.
    const std::vector<std::pair<int32_t, int32_t>> levels = {{INT_MIN, 1}, {0, 1}, {1, 1},      {2, 2},
                                                             {3, 3},       {7, 3}, {INT_MAX, 3}};
    for (const auto& [published, read] : levels) {
        SongSettings s;
        s.diagnosticLogLevel = published;
        PublishPreferencesSnapshot(s);
        EXPECT_EQ(GetDiagnosticLogLevel(), read) << "level " << published;
    }
}

TEST_F(PreferencesSnapshotTest, FlagsFollowThePublishedRecord) {
    // All three flags default to true, so the false values are needed to show that the getters
    // follow the record.
    for (bool value : {false, true}) {
        SongSettings s;
        s.monitorAutoIndependentOfArm = value;
        // Set opposite to its neighbours, so a getter that returned the wrong flag would fail in
        // both rounds.
        s.returnTracksRequireFxToPassAudio = !value;
        s.playLockRetriggerOnOwnSceneLaunch = value;
        PublishPreferencesSnapshot(s);
        EXPECT_EQ(IsMonitorAutoIndependentOfArm(), value);
        EXPECT_EQ(ReturnTracksRequireFxToPassAudio(), !value);
        EXPECT_EQ(IsPlayLockRetriggerOnOwnSceneLaunch(), value);
    }
}

TEST_F(PreferencesSnapshotTest, ACopyKeepsItsValuesAcrossLaterPublications) {
    SongSettings first;
    first.uiLanguage = "ES";
    first.monMixCurve = 0;
    first.diagnosticLogLevel = 7;  // the record is kept as given; only the runtime value is clamped
    PublishPreferencesSnapshot(first);
    // Held by value, so the comparison after the second publication shows that the copy is
    // detached from the shared state.
    const SongSettings held = GetPreferencesSnapshot();
    EXPECT_EQ(held, first);

    SongSettings second;
    second.uiLanguage = "EN";
    second.monMixCurve = 2;
    PublishPreferencesSnapshot(second);
    EXPECT_EQ(held, first);
    EXPECT_EQ(GetPreferencesSnapshot(), second);
}

TEST_F(PreferencesSnapshotTest, OnlyExactlyEsSelectsSpanish) {
    // The match is exact: no case folding, no trimming and no prefix match.
    const std::vector<std::pair<std::string, bool>> cases = {{"ES", true},  {"es", false}, {"Es", false},
                                                             {"EN", false}, {"", false},   {"ESP", false},
                                                             {" ES", false}};
    for (const auto& [language, spanish] : cases) {
        SongSettings s;
        s.uiLanguage = language;
        PublishPreferencesSnapshot(s);
        // The quotes make an empty text or a leading space visible in a failure message.
        EXPECT_EQ(IsUiLanguageSpanish(), spanish) << "'" << language << "'";
    }
}

}  // namespace
