// "QV Test Synth": an instrument with one event input and a stereo output. Each note plays a sine at
// its pitch and velocity until its note-off or an all-notes-off controller (120 or 123); the
// parameter (id 0) is the output level. process runs on the host's core thread and allocates nothing.
#include <array>

#include "test_plugin_common.h"

namespace {

using namespace vst3;

// Mixes up to sixteen sine voices into the first output bus. The base's process stores the newest
// parameter value, hands over the block's events and then calls render, so a note starts or stops
// at the beginning of its block, whatever its offset. onEvent only switches entries of voices_ on
// and off, while render reads them and advances their phases.
class SynthPlugin final : public qvtest::PluginBase {
public:
    SynthPlugin() {
        // The base starts at zero, so both copies are set to what defaultValue reports. A value of
        // 0.5 gives a level of 1.0.
        value_.store(0.5f);
        controllerValue_ = 0.5;
    }

protected:
    int32_t audioInputs() override { return 0; }
    int32_t eventInputs() override { return 1; }
    double defaultValue() override { return 0.5; }
    void onEvent(const Event& e) override {
        if (e.type == kNoteOnEvent && e.noteOn.velocity > 0.0f) {
            for (Voice& v : voices_) {
                // Takes the first free voice. With all sixteen sounding, a further note is
                // dropped.
                if (!v.on) {
                    v = {true, e.noteOn.pitch, e.noteOn.channel, e.noteOn.velocity, 0.0};
                    return;
                }
            }
        } else if (e.type == kNoteOffEvent || (e.type == kNoteOnEvent && e.noteOn.velocity <= 0.0f)) {
            // A note-on with velocity zero counts as a note-off, so the pitch comes from whichever
            // event arrived.
            const int16_t pitch = e.type == kNoteOffEvent ? e.noteOff.pitch : e.noteOn.pitch;
            for (Voice& v : voices_) {
                if (v.on && v.pitch == pitch) v.on = false;
            }
        } else if (e.type == kLegacyMIDICCOutEvent &&
                   (e.midiCCOut.controlNumber == 120 || e.midiCCOut.controlNumber == 123)) {
            for (Voice& v : voices_) {
                if (v.on && v.channel == e.midiCCOut.channel) v.on = false;
            }
        }
    }
    void render(ProcessData& data) override {
        if (data.numOutputs < 1 || data.outputs == nullptr) return;
        AudioBusBuffers& out = data.outputs[0];
        const float level = 2.0f * value_.load();
        for (int32_t n = 0; n < data.numSamples; ++n) {
            double sum = 0.0;
            for (Voice& v : voices_) {
                if (!v.on) continue;
                // Pitch 69 gives 440 Hz, and 81, twelve semitones higher, gives 880 Hz.
                const double freq = 440.0 * std::pow(2.0, (v.pitch - 69) / 12.0);
                sum += 0.25 * v.velocity * std::sin(v.phase);
                v.phase += 2.0 * M_PI * freq / sampleRate_;
                // Keeps the phase small, so the sine stays precise on long notes. One subtraction
                // is enough while the frequency is below the sample rate.
                if (v.phase > 2.0 * M_PI) v.phase -= 2.0 * M_PI;
            }
            for (int32_t c = 0; c < out.numChannels; ++c) out.channelBuffers32[c][n] = static_cast<float>(sum) * level;
        }
    }

private:
    struct Voice {
        bool on = false;
        int16_t pitch = 0;
        int16_t channel = 0;
        float velocity = 0.0f;
        double phase = 0.0;
    };
    std::array<Voice, 16> voices_{};
};

constexpr Iid kSynthCid{0x51565359, 0x4E540001, 0x8A7E5EED, 0x00000002};

}  // namespace

QV_TEST_PLUGIN_ENTRY_POINTS(qvtest::Factory<SynthPlugin>, kSynthCid, "QV Test Synth", "Instrument")
