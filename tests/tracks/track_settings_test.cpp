// Track setters: clamps and refusals, return-track rules, record/monitor, solo groups, routing
// against the device's channel counts, and the transport flags.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "audio/audio_server.h"
#include "audio/fake_audio_config.h"
#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The UI bus exists for the setters that ask for a track-state publication.
class UiBusScope {
public:
    // The setters under test push to these queues, so tests declare the scope before their Track.
    // Locals are destroyed in reverse order, which keeps the queues alive until the Track is gone.
    UiBusScope() { CreateUiBusQueues(); }
    ~UiBusScope() { DestroyUiBusQueues(); }
};

// Track ids whose state was published, in order: directly as a track-state event, or handed to the
// core thread as a kind-57 command when the Song's lock was busy.
std::vector<int32_t> DrainPublishRequests() {
    std::vector<int32_t> ids;
    UiEvent evt;
    // Events are emptied before commands, so the order of ids holds within each queue but not
    // between the two. Entries of other kinds are popped and dropped, which leaves both queues
    // empty for the next call.
    while (TryPopUiEvent(evt)) {
        if (const auto* state = evt.get_if<26>()) ids.push_back(state->trackId);
    }
    UiCommand cmd;
    while (TryPopUiCommand(cmd)) {
        if (const auto* p = cmd.get_if<57>()) ids.push_back(p->trackId);
    }
    return ids;
}

}  // namespace

TEST(TrackSetters, FloatSettersClampAndNeverStoreNonFiniteValues) {
    // Each row names a setter and the field it writes through member pointers, so one loop can
    // drive setters of different fields. The start value is applied first, then the input, and
    // stored is what the field must hold afterwards.
    struct Case {
        const char* what;
        void (Track::*set)(float);
        float Track::*field;
        float start;
        float input;
        float stored;
    };
    // Volume, gain and feedback are limited to plus or minus 16, mon and pan to 0..1. A NaN or
    // infinity leaves the earlier value in place, except for pan, which goes back to the centre:
    // 0.9 followed by NaN gives 0.5.
    const Case cases[] = {
        {"volume", &Track::set_volume, &Track::volume, 0.8f, 1.7f, 1.7f},
        {"volume nan", &Track::set_volume, &Track::volume, 0.8f, kNaN, 0.8f},
        {"volume 3e38", &Track::set_volume, &Track::volume, 0.8f, 3e38f, 16.0f},
        {"gain -3e38", &Track::set_gain, &Track::gain, 1.0f, -3e38f, -16.0f},
        {"feedback 3e38", &Track::set_feedback, &Track::feedback, 0.5f, 3e38f, 16.0f},
        {"volume inf", &Track::set_volume, &Track::volume, 0.8f, kInf, 0.8f},
        {"gain", &Track::set_gain, &Track::gain, 1.0f, 4.0f, 4.0f},
        {"gain nan", &Track::set_gain, &Track::gain, 2.0f, kNaN, 2.0f},
        {"gain -inf", &Track::set_gain, &Track::gain, 2.0f, -kInf, 2.0f},
        {"feedback nan", &Track::set_feedback, &Track::feedback, 0.5f, kNaN, 0.5f},
        {"mon", &Track::set_mon, &Track::mon, 0.5f, 0.9f, 0.9f},
        {"mon high", &Track::set_mon, &Track::mon, 0.5f, 3.0f, 1.0f},
        {"mon nan", &Track::set_mon, &Track::mon, 0.3f, kNaN, 0.3f},
        {"pan", &Track::set_pan, &Track::pan, 0.5f, 0.75f, 0.75f},
        {"pan high", &Track::set_pan, &Track::pan, 0.5f, 2.0f, 1.0f},
        {"pan low", &Track::set_pan, &Track::pan, 0.5f, -1.0f, 0.0f},
        {"pan nan centres", &Track::set_pan, &Track::pan, 0.9f, kNaN, 0.5f},
        {"pan inf centres", &Track::set_pan, &Track::pan, 0.1f, kInf, 0.5f},
    };
    for (const Case& c : cases) {
        // The start value passes through the same setter, so it has to lie inside that setter's
        // range; the non-finite rows expect to read it back unchanged.
        Track track(0, 0, 0);
        (track.*c.set)(c.start);
        (track.*c.set)(c.input);
        EXPECT_FLOAT_EQ(track.*c.field, c.stored) << c.what;
    }
}

TEST(TrackSetters, PanSetsTheBalanceGains) {
    struct Case {
        float pan;
        float left;
        float right;
    };
    // Pan lowers the side it moves away from and leaves the other at 1. At 0.75 the left gain is 2
    // * (1 - 0.75) = 0.5, and at 0.25 the right gain is 2 * 0.25 = 0.5. NaN counts as the centre
    // and 7.0 as hard right.
    const Case cases[] = {{0.5f, 1.0f, 1.0f}, {0.75f, 0.5f, 1.0f}, {0.25f, 1.0f, 0.5f}, {1.0f, 0.0f, 1.0f},
                          {0.0f, 1.0f, 0.0f}, {kNaN, 1.0f, 1.0f},  {7.0f, 0.0f, 1.0f}};
    for (const Case& c : cases) {
        Track track(0, 0, 0);
        // Moving off centre first makes the rows that expect 1.0 on both sides meaningful: they
        // pass only if the gains are worked out again, not if they keep their initial values.
        track.set_pan(0.9f);
        track.set_pan(c.pan);
        EXPECT_FLOAT_EQ(track.pan_gain_left, c.left) << c.pan;
        EXPECT_FLOAT_EQ(track.pan_gain_right, c.right) << c.pan;
    }
}

TEST(TrackSetters, IntegerAndIndexedSettersClampOrIgnore) {
    Track track(0, 0, 0);
    // The record limit is held within 1..3600 seconds, so zero and negative requests become 1.
    const std::pair<int, int> seconds[] = {{0, 1}, {5000, 3600}, {60, 60}, {-9, 1}};
    for (const auto& [in, out] : seconds) {
        track.set_rm_max_record_seconds(in);
        EXPECT_EQ(track.rm_max_record_seconds, out) << in;
    }
    // Values are clamped to -1..1, so 7 becomes 1 and -5 becomes -1.
    const std::pair<int, int> behaviors[] = {{7, 1}, {-5, -1}, {0, 0}};
    for (const auto& [in, out] : behaviors) {
        track.set_monitor_auto_behavior(in);
        EXPECT_EQ(track.monitor_auto_behavior, out) << in;
    }
    // Anything other than 1 ends as 0 here. In particular 2 becomes 0, where a clamp would have
    // given 1.
    const std::pair<int, int> sync_modes[] = {{2, 0}, {1, 1}, {-1, 0}};
    for (const auto& [in, out] : sync_modes) {
        track.set_reverse_sync_mode(in);
        EXPECT_EQ(track.reverse_sync_mode, out) << in;
    }

    // Sends are limited to 0..1, and a NaN has to read back as 0.
    track.set_fx_send(2, 1.5f);
    EXPECT_FLOAT_EQ(track.fx_send[2], 1.0f);
    track.set_fx_send(1, kNaN);
    EXPECT_FLOAT_EQ(track.fx_send[1], 0.0f);
    track.set_fx_send(0, -0.2f);
    EXPECT_FLOAT_EQ(track.fx_send[0], 0.0f);
    // There are four sends, 0 to 3. The copy shows that an index on either side of that range
    // leaves the whole array as it was.
    const auto before = track.fx_send;
    track.set_fx_send(4, 0.5f);
    track.set_fx_send(-1, 0.5f);
    EXPECT_EQ(track.fx_send, before);

    // Each send owns one bit of the mask. Send 3 sets 1 << 3 = 8, send 0 is set and cleared again,
    // and index 4 is ignored; had it been accepted, the mask would be 8 + 16 = 24.
    track.set_fx_pre(3, true);
    track.set_fx_pre(0, true);
    track.set_fx_pre(0, false);
    track.set_fx_pre(4, true);
    EXPECT_EQ(track.fx_pre_mask, 8);
    EXPECT_TRUE(track.is_fx_pre(3));
    EXPECT_FALSE(track.is_fx_pre(0));
    EXPECT_FALSE(track.is_fx_pre(4));

    // The mode is stored without a range check, and the slot capacity remains at the 256 that mode
    // 0 gave the track on construction.
    track.set_quantize_mode(9);
    EXPECT_EQ(track.quantize_mode, 9);
    EXPECT_EQ(track.layer_slot_capacity, 256u);
}

TEST(TrackSetters, EqBandMapsZeroToOneOntoPlusMinus18DbOnBothEqualisers) {
    struct Case {
        int band;
        float v;
        float db;
    };
    // The control value is first clamped to 0..1 and then mapped as 36 * v - 18 dB, so 0.5 is
    // flat, 1.5 counts as 1.0 and gives +18, and -2.0 counts as 0.0 and gives -18.
    const Case cases[] = {
        {0, 0.5f, 0.0f}, {1, 0.0f, -18.0f}, {2, 1.0f, 18.0f}, {0, 1.5f, 18.0f}, {1, -2.0f, -18.0f}};
    for (const Case& c : cases) {
        Track track(0, 0, 0);
        track.set_eq_band(c.band, c.v);
        EXPECT_FLOAT_EQ(track.eq_gain_db[static_cast<size_t>(c.band)], c.db);
        // Both equalisers have to receive the same gain as the track's own field, or they would
        // drift apart in sound.
        EXPECT_DOUBLE_EQ(track.eq_a->bands()[static_cast<size_t>(c.band)].gain_db, c.db);
        EXPECT_DOUBLE_EQ(track.eq_b->bands()[static_cast<size_t>(c.band)].gain_db, c.db);
    }
    // 36 * 0.75 - 18 = 9 dB, which the NaN must not disturb. Band 3 is past the last of the three
    // bands; band 2 staying at 0 shows that the index is ignored and not clamped to the last band.
    Track track(0, 0, 0);
    track.set_eq_band(1, 0.75f);
    track.set_eq_band(1, kNaN);
    track.set_eq_band(3, 1.0f);
    EXPECT_FLOAT_EQ(track.eq_gain_db[1], 9.0f);
    EXPECT_FLOAT_EQ(track.eq_gain_db[2], 0.0f);
}

TEST(TrackSetters, ReturnTrackRefusesArmMonitorQuantizeAndInputs) {
    Track track(1000, 0, 0);
    // The content type has to be set before the setters are tried, because the refusals depend on
    // it.
    track.set_content_type(kTrackReturnFx);
    track.set_armed(true);
    track.set_mon(0.9f);
    track.set_quantize_mode(2);
    track.set_inChs({1});
    EXPECT_EQ(track.armed, 0);
    EXPECT_FLOAT_EQ(track.mon, 0.5f);
    EXPECT_EQ(track.quantize_mode, 0);
    EXPECT_EQ(track.input_channels, std::vector<int>({0}));
    // An empty list is the exception to the refusal of inputs: it is accepted and takes away the
    // channel the track was built with.
    track.set_inChs({});
    EXPECT_TRUE(track.input_channels.empty());
    EXPECT_TRUE(track.ready.load());

    // An ordinary audio track takes the same call, so the refusal above comes from the content
    // type.
    Track audio(0, 0, 0);
    audio.set_armed(true);
    EXPECT_EQ(audio.armed, 1);
    EXPECT_TRUE(audio.is_armed());
}

TEST(TrackSetters, RecordMonitorFlagTurnsTheTrackIntoACaptureTrackOnce) {
    UiBusScope bus;
    Track track(4, 2, 3);
    // A scene other than 0 makes visible that the switch to capturing also moves the track back to
    // scene 0.
    track.current_scene = 1;
    track.set_is_record_monitor(true);
    EXPECT_TRUE(track.record_monitor);
    EXPECT_EQ(track.content_type.load(), kTrackRecordMonitor);
    EXPECT_EQ(track.armed, 1);
    EXPECT_EQ(track.quantize_mode, 0);
    EXPECT_EQ(track.current_scene, 0);
    EXPECT_EQ(DrainPublishRequests(), std::vector<int32_t>({4}));

    // Setting the flag to the value it already has returns without a publication, so the UI gets
    // no duplicate state.
    track.set_is_record_monitor(true);
    EXPECT_TRUE(DrainPublishRequests().empty());
    // Switching off clears the flag and publishes, but the content type stays at record-monitor;
    // the conversion is not undone.
    track.set_is_record_monitor(false);
    EXPECT_FALSE(track.record_monitor);
    EXPECT_EQ(track.content_type.load(), kTrackRecordMonitor);
    EXPECT_EQ(DrainPublishRequests(), std::vector<int32_t>({4}));
}

TEST(TrackSetters, PlainSettersStoreTheirValue) {
    Track track(0, 0, 0);
    track.set_name("Bass");
    track.set_midi_output_mode(3);
    track.set_monitor_style(0);
    track.set_internal_input_enabled(2);
    track.set_internal_input_source_track_id(-2);
    track.set_internal_input_tap_point(1);
    // A target other than "master" also has to turn outputs_to_master() off, since the track is
    // then no longer routed there.
    track.set_output_target("pfl");
    track.set_play_lock(true);
    track.set_pfl(true);
    track.set_muted(true);
    EXPECT_EQ(track.get_name(), "Bass");
    EXPECT_EQ(track.midi_output_mode, 3);
    EXPECT_EQ(track.monitor_style, 0);
    EXPECT_EQ(track.internal_input_mode, 2);
    EXPECT_EQ(track.internal_input_source_track_id, -2);
    EXPECT_EQ(track.internal_input_tap_point, 1);
    EXPECT_EQ(track.get_output_target(), "pfl");
    EXPECT_FALSE(track.outputs_to_master());
    EXPECT_TRUE(track.play_lock && track.pfl && track.muted);
}

TEST(TrackTransportFlags, PlayingRecordingAndStopped) {
    UiBusScope bus;
    Track track(3, 1, 0);
    // Playing and stopped exclude each other: starting clears stopped, and set_stopped(true)
    // further down clears playing.
    track.set_playing(true);
    EXPECT_TRUE(track.playing);
    EXPECT_FALSE(track.stopped);

    track.set_recording_state(true);
    // All eight meters start at 1 so that the split shows: ending a recording clears meters 4 to 7
    // and leaves 0 to 3 as they are.
    track.meters = {1, 1, 1, 1, 1, 1, 1, 1};
    track.set_recording_state(false);
    EXPECT_FALSE(track.recording);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(track.meters[i], 1.0f);
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(track.meters[i], 0.0f);

    // Stopping has to forget held notes, their count and the remaining plug-in tail together; a
    // count left behind would no longer agree with the cleared note table.
    track.held_notes[60] = 2;
    track.held_note_count = 2;
    track.plugin_tail_blocks = 5;
    track.set_stopped(true);
    EXPECT_TRUE(track.stopped);
    EXPECT_FALSE(track.playing);
    EXPECT_EQ(track.held_notes[60], 0);
    EXPECT_EQ(track.held_note_count, 0);
    EXPECT_EQ(track.plugin_tail_blocks, 0);

    // The pending cell and the recording scene belong to both triggers. They survive while one
    // trigger is still set and go back to -1 once playback and recording are both off.
    track.pending_cell_scene = 2;
    track.recording_scene = 2;
    track.set_playback_triggered(true);
    track.set_recording_triggered(true);
    track.set_playback_triggered(false);
    EXPECT_EQ(track.pending_cell_scene, 2);
    track.set_recording_triggered(false);
    EXPECT_EQ(track.pending_cell_scene, -1);
    EXPECT_EQ(track.recording_scene, -1);
    track.set_recording_triggered(false);  // unchanged: no publication
    // Nothing was drained earlier, so the list covers the whole test. Four entries match the four
    // trigger changes: two on, two off.
    EXPECT_EQ(DrainPublishRequests(), std::vector<int32_t>({3, 3, 3, 3}));
}

class TrackRouting : public ::testing::Test {
protected:
    // 48 kHz, blocks of 64 frames, two inputs and two outputs; the limits and buffer sizes
    // expected below follow from these.
    FakeAudioConfig config{48000.0, 64, 2, 2};
};

TEST_F(TrackRouting, InputChannelsFollowTheDeviceInputCount) {
    struct Case {
        std::vector<int> requested;
        std::vector<int> stored;
    };
    // A channel the device does not have is replaced by its own position in the list, not by the
    // nearest channel: {5, 7} becomes {0, 1}, where a clamp would give {1, 1}. Valid entries keep
    // their order, as {1, 0} shows, and an empty request becomes {0}.
    const Case cases[] = {{{}, {0}},        {{5, 7}, {0, 1}},  {{1}, {1}},
                          {{1, 0}, {1, 0}}, {{-3, 1}, {0, 1}}, {{0, 9}, {0, 1}}};
    for (const Case& c : cases) {
        Track track(0, 0, 0);
        track.audio_config = &config;
        track.set_inChs(c.requested);
        std::vector<int> in, out;
        track.get_audio_io_channels(in, out);
        EXPECT_EQ(in, c.stored);
        EXPECT_TRUE(track.ready.load());
    }
}

TEST_F(TrackRouting, ChangedInputsRebuildTheInputBuffer) {
    Track track(0, 0, 0);
    track.audio_config = &config;
    // A new track listens to channel 0, so asking for 1 is a change and triggers the rebuild. The
    // buffer gets two channels although the list names one.
    track.set_inChs({1});
    ASSERT_EQ(track.input_buffer.size(), 2u);
    EXPECT_EQ(track.input_buffer[0].size(), 64u);

    // A different block size acts as a marker: a rebuild would now give 128 frames, so 64 proves
    // that the buffer was left alone.
    config.frames_per_buffer = 128;
    track.set_inChs({1});  // unchanged list: nothing rebuilt
    EXPECT_EQ(track.input_buffer[0].size(), 64u);
}

TEST_F(TrackRouting, WithoutAConfigurationEveryEntryBecomesItsPosition) {
    Track track(0, 0, 0);
    // With no device to ask, no channel number can be checked, so 4 and 6 become their positions 0
    // and 1. The single output 3 becomes 0 in the same way.
    track.set_inChs({4, 6});
    EXPECT_EQ(track.input_channels, std::vector<int>({0, 1}));
    track.set_outChs({3});
    EXPECT_EQ(track.output_channels, std::vector<int>({0}));
    EXPECT_TRUE(track.ready.load());
    EXPECT_TRUE(track.output_buffer.empty());  // no block size yet: rebuild deferred
}

TEST_F(TrackRouting, OutputChannelsSelectHardwareOutputs) {
    Track track(0, 0, 0);
    track.audio_config = &config;
    // Channel 1 exists on the two-output device; 5 does not and takes its position, which is also
    // 1.
    track.set_outChs({1, 5});
    EXPECT_EQ(track.output_channels, std::vector<int>({1, 1}));
    // Naming hardware outputs takes the track off its bus, so the target it was built with is
    // emptied.
    EXPECT_EQ(track.get_output_target(), "");
    ASSERT_EQ(track.output_buffer.size(), 2u);
    ASSERT_EQ(track.process_buffer.size(), 2u);
    EXPECT_EQ(track.output_buffer[1].size(), 64u);

    // The stored list is already {1, 1}. Because an equal list returns early, the target set here
    // survives; a real change would have emptied it as above.
    track.set_output_target("master");
    track.set_outChs({1, 1});  // equal list: no change at all
    EXPECT_EQ(track.get_output_target(), "master");
}

TEST_F(TrackRouting, OutputBusFollowsTheDeviceOutputCount) {
    struct Case {
        int outputs;
        const char* bus;
        std::vector<int> channels;
        const char* target;
    };
    // A known bus takes the first two outputs, or as many as the device has: {0} with one output
    // and an empty list with none. Names are compared exactly, so "Master" and the empty name
    // change neither the channels nor the target.
    const Case cases[] = {{1, "master", {0}, "master"},    {2, "pfl", {0, 1}, "pfl"},
                          {8, "master", {0, 1}, "master"}, {0, "master", {}, "master"},
                          {2, "Master", {3}, ""},          {2, "", {3}, ""}};
    for (const Case& c : cases) {
        FakeAudioConfig device(44100.0, 32, 2, c.outputs);
        Track track(0, 0, 0);
        track.audio_config = &device;
        // Writing the field directly avoids the setter's range check, so channel 3 can serve as a
        // marker for a list that was not touched. The empty target plays the same part for the bus
        // name.
        track.output_channels = {3};
        track.set_output_target("");
        track.set_output_bus(c.bus);
        EXPECT_EQ(track.output_channels, c.channels) << c.bus << " on " << c.outputs;
        EXPECT_EQ(track.get_output_target(), c.target) << c.bus << " on " << c.outputs;
        EXPECT_TRUE(track.ready.load());
    }
}

// Solo acts on the tracks of the session registered with the audio server, so the Song is made
// current before each test. Indices 0 to 2 are regular tracks and 3 and 4 are returns, which lets
// a test check that the two groups do not affect each other.
class SoloGroups : public ::testing::Test {
protected:
    void SetUp() override {
        song = std::make_shared<Song>(ProcessSessionEngine());
        AudioServer::instance()->setSong(song);
        for (int id : {0, 1, 2}) {
            song->tracks.push_back(new Track(id, 0, 0));
            song->tracks.back()->song = song.get();
        }
        for (int id : {1000, 1001}) {
            Track* ret = new Track(id, 0, 0);
            ret->song = song.get();
            ret->set_content_type(kTrackReturnFx);
            song->tracks.push_back(ret);
        }
    }
    void TearDown() override {
        // The audio server is detached before the Song is let go, so that later tests do not find
        // this session through it.
        AudioServer::instance()->setSong(nullptr);
        song.reset();
    }
    Track& t(size_t i) { return *song->tracks[i]; }

    std::shared_ptr<Song> song;
};

TEST_F(SoloGroups, SoloMutesTheOthersAndTheLastUnsoloRestoresTheSnapshot) {
    Track& a = t(0);
    Track& b = t(1);
    Track& c = t(2);
    // A mute set by hand before the first solo becomes part of the snapshot: a open, b muted, c
    // open.
    b.set_muted(true);

    a.set_is_solo(true);
    EXPECT_FALSE(a.muted);
    EXPECT_TRUE(b.muted);
    EXPECT_TRUE(c.muted);
    // While a solo is active, saving uses the snapshot and not the current mute: c is silent now
    // because of the solo, but is saved as open.
    EXPECT_TRUE(b.mute_for_save());
    EXPECT_FALSE(c.mute_for_save());

    // A soloed track is opened even if it was muted by hand; its earlier mute stays in the
    // snapshot for later.
    b.set_is_solo(true);
    EXPECT_FALSE(b.muted);
    EXPECT_TRUE(c.muted);

    // With b still soloed, a becomes one of the others and is muted. The snapshot is not restored
    // until the last solo ends, which brings back a open, b muted, c open.
    a.set_is_solo(false);
    EXPECT_TRUE(a.muted);
    b.set_is_solo(false);
    EXPECT_FALSE(a.muted);
    EXPECT_TRUE(b.muted);
    EXPECT_FALSE(c.muted);
    EXPECT_TRUE(b.mute_for_save());
    EXPECT_FALSE(a.mute_for_save());
}

TEST_F(SoloGroups, ReturnTracksSoloInTheirOwnGroup) {
    // This hand-set mute goes into the snapshot of the return group, where it is checked after
    // both groups have been soloed.
    t(4).set_muted(true);
    t(3).set_is_solo(true);
    EXPECT_FALSE(t(3).muted);
    EXPECT_TRUE(t(4).muted);
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(t(i).muted);

    t(0).set_is_solo(true);
    EXPECT_TRUE(t(1).muted);
    // Ending the return solo restores returns alone, even though a regular track is still soloed.
    // One shared solo count or snapshot would break this.
    t(3).set_is_solo(false);
    EXPECT_TRUE(t(4).muted);  // restored from its own group's snapshot
    EXPECT_FALSE(t(3).muted);
    EXPECT_TRUE(t(1).muted);  // the regular group still has a solo
    t(0).set_is_solo(false);
    EXPECT_FALSE(t(1).muted);
}

TEST_F(SoloGroups, RepeatingTheSameSoloChangesNothing) {
    t(0).set_is_solo(true);
    t(1).set_muted(false);  // changed by hand while soloed
    // A second call with the same value must not apply the solo again, or it would mute track 1
    // after the user opened it.
    t(0).set_is_solo(true);
    EXPECT_FALSE(t(1).muted);
    t(0).set_is_solo(false);
}

TEST(SoloWithoutSession, ChangesNothing) {
    AudioServer::instance()->setSong(nullptr);
    Track track(0, 0, 0);
    // With no session there is no group to mute or restore, so even the solo flag itself is left
    // off.
    track.set_is_solo(true);
    EXPECT_FALSE(track.solo);
}
