// Plays the block renderer's part for the stream tests: a thread that keeps the output ring of a
// running server filled to a target depth, polling every millisecond.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/audio_server.h"

class RingFeeder {
public:
    RingFeeder(AudioServer& server, uint64_t targetDepth) : server_(server), target_(targetDepth) {
        thread_ = std::thread([this] { run_(); });
    }
    ~RingFeeder() { stop(); }

    void stop() {
        running_.store(false);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t blocksRendered() const { return rendered_.load(); }

private:
    void run_() {
        while (running_.load()) {
            while (server_.outputDepth() < target_) {
                const int32_t slot = server_.acquireOutputSlot();
                if (slot < 0) break;
                float** block = server_.outputBlockAt(slot);
                for (int ch = 0; ch < server_.getNumOutputChannels(); ++ch) {
                    for (int i = 0; i < server_.getFramesPerBuffer(); ++i) block[ch][i] = 0.125f;
                }
                server_.publishOutputSlot(slot);
                rendered_.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    AudioServer& server_;
    const uint64_t target_;
    std::atomic<bool> running_{true};
    std::atomic<uint64_t> rendered_{0};
    std::thread thread_;
};

// Runs the started stream of `server` for about `seconds` with the ring kept fed and returns the
// device callbacks counted meanwhile and the callbacks the elapsed time allows at the block period.
struct StreamRunResult {
    double callbacks = 0.0;
    double expected = 0.0;
    uint64_t underflows = 0;
};

inline StreamRunResult RunFedStream(AudioServer& server, double seconds) {
    RingFeeder feeder(server, 16);
    const double frames = server.getFramesPerBuffer();
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t f0 = server.counters().framesPlayed;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t f1 = server.counters().framesPlayed;
    const auto t1 = std::chrono::steady_clock::now();
    feeder.stop();
    StreamRunResult r;
    r.callbacks = static_cast<double>(f1 - f0) / frames;
    r.expected = std::chrono::duration<double>(t1 - t0).count() * server.getSampleRate() / frames;
    r.underflows = server.counters().underflowsTotal;
    return r;
}
