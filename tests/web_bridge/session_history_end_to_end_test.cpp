// Undo, redo and the history list against the real program on the JACK dummy server: edits show as
// undo steps, a jump with bad steps, types or direction is answered with its error code, a jump from a
// stale list changes nothing and republishes the list, a good jump moves several steps with one
// published state, and a gesture of several edits is one step. Structure edits from the page (a MIDI
// track converted to audio, a track and a row deleted) are undone and redone with their labels. A
// gesture whose page goes away before its end (closed, or replaced by another page) ends with it, so
// the next page's edits are steps of their own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "web_bridge/program_log_wait.h"
#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::StartPageSession;

bool IsHistory(const json& m) { return m.value("type", "") == "sessionHistoryState"; }

size_t Steps(const json& state, const char* side) { return state.value(side, json::array()).size(); }

TEST(SessionHistoryEndToEnd, UndoRedoAndJumpsThroughThePageRequests) {
    if (!JackServerRunning()) GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
    TempAppData app_data;
    const json prefs = JackSessionPreferences();
    TempAppData::Write(app_data.preferences(), prefs.dump());

    Program program(app_data);
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;

    // Two edits, two undo steps.
    page.Send({{"type", "tempo:set"}, {"requestId", "h1"}, {"bpm", 130}});
    page.Send({{"type", "tempo:set"}, {"requestId", "h2"}, {"bpm", 140}});
    json state = page.WaitFor([](const json& m) { return IsHistory(m) && Steps(m, "undoEntries") == 2; });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["undoText"], "Undo Set BPM");
    EXPECT_EQ(state["redoText"], "Nothing to redo");
    EXPECT_EQ(state["undoEntries"][0], (json{{"steps", 1}, {"text", "Set BPM"}}));
    const uint64_t revision = state["revision"];
    const uint64_t generation = state["sessionGeneration"];

    const json good = {{"type", "sessionHistoryJump"},
                       {"steps", 2},
                       {"revision", revision},
                       {"sessionGeneration", generation}};
    struct Bad {
        json change;
        const char* error;
    };
    const Bad bad[] = {{{{"steps", "2"}}, "invalidHistoryRequest"},
                       {{{"revision", nullptr}}, "invalidHistoryRequest"},
                       {{{"steps", 0}}, "invalidStepCount"},
                       {{{"steps", 129}}, "invalidStepCount"},
                       {{{"redo", 1}}, "invalidDirection"}};
    for (const Bad& b : bad) {
        json request = good;
        request.merge_patch(b.change);
        page.Send(request);
        const json ack = page.WaitForAck("sessionHistoryJump");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack["ok"], false) << request.dump();
        EXPECT_EQ(ack["error"], b.error) << request.dump();
    }

    // A jump computed from an older list changes nothing; the list comes again.
    json stale = good;
    stale["revision"] = revision - 1;
    page.Send(stale);
    EXPECT_EQ(page.WaitForAck("sessionHistoryJump")["ok"], true);
    state = page.WaitFor(IsHistory);
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["revision"], revision + 1);
    EXPECT_EQ(Steps(state, "undoEntries"), 2u);
    EXPECT_EQ(Steps(state, "redoEntries"), 0u);

    // A good jump of two steps: one published state with both steps on the redo side.
    json jump = good;
    jump["revision"] = revision + 1;
    page.Send(jump);
    EXPECT_EQ(page.WaitForAck("sessionHistoryJump")["ok"], true);
    state = page.WaitFor(IsHistory);
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["revision"], revision + 2);
    EXPECT_EQ(state["canUndo"], false);
    EXPECT_EQ(state["undoText"], "Nothing to undo");
    EXPECT_EQ(state["redoText"], "Redo Set BPM");
    EXPECT_EQ(Steps(state, "redoEntries"), 2u);

    // Single redo, then a gesture of a tempo drag and a metronome level that is one undo step.
    page.Send({{"type", "sessionRedo"}, {"requestId", "h3"}});
    state = page.WaitFor([](const json& m) { return IsHistory(m) && Steps(m, "redoEntries") == 1; });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(Steps(state, "undoEntries"), 1u);

    page.Send({{"type", "undoGestureBegin"}, {"gestureId", 77}});
    page.Send({{"type", "tempo:set"}, {"requestId", "h4"}, {"bpm", 150}});
    page.Send({{"type", "tempo:set"}, {"requestId", "h5"}, {"bpm", 155}});
    page.Send({{"type", "metronome:setVolume"}, {"requestId", "h6"}, {"volume", 0.3}});
    page.Send({{"type", "undoGestureEnd"}, {"gestureId", 77}});
    state = page.WaitFor(
        [](const json& m) { return IsHistory(m) && m.value("undoText", "") == "Undo Set Metronome Volume"; });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["undoEntries"][0], (json{{"steps", 2}, {"text", "Set Metronome Volume"}}));
    EXPECT_EQ(Steps(state, "undoEntries"), 2u);
    EXPECT_EQ(Steps(state, "redoEntries"), 0u) << "a new edit ends the redo side";

    page.Send({{"type", "sessionUndo"}, {"requestId", "h7"}});
    state = page.WaitFor([](const json& m) { return IsHistory(m) && Steps(m, "redoEntries") == 1; });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    // The group's inverses are filed in the order they were made, so its oldest edit names the step.
    EXPECT_EQ(state["redoEntries"][0], (json{{"steps", 2}, {"text", "Set BPM"}}));
    EXPECT_EQ(state["undoText"], "Undo Set BPM");
}

// A page that goes away in the middle of a run of key presses leaves no gesture open: the next page's
// edit, on its own or in a gesture of the same number (a reloaded page counts from 1 again), is undone
// alone and the first page's edit stays.
TEST(SessionHistoryEndToEnd, AGestureEndsWhenItsPageGoesAway) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    const std::filesystem::path log_file = app_data.folder() / "quillvar_log.txt";
    // No audio is needed: the program plays into its silent output.
    Program program(app_data, {program_page::NoJackServerEnv()});
    auto page = std::make_unique<PageClient>();
    std::string why;
    ASSERT_TRUE(StartPageSession(program, *page, why)) << why;

    struct Case {
        const char* name;
        bool closes;          // the page's socket closes; otherwise a second page replaces it
        bool second_gesture;  // the second page's edit is in a gesture of its own
    };
    const Case cases[] = {
        {"the page closes, then an edit", true, false},
        {"the page closes, then a gesture", true, true},
        {"another page replaces it, then an edit", false, false},
    };
    int n = 0;
    size_t ended = 0;
    double first = 0.0;
    // The first track's volume in the next state the engine publishes for it that `wanted` accepts.
    auto volume = [](PageClient& p, const std::function<bool(double)>& wanted) {
        const json state = program_page::WaitUntil(
            p,
            [&](const json& m) {
                return program_page::IsType(m, "trackState") && m.value("trackId", "") == "t1" &&
                       wanted(m.value("volume", -1.0));
            },
            30.0);
        EXPECT_TRUE(state.is_object()) << p.Seen();
        return state.value("volume", -1.0);
    };
    auto set_volume = [&](PageClient& p, double value) {
        p.Send({{"type", "setTrackVolume"},
                {"requestId", "v" + std::to_string(++n)},
                {"trackId", "t1"},
                {"value", value}});
        const json ack = p.WaitForAck("setTrackVolume");
        ASSERT_TRUE(ack.is_object()) << p.Seen();
        EXPECT_EQ(ack.value("ok", false), true) << ack;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's values differ from the last, so that none of its edits leaves the volume as it was.
        first += 0.125;
        page->Send({{"type", "undoGestureBegin"}, {"gestureId", 1}});
        set_volume(*page, first);
        auto next = std::make_unique<PageClient>();
        if (c.closes) page->Drop();
        ASSERT_TRUE(next->ConnectAsAnotherPageOf(*page, why)) << why;
        // The program says when it ended the gesture for the page that went.
        ASSERT_TRUE(WaitForMoreLogLines(log_file, "UndoGestureEnded reason=pageGone", ended++))
            << "the gesture was not ended for its page";
        page = std::move(next);

        if (c.second_gesture) page->Send({{"type", "undoGestureBegin"}, {"gestureId", 1}});
        set_volume(*page, first + 0.5);
        if (c.second_gesture) page->Send({{"type", "undoGestureEnd"}, {"gestureId", 1}});
        const double second = first + 0.5;
        EXPECT_EQ(volume(*page, [&](double v) { return v == second; }), second);
        page->Send({{"type", "sessionUndo"}, {"requestId", "u" + std::to_string(++n)}});
        ASSERT_TRUE(page->WaitForAck("sessionUndo").is_object()) << page->Seen();
        EXPECT_EQ(volume(*page, [&](double v) { return v != second; }), first)
            << "the undo did not stop at the first page's edit";
    }
}

bool IsSession(const json& m) { return m.value("type", "") == "sessionInit"; }

// The program on the JACK server with the page logged in and a fresh session shown.
class StructureHistory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!JackServerRunning())
            GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        program = std::make_unique<Program>(app_data);
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "s0"}});
        const json session = page.WaitFor(IsSession);
        ASSERT_TRUE(session.is_object()) << page.Seen();
        tracks = session["tracks"].size();
        ASSERT_GE(tracks, 1u);
    }
    // The page's reference of the track at `position`.
    static std::string TrackRef(size_t position) { return "t" + std::to_string(position + 1); }

    // Sends the request and expects its answer "ok".
    json Request(const json& request) {
        page.Send(request);
        json ack = page.WaitForAck(request["type"]);
        EXPECT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack.value("ok", false), true) << request.dump() << " -> " << ack.dump();
        return ack;
    }
    // The next grid the page is sent that satisfies `match`.
    json Grid(const std::function<bool(const json&)>& match) {
        json session = page.WaitFor([&](const json& m) { return IsSession(m) && match(m); });
        EXPECT_TRUE(session.is_object()) << page.Seen();
        return session;
    }
    // The next grid that satisfies `match` and a history state whose `key` reads `text`, in whichever
    // order the program sends them; returns the grid.
    json GridAndHistory(const std::function<bool(const json&)>& match, const std::string& key,
                        const std::string& text) {
        json grid;
        bool labelled = false;
        page.WaitFor([&](const json& m) {
            if (IsSession(m) && match(m)) grid = m;
            if (IsHistory(m) && m.value(key, "") == text) labelled = true;
            return grid.is_object() && labelled;
        });
        EXPECT_TRUE(grid.is_object() && labelled)
            << "no grid, or no history state with " << key << " " << text << ": " << page.Seen();
        return grid;
    }
    json History(const std::string& key, const std::string& text) {
        json state = page.WaitFor([&](const json& m) { return IsHistory(m) && m.value(key, "") == text; });
        EXPECT_TRUE(state.is_object())
            << "no history state with " << key << " " << text << ": " << page.Seen();
        return state;
    }

    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    size_t tracks = 0;  // in the fresh session
};

TEST_F(StructureHistory, ConvertingAMidiTrackToAudioIsUndoneAndRedone) {
    const size_t n = tracks + 1;
    const std::string midi = TrackRef(tracks);
    // Its content type in a grid of `n` tracks; -1 when the grid has another size.
    auto type_of_midi = [&](const json& m) {
        return m["tracks"].size() == n ? m["tracks"][n - 1]["contentType"].get<int>() : -1;
    };
    Request({{"type", "addTrack"}, {"requestId", "c1"}, {"contentType", 1}});
    ASSERT_TRUE(Grid([&](const json& m) { return type_of_midi(m) == 1; }).is_object());
    // One bar of MIDI at 120 BPM: two seconds, rendered with one second of release tail.
    Request({{"type", "cellAddEmptyMidiLayer"},
             {"requestId", "c2"},
             {"trackId", midi},
             {"sceneId", "sc1"},
             {"bars", 1}});

    page.Send({{"type", "convertMidiTrackToAudio"}, {"requestId", "c3"}, {"trackId", "t99"}});
    const json refused = page.WaitForAck("convertMidiTrackToAudio");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""), "trackNotFound");
    EXPECT_EQ(refused.value("trackId", ""), "t99");

    const json ack = Request({{"type", "convertMidiTrackToAudio"}, {"requestId", "c4"}, {"trackId", midi}});
    EXPECT_EQ(ack.value("trackId", ""), midi);
    json converted;
    bool labelled = false;
    page.WaitFor([&](const json& m) {
        labelled = labelled || (IsHistory(m) && m.value("undoText", "") == "Undo Convert Track To Audio");
        if (m.value("type", "") == "sceneLayersChanged" && m.value("trackId", "") == midi &&
            m.value("sceneId", "") == "sc1" && !m["layers"].empty() &&
            m["layers"][0].value("clipId", -1) >= 0)
            converted = m;
        return converted.is_object() && labelled;
    });
    ASSERT_TRUE(converted.is_object()) << "the MIDI layer was never rendered to audio: " << page.Seen();
    EXPECT_TRUE(labelled) << page.Seen();
    // The layer's length in frames ("durationSec" counts frames): the bar and the tail.
    EXPECT_EQ(converted["layers"][0].value("durationSec", 0), 3 * 44100);

    // Undo gives the MIDI track back; redo the audio one. Both sides name the conversion.
    Request({{"type", "sessionUndo"}, {"requestId", "c5"}});
    ASSERT_TRUE(GridAndHistory([&](const json& m) { return type_of_midi(m) == 1; }, "redoText",
                               "Redo Convert Track To Audio")
                    .is_object());
    Request({{"type", "sessionRedo"}, {"requestId", "c6"}});
    ASSERT_TRUE(GridAndHistory([&](const json& m) { return type_of_midi(m) == 0; }, "undoText",
                               "Undo Convert Track To Audio")
                    .is_object());
}

TEST_F(StructureHistory, UndoOfATrackDeleteAndOfARowDeleteBringsTheGridBack) {
    const size_t n = tracks + 1;
    const std::string added = TrackRef(tracks);
    Request({{"type", "addTrack"}, {"requestId", "d1"}});
    ASSERT_TRUE(Grid([&](const json& m) { return m["tracks"].size() == n; }).is_object());
    Request({{"type", "setTrackName"}, {"requestId", "d2"}, {"trackId", added}, {"name", "Keys"}});
    Request({{"type", "setSceneName"}, {"requestId", "d3"}, {"sceneId", "sc2"}, {"name", "Chorus"}});
    ASSERT_TRUE(Grid([](const json& m) { return m["scenes"][1]["name"] == "Chorus"; }).is_object());

    Request({{"type", "deleteTrack"}, {"requestId", "d4"}, {"trackIds", {added}}});
    ASSERT_TRUE(GridAndHistory([&](const json& m) { return m["tracks"].size() == n - 1; }, "undoText",
                               "Undo Delete Track")
                    .is_object());
    Request({{"type", "sessionUndo"}, {"requestId", "d5"}});
    json grid = GridAndHistory([&](const json& m) { return m["tracks"].size() == n; }, "redoText",
                               "Redo Delete Track");
    ASSERT_TRUE(grid.is_object());
    EXPECT_EQ(grid["tracks"][n - 1]["name"], "Keys");

    Request({{"type", "deleteScene"}, {"requestId", "d6"}, {"sceneIndex", 1}});
    ASSERT_TRUE(
        GridAndHistory([](const json& m) { return m["scenes"].size() == 1; }, "undoText", "Undo Delete Scene")
            .is_object());
    Request({{"type", "sessionUndo"}, {"requestId", "d7"}});
    grid = GridAndHistory([](const json& m) { return m["scenes"].size() == 2; }, "redoText",
                          "Redo Delete Scene");
    ASSERT_TRUE(grid.is_object());
    EXPECT_EQ(grid["scenes"][1]["name"], "Chorus");
    EXPECT_EQ(grid["tracks"].size(), n);
}

}  // namespace
