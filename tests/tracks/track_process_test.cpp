// Track::process_block on headless tracks: monitoring and playback gains, layer panning, the plug-in
// chain through fake plug-ins, the output stage and meters, capture of device input into takes
// (blocks, random-length direct writes, shortage), auto stop, and the steady-state block allocating
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "audio/fake_audio_config.h"
#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/layer_capture.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

// A device with input blocks the test writes and a device selection it can switch off.
class DeviceConfig : public FakeAudioConfig {
public:
    // The device runs at 44100 Hz, and the raw channel pointers aim into the inner vectors. Tests
    // may overwrite the samples or assign the same number of them, but a reallocation of a channel
    // would leave its pointer dangling.
    DeviceConfig(int frames, int inputs) : FakeAudioConfig(44100.0, frames, inputs, 2) {
        channels.assign(static_cast<size_t>(inputs), std::vector<float>(static_cast<size_t>(frames), 0.0f));
        for (auto& c : channels) pointers.push_back(c.data());
    }
    bool hasSelectedDevice() const override { return selected; }
    const float* const* getInputBuffer() const override {
        // A device built with no inputs answers null here instead of a pointer to an empty list.
        return pointers.empty() ? nullptr : pointers.data();
    }
    void Fill(float value) {
        for (auto& c : channels) std::fill(c.begin(), c.end(), value);
    }

    std::vector<std::vector<float>> channels;
    std::vector<const float*> pointers;
    bool selected = true;
};

// Multiplies in place.
class GainPlugin : public FakePlugin {
public:
    // Both flags are raised because the chain passes over a plug-in that is not loaded or not
    // playing. Tests lower one of them to get a slot that must be skipped.
    explicit GainPlugin(float factor) : factor_(factor) {
        loaded = true;
        playing = true;
    }
    // Hands back the pointer array it was given, so the caller finds the result in its own
    // buffers.
    float** processChunk(float** channels, int count, int, int frames) override {
        for (int c = 0; c < count; ++c)
            for (int i = 0; i < frames; ++i) channels[c][i] *= factor_;
        return channels;
    }

private:
    float factor_;
};

// Answers one channel of its own: the first input channel times `factor`.
class MonoOutPlugin : public FakePlugin {
public:
    // The buffer is sized once, so a run allocates nothing. A block must stay within 4096 frames,
    // since the copy loop does not check.
    explicit MonoOutPlugin(float factor) : factor_(factor), buffer_(4096) {
        loaded = true;
        playing = true;
    }
    int getNumOutputs() override { return 1; }
    // The result lives in the plug-in's own buffer until its next run, so the chain has to copy it
    // back. Only channel 0 is read; whatever the second side held is dropped.
    float** processChunk(float** channels, int, int, int frames) override {
        for (int i = 0; i < frames; ++i) buffer_[static_cast<size_t>(i)] = channels[0][i] * factor_;
        out_[0] = buffer_.data();
        return out_;
    }

private:
    float factor_;
    std::vector<float> buffer_;
    float* out_[1] = {};
};

// Refuses its input.
class RefusingPlugin : public FakePlugin {
public:
    RefusingPlugin() {
        loaded = true;
        playing = true;
    }
    // Null is the refusal: no buffer is touched, and the chain test expects the signal to go on as
    // it was.
    float** processChunk(float**, int, int, int) override { return nullptr; }
};

// Passes audio through after at least 5 microseconds, so its time is never rounded away.
class SlowPlugin : public FakePlugin {
public:
    SlowPlugin() {
        loaded = true;
        playing = true;
    }
    float** processChunk(float** channels, int, int, int) override {
        // Spins on the steady clock, which cannot jump backwards, so the measured time of this
        // slot reaches at least 5 microseconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
        return channels;
    }
};

// A reverb of sorts: each side follows its input through a one-pole filter, so it rings on, decaying by
// `decay` per frame, after the input stops. Counts its runs.
class RingingPlugin : public FakePlugin {
public:
    explicit RingingPlugin(float decay) : decay_(decay) {
        loaded = true;
        playing = true;
    }
    float** processChunk(float** channels, int count, int, int frames) override {
        ++runs;
        // Stops at two channels because there is one filter state per side and room for two.
        for (int c = 0; c < count && c < 2; ++c) {
            for (int i = 0; i < frames; ++i) {
                // With silent input this reduces to state = decay * state. At 0.9999 the 88192
                // frames of a two-second tail leave about 0.00015 of the starting level: small,
                // yet not zero.
                state_[c] = (1.0f - decay_) * channels[c][i] + decay_ * state_[c];
                channels[c][i] = state_[c];
            }
        }
        return channels;
    }
    // Compared between two tracks, to show that a shorter block runs the effect exactly as often
    // as a full one.
    int runs = 0;

private:
    float decay_;
    float state_[2] = {};
};

// The factor of 100 makes a run unmistakable: if an audio track's chain ever ran an instrument,
// the level would be far off the expected one.
class InstrumentPlugin : public GainPlugin {
public:
    InstrumentPlugin() : GainPlugin(100.0f) {}
    bool isInstrument() override { return true; }
};

// Shared set-up: one device, one song and one track, with helpers to add layers, fit plug-ins and
// run blocks by hand on the test's own thread. Tests that need more tracks build them locally and
// pass them through Attach, so they share the same song and device.
class TrackBlock : public ::testing::Test {
protected:
    // The members exist by the time this body runs. The UI queues are made before the track is
    // attached, so a command posted from then on has somewhere to go.
    TrackBlock() {
        CreateUiBusQueues();
        Attach(track);
    }
    ~TrackBlock() override { DestroyUiBusQueues(); }

    // Song and device are set before onAudioReady, so the track prepares itself with both in
    // place. Scenes added after this call do not get the song from here.
    void Attach(Track& t) {
        t.song = &song;
        for (Scene* scene : t.scenes) scene->song = &song;
        t.audio_config = &config;
        t.onAudioReady();
    }

    // A playing layer in the next free slot of the track's current cell, on a clip of constant frames.
    Layer* AddLayer(Track& t, std::vector<float> frame, uint32_t frames = 4096) {
        // The length of the frame decides the channel count: one value makes a mono clip, two make
        // a stereo one.
        const int channels = static_cast<int>(frame.size());
        std::vector<float> samples;
        samples.reserve(frames * frame.size());
        // Repeats the frame in interleaved order, so {0.2, 0.4} over 4096 frames gives 8192
        // samples.
        for (uint32_t i = 0; i < frames; ++i) samples.insert(samples.end(), frame.begin(), frame.end());
        // The fixture owns the clip and the layer gets a bare pointer. Holding clips through
        // unique_ptr keeps their addresses fixed while the list grows.
        clips.push_back(
            std::make_unique<AudioClip>(std::move(samples), channels, static_cast<int32_t>(frames), 44100));
        Scene* scene = t.current_scene_slot();
        Layer* layer = nullptr;
        for (Layer* slot : scene->layers) {
            if (slot->free) {
                layer = slot;
                break;
            }
        }
        // Past the slots built ahead, the next one of the pool, as a hand-out would build it.
        if (layer == nullptr) layer = scene->build_free_slot();
        // The slot is marked busy first, so the next call finds a different one.
        layer->free = 0;
        layer->Id = NextId(*scene);
        layer->clip = clips.back().get();
        layer->FadeIn = layer->FadeOut = 0;
        layer->Volume = 1.0f;
        layer->Gain = 1.0f;
        layer->active = 1;
        // Comes after the clip and levels are set, so playback starts from the state given above.
        // A test that changes the region afterwards has to reset again.
        layer->reset_playback();
        t.playing = true;
        t.stopped = false;
        return layer;
    }
    // One above the highest Id in the cell, free slots included. It starts from -1, so a cell
    // without layers, or with nothing but -1 in it, gives 0.
    static int32_t NextId(const Scene& scene) {
        int32_t id = -1;
        for (const Layer* l : scene.layers) id = std::max(id, l->Id);
        return id + 1;
    }

    // Stops a track as the transport's stop does: the layers end, the declick and the effect tail begin.
    static void Stop(Track& t) {
        // The state change and the tail are requested while the layers are still active; the
        // layers of the current cell are switched off last. Layers in other cells are left alone.
        t.bump_state_epoch();
        t.request_plugin_tail();
        t.set_playing(false);
        t.stopped = true;
        t.current_scene_slot()->for_each_busy_slot([](Layer* layer) { layer->active = 0; });
    }

    // Runs one block of the device's size, 64 frames here, without MIDI events.
    void Block(Track& t) { t.process_block(static_cast<uint64_t>(config.frames_per_buffer), nullptr, 0); }
    void Block() { Block(track); }

    // Puts a plug-in into a slot of the track (the track deletes the holder).
    void Plug(int slot, std::shared_ptr<IPlugin> plugin, bool bypassed = false) {
        Plug(track, slot, plugin, bypassed);
    }
    // Overwrites the slot without looking at what it held, so fill a slot once per track. The
    // holder is a bare pointer that passes to the track.
    static void Plug(Track& t, int slot, std::shared_ptr<IPlugin> plugin, bool bypassed = false) {
        auto* holder = new PluginFactory();
        holder->exchangePlugin(std::move(plugin));
        holder->setBypassed(bypassed);
        t.plugin_slots[static_cast<size_t>(slot)] = holder;
    }

    // Out reads the signal after fader and mute, Pre the one before them. Both look at the latest
    // block, as the next one overwrites the buffers.
    float Out(size_t channel, size_t frame = 0) const { return track.output_buffer[channel][frame]; }
    float Pre(size_t channel, size_t frame = 0) const { return track.process_buffer[channel][frame]; }

    // Many expected values below count on blocks of 64 frames, such as sample offsets, meter
    // windows and the length of the tail.
    DeviceConfig config{64, 2};
    Song song{ProcessSessionEngine()};
    Track track{0, 1, 0};
    std::vector<std::unique_ptr<AudioClip>> clips;
};

TEST_F(TrackBlock, MonitorStyleChoosesInputAndPlaybackGains) {
    // The preferences snapshot is shared by the whole process, so it is saved here and put back at
    // the end, or later tests would run with this curve.
    const SongSettings saved = GetPreferencesSnapshot();
    SongSettings prefs = saved;
    prefs.monMixCurve = 1;  // equal power
    PublishPreferencesSnapshot(prefs);
    // Taken after the new preferences are published, so that the expected gains use the same curve
    // as the block.
    const GainPair law = PanLawGains(0.5f, GetMonMixCurve());
    struct Case {
        const char* what;
        int style;
        int armed;
        int auto_behavior;
        float input_gain;
        float playback_gain;
    };
    // Styles 1 and 2 force input or playback whatever the arm state; style 0 goes by arm and by
    // the auto behaviour. In the third case only the layer sounds, at 0.25 * 0.7071, about 0.177.
    const Case cases[] = {
        {"input", 1, 0, -1, 1.0f, 0.0f},
        {"playback", 2, 1, -1, 0.0f, 1.0f},
        {"auto, unarmed, only when armed", 0, 0, 1, 0.0f, law.second},
        {"auto, unarmed, without arm", 0, 0, 0, law.first, law.second},
        {"auto, armed", 0, 1, 1, law.first, law.second},
    };
    config.Fill(0.5f);
    AddLayer(track, {0.25f});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        track.monitor_style = c.style;
        track.armed = c.armed;
        track.monitor_auto_behavior = c.auto_behavior;
        track.mon = 0.5f;
        Block();
        EXPECT_NEAR(Out(0, 10), c.input_gain * 0.5f + c.playback_gain * 0.25f, 1e-6f);
        EXPECT_NEAR(Out(1, 10), c.input_gain * 0.5f + c.playback_gain * 0.25f, 1e-6f);
    }
    // Checks the law itself. The cases take their gains from the same function as the track, so
    // they would not notice a wrong curve.
    EXPECT_NEAR(law.second, std::cos(static_cast<float>(M_PI) / 4.0f), 1e-6f);
    PublishPreferencesSnapshot(saved);
}

TEST_F(TrackBlock, WithoutASelectedDeviceNothingRendersButTheBlockCounts) {
    AddLayer(track, {0.25f});
    // 7 is a marker no render would produce. Finding it again shows that the block left the output
    // alone and did not even clear it.
    for (auto& channel : track.output_buffer) std::fill(channel.begin(), channel.end(), 7.0f);
    config.selected = false;
    const uint64_t blocks = track.block_stats.blocks.load();
    const uint32_t sequence = track.block_sequence.load();
    Block();
    EXPECT_EQ(Out(0, 5), 7.0f);
    EXPECT_EQ(track.block_stats.blocks.load(), blocks + 1);
    // The sequence moves on by two per block, also for a block that leaves early.
    EXPECT_EQ(track.block_sequence.load(), sequence + 2);

    // Nor without a Song: the buffers are cleared, nothing is mixed.
    config.selected = true;
    track.song = nullptr;
    Block();
    // With a device but no song the marker gives way to zero, which tells this exit from the one
    // above.
    EXPECT_EQ(Out(0, 5), 0.0f);
}

TEST_F(TrackBlock, AnEmptyInputListIsCountedAndShowsNoRecordLevel) {
    track.input_channels.clear();
    // The record meters are the upper four. They start at 1 so that a zero afterwards can only
    // come from the block.
    for (size_t i = 4; i < 8; ++i) track.meters[i] = 1.0f;
    EngineBlockTimings& engine = GetEngineBlockTimings();
    // This counter belongs to the engine, not to the track, and other tests may have raised it, so
    // the test checks the difference.
    const uint64_t before = engine.blocks_without_inputs.load();
    // An id unlike the fixture's default 0, so the engine's note of the last such track cannot
    // match by chance.
    track.id = 12;
    Block();
    Block();
    EXPECT_EQ(engine.blocks_without_inputs.load(), before + 2);
    EXPECT_EQ(engine.last_track_without_inputs.load(), 12);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(track.meters[i], 0.0f);
}

TEST_F(TrackBlock, LayersArePannedAndMonoClipsFeedBothSides) {
    struct Case {
        const char* what;
        std::vector<float> frame;
        float pan;
        float left;
        float right;
    };
    // The side panned away from is turned down in proportion and the other stays at full level.
    // Pan 0.25 halves the right, 0.25 to 0.125; pan 0.75 halves the left, 0.2 to 0.1, and keeps
    // 0.4.
    const Case cases[] = {
        {"mono, left of centre", {0.25f}, 0.25f, 0.25f, 0.125f},
        {"mono, centre", {0.25f}, 0.5f, 0.25f, 0.25f},
        {"stereo, right of centre", {0.2f, 0.4f}, 0.75f, 0.1f, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh track for each case, so that the layers of earlier cases do not add to the sum.
        Track t(1, 1, 0);
        Attach(t);
        Layer* layer = AddLayer(t, c.frame);
        layer->set_pan(c.pan);
        Block(t);
        EXPECT_NEAR(t.output_buffer[0][3], c.left, 1e-6f);
        EXPECT_NEAR(t.output_buffer[1][3], c.right, 1e-6f);
    }
}

// The track mixes a whole block of each layer at once: the sum must be the plain one, frame for frame,
// with loop seams inside blocks, stereo and mono clips, and gains and pans of their own.
TEST_F(TrackBlock, PlaybackMixIsThePlainSumOfTheLayersAcrossLoopSeams) {
    struct Voice {
        int channels;
        float start, end;  // region, both ends played
        float pan, gain;
    };
    // Both ends are played, so the regions last 50, 37, 1000 and 294 frames. None is a multiple of
    // 64, which puts seams at changing places inside the blocks.
    const Voice voices[] = {
        {2, 100, 149, 0.3f, 0.5f}, {1, 0, 36, 0.8f, 1.0f}, {2, 500, 1499, 0.5f, 0.25f}, {1, 7, 300, 0.0f, 0.7f},
    };
    Track t(1, 1, 0);
    Attach(t);
    std::vector<Layer*> layers;
    for (const Voice& v : voices) {
        // The zeros just fix the size and channel count; the ramp is written over them through the
        // clip added last.
        Layer* layer = AddLayer(t, std::vector<float>(static_cast<size_t>(v.channels), 0.0f), 2048);
        // A ramp: left is the frame index, right its negative, so every sum names the frames it took.
        std::vector<float>& samples = clips.back()->samples;
        for (size_t i = 0; i < samples.size(); ++i) {
            const float frame = static_cast<float>(i / static_cast<size_t>(v.channels));
            samples[i] = v.channels == 2 && i % 2 == 1 ? -frame : frame;
        }
        layer->Gain = v.gain;
        layer->set_pan(v.pan);
        layer->set_start_point(v.start);
        layer->set_end_point(v.end);
        // AddLayer reset the layer before it had a region, so the play start is set and playback
        // is reset again to begin at the region's first frame.
        layer->set_play_start(v.start);
        layer->reset_playback();
        layers.push_back(layer);
    }
    const size_t frames = static_cast<size_t>(config.frames_per_buffer);
    // 24 blocks are 1536 frames, enough for the longest region, 1000 frames, to pass its seam as
    // well.
    for (size_t block = 0; block < 24; ++block) {
        Block(t);
        for (size_t k = 0; k < frames; ++k) {
            const size_t played = block * frames + k;
            float left = 0.0f, right = 0.0f;
            for (size_t i = 0; i < layers.size(); ++i) {
                const Voice& v = voices[i];
                const float period = v.end - v.start + 1.0f;
                // At frame 64 the 50-frame region from 100 has wrapped once and stands at 114; the
                // 37-frame region from 0 stands at 27.
                const float frame = v.start + std::fmod(static_cast<float>(played), period);
                const float g = layers[i]->Gain * layers[i]->Volume;
                const float l = frame * g;
                const float r = v.channels == 2 ? -frame * g : l;
                // The pan gains are taken from the layer as set_pan left them. This test checks
                // the summing; the law is checked in the panning test.
                left += l * layers[i]->panGainLeft;
                right += layers[i]->panGainRight * r;
            }
            // The tolerance grows with the sum. The ramps reach hundreds, where an absolute 1e-6
            // is finer than a float can hold.
            ASSERT_NEAR(t.output_buffer[0][k], left, 1e-6f * std::max(1.0f, std::fabs(left)))
                << "block " << block << " frame " << k;
            ASSERT_NEAR(t.output_buffer[1][k], right, 1e-6f * std::max(1.0f, std::fabs(right)))
                << "block " << block << " frame " << k;
        }
    }
}

TEST_F(TrackBlock, OutputStageAppliesBalanceGainAndFaderAfterThePreFaderTap) {
    struct Case {
        const char* what;
        float gain;
        float pan;
        float volume;
        bool muted;
        float pre_left;
        float pre_right;
        float post_scale;
    };
    // Gain and pan act before the tap, fader and mute after it. In the second case 0.5 * 2 gives
    // 1.0 at the tap and 1.0 * 0.25 gives 0.25 at the output; a muted track still shows 0.5 at the
    // tap.
    const Case cases[] = {
        {"unity", 1.0f, 0.5f, 1.0f, false, 0.5f, 0.5f, 1.0f},
        {"gain and fader", 2.0f, 0.5f, 0.25f, false, 1.0f, 1.0f, 0.25f},
        {"panned right", 1.0f, 0.75f, 1.0f, false, 0.25f, 0.5f, 1.0f},
        {"muted", 1.0f, 0.5f, 0.8f, true, 0.5f, 0.5f, 0.0f},
    };
    config.Fill(0.5f);
    track.monitor_style = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        track.set_gain(c.gain);
        track.set_pan(c.pan);
        track.set_volume(c.volume);
        track.set_muted(c.muted);
        Block();
        // Read early in the first block after the change, so the new settings must already hold in
        // full by frame 9.
        EXPECT_NEAR(Pre(0, 9), c.pre_left, 1e-6f);
        EXPECT_NEAR(Pre(1, 9), c.pre_right, 1e-6f);
        EXPECT_NEAR(Out(0, 9), c.pre_left * c.post_scale, 1e-6f);
        EXPECT_NEAR(Out(1, 9), c.pre_right * c.post_scale, 1e-6f);
    }
}

TEST_F(TrackBlock, EqualiserFiltersBothSidesWhenABandIsNotFlat) {
    track.set_eq_band(0, 0.9f);
    // The reference takes its gains in dB from the track, so the test compares the filtering and
    // not how 0.9 is turned into dB.
    TrackEqualizer reference(kTrackEqBands, 44100.0);
    for (int band = 0; band < kTrackEqBands; ++band)
        reference.set_band(band, kTrackEqFrequencies[band], track.eq_gain_db[static_cast<size_t>(band)],
                           kTrackEqBandwidth);
    track.monitor_style = 1;
    for (int block = 0; block < 3; ++block) {
        // The phase runs on from block to block, so a filter state lost at a block edge would show
        // up in the comparison.
        for (auto& c : config.channels)
            for (size_t i = 0; i < c.size(); ++i) c[i] = std::sin(0.05f * static_cast<float>(block * 64 + i));
        Block();
        for (size_t i = 0; i < 64; ++i) {
            // The filter keeps state, so it is run once per frame and its result serves both
            // sides. That works because both inputs carry the same sine.
            const float expected = reference.process_sample(config.channels[0][i]);
            ASSERT_NEAR(Out(0, i), expected, 1e-6f) << block << ":" << i;
            ASSERT_NEAR(Out(1, i), expected, 1e-6f);
        }
    }
}

TEST_F(TrackBlock, MetersReadAConstantSignalAfterEach1024Frames) {
    for (int block_frames : {64, 100, 1000}) {
        SCOPED_TRACE(block_frames);
        DeviceConfig device(block_frames, 1);
        device.Fill(0.5f);
        Track t(2, 1, 0);
        t.song = &song;
        t.audio_config = &device;
        t.onAudioReady();
        t.monitor_style = 1;
        int frames = 0;
        // Stops one block short of 1024 frames: after 15 blocks of 64, 10 of 100 or 1 of 1000. The
        // next block reaches the window, and the meters must change then and not before.
        while (frames + block_frames < 1024) {
            t.process_block(static_cast<uint64_t>(block_frames), nullptr, 0);
            frames += block_frames;
        }
        EXPECT_EQ(t.meters[0], 0.0f);
        t.process_block(static_cast<uint64_t>(block_frames), nullptr, 0);
        // RMS and peak of a constant signal are equal, so the four output meters must agree.
        EXPECT_FLOAT_EQ(t.meters[0], 0.5f);
        EXPECT_FLOAT_EQ(t.meters[1], 0.5f);
        EXPECT_FLOAT_EQ(t.meters[2], 0.5f);
        EXPECT_FLOAT_EQ(t.meters[3], 0.5f);
    }
}

TEST_F(TrackBlock, PluginChainRunsAdmittedSlotsInOrderAndCopiesTheResultBack) {
    config.Fill(0.5f);
    track.monitor_style = 1;
    Plug(1, std::make_shared<GainPlugin>(2.0f));
    Plug(2, std::make_shared<RefusingPlugin>());  // leaves the signal as it was
    Plug(3, std::make_shared<GainPlugin>(10.0f), true);
    // Each plug-in that must be skipped would multiply by 10 or 100, so one wrong run could not
    // hide in the result.
    auto unloaded = std::make_shared<GainPlugin>(10.0f);
    unloaded->loaded = false;
    Plug(4, unloaded);
    auto stopped = std::make_shared<GainPlugin>(10.0f);
    stopped->playing = false;
    Plug(5, stopped);
    Plug(6, std::make_shared<InstrumentPlugin>());
    Plug(7, std::make_shared<MonoOutPlugin>(3.0f));  // one channel back: both sides get it
    Plug(9, std::make_shared<SlowPlugin>());
    Block();
    // 0.5 * 2 from slot 1, then * 3 from slot 7, gives 3.0; the slow plug-in in slot 9 leaves it
    // there.
    EXPECT_FLOAT_EQ(Out(0, 20), 3.0f);
    EXPECT_FLOAT_EQ(Out(1, 20), 3.0f);
    const int32_t slowest = track.block_stats.slowest_plugin_slot.load();
    // Slot 9 should win, but the system may interrupt the thread during another plug-in, so the
    // two others that change the signal are accepted too.
    EXPECT_TRUE(slowest == 1 || slowest == 7 || slowest == 9) << slowest;
    EXPECT_GE(track.block_stats.highest_single_plugin_us.load(), 5u);

    // Idle tracks run no effects.
    track.monitor_style = 2;
    track.playing = false;
    Block();
    EXPECT_EQ(Out(0, 20), 0.0f);
    // The slowest slot is worked out per block: with no effect run it falls back to -1 instead of
    // keeping the last value.
    EXPECT_EQ(track.block_stats.slowest_plugin_slot.load(), -1);
}

TEST_F(TrackBlock, RecordsDeviceInputIntoATakeBlockByBlock) {
    // Swapped on purpose: the left of the take comes from device channel 1, the constant, and the
    // right from channel 0, the ramp.
    track.input_channels = {1, 0};
    Layer* layer = track.current_scene_slot()->start_recording_new_layer();
    ASSERT_NE(layer, nullptr);
    ASSERT_TRUE(layer->audio_capture_ready());
    ASSERT_TRUE(track.recording);
    const int blocks = 1200;  // 76800 frames: three capture blocks
    for (int b = 0; b < blocks; ++b) {
        for (size_t i = 0; i < 64; ++i) {
            // The ramp names the frame it belongs to. It ends at 76799, well inside the whole
            // numbers a float holds exactly, so the checks can ask for equality.
            config.channels[0][i] = static_cast<float>(b * 64 + i);
            config.channels[1][i] = 0.25f;
        }
        Block();
        // The block does not do this work itself. Both calls follow each block so that the take
        // has room when it crosses into its next capture block.
        track.service_layers_recording();
        LayerCaptureMemory::instance().run_pass();
    }
    EXPECT_EQ(layer->position, static_cast<float>(blocks * 64));
    EXPECT_FLOAT_EQ(track.meters[4], 0.25f);
    EXPECT_FLOAT_EQ(track.meters[6], 0.25f);
    // The peak of the last meter window is the ramp's last value. 1200 blocks of 64 are exactly 75
    // windows of 1024, so that window has just closed.
    EXPECT_FLOAT_EQ(track.meters[7], static_cast<float>(blocks * 64 - 1));
    layer->stop_recording();
    const AudioClip* take = layer->clip;
    ASSERT_EQ(take->samples.size(), static_cast<size_t>(blocks * 64 * 2));
    EXPECT_EQ(take->samples[0], 0.25f);
    EXPECT_EQ(take->samples[1], 0.0f);
    // Samples are interleaved, so this is the right side of frame 70000. A frame lost or doubled
    // between capture blocks would shift it.
    EXPECT_EQ(take->samples[2 * 70000 + 1], 70000.0f);
    EXPECT_EQ(track.block_stats.capture_overflows.load(), 0u);
}

TEST_F(TrackBlock, RandomLengthTakeEndsExactlyAtItsLengthAndOverdubsAgain) {
    for (bool overdub : {false, true}) {
        SCOPED_TRACE(overdub);
        // With 3 as its last argument this track gives a new take a fixed length, which the test
        // reads from sliceLength.
        Track t(3, 1, 3);
        Attach(t);
        t.continuous_overdub = overdub;
        Layer* layer = t.current_scene_slot()->start_recording_new_layer();
        ASSERT_NE(layer, nullptr);
        const int slice = layer->sliceLength;
        ASSERT_GT(slice, 0);
        int blocks = 0;
        // The block alone has to end the take. The limit of 5000 keeps a take that does not end
        // from hanging the test.
        while (layer->recording && blocks < 5000) {
            Block(t);
            ++blocks;
        }
        // Rounded up to whole blocks: a slice of 100 frames would take 2 blocks, yet the mono clip
        // must hold exactly 100 samples and not 128.
        EXPECT_EQ(blocks, (slice + 63) / 64);
        EXPECT_EQ(layer->clip->samples.size(), static_cast<size_t>(slice));
        EXPECT_EQ(layer->active, 1);
        Layer* next = nullptr;
        for (Layer* l : t.current_scene_slot()->layers) {
            if (l->recording) next = l;
        }
        // With overdub on, the end of one take starts the next in the same cell, so another layer
        // is recording and the track's flag stays up.
        EXPECT_EQ(next != nullptr, overdub);
        EXPECT_EQ(t.recording, overdub);
    }
}

TEST_F(TrackBlock, ATakeWithoutRoomCountsAnOverflowWithTheLayerId) {
    Layer* layer = AddLayer(track, {0.0f});
    layer->active = 0;
    layer->recording = 1;
    layer->Id = 42;
    // Direct storage with no room left, as when nothing could be reserved.
    layer->audioCapture.storage = new std::vector<float>();
    layer->audioCapture.direct = true;
    layer->captureChannels = 1;
    track.recording = true;
    const uint64_t before = track.block_stats.capture_overflows.load();
    Block();
    EXPECT_EQ(track.block_stats.capture_overflows.load(), before + 1);
    EXPECT_EQ(track.block_stats.last_overflow_layer.load(), 42);
    // The input is dropped and counted; the storage does not grow from within the block.
    EXPECT_TRUE(layer->audioCapture.storage->empty());
    // Gives up the hand-made storage through the layer's own release.
    layer->release_audio_capture();
}

TEST_F(TrackBlock, StopsPlayingWhenTheCellHasNothingLeftToPlay) {
    Layer* layer = AddLayer(track, {0.1f});
    Block();
    EXPECT_TRUE(track.playing);
    layer->active = 0;
    UiCommand cmd;
    // Empties the queue first, so that the command popped below is one this block posted.
    while (TryPopUiCommand(cmd)) {
    }
    Block();
    EXPECT_FALSE(track.playing);
    ASSERT_TRUE(TryPopUiCommand(cmd));
    // Alternative 57 is the command the block posts when it ends playback by itself. Any other
    // kind gives null, and the assert stops the test before it is read.
    ASSERT_NE(cmd.get_if<57>(), nullptr);
    EXPECT_EQ(cmd.get_if<57>()->trackId, 0);

    // A launch waiting for the bar keeps the track playing.
    track.playing = true;
    track.playback_triggered = true;
    Block();
    EXPECT_TRUE(track.playing);
}

TEST_F(TrackBlock, ReturnTracksRunTheirBusThroughTheChainAndTheOutputStage) {
    const SongSettings saved = GetPreferencesSnapshot();
    SongSettings prefs = saved;
    prefs.returnTracksRequireFxToPassAudio = false;
    PublishPreferencesSnapshot(prefs);
    Track ret(1000, 1, 0);
    ret.set_content_type(kTrackReturnFx);
    Attach(ret);
    ret.set_volume(0.5f);
    auto* holder = new PluginFactory();
    holder->exchangePlugin(std::make_shared<GainPlugin>(4.0f));
    ret.plugin_slots[0] = holder;
    const std::vector<float> left(64, 0.25f), right(64, -0.25f);
    ret.feed_return_input(left, right, 64);
    Block(ret);
    // 0.25 * 4 from the effect gives 1.0 before the fader, and the fader at 0.5 makes it 0.5.
    EXPECT_FLOAT_EQ(ret.process_buffer[0][7], 1.0f);
    EXPECT_FLOAT_EQ(ret.output_buffer[0][7], 0.5f);
    EXPECT_FLOAT_EQ(ret.output_buffer[1][7], -0.5f);
    // The bus is the input buffer: it is not cleared by the block.
    Block(ret);
    // The effect works in place, so it must have been given a copy. Had it changed the bus, the
    // second block would start from -1.0 and come out at -2.0.
    EXPECT_FLOAT_EQ(ret.output_buffer[1][7], -0.5f);
    PublishPreferencesSnapshot(saved);
}

TEST_F(TrackBlock, RecordMonitorTracksPlayTheirInputThrough) {
    Track rm(4, 1, 0);
    rm.set_content_type(kTrackRecordMonitor);
    Attach(rm);
    rm.monitor_style = 0;
    // Device channel 0 stays silent, so the level on both sides can only come from channel 1, the
    // one input the track listens to.
    rm.input_channels = {1};
    config.channels[1].assign(64, 0.125f);
    Block(rm);
    EXPECT_FLOAT_EQ(rm.output_buffer[0][3], 0.125f);
    EXPECT_FLOAT_EQ(rm.output_buffer[1][3], 0.125f);
}

TEST_F(TrackBlock, MidiTracksHandLiveInputToTheirInstrumentAndRecordIt) {
    Track midi(5, 1, 0);
    midi.set_content_type(kTrackMidi);
    Attach(midi);
    midi.armed = 1;
    midi.monitor_style = 1;
    auto instrument = std::make_shared<RecordingInstrument>();
    instrument->playing = true;
    auto* holder = new PluginFactory();
    holder->exchangePlugin(instrument);
    midi.plugin_slots[0] = holder;
    Layer* take = midi.current_scene_slot()->start_recording_new_layer();
    ASSERT_NE(take, nullptr);
    ASSERT_NE(take->midiClip, nullptr);

    Block(midi);  // the take's first block: nothing played yet
    // A note-on for note 60 at frame 5 and its note-off at frame 40 of the block.
    const BlockMidiEvent events[] = {{0x90, 60, 100, 5, 0}, {0x80, 60, 0, 40, 0}};
    midi.process_block(64, events, 2);
    // More messages may follow; the first two must be the live notes, in order and with their
    // frames inside the block.
    ASSERT_GE(instrument->messages.size(), 2u);
    EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 60, 100, true, 5}));
    EXPECT_EQ(instrument->messages[1], (RecordingInstrument::Message{false, 0, 60, 0, false, 40}));

    take->stop_recording();
    ASSERT_EQ(take->midiClip->events.size(), 2u);
    // In the take, offsets count from its start. One block of 64 frames had passed, so the notes
    // land at 69 and 104.
    EXPECT_EQ(take->midiClip->events[0].sampleOffset, 64u + 5u);
    EXPECT_EQ(take->midiClip->events[1].sampleOffset, 64u + 40u);
}

// A stopped track with nothing left to sound takes a shorter block; it must leave exactly what the full
// block leaves. The reference track is kept on the full block by a silent internal feed, which adds
// nothing to what it plays.
TEST_F(TrackBlock, AStoppedTrackRingsOutItsDeclickAndEffectTailThenIdlesExactlyAsTheFullBlockWould) {
    Track reference(1, 1, 0);
    Attach(reference);
    auto fast_reverb = std::make_shared<RingingPlugin>(0.9999f);
    auto reference_reverb = std::make_shared<RingingPlugin>(0.9999f);
    Plug(track, 0, fast_reverb);
    Plug(reference, 0, reference_reverb);
    for (Track* t : {&track, &reference}) {
        AddLayer(*t, {0.25f, -0.125f});
        // An inactive layer in the cell, with a length of its own, must not disturb either path.
        AddLayer(*t, {0.05f}, 1000)->active = 0;  // a layer that does not play
        t->set_volume(0.8f);
    }
    const std::vector<float> silence(static_cast<size_t>(config.frames_per_buffer), 0.0f);
    auto same = [&](const char* when, int block) {
        SCOPED_TRACE(std::string(when) + " block " + std::to_string(block));
        // Compared for exact equality, without a tolerance: the shorter block has to give the same
        // bits as the full one.
        EXPECT_EQ(track.output_buffer, reference.output_buffer);
        EXPECT_EQ(track.process_buffer, reference.process_buffer);
        EXPECT_EQ(track.input_buffer, reference.input_buffer);
        for (size_t m = 0; m < 8; ++m) EXPECT_EQ(track.meters[m], reference.meters[m]) << "meter " << m;
        EXPECT_EQ(track.meter_highest_rms, reference.meter_highest_rms);
        EXPECT_EQ(track.plugin_tail_blocks, reference.plugin_tail_blocks);
        EXPECT_EQ(fast_reverb->runs, reference_reverb->runs);
        // False once anything in the test has failed, so the asserts around the calls stop at the
        // first bad block instead of reporting thousands.
        return !::testing::Test::HasFailure();
    };
    auto both = [&] {
        // Fed before each round and to the reference alone. Without it the reference would take
        // the short block too and the comparison would prove nothing.
        reference.feed_internal_input(silence, silence, silence.size());
        Block(track);
        Block(reference);
    };
    // 21 * 64 is 1344 frames, 320 into the second window of 1024, so the stop leaves a window
    // partly filled that both paths must finish alike.
    for (int b = 0; b < 21; ++b) {  // stops a third of the way into a meter window
        both();
        ASSERT_TRUE(same("playing", b));
    }
    EXPECT_NE(track.meters[2], 0.0f);
    Stop(track);
    Stop(reference);

    // Two seconds of effect tail at 64 frames, a few meter windows after it.
    const int tail_blocks = 2 * 44100 / 64;
    bool rang_at_the_end = false;
    // The 64 extra blocks are 4096 frames, four full meter windows, which lets the meters come to
    // rest after the tail.
    for (int b = 0; b < tail_blocks + 64; ++b) {
        both();
        ASSERT_TRUE(same("stopped", b));
        if (b < tail_blocks) {
            ASSERT_FALSE(track.block_silent) << "the tail was cut at block " << b;
            ASSERT_NE(Out(0, 63), 0.0f) << "silence inside the tail at block " << b;
        }
        // Makes sure the tail still carried sound in its last block. Otherwise an effect that had
        // died away earlier would hide a cut made too soon.
        if (b == tail_blocks - 1) rang_at_the_end = std::fabs(Out(0, 63)) > 1e-6f;
    }
    EXPECT_TRUE(rang_at_the_end);
    // The tail has ended: the stopped track idles, silent, its meters at rest.
    EXPECT_TRUE(track.block_silent);
    // Shows that the reference really stayed on the full block to the end.
    EXPECT_FALSE(reference.block_silent);
    for (const auto& channel : track.output_buffer)
        EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float v) { return v == 0.0f; }));
    for (size_t m = 0; m < 8; ++m) EXPECT_EQ(track.meters[m], 0.0f) << "meter " << m;

    // Playing again leaves the idle block at once.
    AddLayer(track, {0.5f});
    AddLayer(reference, {0.5f});
    both();
    ASSERT_TRUE(same("playing again", 0));
    EXPECT_FALSE(track.block_silent);
    EXPECT_NE(Out(0, 10), 0.0f);
}

TEST_F(TrackBlock, IdleBlocksOfStoppedTracksAllocateNothing) {
    // Stopped with a layer in its cell and an effect whose tail has rung out; another track with an
    // empty cell.
    Layer* layer = AddLayer(track, {0.25f});
    Plug(1, std::make_shared<RingingPlugin>(0.5f));
    Block();
    Stop(track);
    Track empty(1, 1, 0);
    Attach(empty);
    // Runs through the two-second tail, 1378 blocks, and four more before counting starts.
    for (int b = 0; b < 2 * 44100 / 64 + 4; ++b) Block();
    ASSERT_FALSE(track.playing);
    uint64_t allocations = 0;
    for (int b = 0; b < 2000; ++b) {
        // Now and then an edit makes the layer publish its playback state again, and a state change
        // starts a declick.
        if (b % 100 == 0) layer->bump_change_count();
        if (b % 300 == 0) track.bump_state_epoch();
        // Opened after the edits, so that just the two blocks are counted. The last declick starts
        // at round 1800, leaving time to be idle again at the end.
        AllocationScope scope;
        Block(track);
        Block(empty);
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(track.block_silent);
    EXPECT_TRUE(empty.block_silent);
}

TEST_F(TrackBlock, SteadyStateBlocksOfPlayingRecordingAndMonitoringTracksAllocateNothing) {
    // Playing: sixteen layers, mono and stereo, one of them soloed out by its mute.
    for (int i = 0; i < 16; ++i) {
        // Odd layers are mono, even ones stereo. Each is 7 frames longer than the one before, so
        // their loop seams fall in different places.
        Layer* layer = AddLayer(track, i % 2 ? std::vector<float>{0.01f} : std::vector<float>{0.01f, 0.02f},
                                4096 + static_cast<uint32_t>(i) * 7);
        layer->set_pan(0.1f * static_cast<float>(i % 10));
        layer->Mute = i == 5 ? 1 : 0;
    }
    // A band that is not flat keeps the equaliser at work in the counted blocks.
    track.set_eq_band(2, 0.7f);
    // Recording with input monitoring, and a pass-through effect running.
    Track recorder(1, 1, 0);
    Attach(recorder);
    recorder.monitor_style = 1;
    ASSERT_NE(recorder.current_scene_slot()->start_recording_new_layer(), nullptr);
    // Monitoring only, through an effect.
    Track monitor(2, 1, 0);
    Attach(monitor);
    monitor.monitor_style = 0;
    monitor.armed = 1;
    auto* holder = new PluginFactory();
    holder->exchangePlugin(std::make_shared<GainPlugin>(0.5f));
    monitor.plugin_slots[0] = holder;

    Track* tracks[] = {&track, &recorder, &monitor};
    // Block work and recording service are both counted. The capture memory pass comes after the
    // count is read, as allocating is its job and not the block's.
    auto run = [&](int blocks, uint64_t& allocations) {
        for (int b = 0; b < blocks; ++b) {
            config.Fill(0.001f * static_cast<float>(b % 100));
            AllocationScope scope;
            for (Track* t : tracks) t->process_block(64, nullptr, 0);
            for (Track* t : tracks) t->service_layers_recording();
            allocations += scope.count();
            LayerCaptureMemory::instance().run_pass();  // the capture memory thread's work
        }
    };
    uint64_t warm_up = 0;
    // Eight blocks whose count is thrown away, so first-time set-up does not spoil the
    // measurement.
    run(8, warm_up);
    uint64_t allocations = 0;
    run(2000, allocations);  // about three seconds: the take crosses capture blocks
    EXPECT_EQ(allocations, 0u);
    // The last checks guard against an empty success: a track that had stopped playing or
    // recording would allocate nothing either.
    EXPECT_TRUE(track.playing);
    EXPECT_TRUE(recorder.recording);
    EXPECT_NE(Out(0, 0), 0.0f);
}

}  // namespace
