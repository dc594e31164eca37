// A VST 3 module that misbehaves as soon as its factory is asked for: built twice, once crashing
// (QV_FAULT_CRASH) and once never returning (QV_FAULT_HANG). The plug-in scan must report and skip
// both without the program going down or stopping; nothing else may ever load them.
#include <unistd.h>

#include <csignal>

#include "plugins/vst3_abi.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT bool ModuleEntry(void*) { return true; }
QV_EXPORT bool ModuleExit() { return true; }
QV_EXPORT vst3::IPluginFactory* GetPluginFactory() {
#if defined(QV_FAULT_CRASH)
    std::raise(SIGSEGV);
#elif defined(QV_FAULT_HANG)
    for (;;) pause();
#endif
    return nullptr;
}
