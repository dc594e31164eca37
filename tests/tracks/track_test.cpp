// Track construction and destruction, content types, the cell list and the locked accessors.
#include "tracks/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "tracks/sampler.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "tracks/scene.h"

TEST(TrackConstruction, DefaultsOfANewTrack) {
    // The arguments are the id, the number of scenes and the quantize mode; the id also gives the
    // default name.
    Track track(5, 3, 0);
    EXPECT_EQ(track.get_name(), "Track 5");
    EXPECT_EQ(track.id, 5);
    EXPECT_TRUE(track.ready.load());
    EXPECT_TRUE(track.stopped);
    EXPECT_FALSE(track.playing);
    EXPECT_FALSE(track.recording);
    EXPECT_FALSE(track.selected);
    EXPECT_EQ(track.armed, 0);
    EXPECT_EQ(track.content_type.load(), kTrackAudio);
    EXPECT_EQ(track.input_channels, std::vector<int>({0}));
    EXPECT_EQ(track.output_channels, std::vector<int>({0, 1}));
    EXPECT_EQ(track.get_output_target(), "master");
    EXPECT_TRUE(track.outputs_to_master());
    EXPECT_FLOAT_EQ(track.volume, 1.0f);
    EXPECT_FLOAT_EQ(track.gain, 1.0f);
    EXPECT_FLOAT_EQ(track.mon, 0.5f);
    EXPECT_FLOAT_EQ(track.pan, 0.5f);
    EXPECT_FLOAT_EQ(track.pan_gain_left, 1.0f);
    EXPECT_FLOAT_EQ(track.pan_gain_right, 1.0f);
    EXPECT_FLOAT_EQ(track.feedback, 1.0f);
    EXPECT_EQ(track.fade_in, 100);
    EXPECT_EQ(track.fade_out, 100);
    EXPECT_EQ(track.rm_max_record_seconds, 120);
    EXPECT_EQ(track.monitor_style, 2);
    EXPECT_EQ(track.monitor_auto_behavior, -1);
    EXPECT_TRUE(track.layers_random_panning);
    EXPECT_EQ(track.pending_cell_scene, -1);
    EXPECT_EQ(track.internal_input_source_track_id, -1);
    EXPECT_EQ(track.song, nullptr);
    EXPECT_EQ(track.audio_config, nullptr);
    for (PluginFactory* slot : track.plugin_slots) EXPECT_EQ(slot, nullptr);
    // The work lists are reserved in advance, so adding up to that many entries does not move or
    // allocate their storage.
    EXPECT_GE(track.play_layers.capacity(), kTrackWorkListCapacity);
    EXPECT_GE(track.capture_layers.capacity(), kTrackWorkListCapacity);

    ASSERT_TRUE(track.eq_a && track.eq_b);
    // Both equalisers must start alike. No audio configuration is attached yet, so they run at
    // 44100 Hz.
    for (const TrackEqualizer* eq : {track.eq_a.get(), track.eq_b.get()}) {
        ASSERT_EQ(eq->bands().size(), 3u);
        EXPECT_DOUBLE_EQ(eq->bands()[0].frequency, 160.0);
        EXPECT_DOUBLE_EQ(eq->bands()[1].frequency, 3400.0);
        EXPECT_DOUBLE_EQ(eq->bands()[2].frequency, 7500.0);
        EXPECT_DOUBLE_EQ(eq->bands()[2].bandwidth, 1.0);
        EXPECT_DOUBLE_EQ(eq->sample_rate(), 44100.0);
    }
}

TEST(TrackConstruction, ScenesAreNamedByRowAndHoldTheTracksSamplers) {
    Track track(2, 3, 0);
    ASSERT_EQ(track.scenes.size(), 3u);
    ASSERT_EQ(track.samplers.size(), 8u);
    for (size_t i = 0; i < 3; ++i) {
        const Scene* scene = track.scenes[i];
        EXPECT_EQ(scene->id, static_cast<int>(i));
        EXPECT_EQ(scene->get_name(), "Scene " + std::to_string(i));
        EXPECT_EQ(scene->owner_track, &track);
        // Scenes hold the same sampler pointers as the track, not samplers of their own; what one
        // scene does to a sampler is seen by the others.
        EXPECT_EQ(scene->samplers, track.samplers);
    }
    for (const Sampler* sampler : track.samplers) EXPECT_EQ(sampler->getNumChannels(), 2);
    EXPECT_EQ(track.current_scene_slot(), track.scenes[0]);
}

TEST(TrackConstruction, LayerSlotsPerSceneFollowTheQuantizeMode) {
    struct Case {
        int mode;
        uint64_t slots;
    };
    // Modes 1 and 2 halve the usual 256 slots and mode 3 doubles them. Values outside 0..3 are
    // stored as they are but get the usual 256.
    const Case cases[] = {{0, 256}, {1, 128}, {2, 128}, {3, 512}, {7, 256}, {-1, 256}};
    for (const Case& c : cases) {
        Track track(0, 1, c.mode);
        EXPECT_EQ(track.quantize_mode, c.mode);
        EXPECT_EQ(track.layer_slot_capacity, c.slots) << "mode " << c.mode;
        ASSERT_EQ(track.scenes.size(), 1u);
        // The slots a scene really has must agree with the capacity recorded in the track.
        EXPECT_EQ(track.scenes[0]->slot_count(), c.slots) << "mode " << c.mode;
    }
}

TEST(TrackConstruction, ReverseSyncModeComesFromThePreferenceTableByQuantizeMode) {
    // Default table 0, 1, 1, 0; indices below 0 read entry 0, above 3 read entry 3.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {-4, 0}, {9, 0}};
    // The index is clamped for the lookup: -4 reads entry 0 and 9 reads entry 3, both of which
    // hold 0.
    for (const auto& [mode, expected] : cases) {
        Track track(0, 0, mode);
        EXPECT_EQ(track.reverse_sync_mode, expected) << "mode " << mode;
    }
}

TEST(TrackConstruction, NoScenesMeansNoCurrentCell) {
    Track track(1, 0, 0);
    EXPECT_TRUE(track.scenes.empty());
    EXPECT_EQ(track.current_scene_slot(), nullptr);
    // A negative scene count is treated like zero; turned into an unsigned size it would ask for a
    // huge list.
    Track negative(1, -3, 0);
    EXPECT_TRUE(negative.scenes.empty());
}

TEST(TrackContentTypes, KindPredicatesForTheFourTypes) {
    struct Case {
        int type;
        bool record_monitor_flag;
        bool is_rm;
        bool is_return;
        bool regular;
    };
    // The last row keeps the audio type and sets just the flag: either of the two is enough to
    // make a record-monitor track, and such a track is no longer regular.
    const Case cases[] = {
        {kTrackAudio, false, false, false, true},         {kTrackMidi, false, false, false, true},
        {kTrackRecordMonitor, false, true, false, false}, {kTrackReturnFx, false, false, true, false},
        {kTrackAudio, true, true, false, false},
    };
    for (const Case& c : cases) {
        Track track(0, 0, 0);
        track.set_content_type(c.type);
        // The flag is written directly because its setter would also change the content type and
        // so spoil the last row.
        track.record_monitor = c.record_monitor_flag;
        EXPECT_EQ(track.is_record_monitor(), c.is_rm) << c.type;
        EXPECT_EQ(track.is_return_track(), c.is_return) << c.type;
        EXPECT_EQ(IsRegularTrack(&track), c.regular) << c.type;
    }
    EXPECT_FALSE(IsRegularTrack(nullptr));
}

TEST(TrackScenes, MoveRenumbersAndRenamesDefaultNames) {
    Track track(0, 3, 0);
    Scene* first = track.scenes[0];
    track.scenes[2]->set_name("Chorus");
    // Taking scene 0 out and putting it in at 2 gives the order old 1, old 2, old 0. Default names
    // are then rewritten as the new index plus one, so the moved "Scene 0" becomes "Scene 3",
    // while "Chorus" was chosen by the user and stays.
    track.move_scene(0, 2);
    ASSERT_EQ(track.scenes.size(), 3u);
    EXPECT_EQ(track.scenes[2], first);
    // Old ids 1, 2(custom), 0 now sit at 0, 1, 2.
    EXPECT_EQ(track.scenes[0]->get_name(), "Scene 1");
    EXPECT_EQ(track.scenes[1]->get_name(), "Chorus");
    EXPECT_EQ(track.scenes[2]->get_name(), "Scene 3");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(track.scenes[static_cast<size_t>(i)]->id, i);
    // The current scene is an index and does not follow the moved cell: it is still 0, which now
    // means a different scene.
    EXPECT_EQ(track.current_scene, 0);
}

TEST(TrackScenes, MoveWithInvalidIndicesChangesNothing) {
    // Equal indices, a negative one, and 3 as source or target in a list of three: the order must
    // stay as it was in all four cases.
    const std::pair<int, int> cases[] = {{1, 1}, {-1, 0}, {0, 3}, {3, 0}};
    for (const auto& [from, to] : cases) {
        Track track(0, 3, 0);
        const std::vector<Scene*> before = track.scenes;
        track.move_scene(from, to);
        EXPECT_EQ(track.scenes, before) << from << "->" << to;
    }
}

TEST(TrackAccessors, FxSendReadsAreRangeCheckedAndFinite) {
    Track track(0, 0, 0);
    // The values go straight into the array, past the setter's limits, so the getter has to repair
    // them: NaN and -0.5 read as 0 and 1.5 as 1. An index outside 0..3 also reads as 0.
    track.fx_send = {0.25f, std::nanf(""), 1.5f, -0.5f};
    EXPECT_FLOAT_EQ(track.get_fx_send(0), 0.25f);
    EXPECT_FLOAT_EQ(track.get_fx_send(1), 0.0f);
    EXPECT_FLOAT_EQ(track.get_fx_send(2), 1.0f);
    EXPECT_FLOAT_EQ(track.get_fx_send(3), 0.0f);
    EXPECT_FLOAT_EQ(track.get_fx_send(4), 0.0f);
    EXPECT_FLOAT_EQ(track.get_fx_send(-1), 0.0f);
}

TEST(TrackAccessors, ChannelListsAndMidiDeviceAreCopiedUnderTheirLocks) {
    Track track(0, 0, 0);
    track.set_midi_input_device("Keys", 3);
    EXPECT_EQ(track.get_midi_input_device_name(), "Keys");
    EXPECT_EQ(track.midi_input_device_id, 3);
    std::vector<int> in, out;
    track.get_audio_io_channels(in, out);
    EXPECT_EQ(in, std::vector<int>({0}));
    EXPECT_EQ(out, std::vector<int>({0, 1}));
}

TEST(TrackDestruction, ReleasesThePluginsOfItsSlots) {
    // The flag is declared outside the block because the plug-in writes to it while the track is
    // being destroyed.
    bool destroyed = false;
    {
        Track track(0, 1, 0);
        // The track takes over this raw pointer, so the test does not delete it.
        track.plugin_slots[4] = new PluginFactory();
        auto plugin = std::make_shared<FakePlugin>();
        plugin->on_destroy = [&] { destroyed = true; };
        // The reference is moved into the slot. If the test kept one of its own, the plug-in would
        // outlive the track and the check would fail.
        track.plugin_slots[4]->exchangePlugin(std::move(plugin));
    }
    EXPECT_TRUE(destroyed);
}

TEST(TrackMeters, ResetClearsMetersAndWindow) {
    Track track(0, 0, 0);
    track.meters.fill(0.5f);
    track.meter_highest_rms = {0.3f, 0.4f};
    track.meter_window_frames = 100;
    track.reset_meters();
    for (float m : track.meters) EXPECT_EQ(m, 0.0f);
    // The window counter has to go back together with the peak values; a count of 100 left behind
    // would end the next window too early.
    EXPECT_EQ(track.meter_window_frames, 0u);
    EXPECT_EQ(track.meter_highest_rms[1], 0.0f);
}
