// The IPlugin base: fields shared by every hosted instance. Any thread (construction on the UI
// thread).
#include "plugins/iplugin.h"

#include <cmath>

namespace {

uint64_t SampleRateFromDouble(double rate) {
    if (!std::isfinite(rate) || rate <= 0.0) return 0;
    return static_cast<uint64_t>(rate);
}

}  // namespace

const char* PluginTypeName(PluginType type) {
    switch (type) {
        case PluginType::VST2:
            return "VST2";
        case PluginType::VST3:
            return "VST3";
        case PluginType::NATIVE:
            return "NATIVE";
        default:
            return "NONE";
    }
}

IPlugin::IPlugin(PluginFactory* owner_holder, double sample_rate, int block_size)
    : owner(owner_holder), sampleRate(SampleRateFromDouble(sample_rate)), blockSize(block_size) {}

IPlugin::~IPlugin() = default;
