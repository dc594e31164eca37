// WAV writer: the exact bytes of the file, the 16-bit conversion and the refusals.
#include "media_files/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "media_files/test_audio_files.h"

namespace {

using media_test::ReadBytes;
using media_test::ScratchFolder;
using Bytes = std::vector<unsigned char>;

TEST(WavWriter, Mono16BitFileIsByteExact) {
    ScratchFolder dir;
    const std::string path = dir.file("mono16.wav");
    const float samples[] = {0.5f, -0.5f, 1.5f};
    // Starts false so that the writer itself has to report the success.
    bool ok = false;
    // The count of 3 is in samples over all channels, not in frames.
    ASSERT_TRUE(WriteWavFile(path.c_str(), 44100, samples, 3, 1, kWavSampleFormatPcm16, &ok));
    EXPECT_TRUE(ok);

    // Numbers are little-endian, unlike in the MIDI files. 0.5 * 32767 = 16383.5 rounds to 16384 =
    // 0x4000, stored low byte first, and 1.5 is held at 32767.
    const Bytes expected = {
        'R',  'I',  'F',  'F',  42,   0,    0,   0,    // 36 + 6 data bytes
        'W',  'A',  'V',  'E',  'f',  'm',  't', ' ',  //
        16,   0,    0,    0,                           // plain format block
        1,    0,                                       // PCM
        1,    0,                                       // channels
        0x44, 0xAC, 0,    0,                           // 44100
        0x88, 0x58, 0x01, 0,                           // 88200 bytes per second
        2,    0,                                       // block align
        16,   0,                                       // bits
        'd',  'a',  't',  'a',  6,    0,    0,   0,    //
        0x00, 0x40, 0x00, 0xC0, 0xFF, 0x7F,            // 16384, -16384, 32767
    };
    // Comparing the whole file also catches bytes missing or added at the end.
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST(WavWriter, StereoFloatFileIsByteExactAndKeepsSamplesUnchanged) {
    ScratchFolder dir;
    const std::string path = dir.file("stereo_float.wav");
    const float samples[] = {0.25f, -1.0f, 1.5f, -7.0f};
    // The result pointer is left out here; the return value alone reports success. Four samples in
    // two channels are two frames.
    ASSERT_TRUE(WriteWavFile(path.c_str(), 48000, samples, 4, 2, kWavSampleFormatFloat32));

    // The RIFF size is 36 + 16 data bytes = 52. A frame takes 2 channels * 4 bytes = 8, and 48000
    // * 8 gives the 384000 bytes per second.
    const Bytes expected = {
        'R',  'I',  'F',  'F',  52,  0,   0,   0,  //
        'W',  'A',  'V',  'E',  'f', 'm', 't', ' ',
        16,   0,    0,    0,                       // no extension size, no "fact" chunk for float
        3,    0,                                   // IEEE float
        2,    0,                                   //
        0x80, 0xBB, 0,    0,                       // 48000
        0x00, 0xDC, 0x05, 0,                       // 384000
        8,    0,    32,   0,                       //
        'd',  'a',  't',  'a',  16,  0,   0,   0,  //
        0,    0,    0x80, 0x3E,                    // 0.25
        0,    0,    0x80, 0xBF,                    // -1.0
        0,    0,    0xC0, 0x3F,                    // 1.5 (not clipped in float)
        0,    0,    0xE0, 0xC0,                    // -7.0
    };
    EXPECT_EQ(ReadBytes(path), expected);
}

TEST(WavWriter, Pcm16ConversionTable) {
    struct Case {
        float in;
        int16_t out;
    };
    // Values inside -1..1 are multiplied by 32767 and rounded to the nearest integer: -0.99999
    // gives -32766.67 and so -32767. From 1 upwards the result stays at 32767, and from -1
    // downwards it is -32768. Infinities follow the same limits, while NaN becomes 0.
    const Case cases[] = {
        {0.0f, 0},
        {0.5f, 16384},  // 16383.5 rounds away from zero
        {-0.5f, -16384},
        {1.0f, 32767},  //
        {1.5f, 32767},
        {-1.0f, -32768},  // the negative end is reached only at -1
        {-7.0f, -32768},
        {-0.99999f, -32767},  // scale is 32767, not 32768
        {0.99999f, 32767},
        {1.0f / 32767.0f, 1},  //
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WavPcm16FromFloat(c.in), c.out) << "input " << c.in;
    }

    // The same values through a file: the data block holds exactly the table's results.
    ScratchFolder dir;
    const std::string path = dir.file("table.wav");
    std::vector<float> in;
    for (const Case& c : cases) in.push_back(c.in);
    // Mono at 8000 Hz; the last argument is a format code other than the two named constants.
    ASSERT_TRUE(WriteWavFile(path.c_str(), 8000, in.data(), static_cast<uint32_t>(in.size()), 1, 2));
    const Bytes bytes = ReadBytes(path);
    // 44 header bytes (12 RIFF, 24 format block, 8 data tag and size) and two per sample. An
    // ASSERT, because the loop below indexes up to that size.
    ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
    EXPECT_EQ(bytes[20], 1) << "format code 2 writes PCM";
    for (size_t i = 0; i < in.size(); ++i) {
        // Joins low and high byte, then the cast to 16 bits brings back the sign: 0x00, 0xC0 is
        // 0xC000 = 49152 and becomes -16384.
        const int16_t v = static_cast<int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8));
        EXPECT_EQ(v, cases[i].out) << "sample " << i;
    }
}

TEST(WavWriter, LongPcmFileConvertsEverySample) {
    // More samples than one conversion block, so the blockwise conversion must line up.
    ScratchFolder dir;
    const std::string path = dir.file("long.wav");
    // 80002 samples, that is 40001 stereo frames.
    std::vector<float> in(40001 * 2);
    // A ramp from -1.0 to 1.0 in steps of 0.001 that starts again every 2001 samples, so both ends
    // of the range occur.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(static_cast<int>(i % 2001) - 1000) / 1000.0f;
    ASSERT_TRUE(WriteWavFile(path.c_str(), 44100, in.data(), static_cast<uint32_t>(in.size()), 2, 0));
    const Bytes bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * in.size());
    // Offset 40 is the size field of the data block. The top byte is cast first because an
    // unsigned char is promoted to int, where a shift by 24 could run into the sign bit.
    const uint32_t data_size =
        bytes[40] | bytes[41] << 8 | bytes[42] << 16 | static_cast<uint32_t>(bytes[43]) << 24;
    EXPECT_EQ(data_size, 2 * in.size());
    // The step is odd and shares no factor with 2001, so the samples checked alternate between the
    // channels and fall on different points of the ramp.
    for (size_t i = 0; i < in.size(); i += 997) {
        const int16_t v = static_cast<int16_t>(bytes[44 + 2 * i] | (bytes[45 + 2 * i] << 8));
        EXPECT_EQ(v, WavPcm16FromFloat(in[i])) << "sample " << i;
    }
}

TEST(WavWriter, RefusesBadArgumentsWithoutCreatingAFile) {
    ScratchFolder dir;
    const std::string path = dir.file("refused.wav");
    // Four real samples stand behind every count below, even those in the billions, so a writer
    // that read before checking would run past the array.
    const float s[4] = {};
    struct Case {
        const char* what;
        const char* path;
        int rate;
        const float* samples;
        uint32_t count;
        int channels;
        int format;
    };
    // Counts and rates are chosen so that one field breaks. 0x40000000 floats are exactly 2^32
    // bytes. 0x7ffffffe PCM samples are 4294967292 bytes, which still fits 32 bits, but the RIFF
    // size adds 36 and does not. 70000 samples in 70000 channels is a whole frame, yet the channel
    // count exceeds 65535. The last row needs 0x7fffffff * 8 * 4 bytes per second.
    const Case cases[] = {
        {"3 samples for 2 channels", path.c_str(), 44100, s, 3, 2, 0},
        {"null path", nullptr, 44100, s, 2, 1, 0},
        {"null samples", path.c_str(), 44100, nullptr, 2, 1, 0},
        {"rate 0", path.c_str(), 0, s, 2, 1, 0},
        {"negative rate", path.c_str(), -44100, s, 2, 1, 1},
        {"no samples", path.c_str(), 44100, s, 0, 1, 0},
        {"channels 0", path.c_str(), 44100, s, 2, 0, 0},
        {"negative channels", path.c_str(), 44100, s, 2, -2, 0},
        {"count above 2^31 - 1", path.c_str(), 44100, s, 0x80000000u, 1, 0},
        // Shapes whose header fields would overflow; refused before the samples are read.
        {"float data above 4 GiB", path.c_str(), 44100, s, 0x40000000u, 1, 1},
        {"pcm data above 4 GiB", path.c_str(), 44100, s, 0x7ffffffeu, 2, 0},
        {"channels beyond 16 bits", path.c_str(), 44100, s, 70000, 70000, 0},
        {"bytes per second beyond 32 bits", path.c_str(), 0x7fffffff, s, 8, 8, 1},
    };
    for (const Case& c : cases) {
        // Starts true so that each refusal has to clear it.
        bool ok = true;
        EXPECT_FALSE(WriteWavFile(c.path, c.rate, c.samples, c.count, c.channels, c.format, &ok)) << c.what;
        EXPECT_FALSE(ok) << c.what;
        // Checked after each case, so the message names the case that left a file behind.
        EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
    }
}

TEST(WavWriter, ReportsFailureWhenTheFileCannotBeWritten) {
    const float s[2] = {0.1f, 0.2f};
    ScratchFolder dir;
    bool ok = true;
    // The parent folders do not exist, and the writer must fail and not create them.
    EXPECT_FALSE(WriteWavFile(dir.file("missing/folder/x.wav").c_str(), 44100, s, 2, 1, 1, &ok));
    EXPECT_FALSE(ok);
    // A device that accepts the open but no data: the failure shows at the latest when closing.
    if (std::filesystem::exists("/dev/full")) {
        // Set again because the first failure has already cleared it.
        ok = true;
        EXPECT_FALSE(WriteWavFile("/dev/full", 44100, s, 2, 1, 0, &ok));
        EXPECT_FALSE(ok);
    }
}

// The file is replaced whole: a link planted under its name is replaced rather than written through,
// the new file is private, and a failed write leaves the old file as it was.
TEST(WavWriter, ReplacesTheFileWholeNeverThroughALink) {
    namespace fs = std::filesystem;
    const float s[2] = {0.1f, 0.2f};
    ScratchFolder dir;
    const fs::path target = dir.file("click.wav");
    const fs::path elsewhere = dir.file("elsewhere.txt");
    // The content of the link's target is the witness: had the writer followed the link, these
    // four bytes would be gone.
    media_test::WriteBytes(elsewhere.string(), {'k', 'e', 'e', 'p'});
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(WriteWavFile(target.c_str(), 44100, s, 2, 1, kWavSampleFormatFloat32));
    // symlink_status looks at the entry itself. With status the check would pass even if the link
    // were still there, since its target is a regular file too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    // The 44-byte header and two 4-byte floats.
    EXPECT_EQ(fs::file_size(target), 44u + 8u);
    // Exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(media_test::ReadBytes(elsewhere.string()), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

}  // namespace
