// "trackMovePlugin": checks the two slots, queues the move to the core thread and answers at once;
// the page learns the outcome from the slot summaries. User-interface thread.
#include "requests/session/plugin_move_requests.h"

#include <string>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

// Checks a plugin move between two track slots, queues it as one command and replies with the
// fields it was given. Wrong types are refused first, then unusable tracks or slots, and last a
// command the queue did not take. The move is not carried out here, so "ok" means no more than
// queued.
void ExecuteTrackMovePluginRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackMovePlugin";
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup{song};
    const RequestSongLookup* songs = song != nullptr ? &lookup : nullptr;
    const int32_t from_track = ParseTrackIdField(songs, request, "fromTrackId");
    const int32_t to_track = ParseTrackIdField(songs, request, "toTrackId");
    int32_t from_slot = -1;
    int32_t to_slot = -1;
    bool copy = false;
    // The default of -1 lies outside the slot range, so a missing slot is refused by the common
    // check below.
    if (!ReadInt32Field(request, "fromSlot", -1, from_slot))
        return RefuseWronglyTypedField(view, kType, "fromSlot");
    if (!ReadInt32Field(request, "toSlot", -1, to_slot))
        return RefuseWronglyTypedField(view, kType, "toSlot");
    if (!ReadBoolField(request, "copy", false, copy)) return RefuseWronglyTypedField(view, kType, "copy");
    // Built before the range check so that refusals carry the same fields. The track ids are
    // echoed from the request, not from the parsed numbers.
    json reply{{"fromTrackId", EchoField(request, "fromTrackId")},
               {"fromSlot", from_slot},
               {"toTrackId", EchoField(request, "toTrackId")},
               {"toSlot", to_slot},
               {"copy", copy}};
    const auto usable = [](int32_t id) { return id >= 0 || id == kMasterTrackRef; };
    // Source and target must differ in track or slot, for a copy as well. Track 3 slot 2 to track
    // 3 slot 5 is accepted, and so is slot 2 on another track.
    if (!usable(from_track) || !usable(to_track) || from_slot < 0 || from_slot > 31 || to_slot < 0 ||
        to_slot > 31 || (from_track == to_track && from_slot == to_slot)) {
        reply["ok"] = false;
        reply["error"] = "invalidPluginMoveRequest";
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    cmd.emplace<226>(ui_cmd::TrackMovePluginPayload{from_track, from_slot, to_track, to_slot,
                                                    static_cast<uint8_t>(copy ? 1 : 0)});
    if (!TryPushUiCommand(cmd)) {
        // Only this failure adds the bus statistics to the reply; the request itself was valid.
        AttachUiBusStats(reply);
        reply["ok"] = false;
        reply["error"] = "queueUnavailableOrFull";
        return SendAckToWebView(view, kType, std::move(reply));
    }
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

void RegisterPluginMoveRequestHandlers(WebRequestTable& table) {
    table.BindHandler("trackMovePlugin",
                      [](const WebRequest& r) { ExecuteTrackMovePluginRequest(r.sender, r.message); });
}
