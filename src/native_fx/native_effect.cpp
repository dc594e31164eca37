// The shared part of the built-in effects: parameter entry, tempo rules, the processing frame and
// the state text. See native_effect.h for the threads.
#include "native_fx/native_effect.h"

#include <algorithm>
#include <fstream>
#include <locale>
#include <sstream>

#include "foundation/regular_file.h"

namespace native_fx {

// Puts the same checks in front of each built-in effect, so that apply sees only indices in range
// and finite values, and process only non-null channels. Parameters arrive singly through
// setNativeParameter or as saved text through LoadChunk, and both paths end in apply; audio goes
// through processChunk into two scratch buffers the object owns. GlideCoefficient supplies the
// per-sample smoothing step: 48000 Hz and 0.012 s give 1/576, while a product of 1 or less, or
// NaN, gives 1, an immediate jump.
double GlideCoefficient(double rate, double seconds) {
    const double denominator = rate * seconds;
    if (!(denominator > 1.0)) return 1.0;
    return 1.0 / denominator;
}

// out_table_ keeps the raw addresses of both scratch buffers, so these must be declared ahead of
// it and never resized afterwards.
NativeEffect::NativeEffect(PluginFactory* owner_holder, const EffectIdentity& identity, int sample_rate,
                           int block_size, uint64_t instance_id)
    : IPlugin(owner_holder, sample_rate, block_size),
      identity_(identity),
      id_(identity.id),
      scratch_l_(static_cast<size_t>(std::max(block_size, 1)), 0.0f),
      scratch_r_(static_cast<size_t>(std::max(block_size, 1)), 0.0f),
      out_table_{scratch_l_.data(), scratch_r_.data()},
      instance_id_(instance_id) {
    type = PluginType::NATIVE;
    loaded = true;
    playing = true;
}

NativeEffect::~NativeEffect() = default;

bool NativeEffect::load(const std::wstring& path_or_id) { return path_or_id == id_; }

bool NativeEffect::setTempo(double bpm) {
    switch (identity_.tempo_rule) {
        case TempoRule::kPositive:
            if (!std::isfinite(bpm) || bpm <= 0.0) return false;
            break;
        case TempoRule::kFinite:
            if (!std::isfinite(bpm)) return false;
            break;
        case TempoRule::kAny:
            break;
    }
    tempo = bpm;
    return true;
}

bool NativeEffect::setNativeParameter(int index, double value) {
    // The unsigned cast turns -1 into a huge number, so one comparison rejects both ends of the
    // range.
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(identity_.parameter_count)) return false;
    if (!std::isfinite(value)) return false;
    apply(index, value);
    return true;
}

double NativeEffect::getNativeParameter(int index) {
    if (static_cast<unsigned>(index) >= static_cast<unsigned>(identity_.parameter_count)) return 0.0;
    return target(index);
}

// A null result means that nothing was processed. Otherwise the caller gets the object's own
// scratch buffers, which the next successful call overwrites. With one input channel, channel 0
// feeds both sides.
float** NativeEffect::processChunk(float** channels, int channel_count, int output_channel_count, int frames) {
    if (channels == nullptr || channel_count < 1 || channels[0] == nullptr) return nullptr;
    if (channel_count >= 2 && channels[1] == nullptr) return nullptr;
    if (frames < 1 || static_cast<size_t>(frames) > scratch_l_.size()) return nullptr;
    if (!rateUsable()) return nullptr;
    const float* left = channels[0];
    const float* right = channels[std::min(1, channel_count - 1)];
    process(left, right, scratch_l_.data(), scratch_r_.data(), frames);
    return out_table_;
}

bool NativeEffect::writeState(std::ostream& out) {
    // 17 significant digits are enough to bring a double back exactly.
    out.precision(17);
    out << identity_.tag << '\n';
    for (int i = 0; i < identity_.parameter_count; ++i) out << target(i) << '\n';
    return !out.fail();
}

bool NativeEffect::SaveChunk(const char* path) {
    if (path == nullptr) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file.is_open()) return false;
    // The text is read back by the stream extraction of any locale the program runs under.
    file.imbue(std::locale::classic());
    file.unsetf(std::ios::floatfield);
    if (!writeState(file)) return false;
    file.flush();
    return !file.fail();
}

void NativeEffect::LoadChunk(const char* path) {
    if (path == nullptr) return;
    std::string text;
    if (!ReadRegularFile(path, text)) return;
    std::istringstream file(text);
    file.imbue(std::locale::classic());
    std::string line;
    if (!std::getline(file, line) || line != identity_.tag) return;
    double values[16];
    const int count = std::min(identity_.parameter_count, 16);
    // All values are parsed before the first is applied, so a short or damaged text leaves the
    // current settings untouched.
    for (int i = 0; i < count; ++i) {
        if (!(file >> values[i]) || !std::isfinite(values[i])) return;
    }
    // Ascending order matters where parameters depend on each other: the delay's sync switch,
    // index 1, has to be in force before its times, 2 and 3, are clamped.
    for (int i = 0; i < count; ++i) apply(i, values[i]);
}

}  // namespace native_fx
