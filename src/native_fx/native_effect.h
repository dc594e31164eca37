// NativeEffect: what the nine built-in effects share as IPlugin implementations: identity, the
// common operations, the parameter entry point (index and finiteness checks before the effect's own
// clamp), the tempo rules, the stereo processing frame over two scratch buffers and the state text.
// Construction on the user-interface thread; processChunk and setNativeParameter on the core thread;
// the state text on whichever thread saves, loads, copies or moves a slot.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "plugins/iplugin.h"

namespace native_fx {

// One-pole glide coefficient for a time constant of `seconds` at `rate`: min(1, 1 / (rate x T)).
double GlideCoefficient(double rate, double seconds);
// Round half away from zero.
inline double RoundHalfAway(double v) { return v < 0.0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }
inline double Clamp(double v, double lo, double hi) { return v > hi ? hi : (v < lo ? lo : v); }
// A recursive state below `threshold` in magnitude (or not finite) becomes 0, so silence after a
// loud passage never leaves the processor grinding through denormals.
template <typename T>
inline T Flush(T v, T threshold) {
    return (v < threshold && v > -threshold) || !std::isfinite(v) ? T(0) : v;
}

// One step of the one-pole parameter glide. The last 1e-12 is taken in one step: a glide toward 0
// would otherwise end on the smallest subnormal number and stay there, and every later sample
// would compute with it.
template <typename T>
inline void Glide(T& smoothed, T aim, T c) {
    const T difference = aim - smoothed;
    if (difference < T(1e-12) && difference > T(-1e-12)) {
        smoothed = aim;
    } else {
        smoothed += difference * c;
    }
}

// How setTempo treats its argument.
enum class TempoRule {
    kPositive,  // non-finite or <= 0 refused; otherwise the base tempo
    kFinite,    // non-finite refused; anything else becomes the base tempo
    kAny,       // stored as given
};

struct EffectIdentity {
    const wchar_t* id;
    const wchar_t* name;
    const char* tag;
    int parameter_count;
    TempoRule tempo_rule;
};

class NativeEffect : public IPlugin {
public:
    NativeEffect(PluginFactory* owner, const EffectIdentity& identity, int sample_rate, int block_size,
                 uint64_t instance_id);
    ~NativeEffect() override;

    bool load(const std::wstring& path_or_id) override;
    void cleanup() override { loaded = false; }
    bool setTempo(double bpm) override;
    bool startProcessing() override { return true; }
    bool startTransport() override {
        playing = true;
        return true;
    }
    bool stopProcessing() override { return true; }
    bool stopTransport() override {
        playing = false;
        return true;
    }
    bool startTransportWithTempo(double bpm) override { return true; }
    void unload() override { loaded = false; }
    bool SaveChunk(const char* path) override;
    bool CaptureProjectSnapshotBytes(std::string& bytes) override { return false; }
    bool setParameter(int index, double normalized) override { return false; }
    void LoadChunk(const char* path) override;
    float** processChunk(float** channels, int channel_count, int output_channel_count, int frames) final;
    const std::wstring& getSourcePath() override { return id_; }
    const std::wstring& getPath() override { return id_; }
    void sendMidiNote(int channel, int note, bool note_on, float velocity, int sample_offset) override {}
    void sendMidiControlChange(int channel, int controller, int value, int sample_offset) override {}
    std::wstring getName() override { return identity_.name; }
    int getNumChannels() override { return 2; }
    int getNumInputs() override { return 2; }
    int getNumOutputs() override { return 2; }
    double getTempo() override { return tempo; }
    int64_t getSampleRate() override { return static_cast<int64_t>(sampleRate); }
    int64_t getBlockSize() override { return blockSize; }
    int64_t getTransportPosition() override { return 0; }
    bool isEditorOpen() override { return false; }
    void UpdateWindowSize(int width, int height) override {}
    void Show() override {}
    void Hide() override {}
    bool isEditorWindowVisible() override { return false; }
    bool reservedQueryA() override { return false; }
    bool reservedQueryB() override { return false; }
    bool reservedQueryC() override { return false; }
    bool reservedQueryD() override { return false; }
    void trackActiveNote(int channel, int note, int value_a, int value_b, int value_c) override {}
    bool isInstrument() override { return false; }
    bool isEffect() override { return true; }
    bool reservedVst2Query() override { return false; }
    uint64_t getNativeInstanceId() override { return instance_id_; }
    bool setNativeParameter(int index, double value) final;
    double getNativeParameter(int index) final;
    bool writeState(std::ostream& out) final;

    int parameterCount() const { return identity_.parameter_count; }
    const char* stateTag() const { return identity_.tag; }

protected:
    // The target of a parameter inside the table, widened to double.
    virtual double target(int index) const = 0;
    // Clamps a finite value for an index inside the table, stores it and derives what depends on it.
    virtual void apply(int index, double value) = 0;
    // Processes `frames` frames from `left`/`right` into `out_l`/`out_r`; the frame checks are done.
    virtual void process(const float* left, const float* right, float* out_l, float* out_r, int frames) = 0;
    // Whether the construction rate lets the effect process at all (the LFO, filter and detector
    // designs need at least 1000 Hz).
    virtual bool rateUsable() const { return true; }

    // The construction sample rate as a double.
    double rate() const { return static_cast<double>(sampleRate); }

private:
    EffectIdentity identity_;
    std::wstring id_;
    std::vector<float> scratch_l_;
    std::vector<float> scratch_r_;
    float* out_table_[2];
    uint64_t instance_id_;
};

// A process-wide counter per class: the ids of one class start at 1.
template <typename Effect>
uint64_t NextInstanceId() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace native_fx
