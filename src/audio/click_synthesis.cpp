// Click decoding, resampling, shaping and the six synthesised presets. User-interface thread (click
// preparation); never the audio path.
//
// The recipes are fixed in single precision with float constants so that a preset comes out the same
// on every run and every machine that rounds IEEE floats the same way.
#include "audio/click_synthesis.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Assembles the value byte by byte, lowest first, as WAV stores it, so neither host byte order nor
// pointer alignment matters: 44 AC 00 00 (hex) gives 44100. The caller must have checked that four
// bytes are there.
uint32_t ReadU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t ReadU16(const unsigned char* p) {
    return static_cast<uint16_t>(static_cast<uint16_t>(p[0]) | (static_cast<uint16_t>(p[1]) << 8));
}

void SetError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

// Lengths are counted at kClickSampleRate, rounded to the nearest sample: 0.006 s gives 264.6, so
// 265. Zero and negative durations give 0, which keeps a negative number from turning into a huge
// size_t.
size_t SecondsToCount(float seconds) {
    const long n = std::lroundf(static_cast<float>(kClickSampleRate) * seconds);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// `tau` is the time in seconds after which the level has dropped to about 37 %; it must not be
// zero.
float Decay(float t, float tau) { return std::exp(-t / tau); }

// A buffer of max(lroundf(44100 x duration), 1) zeros.
std::vector<float> ClickBuffer(float duration) {
    return std::vector<float>(std::max<size_t>(SecondsToCount(duration), 1), 0.0f);
}

// Sums in double so that thousands of small floats do not lose precision before the offset is
// taken out.
void SubtractMean(std::vector<float>& s) {
    if (s.empty()) return;
    double sum = 0.0;
    for (float v : s) sum += v;
    const double mean = sum / static_cast<double>(s.size());
    for (float& v : s) v = static_cast<float>(v - mean);
}

// One strike of a multi-hit envelope: its start in seconds and its level at that moment.
struct Burst {
    float t0;
    float weight;
};

// Adds up the decaying tails of the bursts that have already started, so overlapping strikes build
// on each other and the sum may exceed 1. With the LoFi table at t = 0.005 the first burst has
// fallen to about 0.47 and the second enters at 0.84, giving about 1.31; the final peak
// normalisation takes care of the level.
template <size_t N>
float BurstEnvelope(const Burst (&bursts)[N], float t, float tau) {
    float e = 0.0f;
    for (const Burst& b : bursts) {
        if (t >= b.t0) e += b.weight * std::exp(-(t - b.t0) / tau);
    }
    return e;
}

// A four-sample starting pulse plus a short noise burst and a one-sided decay, rounded off by two
// low-pass passes in a row. The fixed noise seed, with one draw per sample, is part of the recipe:
// an extra or skipped draw changes the sound.
std::vector<float> PulseAnalog(float rate) {
    std::vector<float> s = ClickBuffer(0.075f);
    const float start[4] = {1.0f, 0.68f, 0.36f, 0.14f};
    for (size_t i = 0; i < 4 && i < s.size(); ++i) s[i] = start[i];
    ClickNoise noise(435321532u);
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        // Adds to the buffer instead of assigning, because the first four samples already hold the
        // pulse. The 0.19 term never goes negative and so shifts the signal off centre.
        s[i] += n * Decay(t, 0.0014f) * 0.028f + 0.19f * Decay(t, 0.0085f);
    }
    ClickLowPass(s, 1750.0f);
    ClickLowPass(s, 2100.0f);
    ClickHighPass(s, 145.0f);
    // Must come before the soft clip: tanh is symmetric around zero, so a remaining offset would
    // squash one half of the wave more than the other.
    SubtractMean(s);
    ClickSoftClip(s, 1.9f);
    NormalizeClickPeak(s, 0.92f);
    return s;
}

// Noise shaped by nine ever weaker bursts within the first 49 ms, so that the strikes blur into
// one soft hit.
std::vector<float> WoodSoft(float rate) {
    static const Burst kBursts[] = {{0.0f, 0.94f},    {0.0036f, 0.92f}, {0.0078f, 0.88f},
                                    {0.0125f, 0.82f}, {0.018f, 0.72f},  {0.0244f, 0.58f},
                                    {0.0316f, 0.44f}, {0.0398f, 0.30f}, {0.049f, 0.19f}};
    std::vector<float> s = ClickBuffer(0.12f);
    ClickNoise noise(1942046097u);
    const float w140 = kTwoPi * 140.0f;
    float m = 0.0f, o = 0.0f, prev = 0.0f;
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        const float e = BurstEnvelope(kBursts, t, 0.0098f);
        // `m` mixes its own past, the current noise and the noise step since the last sample; `o`
        // then smooths `m` once more. `prev` may only be updated after this line, or the step
        // would always be zero.
        m = 0.28f * m + 0.34f * n + 0.12f * (n - prev);
        o = 0.42f * o + 0.58f * m;
        // The sine only moves the gain between 0.84 and 1.0, so it colours the noise without ever
        // flipping its sign.
        s[i] = e * o * (0.92f + 0.08f * std::sin(w140 * t));
        prev = n;
    }
    ClickHighPass(s, 2450.0f);
    ClickLowPass(s, 7600.0f);
    ClickHighPass(s, 1650.0f);
    ClickSoftClip(s, 1.03f);
    // The fades come before the normalisation so that the peak is measured on the faded signal;
    // fading afterwards could leave the click below its 0.7 target.
    ApplyClickFades(s, 0.002f, 0.0068f);
    NormalizeClickPeak(s, 0.7f);
    return s;
}

// Two sines an octave apart, the upper one dying sooner, with a very brief noise tick at the
// front.
std::vector<float> BeepDigital(float rate) {
    std::vector<float> s = ClickBuffer(0.098f);
    ClickNoise noise(2082362025u);
    const float w5040 = kTwoPi * 5040.0f;
    const float w2520 = kTwoPi * 2520.0f;
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        // The last factor is the attack: it is 0 at t = 0 and reaches about 63 % after 0.18 ms,
        // some 8 samples at 44100 Hz, so the click starts from silence rather than with a jump.
        s[i] = (0.18f * std::sin(w5040 * t) * Decay(t, 0.0065f) +
                0.46f * std::sin(w2520 * t) * Decay(t, 0.01f) + 0.06f * n * Decay(t, 0.00065f)) *
               (1.0f - Decay(t, 0.00018f));
    }
    ClickHighPass(s, 1050.0f);
    ClickLowPass(s, 7600.0f);
    ClickSoftClip(s, 1.05f);
    NormalizeClickPeak(s, 0.93f);
    return s;
}

std::vector<float> RimSeco(float rate) {
    std::vector<float> s = ClickBuffer(0.088f);
    ClickNoise noise(1287166487u);
    const float w1080 = kTwoPi * 1080.0f;
    const float w1540 = kTwoPi * 1540.0f;
    float u = 0.0f, prev = 0.0f;
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        // `u` is smoothed noise for the longer body, while `n - prev` below favours the high
        // frequencies and dies within a few milliseconds to give the snap.
        u = 0.7f * u + 0.3f * n;
        s[i] = 0.2f * (n - prev) * Decay(t, 0.00085f) + 0.11f * u * Decay(t, 0.0046f) +
               0.05f * std::sin(w1080 * t) * Decay(t, 0.0034f) +
               0.025f * std::sin(w1540 * t) * Decay(t, 0.0022f);
        prev = n;
    }
    ClickHighPass(s, 980.0f);
    ClickLowPass(s, 3900.0f);
    ClickHighPass(s, 1320.0f);
    ClickSoftClip(s, 1.02f);
    // Sharpened after the soft clip, which would otherwise flatten the added edge again, and
    // before the normalisation, which sets the final peak.
    EmphasizeClickTransient(s, 0.18f, 0.00055f);
    NormalizeClickPeak(s, 0.91f);
    return s;
}

std::vector<float> LoFi(float rate) {
    static const Burst kBursts[] = {
        {0.0f, 1.0f}, {0.005f, 0.84f}, {0.0115f, 0.62f}, {0.0195f, 0.42f}, {0.029f, 0.26f}};
    std::vector<float> s = ClickBuffer(0.096f);
    ClickNoise noise(1369949137u);
    const float w2700 = kTwoPi * 2700.0f;
    float prev_n = 0.0f, prev_k = 0.0f;
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        const float e = BurstEnvelope(kBursts, t, 0.0066f);
        // Works out to n - 0.72 * prev_n, which weakens the low frequencies; subtracting 0.36 of
        // the previous `k` in the next line does so a second time. Both remembered values must be
        // stored after use.
        const float k = 0.28f * n + 0.72f * (n - prev_n);
        s[i] = e * (k - 0.36f * prev_k) * (0.92f + 0.08f * std::sin(w2700 * t));
        prev_n = n;
        prev_k = k;
    }
    ClickHighPass(s, 4400.0f);
    ClickLowPass(s, 10400.0f);
    ClickHighPass(s, 3000.0f);
    ClickSoftClip(s, 1.02f);
    ApplyClickFades(s, 0.0022f, 0.0038f);
    NormalizeClickPeak(s, 0.88f);
    return s;
}

// Built like RimSeco from smoothed noise, noise steps and two decaying sines, but with lower
// tones, a longer body and lower filter cutoffs.
std::vector<float> GraveTick(float rate) {
    std::vector<float> s = ClickBuffer(0.09f);
    ClickNoise noise(711917979u);
    const float w880 = kTwoPi * 880.0f;
    const float w1180 = kTwoPi * 1180.0f;
    float u = 0.0f, prev = 0.0f;
    for (size_t i = 0; i < s.size(); ++i) {
        const float t = static_cast<float>(i) / rate;
        const float n = noise.next();
        u = 0.74f * u + 0.26f * n;
        s[i] = 0.12f * u * Decay(t, 0.0056f) + 0.18f * (n - prev) * Decay(t, 0.001f) +
               0.06f * std::sin(w880 * t) * Decay(t, 0.0042f) +
               0.035f * std::sin(w1180 * t) * Decay(t, 0.0032f);
        prev = n;
    }
    ClickHighPass(s, 760.0f);
    ClickLowPass(s, 3600.0f);
    ClickHighPass(s, 980.0f);
    ClickSoftClip(s, 1.02f);
    EmphasizeClickTransient(s, 0.16f, 0.00065f);
    NormalizeClickPeak(s, 0.90f);
    return s;
}

}  // namespace

// Walks the RIFF chunks, then averages all channels into mono floats. The first check fails
// without touching the outputs; every later failure leaves `samples` empty and `rate` 0. `error`
// is written only on failure, so a caller must not read it after success. The 44-byte minimum is
// the RIFF header (12), a 16-byte format chunk with its header (24) and a data header (8).
bool DecodeBuiltinClickWav(const unsigned char* bytes, size_t count, std::vector<float>* samples, int* rate,
                           std::string* error) {
    if (samples == nullptr || bytes == nullptr || count < 44) {
        SetError(error, "La claqueta interna no contiene un WAV válido.");
        return false;
    }
    samples->clear();
    if (rate != nullptr) *rate = 0;
    if (std::string_view(reinterpret_cast<const char*>(bytes), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<const char*>(bytes) + 8, 4) != "WAVE") {
        SetError(error, "La claqueta interna no tiene cabecera WAV RIFF.");
        return false;
    }
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t sample_rate = 0;
    size_t data_start = 0, data_size = 0;
    size_t offset = 12;
    // `offset` never passes `count`, since the step below is checked first; that keeps this
    // unsigned subtraction from wrapping.
    while (count - offset >= 8) {
        const std::string_view id(reinterpret_cast<const char*>(bytes) + offset, 4);
        const size_t size = ReadU32(bytes + offset + 4);
        // A chunk claiming more bytes than remain ends the walk; chunks read before it still
        // count. Comparing against the remainder avoids an overflowing addition.
        if (size > count - offset - 8) break;
        const unsigned char* body = bytes + offset + 8;
        if (id == "fmt " && size >= 16) {
            format = ReadU16(body);
            channels = ReadU16(body + 2);
            sample_rate = ReadU32(body + 4);
            bits = ReadU16(body + 14);
        } else if (id == "data") {
            data_start = offset + 8;
            data_size = size;
        }
        // Chunks are padded to an even length: size 5 advances by 8 + 5 + 1 = 14. If the final pad
        // byte is absent the walk stops, but that chunk has already been taken.
        const size_t next = 8 + size + (size & 1u);
        if (next > count - offset) break;
        offset += next;
    }
    // Checked after the walk, so the order of the format and data chunks does not matter. Format 1
    // is uncompressed PCM.
    if (format != 1 || channels < 1 || bits != 16 || sample_rate == 0 || data_size == 0) {
        SetError(error, "La claqueta interna no usa PCM 16-bit compatible.");
        return false;
    }
    const size_t frame_bytes = static_cast<size_t>(channels) * 2;
    if (data_size < frame_bytes) {
        SetError(error, "La claqueta interna no contiene audio útil.");
        return false;
    }
    // Integer division drops an incomplete last frame: 7 bytes of stereo data give one frame.
    const size_t frames = data_size / frame_bytes;
    samples->resize(frames);
    for (size_t f = 0; f < frames; ++f) {
        const unsigned char* frame = bytes + data_start + f * frame_bytes;
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) {
            // The cast to int16_t restores the sign before scaling, so 0x8000 becomes -1.0 and
            // 0x7FFF just under 1.0.
            sum += static_cast<float>(static_cast<int16_t>(ReadU16(frame + 2 * c))) / 32768.0f;
        }
        (*samples)[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
    }
    if (rate != nullptr) *rate = static_cast<int>(sample_rate);
    return true;
}

// Linear interpolation between the two nearest input samples. The length is rounded and at least
// 1: 5394 samples from 44100 to 48000 Hz become 5871. Empty input or a rate below 1 gives an empty
// result.
std::vector<float> ResampleClickLinear(const std::vector<float>& input, int from_rate, int to_rate) {
    if (input.empty() || from_rate < 1 || to_rate < 1) return {};
    if (from_rate == to_rate) return input;
    const size_t n = input.size();
    const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
    const long long count = std::max(std::llrint(ratio * static_cast<double>(n)), 1LL);
    std::vector<float> out(static_cast<size_t>(count));
    for (long long i = 0; i < count; ++i) {
        // Computed afresh from `i`, so rounding errors do not add up. From 44100 to 48000 Hz,
        // output 1 lies at 0.91875, between inputs 0 and 1.
        const double x = static_cast<double>(i) * from_rate / to_rate;
        const size_t k = std::min(static_cast<size_t>(std::floor(x)), n - 1);
        // At the end both indices meet on the last sample, which is then held whatever the
        // fraction is.
        const size_t k1 = std::min(k + 1, n - 1);
        const float frac = static_cast<float>(x - static_cast<double>(k));
        out[static_cast<size_t>(i)] = input[k] + (input[k1] - input[k]) * frac;
    }
    return out;
}

std::vector<float> MixClickToMono(const std::vector<float>& interleaved, int frames, int channels) {
    std::vector<float> mono;
    if (frames <= 0 || channels <= 0) return mono;
    // Trusts the buffer more than `frames`: 150 stereo samples announced as 100 frames yield 75,
    // so nothing is read past the end.
    const size_t usable =
        std::min(static_cast<size_t>(frames), interleaved.size() / static_cast<size_t>(channels));
    mono.resize(usable);
    for (size_t f = 0; f < usable; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += interleaved[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        mono[f] = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
    }
    return mono;
}

void NormalizeClickPeak(std::vector<float>& samples, float target) {
    float peak = 0.0f;
    for (float v : samples) peak = std::max(peak, std::fabs(v));
    // Practically silent input stays as it is; this avoids a division by zero and blowing up
    // residual noise.
    if (peak <= 0.000001f) return;
    const float scale = std::clamp(target, 0.0f, 1.0f) / peak;
    for (float& v : samples) v = std::clamp(scale * v, -1.0f, 1.0f);
}

void ApplyClickFadeOut(std::vector<float>& samples, float seconds) {
    // A zero or negative length means the 6 ms default here, whereas ApplyClickFades skips a fade
    // of zero length.
    const float s = seconds > 0.0f ? seconds : 0.006f;
    const size_t n = std::min(std::max<size_t>(SecondsToCount(s), 1), samples.size());
    const size_t first = samples.size() - n;
    for (size_t j = 0; j < n; ++j) {
        // The last factor is exactly 0, so the click ends in silence; with n = 4 the factors are
        // 0.75, 0.5, 0.25 and 0.
        samples[first + j] *= 1.0f - static_cast<float>(j + 1) / static_cast<float>(n);
    }
}

// Each fade is limited to the click's length separately, so on a very short click they overlap and
// their gains multiply. The fade-in starts at 1/n, not at 0, and reaches full level on its last
// sample.
void ApplyClickFades(std::vector<float>& samples, float in_seconds, float out_seconds) {
    const size_t n_in = std::min(SecondsToCount(in_seconds), samples.size());
    for (size_t i = 0; i < n_in; ++i) samples[i] *= static_cast<float>(i + 1) / static_cast<float>(n_in);
    const size_t n_out = std::min(SecondsToCount(out_seconds), samples.size());
    const size_t first = samples.size() - n_out;
    for (size_t j = 0; j < n_out; ++j) {
        samples[first + j] *= 1.0f - static_cast<float>(j + 1) / static_cast<float>(n_out);
    }
}

void EmphasizeClickTransient(std::vector<float>& samples, float amount, float seconds) {
    if (amount <= 0.0f || seconds <= 0.0f) return;
    const size_t n = std::min(std::max<size_t>(SecondsToCount(seconds), 1), samples.size());
    // The boost fades with a time constant of 45 % of the window, in samples and at least 1:
    // 0.00055 s gives about 10.9.
    const float tau = std::max(seconds * 0.45f * static_cast<float>(kClickSampleRate), 1.0f);
    float prev = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = samples[i];
        // Adds a share of the step from the previous original sample; `x` is kept because the
        // buffer is overwritten. With `prev` starting at 0, an amount of 0.18 scales the first
        // sample by 1.18.
        samples[i] =
            std::clamp(x + (x - prev) * amount * std::exp(-static_cast<float>(i) / tau), -1.0f, 1.0f);
        prev = x;
    }
}

// One-pole filter that moves the output a fraction `a` towards each input; at 1750 Hz `a` is about
// 0.2. Starting from the first sample instead of 0 leaves that sample unchanged and avoids an
// artificial ramp.
void ClickLowPass(std::vector<float>& samples, float cutoff_hz) {
    if (samples.empty()) return;
    const float rc = 1.0f / (kTwoPi * cutoff_hz);
    const float dt = 1.0f / static_cast<float>(kClickSampleRate);
    const float a = dt / (dt + rc);
    float y = samples[0];
    for (float& x : samples) {
        y += a * (x - y);
        x = y;
    }
}

// One-pole filter that passes changes and lets a constant level die away; at 145 Hz `a` is about
// 0.98. The first sample stays as it is, and `x_prev` keeps the unfiltered input because the
// buffer is overwritten in place.
void ClickHighPass(std::vector<float>& samples, float cutoff_hz) {
    if (samples.empty()) return;
    const float rc = 1.0f / (kTwoPi * cutoff_hz);
    const float dt = 1.0f / static_cast<float>(kClickSampleRate);
    const float a = rc / (rc + dt);
    float y = samples[0];
    float x_prev = samples[0];
    for (size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        y = a * (y + x - x_prev);
        x_prev = x;
        samples[i] = y;
    }
}

// Dividing by tanh(drive) keeps ±1 at ±1 while lifting quieter parts: with drive 1.9, 0.5 becomes
// about 0.77. `drive` must not be 0, and input beyond ±1 can still come out slightly above 1.
void ClickSoftClip(std::vector<float>& samples, float drive) {
    const float norm = std::tanh(drive);
    for (float& v : samples) v = std::tanh(drive * v) / norm;
}

// Ids are matched exactly, including case. `out` is cleared first, so an unknown id returns false
// with an empty buffer and never leaves an earlier click behind. A rate of 0 or less falls back to
// kClickSampleRate.
bool SynthesizeMetronomeClick(const std::string& id, int rate, std::vector<float>& out) {
    out.clear();
    const float r = static_cast<float>(rate > 0 ? rate : kClickSampleRate);
    if (id == "PULSE_ANALOG") {
        out = PulseAnalog(r);
    } else if (id == "WOOD_SOFT") {
        out = WoodSoft(r);
    } else if (id == "BEEP_DIGITAL") {
        out = BeepDigital(r);
    } else if (id == "RIM_SECO") {
        out = RimSeco(r);
    } else if (id == "LOFI") {
        out = LoFi(r);
    } else if (id == "GRAVE_TICK") {
        out = GraveTick(r);
    } else {
        return false;
    }
    return !out.empty();
}
