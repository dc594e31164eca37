// The cost of hosting a VST 3 plug-in per block: the in-tree test gain plug-in run through the
// host's block processing (parameter ring, event and transport bookkeeping, the direct path over
// the caller's buffers) against its own process call made directly with a prepared ProcessData.
// Single thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugins/plugin_text.h"
#include "plugins/vst3_abi.h"
#include "plugins/vst3_host_objects.h"
#include "plugins/vst3_module.h"
#include "plugins/vst3_plugin.h"

namespace {

// Pushes the same constant stereo block through one plug-in by two routes, so the gap between the
// two results at equal block size is what the host adds per block. The first route lets Vst3Plugin
// do the loading and set-up; the second walks through the VST 3 life cycle by hand and then
// repeats a bare process call. Loading and set-up stay outside both timed loops.
const std::string kGain = std::string(QUILLVAR_TEST_VST3_DIR) + "/QvTestGain.vst3";

void BM_GainThroughHost(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    Vst3Plugin gain(nullptr, WideFromUtf8(kGain), {}, 44100, frames);
    std::vector<float> l(static_cast<size_t>(frames), 0.25f), r(static_cast<size_t>(frames), 0.25f);
    float* in[2] = {l.data(), r.data()};
    for (auto _ : state) {
        float** out = gain.processChunk(in, 2, 2, frames);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_GainDirect(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    std::string error;
    std::shared_ptr<Vst3Module> module = Vst3Module::Load(kGain, error);
    // The first class in the module is the one created below, so an empty class list ends the run
    // here as a failed load does.
    if (!module || module->classInfos().empty()) {
        state.SkipWithError(("no test bundle: " + error).c_str());
        return;
    }
    void* raw = nullptr;
    module->factory()->createInstance(module->classInfos().front().cid, vst3::kComponentIid.data(), &raw);
    auto* component = static_cast<vst3::IComponent*>(raw);
    component->initialize(vst3host::HostContext());
    void* proc_raw = nullptr;
    // The query hands out a second reference to the plug-in, which is why processor and component
    // are each released at the end.
    component->queryInterface(vst3::kAudioProcessorIid.data(), &proc_raw);
    auto* processor = static_cast<vst3::IAudioProcessor*>(proc_raw);
    // VST 3 wants the set-up while the component is inactive, so it comes before setActive. The
    // largest block announced is exactly the one processed.
    vst3::ProcessSetup setup{vst3::kRealtime, vst3::kSample32, frames, 44100.0};
    processor->setupProcessing(&setup);
    component->setActive(1);
    processor->setProcessing(1);
    std::vector<float> l(static_cast<size_t>(frames), 0.25f), r(static_cast<size_t>(frames), 0.25f);
    std::vector<float> ol(static_cast<size_t>(frames)), orr(static_cast<size_t>(frames));
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    // Two channels with silence flags of 0, so neither is marked silent.
    vst3::AudioBusBuffers in_bus{2, 0, in};
    vst3::AudioBusBuffers out_bus{2, 0, out};
    vst3::ProcessContext context{};
    // Filled once and reused for each call; fields not set below stay zeroed, so the loop carries
    // no preparation cost.
    vst3::ProcessData data{};
    data.numSamples = frames;
    data.numInputs = 1;
    data.numOutputs = 1;
    data.inputs = &in_bus;
    data.outputs = &out_bus;
    data.processContext = &context;
    for (auto _ : state) {
        processor->process(&data);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // Shutdown mirrors the start: stop processing, deactivate, terminate, and only then drop the
    // references.
    processor->setProcessing(0);
    component->setActive(0);
    component->terminate();
    processor->release();
    component->release();
}

BENCHMARK(BM_GainThroughHost)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK(BM_GainDirect)->Arg(64)->Arg(256)->Arg(1024);

}  // namespace
