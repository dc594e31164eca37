// The MP4 file of a recording: H.264 video from the capture's 32-bit frames and AAC audio from the
// master output, written with ffmpeg's libraries. Owned and used by the capture thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "video/video_capture_recorder.h"

struct FfmpegLibrary;
struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
struct AVAudioFifo;

class Mp4SinkWriter {
public:
    // Opens the file and prepares the streams; throws std::runtime_error with "STEP (reason)".
    Mp4SinkWriter(const std::filesystem::path& path, uint32_t sampleRate, int32_t width, int32_t height,
                  const VideoCaptureSettings& settings);
    ~Mp4SinkWriter();
    Mp4SinkWriter(const Mp4SinkWriter&) = delete;
    Mp4SinkWriter& operator=(const Mp4SinkWriter&) = delete;

    // `frame`: width x height 32-bit B, G, R, A pixels, bottom row first.
    void WriteMp4VideoSample(const uint8_t* frame, uint64_t frameIndex);
    // Interleaved stereo floats.
    void WriteMp4AudioSample(const float* samples, uint32_t frames);
    void Finalize();

    uint64_t audioFramesWritten = 0;

private:
    void release();
    void encodeAudioFrames(bool flush);
    void drain(AVCodecContext* codec, AVStream* stream, const char* step);

    const FfmpegLibrary* ff_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    AVFrame* videoFrame_ = nullptr;
    AVFrame* audioFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    uint32_t sampleRate_;
    int32_t width_;
    int32_t height_;
    int32_t fps_;
    bool audioEnabled_;
    bool headerWritten_ = false;
    bool finalized_ = false;
    int64_t audioPts_ = 0;
    std::vector<int16_t> pcm_;
    std::filesystem::path path_;
};
