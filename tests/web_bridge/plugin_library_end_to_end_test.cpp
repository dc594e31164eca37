// The plug-in library with the real program: the scan at start-up over the in-tree test bundles (and
// over a folder of bundles that crash or hang while probed, which are skipped with the program still
// answering, reported to the page with their reasons and not probed again at the next start), the
// "plugins" rows of the preferences, the switch that stops a plug-in being offered or
// loaded, the rescan with its progress, and a metadata file that a run over unchanged folders leaves
// untouched.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_plugin_home.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

json Preferences(PageClient& page) {
    page.Send({{"type", "getPreferences"}, {"requestId", "prefs"}});
    return WaitUntil(page, [](const json& m) { return IsType(m, "preferencesState"); }, 20.0);
}

const json* Row(const json& prefs, const std::string& name) {
    for (const json& row : prefs["plugins"])
        if (row.value("name", "") == name) return &row;
    return nullptr;
}

// The reason the preferences document gives for a module the scan could not take; empty when unlisted.
std::string FailureReason(const json& prefs, const std::string& path) {
    if (!prefs["pluginScanFailures"].is_array()) return {};
    const std::string canonical = fs::weakly_canonical(path).string();
    for (const json& row : prefs["pluginScanFailures"])
        if (row.value("path", "") == canonical) return row.value("reason", "");
    return {};
}

struct stat StatOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

}  // namespace

TEST(PluginLibraryEndToEnd, ScansSkipsFaultyPlugInsSwitchesAndRescans) {
    TempAppData app_data;
    const fs::path home = TestPluginHome(app_data.base());
    TempAppData::Write(
        app_data.preferences(),
        json{{"initSongMode", 2}, {"totalTracks", 1}, {"pluginDirectories", {QUILLVAR_TEST_FAULTY_VST3_DIR}}}
            .dump());
    const std::vector<std::string> env = {"HOME=" + home.string(),
                                          "QUILLVAR_PLUGIN_PROBE_TIMEOUT_MS=1500"};
    const fs::path metadata = app_data.folder() / "plugin_metadata.json";
    const std::string gain = (home / ".vst3" / "QvTestGain.vst3").string();
    const std::string crash = std::string(QUILLVAR_TEST_FAULTY_VST3_DIR) + "/QvTestCrash.vst3";
    const std::string hang = std::string(QUILLVAR_TEST_FAULTY_VST3_DIR) + "/QvTestHang.vst3";
    {
        Program program(app_data, env);
        PageClient page;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
        ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); }, 20.0).is_object())
            << page.Seen();

        json prefs = Preferences(page);
        ASSERT_TRUE(prefs["plugins"].is_array()) << prefs;
        std::vector<std::string> names;
        for (const json& row : prefs["plugins"]) names.push_back(row.value("name", ""));
        EXPECT_EQ(names, (std::vector<std::string>{"QV Test Gain", "QV Test Synth"})) << prefs["plugins"];
        const json* synth = Row(prefs, "QV Test Synth");
        ASSERT_NE(synth, nullptr);
        EXPECT_EQ((*synth)["vendor"], "Quillvar tests");
        EXPECT_EQ((*synth)["subcategories"], json::array({"Instrument"}));
        EXPECT_EQ((*synth)["isSynth"], true);
        EXPECT_EQ((*synth)["eventInputCount"], 1);
        EXPECT_EQ((*synth)["audioOutputCount"], 1);
        EXPECT_EQ((*synth)["enabled"], true);
        ASSERT_TRUE(fs::exists(metadata));
        // The page learns which modules failed and why.
        const std::string crash_reason = FailureReason(prefs, crash);
        EXPECT_EQ(crash_reason.rfind("probe ", 0), 0u) << prefs["pluginScanFailures"];
        EXPECT_EQ(FailureReason(prefs, hang).rfind("probe timed out", 0), 0u) << prefs["pluginScanFailures"];

        // A plug-in that failed its probe is never loaded, even from the plug-in folders.
        json ack = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", crash}});
        EXPECT_EQ(ack["error"], "invalidPluginLoadRequest") << ack;

        // Switched off: neither offered nor loadable, and kept in the file.
        ack =
            Ask(page, {{"type", "setPreferences"},
                       {"plugins", {{{"path", (*Row(prefs, "QV Test Gain"))["path"]}, {"enabled", false}}}}});
        ASSERT_EQ(ack.value("ok", false), true) << ack;
        ack = Ask(page, {{"type", "trackLoadPlugin"}, {"trackId", "t1"}, {"slot", 0}, {"path", gain}});
        EXPECT_EQ(ack["error"], "invalidPluginLoadRequest") << ack;
        const json list = Ask(page, {{"type", "pluginCandidates:list"}});
        ASSERT_EQ(list["plugins"].size(), 1u) << list;
        EXPECT_EQ(list["plugins"][0]["name"], "QV Test Synth");
        EXPECT_EQ(json::parse(TempAppData::Read(metadata))["plugins"][0]["enabled"], false);

        // A rescan over unchanged folders reports its progress, changes nothing and keeps the switch.
        const struct stat before = StatOf(metadata);
        ack = Ask(page, {{"type", "pluginLibrary:rescan"}});
        ASSERT_EQ(ack.value("ok", false), true) << ack;
        EXPECT_EQ(ack["started"], true);
        const json done = WaitUntil(
            page, [](const json& m) { return IsType(m, "pluginLibrary:scanProgress") && m["scanning"] == false; },
            20.0);
        ASSERT_TRUE(done.is_object()) << page.Seen();
        EXPECT_EQ(done["status"], "Scan complete");
        EXPECT_EQ(done["total"], 5);  // Gain, Synth, Broken, Crash, Hang
        EXPECT_EQ(done["current"], done["total"]);
        EXPECT_EQ(done["percent"], 100);
        std::set<std::string> failed_names;
        for (const json& row : done["failed"]) failed_names.insert(row.value("name", ""));
        EXPECT_EQ(failed_names, (std::set<std::string>{"QvTestBroken", "QvTestCrash", "QvTestHang"})) << done;
        const struct stat after = StatOf(metadata);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        prefs = Preferences(page);
        EXPECT_EQ((*Row(prefs, "QV Test Gain"))["enabled"], false);
        EXPECT_EQ(Ask(page, {{"type", "pluginLibrary:scanState"}})["scanning"], false);

        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), 0);
    }
    // A restart over unchanged folders does not touch the file.
    const struct stat before = StatOf(metadata);
    {
        Program program(app_data, env);
        PageClient page;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "r1"}});
        ASSERT_TRUE(WaitUntil(page, [](const json& m) { return IsType(m, "sessionInit"); }, 20.0).is_object())
            << page.Seen();
        const json prefs = Preferences(page);
        ASSERT_NE(Row(prefs, "QV Test Gain"), nullptr) << prefs;
        // Remembered from the file: not probed again, still reported.
        EXPECT_FALSE(FailureReason(prefs, crash).empty()) << prefs["pluginScanFailures"];
        EXPECT_EQ((*Row(prefs, "QV Test Gain"))["enabled"], false);
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), 0);
    }
    const struct stat after = StatOf(metadata);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}
