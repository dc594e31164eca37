// FloatWavStream: the master recording's file, a 32-bit IEEE-float WAV that grows while the writer
// thread appends frames and gets its final sizes when it is closed. The header is the plain 44-byte
// form (16-byte format block, format tag 3). Used by the master recorder's writer thread and by the
// core thread that opens and finalises it, always under the recorder's file mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/atomic_file.h"

class FloatWavStream {
public:
    // The most frames a file of this shape can describe: its RIFF size must fit 32 bits.
    static uint64_t MaxFrames(int channels);

    FloatWavStream() = default;
    ~FloatWavStream();
    FloatWavStream(const FloatWavStream&) = delete;
    FloatWavStream& operator=(const FloatWavStream&) = delete;

    // Starts a file that replaces `path` when it is closed: it grows under a temporary name beside
    // the target (created 0600, never through a symbolic link) and is flushed and renamed over the
    // target by close(). Writes a header for zero frames. False when the file cannot be created or
    // the header not written.
    bool open(const std::string& path, int sample_rate, int channels);
    // Appends interleaved frames up to the size limit; returns the frames actually written.
    uint64_t append(const float* interleaved, uint64_t frames);
    // Writes the final sizes into the header, flushes the file and puts it in place of the target.
    // What was written is kept even after a failed append; false when anything failed.
    bool close();

    bool is_open() const { return fd_ >= 0; }
    uint64_t frames_written() const { return frames_; }

private:
    bool write_sizes_();

    std::unique_ptr<AtomicFileWriter> writer_;
    int fd_ = -1;
    int channels_ = 0;
    uint64_t frames_ = 0;
    bool write_failed_ = false;
};
