// PluginFactory: one slot's plug-in holder. The slot contents are published atomically; the core
// thread reads them once per block.
#include "plugins/plugin_factory.h"

PluginFactory::~PluginFactory() { releasePlugin(); }

void PluginFactory::setOwnerTrack(void* context, int track_id) {
    owner_context_ = context;
    owner_track_id_ = track_id;
}

std::shared_ptr<IPlugin> PluginFactory::getPlugin() const { return plugin_.load(std::memory_order_acquire); }

bool PluginFactory::hasPlugin() const { return plugin_.load(std::memory_order_acquire) != nullptr; }

std::shared_ptr<IPlugin> PluginFactory::exchangePlugin(std::shared_ptr<IPlugin> plugin) {
    if (plugin) plugin->owner = this;
    return plugin_.exchange(std::move(plugin), std::memory_order_acq_rel);
}

void PluginFactory::releasePlugin() {
    std::shared_ptr<IPlugin> old = plugin_.exchange(nullptr, std::memory_order_acq_rel);
    if (!old) return;
    try {
        old->cleanup();
    } catch (...) {
        // A plug-in that fails to clean up is still released; nothing more can be done with it.
    }
}
