// The page's dialogs: the open questions, their watch for a lost page or an expired time, and the
// page's answers. User-interface thread only.
#include "web_bridge/page_dialogs.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Deadlines are checked only on this beat, so a dialog can outlive its time by about a quarter of
// a second.
constexpr int32_t kWatchPeriodMs = 250;

// is_box decides which half is in use: box with box_answer, or file with path_answer. The
// generation is that of the page the dialog was posted to, and tells later whether that page is
// still the current one.
struct OpenDialog {
    bool is_box = false;
    MessageBoxRequest box;
    FileDialogRequest file;
    MessageBoxCallback box_answer;
    PathCallback path_answer;
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point deadline;
};

PageDialogHost g_page_host;
// An entry lives here exactly as long as its dialog may still be answered. Whoever ends a dialog
// moves the entry out and erases it before delivering, so a callback can't be delivered twice.
std::map<int64_t, OpenDialog> g_open;
// Incremented before use, so the first dialog is 1. Ids aren't reused, so a late answer to an
// ended dialog can't hit a newer one.
int64_t g_next_id = 0;
int32_t g_timeout_ms = 10 * 60 * 1000;
// True while a Watch call is scheduled; it keeps Open from starting a second chain of timers.
bool g_watching = false;

const char* ButtonsWord(MessageBoxButtons b) {
    switch (b) {
        case MessageBoxButtons::kOk:
            return "ok";
        case MessageBoxButtons::kOkCancel:
            return "okCancel";
        case MessageBoxButtons::kYesNo:
            return "yesNo";
        case MessageBoxButtons::kYesNoCancel:
            return "yesNoCancel";
    }
    return "ok";
}

const char* IconWord(MessageBoxIcon i) {
    switch (i) {
        case MessageBoxIcon::kInformation:
            return "information";
        case MessageBoxIcon::kQuestion:
            return "question";
        case MessageBoxIcon::kWarning:
            return "warning";
        case MessageBoxIcon::kError:
            return "error";
    }
    return "information";
}

// The inverse of AnswerFromWord; a word changed in one must change in the other, or the page's
// default button would come back as an invalid answer.
const char* AnswerWord(MessageBoxAnswer a) {
    switch (a) {
        case MessageBoxAnswer::kOk:
            return "ok";
        case MessageBoxAnswer::kCancel:
            return "cancel";
        case MessageBoxAnswer::kYes:
            return "yes";
        case MessageBoxAnswer::kNo:
            return "no";
    }
    return "ok";
}

// The match is exact and case-sensitive. An unknown word gives nullopt, which
// ExecuteDialogAnswerRequest turns into "invalidAnswer".
std::optional<MessageBoxAnswer> AnswerFromWord(const std::string& word) {
    if (word == "ok") return MessageBoxAnswer::kOk;
    if (word == "cancel") return MessageBoxAnswer::kCancel;
    if (word == "yes") return MessageBoxAnswer::kYes;
    if (word == "no") return MessageBoxAnswer::kNo;
    return std::nullopt;
}

const char* KindWord(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::kOpenFile:
            return "openFile";
        case FileDialogKind::kSaveFile:
            return "saveFile";
        case FileDialogKind::kPickFolder:
            return "pickFolder";
    }
    return "openFile";
}

// Answers run as their own callbacks: an answer that opens the next dialog or posts replies must not
// run inside the page request that delivered it, whose request id every ack would carry.
void Deliver(OpenDialog dialog, std::optional<MessageBoxAnswer> box, std::optional<std::string> path) {
    // The callbacks move into the scheduled call, so they no longer depend on g_open. The lambda
    // is mutable because path is moved on to the callback.
    ScheduleUiCall(0, [dialog = std::move(dialog), box, path = std::move(path)]() mutable {
        if (dialog.is_box) {
            // A missing box value means that the dialog ended without an answer, and the box's
            // default button stands in. A picker gets nullopt instead, meaning nothing chosen.
            if (dialog.box_answer) dialog.box_answer(box.value_or(DefaultMessageBoxAnswer(dialog.box)));
        } else if (dialog.path_answer) {
            dialog.path_answer(std::move(path));
        }
    });
}

// Ends a dialog with its default answer; `withdraw` also tells the page to take it down.
void EndWithDefault(int64_t id, const char* reason, bool withdraw) {
    auto it = g_open.find(id);
    if (it == g_open.end()) return;
    OpenDialog dialog = std::move(it->second);
    g_open.erase(it);
    QV_LOG(1) << "[DIAG] DialogDefaultAnswer dialogId=" << id << " reason=" << reason << std::endl;
    // Only the page that was shown the dialog is told to close it. If a newer page has taken over,
    // the stored generation is out of date and nothing is posted, as the new page never had this
    // dialog.
    if (withdraw && IsWebViewGenerationCurrent(dialog.generation)) {
        PostJsonToWebView(GetMainShellWebView().get(), json{{"type", "dialog:close"}, {"dialogId", id}});
    }
    Deliver(std::move(dialog), std::nullopt, std::nullopt);
}

void Watch() {
    // The scheduled call is now used up. It is renewed below only while dialogs remain, so no
    // timer runs when nothing is open.
    g_watching = false;
    const auto now = std::chrono::steady_clock::now();
    // The ended ids are gathered first because EndWithDefault erases from g_open, which would
    // invalidate the iterator of a loop still running over it.
    std::vector<std::pair<int64_t, const char*>> ended;
    for (const auto& [id, dialog] : g_open) {
        // A lost page is tested before the deadline, so a dialog to which both apply is logged as
        // "pageGone".
        if (!IsWebViewGenerationCurrent(dialog.generation) || GetMainShellWebView() == nullptr) {
            ended.emplace_back(id, "pageGone");
        } else if (now >= dialog.deadline) {
            ended.emplace_back(id, "timeout");
        }
    }
    for (const auto& [id, reason] : ended) EndWithDefault(id, reason, true);
    if (!g_open.empty()) {
        g_watching = true;
        ScheduleUiCall(kWatchPeriodMs, Watch);
    }
}

// Posts the dialog to the page; false when there is no page to ask.
bool Open(OpenDialog dialog, const std::function<json(int64_t)>& build) {
    // The shared pointer keeps the view alive until the message has been posted.
    const std::shared_ptr<WebView> view = GetMainShellWebView();
    const uint64_t generation = GetMainShellWebViewGeneration();
    // Nothing has been registered at this point, so the caller may hand the question to another
    // host without its being answered twice.
    if (view == nullptr || !IsWebViewGenerationCurrent(generation)) return false;
    const int64_t id = ++g_next_id;
    dialog.generation = generation;
    // The deadline is fixed at opening: a later SetPageDialogAnswerTimeoutMs affects only dialogs
    // opened after it. The steady clock keeps changes of the system time from shortening or
    // stretching the wait.
    dialog.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms);
    // Registered before it is posted, so the id is known by the time the page can answer. The
    // dialog is moved from here on, which is why build works from the caller's request.
    g_open.emplace(id, std::move(dialog));
    PostJsonToWebView(view.get(), build(id));
    if (!g_watching) {
        g_watching = true;
        ScheduleUiCall(kWatchPeriodMs, Watch);
    }
    return true;
}

}  // namespace

json BuildMessageBoxShowJson(int64_t dialog_id, const MessageBoxRequest& request) {
    return json{{"type", "dialog:show"},
                {"dialogId", dialog_id},
                {"kind", "messageBox"},
                {"title", request.caption},
                {"text", request.text},
                {"buttons", ButtonsWord(request.buttons)},
                {"icon", IconWord(request.icon)},
                {"defaultButton", AnswerWord(DefaultMessageBoxAnswer(request))},
                {"spanish", DialogLanguageIsSpanish()}};
}

json BuildFileDialogShowJson(int64_t dialog_id, const FileDialogRequest& request) {
    json filters = json::array();
    for (const FileTypeFilter& f : request.filters)
        filters.push_back({{"name", f.name}, {"pattern", f.pattern}});
    return json{{"type", "dialog:show"},
                {"dialogId", dialog_id},
                {"kind", KindWord(request.kind)},
                {"title", request.title},
                {"folder", request.folder},
                {"fileName", request.file_name},
                {"filters", std::move(filters)},
                {"fileMustExist", request.file_must_exist},
                {"overwritePrompt", request.overwrite_prompt},
                {"defaultExtension", request.default_extension},
                {"spanish", DialogLanguageIsSpanish()}};
}

void PageDialogHost::AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) {
    OpenDialog dialog;
    dialog.is_box = true;
    dialog.box = request;
    // Copied, not moved: when Open returns false its dialog is lost, and the no-page host below
    // still needs the callback.
    dialog.box_answer = answer;
    // Capturing request by reference is enough, because Open calls the builder before it returns
    // and doesn't keep it.
    if (Open(std::move(dialog), [&request](int64_t id) { return BuildMessageBoxShowJson(id, request); }))
        return;
    NoPageDialogHost().AskMessageBox(request, std::move(answer));
}

void PageDialogHost::AskFileDialog(const FileDialogRequest& request, PathCallback answer) {
    OpenDialog dialog;
    dialog.file = request;
    dialog.path_answer = answer;
    if (Open(std::move(dialog), [&request](int64_t id) { return BuildFileDialogShowJson(id, request); }))
        return;
    NoPageDialogHost().AskFileDialog(request, std::move(answer));
}

void ExecuteDialogAnswerRequest(WebView* view, const json& request) {
    const auto id_it = request.find("dialogId");
    // An id sent as a string or as a fraction such as 5.0 is refused here, before get could
    // convert it or throw.
    if (id_it == request.end() || !id_it->is_number_integer()) {
        SendAckToWebView(view, "dialog:answer", json{{"ok", false}, {"error", "unknownDialog"}});
        return;
    }
    const int64_t id = id_it->get<int64_t>();
    auto it = g_open.find(id);
    if (it == g_open.end()) {
        SendAckToWebView(view, "dialog:answer",
                         json{{"ok", false}, {"dialogId", id}, {"error", "unknownDialog"}});
        return;
    }
    std::optional<MessageBoxAnswer> box;
    std::optional<std::string> path;
    bool valid = false;
    if (it->second.is_box) {
        const auto b = request.find("button");
        if (b != request.end() && b->is_string()) box = AnswerFromWord(b->get<std::string>());
        // A known word isn't enough; the box must offer that button. "yes" for an OK/Cancel box
        // parses but is still invalid.
        valid = box && MessageBoxHasButton(it->second.box.buttons, *box);
    } else {
        const auto c = request.find("cancelled");
        const auto p = request.find("path");
        // A true "cancelled" wins over any path sent with it, and path stays empty, which the
        // callback receives as nothing chosen. With "cancelled": false the path decides.
        if (c != request.end() && c->is_boolean() && c->get<bool>()) {
            valid = true;
        } else if (p != request.end() && p->is_string() && !p->get<std::string>().empty()) {
            std::string chosen = p->get<std::string>();
            const std::string why = CheckFileDialogAnswer(it->second.file, chosen);
            if (!why.empty()) {
                // The dialog stays open for another choice, as a native one refuses such a name.
                SendAckToWebView(
                    view, "dialog:answer",
                    json{{"ok", false}, {"dialogId", id}, {"error", "invalidPath"}, {"reason", why}});
                return;
            }
            path = p->get<std::string>();
            valid = true;
        }
    }
    // The entry has not been touched, so the page may answer again until the original deadline.
    if (!valid) {
        SendAckToWebView(view, "dialog:answer",
                         json{{"ok", false}, {"dialogId", id}, {"error", "invalidAnswer"}});
        return;
    }
    // Taken out before the ack and the delivery, so a repeated answer with this id gets
    // "unknownDialog" and the callback isn't scheduled again.
    OpenDialog dialog = std::move(it->second);
    g_open.erase(it);
    // Deliver only schedules the callback, so this ack goes out ahead of anything the callback
    // posts.
    SendAckToWebView(view, "dialog:answer", json{{"ok", true}, {"dialogId", id}});
    Deliver(std::move(dialog), box, std::move(path));
}

void SetPageDialogAnswerTimeoutMs(int32_t ms) { g_timeout_ms = ms; }

size_t PendingPageDialogCount() { return g_open.size(); }

void InstallPageDialogs(WebRequestTable& table) {
    SetDialogLanguageSource(IsUiLanguageSpanish);
    SetDialogHost(&g_page_host);
    table.BindHandler("dialog:answer",
                      [](const WebRequest& r) { ExecuteDialogAnswerRequest(r.sender, r.message); });
}

void RemovePageDialogs() {
    // The page host goes first, so a default answer that asks a follow-up question reaches the
    // no-page host and doesn't open a new page dialog during shut-down.
    SetDialogHost(nullptr);
    // The ids are copied because EndWithDefault erases entries from the map.
    std::vector<int64_t> ids;
    for (const auto& [id, dialog] : g_open) ids.push_back(id);
    // With withdraw false the page gets no "dialog:close"; the callbacks still receive their
    // default answers.
    for (int64_t id : ids) EndWithDefault(id, "shutdown", false);
}
