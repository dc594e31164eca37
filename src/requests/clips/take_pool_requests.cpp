// The takes of record/monitor tracks and the clip pool from the page: the take list with overview
// peaks, one take's waveform, take delete and promote (answered late by the event pump once the core
// thread is done), the audition of a take's file with the desktop's player, the clear of a track's
// capture problem, and the pool's state and placement of a pool clip into a cell. User-interface
// thread; the Song's lock is held only to copy ids and paths, never while peaks are computed.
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
#include "foundation/ui_command_track_payloads.h"
#include "foundation/ui_runtime.h"
#include "platform/file_manager.h"
#include "requests/layers/layer_waveform_requests.h"
#include "requests/request_frame.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/track.h"
#include "web_bridge/pump_event_messages.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Reads a text field and leaves the result empty when the reader refuses it, so a caller never
// sees a half-filled value. Handlers use it both to parse ids and to echo them back to the page.
std::string Text(const json& request, std::string_view name) {
    std::string value;
    if (!ReadStringField(request, name, "", value)) value.clear();
    return value;
}

// "clipId" as an integer; -1 when missing or of another type.
int32_t ClipIdOf(const json& request) {
    int32_t value = -1;
    const auto it = request.find("clipId");
    // The type test comes first, so the string "3" or the fraction 3.0 gives -1 just like a
    // missing field. The handlers that need a clip refuse negative ids, which makes -1 the one
    // sign for "no usable id".
    if (it == request.end() || !it->is_number_integer() || !ReadInt32Field(request, "clipId", -1, value))
        return -1;
    return value;
}

// Without a view the ack is dropped but the handler's work still counts: a command already queued
// stays queued.
void Answer(WebView* view, const char* op, json reply) {
    if (view != nullptr) SendAckToWebView(view, op, std::move(reply));
}

// The audio files a take may name: the player is only ever handed a sound file.
bool IsAudioFileName(const std::filesystem::path& path) {
    // The extension is lowered before comparing, so "Take.WAV" passes. The bytes go through
    // unsigned char because tolower is undefined for negative values other than EOF. A name
    // without an extension gives an empty string and is refused.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".wav" || ext == ".flac" || ext == ".mp3" || ext == ".ogg" || ext == ".aif" ||
           ext == ".aiff";
}

}  // namespace

// Copies the track's take ids, hands them to the list builder and then acks with their count. The
// list itself is not part of the ack. The page's own id text is echoed so that it can match the
// answer to its request.
void ExecuteRequestRmTakesRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "requestRmTakes";
    const std::string track_text = Text(request, "trackId");
    // Only a text id reaches the parser here; a missing id or a number becomes -1 and is refused
    // below.
    const int32_t track_id = request.contains("trackId") && request["trackId"].is_string()
                                 ? ParseTrackIdField(GetRequestSongLookup(), request, "trackId")
                                 : -1;
    if (track_id < 0) return Answer(view, kOp, json{{"ok", false}, {"error", "invalid trackId"}});
    // The shared pointer keeps the Song alive until the handler returns, even if the server moves
    // on to another session meanwhile.
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr) return Answer(view, kOp, json{{"ok", false}, {"error", "song nullptr"}});
    std::vector<int32_t> ids;
    if (!CollectTrackTakeClipIds(song.get(), track_id, ids))
        return Answer(view, kOp, json{{"ok", false}, {"error", "track not found"}});
    BuildClipRmTakesListJson(view, song.get(), ids, track_text);
    Answer(view, kOp, json{{"ok", true}, {"trackId", track_text}, {"count", ids.size()}});
}

// Checks the ids and queues the delete; nothing is deleted here. This handler acks only when the
// request is refused or the queue takes no more, otherwise the page would get two answers for one
// request.
void ExecuteRmTakeDeleteRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "rmTakeDelete";
    const int32_t track_id = ParseTrackIdField(GetRequestSongLookup(), request, "trackId");
    const int32_t clip_id = ClipIdOf(request);
    if (track_id < 0 || clip_id < 0)
        return Answer(view, kOp, json{{"ok", false}, {"error", "invalid payload"}});
    UiCommand cmd;
    // The alternative is chosen by its index, not by the payload's type, so the number has to stay
    // in step with the order of alternatives in UiCommand.
    cmd.emplace<232>(ui_cmd::RmTakeDeletePayload{track_id, clip_id});
    // Queued: the event pump answers once the core thread has deleted the take.
    if (TryPushUiCommand(cmd)) return;
    Answer(view, kOp,
           json{{"ok", false},
                {"trackId", Text(request, "trackId")},
                {"clipId", clip_id},
                {"error", kErrQueueFull}});
}

// Works like the take delete, with a destination added: the source track and clip plus the target
// track and scene row must all parse to non-negative numbers before the command is queued. When
// the queue refuses it, all four ids go back as the page sent them or as parsed, so the page can
// undo its pending state.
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

// Finds the clip in the session, proves that it is a take of some track, checks its file on disk
// and then hands the path to the desktop. "ok" reports what the open call returned.
void ExecuteRmTakeAuditionExternalRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "rmTakeAuditionExternal";
    const int32_t clip_id = ClipIdOf(request);
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr || clip_id < 0)
        return Answer(view, kOp, json{{"ok", false}, {"error", "invalid payload"}});
    std::string path;
    bool is_take = false;
    {
        // The path is copied and the take lists are searched under one lock, so both describe the
        // same state of the session. The disk checks and the player start come after the lock is
        // gone.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const AudioClip* clip = song->find_audio_clip(clip_id);
        if (clip == nullptr) return Answer(view, kOp, json{{"ok", false}, {"error", "clip not found"}});
        path = clip->full_path;
        // The request names no track, so the take lists of all tracks are searched. A clip that
        // exists but is in none of them gets the same error as an unknown clip.
        for (const Track* t : song->tracks) {
            if (t == nullptr) continue;
            const auto& takes = t->rm_take_clip_ids;
            is_take = is_take || std::find(takes.begin(), takes.end(), clip_id) != takes.end();
        }
    }
    // Only the session's own takes are opened, and only as the regular sound files they were
    // recorded to: the path comes from the session, never from the page.
    if (!is_take) return Answer(view, kOp, json{{"ok", false}, {"error", "clip not found"}});
    // The error_code form of is_regular_file reports a failing disk query through ec instead of
    // throwing, and such a failure counts as "not available".
    std::error_code ec;
    const std::filesystem::path file(path);
    if (path.empty() || !file.is_absolute() || !std::filesystem::is_regular_file(file, ec) || ec ||
        !IsAudioFileName(file))
        return Answer(view, kOp, json{{"ok", false}, {"error", "clip file not available on disk"}});
    const bool opened = OpenWithDefaultProgram(path);
    Answer(view, kOp, json{{"ok", opened}, {"clipId", clip_id}, {"filepath", path}});
}

// Builds one message with default values, fills it in as the checks pass and posts it once. An
// early refusal therefore has the same fields as a success, with zero rate and frames and an empty
// "peaksL", plus "error".
void ExecuteRequestRmTakeWaveformRequest(WebView* view, const json& request) {
    const std::string track_text = Text(request, "trackId");
    const int32_t clip_id = ClipIdOf(request);
    // These defaults apply when the page leaves the fields out: 4096 points over the whole take,
    // since an end of 0 means "to the last frame" further down.
    int32_t max_points = 4096;
    int64_t start_frame = 0, end_frame = 0;
    // A count of another JSON type is refused like a bad id rather than guessed at.
    const bool numbers_ok = ReadInt32Field(request, "maxPoints", 4096, max_points) &&
                            ReadInt64Field(request, "startFrame", 0, start_frame) &&
                            ReadInt64Field(request, "endFrame", 0, end_frame);
    // Clamped even when a number was refused, because the value is echoed in the message. A
    // request for 100 points becomes 256 and one for 10000 becomes 8192.
    max_points = std::clamp(max_points, kRmTakeWaveformMinPoints, kRmTakeWaveformMaxPoints);

    json message{{"type", "rmTakeWaveform"},  {"trackId", track_text},   {"clipId", clip_id},
                 {"sampleRate", 0},           {"channels", 1},           {"bitDepth", 32},
                 {"sampleFormat", "float32"}, {"codec", "WAV"},          {"totalFrames", 0},
                 {"clipPeakAbs", 1.0},        {"peaksL", json::array()}, {"maxPoints", max_points},
                 {"rangeStartFrame", 0},      {"rangeEndFrame", 0}};
    // Moves the message out, so it may run once per request; that is why the error paths all
    // return straight from it.
    auto send = [&](const char* error) {
        if (error != nullptr) message["error"] = error;
        if (view != nullptr) PostJsonToWebView(view, std::move(message));
    };

    const int32_t track_id = request.contains("trackId") && request["trackId"].is_string()
                                 ? ParseTrackIdField(GetRequestSongLookup(), request, "trackId")
                                 : -1;
    if (track_id < 0 || clip_id < 0 || !numbers_ok) return send("invalidPayload");
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    if (song == nullptr) return send("songNotAvailable");
    std::vector<int32_t> takes;
    // The clip must be a take of the very track named in the request; the id of another track's
    // take or of an ordinary clip is refused.
    if (!CollectTrackTakeClipIds(song.get(), track_id, takes) ||
        std::find(takes.begin(), takes.end(), clip_id) == takes.end())
        return send("rmTakeNotAvailable");

    int32_t channels = 1;
    double rate = 0.0;
    int64_t frames = 0;
    std::string stem;
    {
        // Only the clip's description is copied here. The pointer must not be used after this
        // block, because the clip may be removed once the lock is released; the peak extraction is
        // therefore given the id.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const AudioClip* clip = song->find_audio_clip(clip_id);
        if (clip == nullptr) return send("audioClipNotAvailable");
        channels = std::max(1, clip->channels);
        rate = clip->sample_rate;
        // Never below zero, which the clamp of the start frame relies on: its upper bound must not
        // be smaller than its lower one.
        frames = std::max<int64_t>(0, static_cast<int64_t>(clip->sample_frames()));
        stem = clip->stem;
    }
    // From here on an error message also carries the clip's real rate, channels and length.
    message["sampleRate"] = rate;
    message["channels"] = channels;
    message["totalFrames"] = frames;
    if (!stem.empty()) message["sourceFileName"] = stem;

    // An end outside 1..frames means the end of the take. With 48000 frames, start 1000 and end 0
    // give 1000..48000. Start 60000 is clamped to 48000, which leaves nothing and ends in
    // "emptyRange", as does start 1000 with end 500.
    const int64_t end = end_frame >= 1 && end_frame <= frames ? end_frame : frames;
    const int64_t start = std::clamp<int64_t>(start_frame, 0, frames);
    message["rangeStartFrame"] = start;
    message["rangeEndFrame"] = end;
    if (start >= end) return send("emptyRange");

    std::vector<float> left, right;
    // Runs without this handler holding the lock. If the clip can no longer be read by now, the
    // false result becomes an error message.
    if (!ExtractClipPeaks(song.get(), clip_id, channels, max_points, start, end, left, right))
        return send("audioClipSnapshotUnavailable");
    message["peaksL"] = std::move(left);
    // "peaksR" is present only when the extraction filled a second channel, so the page must treat
    // it as optional.
    if (!right.empty()) message["peaksR"] = std::move(right);
    send(nullptr);
}

void ExecuteClearTrackRmCaptureIssueRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "clearTrackRmCaptureIssue";
    const auto ref = request.find("trackId");
    // Kept as JSON rather than text so that the page gets its id back in the type it sent; a
    // missing id is echoed as an empty string.
    const json track_ref = ref == request.end() ? json("") : *ref;
    const int32_t track_id = ParseTrackIdField(GetRequestSongLookup(), request, "trackId");
    // The queue's statistics are attached only when the push failed, where they help explain the
    // refusal; the other errors have nothing to do with the queue.
    auto refuse = [&](const char* error, bool with_bus) {
        json reply{{"ok", false}, {"error", error}, {"trackId", track_ref}};
        if (with_bus) AttachUiBusStats(reply);
        Answer(view, kOp, std::move(reply));
    };
    if (track_id < 0) return refuse("invalidTrackId", false);
    Song* song = GetRuntimeSong();
    if (song == nullptr) return refuse("songNotAvailable", false);
    {
        // The lookup lets the page hear "trackNotFound" at once. It holds for this moment only,
        // since the lock is released before the command is queued.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const bool found = std::any_of(song->tracks.begin(), song->tracks.end(), [track_id](const Track* t) {
            return t != nullptr && t->id == track_id;
        });
        if (!found) return refuse("trackNotFound", false);
    }
    UiCommand cmd;
    cmd.emplace<71>(ui_cmd::TrackIdPayload{track_id});
    if (!TryPushUiCommand(cmd)) return refuse(kErrQueueUnavailableOrFull, true);
    // The cleared state reaches the page with the track's next state event; that push may fail
    // harmlessly, the clear itself is already queued.
    RequestTrackStatePublish(track_id);
    Answer(view, kOp, json{{"ok", true}, {"trackId", track_ref}});
}

// Needs nothing from the request. Success sends no ack, because the state message is the answer;
// an ack means that the command was not queued.
void ExecuteClipsPoolRequestStateRequest(WebView* view, const json&) {
    UiCommand cmd;
    cmd.emplace<38>();
    // Queued: the pool's state reaches the page as a "clipsPoolState" message.
    if (TryPushUiCommand(cmd)) return;
    Answer(view, "clipsPool:requestState", json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}});
}

// Checks that the destination can take a pool clip and queues the placement. An ack from here
// always reports a refusal; the different bad inputs share one error text.
void ExecuteClipsPoolAddToCellRequest(WebView* view, const json& request) {
    constexpr const char* kOp = "clipsPool:addToCell";
    const int32_t scene_index = ParseSceneIdString(Text(request, "targetSceneId"));
    const int32_t clip_id = ClipIdOf(request);
    // Stays 0 when the field is missing, negative or not a whole number, and is then compared like
    // a value the page had sent.
    uint64_t generation = 0;
    const auto gen = request.find("sessionGeneration");
    if (gen != request.end() && gen->is_number_unsigned()) generation = gen->get<uint64_t>();
    std::shared_ptr<Song> song = AudioServer::instance()->getSong();
    TrackTarget target;
    // The resolver reads "trackId", so the page's "targetTrackId" is wrapped under that name. The
    // null test stands first, and a missing song leaves resolved false.
    const bool resolved = song != nullptr && ResolveRequestTrackTarget(
                                                 GetRequestSongLookup(),
                                                 json{{"trackId", Text(request, "targetTrackId")}}, target);
    // Testing resolved first keeps a null song from being read for its generation. The generation
    // must match because ids picked in one session may mean other clips and tracks in the next; it
    // also travels with the command. Return tracks and targets whose kind is not 0 are refused.
    const bool valid = resolved && generation == song->projectSessionGeneration && clip_id >= 0 &&
                       scene_index >= 0 && !target.isReturnTrack && target.kind == 0;
    if (!valid) return Answer(view, kOp, json{{"ok", false}, {"error", "invalidPoolClipDestination"}});
    UiCommand cmd;
    cmd.emplace<231>(ui_cmd::PlaceClipFromPoolPayload{clip_id, target.trackId, scene_index, generation});
    if (TryPushUiCommand(cmd)) return;
    Answer(view, kOp, json{{"ok", false}, {"error", kErrQueueUnavailableOrFull}});
}

void RegisterTakePoolRequestHandlers(WebRequestTable& table) {
    // Wraps a plain function for the table. The stored callable holds the function pointer by
    // value, while the table is captured by reference only for the length of this registration.
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("requestRmTakes", ExecuteRequestRmTakesRequest);
    bind("requestRmTakeWaveform", ExecuteRequestRmTakeWaveformRequest);
    bind("rmTakeDelete", ExecuteRmTakeDeleteRequest);
    bind("rmTakePromoteToCell", ExecuteRmTakePromoteToCellRequest);
    bind("rmTakeAuditionExternal", ExecuteRmTakeAuditionExternalRequest);
    bind("clearTrackRmCaptureIssue", ExecuteClearTrackRmCaptureIssueRequest);
    bind("clipsPool:requestState", ExecuteClipsPoolRequestStateRequest);
    bind("clipsPool:addToCell", ExecuteClipsPoolAddToCellRequest);
}
