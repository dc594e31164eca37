// The take file of a record/monitor track: a stereo 32-bit float WAV written frame block by frame
// block and given its final sizes when closed, and the take file's name. Used by the track's take
// writer thread (one per capturing track) and by the core thread that starts and ends takes.
#pragma once

#include <cstdint>
#include <string>

// "rm_track_" + track id + "_" + milliseconds since 1970 + ".wav".
std::string RmTakeFileName(int track_id, int64_t unix_ms);

// A take file open for appending. The file is created new (never through a symbolic link, never over
// an existing file) with owner-only access; the header carries zero sizes until close.
class RmTakeWavFile {
public:
    RmTakeWavFile() = default;
    ~RmTakeWavFile();
    RmTakeWavFile(const RmTakeWavFile&) = delete;
    RmTakeWavFile& operator=(const RmTakeWavFile&) = delete;

    // Creates the file and writes the header (IEEE float, 2 channels, 32 bits, `sample_rate`, 44100
    // when not positive). False when the file exists, cannot be created or the header fails.
    bool open(const std::string& path, int sample_rate);
    // Appends interleaved stereo frames; returns the frames written whole.
    uint64_t write_frames(const float* interleaved, uint64_t frames);
    // Writes the final RIFF and data sizes and closes; false when that failed.
    bool close();
    bool is_open() const { return fd_ >= 0; }
    uint64_t frames_written() const { return frames_; }

private:
    int fd_ = -1;
    uint64_t frames_ = 0;
};
