// MIDI clip storage, event order and the normalisation after recording or loading.
#include "tracks/midi_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/alloc_counter.h"

namespace {

// The channel is OR-ed into the low four bits of the status byte, so it must lie in 0 to 15 or it
// would change the kind of event. A velocity of 0 makes a note-on that counts as a release.
MidiEvent On(uint32_t at, uint8_t note, uint8_t ch = 0, uint8_t vel = 100) {
    return {static_cast<uint8_t>(0x90 | ch), note, vel, at};
}
MidiEvent Off(uint32_t at, uint8_t note, uint8_t ch = 0) {
    return {static_cast<uint8_t>(0x80 | ch), note, 0, at};
}
MidiEvent Cc(uint32_t at, uint8_t controller, uint8_t ch) {
    return {static_cast<uint8_t>(0xB0 | ch), controller, 0, at};
}

// Sends controller 123 (all notes off), then 120 (all sound off), on channels 0 to channels - 1,
// all at the same frame. Sixteen channels give 32 events and count as a full panic; fifteen give
// 30 and do not.
std::vector<MidiEvent> PanicTail(uint32_t at, int channels) {
    std::vector<MidiEvent> tail;
    for (int ch = 0; ch < channels; ++ch) {
        tail.push_back(Cc(at, 123, static_cast<uint8_t>(ch)));
        tail.push_back(Cc(at, 120, static_cast<uint8_t>(ch)));
    }
    return tail;
}

}  // namespace

TEST(MidiClip, SetNotesPullsLateEventsInAndSorts) {
    MidiClip clip;
    // The staged edit is there to be discarded: set_notes must clear it, or get_notes would go on
    // returning length 10 and its single note.
    clip.set_pending({On(5, 60)}, 10);
    clip.set_notes({On(1500, 60), Cc(10, 7, 0), On(10, 62), Off(10, 62)}, 1000);
    std::vector<MidiEvent> out;
    int32_t length = -1;
    clip.get_notes(out, length);
    EXPECT_EQ(length, 1000);
    // 1500 lies past the end and lands on 1000 - 1 = 999. At frame 10 the order is note-off,
    // note-on, controller, the reverse of the input, so a repeated note is released before it
    // starts again.
    EXPECT_EQ(out, (std::vector<MidiEvent>{Off(10, 62), On(10, 62), Cc(10, 7, 0), On(999, 60)}));
    EXPECT_FALSE(clip.pending);
}

TEST(MidiClip, ReadersSeeAStagedEditUntilItIsCommitted) {
    MidiClip clip;
    clip.set_notes({On(1, 60)}, 100);
    // Nothing commits the edit here, so both the length and the events must come from the staged
    // version, not from the notes set before.
    clip.set_pending({On(2, 61)}, 200);
    std::vector<MidiEvent> out;
    int32_t length = 0;
    clip.get_notes(out, length);
    EXPECT_EQ(length, 200);
    EXPECT_EQ(out, std::vector<MidiEvent>{On(2, 61)});
}

// Events and length are both passed in and changed. Length 0 means open: it becomes the last
// event's offset plus one, 4799 + 1 = 4800, and with no events it stays 0.
TEST(MidiClip, Normalize) {
    struct Case {
        const char* name;
        std::vector<MidiEvent> events;
        int32_t length;
        std::vector<MidiEvent> expected;
        int32_t expected_length;
    };
    std::vector<MidiEvent> full_panic = PanicTail(999, 16);
    full_panic.insert(full_panic.begin(), On(10, 60));
    // This note-off is appended behind the panic events although its frame is earlier, so the
    // expected result needs time order restored as well as the 32 controllers removed.
    full_panic.push_back(Off(20, 60));
    std::vector<MidiEvent> partial_panic = PanicTail(999, 15);
    std::vector<MidiEvent> partial_expected = partial_panic;
    // Only the order may change here, so the expectation goes through the same sort instead of
    // spelling out how events at one frame are ranked.
    SortMidiEvents(partial_expected);
    const Case cases[] = {
        {"hanging note closed at the last frame", {On(100, 60)}, 1000, {On(100, 60), Off(999, 60)}, 1000},
        {"a note-on at the last frame gets no note-off", {On(999, 60)}, 1000, {On(999, 60)}, 1000},
        {"two unreleased note-ons get two note-offs",
         {On(100, 60), On(200, 60)},
         1000,
         {On(100, 60), On(200, 60), Off(999, 60), Off(999, 60)},
         1000},
        {"velocity 0 releases",
         {On(100, 60), On(200, 60, 0, 0)},
         1000,
         {On(100, 60), On(200, 60, 0, 0)},
         1000},
        {"open length follows the last event",
         {On(10, 60), Off(4799, 60)},
         0,
         {On(10, 60), Off(4799, 60)},
         4800},
        {"late events pulled to the last frame",
         {On(10, 60), Off(5000, 60)},
         1000,
         {On(10, 60), Off(999, 60)},
         1000},
        {"full panic tail removed", full_panic, 1000, {On(10, 60), Off(20, 60)}, 1000},
        {"panic on 15 channels stays", partial_panic, 1000, partial_expected, 1000},
        {"no events: nothing changes", {}, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MidiEvent> events;
        // Without spare capacity the unreleased note-ons would be dropped rather than closed. The
        // assign below keeps the reserved storage, and no case needs more than two closures.
        events.reserve(c.events.size() + 4);  // room for the closing note-offs, as a take leaves
        events.assign(c.events.begin(), c.events.end());
        int32_t length = c.length;
        NormalizeMidiEvents(events, length);
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(length, c.expected_length);
    }
}

// A take ends inside block rendering, so the normalisation must work within the clip's own storage:
// it sorts in place and closes hanging notes in the vector's spare room.
TEST(MidiClip, NormalizeAllocatesNothingAndSortsLikeTheReferenceOrder) {
    std::mt19937 random(7);
    // The ranges are small on purpose: 4 kinds, 3 channels, 4 notes and 3 values make 144
    // different events, so doubled notes, velocity 0 and ties at one frame turn up often.
    auto event_at = [&](uint32_t at) {
        const uint8_t kinds[] = {0x80, 0x90, 0xB0, 0xE0};
        return MidiEvent{static_cast<uint8_t>(kinds[random() % 4] | (random() % 3)),
                         static_cast<uint8_t>(random() % 4), static_cast<uint8_t>(random() % 3), at};
    };
    struct Case {
        const char* name;
        size_t count;
        int order;  // 0 random offsets, 1 descending, 2 a take recorded over three passes of a loop
    };
    const Case cases[] = {
        {"random", 5000, 0}, {"descending", 3000, 1}, {"wrapped passes", 6000, 2}, {"tiny", 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MidiEvent> events;
        // Leaves 8192 free slots. A closure answers one note-on and the largest case has 6000
        // events, so the room cannot run out and no note-on has to be dropped.
        events.reserve(c.count + 16 * 128 * 4);
        for (size_t i = 0; i < c.count; ++i) {
            // Random offsets put about ten events on each of 500 frames; the descending case runs
            // from 3000 down to 1; the wrapped case climbs from 0 to 1999 three times.
            const uint32_t at = c.order == 0   ? static_cast<uint32_t>(random() % 500)
                                : c.order == 1 ? static_cast<uint32_t>(c.count - i)
                                               : static_cast<uint32_t>(i % 2000);
            events.push_back(event_at(at));
        }
        int32_t length = 0;
        std::vector<MidiEvent> reference;
        // The free room decides whether hanging notes are closed or dropped, so the reference
        // needs as much of it as the events under test.
        reference.reserve(events.capacity());
        reference.assign(events.begin(), events.end());
        int32_t reference_length = length;
        {
            // The reference: the same rules over a plainly sorted copy with room to spare.
            std::stable_sort(reference.begin(), reference.end(), MidiEventLess);
            NormalizeMidiEvents(reference, reference_length);
        }
        const MidiEvent* storage = events.data();
        // Opened only after the reference is done, because std::stable_sort may allocate a
        // temporary buffer that must not be counted.
        AllocationScope scope;
        NormalizeMidiEvents(events, length);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(events.data(), storage);
        EXPECT_EQ(length, reference_length);
        EXPECT_TRUE(std::is_sorted(events.begin(), events.end(), MidiEventLess));
        // Stronger than the sortedness check: events that compare equal must also end up in the
        // order a stable sort gives them.
        EXPECT_EQ(events, reference);
    }
}

// With no slot left for a note-off, an unreleased note-on is removed, so no note is left hanging.
// In the last case the later of the two note-ons goes and the one at 100 keeps the release at 300.
TEST(MidiClip, NormalizeWithoutRoomDropsTheUnreleasedNoteOns) {
    struct Case {
        const char* name;
        std::vector<MidiEvent> events;
        size_t spare;
        std::vector<MidiEvent> expected;
    };
    const Case cases[] = {
        {"room for one of two closures", {On(100, 60), On(200, 61)}, 1, {On(100, 60), Off(999, 60)}},
        {"the latest unreleased note-on goes",
         {On(100, 60), Off(150, 60), On(300, 60), On(400, 62), Off(500, 62)},
         0,
         {On(100, 60), Off(150, 60), On(400, 62), Off(500, 62)}},
        {"a doubled note keeps its released half",
         {On(100, 60), On(200, 60), Off(300, 60)},
         0,
         {On(100, 60), Off(300, 60)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MidiEvent> events;
        events.reserve(c.events.size() + c.spare);
        events.assign(c.events.begin(), c.events.end());
        // The standard lets reserve provide more than was asked for. The cases depend on the exact
        // number of free slots, so the test stops if the capacity differs.
        ASSERT_EQ(events.capacity(), c.events.size() + c.spare);
        int32_t length = 1000;
        AllocationScope scope;
        NormalizeMidiEvents(events, length);
        EXPECT_EQ(scope.count(), 0u);
        EXPECT_EQ(events, c.expected);
    }
}
