// The master recorder: every queued block reaches a finalised float WAV, the engine's rate wins, pause
// drops nothing it counts, a writer that cannot start closes its file and says so, and only program-made
// paths are accepted.
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "audio_engine_fixture.h"
#include "media_files/audio_file_loader.h"

namespace fs = std::filesystem;

namespace {

// Block `b` holds frames whose left sample is its global index / 2^20 and whose right is the negative.
std::vector<float> RampBlock(int b, int frames = kTestBlock) {
    std::vector<float> block(2 * static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        const float v = static_cast<float>(b * frames + i) / 1048576.0f;
        block[2 * static_cast<size_t>(i)] = v;
        block[2 * static_cast<size_t>(i) + 1] = -v;
    }
    return block;
}

struct WavRead {
    std::vector<float> samples;
    int frames = 0, channels = 0, rate = 0;
};

WavRead Read(const fs::path& p) {
    WavRead r;
    r.samples = LoadAudioFile(p.string(), r.frames, r.channels, r.rate);
    return r;
}

std::thread RefuseToStart(Master&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace

TEST(MasterRecorderConcurrency, ABurstFollowedByStopLeavesEveryFrameInAFinalisedFile) {
    TestSession s;
    const fs::path file = s.app_data.base() / "not" / "yet" / "there" / "Master_260101_120000.wav";
    // The device rate is 44100: a request for 48000 is overridden.
    ASSERT_TRUE(s.master().start_recording(file.string(), 48000));
    EXPECT_TRUE(s.master().is_recording());
    EXPECT_EQ(s.master().recording_sample_rate(), 44100);
    EXPECT_EQ(s.master().record_block_frames(), kTestBlock);

    const int blocks = 300;
    for (int b = 0; b < blocks; ++b) s.master().pushRecordBlock(RampBlock(b).data(), kTestBlock);
    s.master().stop_recording();
    EXPECT_FALSE(s.master().is_recording());
    EXPECT_EQ(s.master().record_dropped(), 0);

    const WavRead r = Read(file);
    ASSERT_EQ(r.channels, 2);
    EXPECT_EQ(r.rate, 44100);
    ASSERT_EQ(r.frames, blocks * kTestBlock);
    for (int b = 0; b < blocks; b += 37) {
        const std::vector<float> expected = RampBlock(b);
        for (size_t k = 0; k < expected.size(); k += 51) {
            ASSERT_EQ(r.samples[static_cast<size_t>(b) * 2 * kTestBlock + k], expected[k]) << b << " " << k;
        }
    }
    EXPECT_EQ(fs::file_size(file), 44u + 8u * blocks * kTestBlock);
}

TEST(MasterRecorder, PausedBlocksAreIgnoredAndResumingContinuesTheFile) {
    TestSession s;
    const fs::path file = s.app_data.base() / "Master_paused.wav";
    EXPECT_FALSE(s.master().set_recording_paused(true));  // not recording
    ASSERT_TRUE(s.master().start_recording(file.string(), 0));
    s.master().pushRecordBlock(RampBlock(0).data(), kTestBlock);
    ASSERT_TRUE(s.master().set_recording_paused(true));
    EXPECT_FALSE(s.master().set_recording_paused(true));  // already paused: no change to report
    for (int b = 0; b < 10; ++b) s.master().pushRecordBlock(RampBlock(1).data(), kTestBlock);
    EXPECT_EQ(s.master().record_dropped(), 0);
    ASSERT_TRUE(s.master().set_recording_paused(false));
    s.master().pushRecordBlock(RampBlock(2).data(), kTestBlock);
    // A block larger than a pool block is dropped and counted.
    s.master().pushRecordBlock(RampBlock(3, 2 * kTestBlock).data(), 2 * kTestBlock);
    EXPECT_EQ(s.master().record_dropped(), 1);
    s.master().stop_recording();

    const WavRead r = Read(file);
    ASSERT_EQ(r.frames, 2 * kTestBlock);
    EXPECT_EQ(r.samples[2 * kTestBlock], RampBlock(2)[0]);
}

TEST(MasterRecorder, AWriterThatCannotStartClosesTheFileAndReportsFailure) {
    TestSession s;
    const fs::path file = s.app_data.base() / "Master_nowriter.wav";
    s.master().record_writer_starter = &RefuseToStart;
    EXPECT_FALSE(s.master().start_recording(file.string(), 44100));
    EXPECT_FALSE(s.master().is_recording());
    s.master().pushRecordBlock(RampBlock(0).data(), kTestBlock);  // nothing is queued any more
    EXPECT_EQ(s.master().record_dropped(), 0);
    // The file is closed as a valid empty recording, not left open with a placeholder header.
    EXPECT_EQ(fs::file_size(file), 44u);
    std::ifstream in(file, std::ios::binary);
    std::string header(44, '\0');
    in.read(header.data(), 44);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(header.substr(36, 4), "data");

    // A later start with a working writer succeeds.
    s.master().record_writer_starter = Master(nullptr).record_writer_starter;
    EXPECT_TRUE(s.master().start_recording(file.string(), 44100));
    s.master().stop_recording();
}

TEST(MasterRecorder, OnlyPathsTheProgramNamedAreAccepted) {
    TestSession s;
    const fs::path base = s.app_data.base();
    struct Case {
        std::string path;
        bool accepted;
    };
    const Case cases[] = {
        {"", false},
        {"relative/Master_1.wav", false},
        {(base / ".." / "Master_1.wav").string(), false},
        {(base / "Master\n1.wav").string(), false},
        {(base / "Master_1.txt").string(), false},
        {(base / "a" / "..." / "Master_1.wav").string(), true},
        {MakeMasterRecordingPath(base, "../../etc/passwd").string(), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s.master().start_recording(c.path, 44100), c.accepted) << c.path;
        s.master().stop_recording();
    }
    EXPECT_TRUE(fs::exists(base / "_.._etc_passwd.wav"));
    // Recordings are private, like every file the program writes.
    EXPECT_EQ(fs::status(base / "_.._etc_passwd.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MasterRecorder, RecordingNamesCannotLeaveTheirFolder) {
    struct Case {
        const char* name;
        const char* safe;
    };
    const Case cases[] = {{"Master_260101_120000.wav", "Master_260101_120000.wav"},
                          {"take.WAV", "take.WAV"},
                          {"../../etc/passwd", "_.._etc_passwd.wav"},
                          {"a:b\\c", "a_b_c.wav"},
                          {"  .hidden", "hidden.wav"},
                          {"", "Master.wav"},
                          {"..", "Master.wav"}};
    for (const Case& c : cases) EXPECT_EQ(SanitizeMasterRecordingName(c.name), c.safe) << c.name;
    const std::string longest = SanitizeMasterRecordingName(std::string(500, 'x'));
    EXPECT_EQ(longest.size(), 200u);
    EXPECT_EQ(longest.substr(196), ".wav");
    EXPECT_EQ(MakeMasterRecordingPath("/music/Recordings", "../x"), fs::path("/music/Recordings/_x.wav"));
}
