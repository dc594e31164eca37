// Session refresh and cached state signals. User-interface thread; the caches, the structure-change
// signal and the sent plug-in slot snapshots each have their own mutex, the coarse flag is atomic.
#include "web_bridge/session_refresh.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/sent_track_states.h"
#include "web_bridge/session_documents.h"
#include "web_bridge/ui_event_to_json.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

template <typename T>
struct CachedSlot {
    std::mutex mutex;
    std::optional<T> value;

    void put(const T& v) {
        std::lock_guard<std::mutex> lock(mutex);
        value = v;
    }
    bool get(T& out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!value) return false;
        out = *value;
        return true;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        value.reset();
    }
};

CachedSlot<TransportChanged> g_transport;
CachedSlot<MasterState> g_master;
CachedSlot<PflState> g_pfl;
CachedSlot<MetronomeState> g_metronome;

struct StructureSignal {
    std::mutex mutex;
    std::string reason;
    int64_t due_ms = 0;
    bool pending = false;
    // Every change of the pending burst added tracks and did nothing else.
    bool tracks_added_only = false;
} g_structure;

bool IsTrackAddReason(const char* reason) {
    return reason != nullptr &&
           (std::strcmp(reason, "track-add") == 0 || std::strcmp(reason, "track-create") == 0);
}

// The tracks of the last whole refresh (a document followed by every cell and every track state), each
// by its object, its id (by which the page's copy keys its cells and states) and its list position (by
// which messages name it). A later refresh that only adds tracks republishes just the tracks not in it;
// anything else in the session then is as the page already has it.
using ShownTrack = std::tuple<const Track*, int32_t, size_t>;
struct ShownTracks {
    bool valid = false;
    uint64_t view_generation = 0;
    const Song* song = nullptr;
    uint64_t project_generation = 0;
    int32_t scenes = 0;
    std::vector<ShownTrack> tracks;
};
ShownTracks g_shown;

std::atomic<bool> g_coarse_refresh{false};
int64_t g_last_coarse_ms = INT64_MIN / 2;

// A republish request waiting to be pushed: kind 185 {track, scene} or kind 57 {track}.
struct RefreshRequest {
    int32_t trackId;
    int32_t sceneIndex;  // -1: a track-state request
};
std::deque<RefreshRequest> g_pending_refresh;

struct SentSlots {
    std::array<bool, PluginSlotsChanged::kSlots> occupied{}, missing{}, bypassed{};
    std::array<std::string, PluginSlotsChanged::kSlots> names;
    std::vector<double> params;
};
std::mutex g_sent_slots_mutex;
std::unordered_map<int32_t, SentSlots> g_sent_slots;

std::function<int64_t()> g_clock;

// The text of the last "trackState" sent for each track reference since the last session document.
std::unordered_map<std::string, std::string> g_sent_track_states;

template <int K, typename P>
void PostEventJson(WebView* view, const P& payload) {
    UiEvent event;
    event.emplace<K>(payload);
    json message;
    if (UiEventToJson(event, message)) PostJsonToWebView(view, message);
}

std::vector<int32_t> TrackIdsInOrder(Song* song) {
    std::vector<int32_t> ids;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    ids.reserve(song->tracks.size());
    for (const Track* t : song->tracks) {
        if (t != nullptr) ids.push_back(t->id);
    }
    return ids;
}

bool PushRefreshRequest(const RefreshRequest& r) {
    UiCommand cmd;
    if (r.sceneIndex >= 0) {
        cmd.emplace<185>(ui_cmd::FireTrackRecordingStartedPayload{r.trackId, r.sceneIndex});
    } else {
        cmd.emplace<57>(ui_cmd::PublishTrackStatePayload{r.trackId});
    }
    return TryPushUiCommand(cmd);
}

template <std::size_t N>
void AppendParams(std::vector<double>& out,
                  const std::array<std::array<double, N>, PluginSlotsChanged::kSlots>& t) {
    for (const auto& row : t) out.insert(out.end(), row.begin(), row.end());
}
void AppendIds(std::vector<double>& out, const PluginSlotsChanged::InstanceIds& ids) {
    for (uint64_t id : ids) out.push_back(static_cast<double>(id));
}

}  // namespace

void CacheTransportSnapshotForSpa(const TransportChanged& s) { g_transport.put(s); }
void CacheMasterStateForSpa(const MasterState& s) { g_master.put(s); }
void CachePflStateForSpa(const PflState& s) { g_pfl.put(s); }
void CacheMetronomeStateForSpa(const MetronomeState& s) { g_metronome.put(s); }
bool TryGetCachedTransportState(TransportChanged& out) { return g_transport.get(out); }
bool TryGetCachedMasterState(MasterState& out) { return g_master.get(out); }
bool TryGetCachedPflState(PflState& out) { return g_pfl.get(out); }
bool TryGetCachedMetronomeState(MetronomeState& out) { return g_metronome.get(out); }

void ClearCachedSpaSignals() {
    g_transport.clear();
    g_master.clear();
    g_pfl.clear();
    g_metronome.clear();
}

int64_t SessionSignalNowMs() { return g_clock ? g_clock() : MonotonicMsSinceStart(); }

void SetSessionSignalClock(std::function<int64_t()> now_ms) { g_clock = std::move(now_ms); }

void SetStructureChangeReason(const char* reason) {
    std::lock_guard<std::mutex> lock(g_structure.mutex);
    g_structure.tracks_added_only =
        (g_structure.pending ? g_structure.tracks_added_only : true) && IsTrackAddReason(reason);
    g_structure.reason = reason != nullptr ? reason : "structure-change";
    g_structure.due_ms = SessionSignalNowMs() + 16;
    g_structure.pending = true;
}

bool StructureChangePending() {
    std::lock_guard<std::mutex> lock(g_structure.mutex);
    return g_structure.pending || g_coarse_refresh.load();
}

bool TakeDueStructureChange(int64_t now_ms, std::string& reason, bool* tracks_added_only) {
    std::lock_guard<std::mutex> lock(g_structure.mutex);
    if (!g_structure.pending || now_ms < g_structure.due_ms) return false;
    g_structure.pending = false;
    reason = g_structure.reason.empty() ? std::string("structure-change") : g_structure.reason;
    if (tracks_added_only != nullptr) *tracks_added_only = g_structure.tracks_added_only;
    return true;
}

void MarkCoarseRefreshNeeded() { g_coarse_refresh.store(true, std::memory_order_release); }

bool TakeCoarseRefreshDue(int64_t now_ms) {
    // While a chunked refresh is still waiting it will deliver what was lost; and a ring that keeps
    // refusing must not be answered with a new full refresh on every run.
    if (!g_pending_refresh.empty() || now_ms - g_last_coarse_ms < kCoarseRefreshMinIntervalMs) return false;
    if (!g_coarse_refresh.exchange(false, std::memory_order_acq_rel)) return false;
    g_last_coarse_ms = now_ms;
    return true;
}

void QueueMainShellSceneLayersRefreshForSpa(Song* song) {
    if (song == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    for (const Track* t : song->tracks) {
        if (t == nullptr) continue;
        for (size_t s = 0; s < t->scenes.size(); ++s) {
            g_pending_refresh.push_back(RefreshRequest{t->id, static_cast<int32_t>(s)});
        }
    }
}

void QueueMainShellTrackStatesRefreshForSpa(Song* song) {
    if (song == nullptr) return;
    for (int32_t id : TrackIdsInOrder(song)) g_pending_refresh.push_back(RefreshRequest{id, -1});
}

std::size_t PumpPendingSessionRefresh() {
    UiCommandRing* ring = GetUiCommandRing();
    if (ring == nullptr || g_pending_refresh.empty()) return g_pending_refresh.size();
    const uint64_t limit = ring->capacity() / 2;
    std::size_t pushed = 0;
    while (!g_pending_refresh.empty() && pushed < kRefreshChunk && ring->size_approx() < limit) {
        if (!PushRefreshRequest(g_pending_refresh.front())) {
            QV_LOG(2) << "[DIAG] WebViewSignalDropped type=sessionRefresh droppedRequests=0 pending="
                      << g_pending_refresh.size() << " cmdDroppedTotal=" << GetUiCommandRingDropCount()
                      << " fallback=retry-next-run" << std::endl;
            break;
        }
        g_pending_refresh.pop_front();
        ++pushed;
    }
    return g_pending_refresh.size();
}

void ResetSessionRefreshState() {
    g_pending_refresh.clear();
    {
        std::lock_guard<std::mutex> lock(g_structure.mutex);
        g_structure.reason.clear();
        g_structure.due_ms = 0;
        g_structure.pending = false;
        g_structure.tracks_added_only = false;
    }
    g_shown = ShownTracks{};
    g_coarse_refresh.store(false);
    g_last_coarse_ms = INT64_MIN / 2;
}

std::size_t PendingSessionRefreshCount() { return g_pending_refresh.size(); }
void ClearPendingSessionRefresh() { g_pending_refresh.clear(); }

void PostCachedTransportStateToSpa(WebView* view) {
    if (view == nullptr) return;
    TransportChanged state;
    if (g_transport.get(state)) PostEventJson<0>(view, state);
}

namespace {
uint64_t g_republish_count = 0;
}  // namespace

bool RequestUiStateRepublish(const char* why) {
    UiCommand cmd;
    cmd.emplace<32>();
    if (TryPushUiCommand(cmd)) {
        ++g_republish_count;
        return true;
    }
    QV_LOG(1) << "[WV2][WARN] RepublishUiState dropped (command ring unavailable or full) reason=" << why
              << std::endl;
    return false;
}

uint64_t UiStateRepublishCount() { return g_republish_count; }

bool SendMainShellMetronomeStateToWebView(WebView* view, const std::string& request_id) {
    if (view == nullptr) return false;
    MetronomeState state;
    if (g_metronome.get(state)) {
        UiEvent event;
        event.emplace<6>(state);
        json message;
        if (UiEventToJson(event, message)) {
            if (!request_id.empty()) message["_hostBridgeRequestId"] = request_id;
            PostJsonToWebView(view, message);
        }
        return true;
    }
    if (RequestMetronomeStateFromCore(request_id)) return true;
    QV_LOG(1) << "[WV2][WARN] SendMainShellMetronomeStateToWebView dropped RequestMetronomeState (no cached "
                 "state available)"
              << std::endl;
    return false;
}

namespace {
// The ids of "getMetronomeState" requests whose state the core thread has yet to publish, in the
// order of their commands, which the core thread executes and publishes in order.
std::deque<std::string> g_metronome_answers;
// More requests in flight than any page sends; an older one is no longer waited for.
constexpr std::size_t kMaxMetronomeAnswers = 256;
}  // namespace

bool RequestMetronomeStateFromCore(const std::string& request_id) {
    UiCommand cmd;
    cmd.emplace<56>();
    if (!TryPushUiCommand(cmd)) return false;
    if (!request_id.empty()) {
        if (g_metronome_answers.size() >= kMaxMetronomeAnswers) g_metronome_answers.pop_front();
        g_metronome_answers.push_back(request_id);
    }
    return true;
}

std::string TakeMetronomeStateAnswer() {
    if (g_metronome_answers.empty()) return {};
    std::string id = std::move(g_metronome_answers.front());
    g_metronome_answers.pop_front();
    return id;
}

bool TrackStateMessageChanged(const json& message) {
    const auto ref = message.find("trackId");
    if (ref == message.end() || !ref->is_string()) return true;
    std::string text = message.dump();
    std::string& sent = g_sent_track_states[ref->get<std::string>()];
    if (sent == text) return false;
    sent = std::move(text);
    return true;
}

void ForgetSentTrackStates() { g_sent_track_states.clear(); }

void PostSessionInitCallback(WebView* view, Song* song, std::optional<bool> full_reset) {
    if (view == nullptr) return;
    // The document resets the page's copy of every track: each track's next state is sent.
    ForgetSentTrackStates();
    json doc;
    PostJsonToWebView(view, BuildSessionInitJson(doc, song, full_reset));
}

void PostProjectStateToWebView(WebView* view, Song* song) {
    if (view == nullptr) return;
    std::string path;
    bool modified = false;
    if (song != nullptr) {
        // A save stages the path it writes to under this lock.
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        path = song->project_file_path;
        modified = song->has_unsaved_changes();
    }
    PostJsonToWebView(view, json{{"type", "projectState"}, {"filepath", path}, {"modified", modified}});
}

namespace {

ShownTracks CaptureShownTracks(Song* song) {
    ShownTracks shown;
    if (song == nullptr) return shown;
    shown.valid = true;
    shown.view_generation = GetMainShellWebViewGeneration();
    shown.song = song;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    shown.project_generation = song->projectSessionGeneration;
    shown.scenes = song->TotalScenes;
    shown.tracks.reserve(song->tracks.size());
    for (size_t i = 0; i < song->tracks.size(); ++i) {
        const Track* t = song->tracks[i];
        if (t != nullptr) shown.tracks.emplace_back(t, t->id, i);
    }
    return shown;
}

void SendSessionInitAndRefresh(WebView* view, Song* song, std::optional<bool> full_reset, bool track_states) {
    if (full_reset.value_or(false)) {
        ClearCachedSpaSignals();
        ClearSentPluginSlotSnapshots();
    }
    // Taken before the document: a track added meanwhile is then one the page may not have been
    // sent in full, and the next refresh that only adds tracks sends it again.
    g_shown = CaptureShownTracks(song);
    PostSessionInitCallback(view, song, full_reset);
    PostProjectStateToWebView(view, song);

    // A newer refresh supersedes whatever an older one has not pushed yet.
    ClearPendingSessionRefresh();
    QueueMainShellSceneLayersRefreshForSpa(song);
    PostCachedTransportStateToSpa(view);
    SendMainShellMetronomeStateToWebView(view);
    if (track_states) QueueMainShellTrackStatesRefreshForSpa(song);
    std::size_t waiting = PumpPendingSessionRefresh();
    if (waiting > 0) {
        QV_LOG(2) << "[DIAG] SessionRefreshChunked pending=" << waiting << std::endl;
    }

    MasterState master;
    if (g_master.get(master)) {
        PostEventJson<21>(view, master);
    } else {
        UiCommand cmd;
        cmd.emplace<37>();
        if (!TryPushUiCommand(cmd)) {
            MarkCoarseRefreshNeeded();
            QV_LOG(1) << "[WV2][WARN] sessionInit/full refresh dropped RequestMasterOutChannels (no cached "
                         "masterState available)"
                      << std::endl;
        }
    }
    PflState pfl;
    if (g_pfl.get(pfl)) {
        PostEventJson<22>(view, pfl);
    } else {
        UiCommand cmd;
        cmd.emplace<55>();
        if (!TryPushUiCommand(cmd)) {
            MarkCoarseRefreshNeeded();
            QV_LOG(1)
                << "[WV2][WARN] sessionInit/full refresh dropped RequestPflOutChannels (no cached pflState "
                   "available)"
                << std::endl;
        }
    }
}

}  // namespace

void SendMainShellSessionInitAndRefreshSpa(WebView* view, Song* song, std::optional<bool> full_reset) {
    if (view == nullptr) return;
    SendSessionInitAndRefresh(view, song, full_reset, true);
}

void SendSessionInitAndRepublishUiState(WebView* view, Song* song, std::optional<bool> full_reset,
                                        const char* why) {
    if (view == nullptr) return;
    // The republish publishes every track's state with the engine snapshot: asking for each track
    // again here would send the page every track twice.
    SendSessionInitAndRefresh(view, song, full_reset, false);
    if (RequestUiStateRepublish(why)) return;
    QueueMainShellTrackStatesRefreshForSpa(song);
    PumpPendingSessionRefresh();
}

namespace {

// A refresh after tracks were only added: the document, which the design sends after every structure
// change, and the cells and state of the new tracks, where a whole refresh would republish every cell
// and track of the session (over a thousand messages for 64 x 16, each redrawn by the page) that the
// page already holds as they are. The document names the new tracks ("refreshedTrackIds"), so that the
// page keeps what it holds of the others. False, with nothing sent, when the page's copy cannot be
// trusted to hold the rest: no whole refresh yet for this view, Song and project, other scene rows, or
// a track of the last refresh gone, renumbered or moved (an insertion among the tracks renumbers those
// after it).
bool SendRefreshForAddedTracks(WebView* view, Song* song) {
    const ShownTracks& before = g_shown;
    if (song == nullptr || !before.valid || before.song != song ||
        before.view_generation != GetMainShellWebViewGeneration())
        return false;
    std::vector<ShownTrack> known = before.tracks;
    std::sort(known.begin(), known.end());
    ShownTracks now;
    std::vector<RefreshRequest> requests;
    json added = json::array();
    size_t kept = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        now = CaptureShownTracks(song);
        if (now.project_generation != before.project_generation || now.scenes != before.scenes) return false;
        for (size_t i = 0; i < song->tracks.size(); ++i) {
            const Track* t = song->tracks[i];
            if (t == nullptr) continue;
            if (std::binary_search(known.begin(), known.end(), ShownTrack{t, t->id, i})) {
                ++kept;
                continue;
            }
            for (size_t s = 0; s < t->scenes.size(); ++s)
                requests.push_back(RefreshRequest{t->id, static_cast<int32_t>(s)});
            requests.push_back(RefreshRequest{t->id, -1});
            added.push_back(t->id);
        }
    }
    if (kept != before.tracks.size()) return false;
    // The list was taken before the document, as for a whole refresh.
    g_shown = std::move(now);
    json doc;
    BuildSessionInitJson(doc, song, std::nullopt);
    doc["refreshedTrackIds"] = std::move(added);
    PostJsonToWebView(view, doc);
    PostProjectStateToWebView(view, song);
    // Behind what an earlier refresh has still to push, which the page needs as much.
    g_pending_refresh.insert(g_pending_refresh.end(), requests.begin(), requests.end());
    PumpPendingSessionRefresh();
    QV_LOG(2) << "[DIAG] SessionRefreshAddedTracks requests=" << requests.size() << " keptTracks=" << kept
              << std::endl;
    return true;
}

}  // namespace

void SendSessionRefreshAfterStructureChange(WebView* view, Song* song, bool tracks_added_only) {
    if (view == nullptr) return;
    if (tracks_added_only && SendRefreshForAddedTracks(view, song)) return;
    SendMainShellSessionInitAndRefreshSpa(view, song);
}

bool PluginSlotsSnapshotChanged(const PluginSlotsChanged& e) {
    SentSlots snap;
    snap.occupied = e.occupied;
    snap.missing = e.missing;
    snap.bypassed = e.bypassed;
    snap.names = e.names;
    AppendIds(snap.params, e.filterInstanceIds);
    AppendParams(snap.params, e.filterParams);
    AppendIds(snap.params, e.reverbInstanceIds);
    AppendParams(snap.params, e.reverbParams);
    AppendIds(snap.params, e.delayInstanceIds);
    AppendParams(snap.params, e.delayParams);
    AppendIds(snap.params, e.eqInstanceIds);
    AppendParams(snap.params, e.eqParams);
    AppendIds(snap.params, e.phaserInstanceIds);
    AppendParams(snap.params, e.phaserParams);
    AppendIds(snap.params, e.chorusInstanceIds);
    AppendParams(snap.params, e.chorusParams);
    AppendIds(snap.params, e.flangerInstanceIds);
    AppendParams(snap.params, e.flangerParams);
    AppendIds(snap.params, e.gainInstanceIds);
    AppendParams(snap.params, e.gainParams);
    AppendIds(snap.params, e.compressorInstanceIds);
    AppendParams(snap.params, e.compressorParams);

    std::lock_guard<std::mutex> lock(g_sent_slots_mutex);
    auto it = g_sent_slots.find(e.trackId);
    // Numbers compare by value, so a NaN always counts as a change.
    if (it != g_sent_slots.end() && it->second.occupied == snap.occupied &&
        it->second.missing == snap.missing && it->second.bypassed == snap.bypassed &&
        it->second.names == snap.names && it->second.params == snap.params) {
        return false;
    }
    g_sent_slots[e.trackId] = std::move(snap);
    return true;
}

void ClearSentPluginSlotSnapshots() {
    std::lock_guard<std::mutex> lock(g_sent_slots_mutex);
    g_sent_slots.clear();
}
