// PluginFactory: the holder of one plug-in slot of a track or of the master bus. It owns the hosted
// IPlugin through a shared pointer that the core thread loads atomically once per block, so a plug-in
// replaced on the UI thread stays alive until the block that uses it has ended. The full holder
// (asynchronous creation, moves, deferred state apply, editor windows) grows inside this class.
#pragma once

#include <atomic>
#include <memory>

#include "plugins/iplugin.h"

class PluginFactory {
public:
    // An empty holder: no plug-in, bypass off, default kind NATIVE.
    PluginFactory() = default;
    // Cleans up the held plug-in (errors ignored); the last shared owner destroys it.
    ~PluginFactory();

    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;

    // Tracks pass no context object and their id; the master bus passes -2.
    void setOwnerTrack(void* context, int track_id);
    int owner_track_id() const { return owner_track_id_; }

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
    void setBypassed(bool bypassed) { bypassed_.store(bypassed, std::memory_order_relaxed); }
    // An instrument slot with this flag is processed even when the track's MIDI does not need it.
    bool keepRunning() const { return keep_running_.load(std::memory_order_relaxed); }
    void setKeepRunning(bool keep) { keep_running_.store(keep, std::memory_order_relaxed); }

    PluginType default_type() const { return default_type_; }

private:
    std::atomic<std::shared_ptr<IPlugin>> plugin_;
    std::atomic<bool> bypassed_{false};
    std::atomic<bool> keep_running_{false};
    PluginType default_type_ = PluginType::NATIVE;
    void* owner_context_ = nullptr;
    int owner_track_id_ = -1;
};
