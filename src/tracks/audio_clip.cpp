// One clip of the Song's clip pool: naming, path parts, use counting and the peak overview.
// Threads: see audio_clip.h. compute_peaks takes no lock; get_peaks and set_length_frames take the
// peak mutex, so the page may ask for peaks while the core thread finishes a recording.
#include "tracks/audio_clip.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "foundation/paths.h"

AudioClip::AudioClip(std::vector<float>&& samples_in, int32_t channels_in, int32_t length_in,
                     int sample_rate_in)
    : channels(channels_in),
      length(length_in),
      sample_rate(static_cast<double>(sample_rate_in)),
      samples(std::move(samples_in)) {
    // No path part is set yet, so the clip starts out named "Clip_-1" until it gets a real id.
    set_id(-1);
}

AudioClip::AudioClip(int32_t channels_in) : channels(channels_in) { set_id(-1); }

AudioClip::AudioClip(const float* samples_in, int32_t channels_in, int32_t length_in, double sample_rate_in)
    : channels(channels_in), length(length_in), sample_rate(sample_rate_in) {
    if (samples_in != nullptr && channels_in > 0 && length_in > 0) {
        // Both factors are positive 32-bit values, so the product fits in size_t on 64-bit builds.
        const size_t count = static_cast<size_t>(channels_in) * static_cast<size_t>(length_in);
        samples.assign(samples_in, samples_in + count);
    }
    set_id(-1);
}

// Overwrites any name given through set_name. set_file_path does not touch the name, so a path
// shows up in it only when set_id runs afterwards: a file kick.wav followed by id 3 gives "kick",
// and without a path "Clip_3".
void AudioClip::set_id(int32_t new_id) {
    id = new_id;
    if (!full_path.empty() || !folder.empty() || !file_name.empty() || !stem.empty()) {
        name = stem;
    } else {
        name = "Clip_" + std::to_string(new_id);
    }
}

void AudioClip::set_name(const std::string& new_name) { name = new_name; }

void AudioClip::set_file_path(const char* path) {
    // Clearing the path leaves the current name as it is.
    if (path == nullptr) {
        full_path.clear();
        folder.clear();
        file_name.clear();
        stem.clear();
        return;
    }
    PathParts parts = SplitPathParts(std::filesystem::path(path));
    full_path = std::move(parts.full_path);
    folder = std::move(parts.parent);
    file_name = std::move(parts.file_name);
    stem = std::move(parts.stem);
}

void AudioClip::set_sample_rate(double rate) { sample_rate = rate; }

void AudioClip::set_length_frames(int32_t frames) {
    // An unchanged length keeps the cache and takes no lock. Emptying peaks0 is enough to make the
    // next get_peaks compute afresh.
    if (frames != length) {
        std::lock_guard<std::mutex> lock(peak_mutex);
        peak_cache_buckets = 0;
        peak_cache_frames = 0;
        peak_cache_channels = 0;
        peaks0.clear();
        peaks1.clear();
    }
    length = frames;
}

void AudioClip::add_use() { use_counter.fetch_add(1, std::memory_order_acq_rel); }

int32_t AudioClip::release_use() {
    int32_t seen = use_counter.load(std::memory_order_acquire);
    // A failed exchange reloads seen, so the zero check is repeated on the fresh value and the
    // counter cannot go below 0. Starting at 2 it returns 2 and leaves 1; if two threads race at
    // 1, one gets 1 and the other 0.
    while (seen > 0 && !use_counter.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {
    }
    return seen;
}

bool AudioClip::is_in_use() const { return use_counter.load(std::memory_order_acquire) != 0; }

uint64_t AudioClip::sample_frames() const {
    // The floor of 1 avoids dividing by zero for a clip with no channels. A trailing partial frame
    // is not counted: 7 samples in stereo are 3 frames.
    const uint64_t ch = static_cast<uint64_t>(std::max(channels, 1));
    return samples.size() / ch;
}

void AudioClip::compute_peaks(int32_t buckets, uint64_t first_frame, uint64_t end_frame,
                              std::vector<float>& out0, std::vector<float>& out1) const {
    out0.clear();
    out1.clear();
    if (samples.empty() || buckets < 1) {
        return;
    }
    const uint64_t ch = static_cast<uint64_t>(std::max(channels, 1));
    const uint64_t frames = samples.size() / ch;
    if (frames == 0) {
        return;
    }
    const uint64_t start = std::min(first_frame, frames);
    // With 1000 frames, a range from 900 to 0 covers 900 to 1000. A start at or past the stop
    // leaves both outputs empty.
    const uint64_t stop = (end_frame == 0 || end_frame > frames) ? frames : end_frame;
    if (start >= stop) {
        return;
    }
    // Never more buckets than frames, so the output can be shorter than asked for: 3 frames in 10
    // buckets give 3 pairs. It also keeps step at 1 or more.
    const uint64_t n = std::min(static_cast<uint64_t>(buckets), stop - start);
    const bool two_outputs = ch > 1;
    out0.assign(2 * n, 0.0f);
    if (two_outputs) {
        out1.assign(2 * n, 0.0f);
    }
    const double step = static_cast<double>(stop - start) / static_cast<double>(n);
    const float* data = samples.data();

    for (uint64_t h = 0; h < n; ++h) {
        // Each bucket ends where the next begins, so no frame is skipped or counted twice. For 10
        // frames in 4 buckets the step is 2.5 and the edges are 0, 2, 5, 7 and 10.
        const uint64_t b0 = start + static_cast<uint64_t>(std::floor(static_cast<double>(h) * step));
        const uint64_t b1 =
            std::min(stop, start + static_cast<uint64_t>(std::floor(static_cast<double>(h + 1) * step)));
        if (b0 >= b1) {
            continue;  // an empty bucket stays 0, 0
        }
        for (uint64_t c = 0; c < (two_outputs ? 2u : 1u); ++c) {
            // Seeding from the first sample keeps a non-finite one visible: NaN survives the
            // comparisons below, and an infinity stays in lo or hi.
            float lo = data[b0 * ch + c];
            float hi = lo;
            for (uint64_t f = b0 + 1; f < b1; ++f) {
                const float v = data[f * ch + c];
                // std::min/max would let a NaN hide behind its neighbours; check each value instead.
                if (!std::isfinite(v)) {
                    lo = v;
                    hi = v;
                    break;
                }
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            std::vector<float>& out = (c == 0) ? out0 : out1;
            // One non-finite sample therefore blanks its whole bucket for that channel, while
            // other buckets and the other channel are unaffected.
            if (std::isfinite(lo) && std::isfinite(hi)) {
                out[2 * h] = lo;
                out[2 * h + 1] = hi;
            }
        }
    }
}

bool AudioClip::get_peaks(int32_t buckets, std::vector<float>& out0, std::vector<float>& out1) {
    out0.clear();
    out1.clear();
    // Held until the copies are made, so set_length_frames cannot clear the cache in between. The
    // caller receives its own copies, which a later cache drop does not affect.
    std::lock_guard<std::mutex> lock(peak_mutex);
    const uint64_t frames = sample_frames();
    if (samples.empty() || buckets < 1 || frames == 0) {
        return false;
    }
    // The key uses the frames actually held, not length, so a clip whose samples have grown misses
    // the cache. Sample values are not part of the key: rewriting them in place with the same
    // counts still hits.
    if (peak_cache_buckets == buckets && peak_cache_frames == frames && peak_cache_channels == channels &&
        !peaks0.empty()) {
        out0 = peaks0;
        out1 = peaks1;
        return true;
    }
    std::vector<float> fresh0;
    std::vector<float> fresh1;
    // The two zeros select the whole clip. compute_peaks takes no lock, which matters here because
    // peak_mutex is already held and is not recursive.
    compute_peaks(buckets, 0, 0, fresh0, fresh1);
    if (fresh0.empty()) {
        return false;
    }
    peaks0 = std::move(fresh0);
    // Empty for a mono clip, which is why the cache test above looks at peaks0 alone.
    peaks1 = std::move(fresh1);
    peak_cache_buckets = buckets;
    peak_cache_frames = frames;
    peak_cache_channels = channels;
    out0 = peaks0;
    out1 = peaks1;
    return true;
}
