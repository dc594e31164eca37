/*
 * Runs the window recorder against a scripted window and a scratch folder, and judges it by its
 * status, its files and the slots of its audio ring. Job tests start a recording, wait for the
 * running state, push blocks, then end the job and read the final status. Ring tests start no job:
 * they set the sample rate and open the gate by hand, so nothing reads the ring and slot numbers
 * stay exact. A start is refused while a job is busy, so a test with several jobs waits for each
 * to end first. The remaining tests call the plain functions for settings, output size, frame
 * pacing and scaling directly.
 */
#include "video/video_capture_recorder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <thread>

#include "foundation/preferences_snapshot.h"
#include "video/capture_worker.h"
#include "video_test_support.h"

namespace fs = std::filesystem;

namespace {

// The test framework builds a new fixture for every test, so counters and ring positions start
// afresh. Members are destroyed in reverse order, which means the recorder goes before the folder
// its files were written to.
struct RecorderFixture : ::testing::Test {
    // Points the output at the scratch folder and leaves every other setting but the audio switch
    // at its default.
    VideoCaptureSettings Settings(bool audio = true) {
        VideoCaptureSettings s;
        s.directory = folder.path.string();
        s.audioEnabled = audio;
        return s;
    }
    // This also runs after a failed ASSERT has left a test early, so the recorder gets its
    // shutdown while the folder and the window still exist.
    void TearDown() override { recorder.shutdown(); }

    ScratchFolder folder;
    VideoCaptureRecorder recorder;
    // Shared, because the recorder is handed the same pointer: a test changes the window's
    // switches through its own copy while a job is using it.
    std::shared_ptr<ScriptedWindow> window = std::make_shared<ScriptedWindow>(320, 240);
};

// Looks at the folder itself, not at folders below it, and throws if the folder is missing. The
// order of the entries is unspecified, so callers compare just the count.
std::vector<fs::path> Mp4Files(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().extension() == ".mp4") out.push_back(e.path());
    }
    return out;
}

}  // namespace

// The refused rows come first and share one message, so `what` is what tells them apart in a
// failure. The rows that start also show that an earlier refusal does not block the next start.
TEST_F(RecorderFixture, StartChecksWindowAndRateBeforeAnythingElse) {
    struct Case {
        bool window;
        bool live;
        int32_t rate;
        bool audio;
        bool started;
        const char* what;
    } cases[] = {
        {false, true, 48000, true, false, "no window"},
        {true, false, 48000, true, false, "a window that is gone"},
        {true, true, 96000, true, false, "96 kHz with audio"},
        {true, true, 22050, true, false, "22.05 kHz with audio"},
        {true, true, 96000, false, true, "96 kHz without audio is fine"},
        {true, true, 44100, true, true, "44.1 kHz"},
    };
    for (const Case& c : cases) {
        window->live = c.live;
        const bool started = recorder.startRecording(c.window ? window : nullptr, c.rate, Settings(c.audio));
        EXPECT_EQ(started, c.started) << c.what;
        if (!started) {
            const VideoCaptureStatus st = recorder.getStatus();
            EXPECT_EQ(st.state, kVideoCaptureFailed) << c.what;
            EXPECT_EQ(st.message, kVideoStartRefusal) << c.what;
        } else {
            recorder.stop();
            // The next row starts on the same recorder, which would refuse it while this job was
            // still busy.
            ASSERT_TRUE(WaitForJobEnd(recorder)) << c.what;
        }
    }
}

TEST_F(RecorderFixture, ASecondStartWhileBusyChangesNothing) {
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    // Waiting for the running state first keeps the start's own status changes from falling
    // between the two snapshots compared below.
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    const VideoCaptureStatus before = recorder.getStatus();
    EXPECT_FALSE(recorder.startRecording(window, 48000, Settings()));
    EXPECT_FALSE(recorder.startLive(window, 48000, Settings(), "rtmps://a.example.test/live2", "key"));
    const VideoCaptureStatus after = recorder.getStatus();
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.outputPath, before.outputPath);
    // A live start refused because a job is busy must leave the running job's status alone, unlike
    // one refused on an idle recorder, which is reported as live.
    EXPECT_FALSE(after.live);
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
}

// Values that are not accepted are replaced, not refused: 25 fps becomes 30, 10 Mbps becomes 16,
// 160 kbps becomes 192, and a size preset of 7 or -1 becomes 2.
TEST(VideoCaptureSettingsRules, AreNormalised) {
    VideoCaptureSettings s;
    s.sizePreset = 7;
    s.fps = 25;
    s.bitrateMbps = 10;
    s.audioKbps = 160;
    const VideoCaptureSettings n = NormalizeVideoCaptureSettings(s);
    EXPECT_EQ(n.sizePreset, 2);
    EXPECT_EQ(n.fps, 30);
    EXPECT_EQ(n.bitrateMbps, 16);
    EXPECT_EQ(n.audioKbps, 192);
    // The fields are given by position, so a change to their order in the struct changes what this
    // line sets. Just the preset is out of range here; the other values must come back as they
    // went in.
    s = VideoCaptureSettings{"", -1, 60, 32, true, 256};
    const VideoCaptureSettings kept = NormalizeVideoCaptureSettings(s);
    EXPECT_EQ(kept.sizePreset, 2);
    EXPECT_EQ(kept.fps, 60);
    EXPECT_EQ(kept.bitrateMbps, 32);
    EXPECT_EQ(kept.audioKbps, 256);
}

TEST_F(RecorderFixture, FoldersMustBeAbsoluteAndNamesAreTimestamped) {
    // "C:/Videos" counts as relative because a POSIX path is absolute when it begins with a slash.
    for (const char* relative : {"videos", "C:/Videos", "./x"}) {
        VideoCaptureSettings s = Settings();
        s.directory = relative;
        EXPECT_FALSE(recorder.startRecording(window, 48000, s)) << relative;
        EXPECT_EQ(recorder.getStatus().message, "Video directory must be an absolute path") << relative;
    }
    VideoCaptureSettings nested = Settings();
    nested.directory = (folder.path / "a" / "b").string();
    // Called without a job: asking for a path is enough to create the missing folders, before any
    // file is opened.
    const fs::path path = recorder.makeUniqueOutputPath(nested);
    EXPECT_TRUE(fs::is_directory(folder.path / "a" / "b")) << "missing parents are created";
    const std::string name = path.filename().string();
    EXPECT_EQ(name.rfind("Quillvar_", 0), 0u) << name;
    // The time differs in every run, so the length is compared and not the digits. A name with
    // anything added to the pattern would fail here.
    EXPECT_EQ(name.size(), std::string("Quillvar_20260101_120000_000.mp4").size()) << name;
}

TEST_F(RecorderFixture, StopAndCancelOnlyActInTheirStates) {
    const uint64_t before = recorder.getStatus().revision;
    recorder.stop();
    recorder.cancel();
    EXPECT_EQ(recorder.getStatus().revision, before) << "idle: nothing happens";
    EXPECT_EQ(recorder.getStatus().state, kVideoCaptureIdle);
}

TEST_F(RecorderFixture, MasterAudioRingCountsStoresAndDrops) {
    constexpr uint32_t kSlots = VideoCaptureRecorder::kRingSlots;
    // One frame longer than the longest accepted block, so the oversized push below still points
    // at real memory. Static storage keeps the arrays off the stack.
    static float left[kMasterAudioMaxBlockFrames + 1] = {};
    static float right[kMasterAudioMaxBlockFrames + 1] = {};
    // Three marks in otherwise silent buffers, each to be found in its slot. Frame 3 is in slot 0
    // at sample 2 * 3; frame 300 is in slot 1 at frame 300 - 256 = 44; right frame 2047 is the
    // last sample of slot 7.
    left[3] = 0.5f;
    left[300] = 0.75f;
    right[2047] = -0.25f;
    // The start time keeps its initial value, and the positions checked below count on the first
    // block landing at frame 0.
    recorder.sampleRate = 48000;
    recorder.acceptAudio = false;
    recorder.pushMasterAudio(left, right, 256, 48000);
    EXPECT_EQ(recorder.audioBlocksReceived.load(), 0u) << "not accepting";
    recorder.acceptAudio = true;
    recorder.pushMasterAudio(left, right, 0, 48000);
    recorder.pushMasterAudio(left, right, kMasterAudioMaxBlockFrames + 1, 48000);
    recorder.pushMasterAudio(nullptr, right, 256, 48000);
    EXPECT_EQ(recorder.audioBlocksReceived.load(), 0u) << "unusable blocks are not counted";
    EXPECT_EQ(recorder.writeIndex.load(), 0u);

    // A block longer than a slot takes consecutive slots, each placed where its frames fall.
    recorder.pushMasterAudio(left, right, 2048, 48000);
    recorder.pushMasterAudio(left, right, 300, 48000);
    EXPECT_EQ(recorder.audioBlocksReceived.load(), 2u);
    // 2048 frames fill eight slots of 256; 300 frames take one full slot and one of 44. The block
    // counter rises by one per push, however many slots the push takes.
    EXPECT_EQ(recorder.writeIndex.load(), 8u + 2u);
    EXPECT_EQ(recorder.audioRing[0].samples[6], 0.5f) << "interleaved left, right";
    EXPECT_EQ(recorder.audioRing[1].framePosition, 256u);
    EXPECT_EQ(recorder.audioRing[1].samples[2 * 44], 0.75f);
    EXPECT_EQ(recorder.audioRing[7].frameCount, 256u);
    EXPECT_EQ(recorder.audioRing[7].samples[2 * 255 + 1], -0.25f);
    EXPECT_EQ(recorder.audioRing[8].framePosition, 2048u);
    EXPECT_EQ(recorder.audioRing[9].frameCount, 44u) << "the rest of a 300-frame block";
    EXPECT_EQ(recorder.audioRing[9].framePosition, 2048u + 256u);
    // So is the engine's longest block: a device buffer that long still gives the recording its audio.
    recorder.pushMasterAudio(left, right, kMasterAudioMaxBlockFrames, 48000);
    EXPECT_EQ(recorder.writeIndex.load(), 10u + kMasterAudioMaxBlockFrames / kMasterAudioSlotFrames);
    // Positions follow the frames pushed, not the slots used: slot 9 holds just 44 frames, so slot
    // 10 begins at 2348 and not at 2560.
    EXPECT_EQ(recorder.audioRing[10].framePosition, 2048u + 300u);
    EXPECT_EQ(recorder.audioRing[10].samples[6], 0.5f);

    // The ring fills up; a block that does not fit whole is dropped whole.
    while (recorder.writeIndex.load() + 1 <= kSlots - 7) recorder.pushMasterAudio(left, right, 256, 48000);
    // With no job running nothing moves the read index, so the write index is also the number of
    // slots in use.
    ASSERT_EQ(recorder.writeIndex.load(), kSlots - 7);
    const uint64_t received = recorder.audioBlocksReceived.load();
    recorder.pushMasterAudio(left, right, 2048, 48000);
    EXPECT_EQ(recorder.audioBlocksDropped.load(), 1u) << "eight slots needed, seven free";
    EXPECT_EQ(recorder.writeIndex.load(), kSlots - 7);
    // Seven of these eight one-slot blocks fit and the last is refused. A refused block adds to
    // the dropped count and not to the received one, so the two together give the blocks offered.
    for (int i = 0; i < 8; ++i) recorder.pushMasterAudio(left, right, 256, 48000);
    EXPECT_EQ(recorder.audioBlocksReceived.load(), received + 7);
    EXPECT_EQ(recorder.audioBlocksDropped.load(), 2u) << "the block after the ring is full";
    EXPECT_EQ(recorder.writeIndex.load(), kSlots);
    // The ring is full at this point, so the rate change must be noticed without a free slot. The
    // push just raises a flag; failing the job is left to the job itself.
    recorder.pushMasterAudio(left, right, 256, 44100);
    EXPECT_TRUE(recorder.sampleRateChanged.load());
    recorder.acceptAudio = false;
}

// A capture thread held up for seconds (a slow encode, a busy machine) while the engine goes on
// rendering: the ring keeps every block, and the file's audio is whole.
TEST_F(RecorderFixture, AStalledCaptureLosesNoMasterAudio) {
    float tone[256];
    // A tone and not zeros: a job with silent audio ends with a message about it, and this test
    // expects an empty one.
    for (int i = 0; i < 256; ++i) tone[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    window->stall = true;
    // Until the capture thread is known to be held inside the window it could still empty the
    // ring, and the pushes would prove nothing about its size.
    ASSERT_TRUE(WaitUntil([&] { return window->stalled.load() > 0; }));
    // Five seconds of blocks, many times what a ring of a few hundred milliseconds holds.
    constexpr int kBlocks = 5 * 48000 / 256;
    // 240000 / 256 rounds down to 937 blocks of one slot each, pushed without a pause while
    // nothing drains the ring.
    for (int i = 0; i < kBlocks; ++i) recorder.pushMasterAudio(tone, tone, 256, 48000);
    EXPECT_EQ(recorder.audioBlocksDropped.load(), 0u);
    window->stall = false;
    // The stop comes while the ring may still hold most of the blocks. The empty message below
    // requires that the job neither lost them nor took them for silence.
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    const VideoCaptureStatus st = recorder.getStatus();
    EXPECT_EQ(st.state, kVideoCaptureFinished);
    EXPECT_EQ(st.message, "") << "no loss to report";
    EXPECT_EQ(st.audioBlocksReceived, static_cast<uint64_t>(kBlocks));
    EXPECT_EQ(st.audioBlocksDropped, 0u);
}

// The program's recorder is a static whose audio ring is not written until a recording starts; the
// core thread's pushes must then find every page of it in place.
TEST_F(RecorderFixture, TheProgramsAudioRingIsInPlaceBeforeTheCoreThreadWritesIt) {
    static float left[2048], right[2048];
    left[0] = 0.25f;
    // Counts the page faults of the calling thread alone, both those served from memory and those
    // that needed the disk, so other threads cannot disturb the difference.
    const auto faults = [] {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };
    // The push's own code and the test's buffers are brought in first, on the fixture's recorder.
    recorder.sampleRate = 48000;
    recorder.acceptAudio = true;
    constexpr uint32_t kBlocksInRing = VideoCaptureRecorder::kRingSlots * kMasterAudioSlotFrames / 2048;
    // One block more than the ring holds, so the path that refuses a block has been run as well as
    // the one that stores it.
    for (uint32_t i = 0; i < kBlocksInRing + 1; ++i) recorder.pushMasterAudio(left, right, 2048, 48000);
    recorder.acceptAudio = false;

    VideoCaptureRecorder& program = GetVideoCaptureRecorder();
    // This must come before the first count: it is the step that puts the ring's pages in place,
    // and without it the pushes below could fault on pages not yet touched.
    program.commitAudioRing();
    program.sampleRate = 48000;
    program.acceptAudio = true;
    const long before = faults();
    for (uint32_t i = 0; i < kBlocksInRing; ++i) program.pushMasterAudio(left, right, 2048, 48000);
    const long after = faults();
    program.acceptAudio = false;
    // Exact counts on a recorder shared by the whole process: they hold as long as no earlier test
    // in the same run has pushed audio to it.
    EXPECT_EQ(program.audioBlocksReceived.load(), kBlocksInRing);
    EXPECT_EQ(program.writeIndex.load(), VideoCaptureRecorder::kRingSlots) << "every slot written";
    EXPECT_EQ(after - before, 0) << "page faults while filling the ring";
    // This recorder outlives the test, so the ring is marked as read instead of being left full.
    program.readIndex = program.writeIndex.load();
}

// The job's first block anchors its audio to the picture clock, however late it comes (the engine may
// rest when the recording starts); how later blocks are placed is master_audio_placement_test.cpp's.
TEST_F(RecorderFixture, TheFirstBlockIsPlacedAtTheWallClock) {
    float block[256] = {};
    recorder.sampleRate = 48000;
    recorder.acceptAudio = true;
    recorder.startTimeMs = VideoCaptureNowMs() - 1000;
    recorder.pushMasterAudio(block, block, 256, 48000);
    const uint64_t pos = recorder.audioRing[0].framePosition;
    // One second at 48 kHz is frame 48000. The range runs from about 979 ms to 1250 ms, leaving
    // room for a slow machine between setting the start time and the push.
    EXPECT_GE(pos, 47000u);
    EXPECT_LE(pos, 60000u);
    recorder.acceptAudio = false;
}

// 1920 x 1200 is limited by its height: 1080 / 1200 = 0.9, and 1920 * 0.9 = 1728. 800 x 600 is not
// enlarged, and 1001 x 17 loses one pixel on each side to become even.
TEST(VideoOutputSize, FitsTheBoxWithoutEnlargingAndKeepsSidesEven) {
    struct Case {
        int32_t w, h, preset, ow, oh;
    } cases[] = {{1920, 1200, 1, 1728, 1080},
                 {800, 600, 0, 800, 600},
                 {1001, 17, 2, 1000, 16},
                 {3000, 3000, 2, 720, 720},
                 {1280, 720, 2, 1280, 720}};
    for (const Case& c : cases) {
        const VideoOutputSize out = ComputeVideoOutputSize(c.w, c.h, c.preset);
        EXPECT_EQ(out.width, c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.oh) << c.w << "x" << c.h;
    }
}

TEST(VideoFramePacing, SkipsOnlyWhenMoreThanTwoFramesBehind) {
    // Times count ten million units to the second. The division drops a remainder and gives
    // 333333, so three frames make 999999, one unit short of frame 3; the small amounts added
    // below carry the time over the boundary.
    const int64_t frame = 10000000 / 30;
    EXPECT_EQ(DueVideoFrameIndex(0, 0, 30), 0);
    EXPECT_EQ(DueVideoFrameIndex(frame - 1, 1, 30), -1) << "not due yet";
    // Frame 3 is due and frame 1 is next: a lag of two is made up by handing out every frame in
    // turn. At a lag of three, the next line, frames 1 to 3 are skipped.
    EXPECT_EQ(DueVideoFrameIndex(frame * 3 + 1, 1, 30), 1) << "two behind: back to back";
    EXPECT_EQ(DueVideoFrameIndex(frame * 4 + 10, 1, 30), 4) << "three behind: jump to now";
}

TEST(VideoFrameScaling, WritesBottomUpNearestNeighbour) {
    // 4 x 2 source, rows top first: row 0 pixels 0..3, row 1 pixels 10..13.
    uint32_t src[8] = {0, 1, 2, 3, 10, 11, 12, 13};
    // The last value is the length of a row in bytes: 4 pixels of 4 bytes.
    const CaptureFrame f{reinterpret_cast<const uint8_t*>(src), 4, 2, 16};
    uint32_t out[4] = {};
    // Halving the width takes source columns 0 and 2. The height stays at two rows, so all that
    // happens to them is the flip.
    ScaleFrameBottomUp(f, reinterpret_cast<uint8_t*>(out), 2, 2);
    EXPECT_EQ(out[0], 10u) << "the bottom row comes first";
    EXPECT_EQ(out[1], 12u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(out[3], 2u);
}

// The jobs share one recorder, window and folder, so their order matters: the checks for an empty
// folder must come before the first job that saves a file.
TEST_F(RecorderFixture, JobOutcomesAndTheirFiles) {
    // Too small a window.
    auto tiny = std::make_shared<ScriptedWindow>(15, 100);
    // The start itself succeeds; the window's size is judged inside the job, so the failure shows
    // in the status once the job has ended.
    ASSERT_TRUE(recorder.startRecording(tiny, 48000, Settings()));
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().message, "Window size is too small for video capture");
    EXPECT_TRUE(Mp4Files(folder.path).empty()) << "the unfinished file is deleted";

    // Stopped before any frame arrived.
    window->deliver = false;
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().state, kVideoCaptureFailed);
    EXPECT_EQ(recorder.getStatus().message, "No window frames received");
    EXPECT_TRUE(Mp4Files(folder.path).empty());
    // The later jobs use the same window and need its frames again.
    window->deliver = true;

    // No master audio at all, then only silent blocks.
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().state, kVideoCaptureFinished);
    EXPECT_EQ(recorder.getStatus().message, "MP4 saved, but no Master audio blocks were received.");
    EXPECT_EQ(Mp4Files(folder.path).size(), 1u);

    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    float silence[256] = {};
    // These blocks are received and counted, yet hold nothing but zeros, which gives a different
    // message from receiving none.
    for (int i = 0; i < 20; ++i) recorder.pushMasterAudio(silence, silence, 256, 48000);
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().message, "MP4 saved, but Master audio was silent. Check Master routing.");

    // Blocks that found the ring full are reported, whatever the rest held.
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    float tone[256];
    std::fill(std::begin(tone), std::end(tone), 0.5f);
    for (int i = 0; i < 20; ++i) recorder.pushMasterAudio(tone, tone, 256, 48000);
    // Raises the counter directly instead of filling the ring. It must follow the start, since
    // each job counts from zero; the total in the message is 20 received plus 3 lost, 23.
    recorder.audioBlocksDropped += 3;
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().state, kVideoCaptureFinished);
    EXPECT_EQ(recorder.getStatus().message,
              "MP4 saved, but 3 of 23 Master audio blocks were lost: the recording could not keep up.");
    EXPECT_EQ(AudioLossMessage(true, 1, 9),
              "YouTube LIVE ended, but 1 of 9 Master audio blocks were lost: the stream could not keep up.");

    // So is a master that stopped while the picture went on, alone or beside lost blocks.
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    for (int i = 0; i < 20; ++i) recorder.pushMasterAudio(tone, tone, 256, 48000);
    recorder.audioResyncs += 2;
    // 67200 frames at 48 kHz are 1.4 seconds, which the status gives as 1400 ms and the message as
    // 1.4 s.
    recorder.audioResyncFrames += 67200;
    recorder.stop();
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().state, kVideoCaptureFinished);
    EXPECT_EQ(recorder.getStatus().message,
              "MP4 saved, but the Master audio stopped 2 times: 1.4 s of silence keeps it in step with the "
              "picture.");
    EXPECT_EQ(recorder.getStatus().audioResyncMs, 1400u);
    // The arguments are the live flag, lost blocks, total blocks, stops and milliseconds of
    // silence. A single stop reads "once", and with no stops, as in the next check, the text about
    // lost blocks is left alone.
    EXPECT_EQ(
        AudioGapMessage(true, 1, 9, 1, 600),
        "YouTube LIVE ended, but 1 of 9 Master audio blocks were lost: the stream could not keep up. The "
        "Master audio also stopped once: 0.6 s of silence keeps it in step with the picture.");
    EXPECT_EQ(AudioGapMessage(false, 2, 9, 0, 0),
              "MP4 saved, but 2 of 9 Master audio blocks were lost: the recording could not keep up.");

    // A changed engine rate fails the job.
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    recorder.pushMasterAudio(silence, silence, 256, 44100);
    // Nobody calls stop here: the job has to end by itself once it sees the changed rate.
    ASSERT_TRUE(WaitForJobEnd(recorder));
    EXPECT_EQ(recorder.getStatus().message, "Audio sample rate changed during recording");

    // A cancelled job leaves nothing behind.
    const size_t kept = Mp4Files(folder.path).size();
    ASSERT_TRUE(recorder.startRecording(window, 48000, Settings()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureRunning; }));
    for (int i = 0; i < 20; ++i) recorder.pushMasterAudio(silence, silence, 256, 48000);
    recorder.cancel();
    // A cancelled job returns to idle instead of finished or failed, and its status is cleared
    // with it: no path, no time, and zero blocks although 20 were pushed.
    ASSERT_TRUE(WaitUntil([&] { return recorder.getStatus().state == kVideoCaptureIdle; }));
    const VideoCaptureStatus st = recorder.getStatus();
    EXPECT_EQ(st.outputPath, "");
    EXPECT_EQ(st.audioBlocksReceived, 0u);
    EXPECT_EQ(st.elapsedMs, 0);
    EXPECT_EQ(Mp4Files(folder.path).size(), kept);
}

TEST_F(RecorderFixture, LiveStartsAreRefusedAsLiveStatus) {
    SongSettings prefs = GetPreferencesSnapshot();
    // The preferences are shared by the whole process, so the old suffix is put back at the end.
    // The checks in between are EXPECTs, which do not leave the test early and so cannot skip that
    // step.
    const std::string saved = prefs.liveIngestHostSuffix;
    prefs.liveIngestHostSuffix.clear();
    PublishPreferencesSnapshot(prefs);
    EXPECT_FALSE(recorder.startLive(window, 48000, Settings(), "rtmps://a.ingest.test/live2", "key"));
    EXPECT_TRUE(recorder.getStatus().live);
    EXPECT_EQ(recorder.getStatus().message, kLiveNoIngestSuffix) << "an empty suffix refuses every start";

    // The host a.ingest.test now ends in the suffix, so each row below is refused for its own
    // fault: a dot in the key, a foreign host, no window, or 96 kHz.
    prefs.liveIngestHostSuffix = ".ingest.test";
    PublishPreferencesSnapshot(prefs);
    struct Case {
        const char* url;
        const char* key;
        bool window;
        int32_t rate;
        const char* message;
    } cases[] = {
        {"rtmps://a.ingest.test/live2", "bad.key", true, 48000, kLiveTargetRefusal},
        {"rtmps://a.other.test/live2", "key", true, 48000, kLiveTargetRefusal},
        {"rtmps://a.ingest.test/live2", "key", false, 48000, kLiveStartRefusal},
        {"rtmps://a.ingest.test/live2", "key", true, 96000, kLiveStartRefusal},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(recorder.startLive(c.window ? window : nullptr, c.rate, Settings(), c.url, c.key))
            << c.url;
        // On an idle recorder a refused live start still marks the status as live, so the message
        // is shown as belonging to a stream and not to a file.
        EXPECT_TRUE(recorder.getStatus().live);
        EXPECT_EQ(recorder.getStatus().state, kVideoCaptureFailed);
        EXPECT_EQ(recorder.getStatus().message, c.message) << c.url << " " << c.key;
    }
    prefs.liveIngestHostSuffix = saved;
    PublishPreferencesSnapshot(prefs);
}
