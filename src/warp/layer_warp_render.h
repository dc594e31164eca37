// The records of a finished warp render: one rendered section (audio plus the segment map it was
// rendered from), the published render of a layer (its main loop and lead-in sections with the
// inputs they were made for) and the per-layer cache of rendered segments. Built on the warp worker
// thread; immutable once published, then read lock-free by the layer on the core thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "warp/warp_segment_map.h"

namespace quillvar::warp {

// One rendered section. A fresh result holds the values below.
struct LayerWarpRenderResult {
    int32_t channel_count = 0;  // 1 or 2 after a render
    uint64_t frame_count = 0;
    double pitch_ratio = 1.0;
    double peak = 0.0;
    double peak_second = 0.0;  // carries the same value as peak
    float minimum_gain = 1.0f;
    uint64_t limited_frames = 0;
    uint64_t cache_hits = 0;
    uint64_t cache_misses = 0;
    uint64_t reused_frames = 0;
    bool transient_clear = true;
    WarpSegmentMap segment_map;
    std::vector<float> audio;  // frame_count x channel_count, interleaved

    // Loop length of the section in beats (the timeline length of its map).
    double loop_beats() const { return segment_map.target_beats; }
    // Usable for playback: 1 or 2 channels, frames, the samples for them and a segment map.
    bool usable() const {
        return (channel_count == 1 || channel_count == 2) && frame_count > 0 &&
               audio.size() >= frame_count * static_cast<uint64_t>(channel_count) &&
               !segment_map.segments.empty();
    }
};

// A published render. The full render is the layer's main loop section (its region); the range
// render is the lead-in section of start mode 2 (from the play start to the region), or empty.
struct LayerWarpRender {
    uint64_t generation = 0;
    const void* clip_key = nullptr;  // the layer's AudioClip when the job was made
    const void* data_key = nullptr;  // identity of the clip's sample data
    // The layer's content version when the job was made: a render of older material is never played.
    uint64_t content_version = 0;
    double source_tempo = 120.0;
    double target_tempo = 120.0;
    double tempo_a = 120.0;  // the song tempo the render was made for
    double tempo_b = 120.0;  // carried unchanged for the requester
    double tune = 0.0;
    double output_sample_rate = 0.0;
    LayerWarpRenderResult full_render;
    LayerWarpRenderResult range_render;

    const LayerWarpRenderResult& main_section() const { return full_render; }
    const LayerWarpRenderResult& lead_in_section() const { return range_render; }
    double song_tempo() const { return tempo_a; }
};

// One rendered segment kept for reuse; two keys are equal only when every field from channel count
// to rate compares equal.
struct WarpSegmentCacheEntry {
    int32_t channel_count = 0;
    uint64_t source_frame_count = 0;
    double source_sample_rate = 0.0;
    double output_sample_rate = 0.0;
    double pitch_ratio = 1.0;
    bool wrap_source_range = false;
    int64_t source_window_start = 0;
    int64_t source_window_end = 0;
    bool transient_clear = true;
    uint64_t lead_in = 0;
    uint64_t length = 0;
    uint64_t tail = 0;
    double segment_source_start = 0.0;
    double segment_source_end = 0.0;
    double segment_rate = 0.0;
    std::shared_ptr<std::vector<float>> audio;
    float minimum_gain = 1.0f;
    uint64_t limited_frames = 0;

    bool same_key(const WarpSegmentCacheEntry& o) const {
        return channel_count == o.channel_count && source_frame_count == o.source_frame_count &&
               source_sample_rate == o.source_sample_rate && output_sample_rate == o.output_sample_rate &&
               pitch_ratio == o.pitch_ratio && wrap_source_range == o.wrap_source_range &&
               source_window_start == o.source_window_start && source_window_end == o.source_window_end &&
               transient_clear == o.transient_clear && lead_in == o.lead_in && length == o.length &&
               tail == o.tail && segment_source_start == o.segment_source_start &&
               segment_source_end == o.segment_source_end && segment_rate == o.segment_rate;
    }
};

// The segment cache of one layer, shared by its publication and the job rendering with it.
struct LayerWarpSegmentRenderCache {
    const void* key = nullptr;  // the clip key, or the snapshot's address without a clip
    const void* data_key = nullptr;
    std::vector<WarpSegmentCacheEntry> entries;
};

}  // namespace quillvar::warp
