// One clip of the Song's clip pool: interleaved float samples with their shape, the source file's
// path parts and format facts, a cached peak overview and the use counter that keeps the clip alive
// while a renderer or an exporter reads it.
// Threads: the core thread creates, grows and retires clips (the pool itself is guarded by the Song's
// lock); the user-interface thread may ask for peaks at any time, which the peak mutex makes safe
// against a length change; the use counter is atomic and may be touched by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class AudioClip {
public:
    // Takes the samples over without copying. sample_rate is stored as given.
    AudioClip(std::vector<float>&& samples, int32_t channels, int32_t length, int sample_rate);
    // An empty clip (no samples, length 0, sample rate 0) that a recording layer fills.
    explicit AudioClip(int32_t channels);
    // Copies channels x length floats from `samples` when both counts are positive and the pointer is
    // not null; otherwise the clip starts without samples (length is still stored as given).
    AudioClip(const float* samples, int32_t channels, int32_t length, double sample_rate);
    ~AudioClip() = default;

    AudioClip(const AudioClip&) = delete;
    AudioClip& operator=(const AudioClip&) = delete;

    // Stores the id and renames the clip: the file's stem when any path part is set, else
    // "Clip_" + id in decimal ("Clip_-1" for a clip that has no pool id yet).
    void set_id(int32_t new_id);
    void set_name(const std::string& new_name);
    // Splits the path into full path, folder, file name and stem. A null path clears all four.
    void set_file_path(const char* path);
    void set_sample_rate(double rate);
    // A changed length first drops the peak cache (under the peak mutex), then is stored.
    void set_length_frames(int32_t frames);

    void add_use();
    // Decrements unless already 0; returns the value seen before (0 when nothing was released).
    int32_t release_use();
    bool is_in_use() const;

    // Peaks of frames [first_frame, end_frame) in at most `buckets` buckets: min/max pairs of channel 0
    // into out0 and, for clips of 2 or more channels, of channel 1 into out1 (further channels are
    // ignored). end_frame 0, or beyond the clip, means the clip's end. A bucket that is empty or holds
    // a non-finite extreme gives 0, 0. Takes no lock: the caller keeps the samples from changing.
    void compute_peaks(int32_t buckets, uint64_t first_frame, uint64_t end_frame, std::vector<float>& out0,
                       std::vector<float>& out1) const;
    // Peaks of the whole clip, served from the cache when it was made for the same bucket count, frame
    // count and channel count. False (outputs empty) when there is nothing to show.
    bool get_peaks(int32_t buckets, std::vector<float>& out0, std::vector<float>& out1);

    // Frames held by the sample vector (sample count / max(channels, 1)); may differ from `length`
    // while a recording grows the clip.
    uint64_t sample_frames() const;

    int32_t id = -1;
    int32_t channels = 0;
    int32_t length = 0;  // frames
    double sample_rate = 0.0;
    std::string full_path;
    std::string folder;
    std::string file_name;  // with extension
    std::string stem;       // without extension
    std::string name;
    bool KeepInPool = false;             // stays in the pool when nothing uses it (project key "KeepInPool")
    // The project named this clip's file but it could not be read (a drive not mounted, say): the clip
    // holds no samples and keeps the file reference, so a save names the file again instead of losing it.
    bool missing = false;
    std::string source_format;           // "WAV", "FLAC" or "MP3" for an imported file, else empty
    int32_t source_bits_per_sample = 0;  // 0 for MP3 and for recorded clips
    int32_t source_bit_rate_kbps = 0;    // average, MP3 only

    // Peak cache; the four fields below are guarded by peak_mutex.
    int32_t peak_cache_buckets = 0;
    uint64_t peak_cache_frames = 0;
    int32_t peak_cache_channels = 0;
    std::vector<float> peaks0;
    std::vector<float> peaks1;
    mutable std::mutex peak_mutex;

    std::atomic<int32_t> use_counter{0};
    std::vector<float> samples;  // interleaved, channels x length values
};
