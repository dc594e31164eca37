// The preferences requests against the real program on its silent output: a partial request changes
// only the keys it carries, every value is held to its range in the answer and in the file, the values
// the session uses while it runs become one undo step, a value of the wrong type changes nothing, and
// the zoom preview leaves the stored zoom alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using namespace program_page;

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

json GetPreferences(PageClient& page) {
    page.Send({{"type", "getPreferences"}});
    return page.WaitFor([](const json& m) { return IsType(m, "preferencesState"); });
}

json SetPreferences(PageClient& page, json request) {
    request["type"] = "setPreferences";
    page.Send(request);
    return page.WaitForAck("setPreferences");
}

TEST(PreferencesEndToEnd, PreferencesAreClampedSavedAndOnlyTheCarriedKeysChange) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2},
                                                    {"totalTracks", 1},
                                                    {"uiTheme", "BLUE_STEEL"},
                                                    {"armBehavior", "EXCLUSIVE"},
                                                    {"pluginDirectories", {"/opt/plugins"}}}
                                                   .dump());
    Program program(app_data, {NoJackServerEnv()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
        << page.Seen();

    // Only the zoom: held to 50..200, the view zooms, nothing else changes.
    // The view zooms before the answer comes.
    page.Send({{"type", "setPreferences"}, {"uiZoomPercent", 30}});
    json zoom = page.WaitFor([](const json& m) { return IsType(m, "zoomFactor"); });
    ASSERT_TRUE(zoom.is_object()) << page.Seen();
    EXPECT_DOUBLE_EQ(zoom["factor"].get<double>(), 0.5);
    json ack = page.WaitForAck("setPreferences");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["accepted"], true);
    EXPECT_EQ(ack["applied"], false);
    json state = GetPreferences(page);
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["uiZoomPercent"], 50);
    EXPECT_EQ(state["uiTheme"], "BLUE_STEEL");
    EXPECT_EQ(state["armBehavior"], "EXCLUSIVE");
    EXPECT_EQ(state["pluginDirectories"], json::array({"/opt/plugins"}));
    EXPECT_EQ(state["preferVst3OverVst2"], true) << "a key the request leaves out keeps its value";
    EXPECT_EQ(state["initSongMode"], "CUSTOM");
    EXPECT_EQ(json::parse(TempAppData::Read(app_data.preferences()))["preferVst3OverVst2"], true);

    // The preference changes only when a request carries it, and then stays through partial requests.
    for (const json& request : {json{{"preferVst3OverVst2", false}}, json{{"uiTheme", "SLATE_TEAL"}}}) {
        ack = SetPreferences(page, request);
        EXPECT_EQ(ack["ok"], true) << ack.dump();
        state = GetPreferences(page);
        EXPECT_EQ(state["preferVst3OverVst2"], false) << request;
        EXPECT_EQ(json::parse(TempAppData::Read(app_data.preferences()))["preferVst3OverVst2"], false);
    }
    EXPECT_EQ(state["uiTheme"], "SLATE_TEAL");

    // Values out of range are held to it; the session's own values become one undo step.
    ack = SetPreferences(page, {{"masterSoftLimiterThreshold", 1.5},
                                {"masterSoftLimiterCeiling", 0.2},
                                {"pflMutesTrack", true},
                                {"videoCaptureFps", 45},
                                {"qRandomLayerSavePolicy", 9},
                                {"midiPressHoldInitialDelayMs", 5},
                                {"layerFadeMsMax", 5000.0},
                                {"uiLanguage", "FR"}});
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    json history = page.WaitFor([](const json& m) {
        return IsType(m, "sessionHistoryState") &&
               m.value("undoText", "").find("Change Preferences") != std::string::npos;
    });
    ASSERT_TRUE(history.is_object()) << page.Seen();
    state = GetPreferences(page);
    EXPECT_NEAR(state["masterSoftLimiterThreshold"].get<double>(), 0.9999, 1e-6);
    EXPECT_NEAR(state["masterSoftLimiterCeiling"].get<double>(), 0.9999, 1e-6);
    EXPECT_EQ(state["pflMutesTrack"], true);
    EXPECT_EQ(state["videoCaptureFps"], 30);
    EXPECT_EQ(state["qRandomLayerSavePolicy"], 2);
    EXPECT_EQ(state["midiPressHoldInitialDelayMs"], 200);
    EXPECT_EQ(state["layerFadeMsMax"], 1000.0);
    EXPECT_EQ(state["uiLanguage"], "EN");
    EXPECT_EQ(state["uiZoomPercent"], 50);
    const json stored = json::parse(TempAppData::Read(app_data.preferences()), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_NEAR(stored["masterSoftLimiterThreshold"].get<double>(), 0.9999, 1e-6);
    EXPECT_EQ(stored["videoCaptureFps"], 30);
    EXPECT_EQ(stored["uiZoomPercent"], 50);
    EXPECT_EQ(stored["pluginDirectories"], json::array({"/opt/plugins"}));

    // Undo brings the previous values back as one step.
    page.Send({{"type", "sessionUndo"}});
    json undone = page.WaitFor([](const json& m) {
        return IsType(m, "sessionHistoryState") &&
               m.value("redoText", "").find("Change Preferences") != std::string::npos;
    });
    ASSERT_TRUE(undone.is_object()) << page.Seen();

    // A value of the wrong type answers with the library's text and changes nothing.
    ack = SetPreferences(page, {{"metronomeOn", "yes"}, {"uiZoomPercent", 150}});
    EXPECT_EQ(ack["ok"], false) << ack.dump();
    EXPECT_TRUE(ack["error"].is_string());
    state = GetPreferences(page);
    EXPECT_EQ(state["uiZoomPercent"], 50);

    // The zoom preview zooms the view and stores nothing.
    page.Send({{"type", "previewUiZoom"}, {"uiZoomPercent", 250}});
    zoom = page.WaitFor([](const json& m) { return IsType(m, "zoomFactor"); });
    ASSERT_TRUE(zoom.is_object()) << page.Seen();
    EXPECT_DOUBLE_EQ(zoom["factor"].get<double>(), 2.0);
    EXPECT_EQ(GetPreferences(page)["uiZoomPercent"], 50);

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
