// The window recorder's control side: start, stop, cancel, shutdown and the status on the
// user-interface thread, and the master-audio ring's producer on the core thread.
#include "video/video_capture_recorder.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "video/capture_worker.h"
#include "video/live_encoder.h"

namespace fs = std::filesystem;

// The steady clock does not jump when the system's date or time is changed. A reading is only good
// for differences, not as a date.
int64_t VideoCaptureNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Replaces each unsupported value on its own instead of refusing the job: 24 fps becomes 30, 20
// Mbit/s becomes 16.
VideoCaptureSettings NormalizeVideoCaptureSettings(VideoCaptureSettings s) {
    if (s.sizePreset < 0 || s.sizePreset > 2) s.sizePreset = 2;
    s.fps = s.fps == 60 ? 60 : 30;
    if (s.bitrateMbps != 8 && s.bitrateMbps != 32) s.bitrateMbps = 16;
    if (s.audioKbps != 128 && s.audioKbps != 256) s.audioKbps = 192;
    return s;
}

fs::path FindUserVideosFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config.
    const fs::path dirs =
        (config != nullptr && *config == '/' ? fs::path(config) : fs::path(home) / ".config") /
        "user-dirs.dirs";
    fs::path videos = fs::path(home) / "Videos";
    std::ifstream in(dirs);
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_VIDEOS_DIR=\"";
        // The size test rejects a line that ends at the opening quote, for which the length passed
        // to substr below would wrap around.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // With HOME=/home/u, "$HOME/Films" becomes "/home/u/Films"; only a leading $HOME is
        // replaced.
        if (value.rfind("$HOME", 0) == 0) value = std::string(home) + value.substr(5);
        // Relative values are skipped, and a later usable line replaces an earlier one.
        if (!value.empty() && value.front() == '/') videos = value;
    }
    std::error_code ec;
    fs::create_directories(videos, ec);
    if (ec || !fs::is_directory(videos, ec)) return {};
    return videos;
}

int64_t VideoCaptureRecorder::nowMs() const { return clockMs != nullptr ? clockMs() : VideoCaptureNowMs(); }

// Non-blocking, so that clearPendingIoCancel returns at once when nothing was signalled. If
// creation fails, the negative descriptor turns both cancel helpers into no-ops.
VideoCaptureRecorder::VideoCaptureRecorder() { cancelIoFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void VideoCaptureRecorder::commitAudioRing() {
    if (audioRingCommitted_) return;
    for (MasterAudioSlot& slot : audioRing) slot = MasterAudioSlot{};
    audioRingCommitted_ = true;
}

// The worker holds a pointer to this object, so it is joined before the descriptor is closed and
// the members go away.
VideoCaptureRecorder::~VideoCaptureRecorder() {
    shutdown();
    if (cancelIoFd_ >= 0) ::close(cancelIoFd_);
}

// The counter stays non-zero until it is read, so a cancel sent before the capture thread starts
// polling is not lost.
void VideoCaptureRecorder::cancelPendingIo() {
    if (cancelIoFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancelIoFd_, &one, sizeof one);
}

// One read resets the counter to zero, however many cancels were added to it.
void VideoCaptureRecorder::clearPendingIoCancel() {
    if (cancelIoFd_ < 0) return;
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(cancelIoFd_, &value, sizeof value);
}

// The message is written before the state, so a thread that sees the new state does not find the
// previous message with it.
void VideoCaptureRecorder::setState(uint8_t newState, const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusMessage = message;
    }
    state.store(newState);
    statusRevision.fetch_add(1);
}

// Both start functions call this after joinWorker, so no capture thread is using the indices. It
// leaves audio refused and startTimeMs at 0, which getStatus and placeMasterBlock_ take to mean
// that the picture clock has not started.
void VideoCaptureRecorder::resetJobFields(int32_t rate, bool live) {
    acceptAudio.store(false);
    readIndex.store(0);
    writeIndex.store(0);
    audioBlocksDropped.store(0);
    audioBlocksReceived.store(0);
    audioBlocksWithSignal.store(0);
    audioResyncs.store(0);
    audioResyncFrames.store(0);
    nextAudioFrame = 0;
    audioAnchored_ = false;
    watchingBehind_ = false;
    finalElapsedMs.store(0);
    sampleRateChanged.store(false);
    stopRequested.store(false);
    cancelRequested.store(false);
    startTimeMs.store(0);
    sampleRate.store(static_cast<uint32_t>(rate));
    liveMode.store(live);
    // A wake-up left by the previous job's stop or shutdown would otherwise interrupt the new job.
    clearPendingIoCancel();
}

// A thread that has ended stays joinable, and assigning a new std::thread over a joinable one
// terminates the program.
void VideoCaptureRecorder::joinWorker() {
    if (workerThread.joinable()) workerThread.join();
}

// Relies on the enum's order: starting, running and stopping are the consecutive values 1 to 3.
static bool IsActive(uint8_t s) { return s >= kVideoCaptureStarting && s <= kVideoCaptureStopping; }

bool VideoCaptureRecorder::startRecording(CaptureWindowHandle window, int32_t rate,
                                          VideoCaptureSettings settings) {
    std::lock_guard<std::mutex> control(controlMutex);
    if (IsActive(state.load())) return false;
    // The rate matters only when audio is recorded; a silent recording starts with any rate.
    if (!window || !window->isLive() || (settings.audioEnabled && rate != 44100 && rate != 48000)) {
        setState(kVideoCaptureFailed, kVideoStartRefusal);
        return false;
    }
    joinWorker();
    try {
        settings = NormalizeVideoCaptureSettings(settings);
        const fs::path path = makeUniqueOutputPath(settings);
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            outputPath = path.string();
        }
        resetJobFields(rate, false);
        // Set before the thread exists, so that it cannot overwrite a state the worker reports. If
        // the thread cannot be created, the handler below turns it into a failure.
        setState(kVideoCaptureStarting, "");
        workerThread = std::thread(VideoCaptureWorkerMain, this, std::move(window), rate, path.string(),
                                   settings, std::string());
        return true;
    } catch (const std::exception& e) {
        setState(kVideoCaptureFailed, e.what());
        return false;
    }
}

bool VideoCaptureRecorder::startLive(CaptureWindowHandle window, int32_t rate, VideoCaptureSettings settings,
                                     const std::string& ingestUrl, const std::string& streamKey) {
    std::lock_guard<std::mutex> control(controlMutex);
    if (IsActive(state.load())) return false;
    // Set ahead of the checks, so that getStatus marks a refused start as a live one too.
    liveMode.store(true);
    // Without a configured ingest domain any host would receive the stream key: nothing is accepted.
    const std::string suffix = GetPreferencesSnapshot().liveIngestHostSuffix;
    if (suffix.empty()) {
        setState(kVideoCaptureFailed, kLiveNoIngestSuffix);
        return false;
    }
    if (!LiveIngestUrl(ingestUrl, suffix) || !IsValidLiveStreamKey(streamKey)) {
        setState(kVideoCaptureFailed, kLiveTargetRefusal);
        return false;
    }
    if (!window || !window->isLive() || (rate != 44100 && rate != 48000)) {
        setState(kVideoCaptureFailed, kLiveStartRefusal);
        return false;
    }
    joinWorker();
    // The live format is fixed, whatever the caller chose: 1280 x 720 at most, 30 fps, 8 Mbit/s,
    // with audio at 192 kbit/s.
    settings.sizePreset = 2;
    settings.fps = 30;
    settings.bitrateMbps = 8;
    settings.audioEnabled = true;
    settings.audioKbps = 192;
    try {
        resetJobFields(rate, true);
        {
            std::lock_guard<std::mutex> lock(statusMutex);
            // getStatus hands this text out, so it is a label and not the target, which contains
            // the stream key.
            outputPath = "YouTube LIVE";
        }
        setState(kVideoCaptureStarting, "");
        std::string target = ingestUrl;
        // "app" and "app/" both end up as "app/" followed by the key.
        if (target.empty() || target.back() != '/') target += '/';
        target += streamKey;
        workerThread = std::thread(VideoCaptureWorkerMain, this, std::move(window), rate, std::string(),
                                   settings, std::move(target));
        return true;
    } catch (const std::exception& e) {
        setState(kVideoCaptureFailed, e.what());
        return false;
    }
}

// Only requests the end and returns without joining; the thread is joined by the next start or by
// shutdown. A repeated call finds the state already stopping and does nothing.
void VideoCaptureRecorder::stop() {
    const uint8_t s = state.load();
    if (s != kVideoCaptureStarting && s != kVideoCaptureRunning) return;
    stopRequested.store(true);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusMessage.clear();
    }
    state.store(kVideoCaptureStopping);
    statusRevision.fetch_add(1);
    // The capture thread may be blocked writing to the encoder pipe, where it would not notice
    // stopRequested.
    if (liveMode.load()) cancelPendingIo();
}

// Unlike stop, this is also accepted while the job is stopping, so a stop can still be turned into
// a cancel. Live jobs ignore it.
void VideoCaptureRecorder::cancel() {
    if (liveMode.load()) return;
    if (!IsActive(state.load())) return;
    // Stored before stopRequested, so that a worker that sees this stop request also sees the
    // cancel.
    cancelRequested.store(true);
    stopRequested.store(true);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        statusMessage.clear();
    }
    state.store(kVideoCaptureStopping);
    statusRevision.fetch_add(1);
}

// Holding controlMutex through the join keeps a new job from starting meanwhile. The state is not
// consulted, so a finished thread is joined as well, and a second call finds nothing to join.
void VideoCaptureRecorder::shutdown() {
    std::lock_guard<std::mutex> control(controlMutex);
    stopRequested.store(true);
    acceptAudio.store(false);
    if (workerThread.joinable()) {
        if (liveMode.load()) cancelPendingIo();
        workerThread.join();
    }
}

VideoCaptureStatus VideoCaptureRecorder::getStatus() const {
    VideoCaptureStatus out;
    out.state = state.load();
    out.live = liveMode.load();
    out.revision = statusRevision.load();
    out.audioBlocksDropped = audioBlocksDropped.load();
    out.audioBlocksReceived = audioBlocksReceived.load();
    out.audioBlocksWithSignal = audioBlocksWithSignal.load();
    out.audioResyncs = audioResyncs.load();
    const uint32_t rate = sampleRate.load();
    // 22050 frames at 44100 Hz give 500 ms.
    out.audioResyncMs = rate != 0 ? audioResyncFrames.load() * 1000 / rate : 0;
    const int64_t start = startTimeMs.load();
    // Time runs only for an active job whose picture clock has started; otherwise the stored final
    // value is shown, which is 0 after a reset.
    if (start != 0 && IsActive(out.state)) {
        out.elapsedMs = std::max<int64_t>(nowMs() - start, 0);
    } else {
        out.elapsedMs = finalElapsedMs.load();
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    out.outputPath = outputPath;
    out.message = statusMessage;
    return out;
}

void VideoCaptureRecorder::pushMasterAudio(const float* left, const float* right, uint32_t frames,
                                           uint32_t rate) {
    if (!acceptAudio.load(std::memory_order_acquire)) return;
    audioPushersInside.fetch_add(1, std::memory_order_acq_rel);
    // Lowers the count on every return path below.
    struct Leave {
        std::atomic<int32_t>& inside;
        ~Leave() { inside.fetch_sub(1, std::memory_order_acq_rel); }
    } leave{audioPushersInside};
    // Checked again after being counted as inside: if acceptAudio was cleared between the two
    // checks, the call leaves before touching the ring or nextAudioFrame.
    if (!acceptAudio.load(std::memory_order_acquire)) return;
    // Blocks at another rate are not resampled; the change is flagged for the capture thread and
    // the block is not counted as dropped.
    if (rate != sampleRate.load(std::memory_order_relaxed)) {
        sampleRateChanged.store(true);
        return;
    }
    if (left == nullptr || right == nullptr || frames < 1 || frames > kMasterAudioMaxBlockFrames) return;

    const uint64_t pos = placeMasterBlock_(rate);
    // Advanced before the check for room, so a dropped block still uses up its frames and later
    // blocks keep their positions.
    nextAudioFrame = pos + frames;

    // Rounds up: 600 frames take three slots of 256, 256 and 88 frames.
    const uint32_t slots = (frames + kMasterAudioSlotFrames - 1) / kMasterAudioSlotFrames;
    const uint64_t w = writeIndex.load(std::memory_order_relaxed);
    // The indices only grow during a job, so their difference is the number of slots in use. With
    // w = 2050 and a read index of 5, 2045 are used: three more fit, four do not.
    if (w - readIndex.load(std::memory_order_acquire) + slots > kRingSlots) {
        audioBlocksDropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bool signal = false;
    for (uint32_t s = 0; s < slots; ++s) {
        MasterAudioSlot& slot = audioRing[(w + s) % kRingSlots];
        const uint32_t first = s * kMasterAudioSlotFrames;
        const uint32_t count = std::min(frames - first, kMasterAudioSlotFrames);
        slot.frameCount = count;
        slot.framePosition = pos + first;
        for (uint32_t i = 0; i < count; ++i) {
            const float l = left[first + i];
            const float r = right[first + i];
            slot.samples[2 * i] = l;
            slot.samples[2 * i + 1] = r;
            // One sample beyond 0.0001 of full scale, about -80 dB, marks the whole block as
            // having signal.
            signal = signal || l > 0.0001f || l < -0.0001f || r > 0.0001f || r < -0.0001f;
        }
    }
    audioBlocksReceived.fetch_add(1, std::memory_order_relaxed);
    if (signal) audioBlocksWithSignal.fetch_add(1, std::memory_order_relaxed);
    // Published once, after all slots are filled; the release order lets a reader that acquires
    // this index see the complete block.
    writeIndex.store(w + slots, std::memory_order_release);
}

// Runs on the core thread inside a block: no locks, no allocation.
uint64_t VideoCaptureRecorder::placeMasterBlock_(uint32_t rate) {
    const int64_t start = startTimeMs.load(std::memory_order_relaxed);
    if (start == 0) return nextAudioFrame;
    const int64_t now = nowMs();
    // The frame the picture has reached: 2500 ms at 48 kHz is frame 120000.
    const uint64_t wall = static_cast<uint64_t>(std::max<int64_t>(now - start, 0)) * rate / 1000;
    if (!audioAnchored_) {
        audioAnchored_ = true;
        return wall;
    }
    // The wall clock is not followed block by block: a core thread held up and then rendering a burst
    // would have its first late block moved to the clock and the rest of the burst written after it,
    // silence the master never had and everything after it late against the picture.
    const uint64_t pos = nextAudioFrame;
    // Audio ahead of the clock counts as not behind, so it is never pulled back.
    const uint64_t behind = wall > pos ? wall - pos : 0;
    // At 48 kHz up to 12000 frames of lag are tolerated, and returning within that ends the watch.
    if (behind <= rate / 4) {
        watchingBehind_ = false;
        return pos;
    }
    // A master catching up is watched afresh from where it got to.
    if (!watchingBehind_ || behind + rate / 8 < behindAtWatchStart_) {
        watchingBehind_ = true;
        behindSinceMs_ = now;
        behindAtWatchStart_ = behind;
        return pos;
    }
    if (now - behindSinceMs_ < kMasterAudioPauseMs) return pos;
    watchingBehind_ = false;
    audioResyncs.fetch_add(1, std::memory_order_relaxed);
    audioResyncFrames.fetch_add(behind, std::memory_order_relaxed);
    // The jump leaves a gap of `behind` frames in the slot positions, and the caller continues
    // counting from the new place.
    return wall;
}

fs::path VideoCaptureRecorder::resolveOutputDirectory(const VideoCaptureSettings& settings) const {
    if (!settings.directory.empty()) {
        const std::string& d = settings.directory;
        // Absolute on this system means rooted. A drive-letter form is kept acceptable as designed, but it
        // names no folder here, so it is refused as relative rather than created below the current one.
        if (d.front() != '/') throw std::runtime_error("Video directory must be an absolute path");
        return fs::path(d);
    }
    const fs::path videos = FindUserVideosFolder();
    if (videos.empty()) throw std::runtime_error("Cannot locate Videos folder");
    return videos / "Quillvar";
}

// Creates the folder but not the file: the name is only known to be free at the moment of the
// check.
fs::path VideoCaptureRecorder::makeUniqueOutputPath(const VideoCaptureSettings& settings) const {
    const fs::path folder = resolveOutputDirectory(settings);
    fs::create_directories(folder);
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const unsigned ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm t{};
    localtime_r(&seconds, &t);
    // Tries the plain name first, then the suffixes _1 to _99.
    for (unsigned n = 0; n <= 99; ++n) {
        char name[96];
        if (n == 0) {
            std::snprintf(name, sizeof name, "Quillvar_%04u%02u%02u_%02u%02u%02u_%03u.mp4", t.tm_year + 1900u,
                          t.tm_mon + 1u, unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
                          unsigned(t.tm_sec), ms);
        } else {
            std::snprintf(name, sizeof name, "Quillvar_%04u%02u%02u_%02u%02u%02u_%03u_%u.mp4",
                          t.tm_year + 1900u, t.tm_mon + 1u, unsigned(t.tm_mday), unsigned(t.tm_hour),
                          unsigned(t.tm_min), unsigned(t.tm_sec), ms, n);
        }
        const fs::path candidate = folder / name;
        std::error_code ec;
        const bool exists = fs::exists(candidate, ec);
        // When existence cannot be determined, the name is not taken for free; startRecording
        // reports the error as its failure message.
        if (ec) throw fs::filesystem_error(ec.message(), candidate, ec);
        if (!exists) return candidate;
    }
    throw std::runtime_error("Cannot create unique MP4 filename");
}

VideoCaptureRecorder& GetVideoCaptureRecorder() {
    // Built on the first call; its destructor at normal program exit joins a worker that is still
    // running.
    static VideoCaptureRecorder recorder;
    return recorder;
}
