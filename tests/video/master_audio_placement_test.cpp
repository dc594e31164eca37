// Where the window recorder puts the master's blocks against the picture: by the master's own frame
// count, so that a core thread that was held up and renders a burst to catch up loses nothing and adds
// nothing, and at the picture clock only after the master stayed behind it (its stream was stopped).
// The recorder reads a clock of the test's own, so a held-up engine is a step of that clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/preferences_snapshot.h"
#include "video/capture_worker.h"
#include "video/live_encoder.h"
#include "video_test_support.h"

namespace {

constexpr uint32_t kRate = 48000;
// Five milliseconds at 48 kHz, so that the test's clock steps whole milliseconds per block.
constexpr uint32_t kBlock = 240;
constexpr int64_t kBlockMs = 5;

std::atomic<int64_t> g_nowMs{1000000};
int64_t TestClockMs() { return g_nowMs.load(); }

// The clock moves `ms`, then `blocks` blocks are pushed at once.
struct Tick {
    int64_t ms;
    int blocks;
};
using Ticks = std::vector<Tick>;
Ticks Steady(int blocks) { return Ticks(static_cast<size_t>(blocks), Tick{kBlockMs, 1}); }
Ticks Pause(int64_t ms) { return {Tick{ms, 0}}; }
Ticks Burst(int blocks) { return {Tick{0, blocks}}; }
// A catch-up at `perTick` blocks per block period.
Ticks CatchUp(int ticks, int perTick) { return Ticks(static_cast<size_t>(ticks), Tick{kBlockMs, perTick}); }
Ticks Join(std::initializer_list<Ticks> parts) {
    Ticks out;
    for (const Ticks& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Block b's samples, different in every block and channel, so that a block out of place shows.
void FillBlock(uint64_t b, float* left, float* right) {
    for (uint32_t i = 0; i < kBlock; ++i) {
        const uint64_t n = b * kBlock + i;
        left[i] = static_cast<float>(static_cast<int64_t>(n % 2000) - 1000) / 1024.0f;
        right[i] = -0.5f * left[i];
    }
}

// Runs the ticks against the recorder; `each` is called after every push with the block's number and
// the picture clock's frame when it was pushed.
template <typename Each>
void Play(VideoCaptureRecorder& recorder, const Ticks& ticks, uint64_t& block, Each each) {
    float left[kBlock], right[kBlock];
    for (const Tick& t : ticks) {
        g_nowMs += t.ms;
        for (int i = 0; i < t.blocks; ++i, ++block) {
            FillBlock(block, left, right);
            recorder.pushMasterAudio(left, right, kBlock, kRate);
            each(block, static_cast<uint64_t>(g_nowMs.load() - recorder.startTimeMs.load()) * kRate / 1000);
        }
    }
}

}  // namespace

TEST(MasterAudioPlacement, BlocksFollowTheMastersFramesAndOnlyAStoppedMasterMovesToThePicture) {
    // The block after which the master's audio is moved to the picture clock: the first block pushed
    // once it has stayed behind for the whole watch, counted from the first block that came late.
    constexpr int kWatchBlocks = static_cast<int>(kMasterAudioPauseMs / kBlockMs);
    struct Case {
        const char* name;
        Ticks ticks;
        int movedAt;  // the block placed at the picture clock after the first one, -1 for none
        uint64_t resyncMs;
    } cases[] = {
        {"steady", Steady(50), -1, 0},
        {"the first block comes a second after the start", Join({Pause(1000), Steady(20)}), -1, 0},
        {"held up 300 ms, then a burst", Join({Steady(20), Pause(300), Burst(60), Steady(200)}), -1, 0},
        {"held up 600 ms, then caught up at twice the pace",
         Join({Steady(20), Pause(600), CatchUp(120, 2), Steady(150)}), -1, 0},
        {"held up 1.5 s, then a burst", Join({Steady(20), Pause(1500), Burst(300), Steady(150)}), -1, 0},
        {"stopped for 200 ms", Join({Steady(20), Pause(200), Steady(200)}), -1, 0},
        {"stopped for a second", Join({Steady(20), Pause(1000), Steady(200)}), 20 + kWatchBlocks, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_unique<VideoCaptureRecorder>();
        recorder->clockMs = TestClockMs;
        recorder->sampleRate = kRate;
        recorder->startTimeMs = g_nowMs.load();
        recorder->acceptAudio = true;
        uint64_t block = 0;
        std::vector<uint64_t> wallAt;
        Play(*recorder, c.ticks, block, [&](uint64_t, uint64_t wall) { wallAt.push_back(wall); });
        recorder->acceptAudio = false;
        ASSERT_EQ(recorder->writeIndex.load(), block) << "one slot per block";

        uint64_t expected = wallAt[0];
        for (uint64_t b = 0; b < block; ++b) {
            if (static_cast<int>(b) == c.movedAt) expected = wallAt[b];
            ASSERT_EQ(recorder->audioRing[b].framePosition, expected) << "block " << b;
            expected += kBlock;
        }
        EXPECT_EQ(recorder->audioRing[0].framePosition, wallAt[0]) << "the first block anchors the audio";
        const VideoCaptureStatus st = recorder->getStatus();
        EXPECT_EQ(st.audioResyncs, c.movedAt < 0 ? 0u : 1u);
        EXPECT_EQ(st.audioResyncMs, c.resyncMs);
        EXPECT_EQ(st.audioBlocksDropped, 0u);
    }
}

// The whole path through the capture thread into the live encoder's stream, whose audio is the 16-bit
// samples as they were pushed: a held-up engine's burst is there unchanged, a block the full ring
// refused is silence in its own place, and a stopped stream's time is silence before what followed.
TEST(MasterAudioPlacement, TheEncodersAudioIsThePushedBlocksWithSilenceOnlyForLossAndStops) {
    signal(SIGPIPE, SIG_IGN);
    SongSettings prefs = GetPreferencesSnapshot();
    const std::string savedSuffix = prefs.liveIngestHostSuffix;
    prefs.liveIngestHostSuffix = ".ingest.test";
    PublishPreferencesSnapshot(prefs);
    FakeEncoder fake("exec cat > \"$QV_FAKE_OUT\"");
    auto recorder = std::make_unique<VideoCaptureRecorder>();
    recorder->clockMs = TestClockMs;
    auto window = std::make_shared<ScriptedWindow>(64, 48);
    VideoCaptureSettings settings;
    ASSERT_TRUE(recorder->startLive(window, kRate, settings, "rtmps://a.ingest.test/live2", "key"));
    ASSERT_TRUE(WaitUntil([&] { return recorder->getStatus().state == kVideoCaptureRunning; },
                          std::chrono::seconds(30)))
        << recorder->getStatus().message;

    // The expected stream, frame by frame, built beside the pushes.
    std::vector<int16_t> expected;
    auto silence = [&](uint64_t frames) { expected.insert(expected.end(), 2 * frames, 0); };
    auto take = [&](uint64_t b) {
        float left[kBlock], right[kBlock];
        FillBlock(b, left, right);
        for (uint32_t i = 0; i < kBlock; ++i) {
            expected.push_back(ConvertSampleToInt16(left[i]));
            expected.push_back(ConvertSampleToInt16(right[i]));
        }
    };
    uint64_t block = 0;
    const auto keep = [&](uint64_t b, uint64_t) { take(b); };

    Play(*recorder, Steady(1), block, [&](uint64_t b, uint64_t wall) {
        silence(wall);
        take(b);
    });
    Play(*recorder, Join({Steady(20), Pause(300), Burst(60), Steady(20)}), block, keep);

    // The capture thread is held up until the ring is full; the next block finds no room.
    window->stall = true;
    ASSERT_TRUE(WaitUntil([&] { return window->stalled.load() > 0; }));
    while (recorder->writeIndex.load() - recorder->readIndex.load() < VideoCaptureRecorder::kRingSlots)
        Play(*recorder, Steady(1), block, keep);
    Play(*recorder, Steady(1), block, [&](uint64_t, uint64_t) { silence(kBlock); });
    ASSERT_EQ(recorder->audioBlocksDropped.load(), 1u);
    window->stall = false;
    ASSERT_TRUE(WaitUntil([&] { return recorder->readIndex.load() == recorder->writeIndex.load(); },
                          std::chrono::seconds(30)));

    // The stream stops for a second: the blocks after it stay in order until the watch is over, then
    // the second is silence and the rest follows the picture.
    constexpr int kWatchBlocks = static_cast<int>(kMasterAudioPauseMs / kBlockMs);
    Play(*recorder, Join({Steady(10), Pause(1000), Steady(kWatchBlocks)}), block, keep);
    silence(kRate);
    Play(*recorder, Steady(40), block, keep);
    // A stop ends the stream at once, whatever the capture thread still holds: it is let write all first.
    ASSERT_TRUE(WaitUntil([&] { return recorder->readIndex.load() == recorder->writeIndex.load(); },
                          std::chrono::seconds(30)));
    const VideoCaptureStatus st = recorder->getStatus();
    EXPECT_EQ(st.audioBlocksReceived, block - 1);
    EXPECT_EQ(st.audioBlocksDropped, 1u);
    EXPECT_EQ(st.audioResyncs, 1u);
    EXPECT_EQ(st.audioResyncMs, 1000u);
    recorder->stop();
    ASSERT_TRUE(WaitForJobEnd(*recorder, std::chrono::seconds(60)));
    EXPECT_EQ(recorder->getStatus().state, kVideoCaptureFinished);
    prefs.liveIngestHostSuffix = savedSuffix;
    PublishPreferencesSnapshot(prefs);

    // The audio chunks of the stream, after its 324-byte header.
    std::ifstream in(fake.out(), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<int16_t> audio;
    for (size_t at = 324; at + 8 <= bytes.size();) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        // The stop may cut the chunk it interrupted.
        if (at + 8 + size > bytes.size()) break;
        if (std::memcmp(bytes.data() + at, "01wb", 4) == 0) {
            const size_t first = audio.size();
            audio.resize(first + size / 2);
            std::memcpy(audio.data() + first, bytes.data() + at + 8, size);
        }
        at += 8 + size + (size & 1);
    }
    ASSERT_GE(audio.size(), expected.size());
    size_t firstDifference = expected.size();
    for (size_t i = 0; i < expected.size() && firstDifference == expected.size(); ++i)
        if (audio[i] != expected[i]) firstDifference = i;
    EXPECT_EQ(firstDifference, expected.size())
        << "the stream's audio differs from the pushed blocks from frame " << firstDifference / 2 << " on";
}
