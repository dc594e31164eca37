// The process-wide creator of built-in effects. Written once at start-up, read on the UI thread.
#include "plugins/native_plugin_hook.h"

#include <atomic>

namespace {

std::atomic<NativePluginCreator> g_native_creator{nullptr};

}  // namespace

void InstallNativePluginCreator(NativePluginCreator creator) {
    g_native_creator.store(creator, std::memory_order_release);
}

NativePluginCreator GetNativePluginCreator() { return g_native_creator.load(std::memory_order_acquire); }
