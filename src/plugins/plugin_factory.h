// PluginFactory: the holder of one plug-in slot of a track or of the master bus. It owns the hosted
// IPlugin through a shared pointer read with atomic loads by the core thread (once per block), the
// user-interface thread and the editor windows; every writer also holds the slot mutex. Creation
// always runs on the user-interface thread (other threads post it there) and reports its progress
// through a load status cell the core thread polls; a saved state file is applied the same way
// through a deferred snapshot cell. Posted tasks register with a dispatch state, so the destructor
// can wait for the ones already running and no task starts on a holder being destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "plugins/iplugin.h"

class Song;

struct PluginFactoryDispatchState {
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::condition_variable idle;
    int32_t activeTasks = 0;
};

// The scoped registration of one running posted task; inactive when the holder is closing.
class PluginFactoryDispatchGuard {
public:
    explicit PluginFactoryDispatchGuard(std::shared_ptr<PluginFactoryDispatchState> state);
    ~PluginFactoryDispatchGuard() { release(); }
    PluginFactoryDispatchGuard(const PluginFactoryDispatchGuard&) = delete;
    PluginFactoryDispatchGuard& operator=(const PluginFactoryDispatchGuard&) = delete;
    bool active() const { return active_; }
    void release();

private:
    std::shared_ptr<PluginFactoryDispatchState> state_;
    bool active_ = false;
};

// Load status values.
inline constexpr int32_t kPluginLoadIdle = 0;
inline constexpr int32_t kPluginLoadRequested = 1;
inline constexpr int32_t kPluginLoadPublished = 2;
inline constexpr int32_t kPluginLoadFailed = 3;
// Deferred snapshot status values.
inline constexpr int32_t kSnapshotIdle = 0;
inline constexpr int32_t kSnapshotScheduled = 1;
inline constexpr int32_t kSnapshotApplied = 2;
inline constexpr int32_t kSnapshotFailed = 3;

class PluginFactory {
public:
    PluginFactory();
    // Waits (2.5 s at most) for posted tasks already running, then unloads the plug-in.
    ~PluginFactory();

    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;

    // The master passes its song and -2; tracks pass null and their id.
    void setOwnerTrack(Song* song, int track_id);
    int owner_track_id() const { return owner_track_id_; }
    // The slot this holder fills (0..31; -1 when not known), for reports of its editor window.
    void setOwnerSlot(int slot) { owner_slot_ = slot; }
    int owner_slot() const { return owner_slot_; }
    Song* owner_song() const { return owner_song_; }

    // A copy of the held plug-in (atomic load), empty when none. The block routine keeps it for the
    // whole block.
    std::shared_ptr<IPlugin> getPlugin() const;
    bool hasPlugin() const;
    // Publishes `plugin` in the slot (the instance's owner becomes this holder) and returns the one it
    // replaces, which is not cleaned up: the caller decides whether it moves or is released.
    std::shared_ptr<IPlugin> exchangePlugin(std::shared_ptr<IPlugin> plugin);
    // Takes the plug-in out and cleans it up.
    void releasePlugin();

    bool isBypassed() const { return bypassed_.load(std::memory_order_relaxed); }
    // True when the value changed.
    bool setBypassed(bool bypassed) { return bypassed_.exchange(bypassed) != bypassed; }
    // An instrument slot with this flag is processed even when the track's MIDI does not need it.
    bool keepRunning() const { return keep_running_.load(std::memory_order_relaxed); }
    void setKeepRunning(bool keep) { keep_running_.store(keep, std::memory_order_relaxed); }

    PluginType default_type() const { return default_type_; }

    int32_t getLoadStatus() const;
    int32_t getDeferredSnapshotStatus() const;
    void resetLoadStatus();
    // Marks the current deferred cell abandoned (3) and installs a fresh one holding 0.
    void resetDeferredSnapshotStatus_();

    // Creates the plug-in on the user-interface thread (posting itself there from other threads);
    // the outcome is the load status and the slot's content. Sample rate and block size fall back to
    // 44100 and 64 when not positive.
    void createPlugin(PluginType type, const std::wstring& path, int sample_rate, int block_size, int slot);
    // Empties the slot and cleans the plug-in up on the user-interface thread.
    void removePlugin();
    // As removePlugin, at once on the calling thread and without touching the load status.
    void unloadPlugin();
    // Takes the plug-in out (nothing cleaned up) and lets a block that read it finish (3 ms).
    std::shared_ptr<IPlugin> takePlugin();
    void installPlugin(std::shared_ptr<IPlugin> plugin);
    // Schedules IPlugin::LoadChunk of the current plug-in with the file; false when nothing can run it.
    bool beginDeferredSnapshotApply(const std::string& snapshot_path);

    // Editor requests, forwarded to the editor manager (which posts window work to the
    // user-interface thread).
    void Show();
    void Hide();
    // Before the plug-in changes slot: its editor closes, its window stays for the slot.
    void closeEditorForMove();
    void destroyEditor();
    bool isEditorWindowOpen();
    void layoutEditor();
    void resizeEditor(int width, int height);
    // Set by the editor manager while it has a window registered for this holder.
    void setEditorWindowRegistered(bool registered) { editor_window_registered_.store(registered); }
    bool editorWindowRegistered() const { return editor_window_registered_.load(); }

private:
    void storePlugin_(std::shared_ptr<IPlugin> plugin);

    std::atomic<std::shared_ptr<IPlugin>> plugin_;
    std::atomic<bool> bypassed_{false};
    std::atomic<bool> keep_running_{false};
    std::atomic<bool> editor_window_registered_{false};
    PluginType default_type_ = PluginType::NATIVE;
    Song* owner_song_ = nullptr;
    int owner_track_id_ = -1;
    int owner_slot_ = -1;
    mutable std::mutex slot_mutex_;
    std::shared_ptr<PluginFactoryDispatchState> dispatch_state_;
    std::atomic<std::shared_ptr<std::atomic<int32_t>>> deferred_snapshot_status_;
    std::shared_ptr<std::atomic<int32_t>> load_status_;
};

// Hands the shared pointer of a plug-in that its owner still holds; empty otherwise.
std::shared_ptr<IPlugin> LockOwnedPlugin(IPlugin* plugin);
