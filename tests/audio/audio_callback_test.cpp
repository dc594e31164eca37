// The device callback on a server without a device, called directly: underflow silence and ramp,
// immediate play, input overflow (also against a concurrent renderer), short and long device buffers,
// channel maps and stream widths, save fades, the paused, not-ready and drop paths, the callback
// without a server and beside a resting engine, and that none of it allocates.
#include "audio/audio_callback.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "audio/audio_server.h"
#include "audio/audio_server_test_peer.h"
#include "foundation/alloc_counter.h"
#include "foundation/engine_rest.h"

namespace {

// Holds a server with equal input and output widths and one device buffer each way. The peer
// refers to the server, so the server must be declared first. Output starts at -1, a value no test
// publishes, so samples the callback left alone cannot pass for silence.
struct CallbackBench {
    AudioServer server;
    AudioServerTestPeer peer{server};
    int frames;
    int channels;
    std::vector<float> in;
    std::vector<float> out;

    CallbackBench(int rate, int block, int ch) : frames(block), channels(ch) {
        peer.configure(rate, block, ch, ch);
        in.assign(static_cast<size_t>(block * ch), 0.0f);
        out.assign(static_cast<size_t>(block * ch), -1.0f);
    }
    // Reuses the same buffers without clearing them, so the output of the previous call stays
    // visible unless the callback overwrites it.
    void run() {
        peer.callback(in.data(), out.data(), static_cast<unsigned long>(frames), channels, channels);
    }
    float first() const { return out[0]; }
    // With several channels this is the last channel of the last frame, whereas first() reads
    // channel 0 of frame 0.
    float last() const { return out[out.size() - 1]; }
    bool silent() const {
        for (float v : out) {
            if (v != 0.0f) return false;
        }
        return true;
    }
};

}  // namespace

TEST(AudioCallbackUnderflow, SilenceForSixtyMillisecondsDiscardsBlocksThenRampsIn) {
    struct Case {
        int rate;
        int frames;
        int silentCallbacks;
        int rampBlocks;
    };
    // Sixty milliseconds is 2646 frames at 44100, or 5.2 blocks of 512, rounded up to 6 callbacks.
    // At 48000 it is 2880 frames, exactly 45 blocks of 64.
    for (const Case& c : {Case{44100, 512, 6, 1}, Case{48000, 64, 45, 5}}) {
        CallbackBench b(c.rate, c.frames, 1);
        b.run();  // nothing rendered yet: underflow
        EXPECT_TRUE(b.silent());
        EXPECT_EQ(b.server.counters().underflowCount, 1u);
        // Starts at 1 because the underflowing callback above is already the first silent one.
        // Publishing a block before each call shows that the silence goes on although there is
        // something to play.
        for (int i = 1; i < c.silentCallbacks; ++i) {
            ASSERT_TRUE(b.peer.publishBlock(1.0f));
            b.run();
            EXPECT_TRUE(b.silent()) << "silent callback " << i;
        }
        EXPECT_EQ(b.server.outputDepth(), 0u) << "blocks rendered during the silence are discarded";
        for (int k = 0; k < c.rampBlocks; ++k) {
            ASSERT_TRUE(b.peer.publishBlock(1.0f));
            b.run();
            // The gain runs on across blocks. With five ramp blocks, block 1 starts at 0.2 and its
            // last of 64 samples has 0.2 + 0.2 * 63 / 64 = 0.396875; the full 0.4 falls on the
            // first sample of block 2.
            const float g0 = static_cast<float>(k) / c.rampBlocks;
            const float g1 = static_cast<float>(k + 1) / c.rampBlocks;
            EXPECT_FLOAT_EQ(b.first(), g0) << "ramp block " << k;
            EXPECT_NEAR(b.last(), g0 + (g1 - g0) * (c.frames - 1) / c.frames, 1e-5) << "ramp block " << k;
        }
        ASSERT_TRUE(b.peer.publishBlock(1.0f));
        b.run();
        EXPECT_FLOAT_EQ(b.first(), 1.0f);
        // The silent callbacks belong to the one underflow that started them and must not be
        // counted again.
        EXPECT_EQ(b.server.counters().underflowCount, 1u);
        EXPECT_EQ(b.server.counters().underflowsTotal, 1u);
    }
}

TEST(AudioCallbackUnderflow, ImmediatePlayCancelsAPendingSilenceAndRamp) {
    CallbackBench b(44100, 512, 1);
    b.run();
    // Guards the premise: without a pending silence the rest of the test would pass for the wrong
    // reason.
    ASSERT_GT(b.server.counters().silenceBlocksRemaining, 0u);
    b.peer.setImmediatePlay(1);
    ASSERT_TRUE(b.peer.publishBlock(0.5f));
    b.run();
    // Equal first and last samples show that the ramp is gone as well as the silence; a ramp in
    // one block of 512 would have started at 0.
    EXPECT_FLOAT_EQ(b.first(), 0.5f);
    EXPECT_FLOAT_EQ(b.last(), 0.5f);
    const AudioRingCounters c = b.server.counters();
    EXPECT_EQ(c.silenceBlocksRemaining, 0u);
    EXPECT_EQ(c.rampBlocksRemaining, 0);
    ASSERT_TRUE(b.peer.publishBlock(0.25f));
    b.run();
    EXPECT_FLOAT_EQ(b.first(), 0.25f);
}

// A resting engine renders nothing on purpose: the callback plays what was rendered before the rest,
// then silence, and neither the empty output ring nor the input ring nobody reads is counted as a
// fault or raises the lead; once the rest ends an empty ring is an underflow again.
TEST(AudioCallbackRest, ARestingEnginesEmptyRingsPlaySilenceAndCountNothing) {
    CallbackBench b(44100, 64, 1);
    ASSERT_TRUE(b.peer.publishBlock(0.5f));
    SetEngineResting(true);
    b.run();
    EXPECT_FLOAT_EQ(b.first(), 0.5f) << "a block rendered before the rest is played";
    // Twice the ring's length, so the input ring fills and then overflows for many callbacks while
    // the output ring stays empty.
    for (int i = 0; i < 2 * kAudioRingBlocks; ++i) {
        // Refilled before each call, so the zeros must come from this callback and not from the
        // one before.
        std::fill(b.out.begin(), b.out.end(), -1.0f);
        b.run();
        ASSERT_TRUE(b.silent()) << "callback " << i;
    }
    AudioRingCounters c = b.server.counters();
    EXPECT_EQ(c.underflowsTotal, 0u);
    EXPECT_EQ(c.underflowEvents, 0u);
    EXPECT_EQ(c.silenceBlocksRemaining, 0u) << "a rest raised the lead";
    EXPECT_EQ(c.inputOverflowCount, 0u);
    EXPECT_EQ(c.overflowEvents, 0u);
    EXPECT_EQ(b.server.inputDepth(), static_cast<uint64_t>(kAudioRingBlocks))
        << "the input ring keeps its newest blocks";
    // One callback after the rest is enough to move both counters: the output ring is still empty
    // and the input ring is still full.
    SetEngineResting(false);
    b.run();
    c = b.server.counters();
    EXPECT_EQ(c.underflowsTotal, 1u);
    EXPECT_EQ(c.inputOverflowCount, 1u);
}

TEST(AudioCallbackInput, AFullRingDropsItsOldestBlockAndCountsOneOverflow) {
    CallbackBench b(44100, 8, 1);
    // Each block carries its own index as its sample value, so the block at the head of the ring
    // can be identified later. The output ring is empty throughout, which does not stop the
    // capture.
    for (int i = 0; i < kAudioRingBlocks; ++i) {
        std::fill(b.in.begin(), b.in.end(), static_cast<float>(i));
        b.run();
    }
    ASSERT_EQ(b.server.inputDepth(), 32u);
    std::fill(b.in.begin(), b.in.end(), 32.0f);
    b.run();
    const AudioRingCounters c = b.server.counters();
    EXPECT_EQ(c.inputOverflowCount, 1u);
    EXPECT_EQ(b.server.inputDepth(), 32u);
    // No renderer has read anything yet: this one step is the callback moving the reader past
    // block 0 to make room.
    EXPECT_EQ(c.inputReadCount, 1u);
    b.server.acquireInputBlock(true);
    EXPECT_EQ(b.server.getInputBuffer()[0][0], 1.0f) << "block 0 was dropped, block 1 is now the oldest";
}

// The callback moves the reader's counter when the ring overflows while the renderer advances it; each
// written block must end up taken, dropped or still queued exactly once.
TEST(AudioCallbackInput, OverflowAndARendererTakingBlocksNeverLoseOrRepeatABlock) {
    // Blocks of four frames keep a callback short, so the two threads meet at the ring counters
    // often.
    CallbackBench b(44100, 4, 1);
    constexpr int kCallbacks = 20000;
    std::atomic<bool> done{false};
    // A plain integer is enough: the renderer alone writes it, and the test reads it after the
    // join.
    uint64_t taken = 0;
    std::thread renderer([&] {
        std::minstd_rand random(7);
        while (!done.load()) {
            // The callback drops a block only from a full ring and then adds one, so a depth seen
            // above zero here cannot sink to nothing before the block is taken.
            if (b.server.inputDepth() > 0) {
                b.server.acquireInputBlock(true);
                ++taken;
            }
            // Uneven pauses let the ring overflow at some times and drain at others. The fixed
            // seed repeats the pauses, though not the way the threads interleave.
            for (int spin = static_cast<int>(random() % 4); spin > 0; --spin) std::this_thread::yield();
        }
    });
    for (int i = 0; i < kCallbacks; ++i) {
        b.run();
        if (i % 97 == 0) std::this_thread::yield();
    }
    done.store(true);
    // The join must come before the counters are read, or a block could be taken between reading
    // the depth and adding up.
    renderer.join();
    const AudioRingCounters c = b.server.counters();
    EXPECT_EQ(c.inputWriteCount, static_cast<uint64_t>(kCallbacks));
    EXPECT_LE(b.server.inputDepth(), 32u);
    // A lost block would make the left side too small, and a block both dropped and taken would
    // make it too large.
    EXPECT_EQ(taken + c.inputOverflowCount + b.server.inputDepth(), c.inputWriteCount);
}

TEST(AudioCallbackBuffers, ShortDeviceBufferCopiesWhatCameAndStillConsumesTheWholeBlock) {
    CallbackBench b(44100, 512, 1);
    ASSERT_TRUE(b.peer.publishBlock(0.75f));
    float** target = b.peer.inputBlock(0);
    // Marks the slot the first callback will fill, so that the zeros expected from frame 256 on
    // must have been written and are not left over from a fresh buffer.
    std::fill_n(target[0], 512, 9.0f);
    std::vector<float> in(256, 0.5f), out(256, -1.0f);
    b.peer.callback(in.data(), out.data(), 256, 1, 1);
    EXPECT_EQ(target[0][255], 0.5f);
    EXPECT_EQ(target[0][256], 0.0f);
    EXPECT_EQ(target[0][511], 0.0f);
    EXPECT_EQ(out[255], 0.75f);
    // The 256 frames that did not fit are gone with the block; the next callback starts on a new
    // one instead of resuming this one.
    EXPECT_EQ(b.server.outputDepth(), 0u);

    // A longer device buffer plays one block and pads the rest with silence.
    ASSERT_TRUE(b.peer.publishBlock(0.75f));
    // Twice the block length: frames 0 to 511 come from the ring, and frames 512 to 1023 must be
    // zeroed because the device plays the whole buffer.
    std::vector<float> longIn(1024, 0.5f), longOut(1024, -1.0f);
    b.peer.callback(longIn.data(), longOut.data(), 1024, 1, 1);
    EXPECT_EQ(longOut[511], 0.75f);
    EXPECT_EQ(longOut[512], 0.0f);
    EXPECT_EQ(longOut[1023], 0.0f);
}

TEST(AudioCallbackBuffers, ChannelMapsAndTheStreamWidthDecideWhatGoesWhere) {
    AudioServer server;
    AudioServerTestPeer peer(server);
    peer.configure(44100, 4, 2, 4);
    // The index is the stream channel and the value is the ring channel it plays. For input it is
    // the other way round: the index is the ring channel and the value is the stream channel it
    // reads.
    peer.setOutputChannelMap({1, 0, 7});
    peer.setInputChannelMap({1, -1});
    // The slot is filled by hand because the channels need different values: ring channel 0 holds
    // 1, channel 1 holds 2, and so on. It becomes playable once it is published.
    const int32_t slot = server.acquireOutputSlot();
    float** block = server.outputBlockAt(slot);
    for (int ch = 0; ch < 4; ++ch) std::fill_n(block[ch], 4, static_cast<float>(ch + 1));
    server.publishOutputSlot(slot);

    // The stream was opened with 3 outputs and 2 inputs: those are the interleave strides, whatever the
    // ring holds. The vectors are exactly as long as a device would hand over.
    std::vector<float> in = {10, 20, 11, 21, 12, 22, 13, 23};
    // Twelve samples, three per frame. Using the ring's four channels as the stride would misplace
    // samples and write past the end.
    std::vector<float> out(4 * 3, -1.0f);
    peer.callback(in.data(), out.data(), 4, 2, 3);
    EXPECT_EQ(out[0], 2.0f);  // stream 0 plays ring 1
    EXPECT_EQ(out[1], 1.0f);  // stream 1 plays ring 0
    EXPECT_EQ(out[2], 0.0f);  // ring 7 does not exist
    EXPECT_EQ(out[11], 0.0f);
    // Frame f of stream channel 1 is at index f * 2 + 1, so frame 0 reads 20 from index 1 and
    // frame 3 reads 23 from index 7.
    float** input = peer.inputBlock(0);
    EXPECT_EQ(input[0][0], 20.0f);  // ring 0 reads stream 1
    EXPECT_EQ(input[0][3], 23.0f);
    EXPECT_EQ(input[1][0], 0.0f);  // unmapped
}

TEST(AudioCallbackFades, FadeOutReachesSilenceAndHoldsItUntilAFadeIn) {
    CallbackBench b(44100, 512, 1);
    // Mode -1 is a fade-out in progress, with the frames left to go as the second value. It turns
    // into -2 once silence is reached.
    b.peer.setFade(-1, kOutputFadeFrames);
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(b.peer.publishBlock(1.0f));
        b.run();
        // The remaining count is lowered before it is used as the gain, so even the very first
        // sample is already one step below 1. Each further block starts 512 steps lower.
        EXPECT_FLOAT_EQ(b.first(), static_cast<float>(kOutputFadeFrames - 512 * k - 1) / kOutputFadeFrames);
    }
    EXPECT_EQ(b.last(), 0.0f);
    EXPECT_EQ(b.peer.fadeMode(), -2);
    ASSERT_TRUE(b.peer.publishBlock(1.0f));
    b.run();
    // Without the held mode -2 the fresh block of ones would come through at full level right
    // after the fade.
    EXPECT_TRUE(b.silent());
    EXPECT_EQ(b.server.outputDepth(), 0u) << "faded-out blocks are still consumed";

    b.server.armOutputFadeIn();
    ASSERT_TRUE(b.peer.publishBlock(1.0f));
    b.run();
    // The fade-in counts down in the same way with the gain inverted, so its first sample is 1 /
    // kOutputFadeFrames and not 0.
    EXPECT_FLOAT_EQ(b.first(), 1.0f - static_cast<float>(kOutputFadeFrames - 1) / kOutputFadeFrames);
    // Clearing takes effect on the next block at full gain, without waiting for the fade-in to run
    // its course.
    b.server.clearOutputFade();
    ASSERT_TRUE(b.peer.publishBlock(1.0f));
    b.run();
    EXPECT_FLOAT_EQ(b.first(), 1.0f);
}

TEST(AudioCallbackStates, PausedNotReadyAndDropPathsPlaySilence) {
    struct Case {
        const char* name;
        bool paused;
        bool running;
        bool ready;
        int32_t drop;
        uint64_t consumed;
        uint64_t captured;
        uint64_t framesPlayed;
    };
    // Pausing leaves the block in the ring and the played frames at 0. The other silent paths
    // consume the block and advance the clock by 64 frames, but capture no input. The last row
    // shows that the same set-up does sound when nothing holds it back.
    const Case cases[] = {
        {"paused", true, true, true, 0, 0, 0, 0},
        {"stream stopping", false, false, true, 0, 1, 0, 64},
        {"engine not ready", false, true, false, 0, 1, 0, 64},
        {"drop", false, true, true, 1, 1, 0, 64},
        {"playing", false, true, true, 0, 1, 1, 64},
    };
    for (const Case& c : cases) {
        CallbackBench b(44100, 64, 2);
        std::fill(b.in.begin(), b.in.end(), 0.5f);
        ASSERT_TRUE(b.peer.publishBlock(1.0f));
        b.peer.setOutputPaused(c.paused);
        b.peer.setStreamRunning(c.running);
        if (!c.ready) b.server.markEngineNotReady();
        b.peer.setOutputDrop(c.drop);
        b.run();
        const AudioRingCounters counters = b.server.counters();
        EXPECT_EQ(counters.outputReadCount, c.consumed) << c.name;
        EXPECT_EQ(counters.inputWriteCount, c.captured) << c.name;
        EXPECT_EQ(counters.framesPlayed, c.framesPlayed) << c.name;
        // Sound needs both a consumed block and a captured one, which in this table holds for the
        // last row alone.
        EXPECT_EQ(b.silent(), c.consumed == 0 || c.captured == 0) << c.name;
        EXPECT_EQ(counters.pausedCallbacks, c.paused ? 1u : 0u) << c.name;
    }
}

TEST(AudioCallbackStates, StatusFlagsAreRemembered) {
    CallbackBench b(44100, 64, 1);
    b.peer.callback(b.in.data(), b.out.data(), 64, 1, 1, 0x4);
    // A second callback without flags must neither clear the remembered value nor raise the count.
    b.run();
    EXPECT_EQ(b.server.counters().lastStatusFlags, 0x4u);
    EXPECT_EQ(b.server.counters().statusFlagCallbacks, 1u);
}

TEST(AudioCallbackStates, WithoutAServerTheOpenedChannelsAreSilenced) {
    constexpr unsigned long kFrames = 64;
    std::vector<float> out(kFrames * 6 + 8, 1.0f);
    // With no server to ask, the number of channels to silence has to come from the context: 6
    // outputs of 64 frames, 384 samples. The 8 extra samples in the vector show where the writing
    // stops.
    AudioCallbackContext context{nullptr, 0, 6};
    // The null input and null time are part of the case. A result of 0 tells PortAudio to keep the
    // stream going.
    EXPECT_EQ(PaAudioCallback(nullptr, out.data(), kFrames, nullptr, 0, &context), 0);
    for (size_t i = 0; i < kFrames * 6; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(out[kFrames * 6], 1.0f) << "nothing beyond the device buffer is touched";
}

// The callback's cycles as the device clock reports them: the device frame each callback starts at
// (its cycle's first frame plus how late in the cycle it ran) for callbacks of `frames` frames.
TEST(AudioCallbackDeviceClock, CyclesTheDeviceRanWithoutACallbackAreCounted) {
    struct Case {
        const char* name;
        bool frameClock;
        unsigned long frames;
        std::vector<int64_t> starts;
        uint64_t lost;
    };
    // With 256 frames, start / 256 gives the cycle: 5, 261, 773 and 1029 are cycles 0, 1, 3 and 4,
    // so one was lost. The gap alone does not tell: in the first row 10 to 456 is 446 frames with
    // nothing lost. In the 128-frame row two callbacks share a start, and the step to 256 is
    // covered by both of them.
    const Case cases[] = {
        {"every cycle, started early or late in it", true, 256, {10, 256 + 200, 512, 768 + 255, 1024 + 3}, 0},
        {"one cycle missed", true, 256, {5, 256 + 5, 768 + 5, 1024 + 5}, 1},
        {"four cycles missed at two points", true, 256, {0, 256, 1024 + 7, 1280, 2048 + 100, 2304}, 4},
        {"a callback that starts after the next cycle began lost that cycle",
         true,
         256,
         {0, 256 + 300, 768},
         1},
        {"a late first callback does not hide a later miss", true, 256, {200, 256 + 3, 1024, 1280 + 3}, 2},
        {"a cycle the stream cuts into two callbacks", true, 128, {0, 0, 256, 256, 512, 512}, 0},
        {"a clock that does not count device frames is not read", false, 256, {0, 5000, 90000}, 0},
    };
    for (const Case& c : cases) {
        CallbackBench b(44100, static_cast<int>(c.frames), 1);
        AudioCallbackContext context{&b.server, 1, 1, c.frameClock};
        for (int64_t start : c.starts) {
            PaStreamCallbackTimeInfo time{};
            // PortAudio gives the time in seconds, so the frame is divided by the rate the bench
            // was configured with; another rate here would shift the cycles.
            time.currentTime = static_cast<double>(start) / 44100.0;
            PaAudioCallback(b.in.data(), b.out.data(), c.frames, &time, 0, &context);
        }
        EXPECT_EQ(b.server.counters().lostDeviceCycles, c.lost) << c.name;
    }
}

TEST(AudioCallbackDeviceClock, ARestartedStreamStartsItsClockAgainAndKeepsTheTotal) {
    CallbackBench b(44100, 256, 1);
    AudioCallbackContext context{&b.server, 1, 1, true};
    auto at = [&](int64_t start) {
        PaStreamCallbackTimeInfo time{};
        time.currentTime = static_cast<double>(start) / 44100.0;
        PaAudioCallback(b.in.data(), b.out.data(), 256, &time, 0, &context);
    };
    at(1000);
    at(1000 + 512);  // one missed
    // Forgets the last position but not the count. The time then goes back from 1512 to 0, which
    // must not be taken for a jump.
    b.peer.restartDeviceClock();
    at(0);  // the new stream's time starts near zero: no cycle went by
    at(256);
    at(768);  // one more missed
    // One from the step of 512 frames before the restart and one from the same step after it.
    EXPECT_EQ(b.server.counters().lostDeviceCycles, 2u);
}

TEST(AudioCallbackRealTime, NoPathAllocates) {
    CallbackBench b(48000, 64, 2);
    std::vector<float> shortOut(32 * 2);
    AudioCallbackContext noServer{nullptr, 0, 2};
    AudioCallbackContext clocked{&b.server, 2, 2, true};
    PaStreamCallbackTimeInfo time{};
    time.currentTime = 1.0;
    // Counting starts here, after the vectors and the bench have made their allocations. Anything
    // added below that allocates would be blamed on the callback.
    AllocationScope scope;
    PaAudioCallback(b.in.data(), b.out.data(), 64, &time, 0, &clocked);
    b.run();                        // underflow
    // At this rate and block size the silence lasts 45 callbacks and the ramp 5. The underflow has
    // already used at least one of them, so 50 calls get through both and into plain play.
    for (int i = 0; i < 50; ++i) {  // silence, ramp, play
        b.peer.publishBlock(0.5f);
        b.run();
    }
    for (int i = 0; i < 40; ++i) b.run();  // input overflow, underflows
    b.peer.setFade(-1, kOutputFadeFrames);
    for (int i = 0; i < 40; ++i) {
        b.peer.publishBlock(0.5f);
        b.run();
    }
    b.peer.setOutputDrop(2);
    b.run();
    b.peer.setOutputPaused(true);
    b.run();
    // The pause is lifted so that the short buffer below does not merely take the paused path
    // again.
    b.peer.setOutputPaused(false);
    b.peer.callback(b.in.data(), shortOut.data(), 32, 2, 2);
    PaAudioCallback(nullptr, shortOut.data(), 32, nullptr, 0, &noServer);
    EXPECT_EQ(scope.count(), 0u);
}
