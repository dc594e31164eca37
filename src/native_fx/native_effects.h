// The nine built-in effects and their creator. Each class keeps its parameter targets, smoothing
// state and signal state; the shared frame is NativeEffect. Threads as in native_effect.h.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "native_fx/native_effect.h"

// Declares the built-in effects on top of NativeEffect, which drives them through target, apply
// and process. A parameter change lands in apply, which stores a target and whatever is derived
// from it; process works with separate smoothed copies, so a change arrives as a short ramp
// instead of a step. Signal state such as integrators, delay lines and LFO phase lives in the
// instance and carries over from block to block, so one instance serves one stereo stream. Chorus
// and flanger share one implementation and differ in the constant Shape they pass to it.
class PluginFactory;

namespace native_fx {

// The built-in ids in the order the creator tries them.
inline constexpr const wchar_t* kNativeEffectIds[] = {
    L"native:filter", L"native:reverb",  L"native:delay", L"native:eq",         L"native:phaser",
    L"native:chorus", L"native:flanger", L"native:gain",  L"native:compressor",
};

// The effect with that id, or empty for any other id. Allocation failures throw.
std::shared_ptr<IPlugin> CreateNativeEffect(PluginFactory* owner, const std::wstring& id, double sample_rate,
                                            int block_size);

// Low-, high- and band-pass outputs come from the same two integrators and are blended by weights,
// so a type change fades over the glide time instead of switching.
class NativeFilterPlugin final : public NativeEffect {
public:
    NativeFilterPlugin(PluginFactory* owner, int sample_rate, int block_size);

protected:
    double target(int index) const override;
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;
    // CreateNativeEffect turns an unusable sample rate into 0, and the design divides by the rate,
    // so such an instance has to report false here.
    bool rateUsable() const override { return sampleRate >= 1000; }

private:
    // Indexed [channel][integrator]; both channels share the coefficients but never the state.
    double ic_[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    int32_t type_ = 0;
    float cutoff_ = 3200.0f;
    float resonance_ = 0.35f;
    float mix_ = 1.0f;
    // tan(pi x cutoff / rate), derived in apply; it holds no usable value until the constructor
    // sets the first cutoff.
    float g_target_ = 0.0f;
    double smoothed_g_ = 0.0;
    double smoothed_mix_ = 1.0;
    // Same formula as in process for the starting resonance: 1 / (0.35 x 11.5 + 0.5) = 1 / 4.525,
    // about 0.221. Change it together with resonance_, or a new instance starts with a glide.
    double smoothed_k_ = 1.0 / (0.35 * 11.5 + 0.5);
    // Order low-pass, high-pass, band-pass, matching type_ 0, 1 and 2.
    double smoothed_weight_[3] = {1.0, 0.0, 0.0};
};

class NativeGainPlugin final : public NativeEffect {
public:
    NativeGainPlugin(PluginFactory* owner, int sample_rate, int block_size);

protected:
    double target(int index) const override { return gain_db_; }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;

private:
    double gain_db_ = 0.0;
    // Linear form of gain_db_, computed in apply so that process needs no pow call; 0 dB is 1.0.
    double factor_ = 1.0;
    double smoothed_factor_ = 1.0;
};

class NativeEqPlugin final : public NativeEffect {
public:
    NativeEqPlugin(PluginFactory* owner, int sample_rate, int block_size);

    // Biquad coefficients already divided by a0, which is therefore an implied 1. The initial
    // values pass the signal through unchanged.
    struct Coefficients {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };
    // The design of band 0 (low shelf), 1 (peak) or 2 (high shelf) from the current targets.
    Coefficients designBand(int band) const;
    // Sequence counter of a band's published record (even when complete).
    uint64_t publicationSequence(int band) const { return published_[band].sequence.load(); }

protected:
    double target(int index) const override { return targets_[index]; }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;
    bool rateUsable() const override { return sampleRate >= 1000; }

private:
    // The coefficients b0, b1, b2, a1, a2 under a sequence counter: odd while publish is storing,
    // even when the set is complete.
    struct Published {
        std::atomic<uint64_t> sequence{0};
        std::atomic<double> c[5];
    };
    // The audio side's own copy: c glides toward the published set in the same order, and s holds
    // two delay states per channel.
    struct Working {
        double c[5] = {1.0, 0.0, 0.0, 0.0, 0.0};
        double s[2][2] = {{0.0, 0.0}, {0.0, 0.0}};
    };
    void publish(int band);
    // The aim of this block: the published set when it is complete and stable, else the working one.
    void takeAim(int band, double aim[5]) const;

    // Low shelf frequency and gain, peak frequency, gain and Q, high shelf frequency and gain,
    // output gain. Frequencies are in Hz, gains in dB.
    double targets_[8] = {120.0, 0.0, 1100.0, 0.0, 1.0, 7000.0, 0.0, 0.0};
    Published published_[3];
    Working working_[3];
    double output_factor_ = 1.0;
    double smoothed_output_factor_ = 1.0;
};

class NativeCompressorPlugin final : public NativeEffect {
public:
    NativeCompressorPlugin(PluginFactory* owner, int sample_rate, int block_size);

protected:
    // Indexes without a check, so the caller must keep the index inside the parameter table.
    double target(int index) const override { return targets_[index]; }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;
    bool rateUsable() const override { return sampleRate >= 1000; }

private:
    // The parameters' starting values; the smoothed followers start at them (set by the constructor).
    double targets_[7] = {-18.0, 3.0, 10.0, 120.0, 6.0, 0.0, 1.0};
    double smoothed_[7];
    double envelope_ = 0.0;
    double smoothed_gain_ = 1.0;
    double smoothed_makeup_ = 1.0;
};

class NativeDelayPlugin final : public NativeEffect {
public:
    NativeDelayPlugin(PluginFactory* owner, int sample_rate, int block_size);

    bool setTempo(double bpm) override;
    // Reports the effect's own atomic tempo instead of the base class field, which is why setTempo
    // is overridden as well.
    double getTempo() override { return own_tempo_.load(std::memory_order_relaxed); }
    // Delay in samples of one time value under a sync mode at the current tempo (1..line length - 3).
    float delaySamples(float value, bool sync) const;
    size_t lineLength() const { return line_l_.size(); }

protected:
    double target(int index) const override { return targets_[index].load(std::memory_order_relaxed); }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;

private:
    float readLine(const std::vector<float>& line, float delay) const;
    void updateFilterCoefficients();

    std::vector<float> line_l_;
    std::vector<float> line_r_;
    // Relaxed atomics: each value is read whole, but two of them read together may come from
    // different changes. They are floats, so a stored 0.3 reads back as about 0.30000001.
    std::atomic<float> targets_[9];
    std::atomic<float> own_tempo_{120.0f};
    std::atomic<float> low_cut_coefficient_{0.0f};
    std::atomic<float> high_cut_coefficient_{0.0f};
    float previous_delay_[2] = {0.0f, 0.0f};
    float current_delay_[2] = {0.0f, 0.0f};
    float lowpass_state_[2] = {0.0f, 0.0f};
    float band_state_[2] = {0.0f, 0.0f};
    int32_t crossfade_[2] = {0, 0};
    bool started_[2] = {false, false};
    uint64_t write_index_ = 0;
    // Has no initial value here, so the constructor has to set it before its first use.
    float line_rate_;
    float smoothed_mix_ = 0.3f;
    float smoothed_feedback_ = 0.4f;
    float smoothed_width_ = 1.0f;
    float smoothed_crossfeed_ = 0.0f;
    float smoothed_low_cut_ = 0.01f;
    float smoothed_high_cut_ = 0.5f;
};

class NativeReverbPlugin final : public NativeEffect {
public:
    NativeReverbPlugin(PluginFactory* owner, int sample_rate, int block_size);

    float lineGain(int line) const { return line_gain_[line]; }
    int activeEngine() const { return active_engine_; }
    int crossfadeRemaining() const { return crossfade_remaining_; }

protected:
    double target(int index) const override { return targets_[index].load(std::memory_order_relaxed); }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;

private:
    struct Line {
        std::vector<float> samples;
        uint64_t write = 0;
        uint64_t filled = 0;
        float damping = 0.0f;
    };
    // A complete set of signal state with its own lines, pre-delay and filter memories, so engines
    // can run side by side without touching each other's tails.
    struct Engine {
        Line lines[16];
        std::vector<float> pre_l;
        std::vector<float> pre_r;
        uint64_t pre_write = 0;
        uint64_t pre_filled = 0;
        float lowpass[2] = {0.0f, 0.0f};
        float band[2] = {0.0f, 0.0f};
    };
    void tune();
    void runEngine(int e, float xl, float xr, float& out_l, float& out_r);

    Engine engines_[3];
    std::atomic<float> targets_[9];
    float line_gain_[16] = {};
    float damping_coefficient_ = 0.0f;
    float high_cut_coefficient_ = 0.0f;
    float low_cut_coefficient_ = 0.0f;
    int32_t active_engine_ = 1;
    // Must agree with active_engine_: engine 1 starts with the full weight and the other two with
    // none.
    float start_weight_[3] = {0.0f, 1.0f, 0.0f};
    float aim_weight_[3] = {0.0f, 1.0f, 0.0f};
    int32_t crossfade_remaining_ = 0;
    int32_t crossfade_length_ = 1;
    // This member, smoothed_predelay_, size_glide_, fs8_ and the two lengths have no initial value
    // here; the constructor has to set them.
    float glide_;
    float smoothed_mix_ = 0.3f;
    float smoothed_width_ = 1.0f;
    float smoothed_predelay_;
    float smoothed_size_ = 0.55f;
    float size_glide_;
    float fs8_;
    size_t line_length_;
    size_t predelay_length_;
};

// Chorus and flanger: one modulated, interpolated delay line per channel with feedback.
class ModulatedDelayEffect : public NativeEffect {
public:
    // The constants that make a chorus or a flanger out of the shared code. Ranges and defaults
    // use the parameter order LFO rate in Hz, depth, delay in ms, feedback, mix, stereo phase in
    // degrees.
    struct Shape {
        // Share of the delay that the LFO adds or removes at full depth. With 0.4, a 14 ms delay
        // and depth 0.6 the swing is 3.36 ms either way.
        double depth_factor;  // K
        double glide_seconds;
        // Integer division: a divisor of 10 and an extra of 4 give 4804 samples at 48000 Hz.
        int line_divisor;  // line length = rate / divisor + extra
        int line_extra;
        double ranges[6][2];
        double defaults[6];
    };
    ModulatedDelayEffect(PluginFactory* owner, const EffectIdentity& identity, const Shape& shape,
                         int sample_rate, int block_size, uint64_t instance_id);
    size_t lineLength() const { return line_l_.size(); }

protected:
    double target(int index) const override { return targets_[index]; }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;
    bool rateUsable() const override { return sampleRate >= 1000; }

private:
    // Held by reference, so the Shape must outlive the effect; the two in use are namespace-scope
    // constants.
    const Shape& shape_;
    double targets_[6];
    double smoothed_[6];
    std::vector<float> line_l_;
    std::vector<float> line_r_;
    // One index serves both lines, which relies on their having equal length.
    uint64_t write_index_ = 0;
    // Counted in cycles from 0 up to 1, not in radians.
    double phase_ = 0.0;
};

class NativeChorusPlugin final : public ModulatedDelayEffect {
public:
    NativeChorusPlugin(PluginFactory* owner, int sample_rate, int block_size);
};

class NativeFlangerPlugin final : public ModulatedDelayEffect {
public:
    NativeFlangerPlugin(PluginFactory* owner, int sample_rate, int block_size);
};

class NativePhaserPlugin final : public NativeEffect {
public:
    NativePhaserPlugin(PluginFactory* owner, int sample_rate, int block_size);

protected:
    double target(int index) const override { return targets_[index]; }
    void apply(int index, double value) override;
    void process(const float* left, const float* right, float* out_l, float* out_r, int frames) override;
    bool rateUsable() const override { return sampleRate >= 1000; }

private:
    // The parameters' starting values; the smoothed followers start at them (set by the constructor).
    double targets_[6] = {0.35, 0.65, 950.0, 0.2, 0.5, 90.0};
    double smoothed_[6];
    // Indexed [channel][stage], one state value per all-pass stage.
    double stages_[2][4] = {};
    // Output of each channel's last stage from the previous sample, fed back into its first stage.
    double feedback_[2] = {0.0, 0.0};
    double phase_ = 0.0;
};

}  // namespace native_fx
