// The process-wide audio server: the audio/MIDI device selection, the sample rate and block size, the
// channel maps, the two rings of 32 input and 32 output blocks between the device callback and the
// block renderer, the stream and its fades, and the Song the renderer plays.
// Threads: configuration, selection and ring (re)allocation on the core thread (or start-up) under
// `mutex_`; the device callback touches only the rings, their counters and the atomics below; pause,
// resume and the save fades also from the user-interface thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/block_renderer.h"
#include "foundation/audio_config.h"
#include "tracks/session_engine.h"

class Song;
class Track;
class AudioServer;
class AudioStreamBackend;

inline constexpr int kAudioRingBlocks = 32;
inline constexpr uint64_t kAudioRingMask = 31;
// The input slot of a render that has no captured block to take: a silent block beside the ring.
inline constexpr int32_t kSilentInputSlot = kAudioRingBlocks;
// Output fades around project saves step by 1/2048 per frame.
inline constexpr int32_t kOutputFadeFrames = 2048;
// The built-in output that runs the engine, paced by the clock, when no device can be opened.
inline constexpr const char* kSilentOutputDeviceName = "None (no audio device)";

// PortAudio error codes the server returns on its own.
inline constexpr int kPaErrorUnanticipatedHost = -9999;
inline constexpr int kPaErrorInvalidChannelCount = -9998;
inline constexpr int kPaErrorInvalidSampleRate = -9997;
inline constexpr int kPaErrorTimedOut = -9987;
inline constexpr int kPaErrorBadStreamPtr = -9988;

// How long a stream start, stop, abort or close may block before the device counts as gone: a JACK
// server that died leaves PortAudio waiting for a process cycle that never comes. A working device
// returns within a few of its periods, but a JACK server waits up to two seconds for each client that
// is slow to answer it, and every other client's call waits with it: a stream given up after one
// such wait would leave the set silent for the rest of the night. Still well inside the shut-down's
// watchdog, since the stop at shut-down is one such call.
inline constexpr std::chrono::milliseconds kStreamCallLimit{4000};
// How many more times a late stream call is waited for while its server still answers.
inline constexpr int kSlowStreamCallExtraWaits = 3;

// One direction of the stream: device index (-1 none), channels and suggested latency; the sample
// format is always 32-bit float, interleaved.
struct AudioStreamParams {
    int32_t device = -1;
    int32_t channelCount = 0;
    double suggestedLatency = 0.0;
};

// What the device callback knows about the stream it serves; filled when the stream opens, before the
// first callback, and read-only while the stream exists. The channel counts are the ones the stream
// was really opened with: they are the interleave strides of the device buffers.
struct AudioCallbackContext {
    AudioServer* server = nullptr;
    int32_t inputChannels = 0;
    int32_t outputChannels = 0;
    // The stream's time counts the device's frames (JACK: the server's frame counter), so a jump in it
    // beyond the frames the callbacks were given is a device cycle the program never saw.
    bool deviceFrameClock = false;
};

// The channels opened through ASIO channel selectors and the maps that follow from them.
struct AsioChannelSelection {
    std::vector<int32_t> inputSelectors;
    std::vector<int32_t> outputSelectors;
    std::vector<int32_t> inputChannelMap;   // per ring input channel: stream channel or -1
    std::vector<int32_t> outputChannelMap;  // per stream output channel: ring channel
};
// Both channels of every enabled pair (mono lists first, then stereo) whose partner lies on the
// device, sorted and unique.
AsioChannelSelection BuildAsioChannelSelection(const std::vector<int32_t>& inputMonoPairs,
                                               const std::vector<int32_t>& inputStereoPairs,
                                               const std::vector<int32_t>& outputMonoPairs,
                                               const std::vector<int32_t>& outputStereoPairs,
                                               int64_t numInputChannels, int64_t numOutputChannels);

// max(1, ceil(rate * milliseconds / (frames * 1000))) in integer arithmetic, with frames at least 1 and
// a rate of 0 read as 44100: the length of the post-underflow silence (60 ms) and ramp (6 ms).
int32_t BlocksForMilliseconds(uint64_t sampleRate, uint64_t frames, uint64_t milliseconds);

// Counters for diagnostics, read without a lock.
struct AudioRingCounters {
    uint64_t framesPlayed = 0;
    uint32_t lastStatusFlags = 0;
    uint32_t statusFlagCallbacks = 0;
    uint32_t underflowEvents = 0;
    uint32_t overflowEvents = 0;
    uint64_t underflowsTotal = 0;
    uint64_t underflowCount = 0;
    uint64_t outputFullCount = 0;
    uint64_t inputUnderrunCount = 0;
    uint64_t inputOverflowCount = 0;
    uint64_t inputWriteCount = 0;
    uint64_t inputReadCount = 0;
    uint64_t outputWriteCount = 0;
    uint64_t outputReadCount = 0;
    uint32_t silenceBlocksRemaining = 0;
    int32_t rampBlocksRemaining = 0;
    uint64_t pausedCallbacks = 0;
    // Device cycles that passed without a callback (no input captured, no block played), since the
    // process started; only counted on streams whose time counts device frames.
    uint64_t lostDeviceCycles = 0;
};

class AudioServer : public ISessionAudioServer {
public:
    // The program's one server, created on first use and never destroyed: threads that outlive static
    // destruction may still ask for it.
    static AudioServer* instance();

    // Tests build servers of their own; the program uses instance().
    AudioServer();
    ~AudioServer() override;
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    // ---- Session

    // A copy of the Song being rendered; empty before one is set and after shut-down.
    std::shared_ptr<Song> getSong() const override;
    // The previous Song is released after the lock is dropped.
    void setSong(std::shared_ptr<Song> song) override;

    // The input channel map (for each device input, the stream channel that carries it, negative when
    // the input is not opened) and the count of opened inputs, copied under the server's lock. Only
    // channel selectors open part of a device's inputs; otherwise every input is opened.
    void inputChannelSelection(std::vector<int32_t>& map, int32_t& opened) const override;

    // ---- IAudioConfig

    double getSampleRate() const override;
    int getFramesPerBuffer() const override;
    int getNumInputChannels() const override;
    int getNumOutputChannels() const override;
    bool hasSelectedDevice() const override;
    // The input block the renderer works on; a slot index outside the ring reads the nearest slot.
    const float* const* getInputBuffer() const override;
    float* const* getOutputBuffer() const override;
    std::string getSelectedHostApiName() override;
    std::string getSelectedInputName() override;
    std::string getSelectedOutputName() override;

    void setHasSelectedDevice(bool selected) override;

    // ---- Rings and configuration (core thread, stream stopped unless said otherwise)

    // Builds the rings for a new shape; a block size of 0, both channel counts 0 or a failed
    // allocation leave no rings (logged), never an exception.
    void init(int sampleRate, int framesPerBuffer, int inputChannels, int outputChannels);
    // Changes rate and block size and rebuilds the rings with the current channel counts. False for
    // a rate not above 0 or a size below 1; an allocation failure throws std::bad_alloc and leaves no
    // rings.
    bool reconfigure(double sampleRate, int32_t framesPerBuffer);
    // Allocates one zeroed block per direction with a non-zero channel count. Throws
    // std::invalid_argument for 0 frames or no channel at all, std::bad_alloc when memory runs out
    // (nothing stays allocated then).
    void allocateAudioBuffers(uint64_t inputChannels, uint64_t outputChannels, uint64_t frames,
                              float**& inputBlock, float**& outputBlock);
    void freeRingBuffers();
    // Empties the output ring and cancels silence and ramp. Safe while the stream runs: the callback is
    // held off the output ring while its counters are reset.
    void resetRingBuffers() override;
    bool buffersMatchConfiguration() const;
    // Identity maps, or with ASIO the channels of the enabled pairs through channel selectors.
    void setChannelMaps(const std::vector<int32_t>& inputMonoPairs,
                        const std::vector<int32_t>& inputStereoPairs,
                        const std::vector<int32_t>& outputMonoPairs,
                        const std::vector<int32_t>& outputStereoPairs);
    uint64_t inputDepth() const;
    uint64_t outputDepth() const;
    // Raises the post-underflow silence to at least blocksPer60Ms (at least 1); never lowers it.
    void raiseMinimumLead_();

    // Whether any track needs blocks from the input device (recording, or monitoring its input).
    static bool anyTrackNeedsLiveInput(const std::vector<Track*>& tracks);

    // Renders one engine block into the output ring (block_renderer.cpp). Core thread only.
    void updateBuffers();
    // At the start edge of the transport, with blocks of 32 frames or fewer and a track recording or
    // monitoring its input, queues silent blocks (12 up to 16 frames, 10 up to 32) so the first
    // rendered blocks do not reach the device late. Core thread, between blocks. The blocks primed.
    int primeTransportStartEdgeWithSilence(Song* song);
    // A block is being rendered right now; pausing waits for it to end.
    bool isRenderInProgress() const { return rendersInFlight_.load(std::memory_order_acquire) != 0; }
    const BlockRenderBreakdown& lastBlockBreakdown() const { return breakdown_; }
    // The last block's render time in microseconds (clear, MIDI, tracks, mix and master stages), for
    // readers on other threads.
    int32_t lastBlockEngineUs() const { return lastBlockEngineUs_.load(std::memory_order_relaxed); }

    // Renderer side of the rings (core thread). The slot the next output block goes into, or -1 when
    // the ring is full (counted) or the slot has no block.
    int32_t acquireOutputSlot();
    // Publishes the block of the slot to the callback (release).
    void publishOutputSlot(int32_t slot);
    // Picks the input block for the next render, one per render: the block after the one the last
    // render took. When neither live input nor a take needs the input, the reader is first placed so
    // that the block heard after the queued output gets the input of `inputLeadBlocks()` callbacks
    // before it; a take therefore starts at that fixed lead and keeps it while it records. A block not
    // captured yet gives silence (kSilentInputSlot; an input underrun after the grace blocks when live
    // input is needed) and is skipped when it arrives, so a late render never shifts the input. Returns
    // the slot.
    int32_t acquireInputBlock(bool liveInputNeeded, bool takeRecording = false);
    // The fixed distance, in blocks, between a rendered block's playing callback and the callback that
    // captured its input (at least 1). The core thread sets it to the deepest output lead it renders
    // while the input is live, so the input block a render needs has always been captured.
    void setInputLeadBlocks(int32_t blocks) { inputLeadBlocks_.store(std::max(1, blocks)); }
    int32_t inputLeadBlocks() const { return inputLeadBlocks_.load(); }
    float** inputBlockAt(int32_t slot) const;
    float** outputBlockAt(int32_t slot) const;

    // ---- Device selection (core thread or start-up; device_selection.cpp)

    bool ensurePortAudioInitialized();
    // Closes the stream and releases PortAudio if this server initialised it (process end).
    void terminatePortAudio();
    bool isPortAudioInitialized() const { return portAudioInitialized_; }
    bool selectHostApiByName(const std::string& name);
    bool requireAsioHost();
    bool selectAsioDeviceByName(const std::string& name);
    void selectInputDevice(int32_t deviceIndex);
    void selectOutputDevice(int32_t deviceIndex);
    // Selects the built-in silent output (two channels, no input); any device selection leaves it.
    void selectSilentOutput();
    bool isSilentOutputSelected() const { return silentOutputSelected_.load(std::memory_order_acquire); }
    int32_t hostApiIndex() const { return hostApiIndex_; }
    int32_t inputDevice() const { return inputDevice_; }
    int32_t outputDevice() const { return outputDevice_; }
    bool isAsioHostSelected() const;
    // Asks PortAudio whether the selected devices take the rate (input only when one with channels is
    // selected). 0 when supported, else the PortAudio error code; its text goes to `errorText`.
    int checkFormatSupported(double sampleRate, std::string& errorText);

    // ---- Stream (audio_stream.cpp)

    // Builds the rings if they do not match, empties the output ring, queues about 50 ms of silence and
    // starts the stream. A PortAudio error code, 0 on success.
    int start_audio();
    int startPaAudioStream();
    // A start, stop, abort or close that does not return within the stream-call limit gives the stream
    // up: it is logged, never touched again, and the call reports kPaErrorTimedOut.
    int stopAndCloseStreamIfAny();
    // Stops and closes the stream, then clears the engine-ready and stream-started flags.
    void stopStreamAndMarkNotReady() override;
    void markStreamNotStarted() { streamStarted_.store(false, std::memory_order_release); }
    void pause_engine(bool abort);
    void resume_engine();
    bool isStreamOpen() const;
    bool isStreamActive() const override;
    bool isStreamStopped() const;
    bool isCallbackIdle() const override { return callbacksInFlight_.load() == 0; }
    bool isStreamStarted() const { return streamStarted_.load(std::memory_order_acquire); }

    // Set once a stream runs and blocks flow; cleared by pause and stop. The core thread renders ahead
    // only while this and the stream-started flag are set.
    void markEngineReady();
    void markEngineNotReady();
    bool isEngineReady() const;

    // Project-save barrier and its release.
    bool fadeOutForProjectSave();
    bool pauseOutputAndWaitForCallback();
    bool resumeOutputAfterSave();
    void armOutputFadeIn();
    void clearOutputFade();
    void clearOutputPause();
    void dropRingContentsIfPaused();

    AudioRingCounters counters() const;

    // Device callback only: notes the device frame at which this callback's cycle runs (the stream's
    // time in frames) for a callback of `frames` frames, and counts the device cycles that went by
    // without a callback. No lock, no allocation.
    void noteDeviceFrameTime(int64_t deviceFrame, uint64_t frames);

private:
    friend class AudioServerTestPeer;
    friend class CoreThread;
    friend int RunAudioCallback(AudioServer& server, const float* input, float* output,
                                unsigned long frameCount, unsigned long statusFlags,
                                int32_t streamInputChannels, int32_t streamOutputChannels);

    void resetRingCountersAndIndices_();
    // The input write count and output read count as of one moment between callbacks; false when
    // callbacks kept running across every try.
    bool readInputLead_(uint64_t& written, uint64_t& outRead) const;
    void computeLeadBlocks_(uint64_t sampleRate, uint64_t frames);
    // Holds the callback off the rings (it plays silence meanwhile) for the life of the object.
    class CallbackExclusion;

    // Counters shared with the callback.
    std::atomic<uint64_t> framesPlayed_{0};
    std::atomic<bool> inCallback_{false};
    std::atomic<uint32_t> lastStatusFlags_{0};
    std::atomic<uint32_t> statusFlagCallbacks_{0};
    std::atomic<uint32_t> underflowEvents_{0};
    std::atomic<uint32_t> overflowEvents_{0};
    std::atomic<uint64_t> underflowsTotal_{0};
    std::atomic<int64_t> lastUnderflowQpc_{0};
    std::atomic<uint64_t> lastUnderflowReadCount_{0};
    std::atomic<uint64_t> lastUnderflowWriteCount_{0};
    std::atomic<uint64_t> lastUnderflowInputDepth_{0};
    std::atomic<uint64_t> lastUnderflowFramesPlayed_{0};
    std::atomic<uint32_t> lastUnderflowStatusFlags_{0};
    std::atomic<uint32_t> silenceBlocksRemaining_{0};
    std::atomic<int32_t> rampBlocksRemaining_{0};
    std::atomic<int32_t> blocksPer60Ms_{1};
    std::atomic<int32_t> blocksPer6Ms_{1};
    std::atomic<int32_t> outputDropCount_{0};
    std::atomic<int32_t> inputGraceBlocks_{0};
    std::atomic<int32_t> immediatePlayCount_{0};
    std::atomic<bool> engineReady_{false};

    // The rings. Block pointers change only while no callback runs.
    float** inputRing_[kAudioRingBlocks] = {};
    float** outputRing_[kAudioRingBlocks] = {};
    std::atomic<int32_t> lastInputIndexWritten_{0};
    std::atomic<int32_t> currentOutputIndex_{0};
    std::atomic<uint64_t> inputWriteCount_{0};
    // Advanced by the renderer and, when the ring overflows, by the callback: both with
    // compare-and-swap, so neither can undo the other's step.
    std::atomic<uint64_t> inputReadCount_{0};
    std::atomic<uint64_t> inputUnderrunCount_{0};
    std::atomic<uint64_t> inputOverflowCount_{0};
    std::atomic<int32_t> lastInputIndexRead_{0};
    std::atomic<uint64_t> outputWriteCount_{0};
    std::atomic<uint64_t> outputReadCount_{0};
    std::atomic<uint64_t> underflowCount_{0};
    std::atomic<uint64_t> outputFullCount_{0};
    std::atomic<int32_t> lastOutputIndex_{0};
    std::atomic<int32_t> currentInputIndex_{0};
    float** currentInputBlock_ = nullptr;
    // Renderer side of the input lead (core thread): blocks past the reader already given silence, to
    // be skipped when they arrive, and the silent block itself.
    uint64_t inputDebt_ = 0;
    std::atomic<int32_t> inputLeadBlocks_{1};
    float** silentInputBlock_ = nullptr;
    float** currentOutputBlock_ = nullptr;

    // Device selection.
    int32_t hostApiIndex_ = -1;
    int32_t hostApiType_ = 0;
    void adoptHostApi_(int32_t hostApi);
    bool hostApiSelected_ = false;
    int32_t inputDevice_ = -1;
    int32_t outputDevice_ = -1;
    bool inputDeviceInfoSet_ = false;
    bool outputDeviceInfoSet_ = false;
    std::string inputDeviceInfoName_;
    std::string outputDeviceInfoName_;
    std::string hostApiInfoName_;
    AudioStreamParams inputParams_;
    AudioStreamParams outputParams_;
    std::atomic<bool> silentOutputSelected_{false};
    std::atomic<uint64_t> allocatedInputChannels_{0};
    std::atomic<uint64_t> allocatedOutputChannels_{0};
    std::atomic<uint64_t> allocatedFrames_{0};
    std::atomic<bool> streamStarted_{false};
    mutable std::recursive_mutex mutex_;

    mutable std::mutex songMutex_;
    std::shared_ptr<Song> song_;

    std::atomic<int64_t> numInputChannels_{0};
    std::atomic<int64_t> numOutputChannels_{0};
    std::atomic<int32_t> openedInputChannels_{0};
    std::atomic<int32_t> openedOutputChannels_{0};
    std::vector<int32_t> inputChannelMap_;
    std::vector<int32_t> outputChannelMap_;
    std::atomic<uint64_t> framesPerBuffer_{64};
    std::atomic<double> sampleRate_{0.0};

    // Renderer scratch, sized by init and reconfigure and used by the block renderer.
    std::vector<float> recordInterleave_;
    std::vector<float> masterCaptureL_;
    std::vector<float> masterCaptureR_;
    std::vector<float> sendBusL_[4];
    std::vector<float> sendBusR_[4];
    std::vector<Track*> normalTracks_;
    std::vector<Track*> returnTracks_;
    std::vector<Track*> trackOrder_;
    std::vector<int32_t> inDegree_;
    std::vector<int32_t> orderQueue_;
    BlockRenderBreakdown breakdown_;
    std::atomic<int32_t> rendersInFlight_{0};
    std::atomic<int32_t> lastBlockEngineUs_{0};
    // Engine cycles that missed their render deadline by more than 250 us (core thread diagnostics).
    std::atomic<uint32_t> engineLateEvents_{0};

    std::atomic<bool> hasSelectedDevice_{true};
    bool portAudioInitialized_ = false;
    std::vector<int32_t> inputSelectors_;
    std::vector<int32_t> outputSelectors_;

    // The stream and what only the stream operations and the callback share.
    std::unique_ptr<AudioStreamBackend> stream_;
    mutable std::recursive_mutex streamMutex_;
    std::chrono::milliseconds streamCallLimit_{kStreamCallLimit};
    // One start, stop, abort or close of the stream, waited for at most streamCallLimit_; a call that
    // does not return in time gives the stream up (stream_ is null afterwards). Under streamMutex_.
    int callStream_(int (AudioStreamBackend::*call)(), const char* name);
    // Keeps the stream for the rest of the process, never touched again (AbandonAudioStream), and
    // marks the engine stopped; returns kPaErrorTimedOut. Under streamMutex_.
    int giveUpStream_();
    // Set when a stream call or an opening failed or did not return, cleared by the next stream that
    // starts. Only then is the device asked whether it still answers before a stream is opened or
    // closed (JackServerAnswers): asking costs a JACK client of its own, which every other client of
    // the server is told about.
    std::atomic<bool> deviceFaltered_{false};
    AudioCallbackContext callbackContext_;
    std::atomic<int32_t> callbacksInFlight_{0};
    std::atomic<bool> streamRunning_{true};
    std::atomic<bool> outputPaused_{false};
    std::atomic<uint64_t> pausedCallbacks_{0};
    std::atomic<int32_t> fadeMode_{0};  // 0 none, 1 fading in, -1 fading out, -2 faded out
    std::atomic<int32_t> fadeFramesRemaining_{0};
    // The lost-cycle count, and the callback's own record of the stream's clock (reset while no
    // callback runs, at each stream start): frames given to callbacks, the last device frame seen,
    // the least device frames ahead of the frames given (the callbacks' phase in their cycle), and the
    // cycles already counted for this stream.
    std::atomic<uint64_t> lostDeviceCycles_{0};
    bool deviceClockStarted_ = false;
    int64_t deviceClockFramesGiven_ = 0;
    int64_t deviceClockLastFrame_ = 0;
    int64_t deviceClockBase_ = 0;
    int64_t deviceClockLost_ = 0;
    void resetDeviceClock_();
};

// Stops the stream for the duration of an edit and restarts it afterwards when the engine was ready.
class AudioPauseScope {
public:
    // A null server means the program's one.
    explicit AudioPauseScope(bool pause, AudioServer* server = nullptr);
    ~AudioPauseScope();
    AudioPauseScope(const AudioPauseScope&) = delete;
    AudioPauseScope& operator=(const AudioPauseScope&) = delete;

private:
    AudioServer* server_ = nullptr;
    bool resume_ = false;
};
