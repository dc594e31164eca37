// The project loader through the session reset: a hand-written document with its audio assets loads
// into the specified session; refused documents, out-of-range numbers and documents whose keys cannot
// be applied leave the running session as it was; asset names that leave the files folder are skipped.
#include "persistence/project_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/session_engine_impl.h"
#include "foundation/audio_config.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "media_files/test_audio_files.h"
#include "song/midi_mapping.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/layer.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

#include "../song/quiet_project_audio.h"

namespace {

using QuietAudio = QuietProjectAudio;

// Several values here are out of bounds or of the wrong kind and must still load in corrected
// form: Gain 40, the repeated and negative take ids, the text in currentScene and the 20 beats
// beside 3 bars. The test that loads it pins what each becomes.
constexpr const char* kProject = R"({
    "AudioClips": [
        {"Filename": "7_qv_1_0.wav", "Id": 7, "KeepInPool": false, "Name": "Drums"},
        {"Filename": "../escape.wav", "Id": 8, "KeepInPool": true, "Name": "Outside"}
    ],
    "AudioTracks": [
        {"Id": 0, "Name": "Loop", "Volume": 0.5, "QuantizeMode": 1, "Feedback": 0.5, "AudioOutputChannels": "master",
         "Eq": [18, -18, "x"], "Fx": [0.25, 2, 0, 0], "FxPreMask": 5, "RmTakeClipIds": [3, 3, -1, 5], "RmTakeCounter": 1,
         "VSTPlugins": [{"Id": 0, "Path": "native:eq", "Bypassed": false, "SnapshotPath": "Track_0_VstSlot_0_qv_1_0.fxb"}],
         "Scenes": [
            {"Id": 1, "StopButtonEnabled": false, "Layers": [
                {"Id": 4, "ClipId": 7, "Volume": 0.8, "Gain": 40, "Pan": 0.25, "OriginalBars": 4, "UseSelection": true,
                 "StartPoint": 0, "EndPoint": 22049, "FeedbackCounter": 2}]},
            {"Id": 9, "Layers": []}]},
        {"Id": 1, "Name": "Second", "Solo": true}
    ],
    "GlobalMidiSwing": 0.3,
    "Master": {"Volume": 0.9, "ReturnLevels": [0.5, 0.75, 0.25, 1], "VSTPlugins": [{"Id": 2, "Path": "native:comp", "Bypassed": true}]},
    "MetroBPM": 90.0,
    "MidiMap": [{"Name": "SCENE_FIRE_1", "ParentTrack": -1, "Note": 60, "Channel": 0, "MessageKind": "note", "MsgType": "note"}],
    "SceneNames": ["Intro", "Verse"],
    "SelectedTrackId": 1,
    "SongName": "Hand Written",
    "TotalScenes": 12,
    "TotalTracks": 2,
    "currentScene": "one", "CurrentScene": 3,
    "sceneChainCycleBarsReference": [2, 0, 3],
    "sceneChainCycleBeatsReference": [8, 6, 20],
    "sceneChainIds": ["0", "1"]
})";

// Gives each test its own running session, scratch folder and services. Documents are written to
// the folder's root, and their audio sits in the audio subfolder beside them.
class ProjectLoader : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        // The services are registered by address before the first new_project call, so the loader
        // and audio members must outlive their registration; TearDown ends it.
        SetNewProjectServices({nullptr, &loader, &audio});
        // The session that a load replaces: 3 tracks and 4 scenes. The refusal test relies on
        // these numbers to show that nothing changed.
        ASSERT_TRUE(song.new_project(3, 4, ""));
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(folder.file("audio"))));
        // The signal is 44100 frames long, which the playback length check depends on: a selection
        // of 22050 frames is exactly half the clip.
        ASSERT_TRUE(media_test::WriteWithSndfile(folder.file("audio/7_qv_1_0.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                                 2, 44100, media_test::TestSignal(44100, 2)));
        // This file really exists at the place ../escape.wav points to from the audio folder. Clip
        // 8 is therefore left out because of its name, not because there was nothing to open.
        ASSERT_TRUE(media_test::WriteWithSndfile(folder.file("escape.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100,
                                                 media_test::TestSignal(100, 1)));
    }
    // Runs before the fixture's members are destroyed, and also after a fatal failure in SetUp, so
    // the registered pointers are cleared while their targets still exist.
    void TearDown() override {
        SetNewProjectServices({});
        DestroyUiBusQueues();
    }
    std::string Write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is returned to a caller that opens it. Writing an existing
        // name again replaces its content.
        std::ofstream(folder.file(name), std::ios::binary) << text;
        return folder.file(name);
    }

    // Members are destroyed in reverse order: the song goes first, then the loader and audio it
    // was given, and the folder last. Keep the song at the end.
    media_test::ScratchFolder folder;
    QuietAudio audio;
    ProjectFileLoader loader;
    Song song{ProcessSessionEngine()};
};

// Loads kProject over the 3 by 4 session and checks both the values taken as written and those the
// loader corrects.
TEST_F(ProjectLoader, HandWrittenDocumentLoadsIntoTheSpecifiedSession) {
    // A track's solo works on the session the audio server plays, as in the program.
    AudioServer::instance()->setSong(std::shared_ptr<Song>(&song, [](Song*) {}));
    // The server gets a pointer with an empty deleter, since the song belongs to the fixture.
    // Doing the reset in a destructor covers the early returns of the ASSERT lines too; otherwise
    // the server would keep a pointer to a destroyed song.
    struct Unset {
        ~Unset() { AudioServer::instance()->setSong(nullptr); }
    } unset;
    ASSERT_TRUE(song.new_project(-1, -1, Write("song.qvp", kProject))) << song.last_project_load_error;

    EXPECT_EQ(song.SongName, "Hand Written");
    EXPECT_EQ(song.TotalScenes, 12);
    EXPECT_EQ(song.SceneNames.at(0), "Intro");
    // The document names only two scenes. The others get a default name counted from 1, so index 2
    // becomes "Scene 3".
    EXPECT_EQ(song.SceneNames.at(2), "Scene 3");
    // The text under currentScene is passed over and the number under CurrentScene is used.
    EXPECT_EQ(song.currentScene, 3);
    EXPECT_DOUBLE_EQ(song.get_bpm(), 90.0);
    EXPECT_NEAR(song.get_global_midi_swing_ratio(), 0.55f, 1e-6);
    EXPECT_EQ(song.sceneChainCycleBarsReference.at(0), 2);
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(0), 8);
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(1), 6);
    // With a bar count above zero the beats follow from it: 3 bars give 3 * 4 = 12, not the stored
    // 20. Entry 1 has 0 bars and so keeps its own 6 beats.
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(2), 12);
    // Values corrected during the load do not mark the session as changed.
    EXPECT_FALSE(song.has_unsaved_changes());

    // The clip that names a file outside the files folder is skipped; the other one is in the pool.
    ASSERT_NE(song.find_audio_clip(7), nullptr);
    EXPECT_EQ(song.find_audio_clip(7)->name, "Drums");
    EXPECT_EQ(song.find_audio_clip(8), nullptr);

    Track* loop = song.find_track(0);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->get_name(), "Loop");
    EXPECT_EQ(loop->quantize_mode, 1);
    // From [3, 3, -1, 5] the repeated and the negative id are dropped and the order is kept. The
    // counter, stored as 1, comes out as 2, matching the two ids that remain.
    EXPECT_EQ(loop->rm_take_clip_ids, (std::vector<int>{3, 5}));
    EXPECT_EQ(loop->rm_take_counter, 2);
    // Only the low four bits are compared; 5 sets bits 0 and 2.
    EXPECT_EQ(loop->fx_pre_mask & 0xF, 5);
    EXPECT_NE(loop->kept_plugin_slots.find("native:eq"), std::string::npos);
    Scene* cell = loop->scenes.at(1);
    Layer* layer = nullptr;
    // Layer slots may be null or inactive, so the loop looks for the active one; if there is none,
    // the pointer stays null and the ASSERT below stops the test before it is used.
    for (Layer* l : cell->layers)
        if (l != nullptr && l->active != 0) layer = l;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->Id, 4);
    EXPECT_FLOAT_EQ(layer->Gain, 18.0f);
    // The selection includes its end point: frames 0 to 22049 are 22050 of 44100, half of the 4
    // original bars, so 2. Treating the end as exclusive would give about 1.9999 and miss the
    // tolerance.
    EXPECT_NEAR(layer->PlaybackBars.load(), 2.0, 1e-6);
    // The track's Feedback of 0.5 taken FeedbackCounter times, here 2, is 0.5 * 0.5 = 0.25.
    EXPECT_NEAR(layer->feedbackGain, 0.25f, 1e-6);
    // No key in the document states this; it is the clip of the one layer that was loaded.
    EXPECT_EQ(song.master_clip_id, 7);

    Track* second = song.find_track(1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->selected);
    EXPECT_TRUE(second->solo);
    EXPECT_TRUE(loop->muted) << "a solo mutes the other tracks of its class";
    ASSERT_NE(song.master, nullptr);
    EXPECT_NEAR(song.master->get_return_level(0), 0.5f, 1e-6);
    EXPECT_NEAR(song.master->get_return_level(2), 0.25f, 1e-6);
    EXPECT_NE(song.kept_master_plugin_slots.find("native:comp"), std::string::npos);
    ASSERT_EQ(song.midi_map.size(), 1u) << "the project's MIDI map is live after the load";
    EXPECT_EQ(song.midi_map[0]->controlName, "SCENE_FIRE_1");
    EXPECT_EQ(song.midi_map[0]->note, 60u);
    EXPECT_TRUE(static_cast<bool>(song.midi_map[0]->action)) << "its action is installed";
}

// Fields beyond the audio basics: the MIDI material of a MIDI track's layers, warp markers kept on the
// layer, the cell's stop button, layer solo and the track's recording and routing flags.
constexpr const char* kDetailedProject = R"({
    "AudioClips": [{"Filename": "7_qv_1_0.wav", "Id": 7}],
    "AudioTracks": [
        {"Id": 0, "Name": "Audio", "InternalInputSourceTrackId": -2, "InternalInputTapPoint": 3,
         "LayersRandomPanning": false, "ResumeSourceSceneOnPlay": true, "ReverseSyncMode": 1,
         "Scenes": [{"Id": 0, "StopButtonEnabled": false, "Layers": [
             {"Id": 2, "ClipId": 7, "WarpEnabled": true,
              "WarpMarkers": [{"SourceFrame": 22050, "TargetBeat": 2.0}, {"SourceFrame": 11025, "TargetBeat": 1.0}]},
             {"Id": 3, "ClipId": 7, "Solo": true, "ReverseSyncMode": 0, "WarpEnabled": true,
              "WarpMarkers": [{"SourceFrame": "10", "TargetBeat": 1.0}]}]}]},
        {"Id": 1, "Name": "Keys", "ContentType": 1, "MidiInputDeviceName": "No Such Device", "MidiInputDeviceId": 7,
         "Scenes": [{"Id": 1, "Layers": [
             {"ClipId": -1, "AllowMidiNoteTailsAcrossLoop": true, "MidiTailOverlapMode": 5, "PlaybackBars": 2,
              "Midi": {"LengthSamples": 1000, "Events": [
                  {"status": 128, "data1": 200, "data2": 0, "sampleOffset": 500},
                  {"status": 144, "data1": 200, "data2": 100, "sampleOffset": 0}]}},
             {"Id": 6, "ClipId": 7},
             {"Id": 8, "Midi": {"LengthSamples": 2000}}]}]},
        {"Id": 2, "Name": "Taker", "ContentType": 2, "IsRecordMonitor": true, "InternalInputSourceTrackId": -2,
         "RmStartWithMaster": true, "RmStartWithTransport": true, "RmLinkStart": true, "RmMaxRecordSeconds": 99999}
    ],
    "TotalScenes": 2,
    "TotalTracks": 3,
    "sceneChainIds": ["sc2", "x", "sc1"],
    "sceneChainEnabled": true
})";

// Covers per-layer and per-track settings, and which elements are dropped, defaulted or limited
// while the rest of the document still loads.
TEST_F(ProjectLoader, LayersCellsAndTrackFlagsAreApplied) {
    ASSERT_TRUE(song.new_project(-1, -1, Write("detail.qvp", kDetailedProject)))
        << song.last_project_load_error;
    // The entry "x" is dropped and the remaining ids keep the document's order; they are not
    // sorted.
    EXPECT_EQ(song.get_scene_chain_ids(), (std::vector<std::string>{"sc2", "sc1"}));

    // Collects the occupied slots in slot order. It tests free and not active, so layers count
    // whether or not they are active, and the positions below match the document's order as long
    // as no entry was left out.
    auto used = [](Scene* cell) {
        std::vector<Layer*> out;
        for (Layer* l : cell->layers)
            if (l != nullptr && l->free == 0) out.push_back(l);
        return out;
    };
    Track* audio = song.find_track(0);
    ASSERT_NE(audio, nullptr);
    EXPECT_FALSE(audio->scenes.at(0)->StopButtonEnabled.load());
    // The document has no entry for this scene, so the cell shows the default.
    EXPECT_TRUE(audio->scenes.at(1)->StopButtonEnabled.load());
    EXPECT_FALSE(audio->layers_random_panning);
    EXPECT_TRUE(audio->resume_source_scene_on_play);
    // The master bus as a source is only for record/monitor tracks.
    EXPECT_EQ(audio->internal_input_mode, 0);
    EXPECT_EQ(audio->internal_input_source_track_id, -1);
    const std::vector<Layer*> layers = used(audio->scenes.at(0));
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0]->Id, 2);
    EXPECT_EQ(layers[0]->ReverseSyncMode.load(), 1) << "a layer without its own mode takes the track's";
    EXPECT_TRUE(layers[0]->WarpEnabled);
    ASSERT_EQ(layers[0]->WarpMarkers.size(), 2u);
    // The document lists frame 22050 first, so finding 11025 here shows that the markers are
    // sorted.
    EXPECT_EQ(layers[0]->WarpMarkers[0].SourceFrame, 11025);
    EXPECT_EQ(layers[1]->ReverseSyncMode.load(), 0);
    // One SourceFrame given as text discards the whole list, and WarpEnabled goes off with it
    // although the document says true.
    EXPECT_FALSE(layers[1]->WarpEnabled) << "a marker list with a bad element is dropped";
    EXPECT_TRUE(layers[1]->WarpMarkers.empty());
    EXPECT_NE(layers[1]->Solo, 0);

    Track* keys = song.find_track(1);
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->get_midi_input_device_name(), "No Such Device");
    // The device name is kept even though no such device is found, while the stored id 7 is
    // replaced by -1.
    EXPECT_EQ(keys->midi_input_device_id, -1);
    const std::vector<Layer*> midi = used(keys->scenes.at(1));
    // Three layers are listed. The one with Id 6 has a ClipId but no Midi object, and on this MIDI
    // track that is not enough to keep it.
    ASSERT_EQ(midi.size(), 2u) << "the layer without MIDI material is left out";
    EXPECT_EQ(midi[0]->Id, 0) << "a layer without an id takes its slot's index";
    EXPECT_EQ(midi[0]->clip, nullptr);
    ASSERT_NE(midi[0]->midiClip, nullptr);
    EXPECT_TRUE(midi[0]->AllowMidiNoteTailsAcrossLoop);
    EXPECT_EQ(midi[0]->MidiTailOverlapMode, 1);
    EXPECT_EQ(midi[0]->midiClip->LengthSamples, 1000);
    EXPECT_DOUBLE_EQ(midi[0]->PlaybackBars.load(), 2.0);
    ASSERT_EQ(midi[0]->midiClip->events.size(), 2u);
    // 200 masked to 7 bits is 200 - 128 = 72. The document lists the event at offset 500 first, so
    // the order here comes from sorting by offset.
    EXPECT_EQ(midi[0]->midiClip->events[0], (MidiEvent{144, 72, 100, 0})) << "sorted, data masked to 7 bits";
    EXPECT_EQ(midi[0]->midiClip->events[1], (MidiEvent{128, 72, 0, 500}));
    EXPECT_EQ(midi[1]->Id, 8);
    // A Midi object without Events is still material: the layer stays, with its length and an
    // empty event list.
    EXPECT_EQ(midi[1]->midiClip->LengthSamples, 2000);
    EXPECT_TRUE(midi[1]->midiClip->events.empty());

    Track* taker = song.find_track(2);
    ASSERT_NE(taker, nullptr);
    EXPECT_TRUE(taker->rm_start_with_master);
    EXPECT_TRUE(taker->rm_start_with_transport);
    EXPECT_TRUE(taker->rm_link_start);
    // The stored 99999 is limited to 3600.
    EXPECT_EQ(taker->rm_max_record_seconds, 3600);
    EXPECT_EQ(taker->internal_input_mode, 2);
    // The same source value, -2, was reset to -1 on the first track; it holds here because this
    // track is of the record/monitor kind. The tap point 3 is brought down to 1.
    EXPECT_EQ(taker->internal_input_source_track_id, -2);
    EXPECT_EQ(taker->internal_input_tap_point, 1);
}

// Each document fails at a different stage: parsing, validation or applying the keys. At every
// stage the session from SetUp must remain, and the error must tell the cause.
TEST_F(ProjectLoader, RefusedDocumentsLeaveTheRunningSessionUnchanged) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // prefix of the load error
    };
    // The last row is the hardest one: a text value for Mon passes validation and fails only when
    // the keys are applied, by which time a loader working directly on the running session would
    // already have altered it.
    const Case cases[] = {
        {"array root", "[1, 2]", "rootNotObject"},
        {"broken json", "{\"TotalScenes\": ", "parseError"},
        {"too many scenes", R"({"TotalTracks": 0, "TotalScenes": 100000, "AudioTracks": []})", "invalidTotalScenes"},
        {"out-of-range layer number",
         R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Scenes": [{"Id": 0, "Layers": [{"PlayMode": 1e40}]}]}]})",
         "semanticException:"},
        {"key the validation does not check", R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Mon": "x"}]})",
         "semanticException:"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(song.new_project(-1, -1, Write("bad.qvp", c.text))) << c.name;
        EXPECT_EQ(song.last_project_load_error.rfind(c.error, 0), 0u) << c.name << ": " << song.last_project_load_error;
        // The documents that state counts use 0 or 1 tracks and 2 or 100000 scenes, never the 4
        // scenes of the running session, so a partly applied load would show. The 7 tracks are the
        // 3 requested plus 4 that the session holds besides them.
        EXPECT_EQ(song.TotalScenes, 4) << c.name;
        EXPECT_EQ(song.tracks.size(), 3u + 4u) << c.name;
    }
    EXPECT_FALSE(song.new_project(-1, -1, folder.file("missing.qvp")));
    // The error of the last refused document must be replaced, not kept, when the file cannot be
    // opened.
    EXPECT_EQ(song.last_project_load_error, "openFailed");
    EXPECT_EQ(song.tracks.size(), 7u);
}

// Planning works on text alone, so this test needs no fixture, session or registered services.
TEST(ProjectPlanText, PlansOnlyValidDocuments) {
    std::string error;
    EXPECT_TRUE(PlanProjectText(R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": []})", error)) << error;
    // AudioTracks is required even when TotalTracks is 0; a document without tracks has to state
    // an empty list.
    EXPECT_FALSE(PlanProjectText(R"({"TotalTracks": 0, "TotalScenes": 1})", error));
    EXPECT_EQ(error, "missingAudioTracks");
}

}  // namespace
