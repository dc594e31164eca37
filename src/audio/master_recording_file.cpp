// The master recording's growing float WAV file. Writer thread and core thread, under the recorder's
// file mutex.
#include "audio/master_recording_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Streams float samples into a WAV file whose length is unknown until the end. open writes a
// header with zero-length sizes, append adds samples behind it and counts whole frames, and close
// patches the two size fields and commits the file. fd_ marks the open state for every method and
// is borrowed from writer_, which must therefore outlive its use.
constexpr uint32_t kHeaderBytes = 44;

// Writes the low byte first whatever the machine's order: 44100 (0xAC44) becomes 44 AC 00 00.
void PutU32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

void PutU16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// write may take only part of the data or be interrupted by a signal, so it loops until everything
// is out or a real error occurs.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PWriteAll(int fd, const void* data, size_t size, off_t offset) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        offset += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint64_t FloatWavStream::MaxFrames(int channels) {
    if (channels <= 0) return 0;
    // The RIFF size also counts the 36 header bytes after its own field, which leaves 4294967259
    // bytes for samples. For stereo, at 8 bytes a frame, that is 536870907 frames.
    const uint64_t max_data = 0xFFFFFFFFull - (kHeaderBytes - 8);
    return max_data / (4ull * static_cast<uint64_t>(channels));
}

// Dropping an open stream still finalises it, but a failure then goes unreported.
FloatWavStream::~FloatWavStream() { close(); }

bool FloatWavStream::open(const std::string& path, int sample_rate, int channels) {
    close();
    if (sample_rate <= 0 || channels <= 0 || channels > 0xFFFF) return false;
    writer_ = std::make_unique<AtomicFileWriter>(path);
    if (!writer_->ok()) {
        writer_.reset();
        return false;
    }
    fd_ = writer_->fd();
    channels_ = channels;
    frames_ = 0;
    write_failed_ = false;

    unsigned char header[kHeaderBytes];
    std::memcpy(header, "RIFF", 4);
    PutU32(header + 4, kHeaderBytes - 8);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    PutU32(header + 16, 16);
    PutU16(header + 20, 3);
    PutU16(header + 22, static_cast<uint16_t>(channels));
    PutU32(header + 24, static_cast<uint32_t>(sample_rate));
    PutU32(header + 28, static_cast<uint32_t>(sample_rate) * 4u * static_cast<uint32_t>(channels));
    PutU16(header + 32, static_cast<uint16_t>(4 * channels));
    PutU16(header + 34, 32);
    std::memcpy(header + 36, "data", 4);
    PutU32(header + 40, 0);
    if (!WriteAll(fd_, header, sizeof header)) {
        writer_.reset();  // removes the temporary file
        fd_ = -1;
        return false;
    }
    return true;
}

uint64_t FloatWavStream::append(const float* interleaved, uint64_t frames) {
    if (fd_ < 0 || interleaved == nullptr || write_failed_) return 0;
    // Cannot wrap, since frames_ never grows past the limit.
    const uint64_t room = MaxFrames(channels_) - frames_;
    const uint64_t take = frames < room ? frames : room;
    if (take == 0) return 0;
    // Samples are stored little-endian, which is the machine's own order here.
    if (!WriteAll(fd_, interleaved, static_cast<size_t>(take) * 4u * static_cast<size_t>(channels_))) {
        // A failed write may have left part of a frame behind, so later appends are refused; they
        // would land out of step with the frame boundaries.
        write_failed_ = true;
        return 0;
    }
    frames_ += take;
    return take;
}

// For 100 stereo frames the data size is 800 and the RIFF size 836. They go to offsets 4 and 40 of
// the header.
bool FloatWavStream::write_sizes_() {
    const uint64_t data = frames_ * 4u * static_cast<uint64_t>(channels_);
    unsigned char riff[4], data_size[4];
    PutU32(riff, static_cast<uint32_t>(data + kHeaderBytes - 8));
    PutU32(data_size, static_cast<uint32_t>(data));
    return PWriteAll(fd_, riff, 4, 4) && PWriteAll(fd_, data_size, 4, 40);
}

bool FloatWavStream::close() {
    // Nothing open counts as success, so open and the destructor can call this freely.
    if (fd_ < 0) return true;
    const bool sizes = write_sizes_();
    // Comes after the sizes, because it puts the file in the target's place. It runs even if they
    // failed, to keep the audio.
    const bool placed = writer_->Commit();
    writer_.reset();
    fd_ = -1;
    return sizes && placed && !write_failed_;
}
