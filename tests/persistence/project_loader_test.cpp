// The project loader through the session reset: a hand-written document with its audio assets loads
// into the specified session; refused documents, out-of-range numbers and documents whose keys cannot
// be applied leave the running session as it was; asset names that leave the files folder are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "audio/audio_config.h"
#include "audio/master.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "media_files/test_audio_files.h"
#include "persistence/project_loader.h"
#include "song/audio_clip.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

class DeferredConfig : public IAudioConfig {
public:
    double getSampleRate() const override { return 44100.0; }
    int getFramesPerBuffer() const override { return 0; }  // buffer builds stay deferred
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 2; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return nullptr; }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }
};

struct QuietAudio : INewProjectAudio {
    IAudioConfig* config() override { return &cfg; }
    bool isStreamOpen() override { return true; }
    bool isStreamRunning() override { return true; }
    bool isEngineReady() override { return true; }
    void pauseEngine() override {}
    void markEngineNotReady() override {}
    void resumeEngine() override {}
    void stopAndCloseStream() override {}
    int startAudio() override { return 0; }
    void setSong(Song*) override {}
    void setHasSelectedDevice(bool) override {}
    void raiseTrackChange() override {}
    DeferredConfig cfg;
};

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

class ProjectLoader : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        SetNewProjectServices({nullptr, &loader, &audio});
        ASSERT_TRUE(song.new_project(3, 4, ""));
        ASSERT_TRUE(std::filesystem::create_directories(std::filesystem::path(folder.file("audio"))));
        ASSERT_TRUE(media_test::WriteWithSndfile(folder.file("audio/7_qv_1_0.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                                                 2, 44100, media_test::TestSignal(44100, 2)));
        ASSERT_TRUE(media_test::WriteWithSndfile(folder.file("escape.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100,
                                                 media_test::TestSignal(100, 1)));
    }
    void TearDown() override {
        SetNewProjectServices({});
        DestroyUiBusQueues();
    }
    std::string Write(const std::string& name, const std::string& text) {
        std::ofstream(folder.file(name), std::ios::binary) << text;
        return folder.file(name);
    }

    media_test::ScratchFolder folder;
    QuietAudio audio;
    ProjectFileLoader loader;
    Song song;
};

TEST_F(ProjectLoader, HandWrittenDocumentLoadsIntoTheSpecifiedSession) {
    ASSERT_TRUE(song.new_project(-1, -1, Write("song.qvp", kProject))) << song.last_project_load_error;

    EXPECT_EQ(song.SongName, "Hand Written");
    EXPECT_EQ(song.TotalScenes, 12);
    EXPECT_EQ(song.SceneNames.at(0), "Intro");
    EXPECT_EQ(song.SceneNames.at(2), "Scene 3");
    EXPECT_EQ(song.currentScene, 3);
    EXPECT_DOUBLE_EQ(song.get_bpm(), 90.0);
    EXPECT_NEAR(song.get_global_midi_swing_ratio(), 0.55f, 1e-6);
    EXPECT_EQ(song.sceneChainCycleBarsReference.at(0), 2);
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(0), 8);
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(1), 6);
    EXPECT_EQ(song.sceneChainCycleBeatsReference.at(2), 12);
    EXPECT_FALSE(song.has_unsaved_changes());

    // The clip that names a file outside the files folder is skipped; the other one is in the pool.
    ASSERT_NE(song.find_audio_clip(7), nullptr);
    EXPECT_EQ(song.find_audio_clip(7)->name, "Drums");
    EXPECT_EQ(song.find_audio_clip(8), nullptr);

    Track* loop = song.find_track(0);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->get_name(), "Loop");
    EXPECT_EQ(loop->quantize_mode, 1);
    EXPECT_EQ(loop->rm_take_clip_ids, (std::vector<int>{3, 5}));
    EXPECT_EQ(loop->rm_take_counter, 2);
    EXPECT_EQ(loop->fx_pre_mask & 0xF, 5);
    EXPECT_NE(loop->kept_plugin_slots.find("native:eq"), std::string::npos);
    Scene* cell = loop->scenes.at(1);
    Layer* layer = nullptr;
    for (Layer* l : cell->layers)
        if (l != nullptr && l->active != 0) layer = l;
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(layer->Id, 4);
    EXPECT_FLOAT_EQ(layer->Gain, 18.0f);
    EXPECT_NEAR(layer->PlaybackBars.load(), 2.0, 1e-6);
    EXPECT_NEAR(layer->feedbackGain, 0.25f, 1e-6);
    EXPECT_EQ(song.master_clip_id, 7);

    Track* second = song.find_track(1);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->selected);
    ASSERT_NE(song.master, nullptr);
    EXPECT_NEAR(song.master->get_return_level(0), 0.5f, 1e-6);
    EXPECT_NEAR(song.master->get_return_level(2), 0.25f, 1e-6);
    EXPECT_NE(song.kept_master_plugin_slots.find("native:comp"), std::string::npos);
    EXPECT_NE(song.kept_project_midi_map.find("SCENE_FIRE_1"), std::string::npos);
}

TEST_F(ProjectLoader, RefusedDocumentsLeaveTheRunningSessionUnchanged) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // prefix of the load error
    };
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
        EXPECT_EQ(song.TotalScenes, 4) << c.name;
        EXPECT_EQ(song.tracks.size(), 3u + 4u) << c.name;
    }
    EXPECT_FALSE(song.new_project(-1, -1, folder.file("missing.qvp")));
    EXPECT_EQ(song.last_project_load_error, "openFailed");
    EXPECT_EQ(song.tracks.size(), 7u);
}

TEST(ProjectPlanText, PlansOnlyValidDocuments) {
    std::string error;
    EXPECT_TRUE(PlanProjectText(R"({"TotalTracks": 0, "TotalScenes": 1, "AudioTracks": []})", error)) << error;
    EXPECT_FALSE(PlanProjectText(R"({"TotalTracks": 0, "TotalScenes": 1})", error));
    EXPECT_EQ(error, "missingAudioTracks");
}

}  // namespace
