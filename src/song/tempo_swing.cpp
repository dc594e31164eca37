// Tempo and swing: the Song's view of the metronome's tempo, the tempo copy, the master clip (the
// first recorded or imported clip of an empty session fixes tempo and bar length) and the global MIDI
// swing. Core thread.
#include <algorithm>
#include <cmath>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/tempo_estimate.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"

namespace {
// Rejects NaN, both infinities, zero and negatives in one test, so a value that passes can be used
// as a divisor or as a tempo.
bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }
}  // namespace

// Without a metronome the tempo reads as 120, the same fallback sync_tempo_copy_from_metro uses.
double Song::get_bpm() const { return metro != nullptr ? static_cast<double>(metro->get_bpm()) : 120.0; }

void Song::set_bpm(double bpm) {
    if (metro != nullptr) metro->set_bpm(static_cast<float>(bpm), 999.0f);
    // The copy takes the requested value, not what the metronome made of it, and only in note mode
    // 1 with no tempo note state set. NaN is kept out here because std::clamp compares and would
    // hand it straight through.
    if (bpmNoteMode == 1 && tempo_note_state < 0 && !std::isnan(bpm))
        tempo_copy = std::clamp(bpm, 1.0, 999.0);
}

void Song::sync_tempo_copy_from_metro() {
    const double bpm = metro != nullptr ? static_cast<double>(metro->get_bpm()) : 120.0;
    // NaN has to be replaced before the clamp, which cannot catch it; an infinite reading simply
    // lands on 1 or 999.
    tempo_copy = std::clamp(std::isnan(bpm) ? 120.0 : bpm, 1.0, 999.0);
}

void Song::set_global_midi_swing_ratio(float ratio) {
    // A non-finite ratio becomes 0.5, which get_global_midi_swing reads back as amount 0.
    if (!std::isfinite(ratio)) ratio = 0.5f;
    GlobalMidiSwingRatio = std::clamp(ratio, 0.5f, 0.75f);
}

void Song::set_global_midi_swing_resolution(int32_t resolution) {
    GlobalMidiSwingResolution = std::clamp(resolution, 0, 2);
}

float Song::get_global_midi_swing() const {
    // Maps ratio to amount: 0.5 gives 0, about 0.583 gives 0.5 and 0.667 gives 1. Ratios from
    // there up to 0.75 all read as 1 because of the clamp.
    return std::clamp((GlobalMidiSwingRatio - 0.5f) * 6.0f, 0.0f, 1.0f);
}

void Song::set_global_midi_swing(float amount) {
    if (!std::isfinite(amount)) amount = 0.0f;
    // Inverse of the getter: amount 0.5 gives about 0.583 and amount 1 about 0.667. Ratios above
    // that can only be set through set_global_midi_swing_ratio.
    float ratio = std::clamp(amount, 0.0f, 1.0f) / 6.0f + 0.5f;
    if (!std::isfinite(ratio)) ratio = 0.5f;
    GlobalMidiSwingRatio = std::clamp(ratio, 0.5f, 0.75f);
    // Setting an amount also puts the resolution back to 0; a caller that wants another resolution
    // must set it after this call.
    GlobalMidiSwingResolution = 0;
}

// Fits a layer's tempo and bar count to the session, and makes the layer the master when there is
// none yet. False means only that the layer has no audio frames and no MIDI length; true is
// returned for followers as well as for a new master.
bool Song::check_if_is_master(Layer* layer, bool external, int32_t policy) {
    QV_LOG_AS(3, 1) << "Song::check_if_is_master" << std::endl;
    if (layer == nullptr) return false;
    int64_t length = 0;
    // Audio wins when a layer has both kinds of clip, but an audio clip with no frames falls
    // through to the MIDI clip.
    const bool audio = layer->clip != nullptr && layer->clip_frames() > 0;
    if (audio) {
        length = static_cast<int64_t>(layer->clip_frames());
    } else if (layer->midiClip != nullptr && layer->midiClip->LengthSamples >= 1) {
        length = layer->midiClip->LengthSamples;
    } else {
        return false;
    }
    const int q = layer->track != nullptr ? layer->track->quantize_mode : 0;
    // Read before anything below changes the metronome, so later fallbacks use the tempo that was
    // in force on entry.
    const double metro_bpm = get_bpm();

    // With a master in place the session tempo and the metronome stay as they are; just this
    // layer's own values are set.
    if (master_clip_id >= 0) {
        if (external) {
            if (q == 0) {
                layer->OriginalBpm = metro_bpm;
                layer->OriginalBars = 1.0;
            } else {
                layer->calculate_bpm_and_bars_length();
            }
            layer->PlaybackBpm = layer->OriginalBpm;
            layer->PlaybackBars.store(layer->OriginalBars);
        } else {
            QV_LOG_AS(3, 1) << "IS A NEW CLIP THAT HAS BEEN RECORDED RIGHT NOW" << std::endl;
            // Unquantized recordings count as one bar. Otherwise the layer's bar count is used
            // with a floor of one: 4 stays 4, 0.5 becomes 1.
            const double bars = q == 0 ? 1.0 : std::max(1.0, layer->PlaybackBars.load());
            layer->OriginalBpm = metro_bpm;
            layer->OriginalBars = bars;
            layer->loopCycle = 0;
            layer->PlaybackBpm = layer->OriginalBpm;
            layer->PlaybackBars.store(bars);
        }
        // Written as a negated comparison so that NaN is caught along with zero and negative
        // values.
        if (!(layer->OriginalBpm > 0.0)) layer->OriginalBpm = metro_bpm;
        layer->bump_change_count();
        QV_LOG_AS(3, 1) << "Song::check_if_is_master END" << std::endl;
        return true;
    }

    QV_LOG_AS(3, 1) << "Song::check_if_is_master: FIRST CLIP, " << (external ? "EXTERNAL" : "RECORDED")
                    << std::endl;
    int32_t p = 1;
    // A negative policy defers to the import preference. Recorded clips skip this and keep 1, and
    // 0 is treated as 1.
    if (external) p = policy >= 0 ? policy : GetPreferencesSnapshot().importClipTempoOnEmpty;
    if (p == 0) p = 1;

    double tempo = 0.0;
    double bars = 0.0;
    // A first take recorded in quantize mode 1 or 2 against a running transport keeps the tempo
    // being played. Deriving it from the clip length instead would move the metronome under the
    // performer.
    if (!external && (q == 1 || q == 2) && transport_running.load()) {
        bars = PositiveFinite(layer->OriginalBars) ? layer->OriginalBars : layer->PlaybackBars.load();
        if (!PositiveFinite(bars)) bars = 1.0;
        tempo = std::clamp(metro_bpm, 1.0, 999.0);
        QV_LOG_AS(3, 1) << "[MASTER] preserving live quantized transport tempo for first recorded clip. bpm="
                        << tempo << " bars=" << bars << std::endl;
        session_tempo = std::max(1.0, tempo);
    } else {
        double rate = engine_.audio_server()->getSampleRate();
        if (!PositiveFinite(rate)) rate = 44100.0;
        if (audio) {
            layer->calculate_bpm_and_bars_length();
        } else {
            const double known =
                PositiveFinite(layer->OriginalBars) ? layer->OriginalBars : layer->PlaybackBars.load();
            double bpm = 0.0;
            if ((q == 1 || q == 2) && PositiveFinite(known)) {
                bpm = BpmFromLengthAndBars(static_cast<int>(length), known, rate);
                layer->OriginalBars = known;
            }
            // Reached when no usable bar count was known or the tempo worked out from it was
            // unusable; the estimate then replaces the bar count too, so both values belong
            // together.
            if (!PositiveFinite(bpm)) {
                double est_bars = 1.0;
                EstimateBpmAndBars(static_cast<int>(length), &est_bars, &bpm, rate);
                layer->OriginalBars = est_bars;
            }
            layer->OriginalBpm = bpm;
        }
        tempo = std::max(1.0, layer->OriginalBpm);
        bars = std::max(1.0, layer->OriginalBars);
        // An imported clip under a policy other than 1 leaves the metronome alone. The layer still
        // keeps its own tempo and still becomes the master below.
        if (external && p != 1) {
            session_tempo = metro_bpm;
        } else {
            session_tempo = tempo;
            if (metro != nullptr) {
                metro->set_bpm(static_cast<float>(tempo), 999.0f);
                metro->speed_ratio = 1.0f;
                // The bar lasts exactly one loop of the first clip.
                metro->samples_per_bar = static_cast<float>(std::max(1.0, std::trunc(length / bars)));
            }
        }
    }
    // Rounding through float gives the layer the same precision the metronome receives: 120.1 is
    // stored as about 120.0999985.
    layer->OriginalBpm = static_cast<double>(static_cast<float>(tempo));
    layer->OriginalBars = static_cast<double>(static_cast<float>(bars));
    layer->PlaybackBpm = layer->OriginalBpm;
    layer->PlaybackBars.store(layer->OriginalBars);
    layer->bump_change_count();
    if (audio)
        master_clip_id = layer->clip->id;
    else
        master_clip_id = layer->Id > 0 ? layer->Id : 0;
    QV_LOG_AS(3, 1) << "[MASTER] clipBpm=" << tempo << " clipBars=" << bars << " durationSamples=" << length
                    << " samplesPerBar=" << (metro != nullptr ? metro->get_samples_per_bar() : 0.0f)
                    << " policy=" << p << std::endl;
    if (!(layer->OriginalBpm > 0.0)) layer->OriginalBpm = metro_bpm;
    QV_LOG_AS(3, 1) << "Song::check_if_is_master END (FIRST CLIP MASTER)" << std::endl;
    return true;
}
