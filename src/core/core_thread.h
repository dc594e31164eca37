// CoreThread: the engine's own thread and the state it carries between cycles. The thread drains the
// command ring in batches, executes each command against the Song, publishes transport, track and
// scene state, renders audio blocks ahead into the output ring, runs deferred work and paces itself
// to the block period.
// Threads: the lifecycle operations run on the user-interface thread (start-up, save barrier, close,
// shut-down) or a save writer; everything else runs on the core thread itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/audio_config.h"
#include "core/audio_setup_commands.h"
#include "core/plugin_slot_commands.h"

class AudioServer;
class Layer;
namespace quillvar::warp {
class LayerWarpRenderPublication;
class LayerWarpRenderWorker;
}  // namespace quillvar::warp
class MidiServer;
class Song;
class UiCommand;
struct TimedQueueAction;

// The command context and session history of the core thread's cycle; defined and managed by the
// command branches (launch_command_branches.cpp).
struct CoreCommandState;
struct CoreCommandStateDeleter {
    void operator()(CoreCommandState* state) const;
};

// Lateness of the render deadline per engine cycle, counted in buckets (upper bounds in microseconds;
// the last bucket is open), plus the core thread's own CPU time. Read by the soak benchmark.
inline constexpr int kLatenessBuckets = 8;
inline constexpr int64_t kLatenessBucketUs[kLatenessBuckets - 1] = {0, 100, 250, 500, 1000, 2000, 5000};
struct CoreCycleStats {
    uint64_t cycles = 0;
    uint64_t engineCycles = 0;
    uint64_t blocksRendered = 0;
    uint64_t commandsTaken = 0;
    uint64_t commandsExecuted = 0;
    int64_t threadCpuNs = 0;
    // Time spent inside the block renderer by the cycle's timed renders, and the longest one.
    int64_t renderNs = 0;
    int64_t maxRenderUs = 0;
    int64_t maxLatenessUs = 0;
    uint64_t lateness[kLatenessBuckets] = {};
    // Times a settled tempo change requeued the warp renders of the stretched layers.
    uint64_t tempoRequeues = 0;
    // Retired tracks freed between blocks.
    uint64_t tracksPurged = 0;
};

// A layer edit waiting until the playing layer carries it: answered once the layer's published
// playback state shows the edit's change count in the current transport epoch.
struct LayerPlaybackPhaseAck {
    std::string requestId;
    std::string op;
    std::string param;
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerId = -1;
    uint64_t phaseRevision = 0;
    uint64_t transportEpoch = 0;
    // A range edit that kept another region than the one asked for (the cell's layers, published with
    // the answer, show the region kept).
    bool rangeCorrected = false;
};

// A render a project restore waits for before the audio resumes: the layer (by track, scene and slot
// position), the generation submitted for it and the publication it was submitted to.
struct PreparedProjectRestore {
    int32_t trackId = -1;
    int32_t sceneIndex = -1;
    int32_t layerIndex = -1;
    uint64_t generation = 0;
    std::shared_ptr<quillvar::warp::LayerWarpRenderPublication> publication;
};

// Whether a layer plays offline-rendered material: warp, time-stretch (its own or song-wide) or tune.
bool LayerWantsOfflineRender(const Layer& layer);

// The scheduling the thread obtained for itself, logged once in the first diagnostics window.
struct CoreThreadScheduling {
    bool realtime = false;  // SCHED_FIFO granted
    int realtimePriority = 0;
    int realtimeError = 0;
    int policy = 0;
    int nice = 0;
    bool denormalsOff = false;
};

class CoreThread {
public:
    CoreThread(Song* song, IAudioConfig* audioConfig, MidiServer* midiServer, AudioServer* server = nullptr);
    ~CoreThread();
    CoreThread(const CoreThread&) = delete;
    CoreThread& operator=(const CoreThread&) = delete;

    // Starts the thread unless it already runs; keeps all deferred work. A thread that already ended
    // on its own (shut-down seen, requestStop) is joined first. Throws std::system_error when no
    // thread can be created (the deferred work is kept).
    void resumePreservingDeferredState();
    // Ends and joins the thread, keeping deferred work; returns whether it was running.
    bool suspendPreservingDeferredState();
    // The loop ends after its current cycle.
    void requestStop();
    // Ends and joins the thread, then clears the deferred work.
    void stop();
    void joinAndClearDeferred();
    // Project-save barrier on the user-interface thread: true once the thread sits parked between
    // cycles (or none runs); false after 2 s without that, the request withdrawn.
    bool requestPark();
    void releasePark();

    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    bool isParked() const { return parked_.load(std::memory_order_acquire); }
    bool hasThread() const { return thread_.joinable(); }

    // Deferred publications (core thread).
    void markTrackStateDirty_(int32_t trackId);
    void markSceneLayersDirty_(int32_t trackId, int32_t sceneIndex);
    void publishTrackStateNow_(int32_t trackId);
    void publishEngineSnapshot_(Song* song);
    void publishAudioStatus_();
    // The transport stop (kind 1) hands the Song's timed actions to a job that resets the tracks'
    // layers one track per engine cycle.
    void beginDeferredTransportStop_();
    bool deferredTransportStopBusy_() const { return stopJob_.active || stopJob_.completionPending; }
    // The play command asks for the output ring to be primed at the next cycle.
    void requestTransportStartPrefill_() { prefillRequested_ = true; }
    // Armed by a project load: the audio resumes once the project's renders are published.
    void armDeferredProjectRestoreAudioResume_() { deferredProjectRestoreAudioResume_ = true; }
    void clearPendingUiSnapshotDirtyForStructureChange_(const char* reason);
    // Queues the acknowledgement of a layer edit made with a request id (none for an empty id, a null
    // layer or no Song); a null op is "layer:setParam", a null param empty.
    void queueLayerPlaybackPhaseAck_(const std::string& requestId, const char* op, const char* param,
                                     int32_t trackId, int32_t sceneIndex, int32_t layerId, Layer* layer);
    // The same for a range edit, saying whether the region kept is another than the one asked for.
    void queueLayerRangeAck_(const std::string& requestId, int32_t trackId, int32_t sceneIndex,
                             int32_t layerId, Layer* layer, bool corrected);
    size_t pendingLayerPlaybackPhaseAcks() const { return pendingAcks_.size(); }
    // Whether the cell's layers may be published now: every audible layer's published state carries
    // its current change count in the current transport epoch.
    bool isSceneLayersPublishReady_(int32_t trackId, int32_t sceneIndex);
    // A new offline render for a warped, stretched or retuned layer; the submitted generation, 0 when
    // nothing was submitted.
    uint64_t scheduleLayerWarpRender_(Layer* layer);
    // The warp render worker this object owns (never null while the object lives).
    quillvar::warp::LayerWarpRenderWorker* warpWorker() const;
    size_t preparedProjectRestores() const { return preparedRestores_.size(); }
    // The tempo a command just applied, remembered with the time so the settling does not requeue it.
    void rememberAppliedTempo_(double bpm);

    Song* song() const { return song_; }
    AudioServer* audioServer() const { return server_; }
    MidiServer* midiServer() const { return midiServer_; }
    // The staged and applied audio/MIDI configuration of the setup commands (core thread).
    AudioSetupState& audioSetup_() { return audioSetup_state_; }
    // The cycle's command state: created when the cycle starts (or on first use by a branch run
    // outside a cycle), its history discarded when the cycle ends. Core thread, or any thread while no
    // cycle runs.
    std::unique_ptr<CoreCommandState, CoreCommandStateDeleter>& commandStateSlot_() { return commandState_; }
    // Whether a session history exists for this thread's Song (readable from any thread).
    bool hasSessionHistory() const { return hasSessionHistory_.load(std::memory_order_acquire); }
    void setHasSessionHistory_(bool has) { hasSessionHistory_.store(has, std::memory_order_release); }
    // Plug-in loads and state restores still queued (readable from any thread).
    int32_t pendingPluginLoadCount() const { return pendingPluginLoadCount_.load(std::memory_order_acquire); }
    // The pending plug-in loads (core thread) and the count other threads read.
    PluginLoadQueue& pluginLoads_() { return pluginLoads_state_; }
    void setPendingPluginLoadCount_(int32_t count) { pendingPluginLoadCount_.store(count, std::memory_order_release); }
    CoreCycleStats stats() const;
    CoreThreadScheduling scheduling() const { return scheduling_; }
    size_t pendingTrackStates() const { return pendingTrackStates_.size(); }
    size_t pendingSceneLayers() const { return pendingSceneLayers_.size(); }

    // How long the restore wait keeps the audio paused for renders that never publish.
    static constexpr int64_t kRestoreResumeTimeoutMs = 10000;

private:
    friend class CoreThreadTestPeer;
    struct CycleState;

    void loop_();
    void setUpThread_();
    void tearDownThread_();
    void topUpLayerSlots_();
    void clearDeferredState_();
    void runCycle_(CycleState& st);
    void publishTransport_(CycleState& st, int64_t nowNs);
    void executeBatch_(CycleState& st);
    void publishPending_(CycleState& st);
    void engineStep_(CycleState& st, int64_t nowNs);
    void checkTempoSettled_(int64_t nowNs);
    void maintenanceScan_(CycleState& st, int64_t nowNs);
    void processPendingLayerPlaybackPhaseAcks_();
    int renderTimed_(CycleState& st, int source);
    void prefillOutputRingForTransportStart_(CycleState& st);
    void emitDiagnostics_(CycleState& st, int64_t nowNs);
    bool stepDeferredTransportStop_(bool renderedThisCycle, bool engineCall);
    bool publishDeferredTransportStopCompletion_(bool engineCall, bool rendered, uint64_t outDepth, int target);
    void resumeDeferredProjectRestoreAudio_();
    // Submits the renders of a restored project's warped, stretched and retuned layers and remembers
    // them for the audio resume; true while one of them may still publish.
    void prepareProjectRestoreRenders_();
    bool preparedRestoreRendersPending_();
    bool engineActive_() const;
    void freeStopJobActions_();

    Song* song_;
    IAudioConfig* audioConfig_;
    MidiServer* midiServer_;
    AudioServer* server_;
    AudioSetupState audioSetup_state_;

    // Deferred work.
    std::vector<int32_t> pendingTrackStates_;
    std::vector<uint64_t> pendingSceneLayers_;
    bool deferredProjectRestoreAudioResume_ = false;
    std::vector<PreparedProjectRestore> preparedRestores_;
    std::unique_ptr<quillvar::warp::LayerWarpRenderWorker> warpWorker_;
    int64_t restoreResumeSinceNs_ = 0;
    int64_t transportStartBoostUntilNs_ = 0;
    int64_t leadBoostUntilNs_ = 0;
    bool prefillRequested_ = false;
    bool prefillDiagPending_ = false;
    int prefillBlocks_ = 0;
    uint64_t prefillOutDepth_ = 0;
    int prefillTarget_ = 0;
    int prefillBudget_ = 0;
    int prefillGuard_ = 0;
    bool prefillLive_ = false;
    bool prefillRecording_ = false;
    std::atomic<int32_t> pendingPluginLoadCount_{0};
    PluginLoadQueue pluginLoads_state_;
    std::vector<LayerPlaybackPhaseAck> pendingAcks_;

    // Tempo settling: the last tempo seen, the last one the warp renders were requeued for (-1 none),
    // and when the tempo last changed (steady clock).
    double lastSeenTempo_ = -1.0;
    double lastAppliedTempo_ = -1.0;
    int64_t lastTempoChangeNs_ = 0;

    struct StopJob {
        bool active = false;
        bool firstPass = false;
        size_t nextTrack = 0;
        uint64_t tracksReset = 0;
        uint64_t layersVisited = 0;
        uint64_t layersReset = 0;
        uint64_t actionsFreed = 0;
        int64_t longestUs = 0;
        int32_t longestTrackId = -1;
        int64_t startNs = 0;
        std::vector<TimedQueueAction*> actions;
        bool completionPending = false;
        bool finishedInEngineCall = false;
        bool finishedThisCycle = false;
        uint64_t doneTracks = 0, doneVisited = 0, doneReset = 0, doneActions = 0;
        int64_t doneLongestUs = 0, doneDurationUs = 0;
        int32_t doneLongestTrackId = -1;
        uint64_t doneOutDepth = 0;
    } stopJob_;

    // Thread control.
    std::atomic<bool> running_{false};
    std::atomic<bool> parkRequest_{false};
    std::atomic<bool> parked_{false};
    std::thread thread_;
    CoreThreadScheduling scheduling_;
    std::atomic<bool> hasSessionHistory_{false};
    std::unique_ptr<CoreCommandState, CoreCommandStateDeleter> commandState_;

    // Statistics (written by the core thread, read by anyone).
    std::atomic<uint64_t> statCycles_{0};
    std::atomic<uint64_t> statEngineCycles_{0};
    std::atomic<uint64_t> statBlocks_{0};
    std::atomic<uint64_t> statTaken_{0};
    std::atomic<uint64_t> statExecuted_{0};
    // The thread's processor time: read from its clock by stats() while the loop runs (a system call
    // per cycle of the loop would cost more than an idle cycle's work), kept in statCpuNs_ when it ends.
    std::atomic<int64_t> statCpuNs_{0};
    std::atomic<int64_t> cpuAtStartNs_{0};
    std::atomic<int> cpuClock_{0};
    std::atomic<bool> cpuClockLive_{false};
    std::atomic<int64_t> statRenderNs_{0};
    std::atomic<int64_t> statMaxRenderUs_{0};
    std::atomic<int64_t> statMaxLateUs_{0};
    std::atomic<uint64_t> statLateness_[kLatenessBuckets] = {};
    std::atomic<uint64_t> statTempoRequeues_{0};
    std::atomic<uint64_t> statTracksPurged_{0};
};

// Plug-in loads and restores the current core thread still has queued (0 without one). The session
// requests' pending-restore probe (SetPendingPluginRestoreProbe) is wired to this by the application
// shell, which links both sides.
int32_t CorePendingPluginRestoreCount();

// Whether a page view is in front (the foreground state of the diagnostics); false until the
// application installs a probe.
void SetCoreForegroundProbe(bool (*probe)());
