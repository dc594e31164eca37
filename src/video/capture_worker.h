// The capture thread of one recording or live job: captures the window, scales and paces its frames,
// drains the master-audio ring and hands both to the MP4 writer or the live encoder, then reports the
// outcome through the recorder's state. Runs on its own thread, started by the recorder.
#pragma once

#include <cstdint>
#include <string>

#include "platform/window_capture.h"
#include "video/video_capture_recorder.h"

void VideoCaptureWorkerMain(VideoCaptureRecorder* recorder, CaptureWindowHandle window, int32_t sampleRate,
                            std::string outputPath, VideoCaptureSettings settings, std::string targetUrl);

struct VideoOutputSize {
    int32_t width = 0;
    int32_t height = 0;
};
// The size a window of srcWidth x srcHeight is recorded at for a size preset: fitted into the preset's
// box, never enlarged, each side even and at least 2.
VideoOutputSize ComputeVideoOutputSize(int32_t srcWidth, int32_t srcHeight, int32_t sizePreset);

// Nearest-neighbour scaling of a top-first picture into a bottom-up frame buffer of outWidth x outHeight.
void ScaleFrameBottomUp(const CaptureFrame& source, uint8_t* out, int32_t outWidth, int32_t outHeight);

// The frame index to write at elapsed time t (100 ns units), or -1 when no frame is due yet: the next
// index, or the index of the current time when the writer has fallen more than two frames behind.
int64_t DueVideoFrameIndex(int64_t elapsed100ns, uint64_t nextFrameIndex, int32_t fps);

// The message a finished job reports when `lost` of the `total` master-audio blocks found the ring full.
std::string AudioLossMessage(bool live, uint64_t lost, uint64_t total);
// The message of a finished job whose master audio stopped `resyncs` times while the picture went on,
// `silenceMs` in all, with the loss message first when blocks were also lost (`lost` of `total`).
std::string AudioGapMessage(bool live, uint64_t lost, uint64_t total, uint64_t resyncs, uint64_t silenceMs);
