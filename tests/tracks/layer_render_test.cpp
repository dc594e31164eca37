// Frame rendering of a layer on ramp-valued clips (sample value = frame index), so every output names
// the clip position it was read from: loops, one-shots, regions, reverse and reverse sync, start
// modes, fades, feedback decay, mute and bar lock, from the clip directly, from the time-stretcher and
// from a published warp render.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "layer_test_fixture.h"

namespace {

// Renders layers over known sample values and compares the output with figures worked out by hand.
// Tests mostly set the region and modes, rewind the layer, render, then look at output and layer
// state; a Check pairs an output index with the value expected there. Where arithmetic cannot
// supply the answer, a second object does: a stretcher driven separately, or a twin layer rendered
// frame by frame. Warp tests publish hand-made renders whose values lie above the clip's, so a
// sample shows whether the render or the clip was read.
struct Check {
    int index;
    float value;
};

}  // namespace

using LayerRender = LayerFixture;

TEST_F(LayerRender, DirectPlaybackFrames) {
    struct Case {
        const char* name;
        std::function<void(Layer&)> setup;  // after the region is set, before the rewind
        // Holds changes that must follow the rewind: a seek made earlier would be lost when the
        // rewind moves the position back to the start.
        std::function<void(Layer&)> after_rewind;
        int frames;
        // Worked case for the loop point at 60 BPM, half the recorded tempo: after a seek to 1999
        // the next read is at 1999.5, halfway between the last frame and the wrapped first one,
        // giving (1999 + 1000) / 2 = 1499.5.
        std::vector<Check> checks;
        bool active_after;
    };
    const auto none = [](Layer&) {};
    // With the play start at 500, indexes 0 to 499 read 500 to 999 with gain 1 although a fade-in
    // is set. Index 500 still reads 1000 unfaded, and index 501 is the first to carry the fade, at
    // 1/441. With the play start at 2500, the 500 frames up to the clip end play before the loop
    // returns to 1000.
    const Case cases[] = {
        // The first frame after a rewind or a seek is the start itself.
        {"loop wraps to the region start",
         none,
         none,
         1001,
         {{0, 1000}, {1, 1001}, {999, 1999}, {1000, 1000}},
         true},
        {"one-shot plays its region once, frame for frame",
         [](Layer& l) { l.PlayMode = 0; },
         none,
         1001,
         {{0, 1000}, {998, 1998}, {999, 1999}, {1000, 0}},
         false},
        {"interpolation across the loop point mixes the last and first frames",
         [](Layer& l) { l.PlaybackBpm = 60.0; },
         [](Layer& l) { l.seek(1999.0f, 0.0f); },
         3,
         {{0, 1999}, {1, 1499.5f}, {2, 1000}},
         true},
        {"faster tempo reads faster, without stretch",
         [](Layer& l) { l.PlaybackBpm = 144.0; },
         none,
         10,
         {{0, 1000}, {1, 1001.2f}, {9, 1010.8f}},
         true},
        {"reverse loop runs down and wraps to the end",
         [](Layer& l) { l.Reverse = 1; },
         none,
         1001,
         {{0, 1999}, {999, 1000}, {1000, 1999}},
         true},
        {"reverse one-shot stops at the region start",
         [](Layer& l) { l.Reverse = 1, l.PlayMode = 0; },
         none,
         1001,
         {{999, 1000}, {1000, 0}},
         false},
        {"start mode 2 before the region: lead-in without fades, then the region with fades",
         [](Layer& l) { l.set_play_start(500.0f), l.FadeIn = 441; },
         none,
         502,
         {{0, 500}, {499, 999}, {500, 1000}, {501, 1001.0f / 441.0f}},
         true},
        {"start mode 2 after the region loops back to the region start",
         [](Layer& l) { l.set_play_start(2500.0f); },
         none,
         502,
         {{0, 2500}, {499, 2999}, {500, 1000}, {501, 1001}},
         true},
        {"start mode 2 after the region, one-shot, ends at the clip end",
         [](Layer& l) { l.set_play_start(2500.0f), l.PlayMode = 0; },
         none,
         502,
         {{499, 2999}, {500, 0}, {501, 0}},
         false},
        {"start mode 1 loops the region by phase",
         none,
         [](Layer& l) { l.StartMode = 1; },
         1001,
         {{0, 1000}, {999, 1999}, {1000, 1000}},
         true},
        {"mute silences but keeps moving", [](Layer& l) { l.Mute = 1; }, none, 10, {{0, 0}, {9, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new layer for each case keeps modes, fades and position from leaking into the next. It
        // has to exist before the clip and region are set up on it.
        layer = std::make_unique<Layer>(&track, nullptr, info);
        UseRamp(3000);
        // Both ends are inclusive, so the region holds 1000 frames: index 999 reads 1999, and the
        // 1001st frame shows whether the layer wrapped or stopped.
        Region(1000.0f, 1999.0f);
        c.setup(*layer);
        layer->rewind();
        c.after_rewind(*layer);
        const std::vector<float> out = Render(c.frames);
        for (const Check& k : c.checks) EXPECT_NEAR(out[k.index], k.value, 1e-3) << "frame " << k.index;
        EXPECT_EQ(layer->active != 0, c.active_after);
    }
}

TEST_F(LayerRender, OneShotRewindsToItsStartWhenItEnds) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->PlayMode = 0;
    layer->set_play_start(1500.0f);
    layer->rewind();
    // From 1500 to 1999 there are 500 frames, so the pass ends inside this request. The position
    // then returns to the play start, not to the region start at 1000.
    Render(600);
    EXPECT_FALSE(layer->active);
    EXPECT_EQ(layer->position, 1500.0f);
    EXPECT_EQ(layer->loopCycle, 0);
}

TEST_F(LayerRender, MutedLayerKeepsItsPosition) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->Mute = 1;
    layer->rewind();
    Render(10);
    // The position is that of the last frame read, not of the next one: ten frames from 1000 leave
    // it at 1009, not 1010.
    EXPECT_EQ(layer->position, 1009.0f) << "frames 1000 to 1009 went by unheard";
}

TEST_F(LayerRender, FadesFollowTheReadPosition) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->FadeIn = 441;
    layer->FadeOut = 441;
    layer->rewind();
    const std::vector<float> out = Render(1001);
    for (int k = 0; k < 1001; ++k) {
        const double t = 1000 + k % 1000;
        // The fade-out is measured to 2000, one past the inclusive end, so the last frame at 1999
        // keeps gain 1/441 instead of reaching 0. The two gains multiply, and the clamps hold each
        // at 1 away from its own edge.
        const double gain =
            std::clamp((t - 1000.0) / 441.0, 0.0, 1.0) * std::clamp((2000.0 - t) / 441.0, 0.0, 1.0);
        ASSERT_NEAR(out[k], t * gain, 1e-2) << k;
    }
    EXPECT_EQ(out[0], 0.0f) << "the first frame of the region has gain 0";
    EXPECT_EQ(out[1000], 0.0f) << "and again after the wrap";
}

TEST_F(LayerRender, FeedbackDecaysOncePerPass) {
    UseRamp(110250);
    ctx.track_feedback = 0.5f;
    layer->rewind();
    const std::vector<float> out = Render(110250);
    // The counter is the exponent applied to the track feedback: after 110250 frames it stands
    // near 1.1025, so the gain is 0.5 to that power, about 0.466. The gain therefore falls
    // gradually during the pass, not in one step at the wrap.
    EXPECT_NEAR(layer->FeedbackCounter, 1.1025, 0.01);
    EXPECT_NEAR(layer->feedbackGain, std::pow(0.5, 1.1025), 0.005);
    EXPECT_NEAR(out[110248] / 110249.0f, layer->feedbackGain, 1e-3);  // the last frame before the wrap

    // A negative counter turns the decay off: track_feedback is still 0.5, yet neither the counter
    // nor the gain may move.
    layer->FeedbackCounter = -1.0f;
    layer->feedbackGain = 1.0f;
    Render(1000);
    EXPECT_EQ(layer->FeedbackCounter, -1.0f);
    EXPECT_EQ(layer->feedbackGain, 1.0f);
}

TEST_F(LayerRender, ReverseSyncResumesWhereForwardPlaybackWouldBe) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->ReverseSyncMode = 1;
    layer->rewind();
    std::vector<float> out = Render(100);
    EXPECT_EQ(out.back(), 1099.0f);
    layer->Reverse = 1;
    // Reversing continues from the last frame heard, 1099, without repeating it. 99 frames run
    // from 1098 down to 1000, and the other 201 run from 1999 down to 1799.
    out = Render(300);
    EXPECT_EQ(out.front(), 1098.0f);
    EXPECT_EQ(out.back(), 1799.0f) << "1098 down 300 frames, wrapped at the region start";
    layer->Reverse = 0;
    out = Render(200);
    // Forward playback would have reached 1100 + 300: cross-faded from the last reversed frame over
    // 96 frames, then 1400 onwards.
    EXPECT_NE(out[0], 1400.0f);
    // Index 95 is the last of the 96 cross-fade frames, so the forward position, 1400 + 95, must
    // have full weight by then.
    EXPECT_EQ(out[95], 1495.0f);
    EXPECT_EQ(out[199], 1599.0f);
}

TEST_F(LayerRender, BarLockFollowsTheMetronomePhase) {
    UseRamp(88200);  // one bar at 120 BPM
    ctx.quantize_mode = 1;
    layer->recording = 1;  // bar lock holds while the layer records on a quantized track
    layer->rewind();
    // The position comes from the bar phase and not from the rewind: 0.25 of 88200 frames is
    // 22050.
    ctx.bar_fraction = 0.25;
    std::vector<float> out = Render(2);
    EXPECT_TRUE(layer->block.bar_locked);
    EXPECT_NEAR(out[0], 22050.0f, 0.01f);
    EXPECT_NEAR(out[1], 22051.0f, 0.01f);

    // 0.999 of the bar is frame 88111.8. Index 89 lands on 88200.8, which is 0.8 frames into the
    // next bar.
    ctx.bar_fraction = 0.999;
    out = Render(100, 100);
    EXPECT_NEAR(out[89], 0.8f, 0.05f) << "wrapped into the next bar";
    EXPECT_TRUE(layer->active);

    // The phase is still 0.999, so the same crossing is rendered again; without looping, index 89
    // lies past the bar and must be silent.
    layer->PlayMode = 0;
    out = Render(100, 100);
    EXPECT_EQ(out[89], 0.0f) << "a one-shot ends at the bar";
    EXPECT_FALSE(layer->active);
}

TEST_F(LayerRender, StretcherOutputIsPlayedWhileTheTempoDiffers) {
    // A steady stereo tone, stretched at 1.2: the layer plays exactly what its stretcher renders.
    const int frames = 44100;
    std::vector<float> samples(frames * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 44100.0));
        // The right channel at half level makes swapped or merged channels show up.
        samples[2 * i + 1] = 0.5f * samples[2 * i];
    }
    // The clip gets its own copy because the reference stretcher below reads straight from
    // samples, which must stay filled.
    clip = std::make_unique<AudioClip>(std::vector<float>(samples), 2, frames, 44100);
    layer->clip = clip.get();
    layer->active = 1;
    layer->FadeIn = layer->FadeOut = 0;
    layer->PlaybackBpm = 144.0;
    layer->set_time_stretch_enabled(true);
    layer->rewind();
    std::vector<float> right;
    const std::vector<float> out = Render(2048, 256, &right);
    EXPECT_TRUE(layer->block.stretch_active);

    // The reference must go through the same steps as the layer, in the same order and with the
    // same 256-frame blocks, since its output is compared almost bit for bit.
    LayerTimeStretcher reference;
    reference.prime(0.0);
    reference.set_ratio(1.2);
    StretchSource src{samples.data(), samples.size(), 2, 0.0, static_cast<double>(frames), true};
    for (int block = 0; block < 8; ++block) {
        reference.render_ahead(src, 256, 1.0);
        for (int i = 0; i < 256; ++i) {
            float l, r;
            ASSERT_TRUE(reference.pop(l, r));
            ASSERT_FLOAT_EQ(out[block * 256 + i], l) << block * 256 + i;
            ASSERT_FLOAT_EQ(right[block * 256 + i], r);
        }
    }
    // The first of the 2048 frames sits at position 0, so the last is 2047 steps on: 2047 * 1.2 =
    // 2456.4.
    EXPECT_NEAR(layer->position, 2047 * 1.2, 1e-2) << "the position follows the stretcher's output position";
}

TEST_F(LayerRender, SmallTempoDifferencesPlayDirect) {
    UseRamp(3000);
    layer->set_time_stretch_enabled(true);
    // A ratio of 1.0015 is close enough to 1 that the stretcher stays out even though it is
    // enabled.
    layer->PlaybackBpm = 120.0 * 1.0015;
    layer->rewind();
    Render(256);
    EXPECT_FALSE(layer->block.stretch_active);
}

namespace {

// A render whose main section plays source [1000, 2000) one to one with values 10000 + render frame,
// and whose lead-in section plays [500, 1000) with values 20000 + render frame.
LayerWarpRenderResult RampSection(double source_start, uint64_t frames, float base) {
    LayerWarpRenderResult r;
    r.channel_count = 1;
    r.frame_count = frames;
    r.audio.resize(frames);
    for (uint64_t i = 0; i < frames; ++i) r.audio[i] = base + static_cast<float>(i);
    // One segment maps the whole output to an equally long stretch of source, so render frame i
    // stands for source frame source_start + i.
    r.segment_map.segments = {{0, frames, source_start, source_start + frames, 1.0}};
    r.segment_map.output_frame_count = frames;
    r.segment_map.source_range_start = source_start;
    r.segment_map.source_range_end = source_start + frames;
    // 120 BPM is two beats a second, so 1000 frames come to about 0.045 beats.
    r.segment_map.target_beats = static_cast<double>(frames) / 44100.0 * 2.0;  // at 120 BPM
    return r;
}

}  // namespace

TEST_F(LayerRender, WarpRenderIsPlayedWhenItMatchesTheLayer) {
    struct Case {
        const char* name;
        // Added to the layer's content version when publishing; anything but 0 makes the render
        // belong to other material.
        int version_offset;
        std::vector<Check> checks;
    };
    const Case cases[] = {
        {"matching render", 0, {{0, 10000}, {1, 10001}, {999, 10999}, {1000, 10000}}},
        {"render of older material is ignored", 1, {{0, 1000}, {1, 1001}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer = std::make_unique<Layer>(&track, nullptr, info);
        UseRamp(3000);
        Region(1000.0f, 1999.0f);
        layer->WarpEnabled = 1;
        auto pub = layer->warp_publication();
        // Publishing succeeds in both cases. The version is compared at playback, where a mismatch
        // makes the layer fall back to its clip.
        ASSERT_TRUE(pub->publish(pub->next_generation(), clip.get(), nullptr,
                                 layer->contentVersion + c.version_offset, 120.0, 120.0, 120.0, 120.0, 0.0,
                                 44100.0, RampSection(1000.0, 1000, 10000.0f), LayerWarpRenderResult{}));
        layer->rewind();
        const std::vector<float> out = Render(1001);
        for (const Check& k : c.checks) EXPECT_NEAR(out[k.index], k.value, 1e-3) << "frame " << k.index;
    }
    LayerPlaybackSnapshot snapshot;
    // The layer left over from the loop is the one with the mismatched render. Its snapshot can
    // still be read, but token 0 says that no render was taken up.
    layer->prepare_block(++serial, true, ctx);
    ASSERT_TRUE(layer->read_playback_snapshot(snapshot));
    EXPECT_EQ(snapshot.renderToken, 0u);
}

TEST_F(LayerRender, LeadInIsPlayedFromTheRenderThenTheMainSection) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    layer->set_play_start(500.0f);
    layer->WarpEnabled = 1;
    layer->FadeIn = 441;
    auto pub = layer->warp_publication();
    ASSERT_TRUE(pub->publish(pub->next_generation(), clip.get(), nullptr, layer->contentVersion, 120.0, 120.0,
                             120.0, 120.0, 0.0, 44100.0, RampSection(1000.0, 1000, 10000.0f),
                             RampSection(500.0, 500, 20000.0f)));
    layer->rewind();
    // A play start outside the region puts the layer in start mode 2, which the lead-in depends
    // on; in another mode the checks below would mean nothing.
    ASSERT_EQ(layer->StartMode.load(), 2);
    const std::vector<float> out = Render(502);
    EXPECT_EQ(out[0], 20000.0f) << "no fade on the lead-in";
    EXPECT_EQ(out[499], 20499.0f);
    EXPECT_FALSE(layer->leadInActive);
    // The main section follows from its first frame, fading in from the region start.
    EXPECT_NEAR(out[500], 10000.0f * 1.0f / 441.0f, 1e-2);
    // The main section's first frame already has gain 1/441, unlike a rewind to the region start,
    // where it is 0. That gives about 22.7 and then 45.4.
    EXPECT_NEAR(out[501], 10001.0f * 2.0f / 441.0f, 1e-2);
}

TEST_F(LayerRender, InactiveOrFreeLayersAreSilent) {
    UseRamp(100);
    layer->free = 1;
    // Starting from 1 shows that a silent frame really writes 0 to its outputs instead of leaving
    // them alone.
    float l = 1.0f, r = 1.0f;
    EXPECT_EQ(layer->render_frame(l, r), 0.0f);
    layer->free = 0;
    layer->active = 0;
    EXPECT_EQ(layer->render_frame(l, r), 0.0f);
    EXPECT_EQ(l, 0.0f);
    // Restored so that the missing clip is the only reason left for silence. The fixture still
    // owns the clip; the layer merely points to it.
    layer->active = 1;
    layer->clip = nullptr;
    EXPECT_EQ(layer->render_frame(l, r), 0.0f);
}

TEST_F(LayerRender, StereoReadsBothChannels) {
    UseRamp(100, 2);
    std::vector<float> right;
    const std::vector<float> out = Render(3, 256, &right);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(right[0], 100000.0f);
    float l, r;
    // The return value is the mean of both channels. Three frames have been rendered, so this one
    // is frame 3: (3 + 100003) / 2 = 50003.
    EXPECT_EQ(layer->render_frame(l, r), (3.0f + 100003.0f) / 2.0f);
}

TEST(LayerRenderSupport, AdvanceWrappedPosition) {
    struct Case {
        double base, offset, start, end;
        bool wrap;
        double expected;
    };
    // Past the end, 9 + 2 wraps to 1, or stops at 10 without wrapping. A base far below the range
    // wraps as well: -25 + 1 = -24 becomes 6. A negative offset or a NAN base gives the start, and
    // an empty range gives its single point.
    const Case cases[] = {
        {5, 2, 0, 10, true, 7},   {9, 2, 0, 10, true, 1},   {9, 2, 0, 10, false, 10}, {5, -1, 0, 10, true, 0},
        {5, 1, 10, 10, true, 10}, {NAN, 1, 3, 10, true, 3}, {-25, 1, 0, 10, true, 6},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(AdvanceWrappedPosition(c.base, c.offset, c.start, c.end, c.wrap), c.expected)
            << c.base;
    }
    EXPECT_DOUBLE_EQ(WarpLoopBeats(1, 0, 44100, 120, 240, 1), 8.0);
    // 88200 frames at 44100 Hz last two seconds, which is 4 beats at 120 BPM. With a length of 0
    // the last argument decides instead, 3 * 4 = 12, and a first argument of 0 gives 0 beats.
    EXPECT_DOUBLE_EQ(WarpLoopBeats(2, 88200, 44100, 120, 120, 3), 4.0);
    EXPECT_DOUBLE_EQ(WarpLoopBeats(2, 0, 44100, 120, 120, 3), 12.0);
    EXPECT_DOUBLE_EQ(WarpLoopBeats(0, 88200, 44100, 120, 120, 3), 0.0);
}

// A track mixes its layers a run of frames at a time: the runs must be the very frames, state and end
// of pass that frame-by-frame rendering gives, whatever run lengths the caller asks for.
TEST_F(LayerRender, RunsOfFramesMatchFrameByFrame) {
    struct Case {
        const char* name;
        std::function<void(Layer&)> setup;
        int channels = 2;
    };
    const Case cases[] = {
        {"plain loop at the recorded tempo", [](Layer&) {}},
        {"plain loop of a mono clip", [](Layer&) {}, 1},
        {"one-shot that ends inside a run", [](Layer& l) { l.PlayMode = 0; }},
        {"slower tempo interpolates", [](Layer& l) { l.PlaybackBpm = 60.0; }},
        {"slower tempo of a mono clip", [](Layer& l) { l.PlaybackBpm = 60.0; }, 1},
        {"reverse takes the general path", [](Layer& l) { l.Reverse = 1; }},
        {"fades at both ends", [](Layer& l) { l.FadeIn = 300, l.FadeOut = 300; }},
        {"feedback decay", [](Layer& l) { l.feedbackGain = 0.5f; }},
        {"muted", [](Layer& l) { l.Mute = 1; }},
    };
    // Short runs, chunk-sized ones and whole blocks: the loop seam (every 1000 frames) falls inside
    // runs of every kind.
    const int runs[] = {1, 7, 32, 3, 32, 13, 5, 32, 2, 256, 256, 200, 56, 100, 256};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layer = std::make_unique<Layer>(&track, nullptr, info);
        UseRamp(3000, c.channels);
        auto by_runs = std::make_unique<Layer>(&track, nullptr, info);
        // Both layers get identical settings on the same clip, so a difference can only come from
        // how the frames are requested. The defaults go in before setup, which may override them.
        for (Layer* l : {layer.get(), by_runs.get()}) {
            l->clip = clip.get();
            l->active = 1;
            l->FadeIn = l->FadeOut = 0;
            l->set_start_point(1000.0f);
            l->set_end_point(1999.0f);
            l->set_play_start(1000.0f);
            c.setup(*l);
            l->rewind();
        }
        // A copy, so the feedback set here does not alter the fixture's context.
        LayerBlockContext block_ctx = ctx;
        block_ctx.track_feedback = 0.5f;
        size_t run = 0;
        // Twelve blocks are 3072 frames, enough for three wraps of the 1000-frame region at the
        // recorded tempo. The one-shot ends 232 frames into the fourth block.
        for (int b = 0; b < 12; ++b) {
            block_ctx.frames_per_buffer = 256;
            ++serial;
            layer->prepare_block(serial, true, block_ctx);
            by_runs->prepare_block(serial, true, block_ctx);
            float left[256], right[256];
            for (int done = 0; done < 256;) {
                // The run index carries on across blocks, so the splits differ from block to
                // block. A run is cut to what is left of the block: after 127 frames, a wanted 256
                // becomes 129.
                const int wanted = std::min(runs[run++ % std::size(runs)], 256 - done);
                const int n = by_runs->render_frames(left, right, wanted);
                // A run may come back shorter than asked, but never empty, even after a one-shot
                // has ended; with 0 frames this loop would never finish.
                ASSERT_GE(n, 1);
                ASSERT_LE(n, wanted);
                for (int k = 0; k < n; ++k, ++done) {
                    float l, r;
                    layer->render_frame(l, r);
                    // Exact equality, with no tolerance: rendering in runs must not even round
                    // differently.
                    ASSERT_EQ(left[k], l) << "block " << b << " frame " << done;
                    ASSERT_EQ(right[k], r) << "block " << b << " frame " << done;
                }
            }
            // Equal samples are not enough: a silent or muted layer could drift unnoticed, so the
            // state is compared after each block too.
            EXPECT_EQ(by_runs->position, layer->position);
            EXPECT_EQ(by_runs->active, layer->active);
        }
    }
}
