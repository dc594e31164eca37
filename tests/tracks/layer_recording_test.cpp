// Layer recording: audio and MIDI input captured block by block into capture memory, collected by
// the upkeep and joined into the clip at stop, with the length, region, fades and bars fixed there;
// the stop's commands; and the capture path's refusal to allocate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "audio/fake_audio_config.h"
#include "foundation/alloc_counter.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/layer_capture.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_midi_process.h"

namespace {

// Two device inputs: channel 0 carries frame n as n, channel 1 as -n.
class RampInput {
public:
    explicit RampInput(uint32_t block) : left_(block), right_(block) {}
    const float* const* block_at(uint64_t first, uint32_t frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            left_[i] = static_cast<float>(first + i);
            right_[i] = -static_cast<float>(first + i);
        }
        return channels_;
    }

private:
    std::vector<float> left_;
    std::vector<float> right_;
    const float* channels_[2] = {left_.data(), right_.data()};
};

class LayerRecording : public ::testing::Test {
protected:
    LayerRecording() {
        CreateUiBusQueues();
        LayerCaptureMemory::instance().start();
        track.audio_config = &config;
        layer = track.scenes[0]->layers[0];
        layer->free = 0;
        layer->Id = 0;
    }
    ~LayerRecording() override { DestroyUiBusQueues(); }

    void UseAudioClip(int channels) {
        clip = std::make_unique<AudioClip>(channels);
        layer->clip = clip.get();
    }

    // Captures `frames` ramp frames through the map, in blocks, with the upkeep between blocks.
    // Returns the frames taken.
    uint64_t Capture(uint64_t frames, std::vector<int> map = {0, 1}, int inputs = 2, uint32_t block = 256) {
        RampInput input(block);
        uint64_t taken = 0;
        for (uint64_t done = 0; done < frames;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, frames - done));
            taken += layer->capture_audio(input.block_at(done, n), map.data(), static_cast<int>(map.size()),
                                          inputs, n);
            done += n;
            layer->position = static_cast<float>(done);
            layer->service_capture();
            LayerCaptureMemory::instance().run_pass();
        }
        return taken;
    }

    // Commands of `kind` left on the command ring.
    template <int K>
    std::vector<typename ui_cmd::PayloadOf<K>::type> Commands() {
        std::vector<typename ui_cmd::PayloadOf<K>::type> out;
        UiCommand cmd;
        while (TryPopUiCommand(cmd)) {
            if (const auto* p = cmd.get_if<K>()) out.push_back(*p);
        }
        return out;
    }

    FakeAudioConfig config{44100.0, 256, 2, 2};
    Track track{0, 1, 0};
    Layer* layer = nullptr;
    std::unique_ptr<AudioClip> clip;
};

TEST_F(LayerRecording, TenSecondsOfStereoFillThirteenBlocksAndAPartOneAndJoinInOrder) {
    UseAudioClip(2);
    const uint64_t fallbacks = LayerCaptureMemory::instance().fallback_count();
    layer->start_recording();
    ASSERT_TRUE(layer->audio_capture_ready());
    EXPECT_TRUE(track.recording);

    ASSERT_EQ(Capture(441000), 441000u);
    int full = 0;
    for (const AudioCaptureBlock* b = layer->audioCapture.collected_head; b != nullptr;
         b = b->next_collected) {
        EXPECT_EQ(b->count, kAudioCaptureBlockFrames);
        ++full;
    }
    EXPECT_EQ(full, 13);
    EXPECT_EQ(layer->audioCapture.fill.load(), 441000u - 13u * kAudioCaptureBlockFrames);

    layer->stop_recording();
    EXPECT_FALSE(layer->audio_capture_ready());
    EXPECT_FALSE(track.recording);
    EXPECT_TRUE(track.playing);
    EXPECT_EQ(layer->active, 1);
    ASSERT_EQ(clip->samples.size(), 2u * 441000u);
    EXPECT_EQ(clip->length, 441000);
    bool in_order = true;
    for (uint64_t i = 0; i < 441000 && in_order; ++i)
        in_order = clip->samples[2 * i] == static_cast<float>(i) &&
                   clip->samples[2 * i + 1] == -static_cast<float>(i);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(layer->StartPoint, 0.0f);
    EXPECT_EQ(layer->EndPoint, 440999.0f);
    EXPECT_EQ(layer->position, 0.0f);
    // The stock kept up: nothing was allocated in place of it.
    EXPECT_EQ(LayerCaptureMemory::instance().fallback_count(), fallbacks);
}

TEST_F(LayerRecording, ChannelMapPicksTheInputOfEveryClipChannel) {
    struct Case {
        const char* what;
        int clip_channels;
        std::vector<int> map;
        int inputs;
        float left_sign;   // channel 0 of frame n: n x left_sign (0: silence)
        float right_sign;  // channel 1 (stereo clips)
    };
    const Case cases[] = {
        {"stereo straight", 2, {0, 1}, 2, 1.0f, -1.0f},
        {"stereo crossed", 2, {1, 0}, 2, -1.0f, 1.0f},
        {"mono input to a stereo clip", 2, {0}, 2, 1.0f, 1.0f},
        {"second entry beyond the inputs", 2, {0, 5}, 2, 1.0f, 0.0f},
        {"entry beyond a one-input device", 2, {1, 0}, 1, 0.0f, 1.0f},
        {"mono clip", 1, {1}, 2, -1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseAudioClip(c.clip_channels);
        layer->start_recording();
        ASSERT_EQ(Capture(1000, c.map, c.inputs), 1000u);
        layer->stop_recording();
        ASSERT_EQ(clip->samples.size(), 1000u * c.clip_channels);
        for (uint64_t n : {0ull, 1ull, 999ull}) {
            EXPECT_EQ(clip->samples[n * c.clip_channels], c.left_sign * static_cast<float>(n));
            if (c.clip_channels == 2) {
                EXPECT_EQ(clip->samples[n * 2 + 1], c.right_sign * static_cast<float>(n));
            }
        }
    }
}

TEST_F(LayerRecording, CaptureWithoutFreeBlocksTakesWhatFitsAndLosesTheRest) {
    UseAudioClip(1);
    layer->start_recording();
    ASSERT_TRUE(layer->audio_capture_ready());
    AudioCaptureBlock* block = nullptr;
    while (layer->audioCapture.rings->free_ring.try_pop(block)) layer->audioCapture.free_blocks.fetch_sub(1);
    const float silence[8] = {};
    const float* inputs[1] = {silence};
    const int map[1] = {0};
    EXPECT_EQ(layer->capture_audio(inputs, map, 1, 1, 8), 0u);
    // Not capturing, or nothing to capture from: nothing taken.
    EXPECT_EQ(layer->capture_audio(nullptr, map, 1, 1, 8), 0u);
    EXPECT_EQ(layer->capture_audio(inputs, map, 0, 1, 8), 0u);
    layer->stop_recording();
    EXPECT_EQ(layer->capture_audio(inputs, map, 1, 1, 8), 0u);
    EXPECT_FALSE(layer->capture_midi_event(MidiEvent{0x90, 60, 100, 0}));
}

TEST_F(LayerRecording, StopFixesFadesFromPercentPreferences) {
    SongSettings prefs = GetPreferencesSnapshot();
    const SongSettings saved = prefs;
    prefs.layerFadeInDefaultMode = "PERCENT";
    prefs.layerFadeInPercent = 10;
    prefs.layerFadeOutDefaultMode = "PERCENT";
    prefs.layerFadeOutPercent = 95;
    PublishPreferencesSnapshot(prefs);
    LayerCaptureMemory::instance().refresh_fade_preferences();

    UseAudioClip(1);
    const LayerFadePreferences fades = LayerCaptureMemory::instance().fade_preferences();
    // Untouched fades: the millisecond lengths a new layer gets.
    layer->FadeIn = LayerFadeFrames(fades.fade_in_ms, fades.fade_ms_max, 44100.0);
    layer->FadeOut = LayerFadeFrames(fades.fade_out_ms, fades.fade_ms_max, 44100.0);
    layer->start_recording();
    Capture(88200, {0});
    layer->stop_recording();
    EXPECT_EQ(layer->FadeIn, 8820);
    EXPECT_EQ(layer->FadeOut, 88200 - 8820);  // 95 % does not fit beside the fade-in

    // A fade the user set stays, clamped to the take.
    layer->FadeIn = 50;
    layer->FadeOut = 70;
    layer->start_recording();
    Capture(100, {0});
    layer->stop_recording();
    EXPECT_EQ(layer->FadeIn, 50);
    EXPECT_EQ(layer->FadeOut, 50);

    PublishPreferencesSnapshot(saved);
    LayerCaptureMemory::instance().refresh_fade_preferences();
}

TEST_F(LayerRecording, BarQuantizedTakesRoundToWholeBars) {
    // 120 BPM at 44100 Hz without a metronome: 88200 frames per bar.
    struct Case {
        int mode;
        uint64_t frames;
        double bars;
    };
    const Case cases[] = {{1, 90000, 1.0}, {1, 140000, 2.0}, {2, 353000, 4.0}, {1, 30000, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        track.quantize_mode = c.mode;
        UseAudioClip(1);
        layer->start_recording();
        EXPECT_EQ(layer->PlaybackBars.load(), 0.0);
        Capture(c.frames, {0});
        layer->stop_recording();
        EXPECT_EQ(layer->PlaybackBars.load(), c.bars);
        EXPECT_EQ(layer->OriginalBars, c.bars);
        EXPECT_EQ(layer->loopCycle, 0);
    }
}

TEST_F(LayerRecording, MidiTakeKeepsItsEventsAndLengthensToTheStopPosition) {
    layer->midiClip = new MidiClip();
    layer->start_recording();
    ASSERT_TRUE(layer->midi_capture_ready());
    // More events than one capture block holds, in order.
    const uint32_t count = kMidiCaptureBlockEvents + 500;
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_TRUE(layer->capture_midi_event(MidiEvent{0xB0, 1, static_cast<uint8_t>(i % 128), i * 5}));
        if (i % 512 == 0) {
            layer->service_capture();
            LayerCaptureMemory::instance().run_pass();
        }
    }
    layer->position = static_cast<float>(count * 5 + 1000);
    layer->stop_recording();
    ASSERT_EQ(layer->midiClip->events.size(), count);
    EXPECT_EQ(layer->midiClip->events.back().sampleOffset, (count - 1) * 5);
    EXPECT_EQ(layer->midiClip->LengthSamples, static_cast<int32_t>(count * 5 + 1000));
    EXPECT_EQ(layer->active, 1);
    EXPECT_EQ(layer->EndPoint, static_cast<float>(count * 5 + 999));

    // The stated case: last event at 30000, stopped at 50000.
    layer->start_recording();
    layer->capture_midi_event(MidiEvent{0x90, 60, 100, 30000});
    layer->position = 50000.0f;
    layer->stop_recording();
    EXPECT_EQ(layer->midiClip->LengthSamples, 50000);
}

// A take whose room runs out still closes the notes it holds: the note-off at the last frame has its
// place, instead of the held note-on being dropped at the stop. Written directly into the clip (a
// random-length take) and through capture memory.
TEST_F(LayerRecording, AHeldNoteGetsItsNoteOffWhenTheRoomRunsOut) {
    layer->midiClip = new MidiClip();
    track.quantize_mode = 3;
    layer->start_recording();
    ASSERT_FALSE(layer->midi_capture_ready());
    // A small room stands for a long take that has filled almost all of its own.
    std::vector<MidiEvent> room;
    room.reserve(4);
    layer->midiClip->events.swap(room);
    track.capture_layers.push_back(layer);
    const BlockMidiEvent input[] = {
        {0x90, 60, 100, 5, 0}, {0x80, 60, 0, 9, 0}, {0x90, 62, 100, 20, 0}, {0xB0, 1, 64, 30, 0}};
    TrackMidiCapture(track, 256, input, 4);
    track.capture_layers.clear();
    layer->position = 1000.0f;
    layer->stop_recording();
    const std::vector<MidiEvent> expected = {
        {0x90, 60, 100, 5}, {0x80, 60, 0, 9}, {0x90, 62, 100, 20}, {0x80, 62, 0, 999}};
    EXPECT_EQ(layer->midiClip->events, expected);
    EXPECT_EQ(track.block_stats.capture_overflows.load(), 1u) << "the controller found no room";

    // Through capture memory: the events fill the storage the take started with, and the upkeep between
    // blocks makes room for their note-offs too.
    track.quantize_mode = 0;
    layer->start_recording();
    ASSERT_TRUE(layer->midi_capture_ready());
    const uint32_t count = 2 * kMidiCaptureBlockEvents;
    for (uint32_t i = 0; i + 1 < count; ++i)
        ASSERT_TRUE(layer->capture_midi_event(MidiEvent{0xB0, 1, static_cast<uint8_t>(i % 128), i}));
    ASSERT_TRUE(layer->capture_midi_event(MidiEvent{0x90, 64, 90, count}));
    layer->service_capture();  // between blocks, as the engine cycle does
    LayerCaptureMemory::instance().run_pass();
    layer->service_capture();
    layer->position = static_cast<float>(count + 100);
    layer->stop_recording();
    const std::vector<MidiEvent>& events = layer->midiClip->events;
    ASSERT_EQ(events.size(), count + 1);
    EXPECT_EQ(events[count - 1], (MidiEvent{0x90, 64, 90, count}));
    EXPECT_EQ(events[count], (MidiEvent{0x80, 64, 0, count + 99}));
}

TEST_F(LayerRecording, AnEmptyTakeStaysInactiveAndStillReportsItsEnd) {
    UseAudioClip(2);
    track.id = 7;
    layer->Id = 3;
    layer->start_recording();
    EXPECT_EQ(Commands<57>().size(), 1u);
    layer->stop_recording();
    EXPECT_EQ(layer->active, 0);
    EXPECT_EQ(layer->position, -1.0f);
    EXPECT_FALSE(track.playing);
    UiCommand cmd;
    ASSERT_TRUE(TryPopUiCommand(cmd));
    const auto* ended = cmd.get_if<220>();
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->trackId, 7);
    EXPECT_EQ(ended->sceneId, 0);
    EXPECT_EQ(ended->layerId, 3);
    EXPECT_EQ(ended->recorded, 0);
    ASSERT_TRUE(TryPopUiCommand(cmd));
    EXPECT_NE(cmd.get_if<57>(), nullptr);

    // A take with material is announced as recorded and remembered as the track's last.
    layer->start_recording();
    Capture(10);
    layer->stop_recording();
    const auto ends = Commands<220>();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].recorded, 1);
    EXPECT_EQ(track.last_recorded_scene, 0);
    EXPECT_EQ(track.last_recorded_layer, 3);
}

TEST_F(LayerRecording, RandomLengthTakesWriteDirectlyIntoStorageOfTheirLength) {
    track.quantize_mode = 3;
    track.input_channels = {0, 1};
    UseAudioClip(2);
    layer->start_recording();
    EXPECT_FALSE(layer->audio_capture_ready());
    ASSERT_TRUE(layer->direct_capture_active());
    EXPECT_GE(layer->sliceLength, 22050);
    EXPECT_LE(layer->sliceLength, 132300);
    EXPECT_EQ(layer->sliceLength % 2, 0);
    ASSERT_GE(layer->direct_capture_room(), static_cast<uint64_t>(layer->sliceLength));

    RampInput input(512);
    const int map[2] = {0, 1};
    EXPECT_EQ(layer->write_direct_capture(input.block_at(0, 512), map, 2, 2, 512), 512u);
    // Nothing reaches the clip before the stop.
    EXPECT_TRUE(clip->samples.empty());
    layer->stop_recording();
    ASSERT_EQ(clip->samples.size(), 1024u);
    EXPECT_EQ(clip->samples[2 * 511], 511.0f);
    EXPECT_EQ(clip->samples[2 * 511 + 1], -511.0f);
}

TEST_F(LayerRecording, TempoAndBarsFollowTheClipLength) {
    struct Case {
        int frames;
        double rate;
        double bars;
        double bpm;
    };
    const Case cases[] = {
        {352800, 44100.0, 4.0, 120.0}, {44100, 44100.0, 0.5, 120.0}, {88200, 0.0, 1.0, 120.0}};
    for (const Case& c : cases) {
        std::vector<float> samples(static_cast<size_t>(c.frames), 0.0f);
        clip = std::make_unique<AudioClip>(std::move(samples), 1, c.frames, static_cast<int>(c.rate));
        layer->clip = clip.get();
        layer->calculate_bpm_and_bars_length();
        EXPECT_EQ(layer->OriginalBars, c.bars);
        EXPECT_EQ(layer->OriginalBpm, c.bpm);
    }
}

TEST_F(LayerRecording, RecordingAllocatesNothingOnTheCoreThread) {
    UseAudioClip(2);
    Layer* midi = track.scenes[0]->layers[1];
    midi->free = 0;
    midi->midiClip = new MidiClip();
    RampInput input(256);
    const int map[2] = {0, 1};
    uint64_t allocations = 0;
    {
        AllocationScope scope;
        layer->start_recording();
        midi->start_recording();
        allocations += scope.count();
    }
    for (int block = 0; block < 400; ++block) {
        const float* const* in = input.block_at(static_cast<uint64_t>(block) * 256, 256);
        {
            AllocationScope scope;
            layer->capture_audio(in, map, 2, 2, 256);
            midi->capture_midi_event(MidiEvent{0x90, 60, 100, static_cast<uint32_t>(block * 256)});
            midi->capture_midi_event(MidiEvent{0x80, 60, 0, static_cast<uint32_t>(block * 256 + 100)});
            layer->service_capture();
            midi->service_capture();
            allocations += scope.count();
        }
        LayerCaptureMemory::instance().run_pass();  // the capture memory thread's work
    }
    {
        AllocationScope scope;
        layer->stop_recording();
        allocations += scope.count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(clip->samples.size(), 2u * 400u * 256u);
    // The MIDI stop normalises the clip, which sorts with scratch memory of its own.
    midi->stop_recording();
    EXPECT_EQ(midi->midiClip->events.size(), 800u);
}

TEST_F(LayerRecording, ALayerDestroyedWhileRecordingHandsItsMemoryBack) {
    auto own = std::make_unique<Layer>(&track, track.scenes[0]);
    UseAudioClip(2);
    own->clip = clip.get();
    own->start_recording();
    ASSERT_TRUE(own->audio_capture_ready());
    RampInput input(256);
    const int map[2] = {0, 1};
    own->capture_audio(input.block_at(0, 256), map, 2, 2, 256);
    const uint64_t fallbacks = LayerCaptureMemory::instance().fallback_count();
    own.reset();  // the sanitizer's leak check sees anything not handed back
    LayerCaptureMemory::instance().run_pass();
    EXPECT_EQ(LayerCaptureMemory::instance().fallback_count(), fallbacks);
}

// The capture memory thread alone keeps a long take supplied while the core thread captures and runs
// the upkeep; the take arrives whole whatever the interleaving (run under ThreadSanitizer).
class LayerRecordingConcurrency : public LayerRecording {};

TEST_F(LayerRecordingConcurrency, CaptureMemoryThreadSuppliesALongTake) {
    UseAudioClip(2);
    layer->start_recording();
    ASSERT_TRUE(layer->audio_capture_ready());
    const uint64_t total = 30 * 44100;
    const uint32_t block = 256;
    RampInput input(block);
    const int map[2] = {0, 1};
    for (uint64_t done = 0; done < total;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(block, total - done));
        const float* const* in = input.block_at(done, n);
        uint32_t taken = 0;
        while (taken < n) {
            const float* rest[2] = {in[0] + taken, in[1] + taken};
            taken += layer->capture_audio(rest, map, 2, 2, n - taken);
            layer->service_capture();
            // Short of blocks: give the capture memory thread time, as the real pace would.
            if (taken < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        done += n;
    }
    layer->stop_recording();
    ASSERT_EQ(clip->samples.size(), 2 * total);
    bool in_order = true;
    for (uint64_t i = 0; i < total && in_order; i += 997)
        in_order = clip->samples[2 * i] == static_cast<float>(i) &&
                   clip->samples[2 * i + 1] == -static_cast<float>(i);
    EXPECT_TRUE(in_order);
}

}  // namespace

namespace {

// The held fill in a fresh process (other tests start the program's one stock): nothing is stocked
// while the fill is held, a request still gets its storage at once, and the release fills the stock.
int HeldFillMismatches() {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    memory.start_with_fill_held();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int mismatches = 0;
    if (memory.stocked_audio_blocks() != 0) ++mismatches;
    const auto waitFor = [](auto done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };
    memory.release_held_fill();
    if (!waitFor([&] { return memory.stocked_audio_blocks() > 0; })) mismatches += 2;
    return mismatches;
}

int RequestDuringHeldFillMismatches() {
    LayerCaptureMemory& memory = LayerCaptureMemory::instance();
    memory.start_with_fill_held();
    const int32_t slot = memory.request_audio_storage(4096);
    if (slot < 0) return 1;
    std::vector<float>* storage = nullptr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while ((storage = memory.poll_audio_storage(slot)) == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (storage == nullptr || storage->capacity() < 4096) return 2;
    memory.retire(storage);
    return 0;
}

}  // namespace

TEST(LayerCaptureMemoryStart, AHeldFillWaitsForItsReleaseButNotARequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(HeldFillMismatches()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(std::_Exit(RequestDuringHeldFillMismatches()), ::testing::ExitedWithCode(0), "");
}
