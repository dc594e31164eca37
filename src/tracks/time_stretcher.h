// LayerTimeStretcher: the real-time phase vocoder each Layer carries to play its region at another
// speed without changing its pitch while no published warp render is available. Buffers are
// allocated when it is primed (time-stretch switched on, core thread outside a block); resetting and
// rendering ahead run on the core thread inside a block and allocate nothing.
#pragma once

#include <cstdint>
#include <vector>

// The clip material the stretcher reads: interleaved samples and the block's region.
struct StretchSource {
    const float* samples = nullptr;
    uint64_t sample_count = 0;
    int channels = 1;
    double region_start = 0.0;  // clip frames
    double region_end = 0.0;    // exclusive
    bool wrap = false;          // looping: reads wrap inside the region instead of going silent
};

// start + ((x - start) mod length), made non-negative; start when length <= 0 or x is not finite.
double WrapPosition(double length, double start, double x);
// One stereo frame at a fractional clip position with linear interpolation; mono feeds both sides.
// Outside the region without wrap, or past the sample buffer, gives silence.
void ReadClipFrameInterpolated(const StretchSource& source, double position, float& left, float& right);
// In-place complex FFT (the transform the warp renderer uses too).
void LayerFft(float* re, float* im, int n, bool inverse);

struct LayerTimeStretcher {
    uint8_t primed = 0;
    int32_t frame_size = 1024;  // N, a power of two >= 256
    int32_t output_hop = 512;   // N / 2
    int32_t rounded_source_advance = 512;
    double source_advance = 512.0;  // ratio x output hop: clip frames consumed per hop
    float inverse_ratio = 1.0f;
    double analysis_position = 0.0;  // clip frame where the next analysis frame starts
    double output_position = 0.0;    // clip position of the next frame taken from the rings
    double ratio = 1.0;
    uint8_t finished = 0;      // a one-shot region has been read to its end
    uint8_t reset_needed = 0;  // the ratio or the position jumped
    // The first hop after a reset takes its synthesis phases from the analysis: accumulating from
    // zero would give every bin an arbitrary phase and the partials of one tone would cancel.
    uint8_t has_previous_frame = 0;

    std::vector<float> window;  // Hann, N
    // One packed transform carries both channels (left real, right imaginary): the input is real.
    std::vector<float> fft_re, fft_im;     // N each
    std::vector<float> previous_phase[2];  // N / 2 + 1 each
    std::vector<float> synthesis_phase[2];
    std::vector<float> accumulator[2];  // overlap-add, N each
    // Sum of the squared windows that overlapped at each position: dividing by it makes the
    // overlap-add of Hann analysis and synthesis windows unity gain at a half-frame hop.
    std::vector<float> window_weight;
    // Expected phase advance per bin (mod 2 pi) and its value scaled to the synthesis hop, rebuilt
    // whenever the advance or the rate ratio changes.
    std::vector<float> expected_advance, expected_synthesis;
    // The two spectra of the current hop unpacked from the packed transform (left re, left im,
    // right re, right im), so that the bin loop runs over contiguous arrays.
    std::vector<float> spectrum[4];  // N / 2 + 1 each
    double tables_advance = -1.0;
    double tables_scale = -1.0;
    std::vector<float> ring[2];  // 8 N each
    uint32_t ring_read = 0;
    uint32_t ring_write = 0;
    uint32_t ring_fill = 0;

    // Allocates the buffers (zeroed) and starts at `position` (0 when not positive). Not real-time.
    void prime(double position);
    // Restarts a primed stretcher at `position`. Real-time safe.
    void reset(double position);
    // Drops the finished and reset-needed flags and the queued output. Real-time safe.
    void clear_output();
    // Sets the ratio (clip frames per output frame), bounded to 1/512..64. Real-time safe.
    void set_ratio(double new_ratio);
    // Runs hops until the rings hold `frames_wanted` frames or a one-shot region is used up.
    // `rate_ratio` (clip rate / device rate) keeps the pitch in Hz when the rates differ.
    // Runs on the core thread inside a block: no locks, no allocation.
    void render_ahead(const StretchSource& source, uint32_t frames_wanted, double rate_ratio);
    // Takes one frame from the rings; false when they are empty. Real-time safe.
    bool pop(float& left, float& right);
    uint32_t ring_size() const { return static_cast<uint32_t>(ring[0].size()); }

private:
    void run_hop_(const StretchSource& source, double synthesis_scale);
    void rebuild_tables_(double synthesis_scale);
};
