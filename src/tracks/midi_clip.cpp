// MidiClip and the normalisation of recorded or loaded MIDI material. set_notes/get_notes run on any
// thread under the clip's mutex; NormalizeMidiEvents works on the caller's vector without a lock and,
// because a take can end inside block rendering on the core thread, allocates nothing.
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

constexpr size_t kNoteSlots = 16 * 128;

void InsertionSort(MidiEvent* first, MidiEvent* last) {
    for (MidiEvent* i = first + (first != last ? 1 : 0); i < last; ++i) {
        const MidiEvent value = *i;
        MidiEvent* j = i;
        for (; j > first && MidiEventLess(value, *(j - 1)); --j) *j = *(j - 1);
        *j = value;
    }
}

// Stable merge of the sorted ranges [a, m) and [m, b) without a buffer: split both around a common
// point, rotate the middle into place and merge the two halves the same way. Depth O(log n).
void SymMerge(MidiEvent* a, MidiEvent* m, MidiEvent* b) {
    if (a >= m || m >= b || !MidiEventLess(*m, *(m - 1))) return;  // empty or already in order
    if (m - a == 1) {
        MidiEvent* at = std::lower_bound(m, b, *a, MidiEventLess);
        std::rotate(a, m, at);
        return;
    }
    if (b - m == 1) {
        MidiEvent* at = std::upper_bound(a, m, *m, MidiEventLess);
        std::rotate(at, m, b);
        return;
    }
    const ptrdiff_t half = (b - a) / 2;
    const ptrdiff_t n = half + (m - a);
    ptrdiff_t lo = m - a > half ? n - (b - a) : 0;
    ptrdiff_t hi = m - a > half ? half : m - a;
    while (lo < hi) {
        const ptrdiff_t c = (lo + hi) / 2;
        if (!MidiEventLess(a[n - 1 - c], a[c])) {
            lo = c + 1;
        } else {
            hi = c;
        }
    }
    MidiEvent* start = a + lo;
    MidiEvent* stop = a + (n - lo);
    MidiEvent* mid = a + half;
    std::rotate(start, m, stop);
    SymMerge(a, start, mid);
    SymMerge(mid, stop, b);
}

// The event order of MidiEventLess, stable and in place: a take's events arrive nearly sorted, which
// this handles in linear time, and anything else costs O(n log^2 n) moves without touching the heap.
void StableSortInPlace(std::vector<MidiEvent>& events) {
    MidiEvent* const base = events.data();
    const ptrdiff_t n = static_cast<ptrdiff_t>(events.size());
    if (std::is_sorted(base, base + n, MidiEventLess)) return;
    constexpr ptrdiff_t kRun = 16;
    for (ptrdiff_t a = 0; a < n; a += kRun) InsertionSort(base + a, base + std::min(n, a + kRun));
    for (ptrdiff_t width = kRun; width < n; width *= 2) {
        for (ptrdiff_t a = 0; a + width < n; a += 2 * width)
            SymMerge(base + a, base + a + width, base + std::min(n, a + 2 * width));
    }
}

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

bool IsSoundingNoteOn(const MidiEvent& e) { return (e.status & 0xF0) == 0x90 && e.data2 > 0; }

size_t NoteSlot(const MidiEvent& e) {
    return static_cast<size_t>((e.status & 0x0F) * 128 + (e.data1 & 0x7F));
}

}  // namespace

void NormalizeMidiEvents(std::vector<MidiEvent>& events, int32_t& length) {
    if (events.empty()) return;
    PullIntoLength(events, length);
    StableSortInPlace(events);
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

    // Hanging notes: a note-off at the last frame for every note-on that was never released. The
    // tables live on the stack (about 24 KiB); the closing note-offs go into the vector's spare room.
    std::array<uint16_t, kNoteSlots> open{};
    std::array<uint32_t, kNoteSlots> last_on{};
    std::array<uint32_t, kNoteSlots> ons{};
    for (const MidiEvent& e : events) {
        const size_t slot = NoteSlot(e);
        if (IsSoundingNoteOn(e)) {
            if (open[slot] < 65535) ++open[slot];
            last_on[slot] = e.sampleOffset;
            ++ons[slot];
        } else if ((e.status & 0xF0) == 0x80 || (e.status & 0xF0) == 0x90) {
            if (open[slot] > 0) --open[slot];
        }
    }
    bool added = false;
    bool dropped = false;
    for (size_t slot = 0; slot < kNoteSlots; ++slot) {
        if (open[slot] == 0 || last_on[slot] >= last) {
            open[slot] = 0;
            continue;
        }
        const MidiEvent off{static_cast<uint8_t>(0x80 | (slot / 128)), static_cast<uint8_t>(slot % 128), 0,
                            last};
        while (open[slot] > 0 && events.size() < events.capacity()) {
            events.push_back(off);
            --open[slot];
            added = true;
        }
        dropped = dropped || open[slot] > 0;
    }
    if (dropped) {
        // No room left to close them: the latest unreleased note-ons of those notes go instead, so
        // that nothing sounds on for ever and nothing grows. `last_on` now counts note-ons seen.
        last_on.fill(0);
        auto kept = std::remove_if(events.begin(), events.end(), [&](const MidiEvent& e) {
            if (!IsSoundingNoteOn(e)) return false;
            const size_t slot = NoteSlot(e);
            return ++last_on[slot] > ons[slot] - open[slot];
        });
        events.erase(kept, events.end());
    }
    if (added) StableSortInPlace(events);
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
