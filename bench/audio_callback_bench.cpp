// Cost of one device callback per block: input capture into the input ring and playback of a ready
// output block, at 64 and 256 frames for 2 and 16 channels. Each iteration also does the renderer's
// two ring steps (publish one output block, take the input), a few atomic operations, so the rings
// stay in their steady state.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/audio_callback.h"
#include "audio/audio_server.h"

namespace {

void BM_AudioCallback(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    AudioServer server;
    server.init(48000, frames, channels, channels);
    server.setChannelMaps({}, {}, {}, {});
    server.markEngineReady();
    std::vector<float> input(static_cast<size_t>(frames * channels), 0.25f);
    std::vector<float> output(static_cast<size_t>(frames * channels), 0.0f);
    AudioCallbackContext context{&server, channels, channels};
    for (int i = 0; i < 8; ++i) server.publishOutputSlot(server.acquireOutputSlot());

    for (auto _ : state) {
        server.publishOutputSlot(server.acquireOutputSlot());
        PaAudioCallback(input.data(), output.data(), static_cast<unsigned long>(frames), nullptr, 0,
                        &context);
        server.acquireInputBlock(true);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.counters["underflows"] = static_cast<double>(server.counters().underflowsTotal);
}

}  // namespace

BENCHMARK(BM_AudioCallback)->ArgNames({"frames", "channels"})->ArgsProduct({{64, 256}, {2, 16}});
