#include "media_files/midi_file_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Be32(Bytes& b, uint32_t v) {
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes Header(uint16_t format, uint16_t tracks, uint16_t division) {
    Bytes b{'M', 'T', 'h', 'd'};
    Be32(b, 6);
    for (uint16_t v : {format, tracks, division}) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    return b;
}

void Track(Bytes& file, const Bytes& body) {
    file.insert(file.end(), {'M', 'T', 'r', 'k'});
    Be32(file, static_cast<uint32_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
}

Bytes File(uint16_t format, uint16_t division, std::initializer_list<Bytes> tracks) {
    Bytes file = Header(format, static_cast<uint16_t>(tracks.size()), division);
    for (const Bytes& t : tracks) Track(file, t);
    return file;
}

const Bytes kEnd{0x00, 0xFF, 0x2F, 0x00};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool Parse(const Bytes& bytes, DecodedMidiFile& out, std::string& error, double rate = 44100.0) {
    return ParseMidiFileBytes(bytes.data(), bytes.size(), rate, out, error);
}

}  // namespace

TEST(MidiFileReaderTest, PlacesMessagesInSamplesThroughTheTempoMap) {
    // 120 BPM at 480 ticks per quarter: tick 480 is half a second.
    const Bytes file = File(0, 480,
                            {Join({{0x00, 0x90, 60, 100},         // note on at 0
                                   {0x83, 0x60, 0x90, 60, 0x00},  // velocity 0 at tick 480: a note-off
                                   {0x00, 0xFF, 0x2F, 0x00}})});
    DecodedMidiFile out;
    std::string error;
    ASSERT_TRUE(Parse(file, out, error)) << error;
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[0], (MidiEvent{0x90, 60, 100, 0}));
    EXPECT_EQ(out.lengthSamples, 22050u);
    // The note-off sits at the clip's last frame: nothing lies at or beyond the length.
    EXPECT_EQ(out.events[1], (MidiEvent{0x80, 60, 0, 22049}));
    EXPECT_DOUBLE_EQ(out.lengthBeats, 1.0);
    EXPECT_DOUBLE_EQ(out.sourceBpm, 120.0);
}

TEST(MidiFileReaderTest, MergesFormatOneTracksAndFollowsTempoChangesOfAnyTrack) {
    // Track 1 holds the tempo: 60 BPM from tick 0, 120 BPM from tick 96 (one quarter at ppq 96).
    const Bytes tempo =
        Join({{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}, {0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, kEnd});
    // Track 2: notes on channel 2 at ticks 0, 96 and 192, with running status.
    const Bytes notes = Join({{0x00, 0x91, 40, 90}, {0x60, 41, 90}, {0x60, 42, 90}, {0x00, 0xC1, 7}, kEnd});
    DecodedMidiFile out;
    std::string error;
    ASSERT_TRUE(Parse(File(1, 96, {tempo, notes}), out, error, 1000.0)) << error;
    ASSERT_EQ(out.events.size(), 4u);
    EXPECT_EQ(out.events[0].sampleOffset, 0u);
    EXPECT_EQ(out.events[1].sampleOffset, 1000u);  // one quarter at 60 BPM
    EXPECT_EQ(out.events[2].sampleOffset, 1499u);  // half a second later, at the last frame
    EXPECT_EQ(out.events[3].sampleOffset, 1499u);
    // At one frame note-ons come before program changes.
    EXPECT_EQ(out.events[2].status, 0x91);
    EXPECT_EQ(out.events[3].status, 0xC1);
    EXPECT_EQ(out.lengthSamples, 1500u);
    EXPECT_DOUBLE_EQ(out.lengthBeats, 2.0);
    EXPECT_DOUBLE_EQ(out.sourceBpm, 80.0);  // two quarters in 1.5 s
}

TEST(MidiFileReaderTest, EdgeFilesReadAsDefined) {
    DecodedMidiFile out;
    std::string error;

    // Division 0: every position 0, one frame long, tempo from tick 0.
    ASSERT_TRUE(
        Parse(File(0, 0, {Join({{0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}, {0x10, 0x90, 1, 1}, kEnd})}), out,
              error))
        << error;
    EXPECT_EQ(out.lengthSamples, 1u);
    EXPECT_EQ(out.events.at(0).sampleOffset, 0u);
    EXPECT_DOUBLE_EQ(out.lengthBeats, 0.0);
    EXPECT_DOUBLE_EQ(out.sourceBpm, 60.0);

    // Meta events only: a length and no messages.
    ASSERT_TRUE(Parse(File(0, 480, {{0x83, 0x60, 0xFF, 0x2F, 0x00}}), out, error)) << error;
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(out.lengthSamples, 22050u);

    // A format-0 file announcing two tracks has both read; a rate of 0 reads as 44100.
    ASSERT_TRUE(Parse(File(0, 480, {{0x00, 0x90, 1, 1}, {0x00, 0x90, 2, 1}}), out, error, 0.0)) << error;
    EXPECT_EQ(out.events.size(), 2u);

    // A tempo event whose length is not 3 is skipped.
    ASSERT_TRUE(Parse(File(0, 480, {Join({{0x00, 0xFF, 0x51, 0x02, 0x01, 0x02}, {0x83, 0x60, 0x90, 1, 1}})}),
                      out, error))
        << error;
    EXPECT_EQ(out.lengthSamples, 22050u);

    // A position past the 32-bit range saturates instead of wrapping: 0x0FFFFFFF ticks of a quarter
    // at 16.7 s per quarter (ppq 1) reach far beyond 2^32 frames.
    const Bytes slow = Join({{0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF},
                             {0x00, 0x90, 1, 1},
                             {0xFF, 0xFF, 0xFF, 0x7F, 0x80, 1, 0}});
    ASSERT_TRUE(Parse(File(0, 1, {slow}), out, error)) << error;
    EXPECT_EQ(out.lengthSamples, 4294967295u);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(out.events[1].sampleOffset, 4294967294u);
}

TEST(MidiFileReaderTest, RefusesBrokenFilesWithTheirTextAndKeepsNothing) {
    const Bytes ok = File(0, 480, {kEnd});
    auto with = [&ok](size_t at, uint8_t value) {
        Bytes b = ok;
        b[at] = value;
        return b;
    };
    Bytes long_header = ok;
    long_header[7] = 200;
    Bytes huge_chunk = ok;
    for (size_t i = 18; i < 22; ++i) huge_chunk[i] = 0xFF;  // 4 GiB: past the end in 64 bits too
    const struct {
        Bytes bytes;
        const char* error;
    } cases[] = {
        {{'M', 'T', 'h', 'd', 0, 0}, "file too small"},
        {with(0, 'X'), "missing MThd header"},
        {with(7, 5), "invalid MIDI header length"},
        {long_header, "invalid MIDI header length"},
        {with(12, 0x80), "SMPTE MIDI timing is not supported"},
        {with(11, 0), "MIDI file has no tracks"},
        {with(9, 2), "unsupported MIDI format"},
        {with(11, 2), "unexpected EOF before MTrk"},
        {with(15, 'x'), "missing MTrk header"},
        {huge_chunk, "track chunk exceeds file size"},
        {File(0, 480, {{0x80, 0x80, 0x80, 0x80, 0x00}}), "invalid delta-time VLQ"},
        {File(0, 480, {{0x81}}), "invalid delta-time VLQ"},
        {File(0, 480, {{0x00}}), "unexpected EOF after delta-time"},
        {File(0, 480, {{0x00, 0x40, 0x40}}), "running status without previous status"},
        // Meta and system-exclusive events cancel running status.
        {File(0, 480, {{0x00, 0x90, 1, 1, 0x00, 0xFF, 0x01, 0x00, 0x00, 2, 1}}),
         "running status without previous status"},
        {File(0, 480, {{0x00, 0xFF}}), "invalid meta event"},
        {File(0, 480, {{0x00, 0xFF, 0x01, 0x05, 'a'}}), "invalid meta event length"},
        {File(0, 480, {{0x00, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x00}}), "invalid meta event length"},
        {File(0, 480, {{0x00, 0xF0, 0x04, 0x01}}), "invalid sysex event length"},
        {File(0, 480, {{0x00, 0xF0}}), "invalid sysex event length"},
        {File(0, 480, {{0x00, 0x90, 0x40}}), "unexpected EOF in MIDI channel event"},
        {File(0, 480, {{0x00, 0xC0}}), "unexpected EOF in MIDI channel event"},
    };
    for (const auto& c : cases) {
        DecodedMidiFile out;
        out.events.push_back({});
        out.lengthSamples = 9;
        std::string error;
        EXPECT_FALSE(Parse(c.bytes, out, error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(out.lengthSamples, 0u);
        EXPECT_DOUBLE_EQ(out.sourceBpm, 120.0);
    }
}

TEST(MidiFileReaderTest, ReadsAFileFromDiskAndRefusesOneThatCannotBeOpened) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("qv_midi_reader_" + std::to_string(::getpid()) + ".mid");
    const Bytes file = File(0, 480, {Join({{0x00, 0x90, 60, 100}, {0x83, 0x60, 0x80, 60, 0}})});
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    DecodedMidiFile out;
    std::string error;
    EXPECT_TRUE(ReadMidiFile(path.string(), 44100.0, out, error)) << error;
    EXPECT_EQ(out.events.size(), 2u);
    std::filesystem::remove(path);
    EXPECT_FALSE(ReadMidiFile(path.string(), 44100.0, out, error));
    EXPECT_EQ(error, "could not open file");
    EXPECT_TRUE(out.events.empty());
}
