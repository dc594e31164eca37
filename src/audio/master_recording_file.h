// FloatWavStream: the master recording's file, a 32-bit IEEE-float WAV that grows while the writer
// thread appends frames and gets its final sizes when it is closed. The header is the plain 44-byte
// form (16-byte format block, format tag 3). Used by the master recorder's writer thread and by the
// core thread that opens and finalises it, always under the recorder's file mutex.
#pragma once

#include <cstdint>
#include <string>

class FloatWavStream {
public:
    // The most frames a file of this shape can describe: its RIFF size must fit 32 bits.
    static uint64_t MaxFrames(int channels);

    FloatWavStream() = default;
    ~FloatWavStream();
    FloatWavStream(const FloatWavStream&) = delete;
    FloatWavStream& operator=(const FloatWavStream&) = delete;

    // Creates or truncates `path` (never through a symbolic link) and writes a header for zero
    // frames. False when the file cannot be opened or the header not written.
    bool open(const std::string& path, int sample_rate, int channels);
    // Appends interleaved frames up to the size limit; returns the frames actually written.
    uint64_t append(const float* interleaved, uint64_t frames);
    // Writes the final sizes into the header and closes the file. False when either fails.
    bool close();

    bool is_open() const { return fd_ >= 0; }
    uint64_t frames_written() const { return frames_; }

private:
    bool write_sizes_();

    int fd_ = -1;
    int channels_ = 0;
    uint64_t frames_ = 0;
    bool write_failed_ = false;
};
