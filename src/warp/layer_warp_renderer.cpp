// The offline layer renderer and its per-segment phase-vocoder path. Warp worker thread; the only
// shared data is the layer's segment cache, which the worker hands in and nobody else touches while
// the render runs.
#include "warp/layer_warp_renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "warp/phase_vocoder.h"

namespace quillvar::warp {

namespace {

// Shared text for the cancellation exits, so a stopped render reports the same message whichever
// stage notices the flag.
constexpr const char* kCancelled = "Warp render cancelled.";

// A null flag means the render cannot be cancelled. Relaxed ordering is enough because the flag is
// only polled as a stop signal and no other data is read on the strength of it.
bool Cancelled(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Returns false every time, so a failing check can set the message and leave in one statement. The
// result may be partly filled at that point; callers have to go by the return value.
bool Fail(std::string& error, const char* message) {
    error = message;
    return false;
}

// Takes the largest absolute sample over both channels, so it has to run after the last write to
// the audio. An empty buffer gives 0.
void StorePeak(LayerWarpRenderResult& result) {
    float peak = 0.0f;
    for (float v : result.audio) peak = std::max(peak, std::fabs(v));
    result.peak = result.peak_second = peak;
}

// Work for one segment. Its audio holds lead_in + length + tail frames, so the segment's own body
// starts at frame lead_in; the extra frames at either end exist only for the cross-fades with its
// neighbours.
struct SegmentJob {
    uint64_t lead_in = 0, length = 0, tail = 0;
    bool from_cache = false;
    WarpSegmentCacheEntry key;
    std::shared_ptr<std::vector<float>> audio;
    float minimum_gain = 1.0f;
    uint64_t limited_frames = 0;
};

// Linear interpolation along every segment of the map from the material `z` (frames of `channels`,
// `offset` = the source frame of z's first frame).
bool ResampleAlongMap(const std::vector<WarpSegment>& segments, const std::vector<float>& z, int64_t z_frames,
                      int64_t offset, int32_t channels, int64_t frame_count, double range_start,
                      double range_end, const std::atomic<bool>* cancel, LayerWarpRenderResult& result,
                      std::string& error) {
    // lo and hi bound the readable source frames as a half-open window that holds at least one
    // frame. A range of 10.4 to 20.2 gives lo 10 and hi 21, so frames 10 to 20 may be read.
    const int64_t lo = std::clamp<int64_t>(static_cast<int64_t>(std::floor(range_start)), 0,
                                           std::max<int64_t>(frame_count - 1, 0));
    const int64_t hi =
        std::min<int64_t>(frame_count, std::max<int64_t>(static_cast<int64_t>(std::ceil(range_end)), lo + 1));
    const int64_t last = z_frames - 1;
    const int out_ch = result.channel_count;
    for (const WarpSegment& s : segments) {
        if (Cancelled(cancel)) return Fail(error, kCancelled);
        const uint64_t length = s.output_end_frame - s.output_start_frame;
        for (uint64_t j = 0; j < length; ++j) {
            // The flag was already tested on entering the segment, so the next test comes at frame
            // 4095 and then once every 4096 frames.
            if ((j & 4095) == 4095 && Cancelled(cancel)) return Fail(error, kCancelled);
            // The position is computed afresh from j instead of being accumulated, so rounding
            // errors do not build up over a long segment. With source_start 100 and rate 0.5, j =
            // 3 gives 101.5, halfway between frames 101 and 102. Positions beyond the window hold
            // its edge frame.
            const double pos = std::clamp(static_cast<double>(j) * s.rate + s.source_start,
                                          static_cast<double>(lo), static_cast<double>(hi - 1));
            const int64_t k = std::clamp<int64_t>(static_cast<int64_t>(std::floor(pos)), lo, hi - 1);
            const float frac = static_cast<float>(pos - static_cast<double>(k));
            // On the window's last frame the neighbour is the frame itself, so nothing past the
            // range bleeds into the interpolation.
            const int64_t k1 = std::min(k + 1, hi - 1);
            // Turns absolute source frames into indices of z. The clamp keeps the read inside z
            // when it covers less than the window.
            const int64_t a = std::clamp<int64_t>(k - offset, 0, last);
            const int64_t b = std::clamp<int64_t>(k1 - offset, 0, last);
            float* out = result.audio.data() + (s.output_start_frame + j) * out_ch;
            for (int c = 0; c < out_ch; ++c) {
                const float za = z[a * channels + c], zb = z[b * channels + c];
                out[c] = za + (zb - za) * frac;
            }
        }
    }
    StorePeak(result);
    return true;
}

}  // namespace

// Renders through the phase vocoder in stages: derive the overlap at each seam, look every segment
// up in the cache, build the padded source only if something missed, render the missing pieces,
// copy the bodies into place and finally cross-fade the seams. It fills the audio and statistics
// but leaves segment_map to the caller. The segments must be contiguous in the output for the seam
// arithmetic to hold, and cache may be null.
bool RenderPitchWarpSegment(int32_t source_channels, double source_rate, int64_t frame_count,
                            const float* source, const std::vector<WarpSegment>& segments,
                            uint64_t output_frames, double output_rate, double pitch_ratio, bool wrap,
                            double range_start, double range_end, const std::atomic<bool>* cancel,
                            std::vector<WarpSegmentCacheEntry>* cache, LayerWarpRenderResult& result,
                            std::string& error) {
    if (Cancelled(cancel)) return Fail(error, kCancelled);
    // The negated comparisons also reject NaN rates, which a plain <= 0 test would let through.
    if (segments.empty() || output_frames == 0 || !(output_rate > 0.0) || source_channels <= 0 ||
        frame_count <= 0 || !(source_rate > 0.0) || source == nullptr)
        return Fail(error, "Invalid state for PitchWarp rendering.");
    // At most two channels are produced. Reads from the source must still step by source_channels,
    // while the context and the output step by ch.
    const int32_t ch = source_channels < 2 ? 1 : 2;
    result.channel_count = ch;
    result.frame_count = output_frames;
    result.audio.assign(output_frames * static_cast<uint64_t>(ch), 0.0f);
    result.peak = result.peak_second = 0.0;
    result.minimum_gain = 1.0f;
    result.limited_frames = 0;

    // Source frames per output frame at original speed: 96000 over 48000 gives 2. Segment rates
    // use the same unit, so a rate equal to r plays at normal speed and 2 * r at double speed.
    const double r = source_rate / output_rate;
    // A lone segment at double speed, within a relative tolerance of 1e-9, is rendered with
    // clearing at transients switched off. The choice is also part of the cache key, so pieces
    // made with the other setting are not reused.
    const bool single_double_speed = segments.size() == 1 && std::fabs(segments[0].rate - 2.0 * r) <=
                                                                 std::max(std::fabs(2.0 * r) * 1e-9, 1e-12);
    const bool transient_clear = !single_double_speed;
    result.transient_clear = transient_clear;

    const std::size_t n = segments.size();
    // Six milliseconds, held between 32 and 512 frames: 48000 Hz gives 288, while 96000 Hz would
    // give 576 and is cut to 512.
    const uint64_t fade_base =
        static_cast<uint64_t>(std::clamp<long long>(std::llround(output_rate * 0.006), 32, 512));
    std::vector<uint64_t> fades(n > 0 ? n - 1 : 0);
    std::vector<SegmentJob> jobs(n);
    for (std::size_t k = 0; k < n; ++k)
        jobs[k].length = segments[k].output_end_frame - segments[k].output_start_frame;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // A fade reaches this many frames to each side of the seam. Limiting it to a quarter of
        // both neighbours keeps the fades at a segment's two ends from overlapping. With lengths
        // 400 and 48000 at 48000 Hz the fade is 100; a segment shorter than 4 frames gives 0, a
        // hard join.
        fades[k] = std::min({fade_base, jobs[k].length / 4, jobs[k + 1].length / 4});
        jobs[k].tail = fades[k];
        jobs[k + 1].lead_in = fades[k];
    }

    const int64_t window_start = std::clamp<int64_t>(static_cast<int64_t>(std::floor(range_start)), 0,
                                                     std::max<int64_t>(frame_count - 1, 0));
    const int64_t window_end = std::min<int64_t>(
        frame_count, std::max<int64_t>(static_cast<int64_t>(std::ceil(range_end)), window_start + 1));
    const int64_t span = window_end - window_start;

    std::vector<WarpSegmentCacheEntry> new_cache;
    bool any_render = false;
    for (std::size_t k = 0; k < n; ++k) {
        SegmentJob& job = jobs[k];
        WarpSegmentCacheEntry& key = job.key;
        // The key has to hold every input that changes the rendered piece, including the fade
        // lengths, which depend on the neighbouring segments. It holds the source's frame count
        // but no identity of its samples, so the cache handed in must belong to this very
        // material.
        key.channel_count = ch;
        key.source_frame_count = static_cast<uint64_t>(frame_count);
        key.source_sample_rate = source_rate;
        key.output_sample_rate = output_rate;
        key.pitch_ratio = pitch_ratio;
        key.wrap_source_range = wrap;
        key.source_window_start = window_start;
        key.source_window_end = window_end;
        key.transient_clear = transient_clear;
        key.lead_in = job.lead_in;
        key.length = job.length;
        key.tail = job.tail;
        key.segment_source_start = segments[k].source_start;
        key.segment_source_end = segments[k].source_end;
        key.segment_rate = segments[k].rate;
        const WarpSegmentCacheEntry* hit = nullptr;
        if (cache != nullptr) {
            for (const WarpSegmentCacheEntry& e : *cache) {
                if (e.audio && e.same_key(key)) {
                    hit = &e;
                    break;
                }
            }
        }
        if (hit != nullptr) {
            job.from_cache = true;
            // The samples are shared with the cache entry, not copied, so the stages below must
            // only read them.
            job.audio = hit->audio;
            job.minimum_gain = hit->minimum_gain;
            job.limited_frames = hit->limited_frames;
            ++result.cache_hits;
            // Counts the body alone, without the lead-in and tail.
            result.reused_frames += job.length;
        } else {
            ++result.cache_misses;
            any_render = true;
        }
    }

    // The source window with context on both sides, so every piece can be analysed past its ends.
    std::vector<float> context;
    int64_t margin = 0;
    int64_t context_frames = 0;
    if (any_render) {
        double largest_rate = 1.0;
        for (const WarpSegment& s : segments) largest_rate = std::max(largest_rate, std::fabs(s.rate));
        const uint64_t largest_fade = fades.empty() ? 0 : *std::max_element(fades.begin(), fades.end());
        // Context frames added on each side. It covers the longest lead-in or tail at the fastest
        // rate, plus 4096 output frames' worth of source, twice the run-up subtracted from each
        // start position below. With a fade of 288, rate 1 and r = 1 this is 296 + 4096 = 4392.
        const double e = std::ceil((static_cast<double>(largest_fade) + 8.0) * largest_rate + r * 4096.0);
        constexpr int64_t kLimit = (int64_t{1} << 62) - 1;
        // Tested while still a double, because converting an out-of-range value to int64_t is
        // undefined.
        if (!std::isfinite(e) || e > static_cast<double>(kLimit) ||
            span > std::numeric_limits<int64_t>::max() - 2 * static_cast<int64_t>(e))
            return Fail(error, "PitchWarp context length overflow.");
        margin = static_cast<int64_t>(e);
        context_frames = span + 2 * margin;
        if (context_frames < 1) return Fail(error, "PitchWarp context length overflow.");
        // The zero fill matters: without wrapping, frames outside the window are skipped below and
        // stay silent.
        context.assign(static_cast<uint64_t>(context_frames) * ch, 0.0f);
        for (int64_t j = 0; j < context_frames; ++j) {
            if ((j & 4095) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
            int64_t f = window_start - margin + j;
            if (wrap) {
                // The remainder takes the sign of the dividend, so negative values are moved up by
                // one span. With span 100 and margin 30, j = 0 gives -30 and then 70: the context
                // before the window is the end of the loop. A margin longer than the span repeats
                // the loop as often as needed.
                int64_t m = (j - margin) % span;
                if (m < 0) m += span;
                f = window_start + m;
            } else if (f < window_start || f >= window_end) {
                continue;
            }
            const float* in = source + f * source_channels;
            context[j * ch] = in[0];
            if (ch == 2) context[j * ch + 1] = in[1];
        }
    }

    std::unique_ptr<PhaseVocoder> vocoder;
    for (std::size_t k = 0; k < n; ++k) {
        if (Cancelled(cancel)) return Fail(error, kCancelled);
        SegmentJob& job = jobs[k];
        if (!job.from_cache) {
            const WarpSegment& s = segments[k];
            const uint64_t total = job.lead_in + job.length + job.tail;
            job.audio = std::make_shared<std::vector<float>>(total * ch, 0.0f);
            // Start position in context frames: the segment start moved back by the lead-in,
            // shifted from source to context indices, then moved back by a run-up of 2048 output
            // frames. With source_start and window_start both 1000, lead_in 288, rate 1, r = 1 and
            // margin 4392 it is 2056.
            const double start = s.source_start - static_cast<double>(job.lead_in) * s.rate +
                                 static_cast<double>(margin) - static_cast<double>(window_start) - 2048.0 * r;
            // Created on the first miss, so a fully cached render never builds one. Later segments
            // reuse it, which is why options, position and ratios are set again for each.
            if (!vocoder) vocoder = std::make_unique<PhaseVocoder>();
            vocoder->options = PhaseVocoder::Options{};
            vocoder->options.clear_at_transient = transient_clear;
            vocoder->reset(start);
            vocoder->set_ratios(s.rate, r, pitch_ratio);
            const double end = static_cast<double>(context_frames);
            float l = 0.0f, rr = 0.0f;
            // These frames are popped and dropped, so the first frame kept below is the first one
            // of the lead-in.
            const unsigned priming = vocoder->priming_frames();
            for (unsigned i = 0; i < priming; ++i) {
                if ((i & 255) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
                if (vocoder->buffered() < 8)
                    vocoder->process_frame(context.data(), context_frames, ch, 0.0, end, 8);
                if (!vocoder->pop_frame(l, rr))
                    return Fail(error, "Phase Vocoder could not prime a Warp segment.");
            }
            float* out = job.audio->data();
            for (uint64_t i = 0; i < total; ++i) {
                if ((i & 1023) == 0 && Cancelled(cancel)) return Fail(error, kCancelled);
                if (vocoder->buffered() < 8)
                    vocoder->process_frame(context.data(), context_frames, ch, 0.0, end, 8);
                // Running dry is an error, not an early finish: the rest of the piece would stay
                // silent, and that silence would be cached.
                if (!vocoder->pop_frame(l, rr))
                    return Fail(error, "Phase Vocoder ended early while rendering a Warp segment.");
                out[i * ch] = l;
                if (ch == 2) out[i * ch + 1] = rr;
            }
            // Kept with the piece, so a later cache hit reports the same limiter figures as the
            // original render.
            job.minimum_gain = vocoder->minimum_gain();
            job.limited_frames = vocoder->limited_frames();
        }
        // Hits are carried over along with fresh pieces, so the new cache holds exactly one entry
        // per segment of this render and older entries drop out. Lookups read the old cache only,
        // so two equal segments that are both new are each rendered.
        if (cache != nullptr) {
            WarpSegmentCacheEntry entry = job.key;
            entry.audio = job.audio;
            entry.minimum_gain = job.minimum_gain;
            entry.limited_frames = job.limited_frames;
            new_cache.push_back(std::move(entry));
        }
    }

    for (std::size_t k = 0; k < n; ++k) {
        const SegmentJob& job = jobs[k];
        if (!job.audio || job.audio->empty())
            return Fail(error, "Warp segment cache produced an empty segment.");
        result.minimum_gain = std::min(result.minimum_gain, job.minimum_gain);
        result.limited_frames += job.limited_frames;
        const uint64_t base = segments[k].output_start_frame;
        for (uint64_t m = 0; m < job.length; ++m) {
            const uint64_t o = base + m;
            // Stops a map that runs past the declared output length from writing beyond the
            // buffer.
            if (o >= output_frames) return Fail(error, "PitchWarp segment exceeded the Warp-owned duration.");
            const float* in = job.audio->data() + (job.lead_in + m) * ch;
            float* out = result.audio.data() + o * ch;
            for (int c = 0; c < ch; ++c) out[c] = in[c];
        }
    }

    // Seams: both pieces were rendered across the boundary; a raised-cosine cross-fade joins them.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const uint64_t a = fades[k];
        if (a == 0) continue;
        const SegmentJob& early = jobs[k];
        const SegmentJob& late = jobs[k + 1];
        const uint64_t early_frames = early.audio->size() / ch;
        const uint64_t late_frames = late.audio->size() / ch;
        const int64_t boundary = static_cast<int64_t>(segments[k + 1].output_start_frame);
        // The fade covers 2 * a frames centred on the boundary: with a boundary at 48000 and a =
        // 288, output frames 47712 to 48287. The early piece is read from the last a frames of its
        // body through its tail, the late piece from the start of its lead-in.
        for (uint64_t y = 0; y < 2 * a; ++y) {
            const int64_t o = boundary - static_cast<int64_t>(a) + static_cast<int64_t>(y);
            const int64_t fe = static_cast<int64_t>(early.lead_in + early.length) - static_cast<int64_t>(a) +
                               static_cast<int64_t>(y);
            const int64_t fl =
                static_cast<int64_t>(late.lead_in) - static_cast<int64_t>(a) + static_cast<int64_t>(y);
            if (o < 0 || o >= static_cast<int64_t>(output_frames) || fe < 0 ||
                fe >= static_cast<int64_t>(early_frames) || fl < 0 || fl >= static_cast<int64_t>(late_frames))
                continue;
            // Runs from exactly 0 to exactly 1, so the first frame is purely the early piece and
            // the last purely the late one, matching the copied bodies on either side.
            const double t = 2 * a < 2 ? 1.0 : static_cast<double>(y) / static_cast<double>(2 * a - 1);
            const double g = 0.5 - 0.5 * std::cos(M_PI * t);
            for (int c = 0; c < ch; ++c) {
                const double e = (*early.audio)[fe * ch + c];
                const double l = (*late.audio)[fl * ch + c];
                // Overwrites the copied body with a mix of the two pieces. The gains sum to 1, so
                // where both pieces agree the level is unchanged.
                result.audio[o * ch + c] = static_cast<float>(l * g + e * (1.0 - g));
            }
        }
    }
    // Measured after the seams, since the cross-fades change samples.
    StorePeak(result);
    // Replaced only on success. A failed or cancelled render leaves the previous entries intact
    // and discards the pieces it had finished.
    if (cache != nullptr) *cache = std::move(new_cache);
    return true;
}

// Plans the segment map, checks the tuning, then takes one of three routes: varispeed with a tune
// change renders a retuned copy of the source and interpolates along the map; plain varispeed, or
// unchanged timing and pitch, interpolates the source directly; anything else goes through the
// phase vocoder. Only the last route reads or updates the cache.
bool RenderLayerWarp(const LayerWarpRenderRequest& request, LayerWarpRenderResult& result, std::string& error,
                     std::vector<WarpSegmentCacheEntry>* cache) {
    result = LayerWarpRenderResult{};
    error.clear();
    if (request.cancelled()) return Fail(error, kCancelled);
    WarpSegmentMap map;
    if (!BuildWarpRenderPlan(request, map, error)) return false;
    if (!std::isfinite(request.tune) || request.tune < -24.0 || request.tune > 24.0)
        return Fail(error, "Tune must be between -24.00 and +24.00 semitones.");
    // Semitones to frequency ratio: +12 gives 2, 0 gives 1 and -12 gives 0.5.
    const double k = std::pow(2.0, request.tune / 12.0);
    // With warp on and stretch off, timing is changed by resampling, so pitch follows speed.
    const bool varispeed = request.warp_enabled && !request.stretch_enabled;
    if (!varispeed) {
        for (const WarpSegment& s : map.segments) {
            // The pitch ratio divides the rate: a segment at rate 1 tuned up 12 semitones is
            // checked as 0.5. Varispeed skips this test because its segments are interpolated; its
            // retuning pass is tested in the nested call.
            const double a = s.rate / k;
            if (!std::isfinite(a) || a < 1.0 / 512.0 || a > 64.0)
                return Fail(error, "Warp + Tune is outside the validated Phase Vocoder analysis-rate range.");
        }
    }
    const int32_t ch = request.channel_count < 2 ? 1 : 2;
    result.channel_count = ch;
    result.frame_count = map.output_frame_count;
    result.pitch_ratio = k;
    result.segment_map = map;
    const bool pitch_change = std::fabs(k - 1.0) > 1e-12;
    const std::vector<float>& source = *request.source_samples;

    if (varispeed && pitch_change) {
        // Retune the source (plus context around the range) at its own speed, then follow the markers.
        LayerWarpRenderRequest tuned = request;
        // With warp off the nested call cannot be varispeed, so the recursion goes one level deep
        // at most.
        tuned.warp_enabled = false;
        tuned.stretch_enabled = true;
        tuned.markers.clear();
        // Equal tempos and equal sample rates are meant to give one retuned frame per source
        // frame, so the map's source positions can index the result with nothing more than an
        // offset.
        tuned.target_tempo = tuned.source_tempo;
        tuned.output_sample_rate = tuned.source_sample_rate;
        int64_t offset = 0;
        if (request.source_range_enabled) {
            const auto a = static_cast<int64_t>(std::floor(map.source_range_start));
            const auto b = static_cast<int64_t>(std::floor(map.source_range_end));
            // Up to 16384 extra frames are kept on each side, as far as the source has them. A
            // range starting at 20000 gives offset 3616, and one starting at 10000 gives 0.
            offset = std::max<int64_t>(a - 16384, 0);
            tuned.source_range_start = offset;
            tuned.source_range_end = b + std::min<int64_t>(request.frame_count - b, 16384);
        }
        LayerWarpRenderResult pre;
        // No cache is passed, because a successful nested render would replace the layer's entries
        // with its own.
        if (!RenderLayerWarp(tuned, pre, error, nullptr)) return false;
        if (pre.frame_count == 0 || pre.channel_count != ch ||
            pre.audio.size() != pre.frame_count * static_cast<uint64_t>(ch))
            return Fail(error, "Tune source-duration render does not match the Warp source.");
        // ResampleAlongMap writes into this buffer without sizing it, so it has to be allocated
        // first.
        result.audio.assign(map.output_frame_count * static_cast<uint64_t>(ch), 0.0f);
        return ResampleAlongMap(map.segments, pre.audio, static_cast<int64_t>(pre.frame_count), offset, ch,
                                request.frame_count, map.source_range_start, map.source_range_end,
                                request.cancel_flag, result, error);
    }
    // No vocoder is needed here: the source is read directly, with offset 0 because it starts at
    // its own first frame.
    if (varispeed || (map.identity_timing && !pitch_change)) {
        result.audio.assign(map.output_frame_count * static_cast<uint64_t>(ch), 0.0f);
        if (request.channel_count == ch) {
            return ResampleAlongMap(map.segments, source, request.frame_count, 0, ch, request.frame_count,
                                    map.source_range_start, map.source_range_end, request.cancel_flag, result,
                                    error);
        }
        return Fail(error, "Warp render currently supports mono or stereo source audio.");
    }
    if (!RenderPitchWarpSegment(
            request.channel_count, request.source_sample_rate, request.frame_count, source.data(),
            map.segments, map.output_frame_count, request.output_sample_rate, k, request.wrap_source_range,
            map.source_range_start, map.source_range_end, request.cancel_flag, cache, result, error))
        return false;
    result.segment_map = map;
    result.pitch_ratio = k;
    return true;
}

}  // namespace quillvar::warp
