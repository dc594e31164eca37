// The whole-session refreshes against the real program: every request after which the page is sent
// the session again (asked for, rebuilt, a new project, a project loaded, a structure edit undone or
// redone) gives the page each track's state once, not once from the request and again from the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

class SessionRefreshEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        json prefs = JackSessionPreferences();
        prefs["totalTracks"] = 2;
        TempAppData::Write(app_data.preferences(), prefs.dump());
        // Nothing is listened to: the program plays into its silent output.
        program = std::make_unique<Program>(app_data, std::vector<std::string>{NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(StartPageSession(*program, page, why)) << why;
        Settle();
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    // Reads until the answer to a metronome-state request sent now, which the core thread gives after
    // every command queued before it; false when it never came.
    bool Barrier() {
        const std::string id = "barrier" + std::to_string(++barriers);
        page.Send({{"type", "getMetronomeState"}, {"requestId", id}});
        return Collect([&](const json& m) {
            return IsType(m, "metronomeState") && m.value("_hostBridgeRequestId", "") == id;
        });
    }
    // Reads until `done`, keeping every message.
    bool Collect(const std::function<bool(const json&)>& done) {
        return WaitUntil(
                   page,
                   [&](const json& m) {
                       got.push_back(m);
                       return done(m);
                   },
                   30.0)
            .is_object();
    }
    // Reads until the program has sent everything a request made it send. The first barrier comes after
    // the engine's part of the request and after the structure change it announced; the refresh the
    // event pump makes of that change is due 16 ms later, before the second of two engine-load messages
    // the pump sends 120 ms apart; the track states that refresh asks the core thread for come before
    // the second barrier.
    void Settle() {
        ASSERT_TRUE(Barrier()) << page.Seen();
        int loads = 0;
        ASSERT_TRUE(Collect([&](const json& m) { return IsType(m, "enginePerf") && ++loads == 2; }))
            << page.Seen();
        ASSERT_TRUE(Barrier()) << page.Seen();
    }

    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    int barriers = 0;
    std::vector<json> got;
};

TEST_F(SessionRefreshEndToEnd, EachRefreshSendsEachTrackStateOnce) {
    const fs::path project = app_data.base() / "three.qvp";
    json tracks = json::array();
    for (int id = 0; id < 3; ++id) {
        tracks.push_back(json{{"Id", id},
                              {"Name", "Loaded " + std::to_string(id)},
                              {"ContentType", 0},
                              {"QuantizeMode", 1},
                              {"AudioOutputChannels", "master"},
                              {"Scenes", json::array({json{{"Id", 0}, {"Layers", json::array()}}})}});
    }
    std::ofstream(project, std::ios::binary)
        << json{{"AudioTracks", tracks}, {"MetroBPM", 120.0}, {"SceneNames", {"First"}},
                {"SongName", "three"},   {"TotalScenes", 1},  {"TotalTracks", 3}}
               .dump();
    struct Case {
        const char* name;
        json before;  // a request whose messages are not counted (null: none)
        json request;
        std::function<bool(const json&)> answered;
    };
    const auto ack = [](const char* op) {
        return [op](const json& m) { return IsType(m, "ack") && m.value("op", "") == op; };
    };
    const auto session = [](const json& m) { return IsType(m, "sessionInit"); };
    const Case cases[] = {
        {"asked for", nullptr, {{"type", "getSession"}}, session},
        {"rebuilt", nullptr, {{"type", "rebuildSession"}}, session},
        {"a new project", nullptr, {{"type", "newProject"}}, ack("newProject")},
        {"a project loaded",
         nullptr,
         {{"type", "projectLoad"}, {"filepath", project.string()}},
         [](const json& m) { return IsType(m, "projectLoaded"); }},
        {"a row added, undone", {{"type", "addScene"}}, {{"type", "sessionUndo"}}, ack("sessionUndo")},
        {"and redone", nullptr, {{"type", "sessionRedo"}}, ack("sessionRedo")},
        {"a track deleted, undone",
         {{"type", "deleteTrack"}, {"trackId", "t2"}},
         {{"type", "sessionUndo"}},
         ack("sessionUndo")},
        {"and redone", nullptr, {{"type", "sessionRedo"}}, ack("sessionRedo")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.is_null()) {
            json before = c.before;
            before["requestId"] = "before" + std::to_string(++n);
            page.Send(before);
            ASSERT_TRUE(Collect(ack(before["type"].get<std::string>().c_str()))) << page.Seen();
            Settle();
        }
        got.clear();
        json request = c.request;
        request["requestId"] = "refresh" + std::to_string(++n);
        page.Send(request);
        ASSERT_TRUE(Collect(c.answered)) << page.Seen();
        Settle();

        json last_session;
        int sessions = 0;
        std::map<std::string, int> states;
        for (const json& m : got) {
            if (IsType(m, "sessionInit")) {
                last_session = m;
                ++sessions;
            }
            if (IsType(m, "trackState")) ++states[m.value("trackId", "")];
        }
        ASSERT_TRUE(last_session.is_object()) << page.Seen();
        EXPECT_EQ(sessions, 1) << "session documents sent";
        std::map<std::string, int> once;
        for (size_t i = 0; i < last_session["tracks"].size(); ++i) once["t" + std::to_string(i + 1)] = 1;
        EXPECT_EQ(states, once) << "track states sent, by track";
    }
}

}  // namespace
