// Cell and track launch requests: fire, record and stop cells and tracks, and a cell's stop button.
// User-interface thread; the track and scene checks hold the Song's recursive mutex and only decide
// the reply: the core thread looks the cell up again when it runs the command.
#include <chrono>
#include <cmath>
#include <mutex>

#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Selects which extra fields ReadCellRequest reads and echoes: "reqId" and "t0Ms" for kLaunch,
// "enabled" for kStopButton, none for kTrackOnly.
enum class Fields { kLaunch, kStopButton, kTrackOnly };

// One parsed request together with the reply that grows alongside it. The ids stay -1 when they
// are missing or invalid, which CheckCellRequest turns into an error code.
struct CellRequest {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    std::string sceneText;
    uint64_t reqId = 0;
    double t0Ms = 0.0;
    bool enabled = true;
    int64_t receivedUs = 0;
    json reply;  // the echoed fields
};

// "reqId" as an unsigned 64-bit number: integers as they come, a fraction cut off; other types fail.
bool ReadRequestNumber(const json& request, uint64_t& out) {
    auto it = request.find("reqId");
    if (it == request.end()) {
        out = 0;
        return true;
    }
    // Unsigned is tested first because is_number_integer is true for unsigned numbers as well, and
    // those above 2^63 - 1 do not fit the int64_t read of the next branch.
    if (it->is_number_unsigned()) {
        out = it->get<uint64_t>();
    } else if (it->is_number_integer()) {
        out = static_cast<uint64_t>(it->get<int64_t>());
    } else if (it->is_number_float() && std::isfinite(it->get<double>()) && it->get<double>() >= 0.0 &&
               it->get<double>() < 18446744073709551616.0) {
        out = static_cast<uint64_t>(it->get<double>());
    } else {
        return false;
    }
    return true;
}

// Steady time never jumps when the wall clock is set, but its starting point is arbitrary: only
// differences between two such values mean anything.
int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           1000;
}

// Reads the fields of the family; false when a field has the wrong JSON type (already answered).
bool ReadCellRequest(WebView* view, std::string_view type, const json& request, Song* song, bool with_scene,
                     Fields fields, bool take_receive_time, CellRequest& out) {
    // Without a session the lookup is passed as null, so a numeric track id still parses but "t3"
    // gives -1. The first then ends as kErrSongNotAvailable, the second as kErrInvalidTrackId.
    SongRequestLookup lookup(song);
    out.trackId = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    out.reply = json::object();
    // Echoes the reference as the page sent it, not the resolved id: "t3" comes back as "t3".
    out.reply["trackId"] = EchoField(request, "trackId");
    if (with_scene) {
        // Only a wrong type is refused here. A missing "sceneId" reads as "", parses to -1 and is
        // answered later with kErrInvalidSceneId.
        if (!ReadStringField(request, "sceneId", "", out.sceneText)) {
            RefuseWronglyTypedField(view, type, "sceneId");
            return false;
        }
        out.sceneIndex = ParseSceneIdString(out.sceneText);
        out.reply["sceneId"] = out.sceneText;
    }
    if (fields == Fields::kLaunch) {
        if (!ReadRequestNumber(request, out.reqId)) {
            RefuseWronglyTypedField(view, type, "reqId");
            return false;
        }
        if (!ReadDoubleField(request, "t0Ms", 0.0, out.t0Ms)) {
            RefuseWronglyTypedField(view, type, "t0Ms");
            return false;
        }
        out.reply["reqId"] = out.reqId;
        out.reply["t0Ms"] = out.t0Ms;
    } else if (fields == Fields::kStopButton) {
        if (!ReadBoolField(request, "enabled", true, out.enabled)) {
            RefuseWronglyTypedField(view, type, "enabled");
            return false;
        }
        out.reply["enabled"] = out.enabled;
    }
    // Taken only once all fields have been accepted, and only for the fire requests, whose
    // commands carry it.
    if (take_receive_time) out.receivedUs = SteadyMicros();
    return true;
}

// The checks in their order of precedence; the code of the first failure, or null.
const char* CheckCellRequest(Song* song, const CellRequest& r, bool with_scene) {
    // The id checks need no session, so they run before the null test and the lock.
    if (r.trackId < 0) return kErrInvalidTrackId;
    if (with_scene && r.sceneIndex < 0) return kErrInvalidSceneId;
    if (song == nullptr) return kErrSongNotAvailable;
    // Held until return, because `track` points into the session and its scene list is read below.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    const Track* track = song->find_track(r.trackId);
    if (track == nullptr) return kErrTrackNotFound;
    if (with_scene && static_cast<size_t>(r.sceneIndex) >= track->scenes.size()) return kErrSceneNotFound;
    return nullptr;
}

// Shared path of all five requests: read, check, build, push, acknowledge. `build` runs only after
// the checks passed and just fills the command. Each path sends one answer; for a wrongly typed
// field ReadCellRequest has already sent it, hence the bare return.
template <typename Build>
void RunCellRequest(WebView* view, std::string_view type, const json& request, bool with_scene, Fields fields,
                    bool take_receive_time, Build&& build) {
    Song* song = GetRuntimeSong();
    CellRequest r;
    if (!ReadCellRequest(view, type, request, song, with_scene, fields, take_receive_time, r)) return;
    if (const char* error = CheckCellRequest(song, r, with_scene)) {
        r.reply["ok"] = false;
        r.reply["error"] = error;
        SendAckToWebView(view, type, std::move(r.reply));
        return;
    }
    UiCommand cmd;
    build(cmd, r);
    // When the push is refused, PushRequestCommand has already written "ok": false and the error,
    // so only success is marked here.
    if (PushRequestCommand(cmd, r.reply)) r.reply["ok"] = true;
    SendAckToWebView(view, type, std::move(r.reply));
}

}  // namespace

void ExecuteFireCellRequest(WebView* view, const json& request) {
    RunCellRequest(
        view, "fireCell", request, true, Fields::kLaunch, true, [](UiCommand& cmd, const CellRequest& r) {
            // "t0Ms" is not part of the command; it only travels back in the reply.
            cmd.emplace<61>(ui_cmd::FireCellPayload{r.trackId, r.sceneIndex, r.reqId, r.receivedUs});
        });
}

void ExecuteRecordCellRequest(WebView* view, const json& request) {
    RunCellRequest(view, "recordCell", request, true, Fields::kLaunch, false,
                   [](UiCommand& cmd, const CellRequest& r) {
                       // Carries neither the request number nor a receive time, yet both launch
                       // fields are still type-checked and echoed.
                       cmd.emplace<62>(ui_cmd::RecordCellPayload{r.trackId, r.sceneIndex});
                   });
}

void ExecuteSetCellStopButtonRequest(WebView* view, const json& request) {
    RunCellRequest(view, "setCellStopButton", request, true, Fields::kStopButton, false,
                   [](UiCommand& cmd, const CellRequest& r) {
                       // A request without "enabled" arrives here as true and is sent as 1.
                       cmd.emplace<63>(ui_cmd::SetCellStopButtonPayload{r.trackId, r.sceneIndex,
                                                                        static_cast<uint8_t>(r.enabled)});
                   });
}

// With `with_scene` false, a "sceneId" in the request is neither read nor echoed.
void ExecuteFireTrackRequest(WebView* view, const json& request) {
    RunCellRequest(
        view, "fireTrack", request, false, Fields::kLaunch, true, [](UiCommand& cmd, const CellRequest& r) {
            // The command's request number is 32 bits wide; the page's numbers stay far below that.
            cmd.emplace<60>(
                ui_cmd::FireTrackNowPayload{r.trackId, static_cast<int32_t>(r.reqId), r.receivedUs});
        });
}

// The reply holds "trackId" and the outcome only; a "reqId" sent along is ignored.
void ExecuteStopTrackRequest(WebView* view, const json& request) {
    RunCellRequest(
        view, "stopTrack", request, false, Fields::kTrackOnly, false,
        [](UiCommand& cmd, const CellRequest& r) { cmd.emplace<65>(ui_cmd::StopTrackPayload{r.trackId}); });
}
