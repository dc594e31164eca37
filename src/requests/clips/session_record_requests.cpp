// Session recording requests. User-interface thread, which also starts and stops the master recorder
// itself (the file's creation and its flush to disk stay off the core thread): the last recording and
// the names handed out are kept here only; the Song lock is held only while the record/monitor tracks
// that start with the master are listed. None of the requests answers with an ack; the page follows
// "sessionRecordState".
#include "requests/clips/session_record_requests.h"

#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "foundation/audio_config.h"
#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/master_state_commands.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/text_helpers.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_event_publishers.h"
#include "platform/file_manager.h"
#include "platform/folders.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct LastRecording {
    std::string path;
    std::string folder;
    std::set<std::string> handedOut;
};

LastRecording& Last() {
    static LastRecording last;
    return last;
}

std::shared_ptr<Song> SongWithMaster() {
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr || song->master == nullptr) return nullptr;
    return song;
}

int32_t RecordingSampleRate(const Song& song) {
    const double server_rate = AudioServer::instance()->getSampleRate();
    if (server_rate >= 1.0) return static_cast<int32_t>(server_rate);
    if (song.audio_config != nullptr && song.audio_config->getSampleRate() >= 1.0) {
        return static_cast<int32_t>(song.audio_config->getSampleRate());
    }
    return 44100;
}

void LogQueueRefused(const char* action) {
    QV_LOG(1) << "[DIAG] SessionRecordError action=" << action << " reason=queueUnavailableOrFull"
              << std::endl;
}

void PushPause(bool paused) {
    std::shared_ptr<Song> song = SongWithMaster();
    if (song == nullptr || !song->master->is_recording()) return;
    UiCommand cmd;
    cmd.emplace<50>(ui_cmd::MasterRecordPausePayload{static_cast<uint8_t>(paused ? 1 : 0)});
    if (!TryPushUiCommand(cmd)) LogQueueRefused(paused ? "pause" : "resume");
}

}  // namespace

SessionRecordFolder ResolveSessionRecordFolder(const SongSettings& settings,
                                               const std::string& project_file_path) {
    SessionRecordFolder out;
    const bool wants_project = settings.sessionRecordLocation == "PROJECT";
    const fs::path project_folder =
        project_file_path.empty() ? fs::path() : fs::path(project_file_path).parent_path();
    out.unsavedProject = wants_project && project_folder.empty();
    if (wants_project && !project_folder.empty()) {
        out.resolvedLocation = "PROJECT";
        out.folder = project_folder / "Recordings";
    } else if (!settings.sessionRecordFixedDir.empty()) {
        out.resolvedLocation = "FIXED";
        out.folder = fs::path(settings.sessionRecordFixedDir);
    } else {
        // The per-user folder rather than the system's temporary one: a recording must outlive a reboot.
        out.resolvedLocation = "TEMP";
        out.folder = GetPerUserFolder() / "Recordings";
    }
    return out;
}

fs::path MakeUniqueSessionRecordingPath(const fs::path& folder, const std::string& tag) {
    std::set<std::string>& handed_out = Last().handedOut;
    for (int n = 1;; ++n) {
        const std::string name = "Master_" + tag + (n == 1 ? "" : "_" + std::to_string(n)) + ".wav";
        const fs::path candidate = MakeMasterRecordingPath(folder, name);
        std::error_code ec;
        if (handed_out.count(candidate.string()) != 0 || fs::exists(candidate, ec)) continue;
        handed_out.insert(candidate.string());
        return candidate;
    }
}

void ExecuteSessionRecordStartRequest(WebView* view, const json&) {
    std::shared_ptr<Song> song = SongWithMaster();
    if (song == nullptr) return;
    const SongSettings settings = GetPreferencesSnapshot();
    std::vector<int32_t> start_with_master;
    std::string project_file_path;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        project_file_path = song->project_file_path;
        for (const Track* t : song->tracks) {
            if (t != nullptr && t->is_record_monitor() && t->rm_start_with_master)
                start_with_master.push_back(t->id);
        }
    }
    const SessionRecordFolder where = ResolveSessionRecordFolder(settings, project_file_path);
    std::error_code ec;
    fs::create_directories(where.folder, ec);
    const fs::path folder = fs::absolute(where.folder, ec).lexically_normal();
    const fs::path path = MakeUniqueSessionRecordingPath(folder, MakeTimestampTag());

    // Started here rather than on the core thread: creating the file and the writer can take the disk's
    // time, and the core thread renders only a few blocks ahead of the device.
    const bool started = song->master->start_recording(path.string(), RecordingSampleRate(*song));
    PublishMasterStateEvent(MakeMasterStateEvent(song->master));
    if (!started) {
        // The recorder logged why; nothing was started, so no track is fired and nothing is announced.
        QV_LOG(1) << "[DIAG] SessionRecordError action=start reason=recorderRefused" << std::endl;
        return;
    }
    int32_t queued = 0;
    int32_t dropped = 0;
    for (int32_t id : start_with_master) {
        UiCommand fire;
        fire.emplace<60>(ui_cmd::FireTrackNowPayload{id, 0, 0});
        if (TryPushUiCommand(fire)) {
            ++queued;
        } else {
            ++dropped;
            QV_LOG(1) << "[DIAG] SessionRecordError action=start-rm-track-fire reason=queueUnavailableOrFull "
                         "trackId="
                      << id << std::endl;
        }
    }
    Last().path = path.string();
    Last().folder = folder.string();
    PostJsonToWebView(view, json{{"type", "sessionRecordInfo"},
                                 {"requestedLocation", settings.sessionRecordLocation},
                                 {"resolvedLocation", where.resolvedLocation},
                                 {"unsavedProject", where.unsavedProject},
                                 {"recordingDir", folder.string()},
                                 {"recordingPath", path.string()},
                                 {"rmFireQueuedCount", queued},
                                 {"rmFireDroppedCount", dropped}});
}

void ExecuteSessionRecordPauseRequest(WebView*, const json&) { PushPause(true); }

void ExecuteSessionRecordResumeRequest(WebView*, const json&) { PushPause(false); }

// Stopped here rather than on the core thread: the writer's last writes and the file's flush to disk
// would hold the core thread up for as long as the disk takes.
void ExecuteSessionRecordStopRequest(WebView*, const json&) {
    std::shared_ptr<Song> song = SongWithMaster();
    if (song == nullptr) return;
    song->master->stop_recording();
    PublishMasterStateEvent(MakeMasterStateEvent(song->master));
}

void ExecuteSessionRecordOpenFolderRequest(WebView*, const json&) {
    const std::string& target = Last().path.empty() ? Last().folder : Last().path;
    if (!target.empty()) OpenInExplorer(target);
}

void RegisterSessionRecordRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("sessionRecord:start", ExecuteSessionRecordStartRequest);
    bind("sessionRecord:pause", ExecuteSessionRecordPauseRequest);
    bind("sessionRecord:resume", ExecuteSessionRecordResumeRequest);
    bind("sessionRecord:stop", ExecuteSessionRecordStopRequest);
    bind("sessionRecord:openFolder", ExecuteSessionRecordOpenFolderRequest);
}
