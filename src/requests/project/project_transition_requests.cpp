// "newProject" and "unsavedProjectTransitionPromptResponse": the unsaved-changes gate of new, close
// and load, the one pending question, and the save chosen before a transition. User-interface thread.
#include "requests/project/project_transition_requests.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <optional>

#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_recovery.h"
#include "persistence/project_saver.h"
#include "platform/file_dialogs.h"
#include "plugins/plugin_gui_manager.h"
#include "requests/project/project_load_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Everything needed to carry on with a new, close, load or conversion request once the performer
// has answered. The song pointer keeps the session's object alive while the question waits, and
// the two flags record what the page was told, so that the answer can be checked against the state
// at that later moment.
struct PendingProjectTransitionPrompt {
    // Zero means that no question is open; the other fields count only while this is non-zero.
    uint64_t requestId = 0;
    uint64_t webViewGeneration = 0;
    int kind = 0;
    std::shared_ptr<Song> song;
    // The same Song object can go on to hold another session, so the pointer alone does not prove
    // that the session asked about is still the open one.
    uint64_t projectSessionGeneration = 0;
    bool hadUnsavedChanges = false;
    bool interruptedPlayback = false;
    json request;
    std::string path;
    // When set, this callback receives the outcome, and neither the kind nor the page replies
    // below come into play.
    std::function<void(bool)> proceed;
};

// The single slot for an open question. It has no lock, so it must be touched on the
// user-interface thread only.
PendingProjectTransitionPrompt g_prompt;
// Counting starts at 1 because an id of 0 stands for an empty slot.
std::atomic<uint64_t> g_next_prompt_id{1};

bool Spanish() { return GetPreferencesSnapshot().uiLanguage == "ES"; }

// A transport run state of 1 settles it without the lock; otherwise the tracks are asked, under
// the song mutex, whether one is recording. So a stopped transport with a recording track still
// counts as an interruption.
bool InterruptsPlayback(const Song& song) {
    if (song.transport_run_state.load() == 1) return true;
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    return song.is_any_track_recording();
}

// Null for generation 0 and for a page that has been replaced, so a reply meant for an old page is
// not sent to its successor.
WebView* CurrentView(uint64_t generation) {
    if (generation == 0 || !IsWebViewGenerationCurrent(generation)) return nullptr;
    return GetMainShellWebView().get();
}

void SessionInit(WebView* view, Song* song, bool full_reset) {
    if (view != nullptr && song != nullptr) SendMainShellSessionInitAndRefreshSpa(view, song, full_reset);
}

// The id of the "projectLoad" request that a load prompt holds up: its answer comes from the prompt's
// own answer, while the dispatcher holds that message's id instead.
std::string LoadRequestId(const PendingProjectTransitionPrompt& p) {
    if (!p.request.is_object()) return {};
    const auto it = p.request.find("_hostBridgeRequestId");
    return it != p.request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void SendProjectTransitionCancelled(const PendingProjectTransitionPrompt& p, const std::string& reason) {
    // A waiting caller is told no and nothing is sent to the page from here; what follows is up to
    // that caller.
    if (p.proceed) {
        QV_LOG(2) << "[DIAG] ProjectConversionCancelled reason=" << reason << std::endl;
        p.proceed(false);
        return;
    }
    WebView* view = CurrentView(p.webViewGeneration);
    if (p.kind == kTransitionNewProject) {
        if (view == nullptr) return;
        // The open session is sent again without a full reset, before the refusal, because it
        // stays as it was.
        SessionInit(view, GetRuntimeSong(), false);
        SendAckToWebView(view, "newProject", json{{"ok", false}, {"cancelled", true}, {"reason", reason}});
        return;
    }
    SendProjectOperationToWebView(view, "load", "Project load cancelled", 0.0, false, true);
    json reply{{"ok", false}, {"cancelled", true}, {"reason", reason}};
    if (const std::string id = LoadRequestId(p); !id.empty()) reply["_hostBridgeRequestId"] = id;
    SendAckToWebView(view, "projectLoad", std::move(reply));
}

// `discarded`: the performer chose to lose the changes, so their crash-recovery copy goes too, but only
// once another session has replaced them; a transition that fails keeps the copy of the session that
// is still open.
void Resume(const PendingProjectTransitionPrompt& p, bool discarded) {
    if (p.proceed) {
        if (discarded) ClearProjectRecoveryStorageAfterManualSave_();
        p.proceed(true);
        return;
    }
    if (p.kind == kTransitionNewProject) {
        // The check is skipped because the question has just been answered. After "discard" the
        // song still has its unsaved changes, so checking again would only raise the same question
        // once more.
        ExecuteNewProjectRequest(p.request, true, discarded);
        return;
    }
    // Any kind other than a new project ends up here as a load, using the path stored when the
    // question was asked.
    ExecuteProjectLoadRequest(
        p.path,
        [](WebView* view, Song* song, std::optional<bool> full) {
            SendMainShellSessionInitAndRefreshSpa(view, song, full);
        },
        1, discarded, LoadRequestId(p));
}

// Takes the open question down unanswered; a caller waiting on it hears that it will not go on.
void DropPrompt(const char* reason) {
    // Moving leaves the numeric id in place, so the slot has to be reset explicitly. That comes
    // before the callback runs, so a caller that starts another transition from it finds the slot
    // free.
    PendingProjectTransitionPrompt p = std::move(g_prompt);
    g_prompt = PendingProjectTransitionPrompt{};
    if (p.requestId != 0) PopPluginEditorSuspend();
    // Without a waiting caller the question ends silently.
    if (p.proceed) SendProjectTransitionCancelled(p, reason);
}

// A question with a waiting caller must end even when its page goes away without answering and no
// other question comes to replace it.
void WatchPromptPage(uint64_t request_id) {
    // Checks once and then schedules itself again for as long as its question stays open on a
    // living page.
    ScheduleUiCall(250, [request_id] {
        // Only the id is captured. A watcher for question 7 that finds 0 (answered) or 8 (another
        // question) in the slot ends here and does not touch the newer one.
        if (g_prompt.requestId != request_id) return;
        if (!IsWebViewGenerationCurrent(g_prompt.webViewGeneration)) {
            DropPrompt("pageGone");
            return;
        }
        WatchPromptPage(request_id);
    });
}

}  // namespace

// Running playback or recording is enough by itself, even when everything is saved.
bool TransitionNeedsConfirmation(const Song& song) {
    return song.has_unsaved_changes() || InterruptsPlayback(song);
}

// Tries the song's own folder, then HOME, then "/tmp"; a HOME that is set but empty counts as
// missing.
std::string GetDefaultProjectFolder(const Song& song) {
    if (!song.song_folder.empty()) return song.song_folder;
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? home : "/tmp";
}

std::string GetDefaultProjectFileName(const Song& song) {
    return song.SongName.empty() ? "Project.qvp" : song.SongName + ".qvp";
}

// True means that a question is open, either this one or an earlier one still unanswered, and the
// caller must stop. False means that nothing was asked and the caller has to decide by itself;
// `proceed` has then not been called.
bool SendUnsavedProjectTransitionPrompt(int kind, const std::shared_ptr<Song>& song, uint64_t generation,
                                        const json& request, const std::string& path,
                                        std::function<void(bool)> proceed) {
    // A question asked of a page that has gone since is never answered; it must not hold every later
    // transition back.
    if (g_prompt.requestId != 0 && !IsWebViewGenerationCurrent(g_prompt.webViewGeneration))
        DropPrompt("pageGone");
    // The new request and its `proceed` are dropped here without a call, which is why
    // AskBeforeProjectConversion looks at the slot before it comes here.
    if (g_prompt.requestId != 0) return true;
    WebView* view = CurrentView(generation);
    if (view == nullptr || song == nullptr) return false;
    // Only the session the audio server holds now can be asked about.
    if (AudioServer::instance()->getSong() != song) return false;
    const bool unsaved = song->has_unsaved_changes();
    const bool interrupts = InterruptsPlayback(*song);
    if (!unsaved && !interrupts) return false;
    const uint64_t id = g_next_prompt_id.fetch_add(1);
    // Closing is a new-project request with "close" set, so {"close": true} changes only the
    // transition name sent to the page. The kind stays kTransitionNewProject, and the stored
    // request carries the flag on to ExecuteNewProjectRequest.
    const bool close =
        kind == kTransitionNewProject && request.is_object() && request.value("close", false) == true;
    const char* transition = kind == kTransitionProjectConversion ? "projectConversion"
                             : kind == kTransitionProjectLoad     ? "projectLoad"
                             : close                              ? "closeProject"
                                                                  : "newProject";
    // Read before `proceed` is moved into the slot, since a moved-from std::function no longer
    // tells whether it was set.
    const bool watched = proceed != nullptr;
    // The values are matched to the fields by position, so their order must follow the struct. The
    // slot is filled before the message is posted, so that the answer finds its question.
    g_prompt =
        PendingProjectTransitionPrompt{id,      generation, kind,    song, song->projectSessionGeneration,
                                       unsaved, interrupts, request, path, std::move(proceed)};
    // Questions without a waiting caller are not watched; one left behind by a vanished page is
    // cleared when the next transition asks.
    if (watched) WatchPromptPage(id);
    // Plug-in editor windows stay out of the way while the question is open.
    PushPluginEditorSuspend();
    PostJsonToWebView(view, json{{"type", "unsavedProjectTransitionPrompt"},
                                 {"requestId", id},
                                 {"transition", transition},
                                 {"projectName", song->SongName.empty() ? "current project" : song->SongName},
                                 {"hasUnsavedChanges", unsaved},
                                 {"interruptsPlayback", interrupts}});
    return true;
}

// Takes the question down first, then either resumes the transition, starts a save that will
// decide it, or falls through to the end with the reason for refusing.
void HandleUnsavedProjectTransitionPromptResponse(uint64_t request_id, const std::string& action) {
    // A second answer to the same question finds id 0 in the slot, and a late answer to an older
    // one finds a different id; both are ignored.
    if (request_id == 0 || request_id != g_prompt.requestId) return;
    const PendingProjectTransitionPrompt p = std::move(g_prompt);
    g_prompt = PendingProjectTransitionPrompt{};
    // A local object, so the suspension made for the question is ended on every return path below.
    EndPluginEditorSuspendGuard suspension;
    if (p.webViewGeneration == 0 || !IsWebViewGenerationCurrent(p.webViewGeneration)) {
        if (p.proceed) SendProjectTransitionCancelled(p, "pageGone");
        return;
    }
    Song* runtime = GetRuntimeSong();
    std::string reason;
    if (runtime == nullptr || runtime != p.song.get() ||
        runtime->projectSessionGeneration != p.projectSessionGeneration) {
        reason = "sessionChanged";
    } else if (action == "cancel") {
        reason = "userCancelled";
    } else if ((!p.hadUnsavedChanges && runtime->has_unsaved_changes()) ||
               (!p.interruptedPlayback && InterruptsPlayback(*runtime))) {
        reason = "stateChangedDuringConfirmation";
    } else if (p.hadUnsavedChanges) {
        // The save may have to wait for a file dialog, so the callback holds its own copy of the
        // question, the global slot being empty by now.
        if (action == "save") {
            SaveProjectBeforeDestructiveTransition(p.song, "Save current project", "Guardar proyecto actual",
                                                   "The project could not be saved. The current project will "
                                                   "remain open so your changes are not lost.",
                                                   "No se pudo guardar el proyecto. El proyecto actual "
                                                   "seguirá abierto para que no se pierdan los cambios.",
                                                   "ProjectTransitionSaveError", [p](bool saved) {
                                                       // Checked again because the page may have gone while
                                                       // the dialog was open. The project may then have
                                                       // been saved, but the transition does not go on.
                                                       if (!IsWebViewGenerationCurrent(p.webViewGeneration)) {
                                                           if (p.proceed)
                                                               SendProjectTransitionCancelled(p, "pageGone");
                                                           return;
                                                       }
                                                       if (saved)
                                                           Resume(p, false);
                                                       else
                                                           SendProjectTransitionCancelled(p, "saveFailed");
                                                   });
            return;
        }
        if (action == "discard") {
            Resume(p, true);
            return;
        }
        reason = "invalidDecision";
    } else if (action == "continue") {
        Resume(p, false);
        return;
    } else {
        reason = "invalidDecision";
    }
    SendProjectTransitionCancelled(p, reason);
}

// Shows no question: with unsaved changes it logs the text and answers no, so the caller stops and
// the session stays open. True only when there is nothing to lose.
bool AskSaveBeforeTransitionNative(Song* song, const char* english, const char* spanish) {
    if (song == nullptr || !song->has_unsaved_changes()) return true;
    QV_LOG(1) << "[DIAG] UnsavedChangesQuestionUnavailable text=" << (Spanish() ? spanish : english)
              << " answer=cancel" << std::endl;
    return false;
}

// Calls `proceed` at once when nothing is unsaved or no question can be put, otherwise after the
// answer. Playback alone does not raise a question here, unlike for a new project.
void AskBeforeProjectConversion(std::function<void(bool)> proceed) {
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr || !song->has_unsaved_changes()) {
        proceed(true);
        return;
    }
    if (g_prompt.requestId != 0 && !IsWebViewGenerationCurrent(g_prompt.webViewGeneration))
        DropPrompt("pageGone");
    if (g_prompt.requestId != 0) {
        // The open question belongs to another transition; its answer must not start this one.
        QV_LOG(1) << "[DIAG] ProjectConversionCancelled reason=questionAlreadyOpen" << std::endl;
        proceed(false);
        return;
    }
    // `proceed` is passed as a copy because the fallback below still needs it when no question
    // could be sent.
    if (SendUnsavedProjectTransitionPrompt(kTransitionProjectConversion, song,
                                           GetMainShellWebViewGeneration(), json::object(), "", proceed)) {
        QV_LOG(2) << "[DIAG] ProjectConversionAwaitingUnsavedDecision" << std::endl;
        return;
    }
    proceed(AskSaveBeforeTransitionNative(
        song.get(), "Do you want to save changes to the current project before converting projects?",
        "¿Quieres guardar los cambios del proyecto actual antes de convertir proyectos?"));
}

// Reports through `done`: before returning when the project already has a file or there is no
// song, otherwise once the file dialog has ended.
void SaveProjectBeforeDestructiveTransition(const std::shared_ptr<Song>& song, const char* title_english,
                                            const char* title_spanish, const char* failure_english,
                                            const char* failure_spanish, const char* log_tag,
                                            std::function<void(bool)> done) {
    if (song == nullptr) {
        done(true);
        return;
    }
    // The texts are copied into strings because the save may run after this function has returned.
    // For the same reason the lambda below captures by value, which also keeps the song alive.
    const std::string tag = log_tag;
    const std::string failure = Spanish() ? failure_spanish : failure_english;
    auto save = [song, tag, failure, done](const std::string& path) {
        bool saved = false;
        try {
            saved = SaveProjectConsistent(*song, path);
            if (!saved) QV_LOG(1) << "[DIAG] " << tag << " message=save_returned_false" << std::endl;
        } catch (const std::exception& e) {
            QV_LOG(1) << "[DIAG] " << tag << " message=" << e.what() << std::endl;
        } catch (...) {
            QV_LOG(1) << "[DIAG] " << tag << " message=unknown" << std::endl;
        }
        if (!saved) QV_LOG(1) << "[DIAG] ProjectSaveErrorBox text=" << failure << std::endl;
        // Called outside the try block, so an exception thrown by the resumed transition is not
        // mistaken for a failed save.
        done(saved);
    };
    if (!song->project_file_path.empty()) {
        save(song->project_file_path);
        return;
    }
    AskProjectFileToSave(GetDefaultProjectFolder(*song), GetDefaultProjectFileName(*song),
                         Spanish() ? title_spanish : title_english,
                         [save, done](std::optional<std::string> chosen) {
                             if (!chosen) {
                                 // A dismissed dialog counts as not saved, which keeps the current
                                 // project open.
                                 done(false);
                                 return;
                             }
                             save(*chosen);
                         });
}

void ExecuteNewProjectRequest(const json& request, bool skip_unsaved_check, bool discard_recovery_when_replaced) {
    try {
        const uint64_t generation = GetMainShellWebViewGeneration();
        std::shared_ptr<Song> song = AudioServer::instance()->getSong();
        const bool close = request.is_object() && request.contains("close") &&
                           request["close"].is_boolean() && request["close"].get<bool>();
        // Closing implies an empty session, whatever the start mode in the preferences.
        const bool empty = close || (request.is_object() && request.contains("empty") &&
                                     request["empty"].is_boolean() && request["empty"].get<bool>());
        const SongSettings prefs = GetPreferencesSnapshot();
        WebView* view = CurrentView(generation);
        if (song != nullptr && !skip_unsaved_check && TransitionNeedsConfirmation(*song)) {
            if (SendUnsavedProjectTransitionPrompt(kTransitionNewProject, song, generation, request, "")) {
                QV_LOG(2) << "[DIAG] NewProjectAwaitingUnsavedDecision" << std::endl;
                return;
            }
            // With no way to ask, playing or recording is refused outright, because the fallback
            // below looks only at unsaved changes.
            if (InterruptsPlayback(*song)) {
                QV_LOG(1) << "[DIAG] NewProjectCancelled reason=playback_confirmation_unavailable"
                          << std::endl;
                SessionInit(view, song.get(), false);
                SendAckToWebView(
                    view, "newProject",
                    json{{"ok", false}, {"cancelled", true}, {"reason", "confirmationUnavailable"}});
                return;
            }
            const bool go = AskSaveBeforeTransitionNative(
                song.get(),
                close ? "Do you want to save changes before closing the current project?"
                      : "Do you want to save changes to the current project before creating a new project?",
                close ? "¿Quieres guardar los cambios antes de cerrar el proyecto actual?"
                      : "¿Quieres guardar los cambios del proyecto actual antes de crear un proyecto nuevo?");
            if (!go) {
                QV_LOG(2) << "[DIAG] NewProjectCancelled reason=unsaved_changes_gate" << std::endl;
                SessionInit(view, song.get(), false);
                SendAckToWebView(view, "newProject",
                                 json{{"ok", false}, {"cancelled", true}, {"reason", "unsavedChanges"}});
                return;
            }
        }
        bool created = true;
        std::string error;
        if (song != nullptr) {
            const uint64_t session_before = song->projectSessionGeneration;
            // An empty session keeps at least one scene: a stored 0 becomes 1. Mode 2 passes the
            // stored counts unchanged.
            const int32_t scenes = std::max(prefs.totalScenes, 1);
            if (empty || prefs.initSongMode == 0)
                created = song->new_project(0, scenes, "");
            else if (prefs.initSongMode == 2)
                created = song->new_project(prefs.totalTracks, prefs.totalScenes, "");
            else if (prefs.initSongMode == 1)
                // The template chosen for new sessions (an empty choice gives the default session).
                created = prefs.default_song_path.empty()
                              ? song->new_project(-1, -1, "")
                              : song->new_project_from_template(prefs.default_song_path);
            else
                created = song->new_project(-1, -1, "");
            if (created) {
                // Only after the new session exists; had creation failed, the copy would still be
                // there to recover from.
                if (discard_recovery_when_replaced) ClearProjectRecoveryStorageAfterManualSave_();
            } else {
                error = song->last_project_load_error.empty() ? "loadFailed" : song->last_project_load_error;
                QV_LOG(1) << "[DIAG] NewProjectFailed path=" << prefs.default_song_path << " error=" << error
                          << std::endl;
                // A template refused before anything changed leaves the open session as it was; one
                // that failed while loading has emptied it, which the page must see.
                if (song->projectSessionGeneration == session_before) {
                    if (!IsWebViewGenerationCurrent(generation)) return;
                    SendAckToWebView(view, "newProject", json{{"ok", false}, {"error", error}});
                    return;
                }
            }
        }
        // Creating the session may have outlasted the page, and `view` was fetched before it, so
        // the generation is checked again before the pointer is used.
        if (!IsWebViewGenerationCurrent(generation)) return;
        // Sent before the result and also after a failed load that has already replaced the
        // session, so the page shows what is really open.
        SessionInit(view, song.get(), true);
        if (!created) {
            SendAckToWebView(view, "newProject", json{{"ok", false}, {"error", error}});
            return;
        }
        SendAckToWebView(view, "newProject", json{{"ok", true}, {"empty", empty}, {"closed", close}});
    } catch (const std::exception& e) {
        QV_LOG(1) << "[WV2] ERROR en newProject: " << e.what() << std::endl;
    }
}

void RegisterProjectTransitionRequestHandlers(WebRequestTable& table) {
    table.BindHandler("newProject", [](const WebRequest& r) { ExecuteNewProjectRequest(r.message, false); });
    table.BindHandler("unsavedProjectTransitionPromptResponse", [](const WebRequest& r) {
        uint64_t id = 0;
        // A missing or non-text action counts as "cancel", the answer that keeps the session. An
        // id that is not an unsigned number stays 0, which the handler ignores.
        std::string action = "cancel";
        const json& m = r.message;
        if (m.contains("requestId") && m["requestId"].is_number_unsigned())
            id = m["requestId"].get<uint64_t>();
        if (m.contains("action") && m["action"].is_string()) action = m["action"].get<std::string>();
        HandleUnsavedProjectTransitionPromptResponse(id, action);
    });
}
