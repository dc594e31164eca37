// The device callback: input capture into the input ring, playback of the output ring with the
// post-underflow silence and fade-in ramp and the project-save fades. Runs on the audio device's
// thread: no lock, no allocation, no I/O.
#include "audio/audio_callback.h"

#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/audio_server.h"
#include "foundation/engine_rest.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

// Denormal results flush to zero and denormal inputs read as zero, so a decaying signal never
// slows the callback down.
void FlushDenormalsToZero() {
#if defined(__SSE__) || defined(__x86_64__)
    // Bit 15 (0x8000) is flush-to-zero and bit 6 (0x0040) is denormals-are-zero. The control
    // register belongs to the thread, so it is set from inside the callback, and OR-ing keeps the
    // rounding mode and exception masks as they were.
    _mm_setcsr(_mm_getcsr() | 0x8040u);
#endif
}

// The count is in floats, not frames, so callers multiply by the channel count for interleaved
// buffers. A null buffer or a zero count does nothing.
void ZeroFloats(float* out, uint64_t count) {
    if (out != nullptr && count > 0) std::memset(out, 0, count * sizeof(float));
}

// The ring counters are running totals that are masked only here. The difference of two counters
// is therefore a number of blocks, with no special case where the slot index wraps.
int32_t RingIndex(uint64_t counter) { return static_cast<int32_t>(counter & kAudioRingMask); }

// 1.0e-4 of full scale is -80 dB; a period whose peak stays below it is not counted as audible.
constexpr float kAudibleSampleLevel = 1.0e-4f;
std::atomic<uint64_t> g_audibleOutputPeriods{0};
std::atomic<uint64_t> g_audibleInputPeriods{0};

// Decrements a counter that must not go below zero; returns the value it had.
template <typename T>
T DecrementToZero(std::atomic<T>& value) {
    // A failed exchange reloads `current`, so the zero test is repeated on the fresh value and a
    // concurrent change cannot push the counter below zero. A return of 1 tells the caller that it
    // took the last count.
    T current = value.load();
    while (current > 0 && !value.compare_exchange_weak(current, static_cast<T>(current - 1))) {
    }
    return current;
}

}  // namespace

// Unpacks the user data and passes the work to RunAudioCallback. Each path returns 0, which is
// paContinue, so the stream is never ended from here.
int PaAudioCallback(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData) {
    const auto* context = static_cast<const AudioCallbackContext*>(userData);
    if (context == nullptr) return 0;  // nothing says how wide the buffers are: leave them alone
    if (context->server == nullptr) {
        // Silence for every channel the stream was opened with, not an assumed stereo pair.
        ZeroFloats(
            static_cast<float*>(output),
            static_cast<uint64_t>(frameCount) * static_cast<uint64_t>(std::max(0, context->outputChannels)));
        return 0;
    }
    if (context->deviceFrameClock && timeInfo != nullptr) {
        // The device clock is in seconds and is turned into a frame position: 2.5 s at 48000 Hz
        // gives frame 120000. A rate of zero or a time that is not finite is skipped, since
        // rounding it would give a meaningless position.
        const double rate = context->server->getSampleRate();
        if (rate > 0.0 && std::isfinite(timeInfo->currentTime))
            context->server->noteDeviceFrameTime(std::llround(timeInfo->currentTime * rate), frameCount);
    }
    return RunAudioCallback(*context->server, static_cast<const float*>(input), static_cast<float*>(output),
                            frameCount, statusFlags, context->inputChannels, context->outputChannels);
}

uint64_t AudibleOutputPeriods() { return g_audibleOutputPeriods.load(std::memory_order_relaxed); }
uint64_t AudibleInputPeriods() { return g_audibleInputPeriods.load(std::memory_order_relaxed); }

// Runs on the audio device's thread: no locks, no allocation.
int RunAudioCallback(AudioServer& s, const float* input, float* output, unsigned long frameCount,
                     unsigned long statusFlags, int32_t streamInputChannels, int32_t streamOutputChannels) {
    // Raised before the pause flag is read and lowered as the last access on both return paths.
    // Both operations are sequentially consistent, so a thread that sets outputPaused_ the same
    // way and then reads zero here knows that later callbacks will take the paused path. A new
    // early return must lower it too.
    s.callbacksInFlight_.fetch_add(1);
    FlushDenormalsToZero();
    if (statusFlags != 0) {
        s.lastStatusFlags_.store(static_cast<uint32_t>(statusFlags), std::memory_order_relaxed);
        s.statusFlagCallbacks_.fetch_add(1, std::memory_order_relaxed);
    }
    s.inCallback_.store(true, std::memory_order_relaxed);

    // A negative channel count is clamped before the cast; cast directly, -1 would become a huge
    // unsigned number.
    const uint64_t streamIn = static_cast<uint64_t>(std::max(0, streamInputChannels));
    const uint64_t streamOut = static_cast<uint64_t>(std::max(0, streamOutputChannels));
    const uint64_t total = static_cast<uint64_t>(frameCount);
    // The ring's channel counts, never beyond what the blocks were allocated with.
    const uint64_t ringIn = std::min<uint64_t>(
        static_cast<uint64_t>(std::max<int64_t>(0, s.numInputChannels_.load(std::memory_order_relaxed))),
        s.allocatedInputChannels_.load(std::memory_order_relaxed));
    const uint64_t ringOut = std::min<uint64_t>(
        static_cast<uint64_t>(std::max<int64_t>(0, s.numOutputChannels_.load(std::memory_order_relaxed))),
        s.allocatedOutputChannels_.load(std::memory_order_relaxed));

    // While paused neither ring is touched and framesPlayed_ does not advance; only
    // pausedCallbacks_ shows that the device is still calling.
    if (s.outputPaused_.load()) {
        ZeroFloats(output, total * streamOut);
        s.pausedCallbacks_.fetch_add(1);
        s.inCallback_.store(false, std::memory_order_relaxed);
        s.callbacksInFlight_.fetch_sub(1);
        return 0;
    }

    // The block length is what the ring blocks hold; a longer device buffer plays one block and pads.
    const uint64_t blockSize = s.allocatedFrames_.load(std::memory_order_relaxed);
    // With blocks of 256 frames and a device buffer of 512, `frames` is 256 and the other 256
    // frames are filled with silence after the block is played.
    const uint64_t frames = (blockSize != 0 && blockSize < total) ? blockSize : total;

    // Discards one rendered block without playing it, so the ring keeps moving at the device's
    // pace during silence. An empty ring is left alone, which keeps the read counter from passing
    // the write counter.
    const auto consumeOneUnplayed = [&s]() {
        const uint64_t r = s.outputReadCount_.load(std::memory_order_relaxed);
        if (r < s.outputWriteCount_.load(std::memory_order_acquire)) {
            s.lastOutputIndex_.store(RingIndex(r), std::memory_order_relaxed);
            s.outputReadCount_.store(r + 1, std::memory_order_release);
        }
    };

    if (!s.streamRunning_.load(std::memory_order_acquire) ||
        !s.engineReady_.load(std::memory_order_acquire)) {
        consumeOneUnplayed();
        ZeroFloats(output, total * streamOut);
    } else if (s.outputDropCount_.load() != 0) {
        // The drop count falls by one per callback even when the ring had nothing to discard, so
        // it measures device periods rather than blocks thrown away.
        consumeOneUnplayed();
        ZeroFloats(output, total * streamOut);
        DecrementToZero(s.outputDropCount_);
    } else {
        // A resting engine (foundation/engine_rest.h) renders nothing and reads no input: the device
        // plays silence once the blocks rendered before the rest are played, and the input ring keeps
        // only the newest blocks. Neither is a fault of the engine's, so neither is counted.
        const bool resting = IsEngineResting();
        // Input capture. When the ring is full the oldest unread block is dropped by moving the
        // reader's counter with compare-and-swap: a renderer taking a block at the same moment either
        // wins (and there is room again) or sees the new value.
        const uint64_t n = s.inputWriteCount_.load(std::memory_order_relaxed);
        uint64_t r = s.inputReadCount_.load(std::memory_order_acquire);
        // Moving the reader to n - (blocks - 1) frees exactly one slot. In a ring of 8 with n = 20
        // and r = 12, the reader goes to 13 and 7 blocks stay unread. If the exchange fails, `r`
        // is reloaded and the loop tests again, so a reader that has already made room costs no
        // block and no overflow count.
        while (n - r >= static_cast<uint64_t>(kAudioRingBlocks)) {
            if (s.inputReadCount_.compare_exchange_weak(
                    r, n - (kAudioRingBlocks - 1), std::memory_order_acq_rel, std::memory_order_acquire)) {
                if (!resting) {
                    s.inputOverflowCount_.fetch_add(1);
                    s.overflowEvents_.fetch_add(1);
                }
                break;
            }
        }
        const int32_t inSlot = RingIndex(n);
        float** inBlock = s.inputRing_[inSlot];
        float inputPeak = 0.0f;
        if (ringIn > 0 && streamIn > 0 && inBlock != nullptr) {
            const std::vector<int32_t>& map = s.inputChannelMap_;
            for (uint64_t ch = 0; ch < ringIn; ++ch) {
                float* buffer = inBlock[ch];
                if (buffer == nullptr) continue;
                // A device that delivers no input still produces a block of zeros and advances the
                // write counter, so the renderer keeps receiving input blocks.
                if (input == nullptr) {
                    ZeroFloats(buffer, blockSize);
                    continue;
                }
                // The map runs from ring channel to device channel: {1, 0} swaps a stereo pair. An
                // empty map means the same numbering, and a ring channel beyond the map's end or
                // mapped outside the stream gets silence.
                const int64_t source =
                    map.empty() ? static_cast<int64_t>(ch) : (ch < map.size() ? map[ch] : -1);
                if (source < 0 || static_cast<uint64_t>(source) >= streamIn) {
                    ZeroFloats(buffer, blockSize);
                    continue;
                }
                // Device samples are interleaved while ring buffers hold one channel each. For
                // source 1 of a stereo stream this reads samples 1, 3, 5 and so on.
                const float* from = input + source;
                for (uint64_t k = 0; k < frames; ++k) {
                    buffer[k] = from[k * streamIn];
                    inputPeak = std::max(inputPeak, std::abs(buffer[k]));
                }
                // The slot is reused, so without this the tail would still hold samples of an
                // older block.
                if (frames < blockSize) ZeroFloats(buffer + frames, blockSize - frames);
            }
            if (inputPeak >= kAudibleSampleLevel)
                g_audibleInputPeriods.fetch_add(1, std::memory_order_relaxed);
            s.lastInputIndexWritten_.store(inSlot, std::memory_order_relaxed);
            // The release store comes after the samples are written, so a reader that acquires the
            // new count sees the whole block.
            s.inputWriteCount_.store(n + 1, std::memory_order_release);
        }

        // Output.
        const uint64_t readCount = s.outputReadCount_.load(std::memory_order_relaxed);
        // The acquire load makes the samples of each block counted here visible before they are
        // read below.
        const uint64_t writeCount = s.outputWriteCount_.load(std::memory_order_acquire);
        const bool ready = readCount < writeCount;
        if (!ready && resting) {
            ZeroFloats(output, total * streamOut);
        } else if (!ready) {
            // A snapshot for diagnosis, overwritten by the next underflow. The time is in
            // steady_clock ticks, and framesPlayed_ does not yet include this period.
            s.lastUnderflowQpc_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                      std::memory_order_relaxed);
            s.lastUnderflowReadCount_.store(readCount, std::memory_order_relaxed);
            s.lastUnderflowWriteCount_.store(writeCount, std::memory_order_relaxed);
            s.lastUnderflowInputDepth_.store(s.inputWriteCount_.load(std::memory_order_relaxed) -
                                                 s.inputReadCount_.load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
            s.lastUnderflowFramesPlayed_.store(s.framesPlayed_.load(std::memory_order_relaxed),
                                               std::memory_order_relaxed);
            s.lastUnderflowStatusFlags_.store(static_cast<uint32_t>(statusFlags), std::memory_order_relaxed);
            // Reached once per callback that finds the ring empty, so a gap lasting five periods
            // counts as five underflows.
            s.underflowCount_.fetch_add(1);
            s.underflowEvents_.fetch_add(1);
            s.underflowsTotal_.fetch_add(1);
            s.raiseMinimumLead_();
        }

        bool play = false;
        if (!ready && resting) {
            // Silence written above; the lead is not raised for a rest.
        } else if (ready && s.immediatePlayCount_.load() != 0) {
            // Immediate play cuts a pending silence short and cancels its ramp, so the block
            // starts at full ramp gain. A ramp already running after the silence has ended is left
            // to finish.
            if (s.silenceBlocksRemaining_.load() != 0) {
                s.silenceBlocksRemaining_.store(0);
                s.rampBlocksRemaining_.store(0);
            }
            play = true;
        } else if (s.silenceBlocksRemaining_.load() != 0) {
            // Blocks rendered during the silence are discarded, so playback resumes with current
            // material rather than a backlog.
            if (ready) consumeOneUnplayed();
            ZeroFloats(output, total * streamOut);
            // The returned value is the one before the decrement, so 1 means this was the last
            // silent period. The ramp is armed here and first heard in the next played block.
            if (DecrementToZero(s.silenceBlocksRemaining_) == 1) {
                const int32_t rampBlocks = s.blocksPer6Ms_.load(std::memory_order_relaxed);
                s.rampBlocksRemaining_.store(rampBlocks != 0 ? rampBlocks : 1);
            }
        } else {
            play = ready;
        }

        if (play && output != nullptr && streamOut > 0) {
            const int32_t slot = RingIndex(readCount);
            float** outBlock = s.outputRing_[slot];
            if (outBlock == nullptr) {
                ZeroFloats(output, total * streamOut);
            } else {
                const int32_t rampLength = s.blocksPer6Ms_.load(std::memory_order_relaxed);
                const int32_t rampLeft = s.rampBlocksRemaining_.load();
                const bool ramping = rampLength != 0 && rampLeft != 0;
                // The gain runs from g0 to g1 across the block, and each block starts where the
                // last one ended. With a ramp of 4 blocks, the first goes from 0 to 0.25, the
                // second from 0.25 to 0.5 and the last from 0.75 to 1.
                const float g0 = ramping ? static_cast<float>(rampLength - rampLeft) / rampLength : 1.0f;
                const float g1 = ramping ? static_cast<float>(rampLength - rampLeft + 1) / rampLength : 1.0f;
                // Mode -1 fades out, 1 fades in, -2 holds silence after a finished fade-out and 0
                // applies no fade. Mode and remaining frames are read once, so the whole block
                // uses one consistent pair.
                const int32_t fadeMode = s.fadeMode_.load();
                const int64_t fadeLeft = s.fadeFramesRemaining_.load();
                const float rampStep = (g1 - g0) / static_cast<float>(std::max<uint64_t>(frames, 1));
                const std::vector<int32_t>& map = s.outputChannelMap_;
                float outputPeak = 0.0f;

                for (uint64_t m = 0; m < frames; ++m) {
                    const float rampGain = ramping ? g0 + rampStep * static_cast<float>(m) : 1.0f;
                    float fadeGain = 1.0f;
                    if (fadeMode == 1 || fadeMode == -1) {
                        // Counts the fade frames left after this one. A fade-out thus reaches
                        // exactly 0 on its last frame and a fade-in exactly 1; if the fade ends
                        // inside the block, the remaining frames hold that final gain.
                        const int64_t left =
                            static_cast<int64_t>(m) < fadeLeft ? fadeLeft - static_cast<int64_t>(m) - 1 : 0;
                        const float e = static_cast<float>(left) / static_cast<float>(kOutputFadeFrames);
                        fadeGain = fadeMode == -1 ? e : 1.0f - e;
                    } else if (fadeMode == -2) {
                        fadeGain = 0.0f;
                    }
                    const float gain = rampGain * fadeGain;
                    float* frameOut = output + m * streamOut;
                    for (uint64_t c = 0; c < streamOut; ++c) {
                        // This map runs the other way from the input map, from device channel to
                        // ring channel, so {0, 0} sends ring channel 0 to both sides of a stereo
                        // device.
                        const int64_t ringChannel =
                            map.empty() ? static_cast<int64_t>(c) : (c < map.size() ? map[c] : -1);
                        float sample = 0.0f;
                        if (ringChannel >= 0 && static_cast<uint64_t>(ringChannel) < ringOut) {
                            const float* buffer = outBlock[ringChannel];
                            if (buffer != nullptr) sample = buffer[m];
                        }
                        frameOut[c] = sample * gain;
                        // Measured after the gain, so a block silenced by a fade does not count as
                        // audible.
                        outputPeak = std::max(outputPeak, std::abs(frameOut[c]));
                    }
                }
                if (outputPeak >= kAudibleSampleLevel)
                    g_audibleOutputPeriods.fetch_add(1, std::memory_order_relaxed);
                if (ramping) DecrementToZero(s.rampBlocksRemaining_);
                if ((fadeMode == 1 || fadeMode == -1) && frames > 0) {
                    // A finished fade-out moves to -2, so the output stays silent until the mode
                    // is changed, while blocks are still consumed. A finished fade-in returns to
                    // 0. Otherwise only the frames played are subtracted: 1000 left and a block of
                    // 256 leaves 744.
                    if (static_cast<int64_t>(frames) >= fadeLeft) {
                        s.fadeFramesRemaining_.store(0);
                        s.fadeMode_.store(fadeMode == -1 ? -2 : 0);
                    } else {
                        s.fadeFramesRemaining_.store(
                            static_cast<int32_t>(fadeLeft - static_cast<int64_t>(frames)));
                    }
                }
                if (frames < total) ZeroFloats(output + frames * streamOut, (total - frames) * streamOut);
                s.lastOutputIndex_.store(slot, std::memory_order_relaxed);
                // Released only after the samples are copied out, because advancing the counter
                // gives the slot back to the renderer for writing.
                s.outputReadCount_.store(readCount + 1, std::memory_order_release);
                DecrementToZero(s.immediatePlayCount_);
            }
        }
    }

    s.inCallback_.store(false, std::memory_order_relaxed);
    // Adds the device's full frame count, including padding and silent periods, so it follows the
    // device's time and not the amount of rendered audio.
    s.framesPlayed_.fetch_add(total, std::memory_order_relaxed);
    s.callbacksInFlight_.fetch_sub(1);
    return 0;
}
