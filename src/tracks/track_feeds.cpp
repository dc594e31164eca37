// A track's operations around its block: the input feeds of the block renderer, the pre-fader
// copy-out, the meter getters, the MIDI bookkeeping the core thread and the scheduler call between
// blocks, the declick after state changes, the sampler step advance and the autospread of a new
// layer to the other cells. Core thread, except the meter getters (any thread) and the atomic
// counters and requests (any thread).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "foundation/audio_config.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// Shared by every track: the sixteenth-note step accumulator.
double g_step_accumulator = 0.0;

// Each meter is read as an independent value and nothing else depends on its order, so a relaxed
// load is enough.
float LoadMeter(const Track& t, size_t index) {
    return std::atomic_ref<const float>(t.meters[index]).load(std::memory_order_relaxed);
}

// Copies one side into an input channel of exactly `frames` samples.
void CopySide(std::vector<float>& channel, const std::vector<float>& source, size_t frames) {
    // Clearing first leaves silence behind a short source: 100 samples in a block of 256 are
    // followed by 156 zeros.
    std::fill(channel.begin(), channel.end(), 0.0f);
    const size_t n = std::min(source.size(), frames);
    std::copy_n(source.begin(), n, channel.begin());
}

// The copy of steps 2 to 5 of a feed; true when the input took the sources.
bool FeedInputLocked(Track& t, const std::vector<float>& left, const std::vector<float>& right,
                     size_t frames) {
    // The caller holds buffer_mutex, since a rebuild swaps input_buffer under the same lock. Both
    // channels must match the block length exactly; a longer buffer is refused as well as a
    // shorter one.
    if (t.input_buffer.size() >= 2 && t.input_buffer[0].size() == frames &&
        t.input_buffer[1].size() == frames) {
        CopySide(t.input_buffer[0], left, frames);
        // An empty right side means a mono source, which then feeds both channels.
        CopySide(t.input_buffer[1], right.empty() ? left : right, frames);
        return true;
    }
    // When the sizes disagree the input goes silent, so the previous feed is not heard again.
    for (std::vector<float>& channel : t.input_buffer) std::fill(channel.begin(), channel.end(), 0.0f);
    return false;
}

// Resets the note tables, counters and hold times in one go. midi_output_notes is not among them;
// send_all_notes_off clears that table itself.
void ClearMidiBookkeeping(Track& t) {
    t.held_notes.fill(0);
    t.held_note_count = 0;
    t.instrument_hold_blocks = 0;
    t.plugin_tail_blocks = 0;
    t.plugin_tail_request.store(0, std::memory_order_release);
    t.midi_thru_notes.fill(0);
    t.midi_thru_count = 0;
    t.all_notes_off_pending = false;
    t.input_note_count.store(0, std::memory_order_release);
    t.input_hold_blocks.store(0, std::memory_order_release);
}

}  // namespace

void Track::feed_internal_input(const std::vector<float>& left, const std::vector<float>& right,
                                uint64_t frames) {
    if (frames == 0) return;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    // The flag follows the last feed that had frames: a size mismatch clears it, while a call with
    // 0 frames returns earlier and leaves it as it was.
    internal_input_present = FeedInputLocked(*this, left, right, static_cast<size_t>(frames));
}

void Track::feed_return_input(const std::vector<float>& left, const std::vector<float>& right,
                              uint64_t frames) {
    // The type is checked before the lock, so calls on other kinds of track never contend for the
    // buffers. Unlike the internal feed, this one leaves internal_input_present alone.
    if (content_type.load(std::memory_order_relaxed) != kTrackReturnFx || frames == 0) return;
    std::lock_guard<std::mutex> lock(buffer_mutex);
    FeedInputLocked(*this, left, right, static_cast<size_t>(frames));
}

void Track::copy_output_interleaved(float* destination, uint64_t frames64) {
    if (destination == nullptr || frames64 == 0) return;
    const size_t frames = static_cast<size_t>(frames64);
    // A rebuild holds this mutex while it waits for a block to finish, so waiting here could stall
    // the caller. A failed try, or an odd block_sequence that marks a block in flight, yields a
    // block of silence.
    std::unique_lock<std::mutex> lock(buffer_mutex, std::try_to_lock);
    if (!lock.owns_lock() || (block_sequence.load(std::memory_order_acquire) & 1u) != 0) {
        std::fill(destination, destination + 2 * frames, 0.0f);
        return;
    }
    const std::vector<float>* c0 = process_buffer.empty() ? nullptr : &process_buffer[0];
    const std::vector<float>* c1 = process_buffer.size() > 1 ? &process_buffer[1] : nullptr;
    const bool left_ok = c0 != nullptr && c0->size() >= frames;
    const bool right_ok = c1 != nullptr && c1->size() >= frames;
    for (size_t i = 0; i < frames; ++i) {
        float l = 0.0f, r = 0.0f;
        // Stereo needs both channels to cover the whole request. Otherwise channel 0 goes to both
        // sides as far as it reaches, followed by zeros: with 256 samples and a request for 512,
        // the second half is silent.
        if (left_ok && right_ok) {
            l = (*c0)[i];
            r = (*c1)[i];
        } else if (c0 != nullptr && i < c0->size()) {
            l = r = (*c0)[i];
        }
        destination[2 * i] = l;
        destination[2 * i + 1] = r;
    }
}

float Track::meter_0() const { return LoadMeter(*this, 0); }
float Track::meter_1() const { return LoadMeter(*this, 1); }
float Track::meter_2() const { return LoadMeter(*this, 2); }
float Track::meter_3() const { return LoadMeter(*this, 3); }
float Track::meter_4() const { return LoadMeter(*this, 4); }
float Track::meter_5() const { return LoadMeter(*this, 5); }
float Track::meter_6() const { return LoadMeter(*this, 6); }
float Track::meter_7() const { return LoadMeter(*this, 7); }

void Track::count_input_note(uint8_t status, uint8_t data1, uint8_t data2) {
    (void)data1;
    const uint8_t kind = status & 0xF0;
    // A note-on with velocity 0 counts as a note-off, as MIDI defines it, and falls to the branch
    // below.
    if (kind == 0x90 && data2 != 0) {
        input_note_count.fetch_add(1, std::memory_order_acq_rel);
    } else if (kind == 0x80 || kind == 0x90) {
        // The compare-exchange loop lowers the count only while it is above 0, so a stray note-off
        // can't make it negative even when several threads count at once. A failed exchange
        // reloads seen and tests it again.
        int32_t seen = input_note_count.load(std::memory_order_acquire);
        while (seen > 0 &&
               !input_note_count.compare_exchange_weak(seen, seen - 1, std::memory_order_acq_rel)) {
        }
    }
    int64_t rate = 0, frames = 0;
    if (audio_config != nullptr) {
        const double r = audio_config->getSampleRate();
        // A rate that is not finite or not positive becomes 0 before the cast, as converting NaN
        // or infinity to an integer is undefined.
        rate = std::isfinite(r) && r > 0.0 ? static_cast<int64_t>(r) : 0;
        frames = audio_config->getFramesPerBuffer();
    }
    // About two seconds expressed in blocks: 48000 Hz with 512 frames gives 96000 / 512 = 187.
    // Without an audio configuration both terms become 1 and the hold is 2 blocks. Any message
    // restarts it, not only notes.
    const int64_t hold = std::max<int64_t>(1, 2 * std::max<int64_t>(1, rate) / std::max<int64_t>(1, frames));
    input_hold_blocks.store(static_cast<int32_t>(std::min<int64_t>(hold, INT32_MAX)),
                            std::memory_order_release);
}

void Track::send_all_notes_off() {
    ISongMidiServer* server =
        song != nullptr ? SongMidiServerCalls(song->engine(), song->midi_server) : nullptr;
    if (server != nullptr && server->has_open_output()) {
        // Note-offs only for what this track has sounding, then all-notes-off and all-sound-off per
        // channel: a blanket 2080 messages would fill most of the 4096-entry output ring and push out
        // other tracks' messages.
        std::array<bool, 2048> sounding{};
        // The tables share one flat index, channel * 128 + note, so note 60 on channel 2 is entry
        // 316. They must be read here, before the fills further down erase them.
        for (size_t k = 0; k < sounding.size(); ++k)
            sounding[k] = midi_output_notes[k] != 0 || held_notes[k] != 0 || midi_thru_notes[k] != 0;
        // Notes started by the current cell's MIDI clips are tracked per layer, so they are added
        // to the set.
        if (const Scene* cell = current_scene_slot()) {
            for (const Layer* layer : cell->layers) {
                if (layer == nullptr || layer->midiClip == nullptr) continue;
                for (size_t k = 0; k < sounding.size(); ++k)
                    sounding[k] = sounding[k] || layer->midiNoteTable[k] != 0;
            }
        }
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) {
                const size_t k = static_cast<size_t>(channel) * 128 + static_cast<size_t>(note);
                if (sounding[k]) server->queueOutputMessage(static_cast<uint8_t>(0x80 | channel), note, 0, 1);
            }
            server->queueOutputMessage(static_cast<uint8_t>(0xB0 | channel), 123, 0, 1);
            server->queueOutputMessage(static_cast<uint8_t>(0xB0 | channel), 120, 0, 1);
        }
    }
    // Cleared even when no output is open, so that no old entry causes a note-off later.
    midi_output_notes.fill(0);
    for (PluginFactory* factory : plugin_slots) {
        if (factory == nullptr) continue;
        // The shared pointer keeps the plugin alive through the whole run of messages.
        const std::shared_ptr<IPlugin> plugin = factory->getPlugin();
        if (!plugin || !plugin->isInstrument()) continue;
        // held_notes stores counts, so a note held three times gets three note-offs. The sweep
        // after it sends one more for every note on every channel, which also reaches notes this
        // table doesn't know.
        for (size_t k = 0; k < held_notes.size(); ++k) {
            for (int n = 0; n < held_notes[k]; ++n)
                plugin->sendMidiNote(static_cast<int>(k / 128), static_cast<int>(k % 128), false, 0.0f, 0);
        }
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) plugin->sendMidiNote(channel, note, false, 0.0f, 0);
            plugin->sendMidiControlChange(channel, 123, 0, 0);
            plugin->sendMidiControlChange(channel, 120, 0, 0);
        }
    }
    // Has to come last, because both the output and the plugin passes read the tables it clears.
    ClearMidiBookkeeping(*this);
}

// Turns the notes still held into pending note-offs for later, without sending anything itself.
// The held and thru tables keep their contents; only the counters, holds and tail request are
// reset.
void Track::merge_note_tables() {
    for (size_t k = 0; k < pending_note_offs.size(); ++k) {
        // Thru notes are left out: 3 held with 1 from thru leaves 2. The comparison stops the
        // difference from going below 0, which would wrap to a large count in a uint8_t.
        const uint8_t still = held_notes[k] > midi_thru_notes[k] ? held_notes[k] - midi_thru_notes[k] : 0;
        // Taking the larger value rather than the sum means that merging twice doesn't double the
        // note-offs.
        pending_note_offs[k] = std::max(pending_note_offs[k], static_cast<uint8_t>(still));
    }
    pending_note_offs_set = true;
    // Must be tested before the count is reset below, or input notes still down would be
    // forgotten.
    if (input_note_count.load(std::memory_order_acquire) != 0) all_notes_off_pending = true;
    instrument_hold_blocks = 0;
    plugin_tail_blocks = 0;
    plugin_tail_request.store(0, std::memory_order_release);
    input_note_count.store(0, std::memory_order_release);
    input_hold_blocks.store(0, std::memory_order_release);
}

void Track::request_all_notes_off() {
    if (content_type.load(std::memory_order_relaxed) == kTrackMidi)
        all_notes_off_request.store(1, std::memory_order_release);
}

// Only raises a flag, so any thread may call it; repeated requests before it is consumed merge
// into one.
void Track::request_plugin_tail() { plugin_tail_request.store(1, std::memory_order_release); }

// Hides the jump after a state change by adding the gap between the last sample sent and the first
// new one, then fading that gap to 0. It needs to run on each block, changed or not, because it
// also records the last sample for the next change.
void Track::apply_declick_(uint64_t frames64) {
    const size_t frames = static_cast<size_t>(frames64);
    const size_t channels = std::min<size_t>(64, output_buffer.size());
    const uint32_t epoch = state_epoch.load(std::memory_order_acquire);
    // Comparing epochs folds several changes between two blocks into a single ramp.
    if (epoch != declick_epoch_seen) {
        declick_epoch_seen = epoch;
        if (declick_has_previous) {
            double rate = audio_config != nullptr ? audio_config->getSampleRate() : 0.0;
            if (!(rate > 0.0) || !std::isfinite(rate)) rate = 44100.0;
            // The ramp lasts 3 ms, held to 1..512 samples: 44100 Hz gives 132, and 192000 Hz would
            // give 576 but stops at 512.
            declick_ramp_length = static_cast<uint32_t>(
                std::min<long long>(512, std::max<long long>(1, std::llrint(rate * 0.003))));
            declick_ramp_remaining = declick_ramp_length;
            for (size_t ch = 0; ch < channels; ++ch) {
                const std::vector<float>& c = output_buffer[ch];
                // With a last sample of 0.5 and a new first sample of 0.1 the offset is 0.4, so
                // the first output is 0.5 again. A channel shorter than the block gets no
                // correction.
                declick_offset[ch] = c.size() >= frames && frames > 0 ? declick_last_sample[ch] - c[0] : 0.0f;
            }
        } else {
            // Before the first block there is no earlier sample to join to, so no ramp starts.
            declick_ramp_length = 0;
            declick_ramp_remaining = 0;
        }
    }
    // The remaining count outlives the call, so a ramp can span blocks: 132 samples in blocks of
    // 64 take 64, 64 and 4.
    for (size_t k = 0; k < frames && declick_ramp_remaining > 0; ++k) {
        // The weight runs from exactly 1 on the first sample to 0 on the last. A ramp of one
        // sample has weight 0, which also avoids dividing by 0.
        const float w = declick_ramp_length < 2 ? 0.0f
                                                : static_cast<float>(declick_ramp_remaining - 1) /
                                                      static_cast<float>(declick_ramp_length - 1);
        for (size_t ch = 0; ch < channels; ++ch) {
            std::vector<float>& c = output_buffer[ch];
            if (c.size() == frames) c[k] += w * declick_offset[ch];
        }
        --declick_ramp_remaining;
    }
    for (size_t ch = 0; ch < channels; ++ch) {
        const std::vector<float>& c = output_buffer[ch];
        // Taken after the ramp is added, so a change in the middle of a ramp continues from the
        // level actually output.
        if (c.size() == frames && frames > 0) declick_last_sample[ch] = c[frames - 1];
    }
    declick_has_previous = true;
}

void Track::advance_cycle_index_(Scene& scene, uint64_t frames, double period) {
    uint32_t limit = 0;
    for (const SamplerPattern& pattern : scene.sampler_patterns) limit = std::max(limit, pattern.steps);
    // The longest pattern sets the cycle. With no pattern, or none above one step, the modulo is 1
    // and the step stays at 0.
    const int modulo = limit < 2 ? 1 : static_cast<int>(limit);
    if (!(period > 0.0) || !std::isfinite(period)) return;
    // Most blocks cross no step: when the whole block stays inside one binade of a value of at least 1,
    // every one of the frame-by-frame additions of 1 is exact, and so is adding the block at once.
    const double end = g_step_accumulator + static_cast<double>(frames);
    // From 1024, a block of 512 ends at 1536, still between 1024 and 2048, so one addition does.
    // The test against period ensures no step is skipped.
    if (g_step_accumulator >= 1.0 && end < period && std::ilogb(g_step_accumulator) == std::ilogb(end)) {
        g_step_accumulator = end;
        return;
    }
    for (uint64_t i = 0; i < frames; ++i) {
        g_step_accumulator += 1.0;
        if (period <= g_step_accumulator) {
            // Subtracting keeps the fraction that resetting to 0 would lose: a period of 5512.5 is
            // crossed at 5513 and carries 0.5 into the next step, so the steps don't drift.
            g_step_accumulator -= period;
            scene.sampler_step = (scene.sampler_step + 1) % modulo;
        }
    }
}

// Copies a layer's settings and content into the other cells of this track. A layer that belongs
// to no scene, has neither audio nor MIDI content, or isn't found in its scene's list is ignored.
void Track::autospread_layer(Layer* source) {
    if (source == nullptr || source->scene == nullptr) return;
    const bool has_audio = source->clip != nullptr;
    const MidiClip* midi = source->midiClip;
    bool has_midi = false;
    if (midi != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(midi->mutex);
        // A clip with a length but no events still counts as content, so an empty loop is spread
        // too.
        has_midi = midi->LengthSamples != 0 || !midi->events.empty();
    }
    if (!has_audio && !has_midi) return;
    const auto& source_slots = source->scene->layers;
    const auto at = std::find(source_slots.begin(), source_slots.end(), source);
    if (at == source_slots.end()) return;
    // The copy goes into the source's own slot of each other cell, so a layer spread again finds its
    // copies there and adds nothing.
    const size_t slot = static_cast<size_t>(at - source_slots.begin());
    for (Scene* scene : scenes) {
        if (scene == nullptr || scene == source->scene) continue;
        // Whatever layer the slot yields has its settings overwritten from the source; a null
        // result skips that cell.
        Layer* layer = scene->add_layer_at(slot);
        if (layer == nullptr) continue;
        layer->OriginalBars = source->OriginalBars;
        layer->PlaybackBars.store(source->PlaybackBars.load());
        layer->bump_change_count();
        layer->feedbackGain = source->feedbackGain;
        layer->position = source->position;
        layer->StartPoint = source->StartPoint;
        layer->EndPoint = source->EndPoint;
        layer->AllowMidiNoteTailsAcrossLoop = source->AllowMidiNoteTailsAcrossLoop;
        // Values above 1 are stored as 1, so the copy holds no mode beyond that.
        layer->MidiTailOverlapMode = source->MidiTailOverlapMode > 1 ? 1 : source->MidiTailOverlapMode;
        layer->free = source->free;
        layer->recording = source->recording;
        layer->Reverse = source->Reverse;
        layer->ReverseSyncMode.store(source->ReverseSyncMode.load() == 1 ? 1 : 0);
        layer->Solo = source->Solo != 0 ? 1 : 0;
        layer->Mute = source->Mute != 0 ? 1 : 0;
        layer->OriginalBpm = source->OriginalBpm;
        layer->PlaybackBpm = source->PlaybackBpm;
        layer->bump_change_count();
        layer->set_pan(source->Pan);
        layer->PlayMode = source->PlayMode;
        layer->sliceLength = source->sliceLength;
        layer->loopCycle = source->loopCycle;
        layer->Volume = source->Volume;
        layer->Gain = source->Gain;
        // The audio clip is shared between the cells, whereas the MIDI clip is duplicated so that
        // each cell has its own events.
        if (has_audio) layer->clip = source->clip;
        if (has_midi) {
            auto* copy = new MidiClip();
            {
                // The source's lock covers both the events and the length, so the copy takes the
                // pair together.
                std::lock_guard<std::recursive_mutex> lock(midi->mutex);
                copy->events = midi->events;
                copy->LengthSamples = midi->LengthSamples;
            }
            // The layer owns its MIDI clip through a raw pointer: the old one is freed here and
            // the new copy takes its place.
            delete layer->midiClip;
            layer->midiClip = copy;
        }
        // Activated last, once settings and content are in place.
        layer->active = 1;
    }
}
