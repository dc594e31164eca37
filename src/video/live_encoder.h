// The live stream's external encoder: the ingest target check, how the ffmpeg executable is found and
// started (an argument vector, never a shell), the AVI stream written into its standard input and how
// it is ended. Everything but the target check runs on the recorder's capture thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "video/video_capture_recorder.h"

// The ingest URL rule: "rtmps://", a host of lowercase letters, digits, "-" and "." that is longer
// than `hostSuffix` and ends with it, an optional ":443", and the path "/live2" or "/live2/". An empty
// suffix accepts nothing.
bool LiveIngestUrl(std::string_view url, std::string_view hostSuffix);
// 1 to 200 characters, each an ASCII letter, a digit, "-" or "_".
bool IsValidLiveStreamKey(std::string_view key);

// "ffmpeg" beside the program, else the first "ffmpeg" on PATH; empty when there is none.
std::filesystem::path FindFfmpegExecutable();

// The CA bundle the encoder verifies the ingest server's certificate with.
inline constexpr const char* kSystemCaFile = "/etc/ssl/certs/ca-certificates.crt";

// The encoder's argument vector (the encoder path first).
std::vector<std::string> LiveEncoderArguments(const std::string& encoderPath, int32_t sampleRate,
                                              const VideoCaptureSettings& settings,
                                              const std::string& targetUrl);
// The 324-byte stream header.
std::vector<uint8_t> BuildLiveAviHeader(int32_t sampleRate, int32_t width, int32_t height, int32_t fps);
// Float to 16-bit as the stream and the MP4 writer convert it: NaN becomes 0, the rest is held to
// -1..1, scaled by 32767 and rounded to nearest.
int16_t ConvertSampleToInt16(float value);

class LiveEncoderProcess {
public:
    // Starts the encoder and writes the stream header; throws std::runtime_error with the texts of the
    // failure table. `cancelFd` (may be -1) becomes readable when a blocked write must give up.
    LiveEncoderProcess(int32_t sampleRate, int32_t width, int32_t height,
                       const VideoCaptureSettings& settings, const std::string& targetUrl, int cancelFd);
    ~LiveEncoderProcess();
    LiveEncoderProcess(const LiveEncoderProcess&) = delete;
    LiveEncoderProcess& operator=(const LiveEncoderProcess&) = delete;

    void WriteLivePipeChunk(const void* bytes, size_t count);
    void WriteLiveChunkHeader(const char id[4], uint32_t size);
    void WriteLiveAudioChunk(const float* samples, uint32_t frames);
    void WriteLiveVideoFrame(const uint8_t* frame, uint64_t frameIndex);
    // After a stop: closes the pipe and waits up to 5000 ms for the encoder to end. The exit status,
    // or -1 when it did not end in time.
    int finishAfterStop();
    void close();

    uint64_t audioFramesWritten = 0;
    uint64_t videoFramesWritten = 0;
    pid_t processId() const { return process_; }

    // How long close waits before it kills the encoder, and how long after; tests shorten them.
    static int graceMs;
    static int killWaitMs;
    static int stopWaitMs;

private:
    bool waitForExit(int ms, int* status);
    int pipeWrite_ = -1;
    pid_t process_ = 0;
    int cancelFd_ = -1;
    int32_t sampleRate_;
    int32_t width_;
    int32_t height_;
    int32_t fps_;
    std::vector<int16_t> convert_;
};
