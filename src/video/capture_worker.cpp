// The capture thread. It owns the frame buffer, the capture session and the sink of its job; it shares
// with the user-interface thread only the recorder's atomics and its status strings, and with the core
// thread only the master-audio ring.
#include "video/capture_worker.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "video/live_encoder.h"
#include "video/mp4_sink_writer.h"

namespace fs = std::filesystem;

namespace {

// The two sinks behind one face, so the loop reads as one job.
struct Sink {
    // Just one of the two is set, before the Sink is first used. The methods test mp4 and
    // otherwise dereference live, so a Sink with neither must not be called.
    std::unique_ptr<Mp4SinkWriter> mp4;
    std::unique_ptr<LiveEncoderProcess> live;

    // Counts stereo frames, not floats. Job takes it as the current position on the audio
    // timeline.
    uint64_t audioWritten() const { return mp4 ? mp4->audioFramesWritten : live->audioFramesWritten; }
    void writeAudio(const float* samples, uint32_t frames) {
        if (mp4) {
            mp4->WriteMp4AudioSample(samples, frames);
        } else {
            live->WriteLiveAudioChunk(samples, frames);
        }
    }
    void writeVideo(const uint8_t* frame, uint64_t index) {
        if (mp4) {
            mp4->WriteMp4VideoSample(frame, index);
        } else {
            live->WriteLiveVideoFrame(frame, index);
        }
    }
};

class Job {
public:
    // The silence buffer holds 2048 stereo frames, well above the 512 that padSilence asks for at
    // a time.
    Job(VideoCaptureRecorder& r, int32_t rate, const VideoCaptureSettings& s)
        : rec_(r), rate_(rate), settings_(s), silence_(2 * 2048, 0.0f) {}

    // The sink's audio so far, padded with silence up to `target` frames.
    void padSilence(Sink& sink, uint64_t target) {
        // With audio off nothing may be written, whatever the target.
        if (!settings_.audioEnabled) return;
        while (sink.audioWritten() < target) {
            // Written 1000 with target 2200 gives pieces of 512, 512 and 176. The loop condition
            // keeps the subtraction from wrapping below zero.
            const uint64_t n = std::min<uint64_t>(target - sink.audioWritten(), 512);
            sink.writeAudio(silence_.data(), static_cast<uint32_t>(n));
        }
    }

    // One ring slot at the read index.
    void drainSlot(Sink& sink) {
        // The index only counts up; the modulo below picks the slot.
        const uint64_t r = rec_.readIndex.load(std::memory_order_relaxed);
        const MasterAudioSlot& slot = rec_.audioRing[r % VideoCaptureRecorder::kRingSlots];
        uint64_t written = sink.audioWritten();
        // The slot's framePosition decides where its audio belongs. With 1000 frames written, a
        // slot at 1256 first gets 256 frames of silence, which keeps the sound in step after a
        // gap.
        if (slot.framePosition > written) {
            padSilence(sink, slot.framePosition);
            written = sink.audioWritten();
        }
        // A slot that starts before the written position loses its overlapping head. With 1000
        // written, 256 frames at 900 skip 100 and write 156; 256 frames at 500 are skipped whole.
        uint64_t skip = 0;
        if (slot.framePosition < written)
            skip = std::min<uint64_t>(written - slot.framePosition, slot.frameCount);
        if (skip < slot.frameCount) {
            // Samples are interleaved stereo, hence two floats for each skipped frame.
            sink.writeAudio(slot.samples + 2 * skip, static_cast<uint32_t>(slot.frameCount - skip));
        }
        // Must come last: advancing the index gives the slot back for reuse, and the release order
        // keeps the reads of its samples ahead of that.
        rec_.readIndex.store(r + 1, std::memory_order_release);
    }

    // The slots waiting when it is called; true when there were any.
    bool drainWaiting(Sink& sink) {
        // The end is fixed on entry, so blocks that arrive during the drain wait for the next pass
        // and cannot keep the loop from its video work.
        const uint64_t until = rec_.writeIndex.load(std::memory_order_acquire);
        if (rec_.readIndex.load(std::memory_order_relaxed) >= until) return false;
        while (rec_.readIndex.load(std::memory_order_relaxed) < until) drainSlot(sink);
        return true;
    }

    // Looks at the live write index, unlike drainWaiting, so the final drain goes on until the
    // ring is empty.
    bool slotWaiting() const {
        return rec_.readIndex.load(std::memory_order_relaxed) <
               rec_.writeIndex.load(std::memory_order_acquire);
    }

    // The time since the start as audio frames: 2500 ms at 48000 gives 120000. A negative
    // difference is raised to 0 before the unsigned cast, and multiplying before dividing keeps
    // the part below a second.
    uint64_t wallFrames() const {
        const int64_t start = rec_.startTimeMs.load();
        return static_cast<uint64_t>(std::max<int64_t>(rec_.nowMs() - start, 0)) *
               static_cast<uint64_t>(rate_) / 1000;
    }

private:
    VideoCaptureRecorder& rec_;
    int32_t rate_;
    // A copy of its own, while the recorder is held by reference and must outlive the job.
    VideoCaptureSettings settings_;
    std::vector<float> silence_;
};

// The flag is cleared first and the pushers already inside are waited for afterwards; in the other
// order a new one could enter after the wait. A second call does no harm, which the clean-up
// relies on.
void StopAcceptingAudio(VideoCaptureRecorder& rec) {
    rec.acceptAudio.store(false);
    while (rec.audioPushersInside.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Must run on the capture thread itself: on Linux the nice value is set for this thread id alone,
// and pthread_sigmask changes only the caller's mask.
void LowerThreadPriority() {
    // Below normal: the capture must never compete with the core thread.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    // A write into an encoder that has gone must fail with an error, not end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace

// `total` counts lost and received blocks together. An MP4 with 3 of 500 lost reads "MP4 saved,
// but 3 of 500 Master audio blocks were lost: the recording could not keep up."
std::string AudioLossMessage(bool live, uint64_t lost, uint64_t total) {
    return std::string(live ? "YouTube LIVE ended" : "MP4 saved") + ", but " + std::to_string(lost) + " of " +
           std::to_string(total) + " Master audio blocks were lost: the " + (live ? "stream" : "recording") +
           " could not keep up.";
}

// Joins two separate troubles, lost blocks and stops in the audio. Neither gives an empty string.
// Two resyncs with 1500 ms and no loss read "stopped 2 times: 1.5 s of silence"; when blocks were
// lost as well, the stop becomes a second sentence.
std::string AudioGapMessage(bool live, uint64_t lost, uint64_t total, uint64_t resyncs, uint64_t silenceMs) {
    if (resyncs == 0) return lost > 0 ? AudioLossMessage(live, lost, total) : std::string();
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(silenceMs) / 1000.0);
    const std::string stopped = " stopped " +
                                (resyncs == 1 ? std::string("once") : std::to_string(resyncs) + " times") +
                                ": " + seconds + " s of silence keeps it in step with the picture.";
    if (lost > 0) return AudioLossMessage(live, lost, total) + " The Master audio also" + stopped;
    return std::string(live ? "YouTube LIVE ended" : "MP4 saved") + ", but the Master audio" + stopped;
}

// Fits the source into the preset's box with its proportions kept. Both source sides must be above
// zero, since they are divisors.
VideoOutputSize ComputeVideoOutputSize(int32_t srcWidth, int32_t srcHeight, int32_t sizePreset) {
    static constexpr int32_t kBoxes[3][2] = {{3840, 2160}, {1920, 1080}, {1280, 720}};
    // A preset outside 0..2 takes the nearest box instead of reading past the table.
    const int32_t* box = kBoxes[std::clamp(sizePreset, 0, 2)];
    // The tighter side decides, and the 1.0 prevents enlarging. A 2560x2160 source with preset 1
    // has ratios 0.75 and 0.5, so it becomes 1280x1080.
    const double scale =
        std::min({static_cast<double>(box[0]) / srcWidth, static_cast<double>(box[1]) / srcHeight, 1.0});
    auto side = [scale](int32_t src) {
        // Clearing the lowest bit makes the side even, so an unscaled 1001x701 becomes 1000x700.
        // The floor of 2 keeps a very thin source from reaching 0.
        const int32_t v = static_cast<int32_t>(scale * src);
        return std::max(2, v & ~1);
    };
    return {side(srcWidth), side(srcHeight)};
}

// Nearest-neighbour scaling that also turns the picture upside down. `out` must hold outWidth *
// outHeight * 4 bytes.
void ScaleFrameBottomUp(const CaptureFrame& source, uint8_t* out, int32_t outWidth, int32_t outHeight) {
    const int64_t sw = source.width;
    const int64_t sh = source.height;
    for (int32_t i = 0; i < outHeight; ++i) {
        const int64_t sy = std::min<int64_t>(static_cast<int64_t>(i) * sh / outHeight, sh - 1);
        // Rows are found by rowPitch, in bytes, because a row may be longer than its visible
        // pixels.
        const uint32_t* src =
            reinterpret_cast<const uint32_t*>(source.pixels + static_cast<size_t>(sy) * source.rowPitch);
        // Source row 0 lands in the last output row.
        uint8_t* dst = out + static_cast<size_t>(outHeight - 1 - i) * static_cast<size_t>(outWidth) * 4;
        for (int32_t j = 0; j < outWidth; ++j) {
            const int64_t sx = std::min<int64_t>(static_cast<int64_t>(j) * sw / outWidth, sw - 1);
            // The four bytes of a pixel are copied as they are, with no change to the channel
            // order.
            std::memcpy(dst + static_cast<size_t>(j) * 4, src + sx, 4);
        }
    }
}

// `t` is in units of 100 ns, 10000000 to the second. Gives -1 while frame `next` is not yet due,
// else the index to write now. At 30 fps frame 10 is due from t = 3333333.
int64_t DueVideoFrameIndex(int64_t t, uint64_t next, int32_t fps) {
    if (t < static_cast<int64_t>(next) * 10000000 / fps) return -1;
    const uint64_t due = static_cast<uint64_t>(t) * static_cast<uint64_t>(fps) / 10000000;
    // Small delays are caught up frame by frame; larger ones jump. At 30 fps with next = 10, t =
    // 4000000 makes 12 due and still returns 10, while t = 5000000 makes 15 due and returns 15.
    // The first frame is index 0 however late it comes.
    return static_cast<int64_t>(next != 0 && due > next + 2 ? due : next);
}

// The thread's body. An empty outputPath selects the live job. Set-up, loop and finish run inside
// the try block, and the clean-up after it runs on every path. The recorder must outlive the
// thread.
void VideoCaptureWorkerMain(VideoCaptureRecorder* recorder, CaptureWindowHandle window, int32_t sampleRate,
                            std::string outputPath, VideoCaptureSettings settings, std::string targetUrl) {
    VideoCaptureRecorder& rec = *recorder;
    const bool live = outputPath.empty();
    bool finishedCleanly = false;
    std::optional<std::string> failure;
    LowerThreadPriority();
    try {
        std::string error;
        std::unique_ptr<WindowCaptureSession> capture = window ? window->createCapture(&error) : nullptr;
        if (!capture)
            throw std::runtime_error("Window capture error: " + (error.empty() ? "no window" : error));
        const int32_t srcWidth = capture->width();
        const int32_t srcHeight = capture->height();
        if (srcWidth < 16 || srcHeight < 16)
            throw std::runtime_error("Window size is too small for video capture");
        const VideoOutputSize out = ComputeVideoOutputSize(srcWidth, srcHeight, settings.sizePreset);
        // Four bytes per pixel, allocated once. It keeps the last scaled picture, so a window that
        // delivers nothing new is still written at the full frame rate.
        std::vector<uint8_t> frameBuffer(static_cast<size_t>(out.width) * out.height * 4, 0);

        Sink sink;
        if (live) {
            sink.live = std::make_unique<LiveEncoderProcess>(sampleRate, out.width, out.height, settings,
                                                             targetUrl, rec.cancelIoFd());
            // The target holds the stream key.
            std::fill(targetUrl.begin(), targetUrl.end(), '\0');
            targetUrl.clear();
        } else {
            sink.mp4 = std::make_unique<Mp4SinkWriter>(outputPath, static_cast<uint32_t>(sampleRate),
                                                       out.width, out.height, settings);
        }
        Job job(rec, sampleRate, settings);

        // Video frames are timed by this steady clock, the audio's final length by startTimeMs;
        // the two are set back to back so that both timelines begin together.
        const auto startClock = std::chrono::steady_clock::now();
        rec.startTimeMs.store(rec.nowMs());
        // Comes before acceptAudio is raised, so no block is let in until the ring has been
        // committed.
        rec.commitAudioRing();
        rec.acceptAudio.store(settings.audioEnabled);
        // A stop asked for during set-up must not be covered by a running state.
        if (!rec.stopRequested.load()) rec.setState(kVideoCaptureRunning, "");

        bool haveFrame = false;
        uint64_t nextFrameIndex = 0;
        auto elapsed100ns = [&] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                        startClock)
                       .count() /
                   100;
        };
        while (true) {
            // Leaves by the finish steps below, so a stopped recording is still completed. The
            // rate change throws instead, because the sink was opened with the old rate.
            if (rec.stopRequested.load()) break;
            if (rec.sampleRateChanged.load())
                throw std::runtime_error("Audio sample rate changed during recording");
            bool busy = false;
            // After the first picture, a new one is fetched only when a frame is due, which saves
            // scaling pictures that would never be written.
            if (!haveFrame ||
                elapsed100ns() >= static_cast<int64_t>(nextFrameIndex) * 10000000 / settings.fps) {
                CaptureFrame frame;
                // The output size was fixed at the start, so a picture of another size is ignored
                // and the previous one stays in use.
                if (capture->tryGetNextFrame(frame) && frame.width == srcWidth && frame.height == srcHeight) {
                    ScaleFrameBottomUp(frame, frameBuffer.data(), out.width, out.height);
                    haveFrame = true;
                    busy = true;
                }
            }
            // Every slot waiting, not a few per pass: a pass also encodes a video frame, and on a loaded
            // machine that can take longer than the audio a few slots hold, so the ring would fill.
            // Video frames that fall behind are skipped; audio is never let fall behind.
            if (job.drainWaiting(sink)) busy = true;
            if (haveFrame) {
                const int64_t index = DueVideoFrameIndex(elapsed100ns(), nextFrameIndex, settings.fps);
                if (index >= 0) {
                    sink.writeVideo(frameBuffer.data(), static_cast<uint64_t>(index));
                    // Follows the index actually written, so after a jump to 15 the next is 16 and
                    // the skipped numbers are not revisited.
                    nextFrameIndex = static_cast<uint64_t>(index) + 1;
                    // Goes round without sleeping, so when several frames are due the audio is
                    // drained between them.
                    continue;
                }
            }
            if (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }

        // Finish.
        StopAcceptingAudio(rec);
        while (job.slotWaiting()) job.drainSlot(sink);
        // Runs after the last slot is written, so that silence is added only at the end. It fills
        // up to the elapsed time or the recorder's own frame count, whichever is later: 10 s at
        // 48000 with 479000 frames written adds 1000.
        if (settings.audioEnabled) job.padSilence(sink, std::max(job.wallFrames(), rec.nextAudioFrame));
        capture.reset();
        // Lands in the handler below, and an MP4 without a picture is then deleted.
        if (!haveFrame) throw std::runtime_error("No window frames received");
        if (sink.mp4) {
            sink.mp4->Finalize();
        } else {
            sink.live->finishAfterStop();
        }
        // Set only once the sink has closed without throwing; otherwise the clean-up removes the
        // file.
        finishedCleanly = true;
        rec.finalElapsedMs.store(std::max<int64_t>(rec.nowMs() - rec.startTimeMs.load(), 0));
        const uint64_t lost = rec.audioBlocksDropped.load();
        const VideoCaptureStatus counts = rec.getStatus();
        if (!rec.cancelRequested.load()) {
            // Losses and stops are reported ahead of everything else. The checks for silent or
            // absent audio apply to an MP4 with audio on.
            if (settings.audioEnabled && (lost > 0 || counts.audioResyncs > 0)) {
                rec.setState(kVideoCaptureFinished,
                             AudioGapMessage(live, lost, lost + rec.audioBlocksReceived.load(),
                                             counts.audioResyncs, counts.audioResyncMs));
            } else if (live || !settings.audioEnabled || rec.audioBlocksWithSignal.load() > 0) {
                rec.setState(kVideoCaptureFinished, "");
            } else if (rec.audioBlocksReceived.load() > 0) {
                rec.setState(kVideoCaptureFinished,
                             "MP4 saved, but Master audio was silent. Check Master routing.");
            } else {
                rec.setState(kVideoCaptureFinished, "MP4 saved, but no Master audio blocks were received.");
            }
        }
    } catch (const std::exception& e) {
        // Once a stop was requested, an error in a live job counts as its normal end.
        if (live && rec.stopRequested.load()) {
            rec.setState(kVideoCaptureFinished, "");
        } else {
            failure = e.what();
        }
    } catch (...) {
        if (live && rec.stopRequested.load()) {
            rec.setState(kVideoCaptureFinished, "");
        } else {
            failure = "Unexpected error during video capture";
        }
    }
    // Covers the paths that threw before the earlier wipe; after that wipe the string is empty and
    // nothing happens here.
    std::fill(targetUrl.begin(), targetUrl.end(), '\0');

    // Clean-up.
    StopAcceptingAudio(rec);
    // Zero means no start time is set, and subtracting it would report the whole clock value as
    // the length.
    if (rec.startTimeMs.load() != 0) {
        rec.finalElapsedMs.store(std::max<int64_t>(rec.nowMs() - rec.startTimeMs.load(), 0));
    }
    // The sink went out of scope with the try block, so it no longer exists when the file is
    // deleted. A file that is already absent is not an error for fs::remove and also leads to the
    // idle state.
    if (rec.cancelRequested.load() && !outputPath.empty()) {
        std::error_code ec;
        fs::remove(outputPath, ec);
        if (!ec) {
            rec.finalElapsedMs.store(0);
            rec.startTimeMs.store(0);
            rec.audioBlocksDropped.store(0);
            rec.audioBlocksReceived.store(0);
            rec.audioBlocksWithSignal.store(0);
            {
                // The path is shared with the user-interface thread, so it is changed under the
                // mutex, unlike the atomic counters above.
                std::lock_guard<std::mutex> lock(rec.statusMutex);
                rec.outputPath.clear();
            }
            rec.setState(kVideoCaptureIdle, "");
        } else {
            rec.setState(kVideoCaptureFailed, "Could not delete cancelled video recording");
        }
    } else {
        if (!finishedCleanly && !outputPath.empty()) {
            // Not examined afterwards: the failure reported is the one that ended the job, not a
            // problem with deleting its file.
            std::error_code ec;
            fs::remove(outputPath, ec);
        }
        // Said only once the partial file is gone, so whoever hears of the failure finds no trace.
        if (failure) rec.setState(kVideoCaptureFailed, *failure);
    }
}
