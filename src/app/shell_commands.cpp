// Window command identifiers as the page sends them. User-interface thread; engine work is queued on
// the command ring, never done here.
#include "app/shell_commands.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app_text.h"
#include "app/batch_project_convert.h"
#include "app/main_shell_close.h"
#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "persistence/midi_map_document.h"
#include "platform/dialogs.h"
#include "requests/project/project_save_requests.h"
#include "requests/project/project_transition_requests.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/prepared_track.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// Walks the list from the back and takes the first track that is neither null nor a return track:
// with ordinary tracks A and B followed by a return track, B goes. With no ordinary track nothing
// is queued.
void DeleteLastOrdinaryTrack() {
    Song* song = GetRuntimeSong();
    if (song == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (auto it = song->tracks.rbegin(); it != song->tracks.rend(); ++it) {
        if (*it == nullptr || (*it)->is_return_track()) continue;
        UiCommand cmd;
        // Only the id goes into the command, no track pointer, so nothing taken from the list is
        // used after the lock is released.
        cmd.emplace<129>(ui_cmd::DeleteTrackPayload{(*it)->id, {}, 0});
        TryPushUiCommand(cmd);  // a full ring drops the command
        return;
    }
}

}  // namespace

std::string AboutBoxText() {
    return BuildAppTitle() + " (" + kAppBuildType + ")\n" +
           PickLocalizedText("Live-looping performance workstation.",
                             "Estación de trabajo para actuaciones con bucles en directo.");
}

// Works in three steps: it reads the id, position and scene count under the song mutex, prepares
// the track with the mutex released, then queues the finished track for insertion.
void HandleAddTrackCommand(int64_t id) {
    Song* song = GetRuntimeSong();
    if (id < 40012 || id > 40015 || song == nullptr) return;
    // The four ids are consecutive, so the offset is the mode: 40014 gives 2.
    const int32_t mode = static_cast<int32_t>(id - 40012);
    int32_t scenes = 0;
    int32_t new_id = 0;
    int32_t insert = 0;
    int32_t ordinary = 0;
    {
        // The lock covers just this scan; PrepareTrackOffCore runs after the block, so other users
        // of the mutex don't wait for the track to be built.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        scenes = song->TotalScenes;
        // The end of the list is the position when there is no return track.
        insert = static_cast<int32_t>(song->tracks.size());
        bool return_seen = false;
        for (int32_t i = 0; i < static_cast<int32_t>(song->tracks.size()); ++i) {
            const Track* t = song->tracks[static_cast<size_t>(i)];
            if (t == nullptr) continue;
            if (t->is_return_track()) {
                // Only the first return track moves the position, which puts the new track ahead
                // of it. With ordinary ids 0 and 4 and then a return track, insert is 2, new_id 5
                // and ordinary 2.
                if (!return_seen) insert = i;
                return_seen = true;
            } else {
                // One above the highest ordinary id, so gaps left by deleted tracks are not
                // refilled; a session without ordinary tracks starts at 0.
                new_id = std::max(new_id, static_cast<int32_t>(t->id) + 1);
                ++ordinary;
            }
        }
    }
    // The same bound the page's add-track request keeps, so the session stays loadable.
    if (ordinary >= kMaxSessionTracks) {
        QV_LOG(1) << "[DIAG] TrackPrepareOffCore refused source=native-menu reason=trackLimitReached"
                  << std::endl;
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    std::shared_ptr<PreparedTrackHolder> holder = PrepareTrackOffCore(new_id, scenes, mode, error);
    if (holder == nullptr) {
        QV_LOG(1) << "[DIAG] TrackPrepareOffCore failed source=native-menu trackId=" << new_id
                  << " qmode=" << mode << " scenes=" << scenes << " message=" << error << std::endl;
        return;
    }
    QV_LOG(1) << "[DIAG] TrackPrepareOffCore source=native-menu trackId=" << new_id << " qmode=" << mode
              << " scenes=" << scenes << " prepareUs="
              << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << std::endl;
    UiCommand cmd;
    ui_cmd::PreparedTrackPayload payload;
    payload.track = std::move(holder);
    payload.trackId = new_id;
    payload.quantizeMode = mode;
    payload.isRecordMonitor = 0;
    payload.contentType = 0;
    payload.insertIndex = insert;
    // Keeps a stored preference within 0 to 2: 5 becomes 2 and -1 becomes 0.
    payload.monitorStyle = std::clamp(GetPreferencesSnapshot().defaultTrackMonitorStyle, 0, 2);
    cmd.emplace<59>(std::move(payload));
    TryPushUiCommand(cmd);  // a refused command holds the last reference; the track is freed here
}

namespace {

// A failed write of the session map file is shown: a performer who saved a map and finds it missing
// on the next gig has lost it.
void SaveSessionMidiMapTo(const std::string& path) {
    Song* song = GetRuntimeSong();
    if (song == nullptr) return;
    bool saved = false;
    {
        // The inner block ends the pause as soon as the write is done, so it does not last while
        // the error box is open.
        AudioPauseScope pause(true);
        saved = SaveMidiMapFile(*song, path);
    }
    if (!saved) ShowInfoMessageBox("Error", "The MIDI map could not be saved to " + path);
}

}  // namespace

void HandleSaveMidiMapCommand(bool choose_path) {
    if (!choose_path) return SaveSessionMidiMapTo("MidiMapping.xml");
    // The callback captures nothing and looks up the Song only when it saves. A missing path ends
    // the command with no file and no message.
    ShowSaveMidiMapDialog([](std::optional<std::string> path) {
        if (path) SaveSessionMidiMapTo(*path);
    });
}

// Ids that share a handler are told apart by comparing with the second one, so 40006 passes true
// and 40005 false.
bool HandleShellCommand(int64_t id) {
    switch (id) {
        case 40001:
        case 40002:
            ExecuteNewProjectRequest(json{{"empty", id == 40002}}, false);
            return true;
        case 40003:
        case 40004:
            ExecuteProjectSaveRequest(id == 40004);
            return true;
        case 40005:
        case 40006:
            HandleSaveMidiMapCommand(id == 40006);
            return true;
        case 40011:
            RequestMainShellClose();
            return true;
        case 40007: {
            // The local shared pointer keeps the view alive while the refresh uses the raw
            // pointer. Without a view the command still counts as handled.
            const std::shared_ptr<WebView> view = GetMainShellWebView();
            if (view != nullptr) SendMainShellSessionInitAndRefreshSpa(view.get(), GetRuntimeSong());
            return true;
        }
        case 40008:
            QV_LOG(3) << "MainShellWindow::OnLoadMidiMap (DEPRECATED)" << std::endl;
            return true;
        case 40009:
            RunSingleProjectConvert();
            return true;
        case 40010:
            RunBatchProjectConvert();
            return true;
        case 40012:
        case 40013:
        case 40014:
        case 40015:
            // The handler checks the same id range itself, so a further mode needs both this case
            // list and that check extended.
            HandleAddTrackCommand(id);
            return true;
        case 40016:
            DeleteLastOrdinaryTrack();
            return true;
        case 40017:
            ShowInfoMessageBox("About this software", AboutBoxText());
            return true;
        default:
            return false;
    }
}

void InstallShellCommandRequests() {
    SetBatchUnsavedChangesGate(AskBeforeProjectConversion);
    GetWebRequestTable().BindHandler("shellCommand", [](const WebRequest& r) {
        // The key is tested first because operator[] on a const json object must not be given a
        // missing key.
        const json* id = r.message.contains("id") ? &r.message["id"] : nullptr;
        // Strings and floating-point numbers are refused too, so "40001" and 40001.0 both get
        // invalidCommandId.
        if (id == nullptr || !id->is_number_integer()) {
            SendAckToWebView(r.sender, "shellCommand", json{{"ok", false}, {"error", "invalidCommandId"}});
            return;
        }
        // The ack follows the handler's return; for the track commands that is after the attempt
        // to queue, not after the engine has acted. An unknown id still gets "ok" true, with
        // "handled" false.
        const bool handled = HandleShellCommand(id->get<int64_t>());
        SendAckToWebView(r.sender, "shellCommand", json{{"ok", true}, {"handled", handled}, {"id", *id}});
    });
}
