// The MIDI stages of a track's block: the event buffer, MIDI layer playback with loop and swing,
// delivery to instruments and the MIDI output, and the held-note bookkeeping.
#include "tracks/track_midi_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>

#include "audio/fake_midi_ports.h"
#include "audio/midi_server.h"
#include "audio/session_engine_impl.h"
#include "foundation/alloc_counter.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "track_block_test_support.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/track.h"

namespace {

using Played = std::tuple<int64_t, int, int>;  // absolute frame, status, note

// Fixture for one MIDI track wired to a song and a fixed 48000 Hz, 256-frame configuration.
// Playback tests add a layer and step through blocks with Play, which runs only the build stage.
// Delivery and capture tests call those stages themselves with hand-made events, so a failure
// points at one stage.
class MidiTrackTest : public ::testing::Test {
protected:
    MidiTrackTest() : config(48000.0, 256, 0), track(7, 1, 1) {
        track.set_content_type(kTrackMidi);
        track.audio_config = &config;
        track.song = &song;
        block = std::make_unique<TrackMidiBlock>();
    }
    // The track's list holds raw layer pointers, so it is emptied before the layer is freed. The
    // song pointer is cleared before the members are destroyed.
    ~MidiTrackTest() override {
        track.midi_play_layers.clear();
        layer.reset();
        track.song = nullptr;
    }

    // A second call frees the earlier layer but leaves its pointer in midi_play_layers, so a test
    // that adds another layer must reassign that list before it plays.
    Layer& AddLayer(std::vector<MidiEvent> events, int32_t length) {
        layer = std::make_unique<Layer>(&track, nullptr, info);
        layer->midiClip = new MidiClip();
        layer->midiClip->events = std::move(events);
        layer->midiClip->LengthSamples = length;
        layer->active = 1;
        layer->PlaybackBars.store(1.0);
        track.midi_play_layers.push_back(layer.get());
        return *layer;
    }

    // Plays `count` blocks of `frames`, collecting the buffered events at absolute frames.
    std::vector<Played> Play(int count, size_t frames) {
        std::vector<Played> out;
        // One reservation up front keeps the list from growing while it collects, which lets the
        // swing test allow a single allocation for the whole run.
        out.reserve(4096);
        for (int b = 0; b < count; ++b) {
            TrackMidiBuildBlockEvents(track, *block, frames, true);
            for (int i = 0; i < block->count; ++i) {
                const BlockMidiEvent& e = block->events[static_cast<size_t>(i)];
                out.emplace_back(played + e.offset, e.status, e.data1);
            }
            // The frame count survives between calls, so a second Play continues the timeline. A
            // test that wants to start again from frame 0 must reset it.
            played += static_cast<int64_t>(frames);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the track goes before the configuration and song
    // it points to, and the layer goes before the track.
    Song song{ProcessSessionEngine()};
    ScriptedInputConfig config;
    Track track;
    LayerTrackInfo info;
    std::unique_ptr<Layer> layer;
    std::unique_ptr<TrackMidiBlock> block;
    int64_t played = 0;
};

}  // namespace

// With a ratio of 0.75, the first 6000 frames of each 12000-frame cell stretch to 9000 and the
// last 6000 shrink to 3000. So 200 becomes 300, and 94000, which lies 10000 into the cell at
// 84000, becomes 84000 + 9000 + 4000 / 2 = 95000. Later passes add 96000 each. The run covers
// 192500 frames, so the third pass plays its note-on at 192300 but not the note-off due at 193500.
TEST_F(MidiTrackTest, LoopBoundaryWithSwingDeliversEventsAtTheirSwungOffsets) {
    // One bar at 120 BPM and 48000 Hz: 96000 frames, eighth-note cells of 12000 frames.
    song.set_global_midi_swing_ratio(0.75f);
    song.set_global_midi_swing_resolution(1);
    AddLayer({{0x90, 64, 90, 200},
              {0x80, 64, 0, 1000},
              {0x90, 60, 100, 6000},
              {0x80, 60, 0, 12000},
              {0x90, 62, 100, 90000},
              {0x80, 62, 0, 94000}},
             96000);
    std::vector<Played> got;
    {
        AllocationScope scope;
        got = Play(275, 700);  // two loops and a bit; block 137 holds the loop end at 100 frames in
        // Only the test's own list may have grown.
        EXPECT_LE(scope.count(), 1u);
    }
    const std::vector<Played> expected =
        {
            {300, 0x90, 64},    {1500, 0x80, 64},   {9000, 0x90, 60},   {12000, 0x80, 60},
            {93000, 0x90, 62},  {95000, 0x80, 62},  {96300, 0x90, 64},  {97500, 0x80, 64},
            {105000, 0x90, 60}, {108000, 0x80, 60}, {189000, 0x90, 62}, {191000, 0x80, 62},
            {192300, 0x90, 64},  // the third pass has begun in the last block
        };
    EXPECT_EQ(got, expected);
}

// The clip has no note-off, so the release at 1000 has to come from the layer ending. That frame
// lies 100 frames into the fourth block, which shows that the release is placed at the end itself
// and not at a block edge.
TEST_F(MidiTrackTest, OneShotLayerReleasesItsNotesAtTheExactEnd) {
    track.quantize_mode = 0;
    Layer& l = AddLayer({{0x90, 60, 100, 100}}, 1000);
    l.PlayMode = 0;
    const std::vector<Played> got = Play(4, 300);
    const std::vector<Played> expected = {{100, 0x90, 60}, {1000, 0x80, 60}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(l.active, 0);
}

// The note-on at 400 repeats at 900 because the region is 500 frames long. Its note-off at 700
// lies outside the region, so it is heard only if the sounding note is followed past the loop end.
TEST_F(MidiTrackTest, ANoteSoundingAtTheRegionEndEndsAtItsOwnNoteOffOnlyWithTails) {
    // Free mode, a 1000-frame clip played over its first 500 frames; the note outlasts the region.
    track.quantize_mode = 0;
    struct Case {
        uint8_t tails;
        std::vector<Played> expected;
    };
    const Case cases[] = {
        // With tails the note-off 200 frames past the region end arrives 200 frames into the next pass.
        {1, {{400, 0x90, 60}, {700, 0x80, 60}, {900, 0x90, 60}, {1200, 0x80, 60}}},
        // Without tails the loop end releases it.
        {0, {{400, 0x90, 60}, {500, 0x80, 60}, {900, 0x90, 60}, {1000, 0x80, 60}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tails));
        played = 0;
        Layer& l = AddLayer({{0x90, 60, 100, 400}, {0x80, 60, 0, 700}}, 1000);
        l.StartPoint = 0.0f;
        // The end point is inclusive: 0 to 499 makes 500 frames.
        l.EndPoint = 499.0f;  // the last frame of the region
        l.AllowMidiNoteTailsAcrossLoop = c.tails;
        // This also drops the pointer to the previous case's layer, which AddLayer has just freed.
        track.midi_play_layers.assign(1, &l);
        EXPECT_EQ(Play(20, 64), c.expected);  // 1280 frames: the third pass plays nothing yet
        // Both ways of ending the note must bring its count back to zero, or the layer would still
        // regard it as sounding.
        EXPECT_EQ(l.midiNoteTable[60], 0);
    }
}

// The clip lists its events in the opposite order, so the result depends on the sort. A note-off
// placed after a note-on for the same key would cut off the new note at once.
TEST_F(MidiTrackTest, BufferSortsNoteOffsBeforeControllersBeforeNoteOnsAtOneOffset) {
    track.quantize_mode = 0;
    AddLayer({{0x90, 60, 100, 10}, {0xB0, 7, 100, 10}, {0x80, 60, 0, 10}}, 1000);
    const std::vector<Played> got = Play(1, 64);
    const std::vector<Played> expected = {{10, 0x80, 60}, {10, 0xB0, 7}, {10, 0x90, 60}};
    EXPECT_EQ(got, expected);
}

TEST(MidiBlockBuffer, PanicRestartsAFullBuffer) {
    auto b = std::make_unique<TrackMidiBlock>();
    b->reset();
    for (int i = 0; i < 3000; ++i) b->add(0x90, 1, 1, 0);
    // A full buffer has no room to append, so its contents give way to the panic and the count is
    // exactly the panic's size. The first channel's 128 note-offs come first, followed by
    // controllers 123 and 120 at indices 128 and 129.
    b->add_panic();
    EXPECT_EQ(b->count, TrackMidiBlock::kPanicRecords);
    EXPECT_EQ(b->events[0].status, 0x80);
    EXPECT_EQ(b->events[128].data1, 123);
    EXPECT_EQ(b->events[129].data1, 120);
    // Lowering the count makes room again, and the panic is then appended after the 100 records
    // already there.
    b->count = 100;
    b->add_panic();
    EXPECT_EQ(b->count, 100 + TrackMidiBlock::kPanicRecords);
}

TEST(MidiBlockBuffer, PendingReleasesComeSortedAndSkipLayers) {
    Track track(1, 1, 0);
    track.set_content_type(kTrackMidi);
    // The table is indexed by channel * 128 + note, so this asks for two releases of note 5 on
    // channel 1, status 0x81. With the single release of note 3 on channel 0 that makes three
    // records, the lower channel first, and the table entry is used up.
    track.pending_note_offs[128 + 5] = 2;
    track.pending_note_offs[3] = 1;
    track.pending_note_offs_set = true;
    auto b = std::make_unique<TrackMidiBlock>();
    b->reset();
    TrackMidiBuildBlockEvents(track, *b, 64, true);
    ASSERT_EQ(b->count, 3);
    EXPECT_TRUE(b->released_pending);
    EXPECT_EQ(b->events[0].status, 0x80);
    EXPECT_EQ(b->events[0].data1, 3);
    EXPECT_EQ(b->events[1].status, 0x81);
    EXPECT_EQ(track.pending_note_offs[3], 0);
}

// Four beats over 96000 frames give 24000 frames per beat, so the grids of 1, 0.5 and 0.25 beats
// are cells of 24000, 12000 and 6000 frames. A cell's midpoint moves to ratio * cell: 3000 in a
// 6000-frame cell lands on 4500.
TEST(MidiSwing, MapsPositionsWithinTheGridCell) {
    MidiLayerTiming m;
    m.length = 96000;
    m.loop_beats = 4.0;
    struct Case {
        double ratio;
        int resolution;
        double in;
        double out;
    };
    const Case cases[] = {
        {0.75, 1, 6000.0, 9000.0},    // middle of an eighth cell moves to 75 %
        {0.75, 1, 12000.0, 12000.0},  // cell starts stay
        {0.75, 0, 12000.0, 18000.0},  // quarter cells
        {0.75, 2, 3000.0, 4500.0},    // sixteenth cells
        {0.5, 1, 6000.0, 6000.0},     // no swing
    };
    for (const Case& c : cases) {
        m.swing_ratio = c.ratio;
        m.swing_resolution = c.resolution;
        // The timing is filled by hand here, so the grid in beats has to be kept in step with the
        // resolution.
        m.grid = c.resolution == 0 ? 1.0 : (c.resolution == 1 ? 0.5 : 0.25);
        EXPECT_DOUBLE_EQ(MidiSwingMap(c.in, m), c.out) << c.ratio << " " << c.resolution << " " << c.in;
        // Unmapping must undo the mapping; the small tolerance allows for rounding in the
        // division.
        EXPECT_NEAR(MidiSwingUnmap(c.out, m), c.in, 1e-6);
    }
}

TEST_F(MidiTrackTest, InstrumentsCountHeldNotesAndHonourAnAllNotesOffRequest) {
    auto instrument = std::make_shared<RecordingInstrument>();
    track.plugin_slots[2] = new PluginFactory();
    track.plugin_slots[2]->exchangePlugin(instrument);
    std::shared_ptr<IPlugin> plugins[kTrackPluginSlots];
    bool bypassed[kTrackPluginSlots] = {};
    plugins[2] = instrument;

    block->reset();
    block->add(0x90, 60, 100, 0);
    block->add(0x90, 60, 90, 3);  // the same note from two layers
    {
        AllocationScope scope;
        TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
        EXPECT_EQ(scope.count(), 0u);
    }
    EXPECT_TRUE(block->to_plugins);
    EXPECT_TRUE(block->instruments_run);
    // held_notes counts the overlapping note-ons for one key, while held_note_count counts
    // distinct keys, hence 2 and 1.
    EXPECT_EQ(track.held_notes[60], 2);
    EXPECT_EQ(track.held_note_count, 1);

    block->reset();
    block->add(0x80, 60, 0, 1);
    TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
    EXPECT_EQ(track.held_notes[60], 1);  // still held for the instrument

    instrument->messages.clear();
    // The next block is empty, so whatever the instrument receives comes from this request: one
    // note-off for the key still held, then controller 123 on each of the 16 channels.
    track.request_all_notes_off();
    block->reset();
    TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
    ASSERT_EQ(instrument->messages.size(), 1u + 16u);
    EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 60, 0, false, 0}));
    EXPECT_EQ(instrument->messages[1], (RecordingInstrument::Message{true, 0, 123, 0, false, 0}));
    EXPECT_EQ(track.held_note_count, 0);
    EXPECT_EQ(track.instrument_hold_blocks, MidiHoldBlocks(48000.0, 256));
}

TEST_F(MidiTrackTest, PitchBendGoesToTheOutputButNotToInstruments) {
    auto ports = std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Synth", false, true}});
    // The song holds its server by raw pointer, so the old one is deleted before it is replaced.
    delete song.midi_server;
    song.midi_server = new MidiServer(&song, ports);
    ASSERT_TRUE(song.midi_server->rebuildOutputPorts({{"Synth", true, false, false}}));
    // With the sender stopped, the test is the one taking messages from the queue. The loop below
    // discards what is already queued, so later counts start from nothing.
    song.midi_server->stopSender();
    MidiOutEntry entry;
    while (song.midi_server->takeOutputMessage(entry)) {
    }

    auto instrument = std::make_shared<RecordingInstrument>();
    track.plugin_slots[0] = new PluginFactory();
    track.plugin_slots[0]->exchangePlugin(instrument);
    std::shared_ptr<IPlugin> plugins[kTrackPluginSlots];
    bool bypassed[kTrackPluginSlots] = {};
    plugins[0] = instrument;
    track.midi_output_mode = 3;
    const BlockMidiEvent input[] = {{0xE0, 0, 80, 10, 0}, {0x90, 64, 70, 12, 0}};
    block->reset();
    TrackMidiDeliver(track, *block, plugins, bypassed, input, 2, true, true, 256);
    // The pitch bend at offset 10 is missing here, though it shows up in the output's list below.
    ASSERT_EQ(instrument->messages.size(), 1u);
    EXPECT_EQ(instrument->messages[0].number, 64);
    std::vector<uint8_t> sent;
    while (song.midi_server->takeOutputMessage(entry)) sent.push_back(entry.status);
    EXPECT_EQ(sent, (std::vector<uint8_t>{0xE0, 0x90}));

    // Thru switched off while the key is held: the next block releases it everywhere.
    instrument->messages.clear();
    // The block is empty and thru is now off, so the release has to come from the record of keys
    // held through thru. The output gets one note-off and 16 further messages.
    block->reset();
    TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
    ASSERT_FALSE(instrument->messages.empty());
    EXPECT_EQ(instrument->messages[0], (RecordingInstrument::Message{false, 0, 64, 0, false, 0}));
    sent.clear();
    while (song.midi_server->takeOutputMessage(entry)) sent.push_back(entry.status);
    ASSERT_EQ(sent.size(), 1u + 16u);
    EXPECT_EQ(sent[0], 0x80);
    EXPECT_EQ(track.held_notes[64], 0);
    EXPECT_EQ(track.midi_thru_count, 0);
}

// The note-off at 60000 of 96000 is 0.625 of the loop, which is 120000 of 192000 at the new tempo.
// Playback resumes at 96000, so 24000 frames remain.
TEST_F(MidiTrackTest, TempoChangeKeepsTheMusicalPlaceAndTheSoundingNotes) {
    AddLayer({{0x90, 60, 100, 40000}, {0x80, 60, 0, 60000}}, 96000);
    const std::vector<Played> first = Play(48, 1000);  // up to frame 48000: the note sounds
    ASSERT_EQ(first, (std::vector<Played>{{40000, 0x90, 60}}));
    song.metro->set_bpm(60.0f, 999.0f);  // the loop now lasts 192000 frames; frame 48000 becomes 96000
    const std::vector<Played> after = Play(30, 1000);
    // No panic and no re-sent note: only the note-off, 24000 frames later at the new tempo.
    EXPECT_EQ(after, (std::vector<Played>{{48000 + 24000, 0x80, 60}}));
}

TEST_F(MidiTrackTest, MovingTheRegionStartSendsAPanicAndResendsTheSoundingNotes) {
    track.quantize_mode = 0;
    Layer& l =
        AddLayer({{0x90, 60, 100, 100}, {0x90, 62, 80, 500}, {0x80, 62, 0, 800}, {0x80, 60, 0, 900}}, 1000);
    Play(1, 200);
    l.StartPoint = 50.0f;  // clip frame 200 now lies at playback frame 150, after note 60 began
    // Playback frames count from the region start, so the position moves from 200 to 150 and this
    // 100-frame block ends at 250. Note 60 spans clip frames 100 to 900 and is sounding, so it
    // returns at offset 0 with its own velocity. Note 62 starts at playback frame 450 and must
    // stay silent.
    TrackMidiBuildBlockEvents(track, *block, 100, true);
    ASSERT_GE(block->count, TrackMidiBlock::kPanicRecords);
    EXPECT_TRUE(block->panic_needed);
    int resent60 = 0, resent62 = 0;
    for (int i = 0; i < block->count; ++i) {
        const BlockMidiEvent& e = block->events[static_cast<size_t>(i)];
        if (e.status == 0x90 && e.data1 == 60 && e.offset == 0 && e.data2 == 100) ++resent60;
        if (e.status == 0x90 && e.data1 == 62) ++resent62;
    }
    EXPECT_EQ(resent60, 1);
    EXPECT_EQ(resent62, 0);
    // The resent note replaces the earlier count; a value of 2 would need two note-offs to clear.
    EXPECT_EQ(l.midiNoteTable[60], 1);
    EXPECT_EQ(static_cast<int>(l.position), 250);
}

TEST_F(MidiTrackTest, APanicBoundForTheMidiOutputReleasesOnlySoundingNotes) {
    auto ports = std::make_shared<FakeMidiPorts>(std::vector<MidiDeviceInfo>{{"Synth", false, true}});
    delete song.midi_server;
    song.midi_server = new MidiServer(&song, ports);
    ASSERT_TRUE(song.midi_server->rebuildOutputPorts({{"Synth", true, false, false}}));
    song.midi_server->stopSender();
    MidiOutEntry entry;
    while (song.midi_server->takeOutputMessage(entry)) {
    }
    std::shared_ptr<IPlugin> plugins[kTrackPluginSlots];
    bool bypassed[kTrackPluginSlots] = {};

    block->reset();
    block->add(0x92, 40, 100, 0);
    TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
    EXPECT_TRUE(block->to_output);
    // The note-on is taken off the queue here, so the list below holds the panic's messages alone.
    while (song.midi_server->takeOutputMessage(entry)) {
    }

    block->reset();
    track.all_notes_off_pending = true;
    TrackMidiBuildBlockEvents(track, *block, 256, true);
    ASSERT_EQ(block->count, TrackMidiBlock::kPanicRecords);
    TrackMidiDeliver(track, *block, plugins, bypassed, nullptr, 0, false, true, 256);
    std::vector<std::pair<int, int>> sent;
    while (song.midi_server->takeOutputMessage(entry)) sent.emplace_back(entry.status, entry.data1);
    // The block carries the whole panic, but the output gets a note-off just for the key known to
    // sound, note 40 on status 0x82, plus controllers 123 and 120 on 16 channels: 1 + 32.
    ASSERT_EQ(sent.size(), 1u + 32u);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(0x82, 40)), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::make_pair(0xBF, 120)), 1);
}

// Recording must stay within the clip's reserved capacity. The note-off at offset 9 fills the
// single place and is stamped 1000 + 9 = 1009.
TEST_F(MidiTrackTest, CaptureAppendsWithinCapacityAndCountsTheRest) {
    track.quantize_mode = 0;
    Layer& l = AddLayer({}, 0);
    track.midi_play_layers.clear();
    l.midiClip->events.reserve(1);
    l.position = 1000.0f;
    track.capture_layers.push_back(&l);
    const BlockMidiEvent input[] = {{0x90, 60, 100, 5, 0}, {0x80, 60, 0, 9, 0}, {0x90, 61, 100, 300, 0}};
    EXPECT_FALSE(TrackMidiCapture(track, 256, input, 3));
    // The fixture's destructor empties only the play list, so this raw pointer is removed here
    // before the layer is freed.
    track.capture_layers.clear();
    ASSERT_EQ(l.midiClip->events.size(), 1u);
    EXPECT_EQ(l.midiClip->events[0], (MidiEvent{0x80, 60, 0, 1009}));
    // The note-on found no room for itself and the note-off that may have to close it; offset 300 is
    // not in this block.
    EXPECT_EQ(track.block_stats.capture_overflows.load(), 1u);
    // Position and clip length advance by the full 256-frame block, even though an event was
    // dropped.
    EXPECT_EQ(static_cast<int>(l.position), 1256);
    EXPECT_EQ(l.midiClip->LengthSamples, 1256);
}
