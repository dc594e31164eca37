// The audio server's stream: start with a silent lead-in, open and start, stop and close, pause and
// resume, and the output fades and pause around project saves. Core thread (start, close, apply) and
// user-interface thread (pause, resume, save barrier). Lock order: the server's mutex, then the stream
// mutex; the device callback takes neither. Each start, stop, abort and close runs on a short-lived
// helper thread that the caller waits for, a bounded time, so a device that died cannot hold the
// caller (and with it the program's exit) for ever.
#include "audio/audio_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/device_enumeration.h"
#include "foundation/logging.h"

namespace {

void SleepOneMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Never destroyed, so neither the streams nor the list go away under a call still blocked in one of
// them at process exit.
struct AbandonedStreams {
    std::mutex mutex;
    std::vector<std::unique_ptr<AudioStreamBackend>> streams;
};
AbandonedStreams& GetAbandonedStreams() {
    static AbandonedStreams* const abandoned = new AbandonedStreams();
    return *abandoned;
}

}  // namespace

bool RunStreamCallWithin(const std::function<int()>& call, std::chrono::milliseconds limit, int& result,
                         const std::function<bool()>& worth_waiting, int extra_waits) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
        int result = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread helper;
    try {
        helper = std::thread([outcome, call] {
            const int r = call();
            {
                std::lock_guard<std::mutex> lock(outcome->mutex);
                outcome->result = r;
                outcome->done = true;
            }
            outcome->returned.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread to be had: wait on the device as long as it takes.
        result = call();
        return true;
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    const auto returned = [&outcome] { return outcome->done; };
    bool in_time = outcome->returned.wait_for(lock, limit, returned);
    for (int extra = 0; !in_time && extra < extra_waits && worth_waiting; ++extra) {
        lock.unlock();
        const bool worth = worth_waiting();
        lock.lock();
        if (!worth) break;
        in_time = outcome->returned.wait_for(lock, limit, returned);
    }
    if (!in_time) {
        lock.unlock();
        helper.detach();
        return false;
    }
    result = outcome->result;
    lock.unlock();
    helper.join();
    return true;
}

void AbandonAudioStream(std::unique_ptr<AudioStreamBackend> stream) {
    if (!stream) return;
    AbandonedStreams& abandoned = GetAbandonedStreams();
    std::lock_guard<std::mutex> lock(abandoned.mutex);
    abandoned.streams.push_back(std::move(stream));
}

size_t AbandonedAudioStreamCount() {
    AbandonedStreams& abandoned = GetAbandonedStreams();
    std::lock_guard<std::mutex> lock(abandoned.mutex);
    return abandoned.streams.size();
}

int AudioServer::callStream_(int (AudioStreamBackend::*call)(), const char* name) {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    if (!stream_) return kPaErrorBadStreamPtr;
    AudioStreamBackend* stream = stream_.get();
    int result = 0;
    // A JACK server that still answers is only slow (a loaded machine holds every client's start and
    // stop up): the stream is worth the wait, where giving it up would silence the rest of the set.
    const auto server_answers = [this, stream] { return stream->deviceAnswers(streamCallLimit_); };
    if (RunStreamCallWithin([stream, call] { return (stream->*call)(); }, streamCallLimit_, result,
                            server_answers, kSlowStreamCallExtraWaits)) {
        if (result != 0) deviceFaltered_.store(true);
        return result;
    }
    deviceFaltered_.store(true);
    QV_LOG(1) << "[AUDIO][ERR] " << name << " did not return within " << streamCallLimit_.count()
              << " ms: the audio device stopped calling back (its server may have gone away); the stream"
              << " is given up and no longer used" << std::endl;
    return giveUpStream_();
}

int AudioServer::giveUpStream_() {
    streamRunning_.store(false);
    engineReady_.store(false);
    streamStarted_.store(false);
    AbandonAudioStream(std::move(stream_));
    return kPaErrorTimedOut;
}

int AudioServer::start_audio() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const int64_t in = numInputChannels_.load();
    const int64_t out = numOutputChannels_.load();
    const uint64_t frames = framesPerBuffer_.load();
    const double rate = sampleRate_.load();
    if (buffersMatchConfiguration()) {
        QV_LOG(2) << "[AUDIO] start_audio: reusing preallocated buffers SR=" << rate << " FPB=" << frames
                  << " INch=" << in << " OUTch=" << out << std::endl;
    } else {
        // The rings are about to be freed: no callback may still read them.
        if (isStreamOpen()) stopAndCloseStreamIfAny();
        init(static_cast<int>(rate), static_cast<int>(frames), static_cast<int>(in), static_cast<int>(out));
    }
    resetRingBuffers();
    if (frames > 0 && out > 0 && buffersMatchConfiguration() && rate > 0.0) {
        const double blocks = std::ceil(rate * 0.05 / static_cast<double>(frames));
        const int n = static_cast<int>(std::clamp(blocks, 2.0, 31.0));
        const uint64_t outChannels = allocatedOutputChannels_.load();
        for (int i = 0; i < n; ++i) {
            const uint64_t w = outputWriteCount_.load();
            const int32_t slot = static_cast<int32_t>(w & kAudioRingMask);
            float** block = outputRing_[slot];
            if (block == nullptr) break;
            for (uint64_t ch = 0; ch < outChannels; ++ch) std::fill_n(block[ch], frames, 0.0f);
            currentOutputIndex_.store(slot);
            lastOutputIndex_.store(slot);
            outputWriteCount_.store(w + 1, std::memory_order_release);
        }
    }
    outputDropCount_.store(0);
    return startPaAudioStream();
}

int AudioServer::startPaAudioStream() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    engineReady_.store(false);
    streamStarted_.store(false);
    stopAndCloseStreamIfAny();

    const double rate = sampleRate_.load();
    const uint64_t frames = framesPerBuffer_.load();
    int error = 0;
    if (silentOutputSelected_.load()) {
        const int32_t outChannels = static_cast<int32_t>(std::max<int64_t>(numOutputChannels_.load(), 0));
        if (outChannels < 1) {
            QV_LOG(1) << "[AUDIO][ERR] No output device/channels to open stream." << std::endl;
            return kPaErrorInvalidChannelCount;
        }
        if (!(rate > 0.0) || frames == 0) {
            QV_LOG(1) << "[AUDIO][ERR] Invalid SR/FPB for Pa_OpenStream: SR=" << rate << " FPB=" << frames
                      << std::endl;
            return kPaErrorInvalidSampleRate;
        }
        callbackContext_ = AudioCallbackContext{this, 0, outChannels};
        stream_ = OpenSilentOutputStream(rate, static_cast<uint32_t>(frames), outChannels, &callbackContext_);
    } else {
        const int32_t outDevice = outputDevice_ != -1 ? outputDevice_ : outputParams_.device;
        const int32_t inDevice = inputDevice_ != -1 ? inputDevice_ : inputParams_.device;
        PaDeviceRecord outInfo;
        if (outDevice < 0 || getNumOutputChannels() < 1 || !GetPaDevice(outDevice, outInfo)) {
            QV_LOG(1) << "[AUDIO][ERR] No output device/channels to open stream." << std::endl;
            return kPaErrorInvalidChannelCount;
        }
        const bool asio = isAsioHostSelected();
        AudioStreamParams output;
        output.device = outDevice;
        output.channelCount =
            std::min(outInfo.maxOutputChannels, asio ? openedOutputChannels_.load() : getNumOutputChannels());
        output.suggestedLatency = outInfo.defaultLowOutputLatency;
        AudioStreamParams input;
        PaDeviceRecord inInfo;
        const bool withInput = inDevice >= 0 && getNumInputChannels() >= 1 && GetPaDevice(inDevice, inInfo);
        if (withInput) {
            input.device = inDevice;
            input.channelCount =
                std::min(inInfo.maxInputChannels, asio ? openedInputChannels_.load() : getNumInputChannels());
            input.suggestedLatency = inInfo.defaultLowInputLatency;
        }
        if (!(rate > 0.0) || frames == 0) {
            QV_LOG(1) << "[AUDIO][ERR] Invalid SR/FPB for Pa_OpenStream: SR=" << rate << " FPB=" << frames
                      << std::endl;
            return kPaErrorInvalidSampleRate;
        }
        callbackContext_ =
            AudioCallbackContext{this, withInput ? input.channelCount : 0, output.channelCount};
        // JACK's stream time is the server's frame counter (the other host APIs report a clock).
        callbackContext_.deviceFrameClock = hostApiSelected_ && hostApiType_ == kHostTypeJack;
        if (callbackContext_.deviceFrameClock && deviceFaltered_.load() &&
            !PortAudioJackAnswers(streamCallLimit_)) {
            QV_LOG(1) << "[AUDIO][ERR] the stream is not opened: its JACK server does not answer"
                      << std::endl;
            return kPaErrorTimedOut;
        }
        stream_ = OpenPortAudioStream(withInput ? &input : nullptr, output, rate,
                                      static_cast<uint32_t>(frames), &callbackContext_, error);
        if (!stream_) {
            deviceFaltered_.store(true);
            return error;
        }
    }

    resetDeviceClock_();
    error = callStream_(&AudioStreamBackend::start, "Pa_StartStream");
    if (error != 0) {
        QV_LOG(1) << "[AUDIO][ERR] Pa_StartStream failed: " << error << " (" << PaErrorText(error) << ")"
                  << std::endl;
        stopAndCloseStreamIfAny();
        return error;
    }
    QV_LOG(2) << "[AUDIO] Stream started. SR=" << rate << " FPB=" << frames
              << " inCh=" << callbackContext_.inputChannels << " outCh=" << callbackContext_.outputChannels
              << std::endl;
    streamRunning_.store(true);
    engineReady_.store(true);
    streamStarted_.store(true);
    deviceFaltered_.store(false);
    return 0;
}

int AudioServer::stopAndCloseStreamIfAny() {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    if (!stream_) return 0;
    streamRunning_.store(false);
    int waited = 0;
    while (callbacksInFlight_.load() > 0 && waited < 250) {
        SleepOneMillisecond();
        ++waited;
    }
    if (callbacksInFlight_.load() > 0) {
        QV_LOG(1) << "[AUDIO][WARN] stopAndCloseStreamIfAny: callbacks still running after " << waited
                  << "ms, closing anyway." << std::endl;
    }
    // A paused stream is already stopped; aborting it again would only report an error.
    const int abortError =
        stream_->isStopped() ? 0 : callStream_(&AudioStreamBackend::abort, "Pa_AbortStream");
    if (!stream_) return abortError;  // given up: it is never closed
    if (abortError != 0) {
        QV_LOG(1) << "[AUDIO][WARN] Pa_AbortStream failed: " << PaErrorText(abortError) << std::endl;
    }
    if (deviceFaltered_.load() && !stream_->deviceAnswers(streamCallLimit_)) {
        QV_LOG(1) << "[AUDIO][ERR] the stream is given up instead of closed: its device does not answer"
                  << std::endl;
        return giveUpStream_();
    }
    const int closeError = callStream_(&AudioStreamBackend::close, "Pa_CloseStream");
    if (!stream_) return closeError;
    if (closeError != 0) {
        QV_LOG(1) << "[AUDIO][WARN] Pa_CloseStream failed: " << PaErrorText(closeError) << std::endl;
    }
    stream_.reset();
    return closeError != 0 ? closeError : abortError;
}

void AudioServer::stopStreamAndMarkNotReady() {
    stopAndCloseStreamIfAny();
    streamStarted_.store(false);
    engineReady_.store(false);
}

// The stream mutex keeps the stream object alive while it is paused or resumed; it is never held by
// the callback, so waiting for callbacks under it cannot deadlock.
void AudioServer::pause_engine(bool abort) {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    engineReady_.store(false);
    if (stream_ && stream_->isActive()) {
        if (abort) {
            const int error = callStream_(&AudioStreamBackend::abort, "Pa_AbortStream");
            if (!stream_) {
                // Given up: nothing left to stop.
            } else if (error != 0 || !stream_->isStopped()) {
                QV_LOG(1) << "[DIAG] ProjectSaveAudioPause method=abort result=fallback"
                          << " code=" << error << std::endl;
                callStream_(&AudioStreamBackend::stop, "Pa_StopStream");
            } else {
                QV_LOG(2) << "[DIAG] ProjectSaveAudioPause method=abort result=ok" << std::endl;
            }
        } else {
            callStream_(&AudioStreamBackend::stop, "Pa_StopStream");
        }
    }
    for (int i = 0; i < 200 && callbacksInFlight_.load() > 0; ++i) SleepOneMillisecond();
    const int32_t depth = callbacksInFlight_.load();
    if (depth > 0) {
        QV_LOG(3) << "[PAUSE][WARN] callbackDepth sigue en " << depth
                  << " tras StopStream (posible driver/ASIO delay)" << std::endl;
    } else {
        QV_LOG(3) << "[PAUSE] callbackDepth=0 (safe)" << std::endl;
    }
}

void AudioServer::resume_engine() {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    engineReady_.store(true);
    if (!stream_) {
        QV_LOG(1) << "[AUDIO][WARN] resume_engine: no stream to start." << std::endl;
        return;
    }
    if (stream_->isActive()) {
        streamRunning_.store(true);
        return;
    }
    // A restarted stream's time starts again; no callback runs before start returns.
    resetDeviceClock_();
    const int error = callStream_(&AudioStreamBackend::start, "Pa_StartStream");
    if (error == 0) {
        streamRunning_.store(true);
        streamStarted_.store(true);
    } else {
        QV_LOG(1) << "[AUDIO][ERR] resume_engine: Pa_StartStream failed: " << error << " ("
                  << PaErrorText(error) << ")" << std::endl;
        streamStarted_.store(false);
    }
}

bool AudioServer::isStreamOpen() const {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    return stream_ != nullptr;
}

bool AudioServer::isStreamActive() const {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    return stream_ && stream_->isActive();
}

bool AudioServer::isStreamStopped() const {
    std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
    return !stream_ || stream_->isStopped();
}

void AudioServer::markEngineReady() { engineReady_.store(true, std::memory_order_release); }
void AudioServer::markEngineNotReady() { engineReady_.store(false, std::memory_order_release); }
bool AudioServer::isEngineReady() const { return engineReady_.load(std::memory_order_acquire); }

bool AudioServer::fadeOutForProjectSave() {
    if (!engineReady_.load() || !isStreamActive()) return false;
    fadeFramesRemaining_.store(kOutputFadeFrames);
    fadeMode_.store(-1);
    for (int attempt = 0; attempt < 120; ++attempt) {
        if (fadeMode_.load() == -2) {
            double latency = 0.0;
            {
                std::lock_guard<std::recursive_mutex> streamLock(streamMutex_);
                if (!stream_) return false;
                latency = stream_->outputLatency();
            }
            const double rate = sampleRate_.load();
            const double block = rate > 0.0 ? static_cast<double>(framesPerBuffer_.load()) / rate : 0.0;
            if (!std::isfinite(latency) || latency <= 0.0 || latency > 0.15 || !(block > 0.0)) return false;
            const int waitMs = std::max(static_cast<int>(std::ceil((block + latency) * 1000.0)) + 3, 20);
            QV_LOG(2) << "[DIAG] ProjectSaveFadeDeviceDrain waitMs=" << waitMs
                      << " latencyMs=" << latency * 1000.0 << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
            return isStreamActive() && fadeMode_.load() == -2;
        }
        if (!isStreamActive()) return false;
        SleepOneMillisecond();
    }
    return false;
}

bool AudioServer::pauseOutputAndWaitForCallback() {
    if (!engineReady_.load() || !isStreamActive()) return false;
    const uint64_t before = pausedCallbacks_.load();
    outputPaused_.store(true);
    // Only the device's callback can acknowledge the pause, and it comes once a period: a device whose
    // period is longer than the usual 60 ms wait (large buffers) must be given two periods, or the save
    // gives up on the mute and stops the stream instead.
    const double rate = sampleRate_.load();
    const double periodMs = rate > 0.0 ? 1000.0 * static_cast<double>(framesPerBuffer_.load()) / rate : 0.0;
    const int attempts = std::max(60, static_cast<int>(std::ceil(2.0 * periodMs)) + 3);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (pausedCallbacks_.load() != before && callbacksInFlight_.load() == 0 && isStreamActive())
            return true;
        SleepOneMillisecond();
    }
    return false;
}

bool AudioServer::resumeOutputAfterSave() {
    const bool active = isStreamActive();
    if (active && engineReady_.load()) {
        // The ring holds what the core thread renders ahead, which with large blocks is fewer than three
        // (two at 256 frames): waiting for three alone ran the whole 25 ms with the output muted. A ring
        // that holds a block and has stopped growing for a few milliseconds has reached that lead.
        uint64_t last = outputDepth();
        int still = 0;
        for (int i = 0; i < 25 && outputDepth() < 3; ++i) {
            SleepOneMillisecond();
            const uint64_t depth = outputDepth();
            still = depth == last ? still + 1 : 0;
            last = depth;
            if (depth >= 1 && still >= 3) break;
        }
    }
    armOutputFadeIn();
    outputPaused_.store(false);
    return active;
}

void AudioServer::armOutputFadeIn() {
    fadeFramesRemaining_.store(kOutputFadeFrames);
    fadeMode_.store(1);
}

void AudioServer::clearOutputFade() {
    fadeFramesRemaining_.store(0);
    fadeMode_.store(0);
}

void AudioServer::clearOutputPause() { outputPaused_.store(false); }

void AudioServer::dropRingContentsIfPaused() {
    if (!outputPaused_.load()) return;
    outputReadCount_.store(outputWriteCount_.load(), std::memory_order_release);
    inputReadCount_.store(inputWriteCount_.load(), std::memory_order_release);
}
