// The sample-level work behind the metronome's clicks: decoding an embedded 16-bit WAV, linear
// resampling, the shaping steps (peak normalising, fades, transient emphasis, one-pole filters, soft
// clip) and the six synthesised presets. Every click is 44100 Hz mono float. Pure functions, run on
// whichever thread prepares a click (the user-interface thread); never on the audio path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kClickSampleRate = 44100;

// Decodes a complete RIFF/WAVE file of 16-bit PCM held in memory into mono floats (the mean of each
// frame's channels). False with one of the Spanish texts of the click sounds in `error`.
bool DecodeBuiltinClickWav(const unsigned char* bytes, size_t count, std::vector<float>* samples, int* rate,
                           std::string* error);

// Linear interpolation from rate a to rate b; empty for an empty input or a rate below 1; a copy when
// the rates are equal.
std::vector<float> ResampleClickLinear(const std::vector<float>& input, int from_rate, int to_rate);

// The mean of each frame of interleaved samples, clamped to -1..1.
std::vector<float> MixClickToMono(const std::vector<float>& interleaved, int frames, int channels);

void NormalizeClickPeak(std::vector<float>& samples, float target);
// The last max(lroundf(44100 x seconds), 1) samples fall linearly to 0 (0.006 s for seconds <= 0).
void ApplyClickFadeOut(std::vector<float>& samples, float seconds);
void ApplyClickFades(std::vector<float>& samples, float in_seconds, float out_seconds);
void EmphasizeClickTransient(std::vector<float>& samples, float amount, float seconds);
void ClickLowPass(std::vector<float>& samples, float cutoff_hz);
void ClickHighPass(std::vector<float>& samples, float cutoff_hz);
void ClickSoftClip(std::vector<float>& samples, float drive);

// The click noise source: a 32-bit linear congruential generator advanced once per value, giving
// -1..1. Each recipe starts from its own seed, so a preset sounds the same on every run.
class ClickNoise {
public:
    explicit ClickNoise(uint32_t seed) : state_(seed) {}
    float next() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<float>(state_ >> 8) / 8388607.5f - 1.0f;
    }

private:
    uint32_t state_;
};

// Synthesises one of "WOOD_SOFT", "GRAVE_TICK", "RIM_SECO", "BEEP_DIGITAL", "LOFI" and "PULSE_ANALOG"
// at `rate` (the presets use 44100). False, with `out` empty, for any other id.
bool SynthesizeMetronomeClick(const std::string& id, int rate, std::vector<float>& out);
