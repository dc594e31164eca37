// The layer model: construction, setter clamps, regions, warp markers and the published snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "layer_test_fixture.h"

namespace {
// NaN stands for unusable input in the tables below. Comparisons with NaN are false, so a plain
// min/max clamp can let it through; the setters need a check of their own for it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

using LayerModel = LayerFixture;

TEST_F(LayerModel, NullTrackIsRefusedWithItsMessage) {
    // EXPECT_THROW cannot look at the message, so the first constructor is tested with an explicit
    // try. FAIL() records a missing exception and leaves the test, which means the catch block
    // runs only for a real throw.
    try {
        Layer bad(nullptr, nullptr, info);
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid track or song pointer in Layer constructor");
    }
    EXPECT_THROW(Layer(nullptr, nullptr), std::runtime_error);
}

// Covers both ways to construct a layer. The first takes its track settings from a LayerTrackInfo,
// the second reads them from the track, so the two halves use different feedback values (0.5 and
// 0.25) to show where each came from.
TEST_F(LayerModel, ConstructionTakesDefaultsFromTrackAndPreferences) {
    info.reverse_sync_mode = 1;
    info.feedback = 0.5f;
    info.song_time_stretch = true;
    Layer l(&track, nullptr, info);
    EXPECT_FLOAT_EQ(l.Volume, 0.7f);
    EXPECT_FLOAT_EQ(l.Gain, 1.0f);
    EXPECT_EQ(l.PlayMode, 1);
    EXPECT_EQ(l.ReverseSyncMode.load(), 1);
    EXPECT_FLOAT_EQ(l.feedbackGain, 0.5f);
    EXPECT_EQ(l.FadeIn, 441);  // 10 ms at 44100 Hz
    EXPECT_EQ(l.loopCycle, -1);
    EXPECT_EQ(l.name, "Layer_JJJ0");
    // An end of -1 means no end is set: the region then runs to the end of the clip, as
    // EffectiveRegion checks.
    EXPECT_EQ(l.EndPoint, -1.0f);
    EXPECT_TRUE(l.songTimeStretch);
    EXPECT_EQ(l.contentVersion, 1u);
    EXPECT_GT(l.change_count(), 1u);
    EXPECT_EQ(l.warp_publication()->requested_generation(), 1u) << "song time-stretch marks the render stale";
    // The form that reads the track itself.
    track.reverse_sync_mode = 1;
    track.feedback = 0.25f;
    Layer from_track(&track, nullptr);
    EXPECT_EQ(from_track.ReverseSyncMode.load(), 1);
    EXPECT_FLOAT_EQ(from_track.feedbackGain, 0.25f);
}

// The length is ms * rate / 1000, cut to whole frames after the limits are applied. 500 ms is held
// to the 100 ms maximum and gives 4410 frames. 2000 ms gives 44100 although its maximum is 5000,
// so one second is a ceiling of its own. A maximum of 0.01 ms still yields 4 frames, the length of
// 0.1 ms. A NaN length becomes 0, while a NaN maximum or a zero rate falls back and leaves 10 ms
// at 441.
TEST(LayerFadeFrames, MillisecondsToFrames) {
    struct Case {
        double ms, max_ms, rate;
        int32_t frames;
    };
    const Case cases[] = {
        {10.0, 100.0, 44100.0, 441}, {500.0, 100.0, 44100.0, 4410}, {kNaN, 100.0, 44100.0, 0},
        {10.0, kNaN, 44100.0, 441},  {-5.0, 100.0, 44100.0, 0},     {2000.0, 5000.0, 44100.0, 44100},
        {10.0, 0.01, 44100.0, 4},    {10.0, 100.0, 0.0, 441},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LayerFadeFrames(c.ms, c.max_ms, c.rate), c.frames) << c.ms << " " << c.max_ms;
}

// The side the pan leans towards stays at full gain and the other falls linearly: 0.25 gives right
// = 2 * 0.25 = 0.5, and 0.75 gives left = 2 * (1 - 0.75) = 0.5. The centre keeps both at 1. A pan
// of 2.0 acts like 1.0 and silences the left.
TEST_F(LayerModel, PanGains) {
    struct Case {
        float pan, left, right;
    };
    const Case cases[] = {
        {0.25f, 1.0f, 0.5f}, {0.75f, 0.5f, 1.0f}, {0.5f, 1.0f, 1.0f}, {0.0f, 1.0f, 0.0f}, {2.0f, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        layer->set_pan(c.pan);
        EXPECT_FLOAT_EQ(layer->panGainLeft, c.left) << c.pan;
        EXPECT_FLOAT_EQ(layer->panGainRight, c.right) << c.pan;
    }
    layer->set_pan(0.25f);
    // Unlike the setters in the next test, which replace NaN with a default, set_pan keeps the
    // previous pan and its gains.
    layer->set_pan(std::numeric_limits<float>::quiet_NaN());
    EXPECT_FLOAT_EQ(layer->Pan, 0.25f);
    EXPECT_FLOAT_EQ(layer->panGainRight, 0.5f);
    // The result is random, so the range is checked over many draws. It stops short of 0 and 1,
    // which leaves both channels audible.
    for (int i = 0; i < 50; ++i) {
        layer->randomize_pan();
        EXPECT_GE(layer->Pan, 0.05f);
        EXPECT_LE(layer->Pan, 0.95f);
    }
}

TEST_F(LayerModel, SettersClampAndReplaceNonFiniteValues) {
    UseRamp(1000);
    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<double()> get;
        double expected;
    };
    Layer& l = *layer;
    // The rows run in order on one layer, and each starts from the value the row before left. That
    // gives the NaN rows their meaning: the centre is 16.0 when NaN arrives and must become 0.5,
    // and the end is 500 when NaN arrives and must become -1. Points are frame indices, so in a
    // clip of 1000 frames the largest is 999.
    const Case cases[] = {
        {"tune above range", [&] { l.set_tune_semitones(30.0); }, [&] { return l.TuneSemitones; }, 24.0},
        {"tune below range", [&] { l.set_tune_semitones(-30.0); }, [&] { return l.TuneSemitones; }, -24.0},
        {"tune rounds to cents", [&] { l.set_tune_semitones(1.234); }, [&] { return l.TuneSemitones; }, 1.23},
        {"tune NaN", [&] { l.set_tune_semitones(kNaN); }, [&] { return l.TuneSemitones; }, 0.0},
        {"zoom NaN", [&] { l.set_waveform_zoom_x(kNaN); }, [&] { return l.WaveformZoomX; }, 1.0},
        {"zoom low", [&] { l.set_waveform_zoom_x(0.5); }, [&] { return l.WaveformZoomX; }, 1.0},
        {"zoom high", [&] { l.set_waveform_zoom_x(500.0); }, [&] { return l.WaveformZoomX; }, 128.0},
        {"center high", [&] { l.set_waveform_view_center(20.0); }, [&] { return l.WaveformViewCenter; },
         16.0},
        {"center NaN", [&] { l.set_waveform_view_center(kNaN); }, [&] { return l.WaveformViewCenter; }, 0.5},
        {"center low", [&] { l.set_waveform_view_center(-1.0); }, [&] { return l.WaveformViewCenter; }, 0.0},
        {"start negative", [&] { l.set_start_point(-5.0f); }, [&] { return l.StartPoint; }, 0.0},
        {"start infinite", [&] { l.set_start_point(static_cast<float>(kInf)); }, [&] { return l.StartPoint; },
         0.0},
        {"end beyond clip", [&] { l.set_end_point(5000.0f); }, [&] { return l.EndPoint; }, 999.0},
        {"end inside", [&] { l.set_end_point(500.0f); }, [&] { return l.EndPoint; }, 500.0},
        {"end NaN", [&] { l.set_end_point(static_cast<float>(kNaN)); }, [&] { return l.EndPoint; }, -1.0},
        {"play start beyond clip", [&] { l.set_play_start(5000.0f); }, [&] { return l.PlayStart; }, 999.0},
        {"play start negative", [&] { l.set_play_start(-3.0f); }, [&] { return l.PlayStart; }, 0.0},
        {"original bars NaN", [&] { l.set_original_bars(kNaN); }, [&] { return l.OriginalBars; }, 0.0},
        {"playback bars infinite", [&] { l.set_playback_bars(kInf); }, [&] { return l.PlaybackBars.load(); },
         1.0},
    };
    for (const Case& c : cases) {
        c.set();
        // Getters return double for float and double fields alike; the tolerance absorbs the
        // rounding of values such as 1.23.
        EXPECT_NEAR(c.get(), c.expected, 1e-9) << c.name;
    }
}

// An edit must raise the count by exactly one. Snapshots carry the count they were made under, and
// take_playback_change refuses one whose count is no longer current.
TEST_F(LayerModel, EditsCountChangesOnce) {
    UseRamp(1000);
    Layer& l = *layer;
    const std::pair<const char*, std::function<void()>> edits[] = {
        {"start", [&] { l.set_start_point(10.0f); }},
        {"end", [&] { l.set_end_point(900.0f); }},
        {"play start", [&] { l.set_play_start(20.0f); }},
        {"original bars", [&] { l.set_original_bars(2.0); }},
        {"playback bars", [&] { l.set_playback_bars(2.0); }},
        {"double bpm", [&] { l.double_original_bpm(); }},
        {"halve bpm", [&] { l.halve_original_bpm(); }},
        {"stretch", [&] { l.set_time_stretch_enabled(true); }},
        {"seek", [&] { l.seek(5.0f, 0.0f); }},
    };
    for (const auto& [name, edit] : edits) {
        // Read again for each edit, because the count keeps rising through the list.
        const uint64_t before = l.change_count();
        edit();
        EXPECT_EQ(l.change_count(), before + 1) << name;
    }
    // The double and halve edits above cancel out, so this doubling starts from 120.
    EXPECT_FLOAT_EQ(l.double_original_bpm(), 240.0f);
}

TEST_F(LayerModel, TuneMarksTheRenderStaleOnlyWhenItChanges) {
    auto pub = layer->warp_publication();
    const uint64_t g = pub->requested_generation();
    // Tuning is rounded to cents before it is compared: 1.234 is stored as 1.23 and asks for a new
    // render, then 1.231 also rounds to 1.23 and asks for nothing.
    layer->set_tune_semitones(1.234);
    EXPECT_EQ(pub->requested_generation(), g + 1);
    layer->set_tune_semitones(1.231);
    EXPECT_EQ(pub->requested_generation(), g + 1);
}

// EndPoint names the last frame played, while LayerRegion::end is one past it, so 100 to 199
// becomes [100, 200). A region keeps at least one frame: a start of 5000 is pulled back to 999 and
// ends at 1000, and an end of 100 before a start of 500 gives [500, 501).
TEST_F(LayerModel, EffectiveRegion) {
    struct Case {
        const char* name;
        float start, end;
        bool use_selection;
        LayerRegion expected;
    };
    const Case cases[] = {
        {"end -1 covers the clip", 0.0f, -1.0f, true, {0.0f, 1000.0f, 1000.0f, true}},
        {"inclusive end becomes exclusive", 100.0f, 199.0f, true, {100.0f, 200.0f, 1000.0f, true}},
        {"start beyond the clip is one frame", 5000.0f, -1.0f, true, {999.0f, 1000.0f, 1000.0f, true}},
        {"end before start", 500.0f, 100.0f, true, {500.0f, 501.0f, 1000.0f, true}},
        {"selection off", 100.0f, 199.0f, false, {0.0f, 1000.0f, 1000.0f, true}},
    };
    UseRamp(1000);
    for (const Case& c : cases) {
        // Written straight to the fields, since the setters would clamp 5000 to 999 before
        // effective_region saw it.
        layer->StartPoint = c.start;
        layer->EndPoint = c.end;
        layer->UseSelection = c.use_selection;
        const LayerRegion r = layer->effective_region();
        EXPECT_EQ(r.start, c.expected.start) << c.name;
        EXPECT_EQ(r.end, c.expected.end) << c.name;
        EXPECT_EQ(r.frames, c.expected.frames) << c.name;
        EXPECT_EQ(r.valid, c.expected.valid) << c.name;
    }
    layer->clip = nullptr;
    EXPECT_FALSE(layer->effective_region().valid);
    // The static form takes the frame count as an argument. With no frames even the one-frame
    // minimum gives way and the result is empty; a NaN start counts as 0.
    EXPECT_EQ(Layer::clamp_region(10.0, 5.0, 0), std::make_pair(0.0, 0.0));
    EXPECT_EQ(Layer::clamp_region(kNaN, -1.0, 100), std::make_pair(0.0, 100.0));
    EXPECT_EQ(Layer::clamp_region(50.0, 20.0, 100), std::make_pair(50.0, 51.0));
}

// Mode 0 means the play start lies inside the region, mode 2 that it lies outside on either side.
// The last frame, 1999, still counts as inside.
TEST_F(LayerModel, StartModeFollowsPlayStartAgainstTheRegion) {
    UseRamp(3000);
    Region(1000.0f, 1999.0f);
    struct Case {
        float play_start;
        uint8_t mode;
    };
    for (const Case& c : {Case{1500.0f, 0}, Case{2500.0f, 2}, Case{500.0f, 2}, Case{1999.0f, 0}}) {
        layer->set_play_start(c.play_start);
        layer->refresh_start_mode();
        EXPECT_EQ(layer->StartMode.load(), c.mode) << c.play_start;
    }
    // A refresh that finds the mode already right must not count as a change, or it would make a
    // current snapshot stale.
    const uint64_t before = layer->change_count();
    layer->refresh_start_mode();
    EXPECT_EQ(layer->change_count(), before);
}

// A list is taken whole or refused whole. Frames must lie from 1 to the last frame of the clip,
// beats must be finite and above zero, and beats must rise with the frames once the list is
// sorted.
TEST_F(LayerModel, WarpMarkersAreValidatedAsAWhole) {
    UseRamp(100000);
    auto pub = layer->warp_publication();
    std::vector<WarpMarker> many;
    for (int i = 1; i <= 8192; ++i) many.push_back({i, static_cast<double>(i)});
    EXPECT_TRUE(layer->set_warp_markers(true, many));
    EXPECT_EQ(layer->WarpMarkers.size(), 8192u);
    // Frame and beat fit after the 8192 before them, so the refusal can come only from the number
    // of markers.
    many.push_back({9000, 9000.0});
    EXPECT_FALSE(layer->set_warp_markers(true, many));
    EXPECT_EQ(layer->WarpMarkers.size(), 8192u) << "a refused list keeps the previous markers";

    struct Case {
        const char* name;
        std::vector<WarpMarker> markers;
        bool accepted;
    };
    const Case cases[] = {
        {"frame 0", {{0, 1.0}}, false},
        {"last frame", {{99999, 1.0}}, true},
        {"past the last frame", {{100000, 1.0}}, false},
        {"equal beats", {{100, 1.0}, {200, 1.0}}, false},
        {"beats running backwards", {{100, 2.0}, {200, 1.0}}, false},
        {"zero beat", {{100, 0.0}}, false},
        {"NaN beat", {{100, kNaN}}, false},
        {"unsorted but consistent", {{200, 2.0}, {100, 1.0}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(layer->set_warp_markers(true, c.markers), c.accepted) << c.name;
    // The last case was accepted, so its markers are the ones stored, now with frame 100 in front.
    EXPECT_EQ(layer->WarpMarkers.front().SourceFrame, 100) << "stored sorted";

    const uint64_t g = pub->requested_generation();
    // Passed unsorted on purpose: the comparison with the stored markers has to come after
    // sorting, or the same list would trigger a needless render.
    EXPECT_TRUE(layer->set_warp_markers(true, {{200, 2.0}, {100, 1.0}}));
    EXPECT_EQ(pub->requested_generation(), g) << "the same list is no change";
    layer->clear_warp();
    EXPECT_EQ(pub->requested_generation(), g + 1);
    EXPECT_FALSE(layer->WarpEnabled);
    // Without a clip there is no frame range to check markers against, so they are refused, but
    // switching warp off with an empty list must still work.
    layer->clip = nullptr;
    EXPECT_FALSE(layer->set_warp_markers(true, {{100, 1.0}}));
    EXPECT_TRUE(layer->set_warp_markers(false, {}));
}

TEST_F(LayerModel, TimeStretchSwitchPrimesTheStretcher) {
    UseRamp(1000);
    auto pub = layer->warp_publication();
    const uint64_t g = pub->requested_generation();
    layer->set_time_stretch_enabled(true);
    EXPECT_TRUE(layer->stretcher.primed);
    EXPECT_EQ(pub->requested_generation(), g + 1);
    // Stands for audio left in the ring. Switching off has to empty it, or the next start could
    // play old material.
    layer->stretcher.ring_fill = 10;
    layer->set_time_stretch_enabled(false);
    EXPECT_EQ(layer->stretcher.ring_fill, 0u);
    layer->set_song_time_stretch(true);
    // Three requests since g: stretch on, stretch off, and song stretch on.
    EXPECT_EQ(pub->requested_generation(), g + 3);
}

TEST_F(LayerModel, SnapshotReaderGivesUpAfterFourAttempts) {
    LayerPlaybackSnapshot published;
    published.position = 0.5;
    layer->playbackSnapshot.write(published);
    // With begin_write left open the record counts as being written, so no attempt can succeed.
    // The limit on attempts keeps a reader from spinning forever; it gets false, and out does not
    // show the 0.5 written before.
    layer->playbackSnapshot.begin_write();  // a writer that never finishes
    LayerPlaybackSnapshot out;
    int attempts = 0;
    EXPECT_FALSE(layer->playbackSnapshot.read(out, &attempts));
    EXPECT_EQ(attempts, 4);
    EXPECT_FALSE(layer->read_playback_snapshot(out));
    EXPECT_EQ(out.position, -1.0);
    EXPECT_EQ(out.epoch, 0u);
}

TEST_F(LayerModel, ViewSnapshotPublishesOnlyUsableRecords) {
    LayerViewSnapshot v;
    EXPECT_FALSE(layer->read_view_snapshot(v));
    EXPECT_EQ(v.loops, 1);
    // Three records with one unusable value each. They must leave the snapshot as if nothing had
    // been published.
    layer->publish_view_snapshot(0.5, 0.0, 0.0, 1.0, 1.0, 1, 7, true);   // no loop beats
    layer->publish_view_snapshot(0.5, 4.0, 0.0, 1.0, kNaN, 1, 7, true);  // song beat not finite
    layer->publish_view_snapshot(0.5, 4.0, 0.0, 1.0, 1.0, 0, 7, true);   // no epoch
    EXPECT_FALSE(layer->read_view_snapshot(v));
    // A usable record with values out of range is repaired instead of refused: position 1.5
    // becomes 1.0, and the region end 0.2, which lies before the start, is raised to 0.6.
    layer->publish_view_snapshot(1.5, 4.0, 0.6, 0.2, 3.0, 2, 7, false);
    ASSERT_TRUE(layer->read_view_snapshot(v));
    EXPECT_EQ(v.position, 1.0);
    EXPECT_EQ(v.regionStart, 0.6);
    EXPECT_EQ(v.regionEnd, 0.6);
    EXPECT_EQ(v.changeCount, 7u);
    EXPECT_EQ(v.loops, 0);
}

// A change is handed out when the epoch matches, the render token has not been taken yet and the
// change count is current. The steps below break one of these at a time.
TEST_F(LayerModel, PlaybackChangeIsHandedOutOncePerRender) {
    UseRamp(44100);
    layer->Reverse = 0;
    layer->WarpEnabled = 1;
    LayerPlaybackSnapshot s;
    s.position = 0.5;
    s.loopBeats = 4.0;
    s.renderPosition = 0.25;
    s.renderBeats = 4.0;
    s.renderPositionValid = 1;
    s.renderToken = 7;
    s.songBeat = 2.0;
    s.epoch = 3;
    s.changeCount = layer->change_count();
    layer->playbackSnapshot.write(s);
    // The refusal must not use up token 7, since the next call takes it with the right epoch.
    EXPECT_FALSE(layer->take_playback_change(2)) << "another epoch";
    EXPECT_TRUE(layer->take_playback_change(3));
    EXPECT_FALSE(layer->take_playback_change(3));
    s.renderToken = 8;
    layer->playbackSnapshot.write(s);
    EXPECT_TRUE(layer->take_playback_change(3));
    layer->bump_change_count();
    // A fresh token, so that the outdated change count is the only ground for refusal.
    s.renderToken = 9;
    layer->playbackSnapshot.write(s);
    EXPECT_FALSE(layer->take_playback_change(3)) << "stale snapshot";
}

TEST_F(LayerModel, ReleasingMaterialDropsClipMidiAndRender) {
    UseRamp(100);
    layer->midiClip = new MidiClip();
    const uint64_t version = layer->contentVersion;
    layer->release_material();
    EXPECT_EQ(layer->clip, nullptr);
    EXPECT_EQ(layer->midiClip, nullptr);
    // One step for the whole release, though two clips were dropped.
    EXPECT_EQ(layer->contentVersion, version + 1);
}
