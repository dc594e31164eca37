// Session structure requests: adding, deleting, duplicating, moving and converting tracks, adding,
// deleting, copying, moving and renaming scene rows, and editing and driving the scene chain. Each handler
// checks the request against the live Song, queues one command for the core thread and answers at once;
// the core thread checks everything again when it runs the command. User-interface thread.
#include "requests/session/session_structure_requests.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "song/scene_chain_ids.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/prepared_track.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/session_documents.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

// Holds the mutex only while reading, so the count may be out of date as soon as it is returned.
// It serves to refuse bad requests early; the core thread's own check decides. The Song must not
// be null.
int32_t SceneCount(Song* song) {
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    return song->TotalScenes;
}

// Takes no lock itself: the caller must hold the Song's mutex, as AddTrack and DuplicateTrack do.
// Empty entries and return tracks are left out, so a list of six entries with two return tracks
// and one null counts as 3.
int32_t NonReturnTrackCount(const Song& song) {
    return static_cast<int32_t>(std::count_if(song.tracks.begin(), song.tracks.end(), [](const Track* t) {
        return t != nullptr && !t->is_return_track();
    }));
}

// ---- Tracks

void AddTrack(WebView* view, const json& request) {
    // Works in stages: read the fields, plan the position under the lock, build the track with the
    // lock released, then hand the finished track to the core thread. Only the short planning
    // stage can hold up a thread that waits for the Song.
    constexpr std::string_view kType = "addTrack";
    int32_t quantize_mode = 0;
    int32_t content_type = 0;
    int32_t insert_after = -1;
    int32_t insert_index = -1;
    bool record_monitor = false;
    // All fields are read before the Song is touched, so a wrongly typed one ends the request with
    // nothing built or queued.
    if (!ReadInt32Field(request, "quantizeMode", 0, quantize_mode))
        return RefuseWronglyTypedField(view, kType, "quantizeMode");
    if (!ReadBoolField(request, "isRecordMonitor", false, record_monitor))
        return RefuseWronglyTypedField(view, kType, "isRecordMonitor");
    if (!ReadInt32Field(request, "contentType", 0, content_type))
        return RefuseWronglyTypedField(view, kType, "contentType");
    if (!ReadInt32Field(request, "insertAfterIndex", -1, insert_after))
        return RefuseWronglyTypedField(view, kType, "insertAfterIndex");
    if (!ReadInt32Field(request, "insertIndex", -1, insert_index))
        return RefuseWronglyTypedField(view, kType, "insertIndex");
    // Echoed back with whatever JSON type the page sent. The contains test is needed because
    // operator[] on a const json object must not be used with a key that is absent.
    const json page_ref = request.contains("trackId") ? request["trackId"] : json("t-1");
    // Quantise modes outside 0..3 would size the layer pools for a mode the engine does not know.
    quantize_mode = std::clamp(quantize_mode, 0, 3);
    // The record-monitor flag outranks "contentType" and gives type 2. Without the flag only 1 is
    // kept and any other number becomes 0, so a page that sends 2 without the flag gets 0.
    const int32_t effective_type = record_monitor ? 2 : (content_type == 1 ? 1 : 0);
    // "insertIndex" wins over "insertAfterIndex". Inserting after 3 gives index 4; INT32_MAX is
    // left out because adding 1 to it would overflow. The result -1 means that no place was asked
    // for and the track goes to the end.
    const int32_t effective_index =
        insert_index >= 0 ? insert_index
                          : (insert_after >= 0 && insert_after < INT32_MAX ? insert_after + 1 : -1);
    // The reply shows the values in effect, the clamped mode and the computed index, and not the
    // numbers as they were sent.
    json reply{{"trackId", page_ref}, {"quantizeMode", quantize_mode}, {"insertIndex", effective_index}};
    // Only fills in the reply and does not send it, so that a caller can add keys such as
    // "maxTracks" first. It writes through a reference, so it must run before the reply is moved
    // into the acknowledgement.
    auto fail = [&](const char* error, int32_t id) {
        reply["ok"] = false;
        reply["accepted"] = false;
        reply["applied"] = false;
        reply["publishPending"] = false;
        reply["error"] = error;
        reply["trackIdInt"] = id;
    };
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        fail(kErrSongNotAvailable, -1);
        return SendAckToWebView(view, kType, std::move(reply));
    }
    int32_t scenes = 0;
    int32_t new_id = 0;
    int32_t tracks = 0;
    {
        // Row count, track count and position are read under one lock so that they describe the
        // same state of the session.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        scenes = song->TotalScenes;
        tracks = NonReturnTrackCount(*song);
        // The id the track will have: ids follow list positions, and the core thread puts the track
        // at the end, then moves it to the index asked for unless a return track stands there.
        const int32_t n = static_cast<int32_t>(song->tracks.size());
        int32_t position = n;
        if (effective_index >= 0) {
            // With five entries of which 3 and 4 are return tracks, index 2 gives position 2,
            // index 3 meets a return track and gives 5, and index 9 is cut to 5, the end. The test
            // k < n keeps the list from being read past its end.
            const int32_t k = std::min(effective_index, n);
            const Track* there = k < n ? song->tracks[static_cast<size_t>(k)] : nullptr;
            position = there != nullptr && there->is_return_track() ? n : k;
        }
        // A forecast, not a reservation: the list can still change before the core thread runs the
        // command.
        new_id = position;
    }
    // A session larger than a project load accepts would be one the program could not open again.
    if (tracks >= kMaxSessionTracks) {
        fail("trackLimitReached", new_id);
        reply["maxTracks"] = kMaxSessionTracks;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // The lock is released by now, so building the track does not block others from the Song. The
    // clock serves only the log line below.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    // Built for the row count read above and under the forecast id. A null holder means failure,
    // with the cause in error, and the request ends without a command.
    std::shared_ptr<PreparedTrackHolder> holder = PrepareTrackOffCore(new_id, scenes, quantize_mode, error);
    if (holder == nullptr) {
        QV_LOG(1) << "[DIAG] TrackPrepareOffCore failed source=spa trackId=" << new_id
                  << " qmode=" << quantize_mode << " scenes=" << scenes << " message=" << error << std::endl;
        fail("trackPreparationFailed", new_id);
        return SendAckToWebView(view, kType, std::move(reply));
    }
    QV_LOG(1) << "[DIAG] TrackPrepareOffCore source=spa trackId=" << new_id << " qmode=" << quantize_mode
              << " scenes=" << scenes << " prepareUs="
              << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                       started)
                     .count()
              << std::endl;
    const SongSettings prefs = GetPreferencesSnapshot();
    bool pushed = false;
    {
        UiCommand cmd;
        ui_cmd::PreparedTrackPayload payload;
        // The holder is moved into the payload and the payload into the command, so no second
        // reference stays behind in this function.
        payload.track = std::move(holder);
        payload.trackId = new_id;
        payload.quantizeMode = quantize_mode;
        payload.isRecordMonitor = record_monitor ? 1 : 0;
        // Carries the combined type, so a record-monitor track arrives as type 2 in addition to
        // having its flag set.
        payload.contentType = effective_type;
        payload.insertIndex = effective_index;
        // A stored preference outside 0..2 is brought into that range before it reaches the core
        // thread.
        payload.monitorStyle = std::clamp(prefs.defaultTrackMonitorStyle, 0, 2);
        cmd.emplace<59>(std::move(payload));
        pushed = TryPushUiCommand(cmd);
        // A refused command still holds the only reference: the track is destroyed here, on this thread.
    }
    reply["trackIdInt"] = new_id;
    // Success is reported as accepted but not applied: the track exists for the page only after
    // the core thread has run the command and the new state is published.
    if (pushed) {
        reply["ok"] = true;
        reply["accepted"] = true;
        reply["applied"] = false;
        reply["publishPending"] = true;
    } else {
        fail(kErrQueueUnavailableOrFull, new_id);
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

// Resolving a batch element against the list; called with the Song's mutex held.
struct BatchCollector {
    // Borrowed, like the track pointers below: the collector owns none of them.
    Song& song;
    std::vector<std::pair<int32_t, Track*>> targets;  // position, track
    // Shared by both id lists of a batch, so a track named once by internal id and once by page id
    // is deleted only once.
    std::set<int32_t> seen;
    // Holds the elements exactly as the page sent them, so that the page can recognise them in the
    // reply.
    json skipped = json::array();

    // Sorts one id into one of three outcomes. A normal track goes to targets with its list
    // position; a negative id, an unknown id or a return track goes to skipped; a repeat of a
    // collected track is dropped and appears in neither list. Sending 4, 4 and 99 with only track
    // 4 present gives one target and one skipped element.
    void collect(int32_t id, const json& element) {
        if (id < 0) return skipped.push_back(element);
        for (size_t i = 0; i < song.tracks.size(); ++i) {
            Track* t = song.tracks[i];
            if (t == nullptr || t->id != id) continue;
            // Tested before the id enters seen, so a return track named twice is also reported
            // twice as skipped.
            if (t->is_return_track()) return skipped.push_back(element);
            if (!seen.insert(id).second) return;
            targets.emplace_back(static_cast<int32_t>(i), t);
            return;
        }
        skipped.push_back(element);
    }
};

// Resolves both id lists to tracks, then sends a single command for all of them. Elements that
// cannot be used do not fail the batch: it goes ahead with the rest and names those it left out.
void DeleteTrackBatch(WebView* view, Song* song, const json& request) {
    constexpr std::string_view kType = "deleteTrack";
    // A list that is missing or is not an array counts as empty, so the page may send either list
    // alone. The reply then echoes the missing one as an empty array.
    const json track_ids =
        request.contains("trackIds") && request["trackIds"].is_array() ? request["trackIds"] : json::array();
    const json internal_ids = request.contains("internalTrackIds") && request["internalTrackIds"].is_array()
                                  ? request["internalTrackIds"]
                                  : json::array();
    SongRequestLookup lookup(song);
    BatchCollector collector{*song, {}, {}, json::array()};
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (const json& element : internal_ids) {
            // The range is tested before the number is narrowed: 4294967297 would otherwise become
            // 1 and select a different track. Negative numbers within the range pass this test and
            // are skipped by collect.
            if (element.is_number_integer() && element.get<int64_t>() >= INT32_MIN &&
                element.get<int64_t>() <= INT32_MAX) {
                collector.collect(static_cast<int32_t>(element.get<int64_t>()), element);
            } else if (element.is_number_unsigned() && element.get<uint64_t>() <= INT32_MAX) {
                collector.collect(static_cast<int32_t>(element.get<uint64_t>()), element);
            } else {
                collector.skipped.push_back(element);
            }
        }
        // ParseTrackIdField reads a named field of an object, so each bare element is wrapped in a
        // small object of its own to be parsed like a single "trackId".
        for (const json& element : track_ids)
            collector.collect(ParseTrackIdField(&lookup, json{{"trackId", element}}, "trackId"), element);
    }
    // Highest position first, so removing one track does not shift the positions of those still to
    // be removed. Positions 1, 4 and 2 become 4, 2, 1.
    std::sort(collector.targets.begin(), collector.targets.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    json resolved = json::array();
    json order = json::array();
    ui_cmd::DeleteTrackPayload payload;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (const auto& [position, track] : collector.targets) {
            resolved.push_back(track->id);
            order.push_back({{"trackIndex", position}, {"trackId", track->id}});
            payload.targets.push_back({track, track->id});
        }
        // Ties the batch to the session in which its tracks were looked up.
        payload.sessionInstanceId = song->projectSessionGeneration;
    }
    QV_LOG(1) << "[DIAG] TrackDeleteBatch request trackIds=" << track_ids.dump()
              << " internalTrackIds=" << internal_ids.dump() << " resolved=" << resolved.dump()
              << " deleteOrder=" << order.dump() << " skipped=" << collector.skipped.dump() << std::endl;
    json reply{{"batch", true}, {"trackIds", track_ids}, {"internalTrackIds", internal_ids}};
    // Nothing usable was named, which includes two empty lists. The request ends here, so an empty
    // batch never reaches the queue.
    if (resolved.empty()) {
        reply["ok"] = false;
        reply["accepted"] = false;
        reply["error"] = "noValidBatchTargets";
        reply["skippedTrackIds"] = collector.skipped;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // Has to be read before the payload is moved into the command, because the target list cannot
    // be relied on afterwards.
    const size_t count = payload.targets.size();
    // The batch and the single deletion share command 129. A batch fills targets and sets this id
    // to -1, while a single deletion sets the id and leaves targets empty.
    payload.trackId = -1;
    UiCommand cmd;
    cmd.emplace<129>(std::move(payload));
    reply["resolvedTrackIds"] = resolved;
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
        reply["accepted"] = true;
        reply["applied"] = false;
        // Counts the tracks inside the one queued command, not commands. "ok" is true even when
        // some elements were skipped, so the page has to look at "skippedTrackIds", which is added
        // here only if it has entries.
        reply["queuedCount"] = count;
        if (!collector.skipped.empty()) reply["skippedTrackIds"] = collector.skipped;
    } else {
        reply["ok"] = false;
        reply["accepted"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        reply["queuedCount"] = 0u;
        reply["skippedTrackIds"] = collector.skipped;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

void DeleteTrack(WebView* view, const json& request) {
    constexpr std::string_view kType = "deleteTrack";
    int32_t track_index = -1;
    if (!ReadInt32Field(request, "trackIndex", -1, track_index))
        return RefuseWronglyTypedField(view, kType, "trackIndex");
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    // Parsed before the Song check, so the lookup is passed as null when there is no Song rather
    // than as an object wrapped around nothing.
    const int32_t parsed = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    json reply{{"trackId", EchoField(request, "trackId")}, {"trackIndex", track_index}};
    if (song == nullptr) {
        reply["ok"] = false;
        reply["error"] = kErrSongNotAvailable;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // The presence of either array, even an empty one, selects the batch form, and a "trackId" or
    // "trackIndex" beside it is then not used to choose a track.
    if ((request.contains("trackIds") && request["trackIds"].is_array()) ||
        (request.contains("internalTrackIds") && request["internalTrackIds"].is_array()))
        return DeleteTrackBatch(view, song, request);

    // An explicit JSON null counts as not given, so a page may send both fields and fill only one
    // of them.
    const bool by_id = request.contains("trackId") && !request["trackId"].is_null();
    const bool by_position = request.contains("trackIndex") && !request["trackIndex"].is_null();
    int32_t from_id = -1;
    int32_t from_position = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        // A parsed id alone is not enough: it becomes a candidate only when a track in the list
        // carries it now. Otherwise from_id stays -1.
        if (by_id && parsed >= 0) {
            for (const Track* t : song->tracks) {
                if (t != nullptr && t->id == parsed) {
                    from_id = parsed;
                    break;
                }
            }
        }
        // Turns the position into the id of the track standing there, so that both ways of naming
        // a track can be compared as ids.
        if (by_position && track_index >= 0 && track_index < static_cast<int32_t>(song->tracks.size()) &&
            song->tracks[static_cast<size_t>(track_index)] != nullptr)
            from_position = song->tracks[static_cast<size_t>(track_index)]->id;
    }
    int32_t target = -1;
    // When both are given they must name the same track. With trackId 3 and a trackIndex where
    // track 5 stands, the target stays -1 and nothing is deleted, which protects against a page
    // whose track order is out of date.
    if (by_id && by_position)
        target = from_id >= 0 && from_id == from_position ? from_id : -1;
    else if (by_id)
        target = from_id;
    else if (by_position)
        target = from_position;
    if (target < 0) {
        reply["ok"] = false;
        // With both fields given the answer is a mismatch even if neither of them found a track.
        // The two resolved values added below tell the cases apart, with -1 for a field that found
        // nothing.
        reply["error"] = by_id && by_position
                             ? "trackTargetMismatch"
                             : (by_id || by_position ? kErrTrackNotFound : "missingTrackTarget");
        if (by_id) reply["resolvedTrackIdFromTrackId"] = from_id;
        if (by_position) reply["resolvedTrackIdFromTrackIndex"] = from_position;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    reply["resolvedTrackId"] = target;
    // The return tracks belong to the session's sends and the core thread never deletes one: the
    // request is refused here rather than answered for a deletion that does not come.
    bool is_return = false;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (const Track* t : song->tracks) {
            if (t != nullptr && t->id == target) is_return = t->is_return_track();
        }
    }
    if (is_return) {
        reply["ok"] = false;
        reply["error"] = "returnTrackCannotBeDeleted";
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    // The single form: the id alone, with an empty target list and 0 in place of the session
    // generation that a batch carries.
    cmd.emplace<129>(ui_cmd::DeleteTrackPayload{target, {}, 0});
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
    } else {
        reply["ok"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

void DuplicateTrack(WebView* view, const json& request) {
    constexpr std::string_view kType = "duplicateTrack";
    int32_t insert_index = -1;
    if (!ReadInt32Field(request, "insertIndex", -1, insert_index))
        return RefuseWronglyTypedField(view, kType, "insertIndex");
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    const int32_t id = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    json reply{{"trackId", EchoField(request, "trackId")}};
    // Sends the reply and gives it away, so extra keys such as "maxTracks" or the queue figures
    // must be written before the call, and the caller must return right after it.
    auto refuse = [&](const char* error) {
        reply["ok"] = false;
        reply["error"] = error;
        SendAckToWebView(view, kType, std::move(reply));
    };
    if (id < 0) return refuse(kErrInvalidTrackId);
    if (song == nullptr) return refuse(kErrSongNotAvailable);
    bool full = false;
    int32_t scenes = 0;
    int32_t quantize_mode = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const Track* source = song->find_track(id);
        if (source == nullptr) return refuse(kErrTrackNotFound);
        if (source->is_return_track()) return refuse("returnTrackCannotBeDuplicated");
        // Noted under the lock but answered after it. An unknown source or a return track is
        // reported first, so a full session still gets the more exact error for those.
        full = NonReturnTrackCount(*song) >= kMaxSessionTracks;
        scenes = song->TotalScenes;
        quantize_mode = source->quantize_mode;
    }
    if (full) {
        reply["maxTracks"] = kMaxSessionTracks;
        return refuse("trackLimitReached");
    }
    // The copy's track is built here, so the core thread only fills and inserts it between blocks; when
    // building fails the core thread tries again itself.
    std::string error;
    std::shared_ptr<PreparedTrackHolder> holder = PrepareTrackOffCore(id, scenes, quantize_mode, error);
    // A failed build is only logged. Unlike in AddTrack it does not end the request, and the
    // command goes out with an empty holder.
    if (holder == nullptr)
        QV_LOG(1) << "[DIAG] TrackPrepareOffCore failed source=duplicate trackId=" << id
                  << " qmode=" << quantize_mode << " scenes=" << scenes << " message=" << error << std::endl;
    UiCommand cmd;
    // The index is passed on as sent, or as -1 when absent. It is not compared with the list here,
    // so the place of the copy is settled when the command runs.
    cmd.emplace<130>(ui_cmd::DuplicateTrackPayload{id, insert_index, std::move(holder)});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return refuse(kErrQueueUnavailableOrFull);
    }
    reply["ok"] = true;
    reply["insertIndex"] = insert_index;
    SendAckToWebView(view, kType, std::move(reply));
}

// One handler for both names; the reply carries the name it was asked under. When the new mode needs
// larger layer pools, a track holding them is built here so the core thread only swaps them in.
void ExecuteConvertTrackToQModeMultiRequest(WebView* view, const json& request) {
    // The table hands over only sender and message, so the name is read back from the message
    // itself. Anything but an exact match falls back to the other name. Both results are literals,
    // so the view stays valid for the whole call.
    const std::string_view type = request.contains("type") && request["type"].is_string() &&
                                          request["type"].get<std::string>() == "setTrackQuantizeMode"
                                      ? "setTrackQuantizeMode"
                                      : "convertTrackToQModeMulti";
    int32_t requested = 2;
    // A missing "qMode" means 2. Numbers outside the range are not refused but moved to its
    // nearest end: 9 becomes 3 and -4 becomes 0.
    if (!ReadInt32Field(request, "qMode", 2, requested)) return RefuseWronglyTypedField(view, type, "qMode");
    const int32_t mode = std::clamp(requested, 0, 3);
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    const int32_t id = ParseTrackIdField(song != nullptr ? &lookup : nullptr, request, "trackId");
    json reply{{"trackId", EchoField(request, "trackId")}, {"qMode", mode}};
    auto refuse = [&](const char* error) {
        reply["ok"] = false;
        reply["error"] = error;
        SendAckToWebView(view, type, std::move(reply));
    };
    if (id < 0) return refuse(kErrInvalidTrackId);
    if (song == nullptr) return refuse(kErrSongNotAvailable);
    int32_t current = 0;
    int32_t scenes = 0;
    uint64_t capacity = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        const Track* track = song->find_track(id);
        if (track == nullptr) return refuse(kErrTrackNotFound);
        current = track->quantize_mode;
        capacity = track->layer_slot_capacity;
        // Takes the row count from the track itself and not from the Song, so that the prepared
        // pools match the rows of the track they are meant for.
        scenes = static_cast<int32_t>(track->scenes.size());
        if (track->is_return_track()) {
            // From here on, refusals put the mode the track still has into "qMode", replacing the
            // requested one, so the page can show the true setting again.
            reply["qMode"] = current;
            return refuse("returnTrackHasNoQMode");
        }
    }
    // Nothing to change, so neither a track is built nor a command queued; "unchanged" tells the
    // page not to expect an update.
    if (mode == current) {
        reply["ok"] = true;
        reply["unchanged"] = true;
        return SendAckToWebView(view, type, std::move(reply));
    }
    std::shared_ptr<PreparedTrackHolder> growth;
    // Only a mode that needs more layer slots than the track has causes a build. If the capacity
    // already suffices, growth stays null and the command carries just the new mode.
    if (capacity < LayerSlotCapacityForQuantizeMode(mode)) {
        std::string error;
        growth = PrepareTrackOffCore(id, scenes, mode, error);
        if (growth == nullptr) {
            QV_LOG(1) << "[DIAG] TrackQModePrepareOffCore failed trackId=" << id << " qmode=" << mode
                      << " message=" << error << std::endl;
            reply["qMode"] = current;
            return refuse("qModePoolPreparationFailed");
        }
    }
    // Has to be noted before the move below: a moved-from shared_ptr is empty, and the reply would
    // then always say that nothing was prepared.
    const bool prepared = growth != nullptr;
    UiCommand cmd;
    cmd.emplace<108>(ui_cmd::SetTrackQuantizeModePayload{id, mode, std::move(growth)});
    if (!TryPushUiCommand(cmd)) {
        // The refused command held the only reference: the prepared track is freed here, on this thread.
        reply["qMode"] = current;
        AttachUiBusStats(reply);
        return refuse(kErrQueueUnavailableOrFull);
    }
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["previousQMode"] = current;
    reply["poolGrowthPrepared"] = prepared;
    SendAckToWebView(view, type, std::move(reply));
}

// Reads "fromIndex" and "toIndex"; false when one has the wrong type (already answered).
bool ReadPositions(WebView* view, std::string_view type, const json& request, int32_t& from, int32_t& to) {
    // A missing index is read as -1, which the range checks of ReorderTracks and
    // CopyOrReorderScene turn down. Absent fields therefore need no check of their own.
    if (!ReadInt32Field(request, "fromIndex", -1, from)) {
        RefuseWronglyTypedField(view, type, "fromIndex");
        return false;
    }
    if (!ReadInt32Field(request, "toIndex", -1, to)) {
        RefuseWronglyTypedField(view, type, "toIndex");
        return false;
    }
    return true;
}

void ReorderTracks(WebView* view, const json& request) {
    constexpr std::string_view kType = "reorderTracks";
    int32_t from = -1;
    int32_t to = -1;
    if (!ReadPositions(view, kType, request, from, to)) return;
    json reply{{"fromIndex", from}, {"toIndex", to}};
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        reply["ok"] = false;
        reply["error"] = kErrSongNotAvailable;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    int32_t n = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        n = static_cast<int32_t>(song->tracks.size());
    }
    // Both positions count the whole list, return tracks included. With four tracks, 0 to 3 are
    // accepted; a move onto the same place is refused, as is any move in a list of fewer than two.
    if (n < 2 || from < 0 || to < 0 || from >= n || to >= n || from == to) {
        reply["ok"] = false;
        reply["error"] = "invalidTrackIndexes";
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    cmd.emplace<131>(ui_cmd::MovePositionsPayload{from, to});
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
    } else {
        reply["ok"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

// Queues the render of a MIDI track's clips into audio. Whether the track is a MIDI track is the core
// thread's to decide; here only the track must resolve.
void ConvertMidiTrackToAudio(WebView* view, const json& request) {
    constexpr std::string_view kType = "convertMidiTrackToAudio";
    json reply{{"trackId", EchoField(request, "trackId")}};
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup(song);
    // Stays null without a Song, because the id is parsed for the log line below before the Song
    // is checked.
    const RequestSongLookup* resolver = song != nullptr ? &lookup : nullptr;
    QV_LOG_AS(3, 1) << "[HOST] RX convertMidiTrackToAudio trackId="
                    << ParseTrackIdField(resolver, request, "trackId") << "\n";
    auto refuse = [&](const char* error) {
        reply["ok"] = false;
        reply["error"] = error;
        SendAckToWebView(view, kType, std::move(reply));
    };
    if (song == nullptr) return refuse(kErrSongNotAvailable);
    // The log line uses the id as parsed; the id that is acted on comes from this call, and a
    // negative result means that no track was found.
    const int32_t id = ResolveRequestTrackId(resolver, request);
    if (id < 0) return refuse(kErrTrackNotFound);
    UiCommand cmd;
    cmd.emplace<146>(ui_cmd::ConvertMidiTrackToAudioPayload{id});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return refuse(kErrQueueUnavailableOrFull);
    }
    // Asked for only after the command has been queued, since a refused one changes nothing that
    // would need publishing.
    RequestTrackStatePublish(id);
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

// ---- Scene rows

void AddScene(WebView* view, const json&) {
    constexpr std::string_view kType = "addScene";
    // With no Song to count, the reply falls back to the row count of the preferences.
    const SongSettings prefs = GetPreferencesSnapshot();
    json reply = json::object();
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        reply["ok"] = false;
        reply["error"] = kErrSongNotAvailable;
        reply["totalScenes"] = prefs.totalScenes;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    const int32_t rows = SceneCount(song);
    // A session larger than a project load accepts would be one the program could not open again.
    if (rows >= kMaxSessionScenes) {
        reply["ok"] = false;
        reply["error"] = "sceneLimitReached";
        reply["totalScenes"] = rows;
        reply["maxScenes"] = kMaxSessionScenes;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    cmd.emplace<147>();
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
        // The Song still holds the old count at this point, so the reply gives the one expected
        // after the command has run: 8 rows are answered as 9.
        reply["totalScenes"] = std::max(rows + 1, 1);
    } else {
        reply["ok"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        reply["totalScenes"] = prefs.totalScenes;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

void DeleteScene(WebView* view, const json& request) {
    constexpr std::string_view kType = "deleteScene";
    int32_t index = -1;
    if (!ReadInt32Field(request, "sceneIndex", -1, index))
        return RefuseWronglyTypedField(view, kType, "sceneIndex");
    json reply{{"sceneIndex", index}};
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        reply["ok"] = false;
        reply["error"] = kErrSongNotAvailable;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    const int32_t rows = SceneCount(song);
    // A session keeps at least one row. With a single row the answer is "cannotDeleteLastScene"
    // whatever the index; with 8 rows, indexes 0 to 7 are accepted.
    if (rows < 2 || index < 0 || index >= rows) {
        reply["ok"] = false;
        reply["error"] = rows < 2 ? "cannotDeleteLastScene" : "invalidSceneIndex";
        reply["totalScenes"] = rows;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    cmd.emplace<148>(ui_cmd::DeleteScenePayload{index});
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
    } else {
        reply["ok"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        reply["totalScenes"] = rows;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, kType, std::move(reply));
}

void CopyOrReorderScene(WebView* view, const json& request, bool copy) {
    const std::string_view type = copy ? "copyScene" : "reorderScenes";
    int32_t from = -1;
    int32_t to = -1;
    bool overwrite = false;
    if (!ReadPositions(view, type, request, from, to)) return;
    // Only a copy knows "overwrite". For a move the field is neither read nor echoed, so a wrong
    // type there does not end the request.
    if (copy && !ReadBoolField(request, "overwrite", false, overwrite))
        return RefuseWronglyTypedField(view, type, "overwrite");
    json reply{{"fromIndex", from}, {"toIndex", to}};
    if (copy) reply["overwrite"] = overwrite;
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        reply["ok"] = false;
        reply["error"] = kErrSongNotAvailable;
        return SendAckToWebView(view, type, std::move(reply));
    }
    const int32_t rows = SceneCount(song);
    // Three rules by operation. With 8 rows, a move and an overwriting copy need two different
    // rows from 0 to 7. An inserting copy also accepts 8 as its target, which places the new row
    // after the last, and accepts equal indexes because it replaces nothing.
    bool valid = false;
    if (!copy)
        valid = from >= 0 && from < rows && to >= 0 && to < rows && from != to;
    else if (overwrite)
        valid = rows >= 1 && from >= 0 && from < rows && to >= 0 && to < rows && from != to;
    else
        valid = rows >= 1 && from >= 0 && from < rows && to >= 0 && to <= rows;
    reply["totalScenes"] = rows;
    if (!valid) {
        reply["ok"] = false;
        reply["error"] = "invalidSceneIndexes";
        return SendAckToWebView(view, type, std::move(reply));
    }
    // Only an inserting copy adds a row, so moving and overwriting still work in a session that is
    // at its limit.
    if (copy && !overwrite && rows >= kMaxSessionScenes) {
        reply["ok"] = false;
        reply["error"] = "sceneLimitReached";
        reply["maxScenes"] = kMaxSessionScenes;
        return SendAckToWebView(view, type, std::move(reply));
    }
    UiCommand cmd;
    if (copy)
        cmd.emplace<150>(ui_cmd::CopyScenePayload{from, to, static_cast<uint8_t>(overwrite ? 1 : 0)});
    else
        cmd.emplace<149>(ui_cmd::MovePositionsPayload{from, to});
    if (TryPushUiCommand(cmd)) {
        reply["ok"] = true;
        // The count is kept for refusals only. After a queued insertion the number read above
        // would soon be wrong.
        reply.erase("totalScenes");
    } else {
        reply["ok"] = false;
        reply["error"] = kErrQueueUnavailableOrFull;
        AttachUiBusStats(reply);
    }
    SendAckToWebView(view, type, std::move(reply));
}

void SetSceneName(WebView* view, const json& request) {
    constexpr std::string_view kType = "setSceneName";
    std::string scene_id;
    std::string name;
    if (!ReadStringField(request, "sceneId", "", scene_id))
        return RefuseWronglyTypedField(view, kType, "sceneId");
    if (!ReadStringField(request, "name", "", name)) return RefuseWronglyTypedField(view, kType, "name");
    const int32_t index = ParseSceneIdString(scene_id);
    // Starts out as a refusal with all flags false, so the failure paths only add their error and
    // success turns on three flags. "applied" stays false because the name changes later, on the
    // core thread.
    json reply{{"sceneId", scene_id}, {"name", name},     {"ok", false},
               {"accepted", false},   {"applied", false}, {"publishPending", false}};
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        reply["error"] = kErrSongNotAvailable;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    const int32_t rows = SceneCount(song);
    // An id that does not parse and one past the last row get the same answer. This is tested
    // before the name, so a request wrong in both reports the index.
    if (index < 0 || index >= rows) {
        reply["error"] = "invalidSceneIndex";
        reply["totalScenes"] = rows;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    if (name.empty()) {
        reply["error"] = "emptyName";
        return SendAckToWebView(view, kType, std::move(reply));
    }
    UiCommand cmd;
    cmd.emplace<151>(ui_cmd::SetSceneNamePayload{index, name});
    if (!TryPushUiCommand(cmd)) {
        reply["error"] = kErrQueueFull;
        return SendAckToWebView(view, kType, std::move(reply));
    }
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["publishPending"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

// ---- Scene chain

json ChainSwitches(Song* song) {
    // Reads the switches as they are now, so a change that is still queued does not show. The Song
    // must not be null; both callers have checked it.
    return {{"sceneChainEnabled", song->is_scene_chain_enabled()},
            {"sceneChainAutoEnabled", song->is_scene_chain_auto_enabled()},
            {"sceneChainLoopEnabled", song->is_scene_chain_loop_enabled()},
            {"sceneChainRecordLoopEnabled", song->is_scene_chain_record_loop_enabled()}};
}

void SetSceneChainIds(WebView* view, const json& request) {
    constexpr std::string_view kType = "setSceneChainIds";
    // Whatever std::exception is thrown while the list is read or the reply is built is logged and
    // answered with a bare refusal, so the page is not left waiting.
    try {
        std::vector<std::string> ids;
        // A missing or wrongly typed list is treated as an empty one and still queued, not
        // refused. Elements that are not strings are left out without notice.
        if (request.contains("sceneChainIds") && request["sceneChainIds"].is_array()) {
            for (const json& element : request["sceneChainIds"]) {
                if (element.is_string()) ids.push_back(element.get<std::string>());
            }
        }
        Song* song = GetRuntimeSong();
        if (song == nullptr) {
            json reply{{"ok", false},
                       {"sceneChainIds", json::array()},
                       {"sceneChainEnabled", false},
                       {"sceneChainAutoEnabled", false},
                       {"sceneChainLoopEnabled", false},
                       {"sceneChainRecordLoopEnabled", false},
                       {"sceneChainAutoMode", "SceneCycleBar"},
                       {"sceneChainCursor", 0}};
            return SendAckToWebView(view, kType, std::move(reply));
        }
        // The reply carries the steps the chain will hold: the Song keeps only the ids that name one
        // of its scenes, in their plain form.
        int32_t rows = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
            rows = song->TotalScenes;
        }
        // Must come before the ids are moved into the command. The command carries the list as
        // sent, while the reply shows it in normalised form for the current row count.
        json echoed = BuildSceneChainArraysJson(NormalizedSceneChainIds(ids, rows));
        UiCommand cmd;
        cmd.emplace<158>(ui_cmd::SceneChainIdsPayload{std::move(ids)});
        const bool pushed = TryPushUiCommand(cmd);
        json reply = ChainSwitches(song);
        reply["ok"] = pushed;
        reply["sceneChainAutoMode"] = song->get_scene_chain_auto_mode();
        reply["sceneChainCursor"] = song->get_scene_chain_cursor();
        reply["sceneRuntimeSerial"] = song->get_scene_state_generation();
        // After a successful push the page gets the new steps, which the Song does not hold yet.
        // After a refusal it gets the steps still in force and the active one, so that it can go
        // back to them.
        if (pushed) {
            reply["sceneChainIds"] = std::move(echoed);
        } else {
            reply["reason"] = kErrQueueUnavailableOrFull;
            reply["sceneChainIds"] = BuildSceneChainStepArrayJson(song);
            reply["sceneChainActiveStep"] = song->get_scene_chain_active_step();
        }
        SendAckToWebView(view, kType, std::move(reply));
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=setSceneChainIds message=" << e.what() << std::endl;
        SendAckToWebView(view, kType, json{{"ok", false}});
    }
}

void SetSceneChainState(WebView* view, const json& request) {
    constexpr std::string_view kType = "setSceneChainState";
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        json reply{{"ok", false},
                   {"sceneChainEnabled", false},
                   {"sceneChainAutoEnabled", false},
                   {"sceneChainPaused", false},
                   {"sceneChainLoopEnabled", false},
                   {"sceneChainRecordLoopEnabled", false},
                   {"sceneChainAutoMode", "SceneCycleBar"},
                   {"sceneChainCursor", 0},
                   {"sceneChainActiveStep", -1}};
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // A partial update: each field that is absent takes the Song's present value, so the command
    // always describes the complete state. A request with only "sceneChainLoopEnabled" changes the
    // loop and sends the other settings as they stand.
    ui_cmd::SceneChainStatePayload p;
    bool enabled = false, auto_enabled = false, loop = false, record_loop = false;
    std::string mode;
    int32_t cursor = 0;
    if (!ReadBoolField(request, "sceneChainEnabled", song->is_scene_chain_enabled(), enabled))
        return RefuseWronglyTypedField(view, kType, "sceneChainEnabled");
    if (!ReadBoolField(request, "sceneChainAutoEnabled", song->is_scene_chain_auto_enabled(), auto_enabled))
        return RefuseWronglyTypedField(view, kType, "sceneChainAutoEnabled");
    if (!ReadBoolField(request, "sceneChainLoopEnabled", song->is_scene_chain_loop_enabled(), loop))
        return RefuseWronglyTypedField(view, kType, "sceneChainLoopEnabled");
    if (!ReadBoolField(request, "sceneChainRecordLoopEnabled", song->is_scene_chain_record_loop_enabled(),
                       record_loop))
        return RefuseWronglyTypedField(view, kType, "sceneChainRecordLoopEnabled");
    if (!ReadStringField(request, "sceneChainAutoMode", song->get_scene_chain_auto_mode(), mode))
        return RefuseWronglyTypedField(view, kType, "sceneChainAutoMode");
    if (!ReadInt32Field(request, "sceneChainCursor", song->get_scene_chain_cursor(), cursor))
        return RefuseWronglyTypedField(view, kType, "sceneChainCursor");
    p.sceneChainEnabled = enabled ? 1 : 0;
    p.sceneChainAutoEnabled = auto_enabled ? 1 : 0;
    p.sceneChainLoopEnabled = loop ? 1 : 0;
    p.sceneChainRecordLoopEnabled = record_loop ? 1 : 0;
    // Copied rather than moved, because the reply below still needs the mode. Neither the mode's
    // text nor the cursor's range is tested on this thread.
    p.sceneChainAutoMode = mode;
    p.sceneChainCursor = cursor;
    UiCommand cmd;
    cmd.emplace<159>(std::move(p));
    json reply;
    if (TryPushUiCommand(cmd)) {
        // Repeats the requested values, since the Song still shows the old ones until the command
        // runs. The refusal branch reads the Song instead, so the page sees what remains in force.
        reply = {{"ok", true},
                 {"sceneChainEnabled", enabled},
                 {"sceneChainAutoEnabled", auto_enabled},
                 {"sceneChainLoopEnabled", loop},
                 {"sceneChainRecordLoopEnabled", record_loop},
                 {"sceneChainAutoMode", mode},
                 {"sceneChainCursor", cursor}};
    } else {
        reply = ChainSwitches(song);
        reply["ok"] = false;
        reply["reason"] = kErrQueueUnavailableOrFull;
        reply["sceneChainAutoMode"] = song->get_scene_chain_auto_mode();
        reply["sceneChainCursor"] = song->get_scene_chain_cursor();
        reply["sceneChainActiveStep"] = song->get_scene_chain_active_step();
    }
    // Pausing is not part of this request: the value comes from the Song on both paths and is
    // changed through SetSceneChainPaused.
    reply["sceneChainPaused"] = song->is_scene_chain_paused();
    reply["sceneRuntimeSerial"] = song->get_scene_state_generation();
    SendAckToWebView(view, kType, std::move(reply));
}

void SetSceneChainPaused(WebView* view, const json& request) {
    constexpr std::string_view kType = "setSceneChainPaused";
    bool paused = false;
    // A request without "paused" means false, so it resumes the chain.
    if (!ReadBoolField(request, "paused", false, paused))
        return RefuseWronglyTypedField(view, kType, "paused");
    Song* song = GetRuntimeSong();
    if (song == nullptr)
        return SendAckToWebView(view, kType,
                                json{{"ok", false}, {"reason", "no-song"}, {"sceneChainPaused", false}});
    UiCommand cmd;
    cmd.emplace<160>(ui_cmd::SceneChainPausedPayload{static_cast<uint8_t>(paused ? 1 : 0)});
    json reply;
    // Success answers with the state asked for, refusal with the state the Song still has.
    if (TryPushUiCommand(cmd)) {
        reply = {{"ok", true}, {"sceneChainPaused", paused}};
    } else {
        reply = {{"ok", false},
                 {"reason", kErrQueueUnavailableOrFull},
                 {"sceneChainPaused", song->is_scene_chain_paused()}};
        AttachUiBusStats(reply);
    }
    reply["sceneRuntimeSerial"] = song->get_scene_state_generation();
    SendAckToWebView(view, kType, std::move(reply));
}

void RewindSceneChain(WebView* view, const json&) {
    constexpr std::string_view kType = "rewindSceneChain";
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "no-song"}});
    // A chain without steps has nothing to rewind, so the page gets "empty" and no command is
    // queued.
    if (song->get_scene_chain_ids().empty())
        return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "empty"}});
    UiCommand cmd;
    cmd.emplace<161>();
    if (!TryPushUiCommand(cmd)) {
        json reply{{"ok", false}, {"reason", kErrQueueUnavailableOrFull}};
        AttachUiBusStats(reply);
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // The cursor is given as 0 because that is where the rewind leads; the Song may still show the
    // old position at this moment.
    SendAckToWebView(view, kType,
                     json{{"ok", true},
                          {"sceneChainCursor", 0},
                          {"sceneRuntimeSerial", song->get_scene_state_generation()}});
}

void FireSceneChain(WebView* view, const json&) {
    constexpr std::string_view kType = "fireSceneChain";
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "no-song"}});
    const int32_t cursor = song->get_scene_chain_cursor();
    // Looks up which scene the step at the cursor stands for. A negative result means there is
    // none to launch, and it is reported as "empty".
    const int32_t scene = song->get_scene_chain_step_scene(cursor);
    if (scene < 0) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "empty"}});
    UiCommand cmd;
    // The command names no step, so the scene in the reply is the one at the cursor as read here,
    // before the command has run.
    cmd.emplace<162>();
    if (!TryPushUiCommand(cmd)) {
        json reply{{"ok", false}, {"reason", kErrQueueUnavailableOrFull}};
        AttachUiBusStats(reply);
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // Scene ids on the page count from 1 while indexes count from 0, so scene 2 is answered as
    // "sc3".
    SendAckToWebView(view, kType,
                     json{{"ok", true},
                          {"sceneId", "sc" + std::to_string(scene + 1)},
                          {"sceneChainCursor", cursor},
                          {"sceneRuntimeSerial", song->get_scene_state_generation()}});
}

void FireSceneChainStep(WebView* view, const json& request) {
    constexpr std::string_view kType = "fireSceneChainStep";
    int32_t requested = -1;
    if (!ReadInt32Field(request, "stepIndex", -1, requested))
        return RefuseWronglyTypedField(view, kType, "stepIndex");
    Song* song = GetRuntimeSong();
    if (song == nullptr) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "no-song"}});
    const int32_t steps = static_cast<int32_t>(song->get_scene_chain_ids().size());
    // Needed before the clamp below: with no steps its upper bound would be -1, below the lower
    // one, and std::clamp is undefined for that.
    if (steps < 1) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "invalid-step"}});
    // A number out of range picks the nearest step. In a chain of five, 9 becomes 4, and -1, which
    // also stands for a missing field, becomes 0.
    const int32_t step = std::clamp(requested, 0, steps - 1);
    const int32_t scene = song->get_scene_chain_step_scene(step);
    if (scene < 0) return SendAckToWebView(view, kType, json{{"ok", false}, {"reason", "invalid-step"}});
    UiCommand cmd;
    // Carries the number as the page sent it; the clamped step serves the lookup above and the
    // replies.
    cmd.emplace<163>(ui_cmd::SceneChainStepPayload{requested});
    if (!TryPushUiCommand(cmd)) {
        json reply{{"ok", false}, {"reason", kErrQueueUnavailableOrFull}, {"stepIndex", step}};
        AttachUiBusStats(reply);
        return SendAckToWebView(view, kType, std::move(reply));
    }
    // The clamped step is given as the cursor too, ahead of the Song, which may not have moved
    // there yet.
    SendAckToWebView(view, kType,
                     json{{"ok", true},
                          {"sceneId", "sc" + std::to_string(scene + 1)},
                          {"stepIndex", step},
                          {"sceneChainCursor", step},
                          {"sceneRuntimeSerial", song->get_scene_state_generation()}});
}

}  // namespace

void RegisterSessionStructureRequestHandlers(WebRequestTable& table) {
    // The stored lambda holds its own copy of the function pointer, so it stays usable after this
    // function has returned.
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("addTrack", AddTrack);
    bind("deleteTrack", DeleteTrack);
    bind("duplicateTrack", DuplicateTrack);
    bind("reorderTracks", ReorderTracks);
    bind("convertMidiTrackToAudio", ConvertMidiTrackToAudio);
    // Both names lead to the same handler, which finds out from the message under which one it was
    // called. A third name would be answered as "convertTrackToQModeMulti" unless the handler
    // learns it.
    bind("convertTrackToQModeMulti", ExecuteConvertTrackToQModeMultiRequest);
    bind("setTrackQuantizeMode", ExecuteConvertTrackToQModeMultiRequest);
    bind("addScene", AddScene);
    bind("deleteScene", DeleteScene);
    // These two lambdas only fix the copy flag. They must not capture anything, because bind takes
    // a plain function pointer and only a lambda without captures converts to one.
    bind("copyScene", [](WebView* v, const json& r) { CopyOrReorderScene(v, r, true); });
    bind("reorderScenes", [](WebView* v, const json& r) { CopyOrReorderScene(v, r, false); });
    bind("setSceneName", SetSceneName);
    bind("setSceneChainIds", SetSceneChainIds);
    bind("setSceneChainState", SetSceneChainState);
    bind("setSceneChainPaused", SetSceneChainPaused);
    bind("rewindSceneChain", RewindSceneChain);
    bind("fireSceneChain", FireSceneChain);
    bind("fireSceneChainStep", FireSceneChainStep);
}
