// What a structure change costs the page, against the real program on its silent output: a track added
// to a large session is sent as a session document that names it, then its own cells and state, and
// nothing of the tracks the page already holds; a change that renumbers tracks, or an undo, is still
// sent as the whole session again, every cell and track included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

constexpr int kTracks = 32;
constexpr int kScenes = 8;

// What reached the page for one edit: its session document, and the cells and states by track
// reference.
struct Refresh {
    json session;
    std::map<std::string, int> cells;
    std::map<std::string, int> states;
};

class TrackAddRefreshEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        json prefs = JackSessionPreferences();
        prefs["totalTracks"] = kTracks;
        prefs["totalScenes"] = kScenes;
        prefs["customTrackTypes"] = std::vector<int>(kTracks, 0);
        TempAppData::Write(app_data.preferences(), prefs.dump());
        // No audio is listened to: with no JACK server the program plays into its silent output.
        program = std::make_unique<Program>(
            app_data,
            std::vector<std::string>{NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(StartPageSession(*program, page, why)) << why;
        Settle("start");
    }
    void TearDown() override {
        if (program == nullptr) return;
        program->Signal(SIGTERM);
        EXPECT_EQ(program->Wait(), 0);
    }

    // Reads up to the answer of a metronome request sent now: the core thread answers it after every
    // command queued before it, the republish requests of a refresh included.
    Refresh Settle(const std::string& id, const std::function<bool(const json&)>& document = nullptr) {
        Refresh seen;
        if (document) {
            seen.session = WaitUntil(
                page,
                [&](const json& m) {
                    Note(m, seen);
                    return IsType(m, "sessionInit") && document(m);
                },
                30.0);
            EXPECT_TRUE(seen.session.is_object()) << "no session document: " << page.Seen();
        }
        page.Send({{"type", "getMetronomeState"}, {"requestId", id}});
        const json barrier = WaitUntil(
            page,
            [&](const json& m) {
                Note(m, seen);
                return IsType(m, "metronomeState") && m.value("_hostBridgeRequestId", "") == id;
            },
            60.0);
        EXPECT_TRUE(barrier.is_object()) << page.Seen();
        return seen;
    }
    static void Note(const json& m, Refresh& seen) {
        if (IsType(m, "sceneLayersChanged")) ++seen.cells[m.value("trackId", "")];
        if (IsType(m, "trackState")) ++seen.states[m.value("trackId", "")];
    }

    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
};

TEST_F(TrackAddRefreshEndToEnd, AnAddedTrackIsSentAloneAndOtherChangesResendTheSession) {
    size_t tracks = kTracks + 4;
    std::string new_ref;
    struct Case {
        const char* what;
        json request;
        int track_change;
        bool only_the_new_track;
    };
    const Case cases[] = {
        {"an audio track appended", {{"type", "addTrack"}}, 1, true},
        {"a MIDI track appended", {{"type", "addTrack"}, {"contentType", 1}}, 1, true},
        // Inserted among the tracks, it renumbers those after it.
        {"a track inserted", {{"type", "addTrack"}, {"insertIndex", 1}}, 1, false},
        {"the insertion undone", {{"type", "sessionUndo"}}, -1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json ack = Ask(page, c.request);
        ASSERT_EQ(ack.value("ok", false), true) << ack;
        const size_t expected = tracks + c.track_change;
        const Refresh r = Settle("edit" + std::to_string(++n),
                                 [&](const json& m) { return m["tracks"].size() == expected; });
        ASSERT_TRUE(r.session.is_object());
        tracks = expected;
        if (c.only_the_new_track) {
            // Added at the end of the program's list, the new track is the last one.
            const json& added = r.session["tracks"].back();
            new_ref = added.value("id", "");
            EXPECT_EQ(r.session["refreshedTrackIds"], json::array({added["internalTrackId"]}));
            EXPECT_EQ(r.cells, (std::map<std::string, int>{{new_ref, kScenes}})) << "cells sent again";
            EXPECT_EQ(r.states, (std::map<std::string, int>{{new_ref, 1}})) << "track states sent again";
        } else {
            EXPECT_FALSE(r.session.contains("refreshedTrackIds"));
            EXPECT_EQ(r.cells.size(), tracks) << "a track's cells were not sent again";
            for (const auto& [ref, count] : r.cells) EXPECT_EQ(count, kScenes) << ref;
            EXPECT_EQ(r.states.size(), tracks) << "a track's state was not sent again";
        }
    }
}

}  // namespace
