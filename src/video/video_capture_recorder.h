// The window recorder: the one process-wide object that records the main window with the master
// output to an MP4 file, or streams both live through the external encoder. The user-interface thread
// starts, stops, cancels and reads it; the core thread feeds the master-audio ring; the capture thread
// (capture_worker.cpp) consumes the ring and reports the job's outcome through setState.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window_capture.h"

enum VideoCaptureState : uint8_t {
    kVideoCaptureIdle = 0,
    kVideoCaptureStarting = 1,
    kVideoCaptureRunning = 2,
    kVideoCaptureStopping = 3,
    kVideoCaptureFinished = 4,
    kVideoCaptureFailed = 5,
};

struct VideoCaptureSettings {
    std::string directory;   // empty: the default folder
    int32_t sizePreset = 2;  // 0 fits into 3840 x 2160, 1 into 1920 x 1080, 2 into 1280 x 720
    int32_t fps = 30;
    int32_t bitrateMbps = 16;
    bool audioEnabled = true;
    int32_t audioKbps = 192;
};

struct VideoCaptureStatus {
    uint8_t state = kVideoCaptureIdle;
    std::string outputPath;
    std::string message;
    uint64_t revision = 0;
    int64_t elapsedMs = 0;
    uint64_t audioBlocksDropped = 0;
    uint64_t audioBlocksReceived = 0;
    uint64_t audioBlocksWithSignal = 0;
    bool live = false;
    // Times the master stopped producing audio for long while the picture went on (its stream was
    // stopped, or the engine fell behind for good), and the silence that keeps the audio in step since.
    uint64_t audioResyncs = 0;
    uint64_t audioResyncMs = 0;
};

// The frames one slot of the master-audio ring holds: the engine's usual block. A longer block (up to
// kMasterAudioMaxBlockFrames) takes consecutive slots, so the ring's length in time does not shrink
// with the block size the slots were sized for.
inline constexpr uint32_t kMasterAudioSlotFrames = 256;
// The longest master block taken: the engine's longest block (foundation/audio_midi_settings.h), so that
// no device buffer size the engine runs leaves the recording without its audio.
inline constexpr uint32_t kMasterAudioMaxBlockFrames = 8192;
// How long the master's audio must stay more than a quarter second behind the picture, without catching
// up, before it is taken for stopped and moved to the picture clock. A core thread that was held up and
// renders a burst to catch up comes back within this; a stream that was stopped and restarted does not.
inline constexpr int64_t kMasterAudioPauseMs = 500;

// No member initialisers: the program's recorder is a static whose ring (4 MB) would otherwise be
// written by its constructor and stay resident in every session; commitAudioRing writes it when a
// recording starts, and a slot is read only after the core thread has filled it.
struct MasterAudioSlot {
    uint32_t frameCount;
    uint64_t framePosition;
    float samples[2 * kMasterAudioSlotFrames];
};

// The texts the start operations refuse with.
inline constexpr const char* kVideoStartRefusal =
    "Video recording requires a valid window and a 44.1 or 48 kHz audio rate";
inline constexpr const char* kLiveStartRefusal = "YouTube LIVE requires a window and 44.1 or 48 kHz audio";
inline constexpr const char* kLiveTargetRefusal = "Invalid YouTube RTMPS URL or stream key";
inline constexpr const char* kLiveNoIngestSuffix =
    "YouTube LIVE is not configured: set the ingest host suffix (preference \"liveIngestHostSuffix\")";

class VideoCaptureRecorder {
public:
    // About 12 s at 44.1 kHz: the capture thread runs below normal priority and encodes video between
    // its audio drains, so on a loaded machine it may stall for seconds while the engine keeps up; the
    // ring rides that out, and dropped video frames are the only loss.
    static constexpr uint32_t kRingSlots = 2048;

    VideoCaptureRecorder();
    ~VideoCaptureRecorder();
    VideoCaptureRecorder(const VideoCaptureRecorder&) = delete;
    VideoCaptureRecorder& operator=(const VideoCaptureRecorder&) = delete;

    bool startRecording(CaptureWindowHandle window, int32_t sampleRate, VideoCaptureSettings settings);
    bool startLive(CaptureWindowHandle window, int32_t sampleRate, VideoCaptureSettings settings,
                   const std::string& ingestUrl, const std::string& streamKey);
    void stop();
    void cancel();
    void shutdown();
    VideoCaptureStatus getStatus() const;
    // Runs on the core thread inside a block: no locks, no allocation. A block is stored whole or, when
    // the ring has no room for all of it, counted as dropped. Blocks are placed by the master's own
    // frame count, anchored to the picture clock by the first block of the job, so a burst the engine
    // renders to catch up lands where its frames belong; a dropped block keeps its frames' place (the
    // capture thread fills it with silence), and only a master that stays behind the picture for
    // kMasterAudioPauseMs is moved to the picture clock (counted in audioResyncs).
    void pushMasterAudio(const float* left, const float* right, uint32_t frames, uint32_t rate);
    void setState(uint8_t state, const std::string& message);

    // Both throw std::runtime_error with the texts of the folder and name rules.
    std::filesystem::path resolveOutputDirectory(const VideoCaptureSettings& settings) const;
    std::filesystem::path makeUniqueOutputPath(const VideoCaptureSettings& settings) const;

    // The members the capture thread works with.
    MasterAudioSlot audioRing[kRingSlots];
    std::atomic<uint64_t> readIndex{0};
    std::atomic<uint64_t> writeIndex{0};
    std::atomic<uint64_t> audioBlocksDropped{0};
    std::atomic<uint64_t> audioBlocksReceived{0};
    std::atomic<uint64_t> audioBlocksWithSignal{0};
    std::atomic<uint64_t> audioResyncs{0};
    std::atomic<uint64_t> audioResyncFrames{0};
    uint64_t nextAudioFrame = 0;  // core thread, and the capture thread once audio is no longer accepted
    std::atomic<int32_t> audioPushersInside{0};
    std::atomic<bool> acceptAudio{false};
    std::atomic<bool> sampleRateChanged{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> liveMode{false};
    std::atomic<uint8_t> state{kVideoCaptureIdle};
    std::atomic<uint64_t> statusRevision{0};
    std::atomic<int64_t> startTimeMs{0};
    std::atomic<int64_t> finalElapsedMs{0};
    std::atomic<uint32_t> sampleRate{44100};
    // The steady clock in milliseconds that startTimeMs, the audio's placement and the elapsed time
    // read (VideoCaptureNowMs when null); set only while no job runs. Tests put a clock of their own
    // here so that a held-up engine is a step of that clock rather than a race with the machine's load.
    int64_t (*clockMs)() = nullptr;
    mutable std::mutex statusMutex;
    std::string outputPath;
    std::string statusMessage;
    std::thread workerThread;
    std::mutex controlMutex;

    // Makes a blocked write into the encoder pipe return at once (the stand-in for cancelling the
    // capture thread's synchronous I/O): the capture thread polls this descriptor next to the pipe.
    int cancelIoFd() const { return cancelIoFd_; }
    void cancelPendingIo();
    void clearPendingIoCancel();
    // Writes every slot of the audio ring once, before the first recording accepts audio, so that the
    // core thread never faults in a page of it. Capture thread, while no audio is accepted.
    void commitAudioRing();

    int64_t nowMs() const;

private:
    uint64_t placeMasterBlock_(uint32_t rate);
    void resetJobFields(int32_t rate, bool live);
    void joinWorker();
    int cancelIoFd_ = -1;
    bool audioRingCommitted_ = false;
    // The core thread's own placement state for the current job.
    bool audioAnchored_ = false;
    bool watchingBehind_ = false;
    int64_t behindSinceMs_ = 0;
    uint64_t behindAtWatchStart_ = 0;
};

VideoCaptureRecorder& GetVideoCaptureRecorder();

// Steady-clock milliseconds, the clock of startTimeMs.
int64_t VideoCaptureNowMs();
// The recorder's normalisation of the settings (size 0..2 else 2, fps 60 or 30, 8/32 else 16 Mbit/s,
// 128/256 else 192 kbit/s).
VideoCaptureSettings NormalizeVideoCaptureSettings(VideoCaptureSettings settings);
// The user's Videos folder: XDG_VIDEOS_DIR of the user-dirs file, else ~/Videos; created when missing.
// Empty when there is no home folder.
std::filesystem::path FindUserVideosFolder();
