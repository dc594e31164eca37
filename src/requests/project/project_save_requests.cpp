// "projectSave", "projectSaveAs" and "manualSaveAudioPromptResponse": the scheduled save steps, the
// audio-interruption question, the progress rows and the replies. User-interface thread.
#include "requests/project/project_save_requests.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_saver.h"
#include "platform/file_dialogs.h"
#include "plugins/plugin_gui_manager.h"
#include "requests/project/project_load_requests.h"
#include "requests/project/project_transition_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Takes one manual save from request to reply as a chain of scheduled callbacks. SaveStep settles
// the path, BeginManualSaveWithStyledPrompt either goes straight on or parks the save in g_pending
// until the page answers, WriteStep starts the save, and FinishConfirmedManualSaveOnUi polls for
// its outcome. A ManualSaveContext is copied from step to step, and the steps compare it with the
// current page, song and session before they act. g_pending holds one question at a time, and
// plug-in editors stay suspended exactly as long as it is set.
constexpr const char* kSavingLabel = "Saving project\u2026";
// Time between posting the progress row and starting the write, during which the interface thread
// is free to run other work.
constexpr int kWriteDelayMs = 75;
constexpr int kPollMs = 50;

// Copied by value into each callback. The shared pointer keeps the song alive while a step waits,
// even if the audio server has moved on to another one.
struct ManualSaveContext {
    uint64_t webViewGeneration = 0;
    // Compared together with the song pointer: the same Song object with another number counts as
    // another session.
    uint64_t projectSessionGeneration = 0;
    std::shared_ptr<Song> song;
    std::string path;
    std::string requestType;
    // The page request's id: the reply leaves from a scheduled step, after the dispatcher has let go
    // of it, and two saves in flight must be told apart.
    std::string pageRequestId;
    // Takes that were still recording when the save was made and are not in the file.
    int recordingsLeftOut = 0;
    // Wording for the log lines only; the progress rows say "save" in both modes.
    const char* mode() const { return requestType == "projectSaveAs" ? "saveAs" : "save"; }
    json Reply(json reply) const {
        if (!pageRequestId.empty()) reply["_hostBridgeRequestId"] = pageRequestId;
        return reply;
    }
};

// Passes through three states: id 0 is no question, an id with `accepted` false awaits the page,
// and an id with `accepted` true waits for WriteStep to run and clear it.
struct PendingManualSaveConfirmation {
    uint64_t requestId = 0;
    ManualSaveContext context;
    bool accepted = false;
};

PendingManualSaveConfirmation g_pending;
// Starts at 1 because id 0 stands for "no question" throughout.
std::atomic<uint64_t> g_next_prompt_id{1};

bool Spanish() { return GetPreferencesSnapshot().uiLanguage == "ES"; }

// Null once the page has gone. Steps ask again each time instead of carrying the pointer across a
// scheduled call.
WebView* ViewFor(uint64_t generation) {
    if (generation == 0 || !IsWebViewGenerationCurrent(generation)) return nullptr;
    return GetMainShellWebView().get();
}

void Row(const ManualSaveContext& c, const std::string& label, double progress, bool visible,
         bool cancelled = false) {
    SendProjectOperationToWebView(ViewFor(c.webViewGeneration), "save", label, progress, visible, cancelled);
}

// The error box of a failed save. Message boxes reach the user through the page's dialog interface
// once it exists; until then the text goes to the diagnostic log and standard error.
void ShowSaveErrorBox(const char* english, const char* spanish) {
    const char* text = Spanish() ? spanish : english;
    QV_LOG(1) << "[DIAG] ProjectSaveErrorBox text=" << text << std::endl;
}

// The failure reply; "reason" carries the system's own words for what stopped the write (a full
// disk, a refused permission) when the save met one, so that the performer learns what to fix.
json SaveFailedReply(const std::string& path, bool attempted = true) {
    json reply{{"ok", false}, {"path", path}, {"error", "saveFailed"}};
    // The system error is that of the last save that ran, so a save turned away before it began
    // must not report it. Error 0 adds no "reason".
    if (const int error = attempted ? LastProjectSaveSystemError() : 0; error != 0)
        reply["reason"] = std::strerror(error);
    return reply;
}

// True while the page, the song held by the audio server and the session number all match the
// context. For example, a context taken at session 4 is refused once its song carries 5.
bool IsManualSaveConfirmationCurrent(const ManualSaveContext& c) {
    if (c.webViewGeneration == 0 || !IsWebViewGenerationCurrent(c.webViewGeneration) || c.song == nullptr)
        return false;
    const std::shared_ptr<Song> rendered = AudioServer::instance()->getSong();
    return rendered == c.song && c.song->projectSessionGeneration == c.projectSessionGeneration;
}

// First called directly by WriteStep, then reschedules itself every 50 ms with its own copy of the
// context until the save has finished; there is no limit on the number of polls.
void FinishConfirmedManualSaveOnUi(ManualSaveContext c) {
    if (c.song == nullptr) return;
    const ProjectSaveAsyncPollResult poll = PollManualProjectSaveAsync(*c.song);
    if (!poll.finished) {
        ScheduleUiCall(kPollMs, [c] { FinishConfirmedManualSaveOnUi(c); });
        return;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveDelayedEnd mode=" << c.mode() << " path=" << c.path
              << " success=" << (poll.success ? 1 : 0) << std::endl;
    // Checked only after the poll has finished, so the outcome reaches the log even when there is
    // no longer a page or session to tell.
    if (!IsManualSaveConfirmationCurrent(c)) return;
    Row(c, kSavingLabel, 1.0, false);
    if (poll.success) {
        WebView* view = ViewFor(c.webViewGeneration);
        if (view != nullptr) {
            json reply{{"path", c.path}};
            // Said with the success, as the file lacks what the performer hears being recorded.
            if (c.recordingsLeftOut > 0) reply["recordingsLeftOut"] = c.recordingsLeftOut;
            // The ack answers the one request and carries its id; the event that follows carries
            // only the file path.
            SendAckToWebView(view, c.requestType, c.Reply(std::move(reply)));
            PostJsonToWebView(view, json{{"type", "projectSaved"}, {"filepath", c.path}});
        }
        return;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveError code=async_persistence_failed path=" << c.path << std::endl;
    ShowSaveErrorBox(
        "The project could not be saved. The previous project has not been replaced. See the diagnostic log.",
        "No se pudo guardar el proyecto. El proyecto anterior no se ha sustituido. Consulta el log.");
    // A failed save is told to the page as a failure, never left without an answer.
    WebView* view = ViewFor(c.webViewGeneration);
    if (view != nullptr) SendAckToWebView(view, c.requestType, c.Reply(SaveFailedReply(c.path)));
}

// `request_id` is the question's id, or 0 when the save needed no question.
void WriteStep(ManualSaveContext c, uint64_t request_id) {
    // The question may have been cleared during the 75 ms delay, which withdraws the save. This
    // precedes the guard below, so a withdrawn step leaves a newer question alone.
    if (request_id != 0 && (request_id != g_pending.requestId || !g_pending.accepted)) return;
    // Clears the question on every way out, exceptions included. The id is compared again so that
    // only this step's own question is cleared. Editors are therefore released when this step
    // returns, not when the later polls end.
    struct ClearAtEnd {
        uint64_t id;
        ~ClearAtEnd() {
            if (id != 0 && id == g_pending.requestId) ClearPendingManualSaveConfirmation();
        }
    } clear_at_end{request_id};
    if (!IsManualSaveConfirmationCurrent(c)) {
        Row(c, "Save cancelled", 0.0, false, true);
        QV_LOG(1) << "[DIAG] ProjectSaveCancelled reason=stale_session" << std::endl;
        return;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveDelayedBegin mode=" << c.mode() << " path=" << c.path << std::endl;
    std::string failure;
    bool saved = false;
    bool attempted = false;
    try {
        // One save at a time: with another pending or running, this one fails with `attempted`
        // still false, and its reply gives no system reason.
        if (!IsUiThread() || HasPendingProjectSave(*c.song) || c.song->manual_save_running) {
            saved = false;
        } else {
            attempted = true;
            c.song->manual_save_running = true;
            // Resets the flag on a throw as well; left set, it would turn away each later manual
            // save of this song. It covers only the call below, not the polling afterwards.
            struct Running {
                Song& song;
                ~Running() { song.manual_save_running = false; }
            } running{*c.song};
            ProjectSaveOptions options;
            // With this set, a true result is not yet the final outcome, which is why success
            // leads to polling and not to an immediate reply.
            options.allowAsync = true;
            saved = SaveProjectConsistent(*c.song, c.path, options);
            // Read right after the save, as it describes the latest one, and kept in the context
            // for the reply that leaves after the polls.
            c.recordingsLeftOut = LastProjectSaveRecordingsLeftOut();
        }
        if (!saved) failure = "project save capture returned false";
    } catch (const std::exception& e) {
        // An exception can also come after `saved` was set, so it is taken back here.
        saved = false;
        failure = e.what();
    }
    if (saved) {
        FinishConfirmedManualSaveOnUi(c);
        return;
    }
    // The save never got going, so no poll will follow: the row is closed and the failure answered
    // here.
    Row(c, kSavingLabel, 1.0, false);
    QV_LOG(1) << "[DIAG] WebRequestError request=" << c.requestType << "(delayed) message=" << failure
              << std::endl;
    ShowSaveErrorBox(
        "The project could not be saved. The original project has not been replaced. Check the diagnostic "
        "log for the cause (for example, a VST state-save error).",
        "No se pudo guardar el proyecto. El proyecto original no se ha sustituido. Consulta el log para "
        "ver la causa (por ejemplo, un error al guardar el estado de un VST).");
    WebView* view = ViewFor(c.webViewGeneration);
    if (view != nullptr) SendAckToWebView(view, c.requestType, c.Reply(SaveFailedReply(c.path, attempted)));
}

// Shows the row at 15 percent and leaves the write to a later callback. If the context has gone
// stale, it only clears the question it belongs to.
void ScheduleConfirmedManualSave(const ManualSaveContext& c, uint64_t request_id) {
    if (IsManualSaveConfirmationCurrent(c)) {
        Row(c, kSavingLabel, 0.15, true);
        ScheduleUiCall(kWriteDelayMs, [c, request_id] { WriteStep(c, request_id); });
        return;
    }
    if (request_id != 0 && request_id == g_pending.requestId) ClearPendingManualSaveConfirmation();
}

void BeginManualSaveWithStyledPrompt(const ManualSaveContext& c) {
    if (!IsManualSaveConfirmationCurrent(c)) return;
    // A question asked of a page that has gone since is never answered; it must not block saving.
    if (g_pending.requestId != 0 && !IsWebViewGenerationCurrent(g_pending.context.webViewGeneration))
        ClearPendingManualSaveConfirmation();
    // Overwriting an open question would lose its context and suspend the editors twice for a
    // single release, so the new save is dropped.
    if (g_pending.requestId != 0) {
        QV_LOG(1) << "[DIAG] ProjectSaveCancelled reason=pending_confirmation" << std::endl;
        return;
    }
    if (c.song->transport_run_state.load() != 1 || !AudioServer::instance()->isStreamActive()) {
        // Id 0 tells WriteStep that there is no question to check or clear.
        ScheduleConfirmedManualSave(c, 0);
        return;
    }
    WebView* view = ViewFor(c.webViewGeneration);
    // Tested before anything is stored or suspended, so there is nothing to undo on this return.
    if (view == nullptr) {
        QV_LOG(1) << "[DIAG] ProjectSaveCancelled reason=confirmation_unavailable" << std::endl;
        return;
    }
    const uint64_t id = g_next_prompt_id.fetch_add(1);
    // Stored before the page is asked, so that its answer finds the id, and paired with the
    // suspension on the next line, which clearing the question releases.
    g_pending = PendingManualSaveConfirmation{id, c, false};
    PushPluginEditorSuspend();
    PostJsonToWebView(view, json{{"type", "manualSaveAudioPrompt"}, {"requestId", id}});
    QV_LOG(2) << "[DIAG] ProjectSaveAwaitingAudioConfirmation mode=" << c.mode() << std::endl;
}

void SaveStep(bool save_as, uint64_t generation, const std::string& request_id) {
    const char* request = save_as ? "projectSaveAs" : "projectSave";
    const char* mode = save_as ? "saveAs" : "save";
    try {
        if (generation == 0 || !IsWebViewGenerationCurrent(generation)) return;
        std::shared_ptr<Song> song = AudioServer::instance()->getSong();
        if (song == nullptr) return;
        // Common to the known path and the dialog's choice. The page is checked again because it
        // may have gone while the dialog was open. `request` points to a string literal, so the
        // callback can keep it after this function returns.
        const auto proceed = [generation, song, request, request_id](const std::string& path) {
            if (!IsWebViewGenerationCurrent(generation)) return;
            ManualSaveContext c{generation, song->projectSessionGeneration, song, path, request, request_id};
            BeginManualSaveWithStyledPrompt(c);
        };
        if (!save_as && !song->project_file_path.empty()) {
            proceed(song->project_file_path);
            return;
        }
        QV_LOG(1) << "[DIAG] ProjectSaveDialogOpen mode=" << mode << std::endl;
        AskProjectFileToSave(GetDefaultProjectFolder(*song), GetDefaultProjectFileName(*song),
                             Spanish() ? "Guardar proyecto como" : "Save project as",
                             [proceed, mode, request](std::optional<std::string> chosen) {
                                 QV_LOG(1) << "[DIAG] ProjectSaveDialogClosed mode=" << mode
                                           << " selected=" << (chosen ? 1 : 0) << std::endl;
                                 if (!chosen) return;
                                 // The dialog's callback can run after SaveStep has returned,
                                 // where the outer handler no longer catches anything.
                                 try {
                                     proceed(*chosen);
                                 } catch (const std::exception& e) {
                                     QV_LOG(1) << "[DIAG] WebRequestError request=" << request
                                               << " message=" << e.what() << std::endl;
                                 }
                             });
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=" << request << " message=" << e.what() << std::endl;
    }
}

}  // namespace

void ExecuteProjectSaveRequest(bool save_as, const std::string& request_id) {
    // Taken now and not in the callback, so that the save belongs to the page present when it was
    // requested.
    const uint64_t generation = GetMainShellWebViewGeneration();
    ScheduleUiCall(0, [save_as, generation, request_id] { SaveStep(save_as, generation, request_id); });
}

void HandleManualSaveAudioPromptResponse(uint64_t request_id, const std::string& action) {
    // An unknown id, or a second answer to an accepted question, is ignored; otherwise two
    // "continue" messages would schedule two writes.
    if (request_id == 0 || request_id != g_pending.requestId || g_pending.accepted) return;
    // A copy, because clearing the question below empties g_pending while the context is still
    // needed for the row.
    const ManualSaveContext c = g_pending.context;
    if (action == "continue" && IsManualSaveConfirmationCurrent(c)) {
        // Set before scheduling, since WriteStep requires it. The question stays in place until
        // then and keeps other saves out.
        g_pending.accepted = true;
        ScheduleConfirmedManualSave(c, request_id);
        return;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveCancelled reason="
              << (action == "cancel" ? "audio_interruption_declined" : "stale_or_invalid_confirmation")
              << std::endl;
    ClearPendingManualSaveConfirmation();
    if (IsWebViewGenerationCurrent(c.webViewGeneration)) Row(c, "Save cancelled", 0.0, false, true);
}

void ClearPendingManualSaveConfirmation() {
    // Read before the reset, which wipes the id. A call with no question open releases nothing, so
    // suspensions and releases stay paired.
    const bool had_prompt = g_pending.requestId != 0;
    g_pending = PendingManualSaveConfirmation{};
    // The editor suspension begun with the prompt ends with it.
    if (had_prompt) PopPluginEditorSuspend();
}

void RegisterProjectSaveRequestHandlers(WebRequestTable& table) {
    table.BindHandler("projectSave",
                      [](const WebRequest& r) { ExecuteProjectSaveRequest(false, r.request_id); });
    table.BindHandler("projectSaveAs",
                      [](const WebRequest& r) { ExecuteProjectSaveRequest(true, r.request_id); });
    table.BindHandler("manualSaveAudioPromptResponse", [](const WebRequest& r) {
        uint64_t id = 0;
        std::string action = "cancel";
        const json& m = r.message;
        // A missing, negative, fractional or text id leaves 0, which the handler ignores. A
        // missing action counts as "cancel", so a malformed answer never starts a save.
        if (m.contains("requestId") && m["requestId"].is_number_unsigned())
            id = m["requestId"].get<uint64_t>();
        if (m.contains("action") && m["action"].is_string()) action = m["action"].get<std::string>();
        HandleManualSaveAudioPromptResponse(id, action);
    });
}
