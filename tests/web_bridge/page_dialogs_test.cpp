// The page as the dialog host: what "dialog:show" carries, how the page's answers are taken or
// refused, and the default answers when the page goes away, stays silent or is not there.
#include "web_bridge/page_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "fake_web_view.h"
#include "foundation/ui_runtime.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Both hooks append here and nothing runs until RunScheduled(), so a test decides when posted
// answers and timed watches take place.
std::vector<UiCallback> g_scheduled;
// The delay is dropped, so a timed callback is due at the next RunScheduled() however long it was
// meant to wait.
void QueueSchedule(int32_t, UiCallback cb) { g_scheduled.push_back(std::move(cb)); }
void QueuePost(UiCallback cb) { g_scheduled.push_back(std::move(cb)); }

class PageDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The queue is a global and outlives the fixture object, so leftovers of an earlier test
        // are dropped before the hooks start filling it again.
        g_scheduled.clear();
        UiRuntimeHooks hooks;
        hooks.post = QueuePost;
        hooks.schedule = QueueSchedule;
        PublishUiRuntimeHooks(hooks);
        SetUiRuntimeContext({nullptr, nullptr, nullptr, true, false});
        AdvanceMainShellWebViewGeneration();
        SetMainShellWebView(view);
        InstallPageDialogs(table);
    }
    void TearDown() override {
        // Removal comes first, so that whatever it or the test left in the queue still runs while
        // the view and the hooks are in place.
        RemovePageDialogs();
        RunScheduled();
        TearDownMainShellWebView();
        // One test sets this to 0. The value is put back to ten minutes (10 * 60 * 1000 = 600,000
        // ms) so that the next test does not inherit it.
        SetPageDialogAnswerTimeoutMs(10 * 60 * 1000);
        UnpublishUiRuntimeHooks();
        ClearUiRuntimeContext();
    }
    void RunScheduled() {
        std::vector<UiCallback> now;
        // The batch is swapped out before it runs: callbacks queued meanwhile land in the emptied
        // global and wait for the next call, and the vector being walked cannot reallocate. One
        // call is therefore one turn of the loop, which is why a watch that queues an answer takes
        // two.
        now.swap(g_scheduled);
        for (auto& cb : now) cb();
    }
    json Shown() {
        // The search goes from the newest message back, so with several dialogs shown the latest
        // one is found. Without one the result is a JSON null, which is_object() rejects.
        for (auto it = view->messages.rbegin(); it != view->messages.rend(); ++it) {
            if ((*it)["type"] == "dialog:show") return *it;
        }
        return nullptr;
    }
    json Answer(json answer) {
        answer["type"] = "dialog:answer";
        // Clearing first makes back() the reply to this very request. It also drops earlier
        // "dialog:show" messages, so a test must take what it needs from Shown() before it
        // answers.
        view->messages.clear();
        ExecuteDialogAnswerRequest(view.get(), answer);
        // An ASSERT cannot be used in a function that returns a value, so the next line guards
        // back() against an empty list itself.
        EXPECT_FALSE(view->messages.empty());
        return view->messages.empty() ? json() : view->messages.back();
    }
    std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
    WebRequestTable table;
};

TEST_F(PageDialogsTest, AMessageBoxIsShownAndAnsweredByThePage) {
    // Stays empty until the callback runs, which tells "not answered yet" from an answer.
    std::optional<MessageBoxAnswer> got;
    MessageBoxRequest r;
    r.caption = "Question";
    r.text = "Include subfolders?";
    r.buttons = MessageBoxButtons::kYesNoCancel;
    r.icon = MessageBoxIcon::kQuestion;
    ShowMessageBox(r, [&](MessageBoxAnswer a) { got = a; });
    const json shown = Shown();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["kind"], "messageBox");
    EXPECT_EQ(shown["title"], "Question");
    EXPECT_EQ(shown["text"], "Include subfolders?");
    EXPECT_EQ(shown["buttons"], "yesNoCancel");
    EXPECT_EQ(shown["icon"], "question");
    EXPECT_EQ(shown["defaultButton"], "yes");
    const int64_t id = shown["dialogId"];

    // "ok" is not one of the yes, no and cancel buttons this box offers. The refusal must not use
    // up the id, because the next answer is sent under the same one.
    json refused = Answer({{"dialogId", id}, {"button", "ok"}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "invalidAnswer");
    EXPECT_EQ(PendingPageDialogCount(), 1u) << "a refused answer leaves the dialog open";

    json taken = Answer({{"dialogId", id}, {"button", "no"}});
    EXPECT_EQ(taken["ok"], true);
    EXPECT_EQ(taken["op"], "dialog:answer");
    EXPECT_FALSE(got) << "the answer runs after the page's request, not inside it";
    RunScheduled();
    EXPECT_EQ(got, MessageBoxAnswer::kNo);

    // The accepted answer closed the dialog, so repeating it finds no dialog under that id and
    // cannot run the callback twice.
    json again = Answer({{"dialogId", id}, {"button", "no"}});
    EXPECT_EQ(again["error"], "unknownDialog");
    EXPECT_EQ(Answer({{"dialogId", "1"}})["error"], "unknownDialog");
}

TEST_F(PageDialogsTest, PickersCarryTheirContentsAndTakeAPathOrACancel) {
    const std::string folder = std::filesystem::temp_directory_path().string();
    // A cancel arrives as an empty optional, the same as a fresh variable. Starting from a text
    // makes it visible that the callback really ran.
    std::optional<std::string> got = std::string("unanswered");
    ShowLoadProjectDialog(folder, [&](std::optional<std::string> p) { got = p; });
    json shown = Shown();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["kind"], "openFile");
    EXPECT_EQ(shown["title"], "Load project");
    EXPECT_EQ(shown["folder"], folder);
    EXPECT_EQ(shown["fileMustExist"], true);
    ASSERT_EQ(shown["filters"].size(), 2u);
    EXPECT_EQ(shown["filters"][1], (json{{"name", "All files (*.*)"}, {"pattern", "*.*"}}));
    // An empty path does not count as a cancel; the page has to send "cancelled" for that.
    EXPECT_EQ(Answer({{"dialogId", shown["dialogId"]}, {"path", ""}})["error"], "invalidAnswer");
    // The dialog was shown with fileMustExist, so a path to a missing file is refused with a
    // reason and the picker stays open for another try.
    const json missing = Answer({{"dialogId", shown["dialogId"]}, {"path", folder + "/no-such.qvp"}});
    EXPECT_EQ(missing["error"], "invalidPath");
    EXPECT_EQ(missing["reason"], "fileMissing");
    EXPECT_EQ(PendingPageDialogCount(), 1u);
    EXPECT_EQ(Answer({{"dialogId", shown["dialogId"]}, {"cancelled", true}})["ok"], true);
    RunScheduled();
    EXPECT_EQ(got, std::nullopt);

    ShowFolderPickerDialog("Choose", folder, [&](std::optional<std::string> p) { got = p; });
    shown = Shown();
    EXPECT_EQ(shown["kind"], "pickFolder");
    EXPECT_EQ(Answer({{"dialogId", shown["dialogId"]}, {"path", folder}})["ok"], true);
    RunScheduled();
    EXPECT_EQ(got, folder);

    // No file name is passed here, yet the page is offered "Project.qvp".
    ShowSaveProjectDialog(folder, "", "Save project as", [&](std::optional<std::string> p) { got = p; });
    shown = Shown();
    EXPECT_EQ(shown["kind"], "saveFile");
    EXPECT_EQ(shown["fileName"], "Project.qvp");
    EXPECT_EQ(shown["overwritePrompt"], true);
    EXPECT_EQ(shown["defaultExtension"], "qvp");
    // The path comes without an extension and the default one is added before the callback gets
    // it: "/live" becomes "/live.qvp".
    EXPECT_EQ(Answer({{"dialogId", shown["dialogId"]}, {"path", folder + "/live"}})["ok"], true);
    RunScheduled();
    EXPECT_EQ(got, folder + "/live.qvp");
}

TEST_F(PageDialogsTest, ADialogThePageLeavesTakesItsDefault) {
    std::vector<MessageBoxAnswer> answers;
    MessageBoxRequest r;
    r.caption = "Question";
    r.buttons = MessageBoxButtons::kYesNo;
    r.default_answer = MessageBoxAnswer::kNo;
    ShowMessageBox(r, [&](MessageBoxAnswer a) { answers.push_back(a); });
    // The page is replaced by another view: the open question cannot be answered there.
    AdvanceMainShellWebViewGeneration();
    RunScheduled();  // the watch
    RunScheduled();  // the answer
    // Comparing the whole list also shows that the default was delivered once and not again by a
    // later turn.
    EXPECT_EQ(answers, (std::vector<MessageBoxAnswer>{MessageBoxAnswer::kNo}));
    EXPECT_EQ(PendingPageDialogCount(), 0u);

    // A page that stays silent past the time.
    SetMainShellWebView(view);
    // With no time allowed, the next run of the watch already finds the dialog overdue.
    SetPageDialogAnswerTimeoutMs(0);
    view->messages.clear();
    ShowMessageBox(r, [&](MessageBoxAnswer a) { answers.push_back(a); });
    const int64_t id = Shown()["dialogId"];
    RunScheduled();
    RunScheduled();
    EXPECT_EQ(answers.size(), 2u);
    // The sequence number is copied from the message under test, so the comparison covers the
    // type, the id and the absence of further fields, not the number.
    EXPECT_EQ(view->messages.back(), (json{{"type", "dialog:close"},
                                           {"dialogId", id},
                                           {"uiStateSeq", view->messages.back()["uiStateSeq"]}}));
}

TEST_F(PageDialogsTest, WithoutAViewTheNoPageHostAnswersAtOnce) {
    TearDownMainShellWebView();
    std::optional<MessageBoxAnswer> box;
    std::optional<std::string> path = std::string("unanswered");
    // With no page to show it, the text of the box goes to stderr, where the test picks it up.
    testing::internal::CaptureStderr();
    ShowInfoMessageBox("Batch conversion", "No XML files were found to convert.",
                       [&](MessageBoxAnswer a) { box = a; });
    ShowFolderPickerDialog("Pick", "", [&](std::optional<std::string> p) { path = p; });
    const std::string err = testing::internal::GetCapturedStderr();
    // RunScheduled() is not called before these checks: without a page the callbacks run inside
    // the Show calls.
    EXPECT_EQ(box, MessageBoxAnswer::kOk);
    EXPECT_EQ(path, std::nullopt);
    EXPECT_NE(err.find("Batch conversion: No XML files were found to convert."), std::string::npos) << err;
    // The fixture still holds the view object after it was taken down, so it can show that nothing
    // was posted to it.
    EXPECT_TRUE(view->messages.empty());
}

}  // namespace
