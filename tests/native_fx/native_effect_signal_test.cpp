// Each built-in effect on a signal that shows its job: filter and EQ responses against their design
// formulas, the compressor's static curve and timing, the delay's echo positions, the reverb's decay
// and the modulation rates; and, for all nine, no allocation while processing and no NaN or denormal
// output on silence after loud input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cwchar>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "foundation/alloc_counter.h"
#include "native_fx/native_effects.h"
#include "native_fx_test_support.h"

using native_fx_test::Make;
using native_fx_test::RunMono;

namespace {

constexpr double kPi = std::numbers::pi;
// Tones and expected sample counts are computed with this rate, and it must agree with the rate of
// effects made without one: the delay test expects 500 ms to be 22050 samples.
constexpr int kRate = 44100;

// The tone starts at phase zero. When its length is a whole number of periods, running it twice in
// a row gives one continuous tone, which the click tests rely on.
std::vector<float> Sine(double frequency, int frames, double amplitude = 0.25) {
    std::vector<float> out(static_cast<size_t>(frames));
    for (int n = 0; n < frames; ++n) out[n] = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * n / kRate));
    return out;
}

// Amplitude of the `frequency` component of the signal's second half (a single-bin transform over
// whole periods, so the other components of a settled response do not leak in).
double Amplitude(const std::vector<float>& signal, double frequency) {
    // For 100 Hz in 22050 samples the period is 441, so the second half holds 25 periods and the
    // last 11025 samples are used. The half must hold at least one period, or there would be
    // nothing to sum.
    const double period = kRate / frequency;
    const size_t periods = static_cast<size_t>((signal.size() / 2) / period);
    const size_t length = static_cast<size_t>(periods * period);
    const size_t start = signal.size() - length;
    std::complex<double> sum = 0.0;
    for (size_t n = start; n < signal.size(); ++n) {
        sum += static_cast<double>(signal[n]) * std::polar(1.0, -2 * kPi * frequency * static_cast<double>(n) / kRate);
    }
    // A sine of amplitude A correlates to A / 2 per sample, hence the factor 2. Taking the
    // magnitude drops the phase, so delay inside the effect does not matter.
    return 2.0 * std::abs(sum) / static_cast<double>(signal.size() - start);
}

// Half a second of tone is run and its second half measured, which gives new settings and the
// filter's start-up a quarter of a second to settle. The input is measured the same way, so errors
// of the method largely cancel in the ratio.
double GainDb(IPlugin& effect, double frequency) {
    const std::vector<float> in = Sine(frequency, kRate / 2);
    const auto out = RunMono(effect, in);
    return 20.0 * std::log10(Amplitude(out.left, frequency) / Amplitude(in, frequency));
}

// The analog state-variable prototype, mapped by the bilinear transform prewarped at the cutoff.
double SvfDesignDb(int type, double cutoff, double resonance, double frequency) {
    // Frequency relative to the cutoff after the warping, so it is 1 at the cutoff itself and the
    // bilinear transform adds no error there.
    const double omega = std::tan(kPi * frequency / kRate) / std::tan(kPi * cutoff / kRate);
    // Damping from the resonance setting: 0 gives k = 2, which is -6 dB at the cutoff for a
    // low-pass, and 1 gives k = 1/12, about +21.6 dB.
    const double k = 1.0 / (11.5 * resonance + 0.5);
    const std::complex<double> s(0.0, omega);
    const std::complex<double> denominator = s * s + k * s + 1.0;
    // The three types share the denominator and differ in the numerator: 1 for low-pass, s squared
    // for high-pass and s for band-pass.
    const std::complex<double> numerator = type == 0 ? 1.0 : (type == 1 ? s * s : s);
    return 20.0 * std::log10(std::abs(numerator / denominator));
}

}  // namespace

TEST(NativeFilterSignal, MagnitudeFollowsTheDesignWithinHalfADecibel) {
    struct Case {
        int type;
        double cutoff;
        double resonance;
        double frequency;
    };
    const Case cases[] = {
        {0, 1000, 0.0, 100},  {0, 1000, 0.0, 1000}, {0, 1000, 0.0, 4000},  {0, 1000, 0.8, 1000},
        {0, 5000, 0.35, 9000}, {1, 1000, 0.0, 100}, {1, 1000, 0.5, 1000},  {1, 2000, 0.0, 8000},
        {2, 1500, 0.0, 1500}, {2, 1500, 0.6, 400},  {2, 1500, 0.6, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " cutoff " << c.cutoff << " at " << c.frequency);
        // A new filter for each row keeps the ringing of a resonant setting out of the next
        // measurement.
        auto filter = Make(L"native:filter");
        filter->setNativeParameter(0, c.type);
        filter->setNativeParameter(1, c.cutoff);
        filter->setNativeParameter(2, c.resonance);
        EXPECT_NEAR(GainDb(*filter, c.frequency), SvfDesignDb(c.type, c.cutoff, c.resonance, c.frequency), 0.5);
    }
}

TEST(NativeFilterSignal, MixZeroPassesTheInputAndTypeChangesGlide) {
    auto filter = Make(L"native:filter");
    filter->setNativeParameter(3, 0.0);
    const std::vector<float> in = Sine(3000, 4096);
    RunMono(*filter, in);  // lets the mix glide settle
    auto out = RunMono(*filter, in);
    for (size_t n = 0; n < in.size(); ++n) ASSERT_NEAR(out.left[n], in[n], 1e-6);

    // Low-pass to high-pass on a steady tone: no step larger than the tone's own slope allows.
    auto sweep = Make(L"native:filter");
    // This length is exactly 50 periods of 200 Hz, so the second run continues the first without a
    // jump of its own.
    const std::vector<float> tone = Sine(200, kRate / 4);
    RunMono(*sweep, tone);
    sweep->setNativeParameter(0, 1.0);
    auto after = RunMono(*sweep, tone);
    float largest_step = 0.0f;
    for (size_t n = 1; n < after.left.size(); ++n) largest_step = std::max(largest_step, std::fabs(after.left[n] - after.left[n - 1]));
    // The tone itself moves by at most 0.25 x 2 pi x 200 / 44100, about 0.007 per sample. The
    // limit leaves room for the changing response but not for an abrupt switch between the two
    // outputs.
    EXPECT_LT(largest_step, 0.02f);
}

TEST(NativeEqSignal, MagnitudeFollowsTheBandFormulasWithinHalfADecibel) {
    // Shelves with slope 1 give half their gain (in dB) at their frequency and the whole gain far
    // inside the shelf; the peak gives its whole gain at its centre.
    struct Case {
        int frequency_index;
        double band_frequency;
        int gain_index;
        double gain_db;
        double probe;
        double expected_db;
    };
    // The low shelf at 200 Hz with 12 dB must show 6 dB at 200 Hz, the full 12 dB at 25 Hz and
    // nothing at 8000 Hz. The high shelf mirrors this, with its full gain at 16000 Hz.
    const Case cases[] = {
        {0, 200, 1, 12.0, 200, 6.0},     {0, 200, 1, 12.0, 25, 12.0},   {0, 200, 1, -12.0, 8000, 0.0},
        {2, 1000, 3, 9.0, 1000, 9.0},    {2, 1000, 3, -15.0, 1000, -15.0}, {2, 1000, 3, 9.0, 60, 0.0},
        {5, 4000, 6, -10.0, 4000, -5.0}, {5, 4000, 6, -10.0, 16000, -10.0}, {5, 4000, 6, 6.0, 100, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "band at " << c.band_frequency << " probe " << c.probe);
        auto eq = Make(L"native:eq");
        eq->setNativeParameter(c.frequency_index, c.band_frequency);
        eq->setNativeParameter(c.gain_index, c.gain_db);
        EXPECT_NEAR(GainDb(*eq, c.probe), c.expected_db, 0.5);
    }
    auto flat = Make(L"native:eq");
    // With the bands at their defaults, the output level alone shapes the response, so the
    // tolerance can be much tighter than for the bands.
    flat->setNativeParameter(7, -18.0);
    EXPECT_NEAR(GainDb(*flat, 1000), -18.0, 0.05);
}

// The filters feed their past output back, so one NaN that entered their memory would spoil the
// samples after it. That is why the whole output is checked and not just sample 100.
TEST(NativeEqSignal, ANanSampleIsProcessedAsSilence) {
    auto eq = Make(L"native:eq");
    // A band with real gain makes sure that the signal passes through a filter that does
    // something.
    eq->setNativeParameter(3, 12.0);
    std::vector<float> in = Sine(500, 4096);
    in[100] = NAN;
    auto out = RunMono(*eq, in);
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
}

TEST(NativeCompressorSignal, StaticCurveMatchesThresholdRatioAndKnee) {
    struct Case {
        double threshold;
        double ratio;
        double knee;
        double level_db;
        double reduction_db;
    };
    // Above the knee the reduction is (level - threshold) x (1 - 1 / ratio): 0 dB over -18 at
    // ratio 3 gives 18 x 2/3 = 12. Inside a 6 dB knee it is 2/3 x (over + 3) squared / 12, so 0.5
    // dB at the threshold and 2 dB at its upper edge.
    const Case cases[] = {
        {-18, 3, 0, 0, 12.0},  {-18, 3, 0, -6, 8.0},      {-18, 3, 0, -20, 0.0}, {-18, 1, 0, 0, 0.0},
        {-18, 3, 6, -18, 0.5}, {-18, 3, 6, -22, 0.0},     {-18, 3, 6, -15, 2.0}, {-30, 10, 0, -10, 18.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.ratio << " " << c.knee << " " << c.level_db);
        auto compressor = Make(L"native:compressor");
        compressor->setNativeParameter(0, c.threshold);
        compressor->setNativeParameter(1, c.ratio);
        compressor->setNativeParameter(4, c.knee);
        const float level = static_cast<float>(std::pow(10.0, c.level_db / 20.0));
        // One second of constant level lets the envelope reach the input level, so the last sample
        // shows the static curve without the attack.
        auto out = RunMono(*compressor, std::vector<float>(kRate, level));
        EXPECT_NEAR(20.0 * std::log10(out.left.back() / level), -c.reduction_db, 0.05);
        EXPECT_FLOAT_EQ(out.left.back(), out.right.back());
    }
}

TEST(NativeCompressorSignal, AttackAndReleaseFollowTheirTimeConstants) {
    // Threshold at half scale, hard knee: a step to full scale starts the reduction when the envelope
    // passes one half, attack x ln 2 after the step.
    for (double attack_ms : {5.0, 20.0, 60.0}) {
        auto compressor = Make(L"native:compressor");
        compressor->setNativeParameter(0, 20.0 * std::log10(0.5));
        compressor->setNativeParameter(1, 20.0);
        compressor->setNativeParameter(4, 0.0);
        compressor->setNativeParameter(2, attack_ms);
        RunMono(*compressor, std::vector<float>(kRate / 2, 0.0f));  // the settings glide in on silence
        auto out = RunMono(*compressor, std::vector<float>(kRate / 2, 1.0f));
        // Counts the samples that still pass at full scale. The first one below 0.99999 marks the
        // start of the reduction.
        size_t onset = 0;
        while (onset < out.left.size() && out.left[onset] > 0.99999f) ++onset;
        EXPECT_NEAR(onset / (kRate / 1000.0), attack_ms * std::log(2.0), 0.2) << attack_ms;
    }
    // After a long full-scale passage, a drop to a quarter lets the envelope fall as
    // 0.25 + 0.75 exp(-t / release); half a release time later the gain follows that envelope.
    for (double release_ms : {400.0, 1000.0}) {
        auto compressor = Make(L"native:compressor");
        compressor->setNativeParameter(0, 20.0 * std::log10(0.5));
        compressor->setNativeParameter(1, 20.0);
        compressor->setNativeParameter(4, 0.0);
        compressor->setNativeParameter(3, release_ms);
        RunMono(*compressor, std::vector<float>(kRate * 2, 1.0f));
        // For 400 ms this is 8820 samples. One more is run below, so that the last output sample
        // lies exactly this far after the drop.
        const size_t half = static_cast<size_t>(release_ms / 2 * kRate / 1000.0);
        auto out = RunMono(*compressor, std::vector<float>(half + 1, 0.25f));
        const double envelope = 0.25 + 0.75 * std::exp(-0.5);
        // The envelope is about 0.705, or 2.98 dB above the threshold. Ratio 20 takes away 95
        // percent of that, so the expected gain is about -2.83 dB.
        const double expected_db = -(1.0 - 1.0 / 20.0) * (20.0 * std::log10(envelope) - 20.0 * std::log10(0.5));
        EXPECT_NEAR(20.0 * std::log10(out.left.back() / 0.25), expected_db, 0.25) << release_ms;
    }
}

TEST(NativeCompressorSignal, DetectionIsLinkedAndNanStaysOutOfTheEnvelope) {
    auto compressor = Make(L"native:compressor");
    compressor->setNativeParameter(4, 0.0);
    // Only the right channel carries a signal, so the reduction measured on it must come from a
    // detector that does not average in the silent left side.
    std::vector<float> silent(kRate / 2, 0.0f), loud(kRate / 2, 1.0f);
    loud[1000] = NAN;
    auto out = native_fx_test::Run(*compressor, silent, loud);
    // The bad sample itself is replaced by silence. Had it reached the envelope, the gain would be
    // NaN from there on and the level check at the end would fail.
    EXPECT_EQ(out.right[1000], 0.0f);
    EXPECT_EQ(out.left.back(), 0.0f);
    EXPECT_NEAR(20.0 * std::log10(out.right.back()), -12.0, 0.05) << "the right channel alone is compressed";
}

TEST(NativeDelaySignal, EchoesLandAtTheSyncedAndFreeTimes) {
    struct Case {
        double sync;
        double left_time;
        double right_time;
        double bpm;
        int left_samples;
        int right_samples;
    };
    // A quarter lasts 60 / BPM seconds. At 90 BPM that is 29400 samples, a half note 58800 and a
    // thirty-second triplet one twelfth of a quarter, 2450. Free times are cut to whole samples: 1
    // ms is 44.1 and gives 44.
    const Case cases[] = {
        {1, 6, 9, 120, 22050, 11025},  // quarter and eighth at 120
        {1, 17, 3, 90, 2450, 58800},   // thirty-second triplet and half at 90
        {1, 7, 7, 150, 26460, 26460},  // dotted quarter at 150
        {0, 250, 40, 120, 11025, 1764},
        {0, 1, 9000, 120, 44, 396900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left_time << " " << c.right_time << " at " << c.bpm);
        auto delay = Make(L"native:delay");
        delay->setTempo(c.bpm);
        delay->setNativeParameter(0, 2);  // independent times
        // The sync mode is set before the times because it decides how they are read: with sync
        // on, 250 would be clamped to a division index.
        delay->setNativeParameter(1, c.sync);
        delay->setNativeParameter(2, c.left_time);
        delay->setNativeParameter(3, c.right_time);
        // No feedback leaves a single echo, and the full wet mix below keeps the dry click from
        // being the largest peak.
        delay->setNativeParameter(4, 0.0);
        delay->setNativeParameter(5, 1.0);
        delay->setNativeParameter(6, 1.0);
        // Long enough for the later of the two echoes: the click sits at 1024, so the echo after
        // 396900 samples still falls inside.
        std::vector<float> impulse(static_cast<size_t>(std::max(c.left_samples, c.right_samples) + 2048), 0.0f);
        impulse[1024] = 1.0f;
        auto out = RunMono(*delay, impulse);
        // Position of the largest sample by magnitude, so an echo with inverted sign would be
        // found as well.
        auto peak = [](const std::vector<float>& v) {
            return static_cast<int>(std::max_element(v.begin(), v.end(), [](float a, float b) {
                                        return std::fabs(a) < std::fabs(b);
                                    }) - v.begin());
        };
        EXPECT_EQ(peak(out.left) - 1024, c.left_samples);
        EXPECT_EQ(peak(out.right) - 1024, c.right_samples);
    }
}

TEST(NativeDelaySignal, FeedbackRepeatsAndPingPongCrossesSides) {
    auto delay = Make(L"native:delay");
    // Sync goes off first, so that 100 is taken as milliseconds.
    delay->setNativeParameter(1, 0.0);
    delay->setNativeParameter(2, 100.0);
    delay->setNativeParameter(3, 100.0);
    delay->setNativeParameter(0, 1.0);  // ping-pong
    delay->setNativeParameter(4, 0.5);
    delay->setNativeParameter(5, 1.0);
    delay->setNativeParameter(7, 20.0);
    std::vector<float> left(kRate, 0.0f), right(kRate, 0.0f);
    left[2048] = 1.0f;  // a click on the left only
    auto out = native_fx_test::Run(*delay, left, right);
    // 100 ms at 44100 Hz.
    const int d = 4410;
    // The first echo stays on the side of the click; the other side must be almost silent at that
    // moment.
    EXPECT_GT(std::fabs(out.left[2048 + d]), 0.4f);
    EXPECT_LT(std::fabs(out.right[2048 + d]), 0.01f);
    // The second echo comes back on the right.
    float right_second = 0.0f, left_second = 0.0f;
    // Looks at 8 samples on either side of the expected place, because the second echo has passed
    // through the feedback path and may be spread or slightly shifted.
    for (int n = 2048 + 2 * d - 8; n < 2048 + 2 * d + 8; ++n) {
        right_second = std::max(right_second, std::fabs(out.right[n]));
        left_second = std::max(left_second, std::fabs(out.left[n]));
    }
    EXPECT_GT(right_second, 0.1f);
    // Compared with the right side instead of a fixed level, so the test asks for crossing and not
    // for a certain feedback loudness.
    EXPECT_LT(left_second, right_second / 10);
}

TEST(NativeDelaySignal, ATempoChangeCrossFadesWithoutAClick) {
    auto delay = Make(L"native:delay");
    delay->setNativeParameter(5, 1.0);
    delay->setNativeParameter(4, 0.0);
    // Two seconds hold exactly 440 periods, so the tone runs on smoothly into the second pass and
    // a step found there comes from the delay.
    const std::vector<float> tone = Sine(220, kRate * 2);
    RunMono(*delay, tone);
    // The synced quarter shrinks from 22050 to about 21868 samples. Moving the read position by
    // those 182 samples at once would jump to another point of the tone's wave.
    delay->setTempo(121.0);
    auto out = RunMono(*delay, tone);
    float largest_step = 0.0f;
    for (size_t n = 1; n < out.left.size(); ++n) largest_step = std::max(largest_step, std::fabs(out.left[n] - out.left[n - 1]));
    // One and a half times the steepest slope of the tone, about 0.012 per sample.
    EXPECT_LT(largest_step, 0.25f * 2 * kPi * 220 / kRate * 1.5);
}

TEST(NativeReverbSignal, TheTailFallsSixtyDecibelsInTheDecayTime) {
    for (double decay : {0.8, 2.0, 4.0}) {
        auto reverb = Make(L"native:reverb");
        reverb->setNativeParameter(0, decay);
        reverb->setNativeParameter(3, 0.0);  // least damping: the lines' own gain sets the decay
        reverb->setNativeParameter(6, 1.0);
        reverb->setNativeParameter(4, 20.0);
        // A fixed seed gives the same noise on each run, so the measured slope does not vary from
        // run to run.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        std::vector<float> in(static_cast<size_t>(kRate * (decay + 0.5)), 0.0f);
        // The burst lasts 50 ms and the rest of the buffer is silence, so what is measured later
        // is the tail alone.
        for (int n = 0; n < kRate / 20; ++n) in[n] = noise(random);  // a short burst
        auto out = RunMono(*reverb, in);
        // Energy in a 50 ms window. It is not averaged, which does no harm because only
        // differences between equally long windows are used.
        auto level_db = [&](double at_seconds) {
            double sum = 0.0;
            const size_t start = static_cast<size_t>(at_seconds * kRate);
            for (size_t n = start; n < start + kRate / 20; ++n) sum += out.left[n] * out.left[n];
            return 10.0 * std::log10(sum);
        };
        // The first window starts 150 ms after the burst has ended. The second comes half a decay
        // time later and still fits, since the buffer lasts the decay time plus half a second.
        const double t1 = 0.2, t2 = 0.2 + decay / 2;
        const double slope = (level_db(t2) - level_db(t1)) / (t2 - t1);
        // A decay of 2 s means -30 dB per second. The tolerance is a fifth of that, 6 dB per
        // second, because a tail of noise fluctuates.
        EXPECT_NEAR(slope, -60.0 / decay, 0.2 * 60.0 / decay) << decay;
    }
}

TEST(NativeReverbSignal, QualityChangeCrossFadesOverTheDecayTime) {
    // Built as its own class instead of through Make, because the engine and line gain queries are
    // not reached through the common interface here.
    native_fx::NativeReverbPlugin reverb(nullptr, 48000, 256);
    EXPECT_EQ(reverb.activeEngine(), 1);
    // Rounds up to quality 2 and so starts a change from engine 1.
    reverb.setNativeParameter(8, 1.5);
    std::vector<float> in(256, 0.1f);
    native_fx_test::RunMono(reverb, in);
    EXPECT_EQ(reverb.activeEngine(), 2);
    // The fade lasts the default decay of 2.8 s, 134400 samples at 48000 Hz, and the block just
    // processed has used 256 of them.
    EXPECT_EQ(reverb.crossfadeRemaining(), static_cast<int>(2.8f * 48000) - 256);
    reverb.setNativeParameter(0, 30.0);
    // The feedback gains must stay below 1 even at the longest decay, or the lines would hold or
    // build up their energy instead of fading.
    for (int i = 0; i < 16; ++i) EXPECT_LE(reverb.lineGain(i), 0.9995f);
    reverb.setNativeParameter(6, 0.0);
    // A quarter of a second of silence lets the mix reach 0 before the dry signal is compared.
    RunMono(reverb, std::vector<float>(kRate / 4, 0.0f));
    auto dry = RunMono(reverb, in);
    EXPECT_NEAR(dry.left.back(), 0.1f, 1e-4) << "mix 0 gives the input";
}

TEST(NativeModulationSignal, DelayLinesSweepAtTheRateAndDepth) {
    // A ramp through the line with no feedback comes out as the ramp shifted by the delay, so the
    // delay can be read off sample by sample.
    struct Case {
        const wchar_t* id;
        double rate_hz;
        double delay_ms;
        double depth;
        double factor;  // the effect's modulation depth
    };
    const Case cases[] = {
        {L"native:chorus", 2.0, 14.0, 0.6, 0.4},
        {L"native:chorus", 4.5, 20.0, 1.0, 0.4},
        {L"native:flanger", 1.0, 5.0, 0.5, 0.85},
        {L"native:flanger", 3.0, 2.5, 0.65, 0.85},
    };
    // Small enough that the ramp ends near 5.3 after three seconds, yet steep enough to turn a
    // difference in level into a delay in samples.
    const double slope = 4e-5;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz");
        auto effect = Make(c.id);
        effect->setNativeParameter(0, c.rate_hz);
        effect->setNativeParameter(1, c.depth);
        effect->setNativeParameter(2, c.delay_ms);
        // Feedback and dry signal would both add to the delayed ramp, and the output would no
        // longer be the ramp shifted by one delay.
        effect->setNativeParameter(3, 0.0);
        effect->setNativeParameter(4, 1.0);
        std::vector<float> ramp(kRate * 3);
        for (size_t n = 0; n < ramp.size(); ++n) ramp[n] = static_cast<float>(slope * n);
        auto out = RunMono(*effect, ramp);
        std::vector<double> delay;
        // The first half second is left out while the settings and the line fill settle.
        for (size_t n = kRate / 2; n < ramp.size(); ++n) delay.push_back((ramp[n] - out.left[n]) / slope);
        const double centre = c.delay_ms * kRate / 1000.0;
        // For 14 ms the centre is 617.4 samples, and with factor 0.4 and depth 0.6 the delay
        // swings about 148 samples to either side.
        const double swing = centre * c.factor * c.depth;
        const auto [low, high] = std::minmax_element(delay.begin(), delay.end());
        EXPECT_NEAR(*high, centre + swing, 0.02 * swing + 0.1);
        // The delay is taken to stop at 2 samples. These rows stay above that; the lowest is the
        // 2.5 ms flanger at about 49.
        EXPECT_NEAR(*low, std::max(centre - swing, 2.0), 0.02 * swing + 0.1);
        std::vector<size_t> rises;
        for (size_t n = 1; n < delay.size(); ++n) {
            // An upward pass through the centre happens once per cycle, so it marks the same point
            // of each sweep.
            if (delay[n - 1] < centre && delay[n] >= centre) rises.push_back(n);
        }
        ASSERT_GE(rises.size(), 2u);
        // N crossings enclose N - 1 cycles, which is why at least two are required first.
        const double period = static_cast<double>(rises.back() - rises.front()) / (rises.size() - 1);
        EXPECT_NEAR(period, kRate / c.rate_hz, kRate / c.rate_hz * 0.005);
    }
}

TEST(NativeModulationSignal, StereoPhaseOffsetsTheRightChannel) {
    for (double phase : {0.0, 180.0}) {
        auto chorus = Make(L"native:chorus");
        chorus->setNativeParameter(5, phase);
        chorus->setNativeParameter(4, 1.0);
        const std::vector<float> tone = Sine(440, kRate * 2);
        auto out = RunMono(*chorus, tone);
        double difference = 0.0;
        for (size_t n = kRate; n < out.left.size(); ++n) difference += std::fabs(out.left[n] - out.right[n]);
        if (phase == 0.0) {
            // With no offset both sides read the same delay, so the outputs must be equal to the
            // bit and not merely close.
            EXPECT_EQ(difference, 0.0);
        } else {
            // Summed over one second of samples, 10 is an average difference of only about 0.0002:
            // the test asks for a clear difference, not for a certain width.
            EXPECT_GT(difference, 10.0);
        }
    }
}

TEST(NativeModulationSignal, PhaserNotchesMoveAtTheRate) {
    for (double rate_hz : {0.5, 2.0, 5.0}) {
        auto phaser = Make(L"native:phaser");
        phaser->setNativeParameter(0, rate_hz);
        phaser->setNativeParameter(3, 0.0);
        // Five seconds hold more than two cycles even at 0.5 Hz, which the comparison of the curve
        // with its shifted self needs.
        const std::vector<float> tone = Sine(1000, kRate * 5);
        auto out = RunMono(*phaser, tone);
        // The level in 5 ms windows rises and falls as the notches sweep past the tone.
        const size_t window = kRate / 200;
        std::vector<double> level;
        for (size_t start = kRate / 2; start + window <= out.left.size(); start += window) {
            double sum = 0.0;
            for (size_t n = start; n < start + window; ++n) sum += out.left[n] * out.left[n];
            level.push_back(sum);
        }
        const double mean = std::accumulate(level.begin(), level.end(), 0.0) / level.size();
        // Without the mean, the constant part of the level would outweigh the rise and fall, and
        // the lags would score nearly alike.
        for (double& v : level) v -= mean;
        size_t best_lag = 0;
        double best = -1e300;
        // There are about 200 windows per second, so 2 Hz should repeat after 100 windows.
        const size_t expected = static_cast<size_t>(200.0 / rate_hz);
        // The range from half to one and a half times the expected lag leaves out twice the
        // period, which would match just as well.
        for (size_t lag = expected / 2; lag < expected * 3 / 2 && lag < level.size() / 2; ++lag) {
            double sum = 0.0;
            for (size_t n = 0; n + lag < level.size(); ++n) sum += level[n] * level[n + lag];
            // Longer lags have fewer pairs to sum, so the score is taken per pair.
            sum /= static_cast<double>(level.size() - lag);
            if (sum > best) {
                best = sum;
                best_lag = lag;
            }
        }
        // Three percent plus one window, since the lag can only be a whole number of windows.
        EXPECT_NEAR(static_cast<double>(best_lag), 200.0 / rate_hz, 200.0 / rate_hz * 0.03 + 1) << rate_hz;
    }
}

TEST(NativeEffectsRealTime, ProcessingAndParameterChangesAllocateNothing) {
    for (const wchar_t* id : native_fx::kNativeEffectIds) {
        auto effect = Make(id, 48000, 128);
        std::vector<float> left = Sine(300, 128), right = Sine(500, 128);
        float* in[2] = {left.data(), right.data()};
        // Counting starts after the effect and the buffers exist, so their own allocations are not
        // included.
        AllocationScope scope;
        for (int block = 0; block < 200; ++block) {
            if (block % 20 == 0) {
                // Nine indexes are tried on each effect. Where it has fewer parameters the extra
                // calls are refused, and the refusal must not allocate either.
                for (int i = 0; i < 9; ++i) effect->setNativeParameter(i, effect->getNativeParameter(i) * 0.9 + 0.3);
                // Tempos from 100 to 280 in steps of 20 make the synced delay change its times
                // while it is running.
                effect->setTempo(100.0 + block);
            }
            ASSERT_NE(effect->processChunk(in, 2, 2, 128), nullptr);
        }
        EXPECT_EQ(scope.count(), 0u) << "allocation while processing";
    }
}

TEST(NativeEffectsRealTime, SilenceAfterLoudOrBrokenInputIsCleanAndNotDenormal) {
    for (const wchar_t* id : native_fx::kNativeEffectIds) {
        auto effect = Make(id, 48000, 256);
        // Feedback and resonance at their most, so the recursive paths are stressed.
        if (std::wstring(id) == L"native:filter") effect->setNativeParameter(2, 1.0);
        // At 0.95 an echo loses only 5 percent per pass, so loud input stays in the loop for a
        // long time.
        if (std::wstring(id) == L"native:delay") effect->setNativeParameter(4, 0.95);
        if (std::wstring(id) == L"native:reverb") effect->setNativeParameter(0, 3.0);
        std::mt19937 random(3);
        // Thirty times full scale, to push the effects well beyond normal levels before the broken
        // samples arrive.
        std::uniform_real_distribution<float> noise(-30.0f, 30.0f);
        std::vector<float> loud(48000);
        for (float& v : loud) v = noise(random);
        loud[1000] = NAN;
        loud[2000] = INFINITY;
        loud[3000] = -INFINITY;
        RunMono(*effect, loud);
        // Eight seconds of silence give the recursive paths time to sink towards zero, where
        // values can become subnormal, which many processors handle much more slowly. A NaN left
        // in an effect's memory would also show up here.
        auto tail = RunMono(*effect, std::vector<float>(48000 * 8, 0.0f));
        size_t subnormal = 0, broken = 0;
        for (size_t n = 0; n < tail.left.size(); ++n) {
            for (float v : {tail.left[n], tail.right[n]}) {
                if (!std::isfinite(v)) ++broken;
                if (std::fpclassify(v) == FP_SUBNORMAL) ++subnormal;
            }
        }
        // Copying the wide characters one by one into a narrow string works because the ids are
        // plain ASCII.
        EXPECT_EQ(broken, 0u) << effect->getNativeInstanceId() << " " << std::string(id, id + wcslen(id));
        EXPECT_EQ(subnormal, 0u) << std::string(id, id + wcslen(id));
    }
}
