// The takes of record/monitor tracks and the clip pool from the page: the take list with overview
// peaks, take delete and promote (answered late by the event pump once the core thread is done),
// the audition of a take's file with the desktop's player, and the pool's state and placement of a
// pool clip into a cell. User-interface thread; the Song's lock is held only to copy ids and paths.
#include "requests/clips/take_pool_requests.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "audio/audio_server.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "platform/file_manager.h"
#include "requests/request_frame.h"
#include "requests/song_request_lookup.h"
#include "song/audio_clip.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/pump_event_messages.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

std::string Text(const json& request, std::string_view name) {
    std::string value;
    if (!ReadStringField(request, name, "", value)) value.clear();
    return value;
}

// "clipId" as an integer; -1 when missing or of another type.
int32_t ClipIdOf(const json& request) {
    int32_t value = -1;
    const auto it = request.find("clipId");
    if (it == request.end() || !it->is_number_integer() || !ReadInt32Field(request, "clipId", -1, value))
        return -1;
    return value;
}

void Answer(WebView* view, const char* op, json reply) {
    if (view != nullptr) SendAckToWebView(view, op, std::move(reply));
}

// The audio files a take may name: the player is only ever handed a sound file.
bool IsAudioFileName(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav" || ext == ".flac" || ext == ".mp3" || ext == ".ogg" || ext == ".aif" ||
           ext == ".aiff";
}

}  // namespace

void ExecuteRequestRmTakesRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "requestRmTakes";
    const std::string track_text = Text(request, "trackId");
    const int32_t track_id = request.contains("trackId") && request["trackId"].is_string()
                                 ? ParseTrackIdField(GetRequestSongLookup(), request, "trackId")
                                 : -1;
    if (track_id < 0) return Answer(view, kOp, json{{"ok", false}, {"error", "invalid trackId"}});
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr) return Answer(view, kOp, json{{"ok", false}, {"error", "song nullptr"}});
    std::vector<int32_t> ids;
    if (!CollectTrackTakeClipIds(song.get(), track_id, ids))
        return Answer(view, kOp, json{{"ok", false}, {"error", "track not found"}});
    BuildClipRmTakesListJson(view, song.get(), ids, track_text);
    Answer(view, kOp, json{{"ok", true}, {"trackId", track_text}, {"count", ids.size()}});
}

void ExecuteRmTakeDeleteRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "rmTakeDelete";
    const int32_t track_id = ParseTrackIdField(GetRequestSongLookup(), request, "trackId");
    const int32_t clip_id = ClipIdOf(request);
    if (track_id < 0 || clip_id < 0)
        return Answer(view, kOp, json{{"ok", false}, {"error", "invalid payload"}});
    UiCommand cmd;
    cmd.emplace<232>(ui_cmd::RmTakeDeletePayload{track_id, clip_id});
    // Queued: the event pump answers once the core thread has deleted the take.
    if (TryPushUiCommand(cmd)) return;
    Answer(view, kOp,
           json{{"ok", false},
                {"trackId", Text(request, "trackId")},
                {"clipId", clip_id},
                {"error", kErrQueueFull}});
}

void ExecuteRmTakePromoteToCellRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "rmTakePromoteToCell";
    const RequestSongLookup* lookup = GetRequestSongLookup();
    const int32_t track_id = ParseTrackIdField(lookup, request, "trackId");
    const int32_t target_track_id = ParseTrackIdField(lookup, request, "targetTrackId");
    const int32_t clip_id = ClipIdOf(request);
    const std::string scene_text = Text(request, "targetSceneId");
    const int32_t scene_index = ParseSceneIdString(scene_text);
    if (track_id < 0 || target_track_id < 0 || clip_id < 0 || scene_index < 0)
        return Answer(view, kOp, json{{"ok", false}, {"error", "invalid payload"}});
    UiCommand cmd;
    cmd.emplace<233>(ui_cmd::RmTakePromotePayload{track_id, clip_id, target_track_id, scene_index});
    if (TryPushUiCommand(cmd)) return;
    Answer(view, kOp,
           json{{"ok", false},
                {"trackId", Text(request, "trackId")},
                {"clipId", clip_id},
                {"targetTrackId", Text(request, "targetTrackId")},
                {"targetSceneId", scene_text},
                {"error", kErrQueueFull}});
}

void ExecuteRmTakeAuditionExternalRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "rmTakeAuditionExternal";
    const int32_t clip_id = ClipIdOf(request);
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr || clip_id < 0)
        return Answer(view, kOp, json{{"ok", false}, {"error", "invalid payload"}});
    std::string path;
    bool is_take = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const AudioClip* clip = song->find_audio_clip(clip_id);
        if (clip == nullptr) return Answer(view, kOp, json{{"ok", false}, {"error", "clip not found"}});
        path = clip->full_path;
        for (const Track* t : song->tracks) {
            if (t == nullptr) continue;
            const auto& takes = t->rm_take_clip_ids;
            is_take = is_take || std::find(takes.begin(), takes.end(), clip_id) != takes.end();
        }
    }
    // Only the session's own takes are opened, and only as the regular sound files they were
    // recorded to: the path comes from the session, never from the page.
    if (!is_take) return Answer(view, kOp, json{{"ok", false}, {"error", "clip not found"}});
    std::error_code ec;
    const std::filesystem::path file(path);
    if (path.empty() || !file.is_absolute() || !std::filesystem::is_regular_file(file, ec) || ec ||
        !IsAudioFileName(file))
        return Answer(view, kOp, json{{"ok", false}, {"error", "clip file not available on disk"}});
    const bool opened = OpenWithDefaultProgram(path);
    Answer(view, kOp, json{{"ok", opened}, {"clipId", clip_id}, {"filepath", path}});
}

void ExecuteClipsPoolRequestStateRequest(WebView* view, const json&) {
    UiCommand cmd;
    cmd.emplace<38>();
    // Queued: the pool's state reaches the page as a "clipsPoolState" message.
    if (TryPushUiCommand(cmd)) return;
    Answer(view, "clipsPool:requestState", json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}});
}

void ExecuteClipsPoolAddToCellRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "clipsPool:addToCell";
    const int32_t scene_index = ParseSceneIdString(Text(request, "targetSceneId"));
    const int32_t clip_id = ClipIdOf(request);
    uint64_t generation = 0;
    const auto gen = request.find("sessionGeneration");
    if (gen != request.end() && gen->is_number_unsigned()) generation = gen->get<uint64_t>();
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    TrackTarget target;
    const bool resolved = song != nullptr && ResolveRequestTrackTarget(
                                                 GetRequestSongLookup(),
                                                 json{{"trackId", Text(request, "targetTrackId")}}, target);
    const bool valid = resolved && generation == song->projectSessionGeneration && clip_id >= 0 &&
                       scene_index >= 0 && !target.isReturnTrack && target.kind == 0;
    if (!valid) return Answer(view, kOp, json{{"ok", false}, {"error", "invalidPoolClipDestination"}});
    UiCommand cmd;
    cmd.emplace<231>(ui_cmd::PlaceClipFromPoolPayload{clip_id, target.trackId, scene_index, generation});
    if (TryPushUiCommand(cmd)) return;
    Answer(view, kOp, json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}});
}

void RegisterTakePoolRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("requestRmTakes", ExecuteRequestRmTakesRequest);
    bind("rmTakeDelete", ExecuteRmTakeDeleteRequest);
    bind("rmTakePromoteToCell", ExecuteRmTakePromoteToCellRequest);
    bind("rmTakeAuditionExternal", ExecuteRmTakeAuditionExternalRequest);
    bind("clipsPool:requestState", ExecuteClipsPoolRequestStateRequest);
    bind("clipsPool:addToCell", ExecuteClipsPoolAddToCellRequest);
}
