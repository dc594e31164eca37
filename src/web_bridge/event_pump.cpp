// The event pump. User-interface thread only. It never waits on the Song's mutex: the meter step
// tries the lock and skips the run when the core thread holds it.
#include "web_bridge/event_pump.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/midi_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/track.h"
#include "video/video_capture_recorder.h"
#include "web_bridge/audio_setup_documents.h"
#include "web_bridge/pump_event_messages.h"
#include "web_bridge/replies.h"
#include "web_bridge/sent_track_states.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/ui_event_to_json.h"
#include "web_bridge/view_ended.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

struct MeterLevels {
    int32_t id = 0;
    std::string ref;
    float v[8] = {};  // peakL, peakR, rmsL, rmsR, recordPeakL, recordPeakR, recordRmsL, recordRmsR
};

struct PumpState {
    int64_t last_transport_post = INT64_MIN / 2;
    bool record_sent_once = false;
    bool last_recording = false;
    bool last_paused = false;
    int64_t last_record_post = 0;
    bool stopwatch_running = false;
    int64_t stopwatch_start = 0;
    int64_t stopwatch_accumulated = 0;
    std::map<int32_t, MeterLevels> meter_cache;
    int64_t last_meter_attempt = INT64_MIN / 2;
    int64_t last_meter_post = INT64_MIN / 2;
    int64_t last_engine_load_post = INT64_MIN / 2;
    uint64_t last_video_revision = 0;
    uint64_t last_video_second = 0;
    // The transport the page was last sent, so that a stopped engine's repeated state is not sent
    // again. A new view generation (another page) starts afresh and is sent everything at once.
    uint64_t view_generation = 0;
    std::optional<TransportChanged> last_transport;
    std::optional<TransportChanged> held_transport;
};

// The periodic messages: the session record state and the meters at least every 200 ms, the engine
// load every 120 ms, whether or not anything changed (a performer sets input levels with the
// transport stopped, and the page shows the load and MIDI activity while nothing plays).
constexpr int64_t kRecordStatePeriodMs = 200;
constexpr int64_t kMeterPeriodMs = 200;
constexpr int64_t kEngineLoadPeriodMs = 120;

PumpState g_state;
std::atomic<bool> g_pedal_subscribed{false};
uint64_t g_chain_token = 0;
EventPumpStats g_stats;

int64_t NowMs() { return SessionSignalNowMs(); }

bool MeterLevelChanged(float old_value, float new_value) {
    if (!std::isfinite(old_value)) old_value = 0.0f;
    if (!std::isfinite(new_value)) new_value = 0.0f;
    if (new_value == 0.0f && old_value != 0.0f) return true;
    return std::fabs(old_value - new_value) > 0.001f;
}

bool IsTrackMeterLive(const Track* t) {
    if (t == nullptr || !t->ready.load()) return false;
    if (t->playing || t->recording) return true;
    if (t->is_return_track()) return false;
    if (t->monitor_style == 1) return true;
    if (t->monitor_style != 0) return false;
    if (t->armed != 0) return true;
    const int type = t->content_type.load();
    if (type != kTrackAudio && type != kTrackRecordMonitor) return false;
    bool allows =
        t->monitor_auto_behavior == 0 || (t->monitor_auto_behavior == -1 && IsMonitorAutoIndependentOfArm());
    return allows && t->mon < 1.0f;
}

bool IsReturnTrackMeterLive(const Song& song, const Track* t) {
    if (t == nullptr || !t->ready.load() || !t->is_return_track()) return false;
    if (song.transport_run_state.load() == 1 || song.is_any_track_recording()) return true;
    const int index = t->id - 1000;
    if (index < 0 || index > 3) return false;
    for (const Track* other : song.tracks) {
        if (other == nullptr || other == t || other->is_return_track() || !other->ready.load()) continue;
        if (other->get_fx_send(index) > 0.000001f && IsTrackMeterLive(other)) return true;
    }
    return false;
}

void PostTransport(WebView* view, const TransportChanged& t) {
    UiEvent event;
    event.emplace<0>(t);
    json message;
    if (UiEventToJson(event, message)) PostJsonToWebView(view, message);
}

// The recorder's state on every change, and once a second while it records. True while it starts,
// records or stops.
bool VideoStep(WebView* view) {
    if (view == nullptr) return false;
    const VideoCaptureStatus st = GetVideoCaptureRecorder().getStatus();
    const uint64_t second = static_cast<uint64_t>(std::max<int64_t>(st.elapsedMs, 0)) / 1000;
    PumpState& s = g_state;
    const bool busy = st.state >= 1 && st.state <= 3;
    const bool changed = st.revision != s.last_video_revision;
    if (!changed && !(st.state == kVideoCaptureRunning && second != s.last_video_second)) return busy;
    s.last_video_revision = st.revision;
    s.last_video_second = second;
    if (changed) {
        QV_LOG(2) << "[VIDEO] Capture phase=" << static_cast<int>(st.state)
                  << " droppedAudioBlocks=" << st.audioBlocksDropped
                  << " audioReceived=" << st.audioBlocksReceived
                  << " audioSignal=" << st.audioBlocksWithSignal << " audioResyncs=" << st.audioResyncs
                  << " audioResyncMs=" << st.audioResyncMs << " error=" << st.message << std::endl;
    }
    const char* phase = "idle";
    switch (st.state) {
        case 1:
            phase = "starting";
            break;
        case 2:
            phase = "recording";
            break;
        case 3:
            phase = "stopping";
            break;
        case 4:
            phase = st.live ? "ended" : "saved";
            break;
        case 5:
            phase = "error";
            break;
        default:
            break;
    }
    PostJsonToWebView(view, json{{"type", st.live ? "youtubeLiveState" : "videoCaptureState"},
                                 {"phase", phase},
                                 {"path", st.outputPath},
                                 {"error", st.message},
                                 {"elapsedMs", static_cast<uint64_t>(std::max<int64_t>(st.elapsedMs, 0))},
                                 {"audioBlocksDropped", st.audioBlocksDropped},
                                 {"audioBlocksReceived", st.audioBlocksReceived},
                                 {"audioBlocksWithSignal", st.audioBlocksWithSignal},
                                 {"audioResyncs", st.audioResyncs},
                                 {"audioResyncMs", st.audioResyncMs}});
    return busy;
}

// True while the session recorder records (paused or not).
bool SessionRecordStep(WebView* view, int64_t now) {
    MasterState master;
    if (!TryGetCachedMasterState(master)) return false;
    PumpState& s = g_state;
    const bool recording = master.isRecording;
    const bool paused = recording && master.isPaused;
    int64_t elapsed = 0;
    if (!recording) {
        s.stopwatch_running = false;
        s.stopwatch_start = 0;
        s.stopwatch_accumulated = 0;
    } else if (paused) {
        if (s.stopwatch_running) {
            s.stopwatch_accumulated += std::max<int64_t>(now - s.stopwatch_start, 0);
            s.stopwatch_running = false;
        }
        elapsed = s.stopwatch_accumulated;
    } else {
        if (!s.stopwatch_running) {
            s.stopwatch_running = true;
            s.stopwatch_start = now;
        }
        elapsed = s.stopwatch_accumulated + std::max<int64_t>(now - s.stopwatch_start, 0);
    }
    if (s.record_sent_once && recording == s.last_recording && paused == s.last_paused &&
        now - s.last_record_post < kRecordStatePeriodMs) {
        return recording;
    }
    s.last_record_post = now;
    s.last_recording = recording;
    s.last_paused = paused;
    s.record_sent_once = true;
    PostJsonToWebView(view, json{{"type", "sessionRecordState"},
                                 {"recording", recording},
                                 {"paused", paused},
                                 {"elapsedSeconds", static_cast<double>(elapsed) * 0.001}});
    return recording;
}

// True when it looked and every level is at rest while nothing plays.
bool MeterStep(WebView* view, Song* song, int64_t now) {
    PumpState& s = g_state;
    if (song == nullptr) return true;
    if (now - s.last_meter_attempt < 16) return false;
    std::unique_lock<std::recursive_mutex> lock(song->song_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    s.last_meter_attempt = now;

    std::vector<MeterLevels> records;
    records.reserve(song->tracks.size() + 2);
    bool feeds_master = false;
    bool feeds_pfl = false;
    for (size_t i = 0; i < song->tracks.size(); ++i) {
        const Track* t = song->tracks[i];
        if (t == nullptr) continue;
        MeterLevels m;
        m.id = t->id;
        m.ref = "t" + std::to_string(i + 1);
        const auto& meters = t->meters;
        const float values[8] = {meters[2], meters[3], meters[0], meters[1],
                                 meters[6], meters[7], meters[4], meters[5]};
        std::copy(std::begin(values), std::end(values), m.v);
        const bool live = t->is_return_track() ? IsReturnTrackMeterLive(*song, t) : IsTrackMeterLive(t);
        if (!live) {
            std::fill(std::begin(m.v), std::end(m.v), 0.0f);
        } else {
            const std::string target = t->get_output_target();
            if (target == "master" && !t->pfl) feeds_master = true;
            if (target == "pfl" || (t->pfl && !t->is_return_track())) feeds_pfl = true;
        }
        records.push_back(std::move(m));
    }
    MeterLevels master{-1, "master", {}};
    MeterLevels pfl{-2, "pfl", {}};
    if (song->master != nullptr) {
        MasterMeterReadings mr = song->master->get_meters();
        MasterMeterReadings pr = song->master->get_pfl_meters();
        master.v[0] = mr.peakL, master.v[1] = mr.peakR, master.v[2] = mr.rmsL, master.v[3] = mr.rmsR;
        pfl.v[0] = pr.peakL, pfl.v[1] = pr.peakR, pfl.v[2] = pr.rmsL, pfl.v[3] = pr.rmsR;
    }
    const bool running = song->transport_run_state.load() == 1 || song->is_any_track_recording();
    bool playing = running;
    for (const Track* t : song->tracks) playing = playing || (t != nullptr && t->playing);
    if (song->master != nullptr && song->metro != nullptr && !song->metro->is_muted &&
        song->metro->volume > 0.0 && running) {
        (song->routeToPfl ? feeds_pfl : feeds_master) = true;
    }
    lock.unlock();
    if (!feeds_master) std::fill(std::begin(master.v), std::end(master.v), 0.0f);
    if (!feeds_pfl) std::fill(std::begin(pfl.v), std::end(pfl.v), 0.0f);

    bool changed = false;
    auto differs = [&](const MeterLevels& m, int count) {
        auto it = s.meter_cache.find(m.id);
        if (it == s.meter_cache.end() || it->second.ref != m.ref) return true;
        for (int k = 0; k < count; ++k) {
            if (MeterLevelChanged(it->second.v[k], m.v[k])) return true;
        }
        return false;
    };
    for (const MeterLevels& m : records) changed = changed || differs(m, 8);
    changed = changed || differs(master, 4) || differs(pfl, 4);
    auto at_rest = [](const MeterLevels& m) {
        return std::all_of(std::begin(m.v), std::end(m.v), [](float v) { return v == 0.0f; });
    };
    const bool rest =
        !playing && at_rest(master) && at_rest(pfl) && std::all_of(records.begin(), records.end(), at_rest);
    if (!changed && now - s.last_meter_post < kMeterPeriodMs) return rest;

    json levels = json::array();
    auto bus_json = [](const MeterLevels& m) {
        return json{{"trackId", m.ref},
                    {"peak", static_cast<double>(std::max(m.v[0], m.v[1]))},
                    {"rms", static_cast<double>((m.v[2] + m.v[3]) * 0.5f)},
                    {"peakL", static_cast<double>(m.v[0])},
                    {"peakR", static_cast<double>(m.v[1])},
                    {"rmsL", static_cast<double>(m.v[2])},
                    {"rmsR", static_cast<double>(m.v[3])}};
    };
    for (const MeterLevels& m : records) {
        json o = bus_json(m);
        o["recordPeakL"] = static_cast<double>(m.v[4]);
        o["recordPeakR"] = static_cast<double>(m.v[5]);
        o["recordRmsL"] = static_cast<double>(m.v[6]);
        o["recordRmsR"] = static_cast<double>(m.v[7]);
        levels.push_back(std::move(o));
        s.meter_cache[m.id] = m;
    }
    levels.push_back(bus_json(master));
    levels.push_back(bus_json(pfl));
    s.meter_cache[master.id] = master;
    s.meter_cache[pfl.id] = pfl;
    s.last_meter_post = now;
    PostJsonToWebView(view, json{{"type", "trackMeters"}, {"levels", std::move(levels)}});
    return rest;
}

void EngineLoadStep(WebView* view, Song* song, int64_t now) {
    if (now - g_state.last_engine_load_post < kEngineLoadPeriodMs) return;
    g_state.last_engine_load_post = now;
    double rate = 0.0;
    int frames = 0;
    double engine_us = 0.0;
    uint64_t underruns = 0;
    if (AudioServer* server = AudioServer::instance()) {
        rate = server->getSampleRate();
        frames = server->getFramesPerBuffer();
        engine_us = static_cast<double>(server->lastBlockEngineUs());
        // Device blocks that found nothing rendered, since the process started: what the performer
        // hears as a drop-out, which the load alone only hints at.
        underruns = server->counters().underflowsTotal;
    }
    const double buffer_us = (rate > 0.0 && frames > 0) ? frames * 1000000.0 / rate : 0.0;
    const double cpu = buffer_us > 0.0 ? std::clamp(engine_us * 100.0 / buffer_us, 0.0, 999.0) : 0.0;
    json message{{"type", "enginePerf"},
                 {"cpuLoad", cpu},
                 {"cpuPeak", cpu >= 90.0},
                 {"bufferDurationUs", buffer_us},
                 {"engineUs", engine_us},
                 {"underruns", underruns}};
    // MIDI events read and messages sent since the session's MIDI server started.
    if (song != nullptr && song->midi_server != nullptr) {
        message["midiInActivityCounter"] = static_cast<uint64_t>(song->midi_server->eventsRead());
        message["midiOutActivityCounter"] = static_cast<uint64_t>(song->midi_server->messagesSent());
    }
    PostJsonToWebView(view, message);
}

// When a quiet chain's next run comes for the periodic messages (steady milliseconds): once every one
// of them is due, so that one run sends them all and they share one wake-up. Waking for each message
// as it falls due (the load every 120 ms, the meters and the record state every 200 ms, each from its
// own last post) would wake the user-interface thread at every point of three interleaved grids; at
// the slowest period all three go out together, and stay together, since each was last sent by the
// same run. The load then goes every 200 ms while the engine stands still, when it cannot change.
// INT64_MAX when none can fall due (no Song).
int64_t NextPeriodicDueMs(bool has_song) {
    if (!has_song) return INT64_MAX;
    const PumpState& s = g_state;
    int64_t due = std::max(s.last_meter_post + kMeterPeriodMs, s.last_engine_load_post + kEngineLoadPeriodMs);
    if (s.record_sent_once) due = std::max(due, s.last_record_post + kRecordStatePeriodMs);
    return due;
}

void PedalStep(WebView* view, Song* song) {
    if (song == nullptr) return;
    const bool subscribed = g_pedal_subscribed.load();
    song->pedal_subscribed.store(subscribed);
    json events = json::array();
    MidiPedalMessage message;
    for (int n = 0; n < kPumpMaxPedalEventsPerRun && song->midi_pedal_ring.try_pop(message); ++n) {
        if (subscribed && view != nullptr) {
            events.push_back(
                json{{"status", message.status}, {"data1", message.data1}, {"data2", message.data2}});
        }
    }
    if (!events.empty()) {
        PostJsonToWebView(view, json{{"type", "midiPedalEvents"},
                                     {"projectSessionGeneration", song->projectSessionGeneration},
                                     {"events", std::move(events)}});
    }
}

// Handles one popped event. The transport is only remembered; the caches are written before the
// message goes out.
void HandleEvent(WebView* view, Song* song, UiEvent& event, std::optional<TransportChanged>& transport) {
    switch (event.index()) {
        case 0:
            transport = *event.get_if<0>();
            return;
        case 18:
            SetStructureChangeReason(event.get_if<18>()->reason.c_str());
            return;
        case 10:
            SendAckToWebView(view, "bpmNote:captureBase",
                             json{{"ok", true}, {"baseBpm", event.get_if<10>()->baseBpm}});
            return;
        case 11:
            SendAckToWebView(view, "midiPanic", json{{"ok", true}});
            return;
        case 56:
            HandleMidiMapListRefresh(view, song, *event.get_if<56>());
            return;
        case 47:
            PostClipsPoolStateToSpa(view, song, *event.get_if<47>());
            return;
        case 19:
            PostSessionHistoryStateToSpa(view, song, *event.get_if<19>());
            return;
        case 51:
            PostInfoMessageToSpa(view, song, *event.get_if<51>());
            return;
        case 39:
            // The record travels in a pool slot; an event whose slot could not be taken carries none.
            if (const PluginSlotsChanged* slots = event.get_if<39>()->get()) {
                PostPluginSlotsChangedToSpa(view, song, *slots);
            }
            return;
        case 40:
            PostPluginWindowStateToSpa(view, song, *event.get_if<40>());
            return;
        case 42:
            HandleRmTakeDeleteResult(view, song, *event.get_if<42>());
            return;
        case 43:
            HandleRmTakePromoteResult(view, song, *event.get_if<43>());
            return;
        case 20:
            // The status itself is not read: the page gets the audio configuration as it is now.
            PostJsonToWebView(view, BuildAudioConfigJson(AudioServer::instance()));
            return;
        case 21:
            CacheMasterStateForSpa(*event.get_if<21>());
            break;
        case 22:
            CachePflStateForSpa(*event.get_if<22>());
            break;
        case 6: {
            // The first state posted after a "getMetronomeState" was queued answers it and carries its
            // id. Events leave the core thread in the order of the commands, so this is the asked
            // state, or the state of a metronome edit queued just before the request; the states after
            // it follow as reports.
            const std::string request_id = TakeMetronomeStateAnswer();
            CacheMetronomeStateForSpa(*event.get_if<6>());
            json message;
            if (!UiEventToJson(event, message)) return;
            if (!request_id.empty()) message["_hostBridgeRequestId"] = request_id;
            PostJsonToWebView(view, message);
            return;
        }
        case 26: {
            json message;
            if (UiEventToJson(event, message) && TrackStateMessageChanged(message))
                PostJsonToWebView(view, message);
            return;
        }
        default:
            break;
    }
    json message;
    if (UiEventToJson(event, message)) PostJsonToWebView(view, message);
}

// Without a page no engine event is taken: a run only empties the pedal ring (whose messages go
// nowhere then) and finishes a MIDI learn, so the runs come far less often and a stopped session
// without a page does not wake the user-interface thread sixty times a second. A page that becomes
// the view brings the short period back at once (QuickenMainShellSpaEventPump).
constexpr int32_t kPumpPeriodWithoutPageMs = 100;
// With a page, a run that found the engine standing still and nothing to do lets the next one come
// when the periodic messages fall due (at most this long after), and arms the event doorbell: the
// first event (or the engine starting to do something) brings the runs back at once
// (RingPumpDoorbell), so the page still sees every change promptly. All periodic messages share that
// one wake-up; a stopped session with a page wakes the pump five times a second, not sixty.
constexpr int32_t kPumpQuietPeriodMaxMs = 200;
bool g_chain_live = false;
bool g_chain_slow = false;
bool g_chain_quiet = false;
bool g_last_run_quiet = false;

void ScheduleRun(uint64_t token, int32_t delay_ms);

int32_t QuietPumpDelayMs() {
    const int64_t wait = NextPeriodicDueMs(GetRuntimeSong() != nullptr) - NowMs();
    // A message already overdue (the meters skip a run whose Song is busy) is tried at the usual
    // period rather than at once.
    if (wait <= 0) return kPumpPeriodMs;
    return static_cast<int32_t>(std::min<int64_t>(wait, kPumpQuietPeriodMaxMs));
}

void ScheduleNextRun(uint64_t token) {
    g_chain_slow = GetMainShellWebView() == nullptr;
    bool quiet = false;
    if (!g_chain_slow && g_last_run_quiet) {
        // Armed first, then looked at again: an event pushed before the arming is seen here, one
        // pushed after it rings.
        ArmUiEventDoorbell(true);
        UiEventRing* ring = GetUiEventRing();
        quiet = IsUiEngineIdle() && (ring == nullptr || ring->size_approx() == 0);
        if (!quiet) ArmUiEventDoorbell(false);
    }
    g_chain_quiet = quiet;
    ScheduleRun(token,
                g_chain_slow ? kPumpPeriodWithoutPageMs : (quiet ? QuietPumpDelayMs() : kPumpPeriodMs));
}

void ScheduleRun(uint64_t token, int32_t delay_ms) {
    ScheduleUiCall(delay_ms, [token] {
        if (token != g_chain_token) return;
        std::shared_ptr<WebView> view = GetMainShellWebView();
        PumpMainShellSpaEvents(view.get());
        if (token == g_chain_token) ScheduleNextRun(token);
    });
}

// User-interface thread: a quiet chain is replaced by one whose next run comes at once.
void WakeQuietPump() {
    if (!g_chain_live || !g_chain_quiet) return;
    g_chain_quiet = false;
    ScheduleRun(++g_chain_token, 1);
}

// The doorbell; any thread but a real-time one.
void RingPumpDoorbell() {
    PostToUi([] { WakeQuietPump(); });
}

}  // namespace

void PumpMainShellSpaEvents(WebView* view) {
    const auto started = std::chrono::steady_clock::now();
    // A running pump needs no bell; a quiet one arms it again after its run.
    ArmUiEventDoorbell(false);
    g_last_run_quiet = false;
    Song* song = GetRuntimeSong();
    const bool video_busy = VideoStep(view);
    PedalStep(view, song);
    // Before the events are taken, so a learned mapping's event goes out in this run.
    RunMidiLearnPumpStep(view, song);

    UiEventRing* ring = GetUiEventRing();
    if (ring != nullptr && view != nullptr) {
        const uint64_t generation = GetMainShellWebViewGeneration();
        if (generation != g_state.view_generation) {
            g_state.view_generation = generation;
            g_state.last_transport.reset();
            g_state.meter_cache.clear();
            g_state.record_sent_once = false;
            g_state.last_engine_load_post = INT64_MIN / 2;
        }
        std::optional<TransportChanged> transport;
        UiEvent event;
        int taken = 0;
        for (; taken < kPumpMaxEventsPerRun && TryPopUiEvent(event); ++taken) {
            HandleEvent(view, song, event, transport);
            event.reset();
        }
        bool quiet = taken == 0 && !video_busy;

        // Transport: only the newest state of the run, at most every 16 ms, and only one the page has
        // not seen (the engine repeats its state while it runs); one held back by the limit goes out
        // with a later run.
        if (transport) {
            CacheTransportSnapshotForSpa(*transport);
            g_state.held_transport = *transport;
        }
        const int64_t now = (g_state.held_transport || song != nullptr) ? NowMs() : 0;
        if (g_state.held_transport && now - g_state.last_transport_post >= 16) {
            if (!(g_state.last_transport &&
                  SameShownTransport(*g_state.last_transport, *g_state.held_transport))) {
                g_state.last_transport_post = now;
                g_state.last_transport = g_state.held_transport;
                PostTransport(view, *g_state.held_transport);
            }
            g_state.held_transport.reset();
        }
        if (g_state.held_transport) quiet = false;
        if (now != 0 || song != nullptr) {
            if (SessionRecordStep(view, now)) quiet = false;
            if (!MeterStep(view, song, now)) quiet = false;
            EngineLoadStep(view, song, now);
        }

        // A session refresh left over from an earlier run goes on in bounded chunks.
        if (PumpPendingSessionRefresh() > 0) quiet = false;

        std::string reason;
        bool tracks_added_only = false;
        if (TakeDueStructureChange(NowMs(), reason, &tracks_added_only)) {
            QV_LOG_AS(3, 1) << "[WV2] TX sessionInit+sceneLayers (structure changed) reason=" << reason
                            << std::endl;
            QV_LOG(1) << "[DIAG] SessionRebuild reason=" << reason << std::endl;
            SendSessionRefreshAfterStructureChange(view, song, tracks_added_only);
        }
        if (TakeCoarseRefreshDue(NowMs())) {
            QV_LOG_AS(3, 1)
                << "[WV2] TX sessionInit+refresh (coarse fallback after dropped granular refresh request)"
                << std::endl;
            QV_LOG(1) << "[DIAG] SessionRebuild reason=coarse-fallback" << std::endl;
            SendMainShellSessionInitAndRefreshSpa(view, song);
        }
        g_last_run_quiet = quiet && PendingSessionRefreshCount() == 0 && !StructureChangePending();
    }

    const int64_t took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
            .count();
    g_stats.worst_run_us = std::max(g_stats.worst_run_us, took);
    ++g_stats.runs;
}

void StartMainShellSpaEventPump() {
    ++g_chain_token;
    g_chain_live = true;
    // A new view starts with no track's state: the first of each goes to it whatever the last view got.
    AddMainShellViewEndedListener([](const WebView*) { ForgetSentTrackStates(); });
    SetUiEventDoorbell(&RingPumpDoorbell);
    ScheduleNextRun(g_chain_token);
}

void StopMainShellSpaEventPump() {
    ++g_chain_token;
    g_chain_live = false;
    g_chain_quiet = false;
    ArmUiEventDoorbell(false);
    SetUiEventDoorbell(nullptr);
}

void QuickenMainShellSpaEventPump() {
    if (g_chain_live && g_chain_slow) StartMainShellSpaEventPump();
}

void SetMidiPedalSubscription(bool enabled) { g_pedal_subscribed.store(enabled); }

int32_t MainShellSpaEventPumpQuietDelayMs() { return QuietPumpDelayMs(); }

EventPumpStats GetEventPumpStats() { return g_stats; }

void ResetEventPumpState() {
    g_state = PumpState{};
    g_last_run_quiet = false;
    g_stats = EventPumpStats{};
}

void SetEventPumpClock(std::function<int64_t()> now_ms) { SetSessionSignalClock(std::move(now_ms)); }
