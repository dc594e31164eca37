// Undo, redo and the history list against the real program on the JACK dummy server: edits show as
// undo steps, a jump with bad steps, types or direction is answered with its error code, a jump from a
// stale list changes nothing and republishes the list, a good jump moves several steps with one
// published state, and a gesture of several edits is one step.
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
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "h0"}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
        << page.Seen();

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

}  // namespace
