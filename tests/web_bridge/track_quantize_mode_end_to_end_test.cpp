// The track quantise-mode change against the real program on the JACK dummy server: both request names
// are answered under their own name, a mode needing larger layer pools is prepared and applied, the
// track state shows the new mode, and unreadable or unknown tracks are refused.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;

TEST(TrackQuantizeModeEndToEnd, TheModeIsAppliedShownAndBadTracksRefused) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "q0"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
        << page.Seen();

    struct Step {
        const char* type;
        int mode;  // as sent
        int applied;
        bool growth;  // larger pools than the track holds
    };
    // From mode 0 (256 slots): 3 needs 512, then 1 fits in what the track holds, then 7 clamps to 3.
    const Step steps[] = {{"setTrackQuantizeMode", 3, 3, true},
                          {"convertTrackToQModeMulti", 1, 1, false},
                          {"setTrackQuantizeMode", 7, 3, false}};
    int previous = 0;
    for (const Step& step : steps) {
        page.Send({{"type", step.type}, {"trackId", "t1"}, {"qMode", step.mode}});
        const json ack = page.WaitForAck(step.type);
        ASSERT_TRUE(ack.is_object()) << step.type << ": " << page.Seen();
        EXPECT_EQ(ack.value("ok", false), true) << ack.dump();
        EXPECT_EQ(ack.value("accepted", false), true) << ack.dump();
        EXPECT_EQ(ack["trackId"], "t1") << ack.dump();
        EXPECT_EQ(ack.value("qMode", -1), step.applied) << ack.dump();
        EXPECT_EQ(ack.value("previousQMode", -1), previous) << ack.dump();
        EXPECT_EQ(ack.value("poolGrowthPrepared", !step.growth), step.growth) << ack.dump();
        const json state = page.WaitFor([&](const json& m) {
            return m.value("type", "") == "trackState" && m.value("trackId", "") == "t1" &&
                   m.value("quantizeMode", -1) == step.applied;
        });
        EXPECT_TRUE(state.is_object()) << step.type << " " << step.mode << ": " << page.Seen();
        previous = step.applied;
    }

    page.Send({{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", 3}});
    const json same = page.WaitForAck("setTrackQuantizeMode");
    EXPECT_EQ(same.value("unchanged", false), true) << same.dump();

    struct Refusal {
        json trackId;
        const char* error;
    };
    const Refusal refusals[] = {
        {"nonsense", "invalidTrackId"}, {"master", "invalidTrackId"}, {99, "trackNotFound"}};
    for (const Refusal& r : refusals) {
        page.Send({{"type", "convertTrackToQModeMulti"}, {"trackId", r.trackId}, {"qMode", 2}});
        const json ack = page.WaitForAck("convertTrackToQModeMulti");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack.value("ok", true), false) << ack.dump();
        EXPECT_EQ(ack.value("error", ""), r.error) << ack.dump();
        EXPECT_EQ(ack["trackId"], r.trackId) << ack.dump();
    }

    // A wrongly typed mode is refused, nothing queued.
    page.Send({{"type", "setTrackQuantizeMode"}, {"trackId", "t1"}, {"qMode", "three"}});
    const json typed = page.WaitForAck("setTrackQuantizeMode");
    EXPECT_EQ(typed.value("ok", true), false) << typed.dump();
}

}  // namespace
