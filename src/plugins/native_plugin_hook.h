// The hook through which the slot holder creates built-in effects ("native:" ids). The built-in
// effects live above the plug-in hosting layer, so the program installs their creator once at
// start-up; until it does, every "native:" load is refused with a log line. Installed on the main
// thread before any slot exists; read on the UI thread when a slot creates a plug-in.
#pragma once

#include <memory>
#include <string>

#include "plugins/iplugin.h"

class PluginFactory;

// Makes the built-in effect named by `id` (for example L"native:reverb") for the holder `owner`, or
// answers an empty pointer when no built-in effect has that id. May throw; the holder catches.
using NativePluginCreator = std::shared_ptr<IPlugin> (*)(PluginFactory* owner, const std::wstring& id,
                                                          double sample_rate, int block_size);

// Installs the creator for the whole process; a second call replaces it, null uninstalls it.
void InstallNativePluginCreator(NativePluginCreator creator);
// The installed creator, or null while none is installed.
NativePluginCreator GetNativePluginCreator();
