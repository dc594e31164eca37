// TrackSession: the session as its tracks, cells, layers, take captures and metronome see it — the
// state they read and the calls they make of the Song that owns them. The Song is the one
// implementation; the tracks hold a `TrackSession*` so they never include the Song.
// Threads: as the Song's (see song/song.h): the recursive `song_mutex` guards the track list and the
// clip pool; the renderer reads the tracks through the lock-free double-buffered snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AudioClip;
class IAudioConfig;
class ISessionEngine;
class Layer;
class Master;
class Metro;
class MidiServer;
class Track;
struct TimedQueueAction;

class TrackSession {
public:
    // The engine renders this session and must outlive it.
    explicit TrackSession(ISessionEngine& engine) : engine_(engine) {}
    virtual ~TrackSession() = default;

    TrackSession(const TrackSession&) = delete;
    TrackSession& operator=(const TrackSession&) = delete;

    // The engine the session and its tracks, cells, layers and metronome call.
    ISessionEngine& engine() const { return engine_; }

    // The renderer's view of the track list; no lock. Valid until the second rebuild after the read,
    // which is why rebuilds and renders both run on the core thread.
    const std::vector<Track*>& get_audio_track_snapshot() const {
        return track_snapshot[track_snapshot_index.load(std::memory_order_acquire) & 1u];
    }

    void set_transport_run_state(uint8_t state) {
        transport_run_state.store(state, std::memory_order_release);
    }
    float get_global_midi_swing_ratio() const { return GlobalMidiSwingRatio; }
    int32_t get_global_midi_swing_resolution() const { return GlobalMidiSwingResolution; }

    virtual void mark_modified() = 0;
    virtual double get_bpm() const = 0;
    // Lock held by the caller or taken here.
    virtual Track* find_track(int32_t track_id) = 0;
    // First non-null clip with the id, or null; no lock (core thread, or the caller holds the lock).
    virtual AudioClip* find_audio_clip(int32_t clip_id) const = 0;
    virtual AudioClip* create_audio_clip(int32_t channels, int32_t clip_id) = 0;
    // Reads the file into a new pool clip; null when it cannot be read.
    virtual AudioClip* import_AudioClip(const std::string& path, int32_t clip_id) = 0;
    virtual bool check_if_is_master(Layer* layer, bool external, int32_t policy) = 0;
    // Appends under the queue mutex (the queue owns the action from then on).
    virtual void append_timed_action_(TimedQueueAction* action) = 0;
    // Removes and frees the queued actions of the track whose kind bit (1 << kind) is in the mask and,
    // with a scene of 0 or more, whose scene matches; the rest keep their order.
    virtual void withdraw_timed_actions_(int32_t track_id, uint32_t kind_mask, int32_t scene_id) = 0;
    // The bar handler: timed actions and the scene chain. Core thread, inside the block renderer.
    virtual void on_bar_boundary() = 0;
    // The session the engine renders now (null when none), held while the caller reads it.
    virtual std::shared_ptr<TrackSession> rendered_session() const = 0;

    std::atomic<uint8_t> transport_run_state{0};  // 0 stopped, 1 playing, 2 paused
    bool global_time_stretch = false;
    // A track put on PFL is muted while it stays there (read through the track's session).
    bool pflMutesTrack = false;
    std::atomic<bool> transport_running{false};

    // Counted up by every stop of the transport.
    std::atomic<uint64_t> transportEpoch{1};

    mutable std::recursive_mutex song_mutex;

    std::array<std::vector<Track*>, 2> track_snapshot;
    std::atomic<uint8_t> track_snapshot_index{0};
    IAudioConfig* audio_config = nullptr;     // not owned
    std::vector<AudioClip*> audio_clip_pool;  // owned
    std::vector<Track*> tracks;               // owned, in display order
    // Some track's cell handed out a layer slot built ahead: the core thread builds the next ones
    // between blocks (Track::top_up_layer_slots). Set by hand-outs, taken by the core thread.
    std::atomic<bool> layer_slots_wanted{false};

    // Engine objects, created by the Song's constructor and deleted by its destructor.
    Master* master = nullptr;
    MidiServer* midi_server = nullptr;
    Metro* metro = nullptr;

    uint64_t projectSessionGeneration = 0;
    int32_t master_clip_id = -1;  // the clip that fixed the session tempo

    // Scene-chain flags (the rest of the chain state is the Song's).
    bool sceneChainEnabled = false;
    bool sceneChainAutoEnabled = false;
    bool sceneChainPaused = false;
    int32_t sceneChainActiveStep = -1;

    float GlobalMidiSwingRatio = 0.5f;
    int32_t GlobalMidiSwingResolution = 1;

protected:
    ISessionEngine& engine_;
};

// The Song the user-interface runtime publishes, as its tracks see it: for tracks code that is handed
// a track id and no session. Null while none is published or before a Song installed the lookup.
// Any thread.
TrackSession* GetRuntimeTrackSession();
// Installed by every Song's constructor (always the same lookup).
void SetRuntimeTrackSessionLookup(TrackSession* (*lookup)());
