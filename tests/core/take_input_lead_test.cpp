// Takes recorded through the audio server and the block renderer keep a fixed input lead: a scripted
// device clock (one callback per block, the input a frame counter) and a core thread that renders to the
// engine's render-ahead targets, sometimes a callback late, record a loop and an overdub on the bar.
// Every take must hold the input captured exactly the input lead before the callback that played the
// block it was recorded in, sample for sample, however far ahead the renderer happened to be.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "audio/audio_callback.h"
#include "core/engine_session.h"
#include "core/render_ahead.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "tracks/layer_capture.h"

namespace {

// 110.25 BPM at 44100 Hz: a bar of 96000 frames, exactly 375 blocks of 256 frames.
constexpr int kBlock = 256;
constexpr int kBlocksPerBar = 375;
constexpr int64_t kLoop = 2 * int64_t{kBlock} * kBlocksPerBar;
constexpr int64_t kDeclick = 132;  // 3 ms at 44100 Hz

class TakeInputLead : public ::testing::Test {
protected:
    TakeInputLead() {
        CreateUiBusQueues();
        SongSettings settings;
        settings.layerFadeInMs = 0.0;  // takes without fades: the output is the input itself
        settings.layerFadeOutMs = 0.0;
        PublishPreferencesSnapshot(settings);
        s.server->selectSilentOutput();
        s.server->init(44100, kBlock, 2, 2);
        s.server->setChannelMaps({}, {}, {}, {});
        s.server->setSong(s.song);
        s.song->master->ensure_block_capacity(kBlock);
        s.song->metro->set_sample_rate(44100.0f);
        s.server->setInputLeadBlocks(LiveInputLeadBlocks(kBlock));
        s.server->markEngineReady();
        s.song->set_num_scenes(2);
        track = s.song->add_track(0, 0, 2, true);  // quantise mode 2: takes start and end on bar lines
        track->set_armed(true);
        track->input_channels = {0};
        track->monitor_style = 2;  // playback only: the output is the loop
        track->layers_random_panning = false;
        track->set_fade_in(0);
        track->set_fade_out(0);
        track->set_ready(true);
        s.song->rebuild_audio_track_snapshot();
        s.song->set_bpm(110.25);
        s.song->start_playback(false);
    }
    ~TakeInputLead() override {
        s.server->setSong(nullptr);
        s.song.reset();
        DestroyUiBusQueues();
    }

    // One device callback: captures input block `callbacks_` (frame n holds n + 1) and plays or drops
    // the next output block, noting which callback took it.
    void Callback() {
        std::vector<float> in(2 * kBlock), out(2 * kBlock);
        for (int i = 0; i < kBlock; ++i)
            in[2 * i] = in[2 * i + 1] = static_cast<float>(callbacks_ * kBlock + i + 1);
        const uint64_t before = s.server->counters().outputReadCount;
        RunAudioCallback(*s.server, in.data(), out.data(), kBlock, 0, 2, 2);
        if (s.server->counters().outputReadCount != before) playedBy_[before] = callbacks_;
        ++callbacks_;
    }

    // One render, as the engine cycle does it; the track's output is kept by output block.
    void Render() {
        const uint64_t block = s.server->counters().outputWriteCount;
        const bool recording = track->recording;
        s.server->updateBuffers();
        if (s.server->counters().outputWriteCount == block) return;
        if (recording && !wasRecording_) takeStarts_.push_back(block);
        wasRecording_ = recording;
        track->service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
        rendered_[block] =
            std::vector<float>(track->output_buffer[0].begin(), track->output_buffer[0].begin() + kBlock);
    }

    // The core thread's turn after a callback: render up to the target the engine would choose, unless
    // it runs late this time (never so late that the next callback finds the ring empty).
    void CoreTurn() {
        const uint64_t outDepth = s.server->outputDepth();
        if (outDepth > 0 && late_(random_)) return;
        RenderAheadInputs in;
        in.blockSize = kBlock;
        in.recording = track->recording;
        in.liveInput = AudioServer::anyTrackNeedsLiveInput(s.song->get_audio_track_snapshot());
        in.playing = true;
        in.transportStartBoost = callbacks_ < 150;
        in.inputDepth = s.server->inputDepth();
        const int target = ChooseRenderAheadTarget(in);
        while (s.server->outputDepth() < static_cast<uint64_t>(target)) {
            if (in.liveInput && !in.recording && s.server->inputDepth() == 0 && s.server->outputDepth() > 0)
                break;
            Render();
        }
    }

    void Run(int callbacks) {
        for (int i = 0; i < callbacks; ++i) {
            Callback();
            CoreTurn();
        }
    }

    // Fired inside a bar, a take starts on the next bar line; fired again inside its second bar, it
    // ends on the bar line after.
    void Take() {
        track->fire();
        while (!track->recording) Run(1);
        Run(kBlocksPerBar * 5 / 4);
        track->fire();
        while (track->recording) Run(1);
    }

    EngineSession s;
    Track* track = nullptr;
    int64_t callbacks_ = 0;
    bool wasRecording_ = false;
    std::vector<uint64_t> takeStarts_;
    std::map<uint64_t, int64_t> playedBy_;
    std::map<uint64_t, std::vector<float>> rendered_;
    std::minstd_rand random_{11};
    std::bernoulli_distribution late_{0.4};
};

TEST_F(TakeInputLead, LoopAndOverdubHoldTheInputAtTheFixedLeadBeforeWhatPlays) {
    const int64_t lead = s.server->inputLeadBlocks();
    ASSERT_EQ(lead, 2) << "at 256 frames the engine renders at most two blocks ahead of live input";
    Render();  // the engine cycle's first block, before the device asks for one
    Run(kBlocksPerBar / 2);
    Take();
    Run(172);  // about a second
    Take();
    Run(16 * kBlocksPerBar / 5);  // 3.2 loops
    ASSERT_EQ(takeStarts_.size(), 2u);
    EXPECT_EQ(s.server->counters().underflowsTotal, 0u) << "the script let the ring run dry";

    // Input frame of each take's first sample: the lead before the callback that took its first block.
    struct TakeInfo {
        int64_t start;  // first output frame recorded
        int64_t input;  // input frame recorded there
    };
    std::vector<TakeInfo> takes;
    for (uint64_t block : takeStarts_) {
        ASSERT_TRUE(playedBy_.count(block));
        takes.push_back({static_cast<int64_t>(block) * kBlock, (playedBy_[block] - lead) * kBlock});
    }
    auto played = [](const TakeInfo& t, int64_t k) {
        return k < t.start + kLoop ? 0.0f : static_cast<float>(t.input + (k - t.start) % kLoop + 1);
    };
    int mismatches = 0;
    int64_t firstBad = -1;
    float got = 0.0f, wanted = 0.0f;
    for (const auto& [block, samples] : rendered_) {
        for (int i = 0; i < kBlock; ++i) {
            const int64_t k = static_cast<int64_t>(block) * kBlock + i;
            bool ramp = false;
            for (const TakeInfo& t : takes)
                ramp = ramp || (k >= t.start + kLoop && k < t.start + kLoop + kDeclick);
            if (ramp) continue;
            // The sum stays an integer below 2^24, so it is exact in float.
            const float expected = played(takes[0], k) + played(takes[1], k);
            if (samples[static_cast<size_t>(i)] != expected && mismatches++ == 0) {
                firstBad = k;
                got = samples[static_cast<size_t>(i)];
                wanted = expected;
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at output frame " << firstBad << ": " << got << " instead of "
                             << wanted << " (takes from " << takes[0].start << " and " << takes[1].start
                             << "; difference " << (got - wanted) / kBlock << " blocks)";
}

}  // namespace
