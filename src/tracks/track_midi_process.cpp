// The MIDI stages of a track's block (see track_midi_process.h). Core thread inside the block
// renderer: no locks (pending clip edits are taken with a try-lock), no allocation; the event buffer
// and the chase tables live in the caller's frame.
#include "tracks/track_midi_process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "foundation/audio_config.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/session_engine.h"
#include "tracks/track.h"
#include "tracks/track_session.h"

namespace {

// Accepts finite values above zero, so NaN, infinities, zero and negatives all fail. The tempo,
// rate and length code relies on it before dividing, and replaces a rejected value with a default.
bool Usable(double v) { return std::isfinite(v) && v > 0.0; }

// The metronome's tempo, or 120 when there is no song, no metronome or no usable value, so callers
// can divide by the result.
double SongBpmOf(const Track& t) {
    if (t.song != nullptr && t.song->metro != nullptr) {
        const double bpm = t.song->metro->get_bpm();
        if (Usable(bpm)) return bpm;
    }
    return 120.0;
}

// Tries the track's own audio config first, then the engine's audio server, then falls back to
// 44100. The result is always finite and above zero.
double SampleRateOf(const Track& t) {
    if (t.audio_config != nullptr && Usable(t.audio_config->getSampleRate()))
        return t.audio_config->getSampleRate();
    const double server = t.song != nullptr ? t.song->engine().audio_server()->getSampleRate() : 0.0;
    return Usable(server) ? server : 44100.0;
}

// A MIDI note-on with velocity 0 counts as a note-off. This test and the next split both kinds by
// that rule, so a key that ends this way still leaves the note tables.
bool IsNoteOn(const MidiEvent& e) { return (e.status & 0xF0) == 0x90 && e.data2 != 0; }
bool IsNoteOff(const MidiEvent& e) {
    return (e.status & 0xF0) == 0x80 || ((e.status & 0xF0) == 0x90 && e.data2 == 0);
}

// Rank of events that share an offset: note-offs, then controllers, then note-ons, then the rest.
// A note struck again on the same frame is thereby released before it starts, and a panic's
// controllers come before the notes that follow it. A velocity 0 note-on ranks with the note-ons
// here.
int StatusClass(uint8_t status) {
    switch (status & 0xF0) {
        case 0x80:
            return 0;
        case 0xB0:
            return 1;
        case 0x90:
            return 2;
        default:
            return 3;
    }
}

// Orders by time, then by rank, then by the raw bytes. std::sort is not stable, so the order has
// to follow from the fields and not from insertion. For the same channel and key, the data2
// comparison puts a velocity 0 note-on ahead of a sounding one.
bool BlockEventLess(const BlockMidiEvent& a, const BlockMidiEvent& b) {
    if (a.offset != b.offset) return a.offset < b.offset;
    const int ca = StatusClass(a.status), cb = StatusClass(b.status);
    if (ca != cb) return ca < cb;
    if (a.status != b.status) return a.status < b.status;
    if (a.data1 != b.data1) return a.data1 < b.data1;
    return a.data2 < b.data2;
}

// Takes a staged edit of the clip when its lock is free; true when one was taken.
bool TakePendingEdit(MidiClip& clip) {
    // Tested without the lock so that a block with nothing staged skips it, then tested again once
    // the lock is held. If the lock is busy the edit stays staged, and a later block tries again.
    if (clip.pending == 0) return false;
    std::unique_lock<std::recursive_mutex> lock(clip.mutex, std::try_to_lock);
    if (!lock.owns_lock() || clip.pending == 0) return false;
    // Swapping keeps both vectors' memory: nothing is freed or allocated on the core thread.
    clip.events.swap(clip.pending_events);
    // After the swap this vector holds the events played until now. Clearing drops them but keeps
    // the capacity for the next staged edit.
    clip.pending_events.clear();
    clip.LengthSamples = clip.pending_length;
    clip.pending = 0;
    return true;
}

// Resets the slots in use and sends nothing. The note table still counts the notes these slots
// were to release, so the caller has to deal with both.
void ClearTails(Layer& layer) {
    for (MidiTailSlot& slot : layer.midiTailSlots) {
        if (slot.active != 0) slot = MidiTailSlot{};
    }
}

void ClearNoteTable(Layer& layer) {
    for (uint16_t& count : layer.midiNoteTable) {
        if (count != 0) count = 0;
    }
}

// One layer's pass over one block. It holds references and lives only on the stack of
// PlayMidiLayer. Its methods keep the layer's note table, tail slots and event cursor in step with
// what they write to the block.
struct LayerPass {
    Track& track;
    TrackMidiBlock& block;
    Layer& layer;
    const MidiClip& clip;
    const MidiLayerTiming& timing;
    size_t frames;
    // Gates only what is written to the block. Note counts, tails and the cursor move on for a
    // silent layer as well, so they are right when it becomes audible.
    bool audible;
    // True when notes may ring past the end of a selected region; the loop end then goes through
    // carry_tails instead of release_all.
    bool tails;

    // The key index k is channel * 128 + note. For example, k = 188 gives channel 1 and note 60,
    // sent as status 0x81. The caller adjusts the note table itself.
    void note_off(int k, uint32_t offset) {
        if (audible)
            block.add(static_cast<uint8_t>(0x80 | (k / 128)), static_cast<uint8_t>(k % 128), 0, offset);
    }

    // Sends as many note-offs for a key as it has note-ons outstanding. The tail slots can simply
    // be dropped, because a note waiting in a slot is still in its key's count and gets its
    // note-off here.
    void release_all(uint32_t offset) {
        ClearTails(layer);
        for (int k = 0; k < 2048; ++k) {
            uint16_t& count = layer.midiNoteTable[static_cast<size_t>(k)];
            for (uint16_t n = 0; n < count; ++n) note_off(k, offset);
            count = 0;
        }
    }

    // Events whose playback frames lie in [from, to), at offsets from `base`.
    void emit(int64_t from, int64_t to, int64_t base) {
        // Widened to 64 bits before adding, so a region near the end of the int32 range cannot
        // overflow.
        const int64_t region_end = static_cast<int64_t>(timing.region_start) + timing.region_length;
        const size_t n = clip.events.size();
        // Resumes where the last call stopped, so a block does not scan the clip from its start.
        // This needs the events in ascending sampleOffset, as do the two breaks below.
        size_t i = static_cast<size_t>(std::max(0, layer.midiEventCursor));
        for (; i < n; ++i) {
            const MidiEvent& e = clip.events[i];
            const int64_t t = e.sampleOffset;
            if (t < timing.region_start) continue;
            if (t >= region_end) break;
            int64_t mapped = 0;
            MapMidiClipFrame(t, timing, mapped);
            // The event belongs to a later block. Leaving the loop here keeps the cursor on it, so
            // the next call starts with this event.
            if (mapped >= to) break;
            // Example: with from = 1000 and base = 0, an event mapped to 1100 lands at offset 100.
            // In the second pass of a wrapping block, with from = 0 and base = 200, an event
            // mapped to 10 lands at 210. The result is held within the block; frames is at least 1
            // because TrackMidiBuildBlockEvents plays no layer in an empty block.
            const int64_t raw = std::max<int64_t>(0, mapped - from + base);
            const uint32_t offset =
                static_cast<uint32_t>(std::min<int64_t>(raw, static_cast<int64_t>(frames) - 1));
            const size_t k = static_cast<size_t>(e.status & 0x0F) * 128 + (e.data1 & 0x7F);
            const uint8_t kind = e.status & 0xF0;
            if (IsNoteOn(e)) {
                // In overlap mode 1 a new note-on cuts what still sounds on the same key. Its tail
                // slots are dropped first, since a slot left active would later send a note-off
                // into the new note; then each outstanding note-on gets its note-off at this
                // offset, which sorts ahead of the new note.
                if (tails && layer.MidiTailOverlapMode == 1) {
                    for (MidiTailSlot& slot : layer.midiTailSlots) {
                        if (slot.active != 0 && slot.channel == (e.status & 0x0F) &&
                            slot.note == (e.data1 & 0x7F))
                            slot = MidiTailSlot{};
                    }
                    uint16_t& count = layer.midiNoteTable[k];
                    for (uint16_t c = 0; c < count; ++c) note_off(static_cast<int>(k), offset);
                    count = 0;
                }
                uint16_t& count = layer.midiNoteTable[k];
                // Saturates instead of wrapping, because a wrap to 0 would lose track of the notes
                // that sound.
                if (count < 65535) ++count;
            } else if (kind == 0x80 || kind == 0x90) {
                uint16_t& count = layer.midiNoteTable[k];
                // A note-off without a counted note-on leaves the count at 0; it is still passed
                // on below.
                if (count > 0) --count;
            }
            if (audible) block.add(e.status, e.data1, e.data2, offset);
        }
        layer.midiEventCursor = static_cast<int32_t>(i);
    }

    // Notes sounding at the loop end: their note-offs after the region, now or through tail slots.
    void carry_tails(int64_t loop_end_offset, int64_t rest_frames, uint32_t end_offset) {
        // Works in two steps. Each sounding key first looks for its note-off in the part of the
        // clip behind the region, and gets it in this block or through a slot. The second loop
        // then releases whatever no slot covers.
        const int64_t region_end = static_cast<int64_t>(timing.region_start) + timing.region_length;
        for (int k = 0; k < 2048; ++k) {
            uint16_t& count = layer.midiNoteTable[static_cast<size_t>(k)];
            if (count == 0) continue;
            const uint8_t channel = static_cast<uint8_t>(k / 128);
            const uint8_t note = static_cast<uint8_t>(k % 128);
            int64_t off_frame = -1;
            for (const MidiEvent& e : clip.events) {
                if (static_cast<int64_t>(e.sampleOffset) < region_end) continue;
                if ((e.status & 0x0F) == channel && e.data1 == note && IsNoteOff(e)) {
                    off_frame = e.sampleOffset;
                    break;
                }
            }
            // The clip has no later note-off for this key, so the second loop releases it at the
            // loop end.
            if (off_frame < 0) continue;
            // Distance of the note-off past the loop end in playback frames, stretched but not
            // swung. Example: with no sync, a region starting at 1000 and 2000 frames long, and a
            // note-off at 3500, v is 2500 and after_end is 500.
            double v = static_cast<double>(off_frame - timing.region_start);
            if (timing.sync != 0) v *= timing.stretch;
            const int64_t after_end = std::max<int64_t>(0, std::llround(v) - timing.length);
            while (count > 0) {
                // The note-off still falls in this block. With the loop end at offset 100 and
                // after_end = 200 it goes out at offset 300.
                if (after_end < rest_frames) {
                    note_off(k, static_cast<uint32_t>(loop_end_offset + after_end));
                    --count;
                    continue;
                }
                MidiTailSlot* free_slot = nullptr;
                for (MidiTailSlot& slot : layer.midiTailSlots) {
                    if (slot.active == 0) {
                        free_slot = &slot;
                        break;
                    }
                }
                // With every slot taken the tail is given up and the note ends at the loop end, so
                // that it cannot hang.
                if (free_slot == nullptr) {
                    note_off(k, end_offset);
                    --count;
                    continue;
                }
                // Counted down from the start of the next block.
                free_slot->remaining =
                    static_cast<uint32_t>(loop_end_offset + after_end - static_cast<int64_t>(frames));
                free_slot->channel = channel;
                free_slot->note = note;
                free_slot->active = 1;
                break;  // the slot releases this note later; the count stays until it does
            }
        }
        // Notes without a tail are released at the loop end; notes with a pending tail keep sounding.
        for (int k = 0; k < 2048; ++k) {
            uint16_t& count = layer.midiNoteTable[static_cast<size_t>(k)];
            if (count == 0) continue;
            // Counts the slots that wait for this key. With two notes sounding on it and one slot,
            // one note is released now and the other stays in the table until its slot runs out.
            uint16_t pending = 0;
            for (const MidiTailSlot& slot : layer.midiTailSlots) {
                if (slot.active != 0 && slot.channel * 128 + slot.note == k) ++pending;
            }
            while (count > pending) {
                note_off(k, end_offset);
                --count;
            }
        }
    }
};

// Hands the view the loop progress, the region as fractions of the clip, and the song position in
// beats. Nothing is published without a metronome or with an empty clip.
void PublishView(Track& t, Layer& layer, const MidiLayerTiming& timing, int64_t p) {
    if (t.song == nullptr || t.song->metro == nullptr || timing.clip_length == 0) return;
    const double progress =
        timing.length > 0 ? std::clamp(static_cast<double>(p) / timing.length, 0.0, 1.0) : 0.0;
    // Dividing by the last frame index makes the clip's last frame come out as 1.0. In a clip of
    // 1001 frames, a region of 500 frames from 250 runs from 0.25 to 0.749. The lower bound of 1
    // covers a clip of one frame.
    const double denominator = std::max(1.0, static_cast<double>(timing.clip_length) - 1.0);
    const double start = std::clamp(timing.region_start / denominator, 0.0, 1.0);
    const double end =
        std::clamp((std::min<double>(static_cast<double>(timing.region_start) + timing.region_length,
                                     timing.clip_length) -
                    1.0) /
                       denominator,
                   0.0, 1.0);
    const Metro& metro = *t.song->metro;
    const int bar = std::max(1, metro.get_bar());
    // Bars count from 1 and hold four beats. Bar 3 at phase 0.5 gives 8 + 2 = beat 10.
    const double beat = (bar - 1) * 4.0 + 4.0 * std::clamp(metro.get_phase(), 0.0, 1.0);
    layer.publish_view_snapshot(progress, timing.view_beats, start, end, beat,
                                t.song->transportEpoch.load(std::memory_order_acquire), layer.change_count(),
                                layer.PlayMode != 0);
}

// The layer's field names do not match what is kept in them: midiLastBlockFrame holds the loop
// length, midiLastBlockEndPosition the stretch, midiLastBlockRate the loop beats and
// midiLastBlockLoop the swing resolution. StoredTiming reads them back by the same pairing, so the
// two functions must change together.
void StoreTiming(Layer& layer, const MidiLayerTiming& timing) {
    layer.midiLastBlockFrame = timing.length;
    layer.midiLastBlockStart = timing.region_start;
    layer.midiLastBlockFrames = timing.region_length;
    layer.midiLastBlockEndPosition = timing.stretch;
    layer.midiLastBlockRate = timing.loop_beats;
    layer.midiLastBlockLoop = timing.swing_resolution;
    layer.midiLastSwingRatio = timing.swing_ratio;
}

// Rebuilds the previous block's timing from the fields written by StoreTiming. The grid is derived
// again from the resolution, and sync is the caller's current value because it is not stored; a
// new sync mode therefore shows only through the length, stretch or beats it changes.
MidiLayerTiming StoredTiming(const Layer& layer, int sync) {
    MidiLayerTiming old;
    old.length = layer.midiLastBlockFrame;
    old.region_start = static_cast<int32_t>(layer.midiLastBlockStart);
    old.region_length = layer.midiLastBlockFrames;
    old.stretch = layer.midiLastBlockEndPosition;
    old.loop_beats = layer.midiLastBlockRate;
    old.swing_resolution = layer.midiLastBlockLoop;
    old.swing_ratio = layer.midiLastSwingRatio;
    old.grid = old.swing_resolution == 0 ? 1.0 : (old.swing_resolution == 1 ? 0.5 : 0.25);
    old.sync = sync;
    return old;
}

void PlayMidiLayer(Track& t, TrackMidiBlock& b, Layer& layer, size_t frames, double song_bpm, double rate,
                   double swing_ratio, int swing_resolution) {
    // The stages depend on their order. A staged edit comes first because it can replace the
    // events and length that the timing is computed from; changes of timing then move the
    // position, the chase fixes the cursor, old tails are counted down, and only then are this
    // block's events emitted.
    MidiClip& clip = *layer.midiClip;
    if (TakePendingEdit(clip)) {
        // One panic per block is enough for every layer. It also answers a pending all-notes-off
        // request, so that flag is cleared along with the input note counters.
        if (!b.panic_added) {
            b.add_panic();
            t.all_notes_off_pending = false;
            t.input_note_count.store(0, std::memory_order_release);
            t.input_hold_blocks.store(0, std::memory_order_release);
        }
        // Tells TrackMidiDeliver to call send_all_notes_off on the track as well.
        b.panic_needed = true;
        layer.reset_midi_state();
        // Sends this same call into the restart branch below, since the old cursor and note counts
        // describe events that are gone.
        layer.midiRestart = 1;
    }
    // A muted track is still heard while pfl is set. Monitor style 1 and the layer's own mute
    // silence it in either case.
    const bool audible = !(t.muted && !t.pfl) && t.monitor_style != 1 && layer.Mute == 0;
    const MidiLayerTiming timing =
        ComputeMidiLayerTiming(layer, t.quantize_mode, song_bpm, rate, swing_ratio, swing_resolution);
    // Tails make sense only when the region leaves out part of the clip, as their note-offs are
    // looked up behind the region.
    const bool tails = timing.region_offset && layer.AllowMidiNoteTailsAcrossLoop != 0;
    const int64_t len = timing.length;
    const int64_t n = static_cast<int64_t>(frames);
    const int64_t position = std::max<int64_t>(0, static_cast<int64_t>(layer.position));

    // A restart block carries the panic but none of the layer's events. The position still moves
    // on so the layer stays in time: at 900 of 1000 with 256 frames it goes to 156. An end of -1
    // matches no position, so the next block runs the chase and strikes the notes that should
    // sound.
    if (layer.midiRestart != 0) {
        if (!b.panic_added) b.add_panic();
        layer.midiRestart = 0;
        ClearNoteTable(layer);
        ClearTails(layer);
        layer.seek_frame(len > 0 ? static_cast<int>((position + n) % len) : 0, false);
        layer.midiLastBlockEnd = -1;
        return;
    }

    // Nothing to play, but a layer with a length keeps moving, so that its view runs on and a
    // one-shot layer still ends.
    if (clip.events.empty() || len == 0) {
        if (len > 0) {
            int64_t pos = position;
            // A looping layer wraps, while a one-shot layer is held at len, which makes the end
            // test below succeed.
            if (pos >= len) pos = layer.PlayMode != 0 ? pos % len : len;
            layer.seek_frame(static_cast<int>(pos), false);
            PublishView(t, layer, timing, pos);
            int64_t next = (pos + n) % len;
            if (layer.PlayMode == 0 && pos + n >= len) {
                ClearTails(layer);
                ClearNoteTable(layer);
                layer.restart_midi(0);
                layer.set_loop_cycle(0);
                layer.active = 0;
                next = 0;
            } else {
                layer.seek_frame(static_cast<int>(next), false);
            }
            layer.midiLastBlockEnd = static_cast<int32_t>(next);
        }
        layer.midiEventCursor = 0;
        return;
    }

    // Change detection against the timing of the previous block.
    const MidiLayerTiming old = StoredTiming(layer, timing.sync);
    // The stored start is also tested for being negative; such a value never counts as the same
    // region.
    const bool region_same = old.region_start == timing.region_start &&
                             old.region_length == timing.region_length && layer.midiLastBlockStart >= 0.0;
    const bool changed = old.length != len || !region_same ||
                         std::fabs(old.stretch - timing.stretch) > 1e-9 ||
                         std::fabs(old.loop_beats - timing.loop_beats) > 1e-9 ||
                         std::fabs(old.swing_ratio - timing.swing_ratio) > 1e-9 ||
                         old.swing_resolution != timing.swing_resolution;
    // No timing has been stored yet, so the difference from the zeroed fields is not a change the
    // listener could hear and must not cause a panic.
    const bool fresh =
        old.length == 0 && old.region_length == 0 && layer.midiLastBlockEnd < 0 && layer.midiEventCursor == 0;
    // Tempo, stretch or swing moved while the region stayed the same. The sounding notes are still
    // the right ones, so they keep sounding; a moved region is a hard change and needs a panic and
    // a new chase.
    const bool timing_only = changed && region_same;
    const bool hard_change = changed && !fresh && !timing_only;
    if (hard_change) {
        if (!b.panic_added) b.add_panic();
        b.panic_needed = true;
    }
    // Keeps the musical place across a change: the old playback position is turned back into a
    // clip frame by undoing swing and stretch, then mapped with the new timing. Example: without
    // swing, position 500 at stretch 1.0 is region frame 500, which becomes position 1000 at
    // stretch 2.0.
    if (changed && !fresh && old.length > 0) {
        const int64_t p0 = position % old.length;
        double straight = MidiSwingUnmap(static_cast<double>(p0), old);
        if (timing.sync != 0) straight = Usable(old.stretch) ? straight / old.stretch : 0.0;
        const int64_t clip_offset =
            std::clamp<int64_t>(std::llround(straight), 0, std::max<int64_t>(0, old.region_length - 1));
        const int64_t clip_frame = old.region_start + clip_offset;
        int64_t target = 0;
        // The clip frame may lie outside the new region. Before it, playback goes to the region's
        // start; behind it, to the last frame, so that the loop wraps at once.
        if (clip_frame < timing.region_start) {
            target = 0;
        } else if (!MapMidiClipFrame(clip_frame, timing, target)) {
            target = len - 1;
        }
        layer.seek_frame(static_cast<int>(target), false);
        // The cursor belongs to the old position, so the chase below has to run and place it
        // again.
        layer.midiLastBlockEnd = -1;
    }
    if (changed) {
        StoreTiming(layer, timing);
        // The rounding debt was gathered for the old loop length and means nothing for the new
        // one.
        layer.midiGridCarry = 0.0;
    }

    int64_t p = std::max<int64_t>(0, static_cast<int64_t>(layer.position));
    if (p >= len) p %= len;
    if (hard_change) {
        ClearNoteTable(layer);
        ClearTails(layer);
        layer.midiLastBlockEnd = -1;
        layer.midiEventCursor = 0;
    }
    PublishView(t, layer, timing, p);

    LayerPass pass{t, b, layer, clip, timing, frames, audible, tails};
    // The position is not where the last block ended, after a seek, a restart or a change of
    // timing. In steady playback the two match and the scan is skipped.
    if (p != layer.midiLastBlockEnd) {
        // Chase: which notes sound at p, and where the cursor stands.
        std::array<uint16_t, 2048> counts{};
        std::array<uint8_t, 2048> velocity{};
        const int64_t region_end = static_cast<int64_t>(timing.region_start) + timing.region_length;
        size_t cursor = clip.events.size();
        for (size_t i = 0; i < clip.events.size(); ++i) {
            const MidiEvent& e = clip.events[i];
            const int64_t at = e.sampleOffset;
            if (at >= region_end) {
                cursor = std::min(cursor, i);
                break;
            }
            // Notes that start before the region are not counted, as emit does not play them
            // either.
            if (at < timing.region_start) continue;
            int64_t mapped = 0;
            MapMidiClipFrame(at, timing, mapped);
            // The first event at or behind p becomes the cursor, so emit plays an event exactly at
            // p and the chase does not count it.
            if (mapped >= p) {
                cursor = std::min(cursor, i);
                continue;
            }
            const size_t k = static_cast<size_t>(e.status & 0x0F) * 128 + (e.data1 & 0x7F);
            if (IsNoteOn(e)) {
                if (counts[k] < 65535) ++counts[k];
                // With several note-ons on one key, the last velocity stands for all of them.
                velocity[k] = e.data2;
            } else if (IsNoteOff(e) && counts[k] > 0) {
                if (--counts[k] == 0) velocity[k] = 0;
            }
        }
        layer.midiEventCursor = static_cast<int32_t>(cursor);
        // The slots were counted down for the old position; left active, they would send note-offs
        // at the wrong time.
        ClearTails(layer);
        // After a change of timing alone, the notes still sound and the table still counts them,
        // so striking them again would double them. Otherwise the table takes the chased counts
        // and the notes start at offset 0, where the sort places them behind a panic's note-offs
        // and controllers.
        if (!timing_only) {
            for (size_t k = 0; k < counts.size(); ++k) {
                if (layer.midiNoteTable[k] != counts[k]) layer.midiNoteTable[k] = counts[k];
                if (!audible) continue;
                for (uint16_t c = 0; c < counts[k]; ++c) {
                    b.add(static_cast<uint8_t>(0x90 | (k / 128)), static_cast<uint8_t>(k % 128),
                          velocity[k] != 0 ? velocity[k] : 100, 0);
                }
            }
        }
    }

    // Tail slots left over from the previous loop end.
    for (MidiTailSlot& slot : layer.midiTailSlots) {
        if (slot.active == 0) continue;
        // Tails were switched off or the region now covers the whole clip. The slot goes, while
        // its note stays in the table for a later release.
        if (!tails) {
            slot = MidiTailSlot{};
            continue;
        }
        // Example: 700 frames left and blocks of 512 leave 188, so the next block sends the
        // note-off at offset 188. This loop has to run before emit and carry_tails, or a slot
        // filled in this block would lose a block's worth of frames too early.
        if (slot.remaining >= frames) {
            slot.remaining -= static_cast<uint32_t>(frames);
            continue;
        }
        const int k = slot.channel * 128 + slot.note;
        pass.note_off(k, std::min<uint32_t>(slot.remaining, static_cast<uint32_t>(frames - 1)));
        uint16_t& count = layer.midiNoteTable[static_cast<size_t>(k)];
        // The slot's note was kept in the count while it waited; it leaves the table together with
        // its note-off.
        if (count > 0) --count;
        slot = MidiTailSlot{};
    }

    int64_t next = 0;
    // A block that ends exactly at the loop end takes the other branch, so the loop-end work is
    // done in this block and the next one starts at 0.
    if (p + n < len) {
        pass.emit(p, p + n, 0);
        next = p + n;
    } else {
        pass.emit(p, len, 0);
        // When the loop ends exactly at the block's end, len - p equals n, one past the last valid
        // offset, hence the limit of n - 1.
        const uint32_t end_offset = static_cast<uint32_t>(std::min<int64_t>(n - 1, len - p));
        // A one-shot layer releases its notes, rewinds and goes inactive. It leaves before the
        // closing lines, so midiLastBlockEnd is not written here.
        if (layer.PlayMode == 0) {
            pass.release_all(end_offset);
            layer.restart_midi(0);
            layer.set_loop_cycle(0);
            layer.active = 0;
            return;
        }
        // Only a partial region needs this, because it can cut a note off from its note-off.
        // Without one, the counts simply carry over the wrap.
        if (timing.region_offset) {
            if (tails) {
                pass.carry_tails(len - p, n - (len - p), end_offset);
            } else {
                pass.release_all(end_offset);
            }
        }
        // The second pass starts from the head of the clip, so the cursor must go back before the
        // next emit.
        layer.midiEventCursor = 0;
        // Where the next pass begins in this block. A bar-synced loop holds whole frames, its bars
        // may not: its passes begin a frame early or late whenever the grid has moved half a frame
        // away, so that it never drifts off the bar.
        int64_t begin = len - p;
        if (timing.sync == 1 && timing.exact_length > 0.0) {
            double& carry = layer.midiGridCarry;
            // Example: an exact length of 1000.4 gives len = 1000 and adds -0.4 per pass. The
            // second pass reaches -0.8, begins one frame late and leaves 0.2. The tests on begin
            // keep it between 0 and n; when they fail, the carry waits for a later wrap.
            carry += static_cast<double>(len) - timing.exact_length;
            if (carry >= 0.5 && begin >= 1) {
                --begin;
                carry -= 1.0;
            } else if (carry <= -0.5 && begin + 1 <= n) {
                ++begin;
                carry += 1.0;
            }
        }
        pass.emit(0, std::min(n - begin, len), begin);
        next = (n - begin) % len;
    }
    layer.seek_frame(static_cast<int>(next), false);
    // The next block compares its position with this value to tell steady playback from a jump.
    layer.midiLastBlockEnd = static_cast<int32_t>(next);
}

// The delivery rule of one event to one instrument.
void DeliverToInstrument(Track& t, IPlugin& plugin, const BlockMidiEvent& e, int32_t hold) {
    // Keeps held_notes, the note-ons outstanding per key, and held_note_count, the number of keys
    // with a nonzero entry. Notes and controllers are passed on and refresh the hold time; other
    // kinds of event are not passed on.
    const uint8_t kind = e.status & 0xF0;
    const int channel = e.status & 0x0F;
    const size_t k = static_cast<size_t>(channel) * 128 + (e.data1 & 0x7F);
    if (kind == 0x90 && e.data2 > 0) {
        if (t.held_notes[k] < 255) {
            // The key count rises only on the first note-on of a key. Two note-ons and one
            // note-off leave the entry at 1 and the key still counted.
            if (t.held_notes[k]++ == 0) ++t.held_note_count;
        }
        t.instrument_hold_blocks = hold;
        plugin.sendMidiNote(channel, e.data1, true, static_cast<float>(e.data2), static_cast<int>(e.offset));
    } else if (kind == 0x80 || kind == 0x90) {
        if (t.held_notes[k] > 0 && --t.held_notes[k] == 0 && t.held_note_count > 0) --t.held_note_count;
        t.instrument_hold_blocks = hold;
        plugin.sendMidiNote(channel, e.data1, false, static_cast<float>(e.data2), static_cast<int>(e.offset));
    } else if (kind == 0xB0) {
        // Controllers 120 (all sound off) and 123 (all notes off) end the whole channel without
        // single note-offs. Its 128 entries are cleared and the keys of the other channels counted
        // anew.
        if (e.data1 == 120 || e.data1 == 123) {
            std::fill_n(t.held_notes.begin() + channel * 128, 128, uint8_t{0});
            int32_t held = 0;
            for (uint8_t v : t.held_notes) held += v != 0 ? 1 : 0;
            t.held_note_count = held;
        }
        t.instrument_hold_blocks = hold;
        plugin.sendMidiControlChange(channel, e.data1, e.data2, static_cast<int>(e.offset));
    }
}

// One event to the MIDI output, keeping the table of notes sounding there. A panic's note-off goes
// out only for a note that sounds: the channel controllers that follow it release the rest, and the
// output ring (4096 messages shared by every track) is not flooded with 2048 note-offs.
void SendToOutput(Track& t, ISongMidiServer& server, const BlockMidiEvent& e) {
    const uint8_t kind = e.status & 0xF0;
    const int channel = e.status & 0x0F;
    const size_t k = static_cast<size_t>(channel) * 128 + (e.data1 & 0x7F);
    uint8_t& sounding = t.midi_output_notes[k];
    if (kind == 0x90 && e.data2 > 0) {
        if (sounding < 255) ++sounding;
    } else if (kind == 0x80 || kind == 0x90) {
        // A panic's note-off is sent once however often the key was struck, and its entry drops to
        // 0. An ordinary note-off lowers the entry by one and is sent even when the table shows
        // nothing sounding.
        if (e.port == TrackMidiBlock::kPanicPort) {
            if (sounding == 0) return;
            sounding = 0;
        } else if (sounding > 0) {
            --sounding;
        }
    } else if (kind == 0xB0 && (e.data1 == 120 || e.data1 == 123)) {
        std::fill_n(t.midi_output_notes.begin() + channel * 128, 128, uint8_t{0});
    }
    server.queueOutputMessage(e.status, e.data1, e.data2, 1);
}

// True when the song has a MIDI server with its output enabled and a port open. TrackMidiDeliver
// uses t.song and the server without further checks once this holds.
bool MidiOutputOpen(const Track& t) {
    const ISongMidiServer* server =
        t.song != nullptr ? SongMidiServerCalls(t.song->engine(), t.song->midi_server) : nullptr;
    return server != nullptr && server->output_enabled() && server->has_open_output();
}

}  // namespace

void TrackMidiBlock::reset() {
    events.fill(BlockMidiEvent{});
    count = 0;
    panic_added = panic_needed = released_pending = false;
    to_plugins = to_output = has_instrument = has_active_instrument = false;
    midi_activity = instruments_run = false;
}

// Returns false and drops the event when the buffer is full, since it must not grow on the core
// thread. Port -1 marks an ordinary event; add_panic overwrites it for its note-offs.
bool TrackMidiBlock::add(uint8_t status, uint8_t data1, uint8_t data2, uint32_t offset) {
    if (count >= kCapacity) return false;
    BlockMidiEvent& e = events[static_cast<size_t>(count++)];
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    e.offset = offset;
    e.port = -1;
    return true;
}

void TrackMidiBlock::add_panic() {
    // A panic outranks what was gathered so far: if it does not fit, the earlier events are thrown
    // away. It writes 16 channels of 128 note-offs and 2 controllers, 2080 records in total.
    if (kCapacity - count < kPanicRecords) count = 0;
    for (int channel = 0; channel < 16; ++channel) {
        for (int note = 0; note < 128; ++note) {
            if (add(static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(note), 0, 0))
                events[static_cast<size_t>(count - 1)].port = kPanicPort;
        }
        // Both controllers sit at offset 0, so after the block is sorted 120 comes before 123 on
        // each channel, and both come after the note-offs.
        add(static_cast<uint8_t>(0xB0 | channel), 123, 0, 0);
        add(static_cast<uint8_t>(0xB0 | channel), 120, 0, 0);
    }
    panic_added = true;
}

MidiLayerTiming ComputeMidiLayerTiming(const Layer& layer, int quantize_mode, double song_bpm, double rate,
                                       double swing_ratio, int swing_resolution) {
    MidiLayerTiming m;
    const MidiClip* clip = layer.midiClip;
    // A missing clip or a negative length counts as empty. The region is then 0 frames long, which
    // makes the loop length 0 for sync modes 0 and 2.
    m.clip_length = clip != nullptr ? std::max<int32_t>(0, clip->LengthSamples) : 0;
    m.region_start = 0;
    m.region_length = m.clip_length;
    double span = static_cast<double>(m.clip_length);
    const bool selection = layer.UseSelection != 0 && m.clip_length != 0;
    if (selection) {
        const auto [s, e] =
            Layer::clamp_region(layer.StartPoint, layer.EndPoint, static_cast<unsigned>(m.clip_length));
        m.region_start = static_cast<int32_t>(std::max(0.0, std::round(s)));
        // The region is rounded to whole frames, at least one, and cut to what the clip holds
        // behind its start. The span below stays unrounded for the beat count.
        m.region_length = static_cast<int32_t>(std::max(1.0, std::round(e - s)));
        m.region_length = std::min(m.region_length, m.clip_length - m.region_start);
        span = std::max(1.0, e - s);
    }
    m.region_offset = m.region_start > 0 || m.region_length < m.clip_length;
    // Quantize modes 1 and 2 fit the loop to the song's bars, mode 3 scales it by the ratio of the
    // tempos, and the others play the region at its recorded length.
    m.sync = (quantize_mode == 1 || quantize_mode == 2) ? 1 : (quantize_mode == 3 ? 2 : 0);
    if (!Usable(song_bpm)) song_bpm = 120.0;
    if (!Usable(rate)) rate = 44100.0;
    // At 44100 and 120 BPM this is 22050 frames.
    m.frames_per_beat = rate * 60.0 / song_bpm;
    const double playback_bars = layer.PlaybackBars.load(std::memory_order_relaxed);
    const double bars =
        Usable(playback_bars) ? playback_bars : (Usable(layer.OriginalBars) ? layer.OriginalBars : 1.0);
    m.loop_beats = std::max(bars * 4.0, 1e-6);
    // A selection takes its share of the bars: half of a four-bar clip is 0.5 * 4 * 4 = 8 beats.
    if (m.sync == 1 && selection) m.loop_beats = std::max(span / m.clip_length * bars * 4.0, 1e-6);
    double length = 0.0;
    if (m.sync == 0) {
        length = m.region_length;
    } else if (m.sync == 1) {
        m.exact_length = m.frames_per_beat * m.loop_beats;
        // Example: 8 beats at 130 BPM and 44100 are 162830.77 frames, rounded to 162831. The
        // unrounded value is kept so that PlayMidiLayer can work off the 0.23 frames gained on
        // each pass.
        length = std::round(m.exact_length);
    } else {
        const double layer_bpm = Usable(layer.PlaybackBpm)   ? layer.PlaybackBpm
                                 : Usable(layer.OriginalBpm) ? layer.OriginalBpm
                                                             : song_bpm;
        m.loop_beats = m.region_length / rate * layer_bpm / 60.0;
        // A faster song shortens the loop: a layer at 100 BPM with 44100 frames lasts 36750 frames
        // at 120. With no usable tempo of its own, the layer takes the song's and keeps its
        // length.
        length = std::round(m.region_length * layer_bpm / song_bpm);
    }
    // The upper limit keeps positions within the int that seek_frame is given; 0 means there is
    // nothing to play.
    m.length = Usable(length) ? static_cast<int64_t>(std::clamp(length, 1.0, 2147483646.0)) : 0;
    const double stretch = m.region_length > 0 ? static_cast<double>(m.length) / m.region_length : 0.0;
    m.stretch = Usable(stretch) ? stretch : 1.0;
    // 0.5 is straight time. The limit of 0.75 also keeps 1 - swing_ratio, a divisor in
    // MidiSwingUnmap, away from zero.
    m.swing_ratio = std::isfinite(swing_ratio) ? std::clamp(swing_ratio, 0.5, 0.75) : 0.5;
    m.swing_resolution = std::clamp(swing_resolution, 0, 2);
    m.grid = m.swing_resolution == 0 ? 1.0 : (m.swing_resolution == 1 ? 0.5 : 0.25);
    const double view = Usable(m.frames_per_beat) ? m.length / m.frames_per_beat : m.loop_beats;
    m.view_beats = std::max(view, 1e-6);
    return m;
}

// Bends time inside each grid cell: its first half is spread over the share swing_ratio and its
// second half over the rest. Cell edges stay put and the order of frames is kept. Example with
// 22050 frames per beat, grid 1.0 and ratio 0.6: frame 11025, the middle of the beat, moves to
// 13230.
double MidiSwingMap(double v, const MidiLayerTiming& m) {
    if (!(m.swing_ratio > 0.5000001) || m.length == 0 || !(m.loop_beats > 1e-9)) return std::max(0.0, v);
    const double beat = v * m.loop_beats / static_cast<double>(m.length);
    const double cell = std::floor(beat / m.grid);
    const double f = std::clamp((beat - cell * m.grid) / m.grid, 0.0, 1.0);
    const double swung =
        f <= 0.5 ? f * 2.0 * m.swing_ratio : m.swing_ratio + (1.0 - m.swing_ratio) * (f - 0.5) * 2.0;
    return (cell + swung) * m.grid * static_cast<double>(m.length) / m.loop_beats;
}

// The inverse of MidiSwingMap, so the cell is split at swing_ratio instead of its middle. With the
// same numbers, 13230 goes back to 11025. Both return the input, not below 0, when swing is off or
// the loop has no length.
double MidiSwingUnmap(double v, const MidiLayerTiming& m) {
    if (!(m.swing_ratio > 0.5000001) || m.length == 0 || !(m.loop_beats > 1e-9)) return std::max(0.0, v);
    const double beat = v * m.loop_beats / static_cast<double>(m.length);
    const double cell = std::floor(beat / m.grid);
    const double f = std::clamp((beat - cell * m.grid) / m.grid, 0.0, 1.0);
    const double straight = f <= m.swing_ratio ? f * 0.5 / m.swing_ratio
                                               : 0.5 + (f - m.swing_ratio) * 0.5 / (1.0 - m.swing_ratio);
    return (cell + straight) * m.grid * static_cast<double>(m.length) / m.loop_beats;
}

// Returns false and leaves playback_frame untouched for a frame outside the region. Stretch comes
// before swing, because the swing grid is measured in playback frames.
bool MapMidiClipFrame(int64_t clip_frame, const MidiLayerTiming& m, int64_t& playback_frame) {
    if (clip_frame < m.region_start || clip_frame >= static_cast<int64_t>(m.region_start) + m.region_length)
        return false;
    double v = static_cast<double>(clip_frame - m.region_start);
    if (m.sync != 0) v = std::round(v * m.stretch);
    v = MidiSwingMap(v, m);
    // Rounding can reach the loop length itself. Held at the last frame, such an event still falls
    // within the pass that runs up to the loop end and is not lost.
    playback_frame = std::min<int64_t>(std::llround(v), std::max<int64_t>(0, m.length - 1));
    return true;
}

// The number of blocks that last two seconds, at least 1. At 44100 with 512 frames it is 172.
// Instruments are kept running this long after the last activity, so their sound can fade.
int32_t MidiHoldBlocks(double rate, size_t frames) {
    if (frames == 0) return 1;
    if (!Usable(rate)) rate = 44100.0;
    return std::max<int32_t>(1, static_cast<int32_t>(2.0 * rate / static_cast<double>(frames)));
}

void TrackMidiPublishClipEdits(Track& t, Scene& scene, TrackMidiBlock& b) {
    // Goes through all the scene's layers, so an edit also reaches a clip that is not playing.
    // PlayMidiLayer covers only the layers in midi_play_layers.
    for (Layer* layer : scene.layers) {
        if (layer == nullptr || layer->midiClip == nullptr) continue;
        if (!TakePendingEdit(*layer->midiClip)) continue;
        // Read before reset_midi_state, so that the decision rests on the layer as it was when the
        // edit arrived.
        const bool was_active = layer->active != 0;
        const bool held = t.held_note_count != 0 || t.instrument_hold_blocks != 0 ||
                          t.input_note_count.load(std::memory_order_acquire) != 0 ||
                          t.input_hold_blocks.load(std::memory_order_acquire) != 0;
        layer->reset_midi_state();
        layer->midiRestart = was_active ? 1 : 0;
        if (was_active || held) {
            // The panic is not written here: TrackMidiBuildBlockEvents empties the buffer first
            // and then turns this flag into one. An edit of an idle layer on a track with nothing
            // held passes without it.
            t.all_notes_off_pending = true;
            b.panic_needed = true;
        }
    }
}

// Records the block's input into each capturing layer and moves its position on. Returns true
// when, in quantize mode 3, a layer has reached the end of its slice.
bool TrackMidiCapture(Track& t, size_t frames, const BlockMidiEvent* events, int event_count) {
    bool slice_ended = false;
    for (Layer* layer : t.capture_layers) {
        if (layer == nullptr || layer->midiClip == nullptr) continue;
        const int64_t position = std::max<int64_t>(0, static_cast<int64_t>(layer->position));
        int64_t want = static_cast<int64_t>(frames);
        if (t.quantize_mode == 3) {
            const int64_t slice = layer->sliceLength;
            if (slice > position) {
                // Only the part of the block inside the slice is recorded: at position 900 of a
                // 1000-frame slice, a block of 512 keeps the first 100 frames and skips input
                // events from offset 100 on.
                want = std::min<int64_t>(want, slice - position);
            } else {
                want = 0;
                slice_ended = true;
            }
        }
        MidiClip& clip = *layer->midiClip;
        if (events != nullptr && want > 0) {
            for (int i = 0; i < event_count; ++i) {
                const BlockMidiEvent& in = events[i];
                if (static_cast<int64_t>(in.offset) >= want) continue;
                const MidiEvent e{in.status, in.data1, in.data2, static_cast<uint32_t>(in.offset + position)};
                bool taken = false;
                if (layer->midi_capture_ready()) {
                    taken = layer->capture_midi_event(e);
                } else {
                    // Written straight into the clip's room: every sounding note-on keeps a place for
                    // the note-off that closes it if the take stops while the note is held, and a
                    // note-off may take such a place.
                    const uint8_t type = e.status & 0xF0;
                    const bool note_on = type == 0x90 && e.data2 > 0;
                    const bool note_off = type == 0x80 || (type == 0x90 && e.data2 == 0);
                    uint32_t& room = layer->midiDirectNoteOffRoom;
                    const size_t free = clip.events.capacity() - clip.events.size();
                    // Example with one note held, room = 1: another note-on needs 3 free places,
                    // for itself and two note-offs; a controller needs 2; the note-off needs just
                    // 1. At least one place is always required, so push_back stays within the
                    // capacity and does not allocate.
                    const size_t needed = note_on ? room + 2 : (note_off && room > 0 ? room : room + 1);
                    if (free >= needed) {
                        clip.events.push_back(e);
                        if (note_on) ++room;
                        if (note_off && room > 0) --room;
                        taken = true;
                    }
                }
                if (!taken) {
                    // The event is lost, but the loss is counted and the layer noted for whoever
                    // reads the statistics.
                    t.block_stats.capture_overflows.fetch_add(1, std::memory_order_relaxed);
                    t.block_stats.last_overflow_layer.store(layer->Id, std::memory_order_relaxed);
                }
            }
        }
        const int64_t end = position + want;
        layer->seek_frame(static_cast<int>(end), false);
        if (t.quantize_mode == 3 && layer->sliceLength > 0 && end >= layer->sliceLength) slice_ended = true;
        // The clip only grows here; recording at a position inside it leaves its length as it is.
        if (end > clip.LengthSamples) clip.LengthSamples = static_cast<int32_t>(end);
    }
    return slice_ended;
}

// Fills the buffer in a fixed order: a requested panic, then released notes, then the layers. The
// panic goes first because add_panic may empty the buffer to make room.
void TrackMidiBuildBlockEvents(Track& t, TrackMidiBlock& b, size_t frames, bool midi_track) {
    b.count = 0;
    if (t.all_notes_off_pending) {
        t.all_notes_off_pending = false;
        t.input_note_count.store(0, std::memory_order_release);
        t.input_hold_blocks.store(0, std::memory_order_release);
        b.add_panic();
    }
    if (t.pending_note_offs_set) {
        t.pending_note_offs_set = false;
        for (size_t k = 0; k < t.pending_note_offs.size(); ++k) {
            // The table holds a count per key, and each count becomes one note-off at offset 0. A
            // full buffer ends the loop, and the table is cleared below all the same.
            for (uint8_t n = 0; n < t.pending_note_offs[k]; ++n) {
                if (!b.add(static_cast<uint8_t>(0x80 | (k / 128)), static_cast<uint8_t>(k % 128), 0, 0))
                    break;
                b.released_pending = true;
            }
        }
        t.pending_note_offs.fill(0);
    }
    // In a block that sends released notes the layers do not play and their positions stand still;
    // TrackMidiAfterChain starts the plugins' transport at the end of such a block.
    if (midi_track && !b.released_pending && frames > 0) {
        const double bpm = SongBpmOf(t);
        const double rate = SampleRateOf(t);
        const double ratio = t.song != nullptr ? t.song->get_global_midi_swing_ratio() : 0.5;
        const int resolution = t.song != nullptr ? t.song->get_global_midi_swing_resolution() : 0;
        for (Layer* layer : t.midi_play_layers) {
            if (layer == nullptr || layer->midiClip == nullptr) continue;
            PlayMidiLayer(t, b, *layer, frames, bpm, rate, ratio, resolution);
        }
    }
    // The layers append one after another, each starting again at the block's beginning, so the
    // buffer is in time order only after this sort.
    if (b.count > 1) std::sort(b.events.begin(), b.events.begin() + b.count, BlockEventLess);
}

// Settles where the block's MIDI goes, updates the note tables and sends the events to the
// instruments and the output. It sets the routing flags in the block that TrackMidiAfterChain
// reads later.
void TrackMidiDeliver(Track& t, TrackMidiBlock& b, const std::shared_ptr<IPlugin>* plugins,
                      const bool* bypassed, const BlockMidiEvent* input, int input_count, bool thru_on,
                      bool midi_track, size_t frames) {
    if (input == nullptr) input_count = 0;
    if (b.panic_needed && midi_track) t.send_all_notes_off();

    for (int i = 0; i < kTrackPluginSlots; ++i) {
        IPlugin* plugin = plugins[i].get();
        if (plugin == nullptr || !plugin->isLoaded() || !plugin->isInstrument()) continue;
        // A bypassed instrument still counts here, so bypassing it does not redirect the track to
        // the MIDI output in the default mode below.
        b.has_instrument = true;
        if (!bypassed[i]) b.has_active_instrument = true;
    }
    switch (t.midi_output_mode) {
        case 1:
            b.to_plugins = true;
            break;
        case 2:
            b.to_output = true;
            break;
        case 3:
            b.to_plugins = b.to_output = true;
            break;
        default:
            b.to_plugins = b.has_instrument;
            b.to_output = !b.has_instrument;
            break;
    }
    b.midi_activity = input_count > 0 || b.count > 0 || !t.midi_play_layers.empty();
    const int32_t hold = MidiHoldBlocks(SampleRateOf(t), frames);

    // The exchange stands behind the routing tests, so a request stays set while this track has no
    // instrument to serve it. Once taken, it is used up even when no key is held.
    if (midi_track && b.to_plugins && b.has_instrument &&
        t.all_notes_off_request.exchange(0, std::memory_order_acq_rel) != 0 && t.held_note_count > 0) {
        for (int i = 0; i < kTrackPluginSlots; ++i) {
            IPlugin* plugin = plugins[i].get();
            if (plugin == nullptr || bypassed[i] || !plugin->isLoaded() || !plugin->isInstrument()) continue;
            for (size_t k = 0; k < t.held_notes.size(); ++k) {
                for (uint8_t n = 0; n < t.held_notes[k]; ++n)
                    plugin->sendMidiNote(static_cast<int>(k / 128), static_cast<int>(k % 128), false, 0.0f,
                                         0);
            }
            for (int channel = 0; channel < 16; ++channel) plugin->sendMidiControlChange(channel, 123, 0, 0);
        }
        t.held_notes.fill(0);
        t.held_note_count = 0;
        t.midi_thru_notes.fill(0);
        t.midi_thru_count = 0;
        t.instrument_hold_blocks = hold;
    }

    bool keep_running = false;
    for (int i = 0; i < kTrackPluginSlots && !keep_running; ++i) {
        // Stops at the first instrument whose factory asks to be kept running; one is enough to
        // run the instruments without MIDI.
        const PluginFactory* factory = t.plugin_slots[static_cast<size_t>(i)];
        IPlugin* plugin = plugins[i].get();
        keep_running =
            factory != nullptr && plugin != nullptr && plugin->isInstrument() && factory->keepRunning();
    }
    b.instruments_run = b.to_plugins && b.has_active_instrument &&
                        (b.midi_activity || t.held_note_count > 0 || t.instrument_hold_blocks != 0 ||
                         t.input_note_count.load(std::memory_order_acquire) != 0 ||
                         t.input_hold_blocks.load(std::memory_order_acquire) != 0 || keep_running);

    // Counts the live notes passed through, so that they can be released if thru is switched off
    // before their keys come up.
    if (thru_on) {
        for (int i = 0; i < input_count; ++i) {
            const BlockMidiEvent& e = input[i];
            const uint8_t kind = e.status & 0xF0;
            const size_t k = static_cast<size_t>(e.status & 0x0F) * 128 + (e.data1 & 0x7F);
            if (kind == 0x90 && e.data2 > 0) {
                if (t.midi_thru_notes[k] < 255 && t.midi_thru_notes[k]++ == 0) ++t.midi_thru_count;
            } else if ((kind == 0x80 || kind == 0x90) && t.midi_thru_notes[k] > 0) {
                if (--t.midi_thru_notes[k] == 0 && t.midi_thru_count > 0) --t.midi_thru_count;
            }
        }
    }
    // Thru was switched off with live notes still down. Their note-offs will not be passed on, so
    // this block sends them itself.
    const bool thru_release = midi_track && !thru_on && t.midi_thru_count > 0;

    for (int i = 0; i < kTrackPluginSlots; ++i) {
        IPlugin* plugin = plugins[i].get();
        if (plugin == nullptr || bypassed[i] || !plugin->isLoaded() || !plugin->isInstrument()) continue;
        if (thru_release) {
            for (size_t k = 0; k < t.midi_thru_notes.size(); ++k) {
                for (uint8_t n = 0; n < t.midi_thru_notes[k]; ++n)
                    plugin->sendMidiNote(static_cast<int>(k / 128), static_cast<int>(k % 128), false, 0.0f,
                                         0);
            }
            for (int channel = 0; channel < 16; ++channel) plugin->sendMidiControlChange(channel, 123, 0, 0);
        }
        // The release above comes before this test, so the thru notes end even if the instruments
        // no longer receive the track's MIDI.
        if (!b.to_plugins) continue;
        auto live = [&] {
            if (!thru_on) return;
            for (int j = 0; j < input_count; ++j) DeliverToInstrument(t, *plugin, input[j], hold);
        };
        auto buffered = [&] {
            for (int j = 0; j < b.count; ++j)
                DeliverToInstrument(t, *plugin, b.events[static_cast<size_t>(j)], hold);
        };
        // Released notes go ahead of the live input, or their note-offs would end a key that was
        // just struck again. In other blocks the live input goes first.
        if (b.released_pending) {
            buffered();
            live();
        } else {
            live();
            buffered();
        }
    }

    if ((b.to_output || thru_release) && MidiOutputOpen(t)) {
        ISongMidiServer& server = *SongMidiServerCalls(t.song->engine(), t.song->midi_server);
        if (thru_release) {
            for (size_t k = 0; k < t.midi_thru_notes.size(); ++k) {
                for (uint8_t n = 0; n < t.midi_thru_notes[k]; ++n)
                    server.queueOutputMessage(static_cast<uint8_t>(0x80 | (k / 128)),
                                              static_cast<uint8_t>(k % 128), 0, 1);
            }
            for (int channel = 0; channel < 16; ++channel)
                server.queueOutputMessage(static_cast<uint8_t>(0xB0 | channel), 123, 0, 1);
        }
        if (b.to_output) {
            if (thru_on) {
                for (int j = 0; j < input_count; ++j) SendToOutput(t, server, input[j]);
            }
            for (int j = 0; j < b.count; ++j) SendToOutput(t, server, b.events[static_cast<size_t>(j)]);
        }
    }
    // Has to come after the instruments and the output, since both read the thru table to send
    // their note-offs. The thru notes are then taken out of the held table, down to 0 at the
    // lowest, and the keys counted again.
    if (thru_release) {
        int32_t held = 0;
        for (size_t k = 0; k < t.held_notes.size(); ++k) {
            t.held_notes[k] =
                t.held_notes[k] > t.midi_thru_notes[k] ? t.held_notes[k] - t.midi_thru_notes[k] : 0;
            held += t.held_notes[k] != 0 ? 1 : 0;
        }
        t.held_note_count = held;
        t.midi_thru_notes.fill(0);
        t.midi_thru_count = 0;
        t.instrument_hold_blocks = hold;
    }
}

// Closes the block by updating the hold times that decide, through instruments_run, whether the
// instruments run in the next one.
void TrackMidiAfterChain(Track& t, TrackMidiBlock& b, const std::shared_ptr<IPlugin>* plugins,
                         bool midi_track, size_t frames) {
    if (b.released_pending && midi_track && !t.midi_play_layers.empty()) {
        const double bpm = t.song != nullptr ? t.song->get_bpm() : 120.0;
        for (int i = 0; i < kTrackPluginSlots; ++i) {
            IPlugin* plugin = plugins[i].get();
            if (plugin != nullptr && plugin->isLoaded()) plugin->startTransportWithTempo(bpm);
        }
    }
    const int32_t hold = MidiHoldBlocks(SampleRateOf(t), frames);
    if (b.to_plugins && b.has_instrument) {
        // Activity or a held key sets both timers back to the full hold. In a quiet block each
        // drops by one until it reaches 0.
        if (b.midi_activity || t.held_note_count > 0 ||
            t.input_note_count.load(std::memory_order_acquire) != 0) {
            t.instrument_hold_blocks = hold;
            t.input_hold_blocks.store(hold, std::memory_order_release);
        } else {
            if (t.instrument_hold_blocks != 0) --t.instrument_hold_blocks;
            int32_t input_hold = t.input_hold_blocks.load(std::memory_order_acquire);
            // Another thread may write this value at the same time. A failed exchange loads the
            // current value into input_hold and the loop tests it again, so the timer never goes
            // below 0 and a fresh hold is not overwritten by an old one.
            while (input_hold != 0 && !t.input_hold_blocks.compare_exchange_weak(input_hold, input_hold - 1,
                                                                                 std::memory_order_acq_rel)) {
            }
        }
    } else {
        // The count is kept equal to the number of keys held, so a table with none held is already
        // clear: a track without an instrument clears it once instead of on every block.
        if (t.held_note_count != 0) t.held_notes.fill(0);
        // Without an instrument as a target no key can be held here, so counters and timers go to
        // 0 and cannot keep instruments running after the routing changes back.
        t.held_note_count = 0;
        t.instrument_hold_blocks = 0;
        t.input_note_count.store(0, std::memory_order_release);
        t.input_hold_blocks.store(0, std::memory_order_release);
    }
}
