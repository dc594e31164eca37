// Selection and session view requests. User-interface thread; the track-list scans hold the Song's
// recursive mutex and release it before a command is pushed.
#include "requests/clips/session_view_requests.h"

#include <chrono>
#include <mutex>

#include "audio/audio_server.h"
#include "core/session_history_apply.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_command_order.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_history_requests.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/song_request_lookup.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// How long an undo or redo waits for the core thread to run its step before answering without it.
constexpr std::chrono::seconds kHistoryStepWait{2};

// Empty until SetPendingPluginRestoreProbe fills it, and it reads as no restore pending while
// empty. No lock guards it, so the setter and the readers must stay on one thread.
std::function<int32_t()> g_restore_probe;

// The common end of the three track selection requests: queues the selection and answers at once.
// The reply says applied false because the command has only been queued, so selectedTrackId names
// the track asked for, not one already selected.
void SendSelectTrackReply(WebView* view, std::string_view op, int32_t track_id, const std::string& ref) {
    UiCommand cmd;
    // The number picks the command kind by its place among UiCommand's alternatives, so it must
    // change along with that list.
    cmd.emplace<72>(ui_cmd::SelectTrackPayload{track_id});
    json reply;
    if (TryPushUiCommand(cmd)) {
        reply = json{{"ok", true},
                     {"accepted", true},
                     {"applied", false},
                     {"publishPending", true},
                     {"selectedTrackId", ref}};
    } else {
        // The reference goes back with the refusal too, so the page can tell which selection was
        // not queued; the bus figures are added to the same reply.
        reply = json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}, {"selectedTrackId", ref}};
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, op, std::move(reply));
}

// Moves the selection from the current track to the nearest one in the given direction that can be
// selected. direction must be -1 or +1: it is both the step of the search and the choice between
// the two end-of-list errors, and 0 would never leave the loop on a return track.
void StepSelection(WebView* view, std::string_view op, int direction) {
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        return SendAckToWebView(
            view, op, json{{"ok", false}, {"error", kErrSongNotAvailable}, {"selectedTrackId", ""}});
    }
    // Copied out of the locked block so that no Track pointer is used after the mutex is released.
    // An id below zero means that no track was found.
    int32_t found_id = -1;
    std::string found_ref;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const auto& tracks = song->tracks;
        int current = -1;
        // The Song's own pointer decides first. Both loops stop once current is set, so the scan
        // of the selected flags below runs only when the pointer matches no track in the list.
        for (size_t i = 0; i < tracks.size() && current < 0; ++i) {
            if (tracks[i] != nullptr && tracks[i] == song->selected_track) current = static_cast<int>(i);
        }
        for (size_t i = 0; i < tracks.size() && current < 0; ++i) {
            if (tracks[i] != nullptr && tracks[i]->selected) current = static_cast<int>(i);
        }
        if (current < 0) {
            return SendAckToWebView(
                view, op, json{{"ok", false}, {"error", "noTrackSelection"}, {"selectedTrackId", ""}});
        }
        // Starts one past the current track and does not wrap at either end. With the selection at
        // index 2, direction +1 and a return track at index 3, the search passes over 3 and
        // settles on index 4.
        for (int i = current + direction; i >= 0 && i < static_cast<int>(tracks.size()); i += direction) {
            const Track* t = tracks[static_cast<size_t>(i)];
            if (t == nullptr || t->is_return_track()) continue;
            found_id = t->id;
            // The reference counts positions from one, so index 4 gives "t5". It is independent of
            // the track's id, which is what the command carries; the two must not be swapped.
            found_ref = "t" + std::to_string(i + 1);
            break;
        }
        // At the end of the list the selection stays, and the reply names the track still
        // selected: "t3" for index 2.
        if (found_id < 0) {
            return SendAckToWebView(view, op,
                                    json{{"ok", false},
                                         {"error", direction < 0 ? "noPreviousTrack" : "noNextTrack"},
                                         {"selectedTrackId", "t" + std::to_string(current + 1)}});
        }
    }
    // Reached with the mutex released, so the push does not hold the Song while the command is
    // queued.
    SendSelectTrackReply(view, op, found_id, found_ref);
}

// Queues one undo or redo and blocks the calling thread, for about two seconds at most, to learn
// how that step ended. The step's number has to be read before the push: read afterwards, it could
// already include this step and point at the next one. With 7 steps run so far, the outcome looked
// up is that of step 8.
void PushHistoryStep(WebView* view, std::string_view op, bool redo) {
    if (GetRuntimeSong() == nullptr) {
        return SendAckToWebView(view, op, json{{"ok", false}, {"error", kErrSongNotAvailable}});
    }
    // The answer waits for the step: one that failed is dropped from the history and leaves the session
    // as it was, which an ok would hide. A core thread that does not take the command in time (parked
    // for a save or a load) gets it later; the answer then says only that it was queued.
    // The dispatcher has waited for the commands before this one, so the next step run is this one's
    // (a step queued meanwhile by another producer makes the outcome read as unknown).
    const uint64_t step = HistoryStepsRun() + 1;
    UiCommand cmd;
    // These two commands carry no payload, so the index alone tells undo from redo.
    if (redo) {
        cmd.emplace<121>();
    } else {
        cmd.emplace<120>();
    }
    json reply = json::object();
    // On a refusal the reply goes out just as PushRequestCommand left it, and no wait follows.
    if (!PushRequestCommand(cmd, reply)) return SendAckToWebView(view, op, std::move(reply));
    // The push position is taken after the push, so the wait covers this command as well. The
    // second argument is a point in time on the steady clock in nanoseconds, not a duration. The
    // result of the wait is not needed, as the outcome looked up below tells a finished step from
    // an unknown one.
    WaitForUiCommandsApplied(UiCommandPushPosition(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (std::chrono::steady_clock::now() + kHistoryStepWait).time_since_epoch())
                                 .count());
    switch (HistoryStepOutcomeOf(step)) {
        case HistoryStepOutcome::kApplied:
            reply = {{"ok", true}, {"applied", true}};
            break;
        case HistoryStepOutcome::kNothingToStep:
            reply = {{"ok", false}, {"applied", false}, {"error", redo ? "nothingToRedo" : "nothingToUndo"}};
            break;
        case HistoryStepOutcome::kFailed:
            reply = {{"ok", false}, {"applied", false}, {"error", redo ? "redoFailed" : "undoFailed"}};
            break;
        // Here ok with applied false means the outcome is still open, whereas the two failures
        // above pair applied false with ok false and an error.
        case HistoryStepOutcome::kUnknown:
            reply = {{"ok", true}, {"accepted", true}, {"applied", false}};
            break;
    }
    SendAckToWebView(view, op, std::move(reply));
}

// Sends the session without a full reset, which is the false passed on; a rebuild passes true
// instead. Does nothing without a Song or a callback.
void PublishSession(const SessionInitCallback& callback, WebView* view) {
    Song* song = GetRuntimeSong();
    if (song == nullptr || !callback) return;
    callback(view, song, false);
}

}  // namespace

void SetPendingPluginRestoreProbe(std::function<int32_t()> probe) { g_restore_probe = std::move(probe); }

// Zero when no probe is set, so getSession then answers without waiting.
int32_t GetPendingPluginRestoreCount() { return g_restore_probe ? g_restore_probe() : 0; }

// Resolves the track in the request to an id and a reference before anything is queued. Errors
// return the page's own trackId unchanged, while success returns the resolved reference, which may
// be written differently.
void ExecuteSelectTrackRequest(WebView* view, const json& request) {
    json echo = EchoField(request, "trackId");
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        return SendAckToWebView(
            view, "selectTrack",
            json{{"ok", false}, {"error", kErrSongNotAvailable}, {"selectedTrackId", echo}});
    }
    SongRequestLookup lookup(song);
    const int32_t id = ResolveRequestTrackId(&lookup, request);
    std::string ref = id >= 0 ? TrackIdToRefString(&lookup, id) : std::string();
    // Both are required: the command needs the id and the reply needs the reference.
    if (id < 0 || ref.empty()) {
        return SendAckToWebView(view, "selectTrack",
                                json{{"ok", false}, {"error", kErrTrackNotFound}, {"selectedTrackId", echo}});
    }
    SendSelectTrackReply(view, "selectTrack", id, ref);
}

void ExecuteSelectPrevTrackRequest(WebView* view, const json&) { StepSelection(view, "selectPrevTrack", -1); }

void ExecuteSelectNextTrackRequest(WebView* view, const json&) { StepSelection(view, "selectNextTrack", +1); }

void ExecuteGetSelectedTrackRequest(WebView* view, const json&) {
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    SendAckToWebView(
        view, "getSelectedTrack",
        json{{"selectedTrackId", song != nullptr ? CollectSelectedTrackInfo(&lookup) : std::string()}});
}

// Only checks that the scene exists and answers; no command is queued and no state is changed
// here. With 8 scenes, indexes 0 to 7 are accepted.
void ExecuteSelectSceneRequest(WebView* view, const json& request) {
    std::string text;
    // A "sceneId" that is not text names no scene row.
    if (!ReadStringField(request, "sceneId", "", text)) text.clear();
    QV_LOG_AS(3, 1) << " selectSceneStr: " << text << std::endl;
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        return SendAckToWebView(view, "selectScene",
                                json{{"ok", false}, {"error", kErrSongNotAvailable}, {"sceneId", text}});
    }
    const int32_t index = ParseSceneIdString(text);
    const int32_t total = song->TotalScenes;
    if (index < 0 || index >= total) {
        return SendAckToWebView(
            view, "selectScene",
            json{{"ok", false}, {"error", "invalidScene"}, {"sceneId", text}, {"totalScenes", total}});
    }
    SendAckToWebView(view, "selectScene", json{{"ok", true}, {"sceneId", text}});
}

// Checks that a layer exists at the given track and scene, without queueing a command or changing
// the selection.
void ExecuteSelectChildRequest(WebView* view, const json& request) {
    std::string scene_text, layer_text;
    if (!ReadStringField(request, "sceneId", "", scene_text)) scene_text.clear();
    if (!ReadStringField(request, "layerId", "", layer_text)) layer_text.clear();
    // "childId" is read only when "layerId" is absent, empty or not text; the reply returns
    // whichever was used as layerId.
    if (layer_text.empty() && !ReadStringField(request, "childId", "", layer_text)) layer_text.clear();
    json reply{{"trackId", EchoField(request, "trackId")}, {"sceneId", scene_text}, {"layerId", layer_text}};

    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    const int32_t track_id = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    const int32_t scene = ParseSceneIdString(scene_text);
    const int32_t layer = ParseLayerIdString(layer_text);
    reply["ok"] = false;
    // The ids are judged before the Song, so a malformed scene or layer is reported as such even
    // when no Song is available.
    if (track_id < 0 || scene < 0 || layer < 0) {
        reply["error"] = "invalidChildSelection";
    } else if (song == nullptr) {
        reply["error"] = kErrSongNotAvailable;
    } else {
        LayerTarget target;
        if (ResolveLayerTarget(&lookup, track_id, scene, layer, target)) {
            reply["ok"] = true;
        } else {
            reply["error"] = "layerNotFound";
        }
    }
    SendAckToWebView(view, "selectChild", std::move(reply));
}

// Answers at once when no plugin restore is pending, otherwise hands over to a timed poll. The
// poll is given the page's generation instead of the view pointer, since the page may be replaced
// before it ends.
void ExecuteGetSessionRequest(WebView* view, const SessionInitCallback& callback) {
    const uint64_t generation = GetMainShellWebViewGeneration();
    try {
        if (GetPendingPluginRestoreCount() <= 0) {
            PublishSession(callback, view);
            QV_LOG(2) << "[DIAG] WebViewSignal type=sessionInit source=getSession" << std::endl;
            return;
        }
        QV_LOG(3) << "[WV2] getSession deferred until plugin restore is quiescent" << std::endl;
        ScheduleUiCall(kDeferredPollMs, [callback, generation] {
            FinalizeDeferredGetSessionRequest(callback, generation, kDeferredPollBudget, 0);
        });
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=getSession message=" << e.what() << std::endl;
    }
}

// One poll of the deferred answer, which schedules itself again until the restore count has been
// zero on three polls in a row (quiet 0, 1, then 2). A count above zero sets quiet back to 0, as
// one restore may be followed by another. Each new poll uses up one of remaining, so the polling
// ends, and the session is then sent even if the restore has not settled.
void FinalizeDeferredGetSessionRequest(SessionInitCallback callback, uint64_t generation, int32_t remaining,
                                       int32_t quiet) {
    // A replaced page ends the chain here, with nothing sent and no further poll.
    if (!IsWebViewGenerationCurrent(generation) || GetMainShellWebView() == nullptr) return;
    const char* fallback = nullptr;
    if (GetPendingPluginRestoreCount() > 0) {
        if (remaining > 0) {
            ScheduleUiCall(kDeferredPollMs, [callback = std::move(callback), generation, remaining] {
                FinalizeDeferredGetSessionRequest(callback, generation, remaining - 1, 0);
            });
            return;
        }
        QV_LOG(1) << "[DIAG] WebRequestTimeout request=getSession reason=plugin_restore_quiescent_timeout"
                  << std::endl;
        fallback = "timeout";
    } else if (quiet < 2 && remaining > 0) {
        ScheduleUiCall(kDeferredPollMs, [callback = std::move(callback), generation, remaining, quiet] {
            FinalizeDeferredGetSessionRequest(callback, generation, remaining - 1, quiet + 1);
        });
        return;
    } else if (quiet < 2) {
        // The budget ran out while the count was zero but before enough quiet polls had passed;
        // the session is sent all the same and only the log entry differs.
        fallback = "idle";
    }
    // A later answer goes to the view of that generation, which is the current one.
    std::shared_ptr<WebView> view = GetMainShellWebView();
    PublishSession(callback, view.get());
    if (fallback == nullptr) {
        QV_LOG(2) << "[DIAG] WebViewSignal type=sessionInit source=getSession" << std::endl;
    } else {
        QV_LOG(2) << "[DIAG] WebRequestFallback request=getSession mode=" << fallback << std::endl;
    }
}

// Replaces the session's content according to the start preferences, then sends it to the page as
// a full reset. The engine is paused only around the replacement, and the flag records whether the
// handler below still has to resume it.
void ExecuteRebuildSessionRequest(WebView* view, const SessionInitCallback& callback) {
    const uint64_t generation = GetMainShellWebViewGeneration();
    AudioServer* server = AudioServer::instance();
    bool paused = false;
    try {
        UiCommand stop;
        stop.emplace<1>();
        TryPushUiCommand(stop);

        const SongSettings prefs = GetPreferencesSnapshot();
        Song* song = GetRuntimeSong();
        if (song == nullptr) return;

        // Minus one stands for a value the chosen mode does not set. With 4 tracks and 8 scenes in
        // the preferences, mode 0 asks for 0 and 8, mode 2 for 4 and 8. Mode 1 with an empty path,
        // like an unlisted mode, passes -1 for both.
        int32_t tracks = -1;
        int32_t scenes = -1;
        std::string path;
        switch (prefs.initSongMode) {
            case 0:
                tracks = 0;
                scenes = prefs.totalScenes;
                break;
            case 1:
                path = prefs.default_song_path;
                break;
            case 2:
                tracks = prefs.totalTracks;
                scenes = prefs.totalScenes;
                break;
            default:
                break;
        }
        server->pause_engine(false);
        // Set only once the pause has returned and cleared right after the resume, so that an
        // exception from a later step, such as the callback, does not resume the engine a second
        // time.
        paused = true;
        if (path.empty())
            song->new_project(tracks, scenes, path);
        else
            song->new_project_from_template(path);
        server->resume_engine();
        paused = false;
        QV_LOG(2) << "[DBG] global_audio_state=" << (server->isEngineReady() ? 1 : 0) << std::endl;
        // The program keeps the Song's owner; the server gets a reference that does not own it.
        server->setSong(std::shared_ptr<Song>(song, [](Song*) {}));

        // The page that asked may have been replaced during the rebuild; the new content stays in
        // place, but is not sent through the old view.
        if (callback && IsWebViewGenerationCurrent(generation)) {
            callback(view, song, true);
            QV_LOG(2) << "[DIAG] RebuildSessionCompleted enginePausedResumed=1" << std::endl;
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=rebuildSession message=" << e.what() << std::endl;
        WriteDebuggerOutput("[WV2] ERROR en rebuildSession\n");
        // A failed rebuild must not leave the engine silent.
        if (paused) server->resume_engine();
    }
}

void ExecuteSessionUndoRequest(WebView* view, const json&) { PushHistoryStep(view, "sessionUndo", false); }

void ExecuteSessionRedoRequest(WebView* view, const json&) { PushHistoryStep(view, "sessionRedo", true); }

void RegisterSessionViewRequestHandlers(WebRequestTable& table) {
    // The reference to the table is used only during registration. The stored handler keeps just
    // the function pointer, so it does not depend on this function's locals.
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("selectTrack", ExecuteSelectTrackRequest);
    bind("selectPrevTrack", ExecuteSelectPrevTrackRequest);
    bind("selectNextTrack", ExecuteSelectNextTrackRequest);
    bind("getSelectedTrack", ExecuteGetSelectedTrackRequest);
    bind("selectScene", ExecuteSelectSceneRequest);
    bind("selectChild", ExecuteSelectChildRequest);
    bind("sessionUndo", ExecuteSessionUndoRequest);
    bind("sessionRedo", ExecuteSessionRedoRequest);
    RegisterSessionHistoryRequestHandlers(table);
    // The document holds no undo list, buses or audio setup: the engine publishes those again, so the
    // page does not wait for the next edit to show them.
    table.BindHandler("rebuildSession", [](const WebRequest& r) {
        ExecuteRebuildSessionRequest(r.sender, [](WebView* view, Song* song, std::optional<bool> full_reset) {
            SendSessionInitAndRepublishUiState(view, song, full_reset, "rebuildSession");
        });
    });
    // Bound directly, like rebuildSession, because the handler takes a callback in place of the
    // request's message. The last argument names the request the session is sent for.
    table.BindHandler("getSession", [](const WebRequest& r) {
        ExecuteGetSessionRequest(r.sender, [](WebView* view, Song* song, std::optional<bool> full_reset) {
            SendSessionInitAndRepublishUiState(view, song, full_reset, "getSession");
        });
    });
}
