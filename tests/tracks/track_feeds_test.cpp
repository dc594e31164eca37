// A track's feeds, copy-out, input note counter, declick and MIDI panic.
#include <gtest/gtest.h>

#include <memory>

#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "audio/session_engine_impl.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

// Calls the track's feed, copy-out, note and layer methods directly on hand-filled state and
// checks what they leave behind, without running a whole block. The feed tests cover how sources
// of the wrong length or track type are handled. The note tests follow the tables of held and
// passed-through notes into a panic, whose messages are read back from a stopped MIDI sender and a
// recording instrument. The remaining tests cover the declick ramp, the sampler step and the
// copying of MIDI layers into other cells.
TEST(TrackFeeds, InternalInputCopiesBothSidesOrSilencesOnAMismatch) {
    Track track(1, 1, 0);
    track.input_buffer.assign(2, std::vector<float>(4, 9.0f));
    const std::vector<float> left{1, 2, 3, 4};
    track.feed_internal_input(left, {}, 4);  // a mono source feeds both sides
    EXPECT_TRUE(track.internal_input_present);
    EXPECT_EQ(track.input_buffer[0], left);
    EXPECT_EQ(track.input_buffer[1], left);

    // The left source is padded with silence to {1, 2, 0, 0}, and the right one is cut after the
    // four frames of the block.
    track.feed_internal_input({1, 2}, {5, 6, 7, 8, 9}, 4);  // short left, long right
    EXPECT_EQ(track.input_buffer[0], (std::vector<float>{1, 2, 0, 0}));
    EXPECT_EQ(track.input_buffer[1], (std::vector<float>{5, 6, 7, 8}));

    // Buffers of 8 frames do not match a block of 4. The feed then clears them over their whole
    // length and drops the flag, so no stale 9s remain to be heard.
    track.input_buffer.assign(2, std::vector<float>(8, 9.0f));
    track.feed_internal_input(left, left, 4);
    EXPECT_FALSE(track.internal_input_present);
    for (const auto& channel : track.input_buffer) EXPECT_EQ(channel, std::vector<float>(8, 0.0f));
}

TEST(TrackFeeds, ReturnInputOnlyForReturnTracks) {
    Track track(1000, 1, 0);
    track.input_buffer.assign(2, std::vector<float>(2, 0.0f));
    // Ignored, because the track does not have the return type yet: the buffer stays at zero.
    track.feed_return_input({1, 1}, {2, 2}, 2);
    EXPECT_EQ(track.input_buffer[0], (std::vector<float>{0, 0}));
    track.set_content_type(kTrackReturnFx);
    track.feed_return_input({1, 1}, {2, 2}, 2);
    EXPECT_EQ(track.input_buffer[1], (std::vector<float>{2, 2}));
    // A return feed fills the same buffers but must not pass for an internal input.
    EXPECT_FALSE(track.internal_input_present);
}

TEST(TrackFeeds, CopyOutIsSilentDuringABlockAndMonoOnBothSides) {
    Track track(1, 1, 0);
    track.process_buffer.assign(1, std::vector<float>{0.5f, -0.5f});
    float out[4] = {9, 9, 9, 9};
    track.copy_output_interleaved(out, 2);
    EXPECT_EQ(std::vector<float>(out, out + 4), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
    // An odd sequence means that a block is in flight. The process buffer still holds its samples
    // here, so the zeros come from that check alone.
    track.block_sequence.store(1);
    track.copy_output_interleaved(out, 2);
    EXPECT_EQ(std::vector<float>(out, out + 4), std::vector<float>(4, 0.0f));
}

TEST(TrackFeeds, InputNoteCounterNeverGoesBelowZero) {
    Track track(1, 1, 0);
    for (int i = 0; i < 100; ++i) track.count_input_note(0x90, 60, 100);
    // Even turns send a note-on with velocity 0, which counts as a release just like 0x80. All 100
    // notes are therefore released, and the extra note-off after the loop finds the counter at
    // zero.
    for (int i = 0; i < 100; ++i) track.count_input_note(i % 2 ? 0x80 : 0x90, 60, 0);
    track.count_input_note(0x80, 60, 0);
    EXPECT_EQ(track.input_note_count.load(), 0);
    EXPECT_EQ(track.input_hold_blocks.load(), 2);  // no configuration: 2 x 1 / 1
    ScriptedInputConfig config(48000.0, 512, 0);
    track.audio_config = &config;
    // A controller message refreshes the hold time as well. It is now 2 x 48000 / 512 = 187.5
    // blocks, cut down to 187.
    track.count_input_note(0xB0, 1, 1);
    EXPECT_EQ(track.input_hold_blocks.load(), 187);
}

TEST(TrackFeeds, DeclickRampLengthFollowsTheRateAndContinuesFromTheLastSample) {
    struct Case {
        double rate;
        uint32_t ramp;
    };
    // The ramp lasts 3 ms: 48000 x 0.003 = 144 samples. At 192000 that would be 576, so the cap of
    // 512 applies. A rate of 0 gives 132, the length for 44100.
    for (const Case& c : {Case{48000.0, 144}, Case{192000.0, 512}, Case{0.0, 132}}) {
        Track track(1, 1, 0);
        ScriptedInputConfig config(c.rate, 8, 0);
        track.audio_config = &config;
        track.output_buffer.assign(1, std::vector<float>(8, 1.0f));
        // This pass only leaves 1.0 behind as the last sample; the epoch change after it makes the
        // next pass start a ramp.
        track.apply_declick_(8);
        track.bump_state_epoch();
        // A jump from 1 to silence: the first sample must still be 1, and the rest fall away from
        // it.
        track.output_buffer[0].assign(8, 0.0f);
        track.apply_declick_(8);
        EXPECT_EQ(track.declick_ramp_length, c.ramp) << c.rate;
        EXPECT_FLOAT_EQ(track.output_buffer[0][0], 1.0f);
        EXPECT_LT(track.output_buffer[0][7], 1.0f);
        // The ramp is longer than the block, so the remainder, 144 - 8 = 136 at 48000, carries
        // over into the next one.
        EXPECT_EQ(track.declick_ramp_remaining, c.ramp - 8);
    }
}

TEST(TrackFeeds, AllNotesOffRequestOnlyOnMidiTracks) {
    Track track(1, 1, 0);
    track.request_all_notes_off();
    EXPECT_EQ(track.all_notes_off_request.load(), 0);
    track.set_content_type(kTrackMidi);
    track.request_all_notes_off();
    EXPECT_EQ(track.all_notes_off_request.load(), 1);
}

TEST(TrackFeeds, PanicSendsOnlySoundingNotesToTheOutputAndEverythingToInstruments) {
    Song song{ProcessSessionEngine()};
    auto ports = std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Synth", false, true}});
    // The song holds its server through a raw pointer, so the old one has to be deleted before it
    // is replaced.
    delete song.midi_server;
    song.midi_server = new MidiServer(&song, ports);
    ASSERT_TRUE(song.midi_server->rebuildOutputPorts({{"Synth", true, false, false}}));
    // With the sender stopped, messages stay in the queue for the test to take. The loop below
    // removes those queued before the panic.
    song.midi_server->stopSender();
    MidiOutEntry drained;
    while (song.midi_server->takeOutputMessage(drained)) {
    }

    Track track(1, 1, 0);
    track.song = &song;
    track.set_content_type(kTrackMidi);
    auto instrument = std::make_shared<RecordingInstrument>();
    track.plugin_slots[4] = new PluginFactory();
    track.plugin_slots[4]->exchangePlugin(instrument);
    // The tables are indexed by channel x 128 + note: this is note 60 on channel 0, held twice,
    // and the next entry is note 64 on channel 1.
    track.held_notes[60] = 2;
    track.held_notes[128 + 64] = 1;
    // Counts the distinct entries that are held, not the sum of their holds, which would be 3.
    track.held_note_count = 2;
    // This note was passed through to the output, so it is released there but is not among the
    // held notes sent to instruments.
    track.midi_thru_notes[70] = 1;
    track.midi_thru_count = 1;
    track.all_notes_off_pending = true;
    track.input_note_count.store(3);

    track.send_all_notes_off();

    std::vector<MidiOutEntry> sent;
    while (song.midi_server->takeOutputMessage(drained)) sent.push_back(drained);
    // One note-off for each of 60, 70 and 64, however often it is held, plus controllers 123 and
    // 120 on 16 channels.
    ASSERT_EQ(sent.size(), 3u + 32u);
    EXPECT_EQ(sent[0].status, 0x80);
    EXPECT_EQ(sent[0].data1, 60);
    EXPECT_EQ(sent[1].data1, 70);
    // Messages go channel by channel: the notes of channel 0, then its two controllers, and only
    // then the notes of channel 1.
    EXPECT_EQ(sent[2].status, 0xB0);
    EXPECT_EQ(sent[2].data1, 123);
    EXPECT_EQ(sent[3].data1, 120);
    EXPECT_EQ(sent[4].status, 0x81);
    EXPECT_EQ(sent[4].data1, 64);
    for (const MidiOutEntry& e : sent) EXPECT_EQ(e.port_mask, 1);

    // Instruments: the held notes, then every note and both controllers on all channels.
    ASSERT_EQ(instrument->messages.size(), 3u + 16u * 130u);
    EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 60, 0, false, 0}));
    // Instruments get one note-off per hold, so note 60 is released twice. The sweep after these
    // three sends 128 notes and 2 controllers on each channel.
    EXPECT_EQ(instrument->messages[1], instrument->messages[0]);
    EXPECT_EQ(instrument->messages[2], (RecordingInstrument::Message{false, 1, 64, 0, false, 0}));
    EXPECT_EQ(track.held_note_count, 0);
    EXPECT_EQ(track.held_notes[60], 0);
    EXPECT_EQ(track.midi_thru_count, 0);
    EXPECT_FALSE(track.all_notes_off_pending);
    EXPECT_EQ(track.input_note_count.load(), 0);
    track.song = nullptr;
}

TEST(TrackFeeds, MergeNoteTablesQueuesWhatInstrumentsStillHold) {
    Track track(1, 1, 0);
    track.held_notes[10] = 3;
    track.midi_thru_notes[10] = 1;
    track.held_notes[11] = 1;
    track.midi_thru_notes[11] = 2;
    track.pending_note_offs[12] = 4;
    track.input_note_count.store(1);
    // The pass-through count is taken off the held count: note 10 queues 3 - 1 = 2, and note 11
    // stops at 0 instead of going to -1. Note 12 keeps the 4 it already had pending.
    track.merge_note_tables();
    EXPECT_EQ(track.pending_note_offs[10], 2);
    EXPECT_EQ(track.pending_note_offs[11], 0);
    EXPECT_EQ(track.pending_note_offs[12], 4);
    EXPECT_TRUE(track.pending_note_offs_set);
    EXPECT_TRUE(track.all_notes_off_pending);
    EXPECT_EQ(track.input_note_count.load(), 0);
}

TEST(TrackFeeds, SamplerStepAdvancesOncePerPeriodWithinThePatternLength) {
    Track track(1, 1, 0);
    Scene& scene = *track.scenes[0];
    // Every pattern gets the same length, so the wrap does not depend on which one sets the limit.
    for (SamplerPattern& pattern : scene.sampler_patterns) pattern.steps = 4;
    // The accumulator is shared: a block rendered by an earlier test leaves it anywhere below that
    // block's (longer) period. Frames at this period first bring it below one period of 10.
    track.advance_cycle_index_(scene, 1 << 20, 10.0);
    scene.sampler_step = 0;
    // The accumulator may hold up to one period already: 100 frames are exactly 10 steps.
    track.advance_cycle_index_(scene, 100, 10.0);
    // 10 steps wrapped at a length of 4 leave step 2. A remainder below 10 in the accumulator does
    // not add another step.
    EXPECT_EQ(scene.sampler_step, 2);
}

TEST(TrackFeeds, AutospreadCopiesAMidiLayerIntoEveryOtherCell) {
    Track track(1, 3, 0);
    // The source sits in the middle of three cells, so copies are expected both before and after
    // it.
    Layer* source = track.scenes[1]->add_layer();
    ASSERT_NE(source, nullptr);
    source->midiClip = new MidiClip();
    source->midiClip->events = {{0x90, 60, 100, 10}, {0x80, 60, 0, 20}};
    source->midiClip->LengthSamples = 100;
    source->MidiTailOverlapMode = 3;
    source->Volume = 0.3f;
    track.autospread_layer(source);
    for (int s : {0, 2}) {
        SCOPED_TRACE(s);
        Layer* copy = nullptr;
        for (Layer* layer : track.scenes[static_cast<size_t>(s)]->layers) {
            if (layer != nullptr && layer->midiClip != nullptr) copy = layer;
        }
        ASSERT_NE(copy, nullptr);
        // The copy has its own clip with equal events, so the two layers do not share one object.
        EXPECT_NE(copy->midiClip, source->midiClip);
        EXPECT_EQ(copy->midiClip->events, source->midiClip->events);
        EXPECT_EQ(copy->midiClip->LengthSamples, 100);
        // The overlap mode is not carried over: the source has 3, the copy gets 1.
        EXPECT_EQ(copy->MidiTailOverlapMode, 1);
        EXPECT_FLOAT_EQ(copy->Volume, 0.3f);
        EXPECT_EQ(copy->active, 1);
    }
}

TEST(TrackFeeds, SwitchingAutospreadOnSpreadsEveryLayerOfTheCurrentCell) {
    struct Case {
        bool on;
        int current_scene;
        // Two source layers give two copies in each other cell. Switching off copies nothing, and
        // neither does a current scene of 7 on a three-scene track, although the flag is still
        // set.
        int copies_per_other_cell;
    } cases[] = {{true, 1, 2}, {false, 1, 0}, {true, 7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.on) + " scene " + std::to_string(c.current_scene));
        Track track(1, 3, 0);
        for (int n = 0; n < 2; ++n) {
            Layer* source = track.scenes[1]->add_layer();
            ASSERT_NE(source, nullptr);
            source->midiClip = new MidiClip();
            source->midiClip->events = {{0x90, static_cast<uint8_t>(60 + n), 100, 10}};
            source->midiClip->LengthSamples = 100;
        }
        track.current_scene = c.current_scene;
        track.set_autospread(c.on);
        EXPECT_EQ(track.autospread, c.on);
        for (int s : {0, 2}) {
            int copies = 0;
            for (Layer* layer : track.scenes[static_cast<size_t>(s)]->layers) {
                // Cells can contain layer slots that are not in use, so only those that are taken
                // and have a clip count as copies.
                if (layer != nullptr && !layer->free && layer->midiClip != nullptr) ++copies;
            }
            EXPECT_EQ(copies, c.copies_per_other_cell) << "cell " << s;
        }
    }
}
