/*
 * Builds MIDI files and track chunks in memory from short event lists and compares them byte for
 * byte with hand-written vectors. The expected bytes are put together with Concat and Text around
 * two shared constants, the 120 bpm tempo event and the end-of-track event. Messages strips those
 * two from a chunk, so a test can look at the deltas and messages alone. Where timing matters, the
 * tests pick a rate at which frames and ticks are easy to relate, often 960 Hz, where one frame is
 * one tick at 120 bpm and 480 ticks per quarter.
 */
#include "media_files/midi_file_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, so an expected file can be laid out field by field.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Delta 0, then the meta event FF 51 with its length 3 and the microseconds per quarter note, high
// byte first: 60,000,000 / 120 = 500000 = 0x07A120.
const Bytes kTempo120 = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20};
// The end-of-track meta event carries its own delta of 0, so it adds four bytes to each chunk.
const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// The messages of a chunk's data: what lies between the tempo event and the end of track.
Bytes Messages(const Bytes& data) {
    // The smallest chunk is 7 bytes of tempo event plus 4 bytes of end of track, which is what an
    // empty event list gives.
    EXPECT_GE(data.size(), 11u);
    // The first message's delta stays in the result, so each expectation starts with a delta and
    // not with a status byte.
    return Bytes(data.begin() + 7, data.end() - 4);
}

TEST(MidiFileWriterTest, OneClipInFormatZeroGivesTheExactFile) {
    // Given out of order: the writer sorts by frame.
    const std::vector<MidiEvent> events = {{0x80, 0x3C, 0x00, 22050}, {0x90, 0x3C, 0x64, 0}};
    // The header holds length 6, format 0, one track and 480 ticks (0x01E0). The chunk length 0x14
    // is 20: 7 tempo, 9 message and 4 end bytes. At 120 bpm a quarter note lasts 22050 frames at
    // 44100 Hz, so the note off comes 480 ticks later, written 0x83 0x60.
    const Bytes expected = Concat({Text("MThd"),
                                   {0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0},
                                   Text("MTrk"),
                                   {0, 0, 0, 0x14},
                                   kTempo120,
                                   {0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x80, 0x3C, 0x00},
                                   kEndOfTrack});
    const Bytes file = BuildMidiFileFormat0(events, 120.0, 44100.0, 480);
    EXPECT_EQ(file, expected);
    // 14 header bytes, 8 for the chunk's tag and length, and 20 of data.
    EXPECT_EQ(file.size(), 42u);
}

TEST(MidiFileWriterTest, TempoEventFollowsTheBpmAndFallsBackWhenItIsNotPositive) {
    struct Case {
        double bpm;
        Bytes tempo;
    };
    // The three bytes are 60,000,000 / bpm rounded to a whole number, high byte first; 90 bpm
    // gives 666667 = 0x0A2C2B. NaN compares false with everything, so a plain "bpm <= 0" check
    // would not catch it; its row makes sure it reaches the fallback too.
    const Case cases[] = {
        {120.0, {0x07, 0xA1, 0x20}},  // 500000
        {90.0, {0x0A, 0x2C, 0x2B}},   // 666666.67 + 0.5 truncated
        {140.0, {0x06, 0x8A, 0x1B}},  // 428571
        {0.0, {0x07, 0xA1, 0x20}},    // fallback
        {-30.0, {0x07, 0xA1, 0x20}},  // fallback
        {NAN, {0x07, 0xA1, 0x20}},    // fallback
    };
    for (const Case& c : cases) {
        // With no events the chunk is just tempo and end of track, so a difference can only come
        // from the tempo.
        const Bytes data = BuildMidiTrackChunkData({}, c.bpm, 44100.0, 480);
        EXPECT_EQ(data, Concat({{0x00, 0xFF, 0x51, 0x03}, c.tempo, kEndOfTrack})) << "bpm " << c.bpm;
        EXPECT_EQ(data.size(), 11u);
    }
}

TEST(MidiFileWriterTest, EveryStatusByteIsWrittenAsItStandsWithItsDataBytes) {
    struct Case {
        uint8_t status;
        Bytes written;  // after the delta
    };
    // Only the statuses with high nibble C or D lose their second data byte. All other values
    // here, even 0x45, 0xF0 and 0xFF, are followed by both.
    const Case cases[] = {
        {0x80, {0x80, 0x11, 0x22}}, {0x93, {0x93, 0x11, 0x22}}, {0xA0, {0xA0, 0x11, 0x22}},
        {0xB5, {0xB5, 0x11, 0x22}}, {0xC2, {0xC2, 0x11}},       {0xDF, {0xDF, 0x11}},
        {0xE0, {0xE0, 0x11, 0x22}}, {0x45, {0x45, 0x11, 0x22}},  // not a status byte: written anyway
        {0xF0, {0xF0, 0x11, 0x22}}, {0xFF, {0xFF, 0x11, 0x22}},
    };
    for (const Case& c : cases) {
        const Bytes data = BuildMidiTrackChunkData({{c.status, 0x11, 0x22, 0}}, 120.0, 44100.0, 480);
        // The cast makes the stream print the status as a number; a uint8_t would come out as a
        // character.
        EXPECT_EQ(Messages(data), Concat({{0x00}, c.written})) << std::hex << int(c.status);
    }
    // Two messages in a row keep their status bytes (no running status).
    const Bytes data = BuildMidiTrackChunkData({{0x90, 60, 100, 0}, {0x90, 62, 100, 0}}, 120.0, 44100.0, 480);
    // Both messages share status 0x90, which is where running status would leave out the second
    // one.
    EXPECT_EQ(Messages(data), (Bytes{0x00, 0x90, 60, 100, 0x00, 0x90, 62, 100}));
}

TEST(MidiFileWriterTest, DeltasAreVariableLengthQuantities) {
    struct Case {
        uint32_t ticks;
        Bytes vlq;
    };
    // Seven bits per byte, highest group first, with the top bit set on each byte but the last.
    // 480 is 3 * 128 + 96, hence 0x83 0x60. The rows sit on both sides of the steps from one to
    // two bytes (127, 128) and from two to three (16383, 16384); 2097152 is the first value that
    // needs four.
    const Case cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x81, 0x00}},
        {480, {0x83, 0x60}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x81, 0x80, 0x00}},
        {2097152, {0x81, 0x80, 0x80, 0x00}},
    };
    for (const Case& c : cases) {
        // At 120 bpm and 960 Hz a quarter note is 480 frames: one frame is one tick.
        const Bytes data = BuildMidiTrackChunkData({{0x90, 1, 2, c.ticks}}, 120.0, 960.0, 480);
        EXPECT_EQ(Messages(data), Concat({c.vlq, {0x90, 1, 2}})) << c.ticks;
    }
}

TEST(MidiFileWriterTest, FormatZeroOrdersNoteOffsBeforeNoteOnsAtOneFrame) {
    const std::vector<MidiEvent> events = {
        {0xB0, 7, 100, 100}, {0x90, 60, 90, 100}, {0x80, 60, 0, 100}, {0x90, 60, 80, 0}};
    const Bytes file = BuildMidiFileFormat0(events, 120.0, 960.0, 480);
    // Skips the 14-byte header and the 8 bytes of chunk tag and length, leaving the data that
    // Messages expects.
    const Bytes data(file.begin() + 22, file.end());
    // The three events at frame 100 come out as note off, note on, controller, although the
    // controller was given first. Only the first of them carries the delta of 100 (0x64).
    EXPECT_EQ(Messages(data), (Bytes{0x00, 0x90, 60, 80,  // frame 0
                                     0x64, 0x80, 60, 0,   // frame 100 = tick 100
                                     0x00, 0x90, 60, 90,  //
                                     0x00, 0xB0, 7, 100}));
}

TEST(MidiFileWriterTest, FramesRoundingToOneTickGetDeltaZeroAndBadTempoUsesTheFallbackGrid) {
    // 45.9375 frames per tick: frames 45 and 46 both round to tick 1; frame 22 rounds to 0, 23 to 1
    // (22.97 rounds up).
    const Bytes data = BuildMidiTrackChunkData({{0x90, 1, 1, 45}, {0x80, 1, 0, 46}}, 120.0, 44100.0, 480);
    // Both events land on tick 1, so the second has no distance to cover.
    EXPECT_EQ(Messages(data), (Bytes{0x01, 0x90, 1, 1, 0x00, 0x80, 1, 0}));

    // A bpm of 0: 22050 frames per quarter note whatever the rate, tempo 500000.
    const Bytes fallback = BuildMidiTrackChunkData({{0x90, 1, 1, 22050}}, 0.0, 96000.0, 480);
    EXPECT_EQ(fallback, Concat({kTempo120, {0x83, 0x60, 0x90, 1, 1}, kEndOfTrack}));
    // A rate of 0 with a usable tempo: the tempo is written, the grid falls back.
    const Bytes no_rate = BuildMidiTrackChunkData({{0x90, 1, 1, 22050}}, 90.0, 0.0, 480);
    EXPECT_EQ(no_rate,
              Concat({{0x00, 0xFF, 0x51, 0x03, 0x0A, 0x2C, 0x2B}, {0x83, 0x60, 0x90, 1, 1}, kEndOfTrack}));
}

TEST(MidiFileWriterTest, AnEventListGoingBackInTimeWritesDeltaZero) {
    // BuildMidiTrackChunkData writes in the order given.
    const Bytes data =
        BuildMidiTrackChunkData({{0x90, 1, 1, 200}, {0x80, 1, 0, 100}, {0xB0, 1, 0, 150}}, 120.0, 960.0, 480);
    // One frame is one tick here. Tick 200 is written 0x81 0x48, and tick 100 lies behind it, so
    // its delta is 0. The last delta is 0x32 = 50, counted from tick 100 and not from 200: the
    // reference point follows each event, even backwards.
    EXPECT_EQ(Messages(data), (Bytes{0x81, 0x48, 0x90, 1, 1, 0x00, 0x80, 1, 0, 0x32, 0xB0, 1, 0}));
}

TEST(MidiFileWriterTest, FormatOneHasOneChunkPerListEachWithTheTempo) {
    // The middle track keeps no events and must still get its own chunk.
    std::vector<MidiFileTrack> tracks(3);
    // The note off is listed first, so the sorting is checked for each track of format 1 as well.
    tracks[0].events = {{0x80, 60, 0, 480}, {0x90, 60, 100, 0}};
    tracks[2].events = {{0xC0, 5, 0, 0}};
    const Bytes file = BuildMidiFileFormat1(tracks, 120.0, 960.0, 96);
    // The header says format 1, three tracks and 96 ticks per quarter. The chunk lengths are 7 + 8
    // + 4 = 19, 7 + 4 = 11 and 7 + 3 + 4 = 14; the program change has a single data byte.
    const Bytes expected = Concat({Text("MThd"),
                                   {0, 0, 0, 6, 0, 1, 0, 3, 0, 96},
                                   Text("MTrk"),
                                   {0, 0, 0, 19},
                                   kTempo120,
                                   {0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0},
                                   kEndOfTrack,  // 480 frames = 96 ticks
                                   Text("MTrk"),
                                   {0, 0, 0, 11},
                                   kTempo120,
                                   kEndOfTrack,
                                   Text("MTrk"),
                                   {0, 0, 0, 14},
                                   kTempo120,
                                   {0x00, 0xC0, 5},
                                   kEndOfTrack});
    EXPECT_EQ(file, expected);
}

TEST(MidiFileWriterTest, FormatOneWithoutTracksIsEmptyAndFormatZeroWithoutEventsIsTempoAndEnd) {
    // No tracks means no bytes at all, not a header with a track count of 0.
    EXPECT_TRUE(BuildMidiFileFormat1({}, 120.0, 44100.0, 480).empty());
    const Bytes file = BuildMidiFileFormat0({}, 120.0, 44100.0, 480);
    EXPECT_EQ(file, Concat({Text("MThd"),
                            {0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0},
                            Text("MTrk"),
                            {0, 0, 0, 11},
                            kTempo120,
                            kEndOfTrack}));
}

TEST(MidiFileWriterTest, WriteUint32BigEndianAppends) {
    // The byte already in the vector shows that the value goes after existing content, high byte
    // first.
    Bytes out{0xAA};
    WriteUint32BigEndian(out, 0x01020304u);
    EXPECT_EQ(out, (Bytes{0xAA, 1, 2, 3, 4}));
}

}  // namespace
