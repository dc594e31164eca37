// The built-in silent output "None (no audio device)": a thread that runs the device callback once per
// block period, paced by the steady clock, into a buffer nobody hears. It lets the engine render, the
// transport run and the page work headless. Started and stopped under the server's stream mutex.
//
// While the engine stands still the core thread renders several blocks per wake-up on this output, and
// this thread then takes up to as many per wake-up: a wake-up costs more processor time than the block
// it plays, and a block nobody hears may as well be taken a few periods early. Blocks after the first
// are taken only when already rendered and never the last one in the ring, which is kept for the next
// wake-up in case the core thread wakes late; as soon as the engine moves again it takes one block per
// period. Once the engine rests (it stands still and has rendered only silence for a while, see
// foundation/engine_rest.h), this thread plays what was rendered and then sleeps until the engine
// moves again: it does not wake at all while the session rests.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/audio_callback.h"
#include "audio/audio_server.h"
#include "audio/audio_stream.h"
#include "foundation/engine_rest.h"
#include "foundation/ui_bus.h"

namespace {

class SilentOutputStream final : public AudioStreamBackend {
public:
    SilentOutputStream(double sampleRate, uint32_t framesPerBuffer, int32_t outputChannels,
                       AudioCallbackContext* context)
        : frames_(framesPerBuffer),
          period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(framesPerBuffer) / sampleRate))),
          latency_(static_cast<double>(framesPerBuffer) / sampleRate),
          context_(context),
          buffer_(static_cast<size_t>(framesPerBuffer) * static_cast<size_t>(outputChannels), 0.0f) {}

    ~SilentOutputStream() override { stop(); }

    int start() override {
        if (running_.exchange(true)) return 0;
        thread_ = std::thread([this] {
            // Named so that a per-thread account of the process tells it apart.
            pthread_setname_np(pthread_self(), "qv-silent-out");
            run_();
        });
        return 0;
    }
    int stop() override {
        running_.store(false);
        WakeEngineRestWaiter();
        if (thread_.joinable()) thread_.join();
        return 0;
    }
    int abort() override { return stop(); }
    int close() override { return stop(); }
    bool isActive() const override { return running_.load(); }
    bool isStopped() const override { return !running_.load(); }
    double outputLatency() const override { return latency_; }

private:
    void run_() {
        auto next = std::chrono::steady_clock::now();
        while (running_.load()) {
            if (restingWithNothingToPlay_()) {
                // The engine renders nothing while it rests: the wait ends when it moves again (it
                // renders before it wakes this thread) or the stream stops. The timeout only bounds
                // a wait whose wake-up was lost; the output then looks again.
                WaitWhileEngineResting(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (std::chrono::steady_clock::now() + kRestLookAgain).time_since_epoch())
                        .count());
                next = std::chrono::steady_clock::now();
                continue;
            }
            PaAudioCallback(nullptr, buffer_.data(), frames_, nullptr, 0, context_);
            next += period_;
            for (int taken = 1; taken < kMostIdleBlocksPerWake && nextIdleBlockReady_(); ++taken) {
                PaAudioCallback(nullptr, buffer_.data(), frames_, nullptr, 0, context_);
                next += period_;
            }
            const auto now = std::chrono::steady_clock::now();
            // After a long stall start counting again from now rather than firing a burst of blocks.
            if (now - next > 4 * period_) next = now;
            std::this_thread::sleep_until(next);
        }
    }

    static constexpr int kMostIdleBlocksPerWake = 4;
    static constexpr std::chrono::seconds kRestLookAgain{2};

    bool restingWithNothingToPlay_() const {
        AudioServer* server = context_ != nullptr ? context_->server : nullptr;
        return server != nullptr && IsEngineResting() && server->outputDepth() == 0;
    }

    bool nextIdleBlockReady_() const {
        AudioServer* server = context_ != nullptr ? context_->server : nullptr;
        return server != nullptr && IsUiEngineIdle() && server->outputDepth() > 1;
    }

    const uint32_t frames_;
    const std::chrono::steady_clock::duration period_;
    const double latency_;
    AudioCallbackContext* context_;
    std::vector<float> buffer_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<AudioStreamBackend> OpenSilentOutputStream(double sampleRate, uint32_t framesPerBuffer,
                                                           int32_t outputChannels,
                                                           AudioCallbackContext* context) {
    return std::make_unique<SilentOutputStream>(sampleRate, framesPerBuffer, outputChannels, context);
}
