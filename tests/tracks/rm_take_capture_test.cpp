// Record/monitor takes: the capture blocks filled by the track's block, the take writer, the take file
// and its place, and the clip a finished take becomes.
#include "tracks/rm_take_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/audio_clip.h"
#include "tracks/track.h"

namespace {

// The samples are interleaved, left before right in a stereo file. The other fields mean something
// only when valid is true.
struct WavContents {
    bool valid = false;
    uint16_t format = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<float> samples;
};

uint32_t U32(const unsigned char* p) {
    // Little-endian. The top byte is widened to unsigned before the shift, since a value of 128 or
    // more shifted by 24 does not fit in a signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Accepts only a plain 44-byte header with the data chunk at byte 36, and both size fields must
// match the real file length. A take of 40000 stereo frames has 320000 data bytes, a file of
// 320044 and a RIFF size of 320036. A missing file, a truncated one or one whose sizes were not
// filled in comes back with valid false.
WavContents ReadWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WavContents w;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return w;
    if (U32(bytes.data() + 4) != bytes.size() - 8 || std::memcmp(bytes.data() + 36, "data", 4) != 0) return w;
    const uint32_t data = U32(bytes.data() + 40);
    if (data != bytes.size() - 44) return w;
    w.format = U16(bytes.data() + 20);
    w.channels = U16(bytes.data() + 22);
    w.rate = U32(bytes.data() + 24);
    w.bits = U16(bytes.data() + 34);
    w.samples.resize(data / 4);
    std::memcpy(w.samples.data(), bytes.data() + 44, data);
    w.valid = true;
    return w;
}

// A record/monitor track with stereo buffers of `block` frames on a device with `inputs` inputs.
class RmTrackTest : public ::testing::Test {
protected:
    // Replaces both device and track and restarts the input count, so a test may call it again and
    // begin with frame value 1 and fresh capture state. The buffers must hold a whole block, as
    // Block() processes that many frames at once.
    void Build(int block, int inputs, int id = 3) {
        config = std::make_unique<ScriptedInputConfig>(44100.0, block, inputs);
        track = std::make_unique<Track>(id, 1, 0);
        track->set_content_type(kTrackRecordMonitor);
        track->audio_config = config.get();
        track->monitor_style = 0;
        track->input_buffer.assign(2, std::vector<float>(static_cast<size_t>(block), 0.0f));
        track->output_buffer.assign(2, std::vector<float>(static_cast<size_t>(block), 0.0f));
        track->process_buffer.assign(2, std::vector<float>(static_cast<size_t>(block), 0.0f));
        track->input_channels = {0, 1};
        frames = block;
        next = 0;
    }

    // One block whose device input c holds (frame index + 1) x (c == 0 ? 1 : -1).
    void Block() {
        // Each frame carries its own number, so a lost, repeated or misplaced frame is visible in
        // the result, and the sign tells channel 0 from the others. Whole numbers stay exact in
        // float up to 2^24, far above what these tests reach.
        for (int c = 0; c < config->count(); ++c) {
            for (int i = 0; i < frames; ++i)
                config->channel(c)[i] = static_cast<float>(next + i + 1) * (c == 0 ? 1.f : -1.f);
        }
        track->process_rm_block_(static_cast<uint64_t>(frames), false, config->inputs(), config->count());
        next += frames;
    }

    // Members are destroyed in reverse order: the track goes before the device it points to, and
    // the folder holding the take files goes last.
    PrivateUserFolder folder;
    std::unique_ptr<ScriptedInputConfig> config;
    std::unique_ptr<Track> track;
    int frames = 0;
    int64_t next = 0;
};

// Expects left i + 1 and right -(i + 1) at frame i, the input of Block() from the first call on.
// It stops at the first wrong frame, but a fatal failure here leaves only this helper, not the
// calling test.
void ExpectRamp(const std::vector<float>& interleaved, size_t frame_count) {
    ASSERT_EQ(interleaved.size(), 2 * frame_count);
    for (size_t i = 0; i < frame_count; ++i) {
        if (interleaved[2 * i] != static_cast<float>(i + 1) ||
            interleaved[2 * i + 1] != -static_cast<float>(i + 1)) {
            FAIL() << "frame " << i << " holds " << interleaved[2 * i] << ", " << interleaved[2 * i + 1];
        }
    }
}

}  // namespace

TEST_F(RmTrackTest, ATakeOf40000FramesArrivesWholeAndBecomesANamedClip) {
    // Blocks of 250 frames do not divide a capture block of 32768: 131 of them make 32750, so the
    // next one is split into 18 and 232 frames. The take then ends with a partly filled block that
    // has to be written too.
    Build(250, 2);
    Song song{ProcessSessionEngine()};
    track->song = &song;
    track->start_rm_take();
    ASSERT_TRUE(track->rm_capturing);
    // Copied now because end_rm_take empties rm_take_file, and the file is read after that.
    const std::string path = track->rm_take_file;
    EXPECT_EQ(std::filesystem::path(path).parent_path().filename(), "RmTakes");
    {
        // Opened once the take is running, so the allocations made while starting it are not
        // counted; 160 blocks of 250 frames make the 40000.
        AllocationScope scope;
        for (int b = 0; b < 160; ++b) Block();
        EXPECT_EQ(scope.count(), 0u) << "the capture allocated on the core thread";
    }
    track->end_rm_take();

    EXPECT_FALSE(track->rm_capturing);
    EXPECT_TRUE(track->rm_take_file.empty());
    EXPECT_EQ(track->rm_capture_written_frames.load(), 40000u);
    EXPECT_EQ(track->rm_capture_dropped_frames.load(), 0);
    EXPECT_EQ(track->rm_capture_issue_mask.load(), 0);
    // Read only after end_rm_take, when the last frames are written and the header sizes are
    // final.
    const WavContents wav = ReadWav(path);
    ASSERT_TRUE(wav.valid);
    // Format 3 is IEEE float in the WAV header, which is why ReadWav can copy the data straight
    // into floats.
    EXPECT_EQ(wav.format, 3);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.rate, 44100u);
    EXPECT_EQ(wav.bits, 32);
    ExpectRamp(wav.samples, 40000);

    ASSERT_EQ(track->rm_take_clip_ids.size(), 1u);
    AudioClip* clip = nullptr;
    for (AudioClip* c : song.audio_clip_pool) {
        // The pool may hold empty entries, so each pointer is checked before its id is compared.
        if (c != nullptr && c->id == track->rm_take_clip_ids[0]) clip = c;
    }
    ASSERT_NE(clip, nullptr);
    // The name is built from the track id, 3 by default in Build, and the take counter, which is 1
    // after the first take.
    EXPECT_EQ(clip->name, "RM_Take_T3_1");
    EXPECT_EQ(track->rm_take_counter, 1);
    // The song is local and is destroyed before the fixture's track, so the track must not keep
    // pointing at it.
    track->song = nullptr;
}

TEST_F(RmTrackTest, AStalledWriterIsReportedAndLosesNoFrameItAccepted) {
    Build(4096, 2);
    // Capture is prepared and switched on by hand, because start_rm_take would also start the
    // writer that this test needs to be absent.
    ASSERT_TRUE(track->prepare_rm_capture(48000));
    track->rm_capturing = true;
    // No writer drains the filled queue: sixteen blocks fill up, the next frames find no block.
    const int accepted_blocks = kRmCaptureBlockCount * kRmCaptureBlockFrames / 4096;
    for (int b = 0; b < accepted_blocks + 2; ++b) Block();
    // The mask is a set of bits: 1 reports frames dropped for want of a free block, 2 a writer
    // that could not open its file. The two calls beyond the capacity lose 2 x 4096 = 8192 frames,
    // and a current block of -1 means none is held.
    EXPECT_EQ(track->rm_capture_issue_mask.load(), 1);
    EXPECT_EQ(track->rm_capture_dropped_frames.load(), 2 * 4096);
    EXPECT_EQ(track->rm_current_block.load(), -1);

    // The writer comes back: every accepted frame reaches the file, in order, none overwritten.
    const std::string path = (folder.root() / "stalled.wav").string();
    track->rm_take_file = path;
    ASSERT_TRUE(track->start_rm_capture_writer_nonrt(path, 48000));
    // Capture is switched off before the flush, so no new frames can enter. No block is partly
    // filled at this point, and the flush still has to report success.
    track->rm_capturing = false;
    EXPECT_TRUE(track->flush_rm_capture_block());
    track->stop_rm_capture_writer(false);
    const WavContents wav = ReadWav(path);
    ASSERT_TRUE(wav.valid);
    // The rate comes from the argument given to the writer; the device itself runs at 44100.
    EXPECT_EQ(wav.rate, 48000u);
    const size_t accepted = static_cast<size_t>(kRmCaptureBlockCount) * kRmCaptureBlockFrames;
    EXPECT_EQ(track->rm_capture_written_frames.load(), accepted);
    // An unbroken ramp from 1 shows that the dropped frames are the newest ones and that no
    // waiting block was reused.
    ExpectRamp(wav.samples, accepted);
}

TEST_F(RmTrackTest, ABlockFilledMidwayContinuesInTheNextFreeBlock) {
    Build(3000, 2);
    ASSERT_TRUE(track->prepare_rm_capture(44100));
    track->rm_capturing = true;
    // Ten calls give 30000 frames; the eleventh puts 2768 into the first block, which reaches
    // 32768, and its other 232 into the next.
    for (int b = 0; b < 11; ++b) Block();  // 33000 frames: one full block and 232 frames in the next
    EXPECT_EQ(track->rm_current_block_frames.load(), 33000 - kRmCaptureBlockFrames);
    uint64_t payload = 0;
    ASSERT_TRUE(track->rm_filled_blocks->try_pop(payload));
    // A queue entry packs two numbers: the frame count in the upper 32 bits and the block index in
    // the lower 32.
    EXPECT_EQ(payload >> 32, static_cast<uint64_t>(kRmCaptureBlockFrames));
    // The queued block belongs to the writer until it is drained, so capture must have moved on to
    // a different one.
    EXPECT_NE(static_cast<int>(payload & 0xFFFFFFFFu), track->rm_current_block.load());
}

TEST_F(RmTrackTest, InputSidesFollowTheInputList) {
    struct Case {
        const char* what;
        int inputs;
        std::vector<int> list;
        float left_sign;
        float right_sign;
    };
    // Device channel 0 carries +x, every other channel -x.
    const Case cases[] = {
        {"one-input device, empty list: its input on both sides", 1, {}, 1.f, 1.f},
        {"two inputs, empty list: channels 0 and 1", 2, {}, 1.f, -1.f},
        {"one entry feeds both sides", 2, {1}, -1.f, -1.f},
        {"an entry outside the device takes the other side", 2, {0, 7}, 1.f, 1.f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new track for each case restarts the input at 1, so frame 0 holds 1 and frame 5 holds
        // 6 below, and only the sign shows which channel was taken.
        Build(64, c.inputs);
        track->input_channels = c.list;
        ASSERT_TRUE(track->prepare_rm_capture(44100));
        track->rm_capturing = true;
        Block();
        // 64 frames leave the block partly filled and still current, so rm_current_block is a
        // usable index in the next statement.
        ASSERT_EQ(track->rm_current_block_frames.load(), 64);
        const std::vector<float>& block =
            track->rm_capture_blocks[static_cast<size_t>(track->rm_current_block.load())];
        EXPECT_EQ(block[0], c.left_sign * 1.f);
        EXPECT_EQ(block[1], c.right_sign * 1.f);
        // The same side selection must reach the monitor output, here at unity gain.
        EXPECT_EQ(track->output_buffer[0][5], c.left_sign * 6.f);
        EXPECT_EQ(track->output_buffer[1][5], c.right_sign * 6.f);
    }
}

TEST_F(RmTrackTest, MonitorStyleTwoCapturesButOutputsSilenceAndGainChangesRamp) {
    Build(4, 1);
    track->monitor_style = 2;
    ASSERT_TRUE(track->prepare_rm_capture(44100));
    track->rm_capturing = true;
    Block();
    EXPECT_EQ(track->rm_current_block_frames.load(), 4);
    // The block holds 1 to 4, so its peak is 4 even though this monitor style mutes the output.
    EXPECT_EQ(track->meters[2], 4.0f);  // the peak is taken before any gain
    // The first block ramps the volume from 1 to 0; the next one is silent.
    Block();
    for (float v : track->output_buffer[0]) EXPECT_EQ(v, 0.0f);

    Build(4, 1);
    track->monitor_style = 0;
    // Moves the input on, so the ramp below works on 5 to 8. The gain falls by a quarter per
    // frame, and the last frame is 8 x 0.25 = 2, not yet silent.
    Block();
    track->gain = 0.0f;
    Block();  // inputs 5..8, gain 1 -> 0 over four frames: 1, 0.75, 0.5, 0.25
    EXPECT_FLOAT_EQ(track->output_buffer[0][0], 5.0f);
    EXPECT_FLOAT_EQ(track->output_buffer[0][1], 6.0f * 0.75f);
    EXPECT_FLOAT_EQ(track->output_buffer[0][3], 8.0f * 0.25f);
}

TEST_F(RmTrackTest, AnEmptyTakeLeavesNoFileAndNoClip) {
    Build(64, 2);
    Song song{ProcessSessionEngine()};
    track->song = &song;
    track->start_rm_take();
    ASSERT_TRUE(track->rm_capturing);
    const std::string path = track->rm_take_file;
    // The file is created when the take starts, so ending a take without frames has to delete it
    // again.
    ASSERT_TRUE(std::filesystem::exists(path));
    track->end_rm_take();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(track->rm_take_clip_ids.empty());
    track->song = nullptr;
}

TEST_F(RmTrackTest, TakePathIsPrivateAndNamedAfterTheTrack) {
    Build(64, 2, 3);
    const std::filesystem::path path = track->rm_take_path();
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("rm_track_3_", 0), 0u) << name;
    EXPECT_EQ(path.extension(), ".wav");
    EXPECT_EQ(path.parent_path(), folder.root() / "Quillvar" / "RmTakes");
    struct stat st {};
    // rm_take_path must have created the folder by now. The mask strips the file type bits from
    // st_mode and leaves the permissions, which give access to the owner alone.
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RmTakeFileName(12, 1700000000123), "rm_track_12_1700000000123.wav");
}

TEST_F(RmTrackTest, TheWriterNeverOpensAnExistingFileOrALink) {
    Build(64, 2);
    const std::filesystem::path existing = folder.root() / "existing.wav";
    { std::ofstream(existing) << "keep me"; }
    const std::filesystem::path link = folder.root() / "link.wav";
    // The link's target does not exist. An ordinary open for writing would follow the link and
    // create it, which the last check rules out.
    std::filesystem::create_symlink(folder.root() / "target.wav", link);
    for (const std::filesystem::path& path : {existing, link}) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(track->prepare_rm_capture(44100));
        EXPECT_FALSE(track->start_rm_capture_writer_nonrt(path.string(), 44100));
        // Only bit 2 is tested, so other issue bits do not affect the result.
        EXPECT_EQ(track->rm_capture_issue_mask.load() & 2, 2);
        EXPECT_TRUE(track->rm_writer_failed.load());
    }
    std::ifstream in(existing);
    std::string text;
    std::getline(in, text);
    // The old text must survive unchanged: a refused open may neither truncate nor overwrite the
    // file.
    EXPECT_EQ(text, "keep me");
    EXPECT_FALSE(std::filesystem::exists(folder.root() / "target.wav"));
}
