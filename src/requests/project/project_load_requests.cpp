// "projectLoad": the scheduled load steps, their progress rows and replies. User-interface thread.
#include "requests/project/project_load_requests.h"

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_loader.h"
#include "persistence/project_recovery.h"
#include "platform/file_dialogs.h"
#include "requests/clips/session_view_requests.h"
#include "requests/project/project_transition_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Shared by the opening, waiting and closing rows of a load, so the text stays the same while the
// progress goes from 0.12 through 0.72 and 0.92 to 1.0.
constexpr const char* kLoadingLabel = "Loading project\u2026";
// With kPolls this bounds the wait for plugin restores: 160 polls of 75 ms are 12 seconds of
// scheduled delay, plus whatever time the steps themselves take.
constexpr int kPollMs = 75;
constexpr int kPolls = 160;
constexpr int kLoadDelayMs = 250;

// The view a step posts to: the page's current view while the request's page is still the one shown.
WebView* ViewFor(uint64_t generation) {
    // Null means the asking page has been replaced. The view is looked up anew at each step
    // instead of being kept, since a reload can come between two scheduled calls.
    if (!IsWebViewGenerationCurrent(generation)) return nullptr;
    return GetMainShellWebView().get();
}

// A stale generation gives a null view, which SendProjectOperationToWebView ignores, so steps may
// call this without checking the page first. A row with `visible` false takes the progress display
// down.
void Row(uint64_t generation, const std::string& label, double progress, bool visible,
         bool cancelled = false) {
    SendProjectOperationToWebView(ViewFor(generation), "load", label, progress, visible, cancelled);
}

// The load answers from scheduled steps, after the dispatcher has let go of the request's id; the
// steps carry it themselves, so that two loads in flight can be told apart.
json WithRequestId(json reply, const std::string& request_id) {
    // An empty id leaves the reply as it was. A JSON null turns into an object on this assignment,
    // which is what lets LoadStep build its `origin` from json(nullptr).
    if (!request_id.empty()) reply["_hostBridgeRequestId"] = request_id;
    return reply;
}

// Second step, run kLoadDelayMs after LoadStep. The Song and the page are looked up again because
// either may have changed during the delay. The generation is tested once more after each long
// call, so a replaced page gets no further rows or replies. Success is not answered here; that is
// left to the polling at the end.
void DelayedLoad(const std::string& path, const ProjectSessionInitCallback& session_init, uint64_t generation,
                 bool discard_recovery_when_replaced, const std::string& request_id) {
    try {
        Song* song = GetRuntimeSong();
        if (!IsWebViewGenerationCurrent(generation) || song == nullptr) return;
        QV_LOG(2) << "[DIAG] ProjectLoadDelayedBegin path=" << path << std::endl;
        const bool ok = song->new_project(-1, -1, path);
        QV_LOG(2) << "[DIAG] ProjectLoadDelayedAfterNewProject path=" << path << " ok=" << (ok ? 1 : 0)
                  << std::endl;
        if (!IsWebViewGenerationCurrent(generation)) return;
        // Posted before the result is examined; on failure the next row hides it again with the
        // error text.
        Row(generation, kLoadingLabel, 0.72, true);
        if (!ok) {
            const std::string error = song->last_project_load_error;
            Row(generation, error.empty() ? "Failed to load project" : "Project load rejected: " + error, 1.0,
                false);
            // The row shows readable text while the reply carries the bare reason. With an empty
            // error the row says "Failed to load project" and the reply's error is "loadFailed";
            // otherwise both contain the loader's own error.
            SendAckToWebView(
                ViewFor(generation), "projectLoad",
                WithRequestId(
                    json{{"ok", false}, {"filepath", path}, {"error", error.empty() ? "loadFailed" : error}},
                    request_id));
            QV_LOG(1) << "[DIAG] ProjectLoadRejected path=" << path << std::endl;
            return;
        }
        // Must stay below the failure return: a rejected load leaves the recovery data in place.
        if (discard_recovery_when_replaced) ClearProjectRecoveryStorageAfterManualSave_();
        // The page receives the new session before the polling can announce "projectLoaded", so by
        // that event it has already been sent the state it refers to.
        if (session_init) session_init(ViewFor(generation), song, true);
        if (!IsWebViewGenerationCurrent(generation)) return;
        Row(generation, kLoadingLabel, 0.92, true);
        // Starts with the full poll budget and an idle count of 0. The first check runs at once,
        // inside this call.
        FinalizeProjectLoadAfterDeferredPluginRestores(path, generation, kPolls, 0, request_id);
        QV_LOG(2) << "[DIAG] ProjectLoadDelayedEnd path=" << path << std::endl;
    } catch (const std::exception& e) {
        Row(generation, kLoadingLabel, 1.0, false);
        QV_LOG(1) << "[DIAG] WebRequestError request=projectLoad(delayed) message=" << e.what() << std::endl;
    }
}

// First step, which ends in one of three ways: it opens the file dialog when there is no path, it
// stops for the unsaved-changes decision, or it schedules DelayedLoad. Nothing in the current
// project is replaced here.
void LoadStep(const std::string& path, const ProjectSessionInitCallback& session_init, uint64_t generation,
              int skip_unsaved_check, bool discard_recovery_when_replaced, const std::string& request_id) {
    try {
        Song* song = GetRuntimeSong();
        if (!IsWebViewGenerationCurrent(generation) || song == nullptr) return;
        // Choosing a file only reports the path back to the page as "projectLoadSelected"; this
        // call loads nothing.
        if (path.empty()) {
            AskProjectFileToOpen(
                song->song_folder, [generation, request_id](std::optional<std::string> chosen) {
                    // The dialog may outlive the page. A file chosen for a replaced page falls
                    // through to the cancel branch, where Row finds no view and posts nothing.
                    if (chosen && IsWebViewGenerationCurrent(generation)) {
                        SendProjectLoadSelectedToWebView(ViewFor(generation), *chosen, request_id);
                        QV_LOG(2) << "[DIAG] ProjectLoadDialogSelected path=" << *chosen << std::endl;
                        return;
                    }
                    QV_LOG(2) << "[DIAG] ProjectLoadDialogCancelled" << std::endl;
                    Row(generation, "Project load cancelled", 0.0, false, true);
                });
            return;
        }
        // A nonzero `skip_unsaved_check` bypasses the whole gate, both the page's prompt and the
        // native one.
        if (skip_unsaved_check == 0 && TransitionNeedsConfirmation(*song)) {
            const std::shared_ptr<Song> shared = AudioServer::instance()->getSong();
            // The prompt's answer resumes or cancels this load; its reply carries this request's id.
            const json origin = WithRequestId(json(nullptr), request_id);
            // True means the prompt has taken over, so this step ends without a row or reply.
            // False falls back to the native dialog below.
            if (SendUnsavedProjectTransitionPrompt(kTransitionProjectLoad, shared, generation, origin,
                                                   path)) {
                QV_LOG(2) << "[DIAG] ProjectLoadAwaitingUnsavedDecision path=" << path << std::endl;
                return;
            }
            const bool playing = song->transport_run_state.load() == 1 || song->is_any_track_recording();
            // While the transport runs or a track records, the native dialog is not opened and the
            // load is refused. That gives the reason "confirmationUnavailable"; a "no" from the
            // dialog itself gives "unsavedChanges".
            const bool go =
                !playing && AskSaveBeforeTransitionNative(
                                song,
                                "Do you want to save changes to the current project before loading "
                                "another project?",
                                "¿Quieres guardar los cambios del proyecto actual antes de cargar otro "
                                "proyecto?");
            if (!go) {
                QV_LOG(playing ? 1 : 2)
                    << "[DIAG] ProjectLoadCancelled reason="
                    << (playing ? "playback_confirmation_unavailable" : "unsaved_changes_gate") << std::endl;
                Row(generation, "Project load cancelled", 0.0, false, true);
                SendAckToWebView(
                    ViewFor(generation), "projectLoad",
                    WithRequestId(json{{"ok", false},
                                       {"cancelled", true},
                                       {"reason", playing ? "confirmationUnavailable" : "unsavedChanges"}},
                                  request_id));
                return;
            }
        }
        QV_LOG(2) << "[DIAG] ProjectLoadScheduled path=" << path << std::endl;
        Row(generation, kLoadingLabel, 0.12, true);
        // Captures are copies because the references passed to this step are gone when the timer
        // fires. The delay also returns control to the interface thread after the first row is
        // posted, before the load occupies it.
        ScheduleUiCall(
            kLoadDelayMs, [path, session_init, generation, discard_recovery_when_replaced, request_id] {
                DelayedLoad(path, session_init, generation, discard_recovery_when_replaced, request_id);
            });
    } catch (const std::exception& e) {
        Row(generation, kLoadingLabel, 1.0, false);
        QV_LOG(1) << "[DIAG] WebRequestError request=projectLoad message=" << e.what() << std::endl;
    }
}

}  // namespace

void SendProjectOperationToWebView(WebView* view, const std::string& operation, const std::string& label,
                                   double progress, bool visible, bool cancelled) {
    if (view == nullptr) return;
    try {
        json message{{"type", "projectOperation"},
                     {"operation", operation},
                     {"label", label},
                     {"progress", progress},
                     {"visible", visible}};
        // The key is present only on cancellation, so ordinary rows leave it out.
        if (cancelled) message["cancelled"] = true;
        PostJsonToWebView(view, std::move(message));
    } catch (const std::exception&) {
        // A progress row is cosmetic; the load goes on without it.
    }
}

void SendAckWithStringField(WebView* view, const std::string& op, const std::string& key,
                            const std::string& value, const std::string& request_id) {
    if (view == nullptr) return;
    SendAckToWebView(view, op, WithRequestId(json{{key, value}}, request_id));
}

void SendProjectLoadSelectedToWebView(WebView* view, const std::string& path, const std::string& request_id) {
    PostJsonToWebView(view,
                      WithRequestId(json{{"type", "projectLoadSelected"}, {"filepath", path}}, request_id));
}

void PostProjectLoadedEvent(WebView* view, const std::string& path) {
    const std::string notice = TakeProjectLoadNotice();
    // Goes out ahead of "projectLoaded", so the page hears about missing audio files before it is
    // told that the load is complete.
    if (!notice.empty())
        PostJsonToWebView(
            view, json{{"type", "infoMessage"}, {"code", kMissingAudioFilesNoticeCode}, {"text", notice}});
    PostJsonToWebView(view, json{{"type", "projectLoaded"}, {"filepath", path}});
}

// The reply to the request comes first and carries its id; the events after it carry none.
void SendProjectLoadReply(WebView* view, const std::string& path, const std::string& request_id) {
    SendAckWithStringField(view, "projectLoad", "filepath", path, request_id);
    PostProjectLoadedEvent(view, path);
}

// Polls until restores are finished and stay so. A pending restore resets `idle` to 0, and three
// quiet checks in a row (idle 0, 1, 2) end the wait, so with nothing pending the reply comes after
// two delays, about 150 ms. Requiring several quiet checks allows for restores that are queued
// shortly after one another.
void FinalizeProjectLoadAfterDeferredPluginRestores(const std::string& path, uint64_t generation,
                                                    int remaining, int idle, const std::string& request_id) {
    WebView* view = ViewFor(generation);
    // A replaced page ends the chain: no further poll is scheduled.
    if (view == nullptr) return;
    const auto again = [path, generation, request_id](int r, int i) {
        ScheduleUiCall(kPollMs, [path, generation, r, i, request_id] {
            FinalizeProjectLoadAfterDeferredPluginRestores(path, generation, r, i, request_id);
        });
    };
    if (GetPendingPluginRestoreCount() > 0) {
        // Running out of polls still answers as a success, since the project itself is loaded and
        // only plugin restores are outstanding.
        if (remaining <= 0) {
            QV_LOG(1) << "[DIAG] ProjectLoadTimeout filepath=" << path
                      << " reason=plugin_restore_quiescent_timeout" << std::endl;
            Row(generation, kLoadingLabel, 1.0, false);
            SendProjectLoadReply(view, path, request_id);
            return;
        }
        Row(generation, "Restoring plugins\u2026", 0.92, true);
        again(remaining - 1, 0);
        return;
    }
    // The budget also ends a quiet wait: if the last restore finishes just as `remaining` reaches
    // 0, the reply goes out with `idle` still at 0.
    if (idle >= 2 || remaining <= 0) {
        Row(generation, kLoadingLabel, 1.0, false);
        SendProjectLoadReply(view, path, request_id);
        return;
    }
    again(remaining - 1, idle + 1);
}

void ExecuteProjectLoadRequest(const std::string& path, ProjectSessionInitCallback session_init,
                               int skip_unsaved_check, bool discard_recovery_when_replaced,
                               const std::string& request_id) {
    // Read now rather than inside the scheduled call, so that the load stays tied to the page that
    // asked for it even if another page is shown before the step runs.
    const uint64_t generation = GetMainShellWebViewGeneration();
    ScheduleUiCall(0, [path, session_init = std::move(session_init), generation, skip_unsaved_check,
                       discard_recovery_when_replaced, request_id] {
        LoadStep(path, session_init, generation, skip_unsaved_check, discard_recovery_when_replaced,
                 request_id);
    });
}

void RegisterProjectLoadRequestHandlers(WebRequestTable& table) {
    table.BindHandler("projectLoad", [](const WebRequest& r) {
        // A load asked for by the page keeps the unsaved-changes check (0) and does not discard
        // recovery data (false). The request id is fetched here because the dispatcher holds it
        // only while the handler runs.
        ExecuteProjectLoadRequest(
            r.file_path,
            [](WebView* view, Song* song, std::optional<bool> full_reset) {
                SendMainShellSessionInitAndRefreshSpa(view, song, full_reset);
            },
            0, false, GetCurrentHostBridgeRequestId());
    });
}
