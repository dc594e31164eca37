// The core thread's object, lifecycle and engine cycle: command batches and dispatch, transport and
// state publication, render-ahead with pacing, the transport-start prefill, the deferred transport
// stop and the audio resume after a project restore, and the engine-health diagnostics.
// Threads: lifecycle calls on the user-interface thread or a save writer; the cycle on the core thread.
#include "core/core_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>

#include "audio/audio_server.h"
#include "audio/block_renderer.h"
#include "audio/master.h"
#include "audio/midi_server.h"
#include "core/command_batch.h"
#include "core/command_index.h"
#include "core/core_shared_routines.h"
#include "core/launch_command_branches.h"
#include "core/render_ahead.h"
#include "core/track_mixer_commands.h"
#include "foundation/engine_rest.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/runtime_flags.h"
#include "foundation/tempo_publication.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command_order.h"
#include "foundation/ui_event_publishers.h"
#include "song/session_history_probe.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/scene.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"
#include "tracks/track_state.h"
#include "tracks/ui_event_builders.h"
#include "warp/render_worker.h"

namespace {

std::atomic<bool (*)()> g_foregroundProbe{nullptr};

// The core thread that answers the clip pool's history question and the page's pending-restore
// question. Set and withdrawn by the object's constructor and destructor (user-interface thread).
std::atomic<CoreThread*> g_probeOwner{nullptr};

bool ProbeSessionHistory(const Song* song) {
    CoreThread* core = g_probeOwner.load(std::memory_order_acquire);
    if (core == nullptr || song == nullptr || core->song() != song) return false;
    return CoreSessionHistoryHoldsEntries(*core);
}

// Process-wide transport mirror of the cycle: survives thread restarts so that a restarted thread
// compares against what its predecessor saw.
std::atomic<int32_t> g_lastBar{-1};
std::atomic<int32_t> g_lastBeat{-1};
std::atomic<int32_t> g_lastEighth{-1};
std::atomic<double> g_lastPhase{-1.0};
std::atomic<int64_t> g_lastTransportEventMs{0};

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t ThreadCpuNs() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepNs(int64_t ns) {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// Gives the processor away until `untilNs` (steady clock) or for at most `sliceNs`, whichever comes
// first. sched_yield is no way to wait here: from a SCHED_FIFO thread it hands the processor only to
// threads of the same priority, so a yield loop is a busy loop that the kernel's real-time throttling
// (95 % of each second by default) stops for 50 ms every second, longer than the rendered lead. A
// short absolute sleep lets every other thread run, and a real-time thread wakes without timer slack.
// The longest idle sleep: the callback's consumption is looked at least this often. On a device it
// covers the two periods between idle wake-ups at 256 frames and 44.1 kHz, on the silent output the
// four.
constexpr int64_t kIdleWaitSliceNs = 12000000;
constexpr int64_t kIdleWaitSliceOnSilentOutputNs = 24000000;

// Blocks an idle engine renders beyond its target. On a device one: every block of lead is also a
// block a launch waits behind. On the silent output nobody hears that wait, and the output takes as
// many blocks per wake-up as this leaves it (see silent_output.cpp), so both threads wake a quarter
// as often.
constexpr int kIdleExtraBlocksOnDevice = 1;
constexpr int kIdleExtraBlocksOnSilentOutput = 3;

// Rest (foundation/engine_rest.h): an idle engine whose blocks were silent for this long stops
// rendering; a resting engine still looks at the session this often without a command. On the silent
// output its thread sleeps as well; a device's callback keeps running and plays silence.
constexpr int64_t kQuietBeforeRestNs = 1000000000;
constexpr int64_t kRestLookAgainNs = 2000000000;
// Below this a sample counts as silence (about -120 dBFS): tails and decaying meters have gone.
constexpr float kRestSilenceLevel = 1.0e-6f;

// Whether every sample of the block rendered last is below the rest's silence level.
bool LastOutputBlockSilent(const AudioServer& server) {
    const uint64_t written = server.counters().outputWriteCount;
    if (written == 0) return false;
    float** block = server.outputBlockAt(static_cast<int32_t>((written - 1) % kAudioRingBlocks));
    if (block == nullptr) return false;
    const int frames = server.getFramesPerBuffer();
    for (int ch = 0; ch < server.getNumOutputChannels(); ++ch) {
        const float* samples = block[ch];
        if (samples == nullptr) continue;
        for (int i = 0; i < frames; ++i) {
            if (!(std::fabs(samples[i]) < kRestSilenceLevel)) return false;
        }
    }
    return true;
}

// Ends a rest at once (the thread stops, or the engine is no longer active).
void LeaveRest(bool& resting, uint64_t& quietBlocks) {
    quietBlocks = 0;
    if (!resting) return;
    resting = false;
    SetEngineResting(false);
}

// Free layer slots built between two blocks at most: each is one allocation of about 2 KB.
constexpr size_t kLayerSlotsBuiltPerCycle = 128;

void YieldProcessorUntil(int64_t untilNs, int64_t sliceNs) {
    const int64_t now = NowNs();
    const int64_t wake = std::min(untilNs, now + sliceNs);
    if (wake <= now) return;
    // steady_clock is CLOCK_MONOTONIC, so the absolute wake time is the same instant.
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wake / 1000000000);
    ts.tv_nsec = static_cast<long>(wake % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

bool Foreground() {
    bool (*probe)() = g_foregroundProbe.load();
    return probe != nullptr && probe();
}

bool AnyTrackRecording(const std::vector<Track*>& tracks, bool includeRecordMonitor) {
    for (const Track* t : tracks) {
        if (t == nullptr) continue;
        if (!includeRecordMonitor && t->is_record_monitor()) continue;
        if (t->recording) return true;
    }
    return false;
}

// A track whose input level the page shows: armed, or monitoring by its style, whatever its monitor
// level (the live-input test leaves out a monitor turned all the way down, the meter does not).
bool AnyTrackShowsInput(const std::vector<Track*>& tracks) {
    for (const Track* track : tracks) {
        if (track == nullptr || !track->ready.load()) continue;
        const int type = track->content_type.load();
        if (type == kTrackMidi || type == kTrackReturnFx || track->internal_input_mode != 0) continue;
        if (track->is_armed() || track->is_record_monitor() || track->monitor_style == 1) return true;
        if (track->monitor_style == 0) {
            const int behaviour = track->monitor_auto_behavior;
            if (behaviour == -1 ? IsMonitorAutoIndependentOfArm() : behaviour == 0) return true;
        }
    }
    return false;
}

bool AnyTrackPlaying(const std::vector<Track*>& tracks) {
    for (const Track* t : tracks) {
        if (t != nullptr && t->playing) return true;
    }
    return false;
}

}  // namespace

void SetCoreForegroundProbe(bool (*probe)()) { g_foregroundProbe.store(probe); }

int32_t CorePendingPluginRestoreCount() {
    CoreThread* core = g_probeOwner.load(std::memory_order_acquire);
    return core != nullptr ? core->pendingPluginLoadCount() : 0;
}

struct CoreThread::CycleState {
    CommandBatch batch;
    bool didWork = false;
    bool rendered = false;
    bool throttled = false;
    bool firstCycle = true;
    bool schedulingLogged = false;
    int64_t threadStartNs = 0;
    int64_t cycleStartNs = 0;
    int64_t prevCycleStartNs = 0;
    int64_t nextForegroundNs = 0;
    int64_t nextMaintenanceNs = 0;
    int64_t nextDiagNs = 0;
    int64_t nextRingReportNs = 0;
    int64_t deadlineNs = 0;
    int64_t periodNs = 0;
    bool noSleep = false;
    bool idle = false;  // this cycle's engine step found nothing to keep it awake (see engineStep_)
    // Consecutive silent blocks rendered while idle, and whether the engine rests (no rendering).
    uint64_t quietBlocks = 0;
    bool resting = false;
    uint64_t idleDeadlineMovedAtWrite = ~uint64_t{0};
    double lastRate = 0.0;
    uint64_t lastBlock = 0;
    bool wasActive = false;
    int target = 0;
    int64_t latenessUs = 0;
    bool foreground = false;
    bool foregroundChanged = false;
    bool foregroundFrom = false;
    // Callback health.
    int64_t maxGapUs = 0;
    bool gapForeground = false;
    uint64_t gapInDepth = 0, gapOutDepth = 0, gapUnderflows = 0;
    uint64_t lastUnderflowsTotal = 0;
    bool underflowSeen = false;
    uint64_t underflowSeq = 0, underflowDelta = 0;
    int64_t underflowGapUs = 0;
    uint64_t underflowOutDepth = 0;
    // Timed renders of the window.
    uint64_t renderCalls = 0;
    int64_t renderMaxUs = -1;
    int renderMaxSource = 0;
    uint64_t renderInBefore = 0, renderInAfter = 0, renderOutBefore = 0, renderOutAfter = 0;
    uint64_t renderUfBefore = 0, renderUfAfter = 0;
    int32_t culpritTrackId = -1;
    uint32_t culpritTrackUs = 0;
    // Ring report.
    uint64_t reportIn = 0, reportOut = 0, reportInUf = 0, reportInOf = 0, reportOutUf = 0, reportOutOf = 0;
    uint64_t reportLostCycles = 0;
    int64_t cpuAtStart = 0;
    std::optional<TransportChanged> lastTransport;  // as last published
};

CoreThread::CoreThread(Song* song, IAudioConfig* audioConfig, MidiServer* midiServer, AudioServer* server)
    : song_(song), audioConfig_(audioConfig), midiServer_(midiServer),
      server_(server != nullptr ? server : AudioServer::instance()) {
    pendingTrackStates_.reserve(64);
    pendingSceneLayers_.reserve(128);
    warpWorker_ = std::make_unique<quillvar::warp::LayerWarpRenderWorker>();
    // Installed before the thread ever runs; the probes find this object through the owner pointer.
    g_probeOwner.store(this, std::memory_order_release);
    SetSessionHistoryProbe(&ProbeSessionHistory);
}

CoreThread::~CoreThread() {
    stop();
    if (warpWorker_ != nullptr) warpWorker_->shutdown();
    if (thread_.joinable()) std::terminate();
    CoreThread* self = this;
    g_probeOwner.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void CoreThread::resumePreservingDeferredState() {
    QV_LOG(1) << "[DIAG] CoreThreadResume begin running=" << (running_.load() ? 1 : 0)
              << " joinable=" << (thread_.joinable() ? 1 : 0) << std::endl;
    // A thread told to end (shut-down seen, or requestStop) is finished or about to be, but still
    // joinable: join it first instead of tripping over it. Lifecycle calls come from one thread at a
    // time, so nothing can set `running` between this test and the exchange below.
    if (!running_.load() && thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        thread_.join();
    }
    if (running_.exchange(true)) {
        QV_LOG(1) << "[DIAG] CoreThreadResume skipped alreadyRunning=1" << std::endl;
        return;
    }
    // The thread is joined: the restored project's renders are submitted before it starts.
    prepareProjectRestoreRenders_();
    try {
        thread_ = std::thread([this] { loop_(); });
    } catch (...) {
        running_.store(false);
        throw;
    }
    QV_LOG(1) << "[DIAG] CoreThreadResume end" << std::endl;
}

bool CoreThread::suspendPreservingDeferredState() {
    QV_LOG(1) << "[DIAG] CoreThreadSuspend begin running=" << (running_.load() ? 1 : 0)
              << " joinable=" << (thread_.joinable() ? 1 : 0) << std::endl;
    const bool wasRunning = running_.exchange(false);
    WakeUiCommandWaiter();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (!thread_.joinable()) DiscardCoreSessionHistory(*this);
    QV_LOG(1) << "[DIAG] CoreThreadSuspend end wasRunning=" << (wasRunning ? 1 : 0) << std::endl;
    return wasRunning;
}

void CoreThread::requestStop() {
    running_.store(false);
    WakeUiCommandWaiter();
}

void CoreThread::stop() {
    QV_LOG(1) << "[DIAG] CoreThreadStop begin running=" << (running_.load() ? 1 : 0)
              << " joinable=" << (thread_.joinable() ? 1 : 0) << std::endl;
    running_.store(false);
    WakeUiCommandWaiter();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    QV_LOG(1) << "[DIAG] CoreThreadStop joined" << std::endl;
    if (!thread_.joinable()) DiscardCoreSessionHistory(*this);
    clearDeferredState_();
    QV_LOG(1) << "[DIAG] CoreThreadStop end" << std::endl;
}

void CoreThread::joinAndClearDeferred() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        thread_.join();
        thread_ = std::thread();
    }
    DiscardCoreSessionHistory(*this);
    clearDeferredState_();
}

bool CoreThread::requestPark() {
    if (!running_.load()) return true;
    parked_.store(false, std::memory_order_release);
    parkRequest_.store(true, std::memory_order_release);
    WakeUiCommandWaiter();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_.load() && !parked_.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    }
    if (parked_.load(std::memory_order_acquire)) return true;
    parkRequest_.store(false, std::memory_order_release);
    return false;
}

void CoreThread::releasePark() { parkRequest_.store(false, std::memory_order_release); }

void CoreThread::freeStopJobActions_() {
    for (TimedQueueAction* action : stopJob_.actions) FreeTimedQueueAction(action);
    stopJob_.actions.clear();
}

void CoreThread::clearDeferredState_() {
    ForgetCoreArmFollowState(*this);
    pluginLoads_state_ = PluginLoadQueue{};
    pendingPluginLoadCount_.store(0, std::memory_order_release);
    const size_t trackStates = pendingTrackStates_.size();
    const size_t sceneLayers = pendingSceneLayers_.size();
    const bool restore = deferredProjectRestoreAudioResume_;
    const bool prefill = prefillRequested_ || prefillDiagPending_;
    const bool stopActive = stopJob_.active || stopJob_.completionPending;
    const size_t stopQueues = stopJob_.actions.size();
    const size_t acks = pendingAcks_.size();
    const size_t prepared = preparedRestores_.size();
    if (trackStates == 0 && sceneLayers == 0 && acks == 0 && !restore && !prefill && !stopActive &&
        stopQueues == 0 && prepared == 0)
        return;
    pendingAcks_.clear();
    preparedRestores_.clear();
    deferredProjectRestoreAudioResume_ = false;
    restoreResumeSinceNs_ = 0;
    transportStartBoostUntilNs_ = 0;
    leadBoostUntilNs_ = 0;
    prefillRequested_ = false;
    prefillDiagPending_ = false;
    freeStopJobActions_();
    stopJob_ = StopJob{};
    pendingTrackStates_.clear();
    pendingSceneLayers_.clear();
    QV_LOG(2) << "[DIAG] DeferredStateCleared pendingPluginLoads=0 pendingProjectRestorePrepared=" << prepared
              << " pendingTrackStateDirty=" << trackStates << " pendingSceneLayersDirty=" << sceneLayers
              << " pendingLayerPlaybackPhaseAcks=" << acks
              << " deferredProjectRestoreAudioResume=" << (restore ? 1 : 0)
              << " deferredTransportStartPrefill=" << (prefill ? 1 : 0)
              << " deferredTransportStop=" << (stopActive ? 1 : 0)
              << " deferredTransportStopQueues=" << stopQueues << " followArmSelection=0" << std::endl;
}

void CoreThread::clearPendingUiSnapshotDirtyForStructureChange_(const char* reason) {
    const size_t trackStates = pendingTrackStates_.size();
    const size_t sceneLayers = pendingSceneLayers_.size();
    pendingTrackStates_.clear();
    pendingSceneLayers_.clear();
    if (trackStates == 0 && sceneLayers == 0) return;
    QV_LOG(2) << "[DIAG] PendingUiSnapshotCleared reason=" << (reason != nullptr ? reason : "unknown")
              << " pendingTrackStateDirty=" << trackStates << " pendingSceneLayersDirty=" << sceneLayers
              << std::endl;
}

CoreCycleStats CoreThread::stats() const {
    CoreCycleStats s;
    s.cycles = statCycles_.load();
    s.engineCycles = statEngineCycles_.load();
    s.blocksRendered = statBlocks_.load();
    s.commandsTaken = statTaken_.load();
    s.commandsExecuted = statExecuted_.load();
    s.threadCpuNs = statCpuNs_.load();
    if (cpuClockLive_.load(std::memory_order_acquire)) {
        timespec ts{};
        // A thread that ended meanwhile has no clock any more: its final figure is kept instead.
        if (clock_gettime(static_cast<clockid_t>(cpuClock_.load()), &ts) == 0 &&
            cpuClockLive_.load(std::memory_order_acquire))
            s.threadCpuNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec - cpuAtStartNs_.load();
        else
            s.threadCpuNs = statCpuNs_.load();
    }
    s.renderNs = statRenderNs_.load();
    s.maxRenderUs = statMaxRenderUs_.load();
    s.maxLatenessUs = statMaxLateUs_.load();
    for (int i = 0; i < kLatenessBuckets; ++i) s.lateness[i] = statLateness_[i].load();
    s.tempoRequeues = statTempoRequeues_.load();
    s.tracksPurged = statTracksPurged_.load();
    return s;
}

// ---- Publication

void CoreThread::markTrackStateDirty_(int32_t trackId) {
    if (std::find(pendingTrackStates_.begin(), pendingTrackStates_.end(), trackId) != pendingTrackStates_.end())
        return;
    if (pendingTrackStates_.capacity() < 64) pendingTrackStates_.reserve(64);
    pendingTrackStates_.push_back(trackId);
}

void CoreThread::markSceneLayersDirty_(int32_t trackId, int32_t sceneIndex) {
    const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(trackId)) << 32) |
                         static_cast<uint32_t>(sceneIndex);
    if (std::find(pendingSceneLayers_.begin(), pendingSceneLayers_.end(), key) != pendingSceneLayers_.end()) return;
    if (pendingSceneLayers_.capacity() < 128) pendingSceneLayers_.reserve(128);
    pendingSceneLayers_.push_back(key);
}

void CoreThread::publishTrackStateNow_(int32_t trackId) {
    if (song_ == nullptr || GetUiEventRing() == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    Track* track = song_->find_track(trackId);
    if (track == nullptr) return;
    PublishTrackStateEvent(MakeTrackState(*track, true));
}

void CoreThread::publishAudioStatus_() {
    if (audioConfig_ == nullptr || GetUiEventRing() == nullptr) return;
    AudioStatusChanged status;
    status.sampleRate = static_cast<int64_t>(audioConfig_->getSampleRate());
    status.framesPerBuffer = audioConfig_->getFramesPerBuffer();
    status.hostApiName = audioConfig_->getSelectedHostApiName();
    status.inputDeviceName = audioConfig_->getSelectedInputName();
    status.outputDeviceName = audioConfig_->getSelectedOutputName();
    PublishAudioStatusEvent(status);
}

namespace {

TransportChanged TransportFromSong(Song& song, AudioServer* server, bool fromMirrors) {
    TransportChanged t;
    const std::vector<Track*>& tracks = song.get_audio_track_snapshot();
    t.playing = song.transport_running.load() || AnyTrackPlaying(tracks) || AnyTrackRecording(tracks, true);
    t.paused = song.transport_run_state.load() == 2;
    t.recording = AnyTrackRecording(tracks, false);
    if (fromMirrors || song.metro == nullptr) {
        t.bar = song.bar.load();
        t.beat = song.beat.load();
        t.eighth = song.eighth.load();
        t.phase = song.phase.load();
    } else {
        t.bar = song.metro->bar_count.load(std::memory_order_acquire);
        t.beat = song.metro->beat_index.load(std::memory_order_acquire);
        t.eighth = song.metro->eighth_parity.load(std::memory_order_acquire);
        t.phase = song.metro->bar_phase.load(std::memory_order_acquire);
    }
    t.bpm = song.metro != nullptr ? song.metro->get_bpm() : 120.0;
    t.transportEpoch = song.transportEpoch.load();
    if (server != nullptr) {
        t.outputFrame = static_cast<int64_t>(server->counters().framesPlayed);
        const double rate = server->getSampleRate();
        t.outputSeconds = rate > 0.0 ? static_cast<double>(t.outputFrame) / rate : 0.0;
    }
    return t;
}

}  // namespace

void CoreThread::publishEngineSnapshot_(Song* song) {
    if (song == nullptr || GetUiEventRing() == nullptr) return;
    PublishTransportChangedEvent(TransportFromSong(*song, server_, true));
    PublishTempoEvent(song->metro != nullptr ? song->metro->get_bpm() : 120.0);
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    song->publish_scene_state_();
    UiEvent list;
    TrackNameList& names = list.emplace<25>();
    for (Track* track : song->tracks) {
        if (track == nullptr) continue;
        TrackNameEntry entry;
        entry.trackId = track->id;
        entry.name = track->get_name();
        names.tracks.push_back(std::move(entry));
    }
    PublishExistingUiEvent(std::move(list));
    for (Track* track : song->tracks) {
        if (track != nullptr) PublishTrackStateEvent(MakeTrackState(*track, true));
    }
}

// ---- Thread set-up and tear-down

void CoreThread::setUpThread_() {
    scheduling_ = CoreThreadScheduling{};
    // Named so that a per-thread account of the process (top -H, /proc/<pid>/task) tells it apart.
    pthread_setname_np(pthread_self(), "qv-core");
    sched_param param{};
    param.sched_priority = std::min(sched_get_priority_min(SCHED_FIFO) + 4, sched_get_priority_max(SCHED_FIFO));
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    scheduling_.realtime = error == 0;
    scheduling_.realtimeError = error;
    scheduling_.realtimePriority = error == 0 ? param.sched_priority : 0;
    int policy = 0;
    sched_param current{};
    if (pthread_getschedparam(pthread_self(), &policy, &current) == 0) scheduling_.policy = policy;
    scheduling_.nice = getpriority(PRIO_PROCESS, 0);
    // Flush-to-zero and denormals-are-zero (bits 15 and 6): denormal samples would slow the engine.
    _mm_setcsr(_mm_getcsr() | 0x8040);
    scheduling_.denormalsOff = (_mm_getcsr() & 0x8040) == 0x8040;
    // Events pushed here may come from inside a block: the event pump's doorbell is rung between
    // blocks, at the end of each cycle.
    MuteUiEventDoorbellOnThisThread();
    QV_LOG(2) << "[DIAG] CoreThreadSchedulingRequest policy=SCHED_FIFO priority=" << param.sched_priority
              << " result=" << error << (error == 0 ? " granted" : " refused, normal priority") << std::endl;
}

void CoreThread::tearDownThread_() {
    // Nothing to revert: the scheduling policy ends with the thread.
}

bool CoreThread::engineActive_() const {
    return server_ != nullptr && server_->engineReady_.load() && server_->streamStarted_.load(std::memory_order_acquire);
}

// ---- The loop

void CoreThread::topUpLayerSlots_() {
    // Between blocks, so the cells' slot lists may grow: builds the free slots that hand-outs took,
    // before the next take needs one. A Song busy elsewhere (a save, a request) is tried again next cycle.
    if (!song_->layer_slots_wanted.exchange(false, std::memory_order_acq_rel)) return;
    std::unique_lock<std::recursive_mutex> lock(song_->song_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        song_->layer_slots_wanted.store(true, std::memory_order_release);
        return;
    }
    // A fresh session's cells all ask at once: a bounded share per cycle keeps the cycle short.
    size_t budget = kLayerSlotsBuiltPerCycle;
    for (Track* track : song_->tracks) {
        if (track == nullptr || !track->layer_slots_wanted) continue;
        if (budget == 0) {
            song_->layer_slots_wanted.store(true, std::memory_order_release);
            break;
        }
        budget -= track->top_up_layer_slots(budget);
        if (track->layer_slots_wanted) song_->layer_slots_wanted.store(true, std::memory_order_release);
    }
}

void CoreThread::loop_() {
    setUpThread_();
    if (song_ == nullptr || !running_.load()) {
        tearDownThread_();
        return;
    }
    // The cycle's session history and command context start with the cycle and its history ends with
    // it: a stop, a suspend (save barrier) or a shut-down discards it, parking keeps it.
    SetCoreCycleThread(this);
    CoreCommandContextOf(*this);
    CycleState st;
    st.threadStartNs = NowNs();
    st.prevCycleStartNs = st.threadStartNs;
    st.nextForegroundNs = st.threadStartNs + 100000000;
    st.nextMaintenanceNs = st.threadStartNs;
    st.nextDiagNs = st.threadStartNs + 500000000;
    st.foreground = Foreground();
    st.cpuAtStart = ThreadCpuNs();
    cpuAtStartNs_.store(st.cpuAtStart);
    if (clockid_t clock{}; pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        cpuClock_.store(static_cast<int>(clock));
        cpuClockLive_.store(true, std::memory_order_release);
    }
    if (server_ != nullptr) st.lastUnderflowsTotal = server_->underflowsTotal_.load();
    while (running_.load()) {
        if (!running_.load()) break;
        runCycle_(st);
        if (IsAppShuttingDown() && !running_.load()) break;
    }
    NoteUiCommandConsumerLive(false);
    // A stopped core thread renders nothing at all: the output must not wait for it.
    LeaveRest(st.resting, st.quietBlocks);
    statCpuNs_.store(ThreadCpuNs() - st.cpuAtStart, std::memory_order_relaxed);
    cpuClockLive_.store(false, std::memory_order_release);
    st.batch.clear();
    DropDeferredQuantizeModeChanges(CoreCommandContextOf(*this));
    DiscardCoreSessionHistory(*this);
    SetCoreCycleThread(nullptr);
    tearDownThread_();
}

void CoreThread::runCycle_(CycleState& st) {
    // 1. Park.
    if (parkRequest_.load(std::memory_order_acquire)) {
        // The flag is stated again on every pass: a release followed at once by a new request (which
        // clears it) finds the loop still parked and must see it so.
        NoteUiCommandConsumerLive(false);
        while (running_.load() && parkRequest_.load(std::memory_order_acquire)) {
            parked_.store(true, std::memory_order_release);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        parked_.store(false, std::memory_order_release);
        return;
    }
    NoteUiCommandConsumerLive(true);
    st.didWork = false;
    st.rendered = false;
    st.batch.begin();
    statCycles_.fetch_add(1, std::memory_order_relaxed);

    // 2. Foreground.
    const int64_t now = NowNs();
    st.cycleStartNs = now;
    if (now >= st.nextForegroundNs) {
        const bool fg = Foreground();
        if (fg != st.foreground) {
            if (!st.foregroundChanged) st.foregroundFrom = st.foreground;
            st.foregroundChanged = true;
            st.foreground = fg;
        }
        st.nextForegroundNs = now + 100000000;
    }

    // 3. Callback health.
    const bool active = engineActive_();
    if (server_ != nullptr) {
        const int64_t gapUs = (now - st.prevCycleStartNs) / 1000;
        // A resting engine renders nothing and sleeps on purpose: its gaps say nothing of the callback.
        if (active && !st.resting && gapUs >= st.maxGapUs) {
            st.maxGapUs = gapUs;
            st.gapForeground = st.foreground;
            st.gapInDepth = server_->inputDepth();
            st.gapOutDepth = server_->outputDepth();
            st.gapUnderflows = server_->underflowCount_.load();
        }
        const uint64_t total = server_->underflowsTotal_.load();
        if (total != st.lastUnderflowsTotal) {
            st.underflowSeen = true;
            st.underflowSeq = total;
            st.underflowDelta = total - st.lastUnderflowsTotal;
            st.underflowGapUs = gapUs;
            st.underflowOutDepth = server_->outputDepth();
            st.lastUnderflowsTotal = total;
        }
    }
    st.prevCycleStartNs = now;

    // 4. Shut-down.
    if (IsAppShuttingDown()) {
        QV_LOG(2) << "[SHUTDOWN] CoreThread cancelling deferred work" << std::endl;
        running_.store(false);
        clearDeferredState_();
        return;
    }

    // 6. Retired tracks and the recording service (both paused while a deferred stop runs). A track
    // taken out of the session is freed only while no stream plays and no callback runs.
    if (!deferredTransportStopBusy_()) {
        size_t retired = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
            retired = song_->prepared_tracks.size();
        }
        // The stream is asked only when there is something to free: asking takes the stream's lock.
        if (retired > 0 && server_ != nullptr && !server_->isStreamActive() && server_->isCallbackIdle()) {
            song_->purge_prepared_tracks();
            std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
            if (song_->prepared_tracks.size() < retired)
                statTracksPurged_.fetch_add(retired - song_->prepared_tracks.size(), std::memory_order_relaxed);
        }
        for (Track* track : song_->get_audio_track_snapshot()) {
            if (track != nullptr) track->service_layers_recording();
        }
        topUpLayerSlots_();
    }

    // 7. Tempo settling.
    checkTempoSettled_(now);

    // 8. A quantise-mode change that waited for its track to become idle.
    if (ApplyNextDeferredQuantizeModeChange(CoreCommandContextOf(*this))) st.didWork = true;

    // 9. First cycle.
    if (st.firstCycle) {
        st.firstCycle = false;
        if (GetUiEventRing() != nullptr && audioConfig_ != nullptr) {
            AudioIoConfig io;
            io.sampleRate = audioConfig_->getSampleRate();
            io.framesPerBuffer = audioConfig_->getFramesPerBuffer();
            PublishAudioIoConfigEvent(std::move(io));
            publishAudioStatus_();
        }
        publishEngineSnapshot_(song_);
    }

    // 10. Transport.
    publishTransport_(st, now);

    // 11-12. Batch.
    size_t taken = 0;
    if (!deferredTransportStopBusy_()) {
        taken = st.batch.take(GetUiCommandRing(), active);
        if (taken > 0) {
            st.didWork = true;
            statTaken_.fetch_add(taken, std::memory_order_relaxed);
        }
    }
    executeBatch_(st);
    // The page's next request may read what these commands changed: it waits for this.
    NoteUiCommandsApplied(taken);
    // Loads created on the user-interface thread are finished one at a time, after the batch.
    ProcessPendingPluginLoads(*this);

    // 13. Maintenance scan; 14. deferred publishes.
    maintenanceScan_(st, now);
    publishPending_(st);

    // 15.1 Layer playback-phase acknowledgements; 15.3 deferred project-restore audio resume.
    if (!deferredTransportStopBusy_()) {
        processPendingLayerPlaybackPhaseAcks_();
        resumeDeferredProjectRestoreAudio_();
    }

    // 16-17. Engine part.
    const double rate = server_ != nullptr ? server_->getSampleRate() : 0.0;
    const int block = server_ != nullptr ? server_->getFramesPerBuffer() : 0;
    if (active && rate > 0.0 && block != 0) {
        statEngineCycles_.fetch_add(1, std::memory_order_relaxed);
        engineStep_(st, now);
    } else {
        st.wasActive = false;
        LeaveRest(st.resting, st.quietBlocks);
        if (stepDeferredTransportStop_(false, false)) st.didWork = true;
        if (publishDeferredTransportStopCompletion_(false, false, 0, 0)) st.didWork = true;
        if (!st.didWork) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // 19. The batch dies with the cycle.
    st.batch.clear();

    // 20. The event pump sleeps longer while the engine stands still and no event comes: it is woken
    // by the first event of the cycle, or as soon as the engine has something going on.
    const bool engineIdle = !(active && rate > 0.0 && block != 0) || st.idle;
    NoteUiEngineIdle(engineIdle);
    if (IsUiEventDoorbellArmed()) {
        UiEventRing* events = GetUiEventRing();
        if (!engineIdle || (events != nullptr && events->size_approx() > 0)) RingUiEventDoorbellIfArmed();
    }
}

void CoreThread::publishTransport_(CycleState& st, int64_t nowNs) {
    Song& song = *song_;
    int32_t bar = 0, beat = 0, eighth = 0;
    double phase = 0.0;
    if (song.metro != nullptr) {
        bar = song.metro->bar_count.load(std::memory_order_acquire);
        beat = song.metro->beat_index.load(std::memory_order_acquire);
        eighth = song.metro->eighth_parity.load(std::memory_order_acquire);
        phase = song.metro->bar_phase.load(std::memory_order_acquire);
    }
    bool changed = false;
    if (bar != g_lastBar.load() || beat != g_lastBeat.load() || eighth != g_lastEighth.load()) {
        const int32_t previousBeat = g_lastBeat.load();
        song.bar.store(bar, std::memory_order_release);
        song.beat.store(beat, std::memory_order_release);
        song.eighth.store(eighth, std::memory_order_release);
        g_lastBar.store(bar);
        g_lastBeat.store(beat);
        g_lastEighth.store(eighth);
        changed = true;
        // The beat handler: beat-counted scene-chain steps come due here, between blocks. A first sight
        // of the counters (previous beat unknown) is no beat.
        if (beat != previousBeat && previousBeat >= 0) song.process_queued_actions_now();
    }
    const double lastPhase = g_lastPhase.load();
    if (std::isnan(phase) || phase != lastPhase) {
        song.phase.store(phase, std::memory_order_release);
        g_lastPhase.store(phase);
    }
    const int64_t nowMs = nowNs / 1000000;
    if (changed || nowMs - g_lastTransportEventMs.load() >= 50) {
        TransportChanged t = TransportFromSong(song, server_, false);
        t.bar = bar;
        t.beat = beat;
        t.eighth = eighth;
        t.phase = phase;
        // While the transport runs its state goes out every 50 ms; a stopped one's only when it shows
        // something new, so that a session standing still sends nothing.
        if (changed || t.playing || !st.lastTransport || !SameShownTransport(*st.lastTransport, t)) {
            const TransportChanged shown = t;
            // A state the full ring refused goes out again with the next look.
            if (PublishTransportChangedEvent(std::move(t))) st.lastTransport = shown;
        }
        g_lastTransportEventMs.store(nowMs);
    }
}

void CoreThread::executeBatch_(CycleState& st) {
    for (size_t i = 0; i < st.batch.size(); ++i) {
        if (!st.batch.live(i)) continue;
        UiCommand& cmd = st.batch.at(i);
        DispatchCommand(*this, cmd);
        statExecuted_.fetch_add(1, std::memory_order_relaxed);
    }
}

void CoreThread::publishPending_(CycleState& st) {
    if (deferredTransportStopBusy_()) return;
    size_t budget = SIZE_MAX;
    if (engineActive_() && server_->getFramesPerBuffer() <= 64) budget = 2;
    size_t n = std::min(budget, pendingTrackStates_.size());
    for (size_t i = 0; i < n; ++i) publishTrackStateNow_(pendingTrackStates_[i]);
    pendingTrackStates_.erase(pendingTrackStates_.begin(), pendingTrackStates_.begin() + static_cast<std::ptrdiff_t>(n));
    // A cell whose playing layers have not yet published the state of their last edit goes to the back
    // of the list for a later cycle, so the page never shows a layer before it sounds that way.
    const size_t initial = pendingSceneLayers_.size();
    size_t published = 0;
    for (size_t attempts = 0; published < budget && attempts < initial && !pendingSceneLayers_.empty();
         ++attempts) {
        const uint64_t key = pendingSceneLayers_.front();
        pendingSceneLayers_.erase(pendingSceneLayers_.begin());
        const auto trackId = static_cast<int32_t>(key >> 32);
        const auto sceneIndex = static_cast<int32_t>(key & 0xFFFFFFFFu);
        if (isSceneLayersPublishReady_(trackId, sceneIndex)) {
            PublishSceneLayersChangedEvent(makeSceneLayersChanged(song_, trackId, sceneIndex));
            ++published;
        } else {
            pendingSceneLayers_.push_back(key);
        }
    }
    (void)st;
}

namespace {

// The layer's published state carries `changeCount` in `epoch`: the playback snapshot for a layer with
// a warp publication, the view snapshot for a MIDI layer.
bool LayerSnapshotMatches(const Layer& layer, bool viaWarp, uint64_t changeCount, uint64_t epoch,
                          uint64_t* seenChange = nullptr, uint64_t* seenEpoch = nullptr) {
    uint64_t change = 0, at = 0;
    bool valid = false;
    if (viaWarp) {
        LayerPlaybackSnapshot snap;
        if (!layer.read_playback_snapshot(snap)) return false;
        valid = snap.valid;
        change = snap.changeCount;
        at = snap.epoch;
    } else {
        LayerViewSnapshot snap;
        if (!layer.read_view_snapshot(snap)) return false;
        valid = snap.valid;
        change = snap.changeCount;
        at = snap.epoch;
    }
    if (seenChange != nullptr) *seenChange = change;
    if (seenEpoch != nullptr) *seenEpoch = at;
    return valid && change == changeCount && at == epoch;
}

bool LayerHasMidiMaterial(const Layer& layer) { return MidiClipHasMaterial(layer.midiClip); }

// Every layer carries a render publication; the playback snapshot is what an audio layer publishes
// each block it is prepared, whatever its render. MIDI layers publish their view snapshot instead.
bool PublishesPlaybackSnapshot(const Layer& layer) {
    return layer.warp_publication() != nullptr && layer.clip != nullptr;
}

}  // namespace

bool CoreThread::isSceneLayersPublishReady_(int32_t trackId, int32_t sceneIndex) {
    if (song_ == nullptr) return true;
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    Track* track = song_->find_track(trackId);
    if (track == nullptr || !track->ready.load() || sceneIndex != track->current_scene || !engineActive_() ||
        track->is_record_monitor() || track->is_return_track())
        return true;
    Scene* cell = song_->find_scene(trackId, sceneIndex);
    if (cell == nullptr) return true;
    const uint64_t epoch = song_->transportEpoch.load();
    const bool context = song_->transport_running.load() && track->playing;
    for (const Layer* layer : cell->layers) {
        if (layer == nullptr || layer->free) continue;
        // Only a sounding layer publishes a valid state each block; a stopped one has nothing to wait for.
        if (!context || layer->active == 0) continue;
        if (PublishesPlaybackSnapshot(*layer)) {
            if (!LayerSnapshotMatches(*layer, true, layer->change_count(), epoch)) return false;
        } else if (LayerHasMidiMaterial(*layer)) {
            if (!LayerSnapshotMatches(*layer, false, layer->change_count(), epoch)) return false;
        }
    }
    return true;
}

void CoreThread::queueLayerPlaybackPhaseAck_(const std::string& requestId, const char* op, const char* param,
                                             int32_t trackId, int32_t sceneIndex, int32_t layerId,
                                             Layer* layer) {
    if (requestId.empty() || layer == nullptr || song_ == nullptr) return;
    if (pendingAcks_.size() == pendingAcks_.capacity()) pendingAcks_.reserve(pendingAcks_.size() + 64);
    LayerPlaybackPhaseAck ack;
    ack.requestId = requestId;
    ack.op = op != nullptr ? op : "layer:setParam";
    ack.param = param != nullptr ? param : "";
    ack.trackId = trackId;
    ack.sceneIndex = sceneIndex;
    ack.layerId = layerId;
    ack.phaseRevision = layer->change_count();
    ack.transportEpoch = song_->transportEpoch.load();
    pendingAcks_.push_back(std::move(ack));
}

void CoreThread::queueLayerRangeAck_(const std::string& requestId, int32_t trackId, int32_t sceneIndex,
                                     int32_t layerId, Layer* layer, bool corrected) {
    const size_t before = pendingAcks_.size();
    queueLayerPlaybackPhaseAck_(requestId, "layer:setRange", "range", trackId, sceneIndex, layerId, layer);
    if (pendingAcks_.size() != before) pendingAcks_.back().rangeCorrected = corrected;
}

void CoreThread::processPendingLayerPlaybackPhaseAcks_() {
    if (song_ == nullptr || pendingAcks_.empty()) return;
    size_t kept = 0;
    for (size_t i = 0; i < pendingAcks_.size(); ++i) {
        LayerPlaybackPhaseAck& entry = pendingAcks_[i];
        CoreRequestAck ack;
        ack.requestId = entry.requestId;
        ack.op = entry.op;
        ack.param = entry.param;
        ack.trackId = entry.trackId;
        ack.sceneIndex = entry.sceneIndex;
        ack.layerId = entry.layerId;
        bool keep = false;
        bool answered = true;
        {
            std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
            Layer* layer = song_->find_layer(entry.trackId, entry.sceneIndex, entry.layerId);
            // A deleted layer keeps its id in its slot for undo; the edit waited for is gone with it.
            if (layer == nullptr || layer->free != 0) {
                ack.applied = false;
                ack.error = "layerTargetUnavailable";
                answered = false;
            } else {
                const uint64_t change = layer->change_count();
                const uint64_t epoch = song_->transportEpoch.load();
                const bool viaWarp = PublishesPlaybackSnapshot(*layer);
                const bool material = viaWarp || LayerHasMidiMaterial(*layer);
                Track* track = song_->find_track(entry.trackId);
                // Heard: material on a live track's current cell, the engine running, the track and the
                // layer playing (a stopped layer publishes no valid playback state to wait for).
                const bool audible = material && track != nullptr && track->ready.load() &&
                                     entry.sceneIndex == track->current_scene && engineActive_() &&
                                     track->playing && layer->active != 0;
                uint64_t seenChange = 0, seenEpoch = 0;
                const bool matched =
                    material && LayerSnapshotMatches(*layer, viaWarp, change, epoch, &seenChange, &seenEpoch);
                keep = material && audible && !matched;
                ack.applied = true;
                ack.phaseRevision = matched ? seenChange : change;
                ack.transportEpoch = matched ? seenEpoch : epoch;
                ack.phaseSnapshotReady = audible && matched;
                ack.corrected =
                    entry.rangeCorrected || change != entry.phaseRevision || epoch != entry.transportEpoch;
            }
        }
        if (keep) {
            if (kept != i) pendingAcks_[kept] = std::move(entry);
            ++kept;
            continue;
        }
        if (answered)
            PublishSceneLayersChangedEvent(makeSceneLayersChanged(song_, entry.trackId, entry.sceneIndex));
        PublishCoreRequestAckEvent(std::move(ack));
    }
    pendingAcks_.resize(kept);
}

void CoreThread::rememberAppliedTempo_(double bpm) {
    if (!std::isfinite(bpm) || bpm <= 0.0) return;
    lastSeenTempo_ = bpm;
    lastAppliedTempo_ = bpm;
    lastTempoChangeNs_ = NowNs();
}

void CoreThread::checkTempoSettled_(int64_t nowNs) {
    const double bpm = song_->get_bpm();
    if (!std::isfinite(bpm) || bpm <= 0.0) return;
    if (!std::isfinite(lastSeenTempo_) || lastSeenTempo_ <= 0.0) {
        lastSeenTempo_ = bpm;
        lastAppliedTempo_ = bpm;
        lastTempoChangeNs_ = nowNs;
        return;
    }
    if (std::fabs(bpm - lastSeenTempo_) > 0.01) {
        lastSeenTempo_ = bpm;
        lastTempoChangeNs_ = nowNs;
        return;
    }
    if (nowNs - lastTempoChangeNs_ < 150000000) return;
    // The tempo has held for 150 ms. A change that no command announced (the first clip of an empty
    // session, a tempo note, a followed MIDI clock) reaches the page now, once; a clock that keeps
    // wavering is not sent on every tick.
    if (std::fabs(bpm - LastPublishedTempo()) > 0.01) PublishTempoEvent(bpm);
    if (std::isfinite(lastAppliedTempo_) && lastAppliedTempo_ > 0.0 &&
        std::fabs(lastAppliedTempo_ - bpm) <= 0.01)
        return;
    // The stretched and warped layers are rendered again for the new tempo once.
    lastSeenTempo_ = bpm;
    lastAppliedTempo_ = bpm;
    lastTempoChangeNs_ = nowNs;
    statTempoRequeues_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
    for (Track* track : song_->tracks) {
        if (track == nullptr) continue;
        for (Scene* cell : track->scenes) {
            if (cell == nullptr) continue;
            for (Layer* layer : cell->layers) {
                if (layer == nullptr || layer->free || layer->warp_publication() == nullptr) continue;
                if (layer->TimeStretchEnabled != 0 || layer->songTimeStretch != 0 ||
                    (layer->WarpEnabled != 0 && track->quantize_mode == 3))
                    scheduleLayerWarpRender_(layer);
            }
        }
    }
}

void CoreThread::maintenanceScan_(CycleState& st, int64_t nowNs) {
    if (nowNs < st.nextMaintenanceNs) return;
    st.nextMaintenanceNs = nowNs + 50000000;
    if (song_->transport_run_state.load() != 1) return;
    // A warped layer whose playback crossed into a new phase shows it on the page.
    const uint64_t epoch = song_->transportEpoch.load();
    for (Track* track : song_->get_audio_track_snapshot()) {
        if (track == nullptr || !track->playing) continue;
        Scene* cell = track->current_scene_slot();
        if (cell == nullptr) continue;
        for (Layer* layer : cell->layers) {
            if (layer == nullptr || layer->free || !PublishesPlaybackSnapshot(*layer) ||
                layer->WarpEnabled == 0 || layer->active == 0)
                continue;
            if (layer->take_playback_change(epoch)) markSceneLayersDirty_(track->id, track->current_scene);
        }
    }
}

// ---- Engine part

int CoreThread::renderTimed_(CycleState& st, int source) {
    const uint64_t inBefore = server_->inputDepth();
    const uint64_t outBefore = server_->outputDepth();
    const uint64_t ufBefore = server_->underflowCount_.load();
    const uint64_t written = server_->outputWriteCount_.load();
    const int64_t start = NowNs();
    server_->updateBuffers();
    const int64_t elapsedNs = NowNs() - start;
    const int64_t us = elapsedNs / 1000;
    statRenderNs_.fetch_add(elapsedNs, std::memory_order_relaxed);
    if (us > statMaxRenderUs_.load(std::memory_order_relaxed))
        statMaxRenderUs_.store(us, std::memory_order_relaxed);
    ++st.renderCalls;
    const bool renderedBlock = server_->outputWriteCount_.load() != written;
    if (us >= st.renderMaxUs) {
        st.renderMaxUs = us;
        st.renderMaxSource = source;
        st.renderInBefore = inBefore;
        st.renderInAfter = server_->inputDepth();
        st.renderOutBefore = outBefore;
        st.renderOutAfter = server_->outputDepth();
        st.renderUfBefore = ufBefore;
        st.renderUfAfter = server_->underflowCount_.load();
        st.culpritTrackId = server_->breakdown_.culpritTrackId;
        st.culpritTrackUs = server_->breakdown_.culpritTrackUs;
    }
    if (renderedBlock) {
        st.rendered = true;
        st.didWork = true;
        statBlocks_.fetch_add(1, std::memory_order_relaxed);
        st.quietBlocks = st.idle && LastOutputBlockSilent(*server_) ? st.quietBlocks + 1 : 0;
    }
    return renderedBlock ? 1 : 0;
}

void CoreThread::engineStep_(CycleState& st, int64_t now) {
    const uint64_t b = static_cast<uint64_t>(server_->getFramesPerBuffer());
    const double rate = server_->getSampleRate();
    st.periodNs = BlockPeriodNs(b, rate);
    st.noSleep = IsNoSleepPeriod(st.periodNs);
    if (!st.wasActive || rate != st.lastRate || b != st.lastBlock) {
        st.deadlineNs = (b >= 1 && b <= 16) ? now + st.periodNs : now;
        if (rate != st.lastRate || b != st.lastBlock) {
            server_->setInputLeadBlocks(LiveInputLeadBlocks(b));
            if (song_->master != nullptr) song_->master->ensure_block_capacity(static_cast<int>(b));
            if (song_->metro != nullptr) song_->metro->set_sample_rate(static_cast<float>(rate));
        }
        st.lastRate = rate;
        st.lastBlock = b;
    }
    st.wasActive = true;

    const std::vector<Track*>& tracks = song_->get_audio_track_snapshot();
    RenderAheadInputs in;
    in.blockSize = b;
    in.recording = AnyTrackRecording(tracks, true);
    // Without input channels (the built-in silent output, an output-only device) no input block ever
    // arrives: waiting for one only keeps the engine polling.
    in.liveInput = server_->getNumInputChannels() > 0 && AudioServer::anyTrackNeedsLiveInput(tracks);
    in.playing = song_->transport_running.load();
    in.transportStartBoost = now < transportStartBoostUntilNs_;
    in.leadBoost = in.playing && now < leadBoostUntilNs_;
    in.pendingLoads = pendingPluginLoadCount_.load() > 0;
    in.inputDepth = server_->inputDepth();
    st.target = ChooseRenderAheadTarget(in);
    st.throttled = IsRenderAheadThrottled(in);
    // With the transport stopped and nothing recording, monitoring, loading or able to play live
    // (no MIDI input open), a block renders in microseconds and nothing waits for the next one: the
    // idle engine renders two blocks per wake instead of one, halving its wake-ups. A command wakes it
    // at once (see pacing step 2), so a launch still starts behind at most as many blocks as before.
    st.idle = !in.playing && !in.recording && !in.liveInput && !in.pendingLoads && !in.transportStartBoost &&
              !st.noSleep && st.target > 0 && (midiServer_ == nullptr || !midiServer_->has_open_input());
    // Read once, so that the lead rendered and the pacing below follow the same output.
    const bool silentOutput = server_->isSilentOutputSelected();
    const int idleExtra = silentOutput ? kIdleExtraBlocksOnSilentOutput : kIdleExtraBlocksOnDevice;
    const int renderTarget = st.idle ? st.target + idleExtra : st.target;
    // Rest: while idle, after a second of silent blocks, with nothing of the cycle's own left to do,
    // and while nobody takes the blocks against the wall clock (the master recording, a window
    // recording or live stream) or watches an input level. A command (taken before this step) ends
    // it at once.
    const bool restful = st.idle && !st.didWork && !prefillRequested_ && !deferredTransportStopBusy_() &&
                         pendingTrackStates_.empty() && pendingSceneLayers_.empty() && pendingAcks_.empty() &&
                         !song_->layer_slots_wanted.load(std::memory_order_relaxed) &&
                         !(song_->master != nullptr && song_->master->is_recording()) &&
                         !IsBlockMasterAudioWanted() &&
                         !(server_->getNumInputChannels() > 0 && AnyTrackShowsInput(tracks));
    // Leaving rest, the ring is empty and the output sleeps (the silent output) or plays silence (a
    // device): the blocks are rendered first and the rest ended after them, so that the output finds
    // them and does not count an underflow.
    bool wakeOutputAfterRender = false;
    if (!restful) {
        st.quietBlocks = 0;
        if (st.resting) {
            st.resting = false;
            wakeOutputAfterRender = true;
        }
    } else if (!st.resting && st.quietBlocks * static_cast<uint64_t>(st.periodNs) >=
                                  static_cast<uint64_t>(kQuietBeforeRestNs)) {
        st.resting = true;
        SetEngineResting(true);
    }
    if (st.resting) st.deadlineNs = now;
    const auto waitForInput = [&] {
        return in.liveInput && !in.recording && server_->inputDepth() == 0 && server_->outputDepth() > 0;
    };

    if (prefillRequested_) {
        prefillRequested_ = false;
        if (song_->transport_run_state.load() == 1 && !deferredTransportStopBusy_())
            prefillOutputRingForTransportStart_(st);
    }
    const int maxBlocks = st.resting ? 0 : (st.throttled ? 1 : renderTarget);
    for (int i = 0; i < maxBlocks && server_->outputDepth() < static_cast<uint64_t>(renderTarget); ++i) {
        if (waitForInput()) break;
        if (renderTimed_(st, 1) == 0) break;
    }
    if (wakeOutputAfterRender) SetEngineResting(false);

    // MIDI clock.
    if (midiServer_ != nullptr) midiServer_->sendMidiClock(NowNs());

    // Pacing step 1.
    const int64_t later = NowNs();
    st.latenessUs = 0;
    if (later >= st.deadlineNs) {
        st.latenessUs = (later - st.deadlineNs) / 1000;
        if (!st.resting && server_->outputDepth() < static_cast<uint64_t>(st.target) &&
            !(st.throttled && st.rendered) && !waitForInput())
            renderTimed_(st, 2);
        st.deadlineNs += st.periodNs;
        if (st.deadlineNs + st.periodNs < later) st.deadlineNs = later + st.periodNs;
        int bucket = kLatenessBuckets - 1;
        for (int i = 0; i < kLatenessBuckets - 1; ++i) {
            if (st.latenessUs <= kLatenessBucketUs[i]) {
                bucket = i;
                break;
            }
        }
        statLateness_[bucket].fetch_add(1, std::memory_order_relaxed);
        if (st.latenessUs > statMaxLateUs_.load(std::memory_order_relaxed))
            statMaxLateUs_.store(st.latenessUs, std::memory_order_relaxed);
    }

    // Deferred transport stop and its completion.
    if (stepDeferredTransportStop_(st.rendered, true)) st.didWork = true;
    if (publishDeferredTransportStopCompletion_(true, st.rendered, server_->outputDepth(), st.target)) {
        st.didWork = true;
        std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
        for (Track* track : song_->tracks) {
            if (track != nullptr) markSceneLayersDirty_(track->id, track->current_scene);
        }
        TransportChanged t = TransportFromSong(*song_, server_, true);
        t.playing = false;
        PublishTransportChangedEvent(std::move(t));
        for (Track* track : song_->tracks) {
            if (track != nullptr) markTrackStateDirty_(track->id);
        }
    }

    // Transport-start prefill diagnostic.
    if (prefillDiagPending_ && st.rendered) {
        QV_LOG(2) << "[DIAG] TransportStartPrefill prefillBlocks=" << prefillBlocks_ << " outDepth=" << prefillOutDepth_
                  << " targetLead=" << prefillTarget_ << " attemptBudget=" << prefillBudget_
                  << " audibleGuard=" << prefillGuard_ << " liveInput=" << (prefillLive_ ? 1 : 0)
                  << " recording=" << (prefillRecording_ ? 1 : 0) << " publishedAfterFreshBlock=1" << std::endl;
        prefillDiagPending_ = false;
    }

    if (later - st.nextDiagNs > 0) emitDiagnostics_(st, later);

    // Resting: one sleep until a command, a park or a stop (or a long while, to look at the session
    // again); nothing is rendered, and the output sleeps as well.
    if (st.resting) {
        UiCommandRing* commands = GetUiCommandRing();
        if ((commands == nullptr || commands->size_approx() == 0) &&
            running_.load(std::memory_order_relaxed) && !parkRequest_.load(std::memory_order_relaxed))
            WaitForUiCommandUntil(NowNs() + kRestLookAgainNs);
        return;
    }

    // Pacing step 2.
    if (!st.rendered) {
        // With the transport stopped and nothing recording, monitoring or loading, a block renders in
        // microseconds and the lead of the ring covers a whole period: the idle engine wakes once a
        // period (at most every 6 ms, so that commands are still taken promptly) instead of looking
        // at the ring many times a period.
        const bool idle = st.idle;
        // A block rendered beyond the target covers the next deadline: the wake-up moves a period on
        // once after the cycles that rendered (they return before this wait). On the silent output,
        // whose thread takes blocks exactly at the block rate, it moves a period for each block the
        // ring holds beyond the target. A device may take blocks faster than its nominal period (a
        // shorter device buffer, a clock that runs fast): there the engine looks again after a period
        // or two, however deep the ring is.
        const uint64_t written = server_->outputWriteCount_.load();
        const uint64_t depth = server_->outputDepth();
        if (idle && written != st.idleDeadlineMovedAtWrite && depth > static_cast<uint64_t>(st.target)) {
            const uint64_t lead = silentOutput ? depth - static_cast<uint64_t>(st.target) : 1;
            st.deadlineNs += st.periodNs * static_cast<int64_t>(lead);
            st.idleDeadlineMovedAtWrite = written;
        }
        const int64_t d = st.deadlineNs - NowNs();
        if (!st.noSleep && !idle) {
            if (d > 5000000) {
                SleepNs(d - 2000000);
            } else if (d > 2000000) {
                SleepNs(d - 1000000);
            }
        }
        // Yield until the deadline or until the callback has taken the ring below the target. The
        // ring is looked at every sixteenth of a period (20 to 200 us): far inside the rendered lead,
        // and a few thousand wake-ups a second instead of a core spent spinning.
        const int64_t slice = std::clamp<int64_t>(st.periodNs / 16, 20000, 200000);
        UiCommandRing* commands = GetUiCommandRing();
        while (NowNs() < st.deadlineNs && server_->outputDepth() >= static_cast<uint64_t>(st.target) &&
               running_.load(std::memory_order_relaxed) && !parkRequest_.load(std::memory_order_relaxed)) {
            if (!idle) {
                YieldProcessorUntil(st.deadlineNs, slice);
                continue;
            }
            // Idle: one sleep to the deadline, cut short by a command, a park or a stop.
            if (commands != nullptr && commands->size_approx() > 0) break;
            WaitForUiCommandUntil(std::min<int64_t>(
                st.deadlineNs, NowNs() + (silentOutput ? kIdleWaitSliceOnSilentOutputNs : kIdleWaitSliceNs)));
        }
    }
}

void CoreThread::prefillOutputRingForTransportStart_(CycleState& st) {
    if (!server_->streamStarted_.load() || !server_->engineReady_.load()) return;
    const uint64_t b = static_cast<uint64_t>(server_->getFramesPerBuffer());
    if (b == 0) return;
    server_->silenceBlocksRemaining_.store(0);
    server_->rampBlocksRemaining_.store(0);
    const std::vector<Track*>& tracks = song_->get_audio_track_snapshot();
    const bool recording = AnyTrackRecording(tracks, true);
    const bool live = AudioServer::anyTrackNeedsLiveInput(tracks);
    const TransportStartPrefillPlan plan =
        PlanTransportStartPrefill(b, recording, live, pendingPluginLoadCount_.load() > 0);
    const int64_t now = NowNs();
    if (plan.live) {
        leadBoostUntilNs_ = std::max(leadBoostUntilNs_, now + int64_t{plan.boostMs} * 1000000);
        QV_LOG(2) << "[DIAG] LeadBoostArm reason=transport-start-live durationMs=" << plan.boostMs << " fpb=" << b
                  << " liveInput=" << (live ? 1 : 0) << " recording=" << (recording ? 1 : 0) << std::endl;
    } else {
        transportStartBoostUntilNs_ = std::max(transportStartBoostUntilNs_, now + int64_t{plan.boostMs} * 1000000);
        QV_LOG(2) << "[DIAG] LeadBoostArm reason=transport-start durationMs=" << plan.boostMs << " fpb=" << b
                  << std::endl;
    }
    int rendered = 0;
    while (server_->outputDepth() < static_cast<uint64_t>(plan.target) && rendered < plan.budget) {
        if (live && !recording && server_->inputDepth() == 0 && server_->outputDepth() > 0) break;
        const uint64_t before = server_->outputWriteCount_.load();
        server_->updateBuffers();
        ++rendered;
        if (server_->outputWriteCount_.load() != before) statBlocks_.fetch_add(1, std::memory_order_relaxed);
    }
    server_->silenceBlocksRemaining_.store(0);
    server_->rampBlocksRemaining_.store(0);
    const int guard = plan.target == 0 ? 3 : std::min(plan.target + 2, 31);
    server_->immediatePlayCount_.store(guard);
    prefillBlocks_ = rendered;
    prefillOutDepth_ = server_->outputDepth();
    prefillTarget_ = plan.target;
    prefillBudget_ = plan.budget;
    prefillGuard_ = guard;
    prefillLive_ = live;
    prefillRecording_ = recording;
    prefillDiagPending_ = true;
    (void)st;
}

void CoreThread::emitDiagnostics_(CycleState& st, int64_t now) {
    st.nextDiagNs = now + 500000000;
    // Device cycles the callback never ran for: their input was never captured and the output went on
    // a cycle later, which a listener or a take cannot tell from a fault of the program without this.
    const uint64_t lostCycles = server_->lostDeviceCycles_.load(std::memory_order_relaxed);
    if (lostCycles != st.reportLostCycles) {
        QV_LOG(1) << "[DIAG] DeviceCyclesLost total=" << lostCycles
                  << " new=" << (lostCycles - st.reportLostCycles)
                  << " statusFlagCallbacks=" << server_->statusFlagCallbacks_.load()
                  << " underflowsTotal=" << server_->underflowsTotal_.load() << std::endl;
        st.reportLostCycles = lostCycles;
    }
    if (!st.schedulingLogged) {
        st.schedulingLogged = true;
        QV_LOG(1) << "[DIAG] CoreThreadScheduling realtime=" << (scheduling_.realtime ? 1 : 0)
                  << " realtimePriority=" << scheduling_.realtimePriority
                  << " realtimeError=" << scheduling_.realtimeError << " policy=" << scheduling_.policy
                  << " nice=" << scheduling_.nice << " timer1ms=notApplicable powerThrottling=notApplicable"
                  << " denormalsOff=" << (scheduling_.denormalsOff ? 1 : 0)
                  << " foreground=" << (st.foreground ? 1 : 0) << std::endl;
    }
    if (st.foregroundChanged) {
        QV_LOG(2) << "[DIAG] ForegroundState from=" << (st.foregroundFrom ? 1 : 0) << " to=" << (st.foreground ? 1 : 0)
                  << std::endl;
        st.foregroundChanged = false;
    }
    if (st.maxGapUs >= 1) {
        QV_LOG(3) << "[DIAG] CoreThreadGapInterval maxGapUs=" << st.maxGapUs << " foreground=" << (st.gapForeground ? 1 : 0)
                  << " engineActive=1 inDepthAtResume=" << st.gapInDepth << " outDepthAtResume=" << st.gapOutDepth
                  << " outUFAtResume=" << st.gapUnderflows << std::endl;
        st.maxGapUs = 0;
    }
    if (st.underflowSeen) {
        QV_LOG(1) << "[DIAG] CallbackOutputUnderflow seq=" << st.underflowSeq << " delta=" << st.underflowDelta
                  << " observedAgeUs=-1 coreGapUsAtObserve=" << st.underflowGapUs
                  << " foreground=" << (st.foreground ? 1 : 0)
                  << " readCounter=" << server_->lastUnderflowReadCount_.load()
                  << " writeCounter=" << server_->lastUnderflowWriteCount_.load()
                  << " inputDepth=" << server_->lastUnderflowInputDepth_.load()
                  << " totalSamples=" << server_->lastUnderflowFramesPlayed_.load()
                  << " statusFlags=" << server_->lastUnderflowStatusFlags_.load()
                  << " outDepthAtObserve=" << st.underflowOutDepth
                  << " outUFAtObserve=" << server_->underflowCount_.load() << std::endl;
        st.underflowSeen = false;
    }
    if (now - st.nextRingReportNs > 0) {
        st.nextRingReportNs = now + 1000000000;
        const uint64_t in = server_->inputDepth(), out = server_->outputDepth();
        const uint64_t inUf = server_->inputUnderrunCount_.load(), inOf = server_->inputOverflowCount_.load();
        const uint64_t outUf = server_->underflowCount_.load(), outOf = server_->outputFullCount_.load();
        const uint32_t late = server_->engineLateEvents_.exchange(0);
        const uint32_t under = server_->underflowEvents_.exchange(0);
        const uint32_t over = server_->overflowEvents_.exchange(0);
        const bool recording = AnyTrackRecording(song_->get_audio_track_snapshot(), true);
        if (recording || in != st.reportIn || out != st.reportOut || inUf != st.reportInUf || inOf != st.reportInOf ||
            outUf != st.reportOutUf || outOf != st.reportOutOf) {
            QV_LOG(3) << "AUDIO RING inDepth=" << in << "/32 outDepth=" << out << "/32 inUF=" << inUf
                      << " inOF=" << inOf << " outUF=" << outUf << " outOF=" << outOf << (recording ? " [REC]" : "")
                      << std::endl;
        }
        if (late > 0) QV_LOG(1) << "[DIAG] ENGINE_LATE count=" << late << std::endl;
        if (under > 0 || over > 0)
            QV_LOG(1) << "[DIAG] XRUN underrun=" << under << " overrun=" << over << " inDepth=" << in
                      << " outDepth=" << out << std::endl;
        st.reportIn = in;
        st.reportOut = out;
        st.reportInUf = inUf;
        st.reportInOf = inOf;
        st.reportOutUf = outUf;
        st.reportOutOf = outOf;
    }
    if (st.latenessUs > 250) {
        QV_LOG(2) << "[DIAG] ENGINE_LATE_US overByUs=" << st.latenessUs << std::endl;
        server_->engineLateEvents_.fetch_add(1);
    }
    if (st.renderCalls > 0) {
        const BlockRenderBreakdown& b = server_->breakdown_;
        QV_LOG(3) << "[DIAG] UpdateBuffersInterval calls=" << st.renderCalls << " maxUs=" << st.renderMaxUs
                  << " source=" << (st.renderMaxSource == 1 ? "fill" : st.renderMaxSource == 2 ? "scheduler" : "unknown")
                  << " inDepth=" << st.renderInBefore << "->" << st.renderInAfter << " outDepth=" << st.renderOutBefore
                  << "->" << st.renderOutAfter << " outUF=" << st.renderUfBefore << "->" << st.renderUfAfter
                  << " breakdown=(clear=" << b.clearUs << " midi=" << b.midiUs << " tracks=" << b.tracksUs
                  << " layers=" << b.layersUs.load() << " plugins=" << b.pluginsUs.load()
                  << " record=" << b.recordUs.load() << " post=" << b.postUs.load() << " mix=" << b.mixUs
                  << " master=" << b.masterUs << ") culprit=(trackId=" << st.culpritTrackId
                  << " trackUs=" << st.culpritTrackUs << " masterPluginSlot=" << b.masterPluginSlot
                  << " masterPluginUs=" << b.masterPluginUs << ")" << std::endl;
        st.renderCalls = 0;
        st.renderMaxUs = -1;
        st.culpritTrackId = -1;
    }
}

// ---- Deferred work

void CoreThread::beginDeferredTransportStop_() {
    if (song_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(song_->timed_queue_mutex);
        stopJob_.actions.insert(stopJob_.actions.end(), song_->timed_queue.begin(), song_->timed_queue.end());
        song_->timed_queue.clear();
    }
    stopJob_.active = true;
    stopJob_.firstPass = true;
    stopJob_.nextTrack = 0;
    stopJob_.startNs = NowNs();
}

bool CoreThread::stepDeferredTransportStop_(bool renderedThisCycle, bool engineCall) {
    StopJob& job = stopJob_;
    job.finishedThisCycle = false;
    if (!job.active) return false;
    if (song_ == nullptr) {
        freeStopJobActions_();
        job = StopJob{};
        return false;
    }
    if (job.firstPass) {
        if (engineCall && !renderedThisCycle) return false;
        job.firstPass = false;
    }
    for (;;) {
        Track* track = nullptr;
        {
            std::lock_guard<std::recursive_mutex> lock(song_->song_mutex);
            while (job.nextTrack < song_->tracks.size()) {
                Track* candidate = song_->tracks[job.nextTrack++];
                if (candidate != nullptr && !candidate->is_record_monitor()) {
                    track = candidate;
                    break;
                }
            }
        }
        if (track != nullptr) {
            const int64_t start = NowNs();
            uint64_t seen = 0, reset = 0;
            track->reset_layers_playback(&seen, &reset);
            const int64_t us = (NowNs() - start) / 1000;
            ++job.tracksReset;
            job.layersVisited += seen;
            job.layersReset += reset;
            if (us > job.longestUs || job.longestTrackId < 0) {
                job.longestUs = us;
                job.longestTrackId = track->id;
            }
        } else if (!job.actions.empty()) {
            FreeTimedQueueAction(job.actions.back());
            job.actions.pop_back();
            ++job.actionsFreed;
        } else {
            break;
        }
        if (engineCall) {
            bool more = job.nextTrack < song_->tracks.size() || !job.actions.empty();
            if (more) return false;
            break;
        }
    }
    if (song_->metro != nullptr) song_->metro->rewind();
    job.doneTracks = job.tracksReset;
    job.doneVisited = job.layersVisited;
    job.doneReset = job.layersReset;
    job.doneActions = job.actionsFreed;
    job.doneLongestUs = job.longestUs;
    job.doneLongestTrackId = job.longestTrackId;
    job.doneDurationUs = (NowNs() - job.startNs) / 1000;
    job.doneOutDepth = server_ != nullptr ? server_->outputDepth() : 0;
    job.active = false;
    job.completionPending = true;
    job.finishedInEngineCall = engineCall;
    job.finishedThisCycle = true;
    job.nextTrack = 0;
    job.tracksReset = job.layersVisited = job.layersReset = job.actionsFreed = 0;
    job.longestUs = 0;
    job.longestTrackId = -1;
    return true;
}

bool CoreThread::publishDeferredTransportStopCompletion_(bool engineCall, bool rendered, uint64_t outDepth, int target) {
    StopJob& job = stopJob_;
    if (!job.completionPending) return false;
    if (engineCall) {
        if (job.finishedThisCycle && job.finishedInEngineCall) {
            job.finishedThisCycle = false;
            return false;
        }
        if (!rendered || outDepth < static_cast<uint64_t>(target)) return false;
    }
    if (song_ != nullptr) song_->publish_scene_state_();
    QV_LOG(2) << "[DIAG] TransportStopDeferred complete=1 resetTracks=" << job.doneTracks
              << " visitedLayers=" << job.doneVisited << " resetLayers=" << job.doneReset
              << " deletedQueues=" << job.doneActions << " worstTrackId=" << job.doneLongestTrackId
              << " worstTrackResetUs=" << job.doneLongestUs << " durationUs=" << job.doneDurationUs
              << " maintenanceCompleteOutDepth=" << job.doneOutDepth << " publishOutDepth=" << outDepth
              << " targetLead=" << target << std::endl;
    job = StopJob{};
    return true;
}

void CoreThread::resumeDeferredProjectRestoreAudio_() {
    if (!deferredProjectRestoreAudioResume_ || server_ == nullptr) return;
    const bool renders = preparedRestoreRendersPending_();
    if (pendingPluginLoadCount_.load() > 0 || renders) {
        // Project plug-ins still load or renders are still being made; a restore that never finishes
        // gives up after the timeout.
        if (restoreResumeSinceNs_ == 0) restoreResumeSinceNs_ = NowNs();
        if ((NowNs() - restoreResumeSinceNs_) / 1000000 < kRestoreResumeTimeoutMs) return;
        QV_LOG(1) << "[DIAG] DeferredProjectRestoreAudioResume timeout waitedMs=" << kRestoreResumeTimeoutMs
                  << " pendingPluginLoads=" << pendingPluginLoadCount_.load()
                  << " pendingRenders=" << (renders ? 1 : 0) << std::endl;
    }
    int rendered = 0;
    RestoreResumePlan plan;
    bool live = false;
    if (server_->streamStarted_.load()) {
        const std::vector<Track*>& tracks = song_->get_audio_track_snapshot();
        live = AnyTrackRecording(tracks, true) || AudioServer::anyTrackNeedsLiveInput(tracks);
        plan = PlanRestoreResume(static_cast<uint64_t>(server_->getFramesPerBuffer()), live);
        while (server_->outputDepth() < static_cast<uint64_t>(plan.target) && rendered < plan.budget) {
            server_->updateBuffers();
            ++rendered;
        }
        server_->inputGraceBlocks_.store(plan.inputGraceBlocks);
        server_->engineReady_.store(true);
        QV_LOG(2) << "[DIAG] DeferredProjectRestoreAudioResume prefillBlocks=" << rendered
                  << " outDepth=" << server_->outputDepth() << " targetLead=" << plan.target
                  << " attemptBudget=" << plan.budget << " liveInput=" << (live ? 1 : 0)
                  << " inputGraceBlocks=" << plan.inputGraceBlocks
                  << " preparedReady=" << preparedRestores_.size() << std::endl;
    }
    preparedRestores_.clear();
    deferredProjectRestoreAudioResume_ = false;
    restoreResumeSinceNs_ = 0;
}
