// "newProject" from the template of the preferences, against the real program on its silent output: a
// template that cannot be loaded is answered with the load's error, and the open session, its unsaved
// changes and their crash-recovery copy all stay; a template that loads replaces the session, and only
// then is the recovery copy of the discarded changes removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

// The session's ordinary tracks (return-effect tracks have the ids 1000 to 1003).
size_t OrdinaryTracks(const json& session) {
    size_t n = 0;
    for (const json& t : session["tracks"]) n += t.value("internalTrackId", 0) < 1000 ? 1 : 0;
    return n;
}

json RebuildSession(PageClient& page) {
    page.Send({{"type", "rebuildSession"}});
    return WaitUntil(
        page, [](const json& m) { return IsType(m, "sessionInit"); }, 30.0);
}

// Asks for a new project while the session has unsaved changes and answers the page's question with
// "discard"; the ack of "newProject".
json NewProjectDiscardingChanges(PageClient& page) {
    page.Send({{"type", "newProject"}});
    const json asked = WaitUntil(
        page, [](const json& m) { return IsType(m, "unsavedProjectTransitionPrompt"); }, 30.0);
    if (!asked.is_object()) return asked;
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "discard"}});
    return page.WaitForAck("newProject");
}

TEST(NewProjectEndToEnd, AFailingTemplateKeepsTheSessionAndItsRecoveryCopy) {
    TempAppData app_data;
    const fs::path missing = app_data.base() / "no-such-template.qvp";
    TempAppData::Write(app_data.preferences(),
                       json{{"initSongMode", 2}, {"totalTracks", 1}, {"totalScenes", 2}}.dump());
    Program program(app_data, {NoJackServerEnv()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    // New sessions come from a template that is not there.
    json ack = Ask(
        page, {{"type", "setPreferences"}, {"initSongMode", "TEMPLATE"}, {"templatePath", missing.string()}});
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump();

    // Unsaved changes, and a recovery copy of them.
    ack = Ask(page, {{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "Unsaved"}});
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    // The change is made on the engine's thread; it counts once the page is told of it.
    ASSERT_TRUE(
        WaitUntil(
            page,
            [](const json& m) { return !IsType(m, "ack") && m.dump().find("Unsaved") != std::string::npos; },
            30.0)
            .is_object())
        << page.Seen();
    const json before = RebuildSession(page);
    ASSERT_TRUE(before.is_object()) << page.Seen();
    ASSERT_EQ(OrdinaryTracks(before), 1u);
    const fs::path recovery = app_data.folder() / "Recovery";
    fs::create_directories(recovery / "slot_a");
    std::ofstream(recovery / "manifest.json") << "{}";

    ack = NewProjectDiscardingChanges(page);
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], false) << ack.dump();
    ASSERT_TRUE(ack["error"].is_string()) << ack.dump();
    EXPECT_FALSE(ack["error"].get<std::string>().empty());
    EXPECT_FALSE(ack.contains("empty")) << "no success fields on a failure: " << ack.dump();
    EXPECT_TRUE(fs::exists(recovery / "manifest.json")) << "the copy of the open session stays";
    const json after = RebuildSession(page);
    ASSERT_TRUE(after.is_object()) << page.Seen();
    EXPECT_EQ(after["projectSessionGeneration"], before["projectSessionGeneration"]);
    EXPECT_NE(after.dump().find("Unsaved"), std::string::npos) << "the session keeps its change";

    // A template that loads replaces the session; then the copy of the discarded changes goes.
    const fs::path templ = app_data.base() / "template.qvp";
    std::ofstream(templ) << R"({"AudioTracks": [{"Id": 0, "Name": "FromTemplate"}, {"Id": 1}],
        "TotalScenes": 2, "TotalTracks": 2})";
    ack = Ask(page,
              {{"type", "setPreferences"}, {"initSongMode", "TEMPLATE"}, {"templatePath", templ.string()}});
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump();
    ack = NewProjectDiscardingChanges(page);
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_FALSE(fs::exists(recovery)) << "the discarded changes' copy is removed once replaced";
    const json created = RebuildSession(page);
    ASSERT_TRUE(created.is_object()) << page.Seen();
    EXPECT_NE(created["projectSessionGeneration"], before["projectSessionGeneration"]);
    EXPECT_EQ(OrdinaryTracks(created), 2u) << created["tracks"].dump();
    EXPECT_NE(created.dump().find("FromTemplate"), std::string::npos);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
