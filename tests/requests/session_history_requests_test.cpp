// The history jump and the gesture bracket as the page sends them: the error codes of bad steps,
// types and direction, the queued jump, and gestures that are queued or silently ignored.
#include "requests/session/session_history_requests.h"

#include <gtest/gtest.h>

#include "../web_bridge/session_test_fixture.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

class SessionHistoryRequestsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(1, 2);
    }
    json Jump(const json& request) {
        view.messages.clear();
        ExecuteSessionHistoryJumpRequest(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        json m = view.messages.empty() ? json() : view.messages.back();
        m.erase("uiStateSeq");
        return m;
    }
};

TEST_F(SessionHistoryRequestsTest, AJumpIsCheckedThenQueued) {
    const json good = {{"steps", 3}, {"revision", 7}, {"sessionGeneration", 5}};
    struct Case {
        const char* name;
        json change;  // merged into the good request; null values remove the field
        const char* error;
    };
    const Case refused[] = {
        {"steps as a string", {{"steps", "3"}}, "invalidHistoryRequest"},
        {"negative steps", {{"steps", -1}}, "invalidHistoryRequest"},
        {"fractional revision", {{"revision", 1.5}}, "invalidHistoryRequest"},
        {"no session generation", {{"sessionGeneration", nullptr}}, "invalidHistoryRequest"},
        {"no steps", {{"steps", 0}}, "invalidStepCount"},
        {"beyond the cap", {{"steps", 129}}, "invalidStepCount"},
        {"redo as a number", {{"redo", 1}}, "invalidDirection"},
        {"redo as text", {{"redo", "true"}}, "invalidDirection"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        json request = good;
        request.merge_patch(c.change);
        EXPECT_EQ(Jump(request),
                  (json{{"type", "ack"}, {"op", "sessionHistoryJump"}, {"ok", false}, {"error", c.error}}));
    }
    EXPECT_TRUE(DrainCommands().empty());

    json at_cap = good;
    at_cap["steps"] = 128;
    at_cap["redo"] = true;
    EXPECT_EQ(Jump(at_cap), (json{{"type", "ack"}, {"op", "sessionHistoryJump"}, {"ok", true}}));
    EXPECT_EQ(Jump(good)["ok"], true);
    auto cmds = DrainCommands();
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{122, 122}));
    const auto* p = cmds[0].get_if<122>();
    EXPECT_EQ(p->redo, 1);
    EXPECT_EQ(p->steps, 128u);
    EXPECT_EQ(p->revision, 7u);
    EXPECT_EQ(p->sessionGeneration, 5u);
    EXPECT_EQ(cmds[1].get_if<122>()->redo, 0) << "an absent direction means undo";

    ClearUiRuntimeContext();
    EXPECT_EQ(Jump(good)["error"], "invalidHistoryRequest");
}

TEST_F(SessionHistoryRequestsTest, GesturesAreQueuedOnlyWithANonZeroIdAndNeverAnswered) {
    for (const json& id : {json(0), json(-3), json(2.5), json("7"), json()}) {
        json request = json::object();
        if (!id.is_null()) request["gestureId"] = id;
        ExecuteUndoGestureBeginRequest(&view, request);
        ExecuteUndoGestureEndRequest(&view, request);
    }
    EXPECT_TRUE(DrainCommands().empty());
    ExecuteUndoGestureBeginRequest(&view, {{"gestureId", 12}});
    ExecuteUndoGestureEndRequest(&view, {{"gestureId", 12}});
    auto cmds = DrainCommands();
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{123, 124}));
    EXPECT_EQ(cmds[0].get_if<123>()->gestureId, 12u);
    EXPECT_EQ(cmds[1].get_if<124>()->gestureId, 12u);
    EXPECT_TRUE(view.messages.empty());
}

}  // namespace
