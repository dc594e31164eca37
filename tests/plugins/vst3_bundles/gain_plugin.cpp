// "QV Test Gain": a stereo effect whose one parameter (id 0, normalized 0..1) sets a gain of twice
// its value, 0.5 by default; the gain is part of the component state. process runs on the host's
// core thread and allocates nothing.
#include "test_plugin_common.h"

namespace {

using namespace vst3;

class GainPlugin final : public qvtest::PluginBase {
public:
    GainPlugin() {
        value_.store(0.25f);
        controllerValue_ = 0.25;
    }

protected:
    int32_t audioInputs() override { return 1; }
    int32_t eventInputs() override { return 0; }
    double defaultValue() override { return 0.25; }
    void onEvent(const Event&) override {}
    void render(ProcessData& data) override {
        if (data.numOutputs < 1 || data.outputs == nullptr) return;
        const float gain = 2.0f * value_.load();
        AudioBusBuffers& out = data.outputs[0];
        const AudioBusBuffers* in = data.numInputs > 0 ? &data.inputs[0] : nullptr;
        for (int32_t c = 0; c < out.numChannels; ++c) {
            float* o = out.channelBuffers32[c];
            const float* i = in != nullptr && c < in->numChannels ? in->channelBuffers32[c] : nullptr;
            for (int32_t n = 0; n < data.numSamples; ++n) o[n] = i != nullptr ? i[n] * gain : 0.0f;
        }
    }
};

constexpr Iid kGainCid{0x51564741, 0x494E0001, 0x8A7E5EED, 0x00000001};

}  // namespace

QV_TEST_PLUGIN_ENTRY_POINTS(qvtest::Factory<GainPlugin>, kGainCid, "QV Test Gain", "Fx")
