// The history jump and the gesture bracket as the page sends them: the error codes of bad steps,
// types and direction, the queued jump, gestures that are queued or silently ignored, and a gesture
// ended for its page when the page goes away.
#include "requests/session/session_history_requests.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "../web_bridge/session_test_fixture.h"
#include "web_bridge/request_type_table.h"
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
    auto page = std::make_shared<FakeWebView>();
    SetMainShellWebView(page);
    for (const json& id : {json(0), json(-3), json(2.5), json("7"), json()}) {
        json request = json::object();
        if (!id.is_null()) request["gestureId"] = id;
        ExecuteUndoGestureBeginRequest(page.get(), request);
        ExecuteUndoGestureEndRequest(page.get(), request);
    }
    EXPECT_TRUE(DrainCommands().empty());
    ExecuteUndoGestureBeginRequest(page.get(), {{"gestureId", 12}});
    ExecuteUndoGestureEndRequest(page.get(), {{"gestureId", 12}});
    auto cmds = DrainCommands();
    ASSERT_EQ(Kinds(cmds), (std::vector<int>{123, 124}));
    EXPECT_NE(cmds[0].get_if<123>()->gestureId, 0u);
    EXPECT_EQ(cmds[1].get_if<124>()->gestureId, cmds[0].get_if<123>()->gestureId);
    EXPECT_TRUE(page->messages.empty());
    SetMainShellWebView(nullptr);
}

// The page that began a gesture closes it; one that goes away first has it closed for it, and a later
// page's gesture of the same number is another gesture.
TEST_F(SessionHistoryRequestsTest, AGestureEndsWithItsPage) {
    WebRequestTable table;
    RegisterSessionHistoryRequestHandlers(table);
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<FakeWebView>& page)> away;
        std::vector<int> queued;  // what `away` queued
        bool ended;               // the gesture was ended by `away`
    };
    const Case cases[] = {
        {"the page stays", [](const auto&) {}, {}, false},
        {"its end comes from another page",
         [](const auto&) {
             FakeWebView other;
             ExecuteUndoGestureEndRequest(&other, {{"gestureId", 1}});
         },
         {},
         false},
        {"an end of another number",
         [](const auto& page) {
             ExecuteUndoGestureEndRequest(page.get(), {{"gestureId", 2}});
         },
         {},
         false},
        {"the page closes", [](const auto& page) { ClearMainShellWebViewIf(page.get()); }, {124}, true},
        {"another page replaces it",
         [](const auto&) { SetMainShellWebView(std::make_shared<FakeWebView>()); },
         {124},
         true},
        {"the view is taken down", [](const auto&) { TearDownMainShellWebView(); }, {124}, true},
        {"the page begins another",
         [](const auto& page) {
             ExecuteUndoGestureBeginRequest(page.get(), {{"gestureId", 2}});
         },
         {124, 123},
         true},
    };
    uint64_t last = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = std::make_shared<FakeWebView>();
        SetMainShellWebView(page);
        DrainCommands();
        ExecuteUndoGestureBeginRequest(page.get(), {{"gestureId", 1}});
        auto cmds = DrainCommands();
        ASSERT_EQ(Kinds(cmds), (std::vector<int>{123}));
        const uint64_t id = cmds[0].get_if<123>()->gestureId;
        EXPECT_GT(id, last) << "every page's gesture 1 is a gesture of its own";
        last = id;
        c.away(page);
        cmds = DrainCommands();
        ASSERT_EQ(Kinds(cmds), c.queued);
        if (c.ended) EXPECT_EQ(cmds[0].get_if<124>()->gestureId, id);
        // Gesture 1 is closed once: by its page's own end when it was not ended for it.
        ExecuteUndoGestureEndRequest(page.get(), {{"gestureId", 1}});
        cmds = DrainCommands();
        ASSERT_EQ(Kinds(cmds), c.ended ? std::vector<int>{} : std::vector<int>{124});
        ExecuteUndoGestureEndRequest(page.get(), {{"gestureId", 2}});
        ClearMainShellWebViewIf(GetMainShellWebView().get());
        DrainCommands();
    }
    // A begin from a page that is no longer the view opens nothing that could be left open.
    FakeWebView gone;
    ExecuteUndoGestureBeginRequest(&gone, {{"gestureId", 3}});
    EXPECT_TRUE(DrainCommands().empty());
}

}  // namespace
