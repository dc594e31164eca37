// MidiClip and the normalisation of recorded or loaded MIDI material. set_notes/get_notes run on any
// thread under the clip's mutex; NormalizeMidiEvents works on the caller's vector without a lock.
#include "tracks/midi_clip.h"

#include <algorithm>
#include <array>

bool MidiEventLess(const MidiEvent& a, const MidiEvent& b) {
    if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
    if ((a.status >> 4) != (b.status >> 4)) return (a.status >> 4) < (b.status >> 4);
    if (a.status != b.status) return a.status < b.status;
    if (a.data1 != b.data1) return a.data1 < b.data1;
    return a.data2 < b.data2;
}

void SortMidiEvents(std::vector<MidiEvent>& events) {
    std::stable_sort(events.begin(), events.end(), MidiEventLess);
}

namespace {

void PullIntoLength(std::vector<MidiEvent>& events, int32_t length) {
    if (length <= 0) return;
    const uint32_t last = static_cast<uint32_t>(length - 1);
    for (MidiEvent& e : events) {
        if (e.sampleOffset >= static_cast<uint32_t>(length)) e.sampleOffset = last;
    }
}

bool IsControlChange(const MidiEvent& e, uint8_t controller) {
    return (e.status & 0xF0) == 0xB0 && e.data1 == controller;
}

}  // namespace

void NormalizeMidiEvents(std::vector<MidiEvent>& events, int32_t& length) {
    if (events.empty()) return;
    PullIntoLength(events, length);
    SortMidiEvents(events);
    if (length == 0) length = static_cast<int32_t>(events.back().sampleOffset + 1);
    if (length == 0) return;
    const uint32_t last = static_cast<uint32_t>(length - 1);

    // Panic tail: all-notes-off (123) and all-sound-off (120) on every channel at the last frame.
    std::array<uint8_t, 16> notes_off{}, sound_off{};
    for (const MidiEvent& e : events) {
        if (e.sampleOffset != last) continue;
        if (IsControlChange(e, 123)) notes_off[e.status & 0x0F] = 1;
        if (IsControlChange(e, 120)) sound_off[e.status & 0x0F] = 1;
    }
    bool full_panic = true;
    for (int ch = 0; ch < 16; ++ch) full_panic = full_panic && notes_off[ch] && sound_off[ch];
    if (full_panic) {
        events.erase(std::remove_if(events.begin(), events.end(),
                                    [last](const MidiEvent& e) {
                                        return e.sampleOffset == last &&
                                               (IsControlChange(e, 120) || IsControlChange(e, 123));
                                    }),
                     events.end());
    }

    // Hanging notes: a note-off at the last frame for every note-on that was never released.
    std::vector<uint16_t> counters(16 * 128, 0);
    std::vector<uint32_t> last_on(16 * 128, 0);
    std::vector<uint8_t> seen(16 * 128, 0);
    for (const MidiEvent& e : events) {
        const uint8_t kind = e.status & 0xF0;
        const int slot = (e.status & 0x0F) * 128 + (e.data1 & 0x7F);
        if (kind == 0x90 && e.data2 > 0) {
            if (counters[slot] < 65535) ++counters[slot];
            last_on[slot] = e.sampleOffset;
            seen[slot] = 1;
        } else if (kind == 0x80 || kind == 0x90) {
            if (counters[slot] > 0) --counters[slot];
        }
    }
    bool added = false;
    for (int slot = 0; slot < 16 * 128; ++slot) {
        if (!seen[slot] || counters[slot] == 0 || last_on[slot] >= last) continue;
        const MidiEvent off{static_cast<uint8_t>(0x80 | (slot / 128)), static_cast<uint8_t>(slot % 128), 0,
                            last};
        events.insert(events.end(), counters[slot], off);
        added = true;
    }
    if (added) SortMidiEvents(events);
}

void MidiClip::set_notes(std::vector<MidiEvent> new_events, int32_t length) {
    PullIntoLength(new_events, length);
    SortMidiEvents(new_events);
    std::lock_guard<std::recursive_mutex> lock(mutex);
    events = std::move(new_events);
    LengthSamples = length;
    pending_events.clear();
    pending_length = 0;
    pending = 0;
}

void MidiClip::get_notes(std::vector<MidiEvent>& out, int32_t& out_length) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (pending) {
        out = pending_events;
        out_length = pending_length;
    } else {
        out = events;
        out_length = LengthSamples;
    }
}

void MidiClip::set_pending(std::vector<MidiEvent> new_events, int32_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pending_events = std::move(new_events);
    pending_length = length;
    pending = 1;
}
