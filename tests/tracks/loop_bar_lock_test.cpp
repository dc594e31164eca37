// A bar-quantised loop stays sample-locked to the bar through the engine objects: the Song's transport,
// the metronome's bar handlers, the scheduler, the track transport and Track::process_block. Whatever
// the block length, and whether or not the bar line falls on a block boundary, every output frame is
// the clip frame at that distance from the loop's start, modulo the loop length; and a take recorded
// on the bar holds exactly its bars, from the line's own frame on, and loops on the bar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <ostream>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/layer_capture.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_process.h"

namespace {

constexpr double kRate = 44100.0;

struct LoopCase {
    const char* what;
    int block;
    double bpm;
    int bars;
    int quantize_mode;
    bool fired_while_playing;  // else the cell is fired with the transport stopped, then it starts
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.what; }

// Frames of `bars` bars at `bpm`; every case uses a tempo whose bar is a whole number of frames.
int BarFrames(double bpm) { return static_cast<int>(std::lround(60.0 / bpm * 4.0 * kRate)); }

class LoopBarLock : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        const LoopCase& c = GetParam();
        device = std::make_unique<ScriptedInputConfig>(kRate, c.block, 1);
        song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->audio_config = device.get();
        song->metro->set_is_muted(true);
        track = song->add_track(0, 0, c.quantize_mode, true);
        track->monitor_style = 2;  // playback only: the output is the loop
        track->layers_random_panning = false;
        track->set_fade_in(0);
        track->set_fade_out(0);

        // Sample k holds k + 1, so every output frame names the clip frame it played.
        loop_frames = c.bars * BarFrames(c.bpm);
        std::vector<float> samples(static_cast<size_t>(loop_frames));
        for (int k = 0; k < loop_frames; ++k) samples[static_cast<size_t>(k)] = static_cast<float>(k + 1);
        clip = std::make_unique<AudioClip>(std::move(samples), 1, loop_frames, static_cast<int32_t>(kRate));
        // A launch while the transport runs needs a track that is not playing at the start: its loop
        // waits in the second row, and the transport starts on the empty first.
        if (c.fired_while_playing) track->current_scene = 1;
        Layer* layer = track->current_scene_slot()->layers[0];
        layer->free = 0;
        layer->Id = 0;
        layer->clip = clip.get();
        layer->FadeIn = layer->FadeOut = 0;
        layer->OriginalBpm = layer->PlaybackBpm = c.bpm;
        layer->OriginalBars = c.bars;
        layer->PlaybackBars.store(c.bars);
        song->set_bpm(static_cast<float>(c.bpm));
    }
    void TearDown() override {
        song.reset();
        DestroyUiBusQueues();
    }

    // One block as the renderer runs it: the track's block, then the metronome (bar handlers run after
    // the block). Appends the track's left output.
    void Block() {
        const int n = GetParam().block;
        track->process_block(static_cast<uint64_t>(n), nullptr, 0);
        out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + n);
        song->metro->tick(static_cast<uint64_t>(n));
    }

    std::unique_ptr<ScriptedInputConfig> device;
    std::unique_ptr<Song> song;
    Track* track = nullptr;
    std::unique_ptr<AudioClip> clip;
    int loop_frames = 0;
    std::vector<float> out;
};

TEST_P(LoopBarLock, EveryFrameIsTheClipFrameAtItsDistanceFromTheLoopStart) {
    const LoopCase& c = GetParam();
    const int bar = BarFrames(c.bpm);
    int64_t start = 0;  // the output frame the loop starts on
    if (c.fired_while_playing) {
        track->current_scene = 0;
        song->start_playback(false);
        ASSERT_FALSE(track->playing);
        track->current_scene = 1;
        track->fire();  // quantised: the launch waits for the bar line
        ASSERT_TRUE(track->playback_triggered);
        while (static_cast<int64_t>(out.size()) < bar) Block();
        // The bar handler runs after the block that crosses the line: the loop starts with the next block.
        start = static_cast<int64_t>(out.size());
        ASSERT_TRUE(track->playing);
    } else {
        track->fire();  // transport stopped: a quantised launch is queued
        ASSERT_TRUE(track->playback_triggered);
        song->start_playback(false);  // the cell starts with the transport, on the first bar line
        ASSERT_TRUE(track->playing);
        EXPECT_FALSE(track->playback_triggered);
    }
    // Several loop cycles and then some, so that the end is not on a block or bar boundary either.
    const int64_t until = start + 4LL * loop_frames + bar / 3;
    while (static_cast<int64_t>(out.size()) < until) Block();

    // The first cycle names its clip frames (within the float rounding of the gain at values this
    // large, far below a frame); every later frame is exactly, bit for bit, the frame one loop earlier.
    const double gain = out[static_cast<size_t>(start)];  // clip frame 0 holds 1
    ASSERT_GT(gain, 0.0);
    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t n = start; n < static_cast<int64_t>(out.size()); ++n) {
        const bool ok =
            n < start + loop_frames
                ? std::fabs(out[static_cast<size_t>(n)] / gain - 1.0 - static_cast<double>(n - start)) < 0.05
                : out[static_cast<size_t>(n)] == out[static_cast<size_t>(n - loop_frames)];
        if (!ok && mismatches++ == 0) first_bad = n;
    }
    if (first_bad >= 0) {
        const double played = out[static_cast<size_t>(first_bad)] / gain - 1.0;
        ADD_FAILURE() << mismatches << " frames differ; output frame " << first_bad << " played clip frame "
                      << played << " instead of " << (first_bad - start) % loop_frames << " (a loop of "
                      << loop_frames << " frames from output frame " << start << ")";
    }
    for (int64_t n = 0; n < start; ++n) ASSERT_EQ(out[static_cast<size_t>(n)], 0.0f) << n;
}

// 120 BPM: a bar of 88200 frames, 100 BPM: 105840; neither is a multiple of 64, 256 or 1024.
INSTANTIATE_TEST_SUITE_P(Blocks, LoopBarLock,
                         ::testing::Values(LoopCase{"Block256OneBar", 256, 120.0, 1, 1, false},
                                           LoopCase{"Block64OneBar", 64, 120.0, 1, 1, false},
                                           LoopCase{"Block1024OneBar", 1024, 120.0, 1, 1, false},
                                           LoopCase{"Block256TwoBarsAt100", 256, 100.0, 2, 2, false},
                                           LoopCase{"Block1000OneBarAt100", 1000, 100.0, 1, 1, false},
                                           LoopCase{"Block256LaunchedAtTheBar", 256, 120.0, 1, 1, true},
                                           LoopCase{"Block1024TwoBarsLaunchedAtTheBar", 1024, 100.0, 2, 2,
                                                    true}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return info.param.what; });

}  // namespace

namespace {

// A take recorded at the session tempo starts and ends on the bar line's own frame, wherever the line
// falls inside a block: it holds exactly its bars, begins with the input frame on the line, and once
// it ends it plays on as if it had started on that line, so its loop stays on the bar for good.
struct TakeCase {
    const char* what;
    int block;
    double bpm;
    int quantize_mode;  // 1: a one-bar take; 2: the second fire, in the take's second bar, ends it
    int bars;
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.what; }

class TakeOnTheBar : public ::testing::TestWithParam<TakeCase> {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        SongSettings settings;
        settings.layerFadeInMs = 0.0;  // takes without fades: the output is the input itself
        settings.layerFadeOutMs = 0.0;
        PublishPreferencesSnapshot(settings);
        const TakeCase& c = GetParam();
        device = std::make_unique<ScriptedInputConfig>(kRate, c.block, 1);
        song = std::make_unique<Song>(ProcessSessionEngine());
        song->set_num_scenes(2);
        song->audio_config = device.get();
        song->metro->set_is_muted(true);
        song->set_bpm(static_cast<float>(c.bpm));
        track = song->add_track(0, 0, c.quantize_mode, true);
        track->monitor_style = 2;  // playback only: the output is the take
        track->layers_random_panning = false;
        track->set_fade_in(0);
        track->set_fade_out(0);
        track->set_armed(true);
        track->input_channels = {0};
    }
    void TearDown() override {
        song.reset();
        DestroyUiBusQueues();
    }

    // One block as the renderer runs it, with input frame n holding n + 1 (n counted from the
    // transport's start), then the metronome. Appends the track's left output.
    void Block() {
        const int n = GetParam().block;
        std::vector<float>& in = device->channel(0);
        for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<float>(out.size() + i + 1);
        track->process_block(static_cast<uint64_t>(n), nullptr, 0);
        out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + n);
        song->metro->tick(static_cast<uint64_t>(n));
        track->service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
    }
    void BlocksUntil(int64_t frame) {
        while (static_cast<int64_t>(out.size()) < frame) Block();
    }

    std::unique_ptr<ScriptedInputConfig> device;
    std::unique_ptr<Song> song;
    Track* track = nullptr;
    std::vector<float> out;
};

TEST_P(TakeOnTheBar, HoldsItsBarsFromTheLineOnAndLoopsOnTheBar) {
    const TakeCase& c = GetParam();
    const int64_t bar = BarFrames(c.bpm);
    song->start_playback(false);
    BlocksUntil(bar / 3);
    track->fire();  // the take starts on the next bar line: frame `bar`
    ASSERT_TRUE(track->recording_triggered);
    BlocksUntil(bar + bar / 2);
    ASSERT_TRUE(track->recording);
    if (c.quantize_mode == 2) {
        BlocksUntil(c.bars * bar + bar / 2);
        track->fire();  // ends on the next line
    }
    const int64_t end_line = (1 + c.bars) * bar;
    BlocksUntil(end_line);  // the block that reaches the closing line ends the take
    ASSERT_FALSE(track->recording);
    ASSERT_TRUE(track->playing);
    const int64_t playing_from = static_cast<int64_t>(out.size());

    Layer* layer = track->current_scene_slot()->layers[0];
    ASSERT_NE(layer->clip, nullptr);
    const int64_t length = c.bars * bar;
    ASSERT_EQ(static_cast<int64_t>(layer->clip_frames()), length)
        << "the take is not " << c.bars << " bars long";
    const size_t channels = static_cast<size_t>(std::max(1, layer->clip->channels));
    auto take = [&](int64_t k) { return layer->clip->samples[static_cast<size_t>(k) * channels]; };
    // The take's first frame is the input frame on the opening line, and every frame follows.
    EXPECT_EQ(take(0), static_cast<float>(bar + 1));
    EXPECT_EQ(take(length - 1), static_cast<float>(end_line));

    // Three loops and then some: output frame n plays take frame (n - end_line) mod length. (The
    // first frames after the take ended fade in from silence.)
    BlocksUntil(end_line + 3 * length + bar / 3);
    const int64_t check_from = playing_from + 256;
    const double gain = out[static_cast<size_t>(check_from)] / take((check_from - end_line) % length);
    ASSERT_GT(gain, 0.0);
    int mismatches = 0;
    int64_t first_bad = -1;
    for (int64_t n = check_from; n < static_cast<int64_t>(out.size()); ++n) {
        const double want = gain * take((n - end_line) % length);
        if (std::fabs(out[static_cast<size_t>(n)] - want) > 1e-3 * want && mismatches++ == 0) first_bad = n;
    }
    if (first_bad >= 0) {
        ADD_FAILURE() << mismatches << " frames off the bar; output frame " << first_bad
                      << " played input frame " << out[static_cast<size_t>(first_bad)] / gain - 1.0
                      << " instead of " << take((first_bad - end_line) % length) - 1.0f;
    }
}

// A MIDI take alike: its length is its bars, its events sit at their distance from the opening line,
// and once it ends it plays on from where the closing line left it.
TEST_P(TakeOnTheBar, AMidiTakeHoldsItsBarsFromTheLine) {
    const TakeCase& c = GetParam();
    const int64_t bar = BarFrames(c.bpm);
    track->set_content_type(kTrackMidi);
    song->start_playback(false);
    BlocksUntil(bar / 3);
    track->fire();
    // Notes at these distances from the opening line, each held for 100 frames.
    const int64_t notes[] = {1000, bar / 2, c.bars * bar - 500};
    const int64_t end_line = (1 + c.bars) * bar;
    bool pressed = c.quantize_mode != 2;
    while (static_cast<int64_t>(out.size()) < end_line) {
        const int n = c.block;
        const int64_t at = static_cast<int64_t>(out.size());
        BlockMidiEvent events[8];
        int count = 0;
        for (int64_t d : notes) {
            for (int64_t f : {bar + d, bar + d + 100}) {
                if (f >= at && f < at + n)
                    events[count++] = BlockMidiEvent{static_cast<uint8_t>(f == bar + d ? 0x90 : 0x80), 60,
                                                     static_cast<uint8_t>(f == bar + d ? 100 : 0),
                                                     static_cast<uint32_t>(f - at), 0};
            }
        }
        track->process_block(static_cast<uint64_t>(n), count > 0 ? events : nullptr, count);
        out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + n);
        song->metro->tick(static_cast<uint64_t>(n));
        track->service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
        if (!pressed && static_cast<int64_t>(out.size()) > c.bars * bar + bar / 2) {
            track->fire();
            pressed = true;
        }
    }
    ASSERT_FALSE(track->recording);
    Layer* layer = nullptr;
    for (Layer* l : track->current_scene_slot()->layers)
        if (l != nullptr && !l->free && l->midiClip != nullptr && l->active) layer = l;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->midiClip->LengthSamples, c.bars * bar);
    std::vector<int64_t> ons;
    for (const MidiEvent& e : layer->midiClip->events)
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0) ons.push_back(e.sampleOffset);
    EXPECT_EQ(ons, std::vector<int64_t>(std::begin(notes), std::end(notes)));
    EXPECT_EQ(static_cast<int64_t>(layer->position), static_cast<int64_t>(out.size()) - end_line)
        << "the take does not play on from the closing line";
}

// 120 BPM: a bar of 88200 frames, 100 BPM: 105840; the lines fall inside blocks of 256, 64 and 1000.
INSTANTIATE_TEST_SUITE_P(Takes, TakeOnTheBar,
                         ::testing::Values(TakeCase{"OneBarAt120Block256", 256, 120.0, 1, 1},
                                           TakeCase{"OneBarAt100Block64", 64, 100.0, 1, 1},
                                           TakeCase{"TwoBarsAt120Block256", 256, 120.0, 2, 2},
                                           TakeCase{"FourBarsAt100Block1000", 1000, 100.0, 2, 4}),
                         [](const ::testing::TestParamInfo<TakeCase>& info) { return info.param.what; });

}  // namespace

namespace {

// At a tempo whose bar is no whole number of frames a take holds its bars to within a frame, and its
// loop starts again where the bar grid puts the line rather than after its own whole frames: for 200
// bars every output frame plays the input frame a whole number of loops (of the grid's length) before
// it, to within two frames (the take's ends and the reads each round to the frame), with no gap at a
// seam. A loop restarted at its own length would drift by the bar's fraction of a frame every time
// round.
class TakeOnAFractionalBar : public TakeOnTheBar {};

TEST_P(TakeOnAFractionalBar, PlaysOnTheBarGridForTwoHundredBars) {
    const TakeCase& c = GetParam();
    const double bar = song->metro->get_samples_per_bar();
    ASSERT_GT(std::fabs(bar - std::round(bar)), 0.1) << "the case needs a bar of no whole number of frames";
    song->start_playback(false);
    BlocksUntil(static_cast<int64_t>(bar / 3));
    track->fire();  // the take starts on the next bar line
    BlocksUntil(static_cast<int64_t>(1.5 * bar));
    ASSERT_TRUE(track->recording);
    if (c.quantize_mode == 2) {
        BlocksUntil(static_cast<int64_t>((c.bars + 0.5) * bar));
        track->fire();  // ends on the next line
    }
    const double open_line = bar;
    const double close_line = (1 + c.bars) * bar;
    BlocksUntil(static_cast<int64_t>(std::ceil(close_line)));
    ASSERT_FALSE(track->recording);
    ASSERT_TRUE(track->playing);
    Layer* layer = track->current_scene_slot()->layers[0];
    ASSERT_NE(layer->clip, nullptr);
    const double loop = c.bars * bar;
    const int64_t length = static_cast<int64_t>(layer->clip_frames());
    ASSERT_LE(std::fabs(static_cast<double>(length) - loop), 1.0)
        << "the take is not " << c.bars << " bars long";

    // The first pass plays on from the closing line, where frame n plays take frame n - ceil(close);
    // take frame k holds input frame ceil(open) + k, and input frame i holds i + 1. That gives the
    // track's gain, past the fade-in after the take ended.
    const int64_t first = static_cast<int64_t>(out.size()) + 256;
    BlocksUntil(static_cast<int64_t>(close_line + 200 * bar));
    const size_t channels = static_cast<size_t>(std::max(1, layer->clip->channels));
    const float expected =
        layer->clip
            ->samples[static_cast<size_t>(first - static_cast<int64_t>(std::ceil(close_line))) * channels];
    const double gain = out[static_cast<size_t>(first)] / expected;
    ASSERT_GT(gain, 0.0);
    ASSERT_LE(std::fabs(expected - (std::ceil(open_line) + (first - std::ceil(close_line)) + 1)), 1.0)
        << "the take does not start on the opening line";

    int off = 0;
    double worst = 0.0;
    for (int64_t n = first; n < static_cast<int64_t>(out.size()); ++n) {
        const double input = out[static_cast<size_t>(n)] / gain - 1.0;
        const double back = static_cast<double>(n) - input;  // how long ago the frame played was heard
        const double away = back - std::round(back / loop) * loop;
        worst = std::max(worst, std::fabs(away));
        if (std::fabs(away) > 2.0 && off++ < 5) {
            ADD_FAILURE() << "output frame " << n << " (bar " << (n - close_line) / bar
                          << " of the loop) plays input frame " << input << ", " << away
                          << " frames off the grid's loop of " << loop;
        }
    }
    EXPECT_EQ(off, 0);
    std::printf("%s: the loop stays within %.2f frames of the bar grid\n", c.what, worst);
}

// A MIDI take alike: pass after pass, for 200 bars, its notes come back within two frames of where the
// bar grid puts them.
TEST_P(TakeOnAFractionalBar, AMidiTakePlaysOnTheBarGridForTwoHundredBars) {
    const TakeCase& c = GetParam();
    const double bar = song->metro->get_samples_per_bar();
    track->set_content_type(kTrackMidi);
    auto instrument = std::make_shared<RecordingInstrument>();
    track->plugin_slots[0] = new PluginFactory();  // the track owns it
    track->plugin_slots[0]->exchangePlugin(instrument);
    song->start_playback(false);
    BlocksUntil(static_cast<int64_t>(bar / 3));
    track->fire();
    // Notes at these distances from the opening line (the first frame at or past it), held 100 frames.
    const int64_t open = static_cast<int64_t>(std::ceil(bar));
    const double close_line = (1 + c.bars) * bar;
    const int64_t notes[] = {1000, static_cast<int64_t>(bar / 2)};
    const double loop = c.bars * bar;
    const int64_t until = static_cast<int64_t>(close_line + 200 * bar);
    std::vector<int64_t> played;  // the frames of the note-ons the loop played
    bool pressed = c.quantize_mode != 2;
    while (static_cast<int64_t>(out.size()) < until) {
        const int n = c.block;
        const int64_t at = static_cast<int64_t>(out.size());
        BlockMidiEvent events[8];
        int count = 0;
        for (int64_t d : notes) {
            for (int64_t f : {open + d, open + d + 100}) {
                if (f >= at && f < at + n && f < close_line)
                    events[count++] = BlockMidiEvent{static_cast<uint8_t>(f == open + d ? 0x90 : 0x80), 60,
                                                     static_cast<uint8_t>(f == open + d ? 100 : 0),
                                                     static_cast<uint32_t>(f - at), 0};
            }
        }
        track->process_block(static_cast<uint64_t>(n), count > 0 ? events : nullptr, count);
        out.insert(out.end(), track->output_buffer[0].begin(), track->output_buffer[0].begin() + n);
        for (const RecordingInstrument::Message& m : instrument->messages)
            if (!m.controller && m.on && m.value > 0 && at >= close_line) played.push_back(at + m.offset);
        instrument->messages.clear();
        song->metro->tick(static_cast<uint64_t>(n));
        track->service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
        if (!pressed && static_cast<int64_t>(out.size()) > (c.bars + 0.5) * bar) {
            track->fire();
            pressed = true;
        }
    }
    ASSERT_FALSE(track->recording);
    const size_t passes = static_cast<size_t>(200 / c.bars) - 1;
    ASSERT_GE(played.size(), std::size(notes) * passes)
        << "the loop does not play its notes every time round";
    int off = 0;
    double worst = 0.0;
    for (int64_t t : played) {
        double away = 1e9;
        for (int64_t d : notes) {
            const double since = static_cast<double>(t - open - d);
            const double a = since - std::round(since / loop) * loop;
            if (std::fabs(a) < std::fabs(away)) away = a;
        }
        worst = std::max(worst, std::fabs(away));
        if (std::fabs(away) > 2.0 && off++ < 5) {
            ADD_FAILURE() << "a note at frame " << t << " (bar " << (t - close_line) / bar
                          << " of the loop) is " << away << " frames off the grid's loop of " << loop;
        }
    }
    EXPECT_EQ(off, 0);
    std::printf("%s: the MIDI loop's %zu notes stay within %.2f frames of the bar grid\n", c.what,
                played.size(), worst);
}

// 123 BPM: a bar of 86048.78 frames; 137 BPM: 77255.47. Neither is a whole number of blocks either.
INSTANTIATE_TEST_SUITE_P(Takes, TakeOnAFractionalBar,
                         ::testing::Values(TakeCase{"OneBarAt123Block256", 256, 123.0, 1, 1},
                                           TakeCase{"FourBarsAt123Block256", 256, 123.0, 2, 4},
                                           TakeCase{"OneBarAt137Block1000", 1000, 137.0, 1, 1}),
                         [](const ::testing::TestParamInfo<TakeCase>& info) { return info.param.what; });

}  // namespace
