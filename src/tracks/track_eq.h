// A track's signal tools: the three-band peaking equaliser run on output channels 0 and 1, and the
// gain-pair laws (pan position to two gains, the monitor/playback pair). Coefficients change on the
// core thread between blocks; processing runs on the core thread inside a block.
#pragma once

#include <cstdint>
#include <vector>

// One peaking band (audio-EQ biquad, bandwidth in octaves) with its direct-form-I memory.
struct EqBand {
    double frequency = 0.0;
    double gain_db = 0.0;
    double bandwidth = 1.0;
    double b0 = 0.0, b1 = 0.0, b2 = 0.0;
    double a0 = 1.0, a1 = 0.0, a2 = 0.0;
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
};

class TrackEqualizer {
public:
    TrackEqualizer(int band_count, double sample_rate);

    // Writes "Invalid band index" to stderr and changes nothing for an index out of range.
    void set_band(int index, double frequency, double gain_db, double bandwidth);
    // Recomputes the band with its stored frequency and bandwidth; an index out of range is ignored.
    void set_band_gain(int index, double gain_db);
    // Ignored when not above 0 or equal (within 1e-9) to the current rate; otherwise recomputes every
    // band and clears every band's memory.
    void set_sample_rate(double rate);
    // Runs the bands in order. Runs on the core thread inside a block: no locks, no allocation.
    float process_sample(float in);

    const std::vector<EqBand>& bands() const { return bands_; }
    double sample_rate() const { return sample_rate_; }
    int32_t enabled = 1;

private:
    void compute_coefficients_(EqBand& band) const;

    std::vector<EqBand> bands_;
    double sample_rate_;
};

// Track band layout: 160, 3400 and 7500 Hz, one octave each.
inline constexpr double kTrackEqFrequencies[3] = {160.0, 3400.0, 7500.0};
inline constexpr double kTrackEqBandwidth = 1.0;

struct GainPair {
    float first = 1.0f;
    float second = 1.0f;
};

// Pan laws: 0 linear, 1 equal power, 2 triangular; any other value is equal power. A non-finite
// position is 0.5; others are clamped to 0..1.
GainPair PanLawGains(float position, int law);

// (input gain, playback gain) of the monitor crossfade: style 1 input only, style 0 by the condition
// and the pan law at `mon`, any other style playback only.
GainPair MonitorPlaybackGains(int monitor_style, bool monitor_condition, float mon, int law,
                              bool is_audio_track);

// The track balance: triangular law from the stored pan (0.5 gives 1, 1).
GainPair TrackBalanceGains(float pan);
