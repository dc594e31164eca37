// Layer re-derivations after parameter edits. Core thread only, between blocks; the Song lock is not
// taken (the caller holds the layer by its command).
#include "core/layer_edit_recompute.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/layer_edit_support.h"
#include "foundation/audio_config.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/track.h"
#include "warp/warp_markers.h"

namespace {

// NaN, infinity, zero and negative values all count as not set.
bool Missing(double v) { return !std::isfinite(v) || v <= 0.0; }

// While a clip change is pending, its new length counts rather than the current one, so the
// position is computed for the content about to play. The clip's mutex keeps flag and length
// consistent.
int32_t MidiLength(const Layer* layer) {
    if (layer->midiClip == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(layer->midiClip->mutex);
    return layer->midiClip->pending ? layer->midiClip->pending_length : layer->midiClip->LengthSamples;
}

// Frames of the MIDI layer's loop: its region when the region switch is on, else the clip.
double MidiRegionFrames(const Layer* layer, int32_t length) {
    if (length <= 0) return 0.0;
    // With the switch off, the start and end points are ignored, whatever they hold.
    if (layer->UseSelection == 0) return length;
    const auto [s, e] =
        Layer::clamp_region(layer->StartPoint, layer->EndPoint, static_cast<unsigned>(length));
    // At least one frame, so a collapsed region does not look like the empty clip that
    // PhaseToBarClock skips.
    return std::max(1.0, std::round(e - s));
}

// Seeks the layer to the bar clock's position inside a loop of `beats` beats and `frames` frames.
void PhaseToBarClock(Song* song, Layer* layer, double beats, double frames) {
    // Example: bar 5 at phase 0.5 is beat 22; in a loop of 8 beats that is beat 6, and with 176400
    // frames the seek goes to frame 132300. `beats` must be above zero, as the remainder and the
    // division both use it.
    if (frames <= 0.0 || song == nullptr || song->metro == nullptr) return;
    const double phase = std::clamp(song->metro->get_phase(), 0.0, 0.999999);
    double position = std::fmod(song->metro->get_bar() * 4.0 + phase * 4.0, beats);
    // fmod keeps the sign of its first argument: bar -1 at phase 0 gives -4, which becomes beat 4
    // of 8.
    if (position < 0.0) position += beats;
    double frame = std::round(position / beats * frames);
    // Rounding just before the loop's end can reach `frames`, one past the last frame; that is the
    // loop's start again.
    if (frame >= frames) frame = 0.0;
    layer->seek_frame(static_cast<int>(frame), false);
    layer->reset_midi_state();
    RequestMidiLayerResync(layer);
}

// Falls back from the playback length to the original length, then to one bar, so the result is
// always positive.
double LoopBars(const Layer* layer) {
    const double playback = layer->PlaybackBars.load();
    if (!Missing(playback)) return playback;
    return Missing(layer->OriginalBars) ? 1.0 : layer->OriginalBars;
}

}  // namespace

bool IsMidiLayer(const Layer* layer) {
    return layer != nullptr && layer->midiClip != nullptr && layer->clip == nullptr;
}

// Example: 1000 frames, start 100, open end and another fade of 300 give 999 - 100 - 300 = 599, so
// the two fades cannot overlap. A layer without audio gets 0.
int32_t LayerFadeLimit(const Layer* layer, int64_t other_fade) {
    const int64_t n =
        layer != nullptr && layer->clip != nullptr ? static_cast<int64_t>(layer->clip_frames()) : 0;
    if (n <= 0) return 0;
    auto round_point = [](float v) { return std::isfinite(v) ? static_cast<int64_t>(std::llround(v)) : 0; };
    const int64_t s = std::clamp<int64_t>(round_point(layer->StartPoint), 0, n - 1);
    // An open end point (negative) is the clip's last frame, as the region reads it.
    const int64_t end = layer->EndPoint < 0.0f ? n - 1 : round_point(layer->EndPoint);
    // An end before the start is pulled up to it, leaving no room for a fade.
    const int64_t e = std::clamp<int64_t>(end, s, n - 1);
    const int64_t limit =
        std::max<int64_t>(0, std::max<int64_t>(0, e - s) - std::max<int64_t>(0, other_fade));
    return static_cast<int32_t>(std::min<int64_t>(limit, INT32_MAX));
}

// Infinity gives 0, not the limit, because the finite test comes first. Fractions are cut off:
// 12.9 becomes 12.
int32_t LimitLayerFade(const Layer* layer, double requested, int64_t other_fade) {
    const int32_t limit = LayerFadeLimit(layer, other_fade);
    if (!std::isfinite(requested) || requested < 0.0) return 0;
    if (requested > limit) return limit;
    return static_cast<int32_t>(requested);
}

void RequestMidiLayerResync(Layer* layer) {
    if (layer != nullptr) layer->midiRestart = 1;
}

void ResyncMidiLayerAfterRegionEdit(Song* song, Track* track, Layer* layer) {
    if (!IsMidiLayer(layer)) return;
    if (track != nullptr && track->playing) {
        const int32_t length = MidiLength(layer);
        double frames = MidiRegionFrames(layer, length);
        const double beats = LayerRegionBeats(layer, LoopBars(layer));
        // In these two modes the loop's frames follow from its beats at the song tempo, replacing
        // the region's own frame count.
        if (track->quantize_mode == 1 || track->quantize_mode == 2) {
            const double rate =
                song != nullptr && song->audio_config != nullptr ? song->audio_config->getSampleRate() : 0.0;
            frames = static_cast<double>(FramesForBeats(rate, SongTempoOrDefault(song), beats));
        }
        PhaseToBarClock(song, layer, beats, frames);
    }
    // Also reached when the track is stopped, so the edit still requests a restart.
    RequestMidiLayerResync(layer);
}

// Unlike a region edit, this changes nothing on a stopped track or in other quantize modes, where
// the frame count does not depend on the tempo.
void ResyncMidiLayerAfterTempoEdit(Song* song, Track* track, Layer* layer) {
    if (!IsMidiLayer(layer) || song == nullptr || song->metro == nullptr || track == nullptr) return;
    if (track->content_type.load() != kTrackMidi || !track->playing) return;
    if (track->quantize_mode != 1 && track->quantize_mode != 2) return;
    // The frames below come from beats and tempo, so they would not reveal an empty clip; it is
    // ruled out here.
    if (MidiLength(layer) <= 0) return;
    const double beats = LayerRegionBeats(layer, LoopBars(layer));
    const double rate = song->audio_config != nullptr ? song->audio_config->getSampleRate() : 0.0;
    PhaseToBarClock(song, layer, beats,
                    static_cast<double>(FramesForBeats(rate, SongTempoOrDefault(song), beats)));
}
