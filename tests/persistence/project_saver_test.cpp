// Project save: a small session is written exactly as the golden document (keys, number forms, CR LF,
// asset names); save, load and save again give the same bytes apart from the per-save token; a failed
// save leaves the previous project and the session's identity as they were and no file behind; and a
// process killed with SIGKILL anywhere in a save (mid-asset included) always leaves the previous or the
// new project on disk, complete, which the next start loads.
#include "persistence/project_saver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "audio/session_engine_impl.h"
#include "foundation/audio_config.h"
#include "foundation/ui_bus.h"
#include "media_files/test_audio_files.h"
#include "persistence/golden_small_session.h"
#include "persistence/project_loader.h"
#include "persistence/project_recovery.h"
#include "persistence/temp_app_data.h"
#include "plugins/fake_plugin.h"
#include "plugins/plugin_factory.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/audio_clip.h"
#include "tracks/track.h"

namespace fs = std::filesystem;
using nlohmann::json;

#include "../song/quiet_project_audio.h"

namespace {

using QuietAudio = QuietProjectAudio;

// A small session: one audio track with a layer in its second cell, a kept master plug-in entry and
// a kept mapping, two clips of which one is kept in the pool and one is used by nothing.
constexpr const char* kSmallProject = R"({
    "AudioClips": [
        {"Filename": "7_qv_1_0.wav", "Id": 7, "KeepInPool": false, "Name": "Drums"},
        {"Filename": "8_qv_1_0.wav", "Id": 8, "KeepInPool": true, "Name": "Bäss"},
        {"Filename": "9_qv_1_0.wav", "Id": 9, "KeepInPool": false, "Name": "Unused"}
    ],
    "AudioTracks": [
        {"Id": 0, "Name": "Loop", "Volume": 0.7, "QuantizeMode": 1, "Feedback": 0.5, "AudioOutputChannels": "master",
         "Fx": [0.25, 0, 0, 0], "FxPreMask": 5, "RmTakeClipIds": [8], "RmTakeCounter": 1,
         "Scenes": [
            {"Id": 0, "Layers": []},
            {"Id": 1, "StopButtonEnabled": false, "Layers": [
                {"Id": 4, "ClipId": 7, "Volume": 0.8, "Gain": 2, "Pan": 0.25, "OriginalBars": 4, "UseSelection": true,
                 "StartPoint": 0, "EndPoint": 22049, "FeedbackCounter": 2}]}]}
    ],
    "Master": {"Volume": 0.9, "ReturnLevels": [0.5, 0.75, 0.25, 1],
               "VSTPlugins": [{"Id": 2, "Path": "native:comp", "Bypassed": true, "SnapshotPath": "Master_VstSlot_2_qv_1_0.fxb"}]},
    "MetroBPM": 120.0,
    "MidiMap": [{"Name": "SCENE_FIRE_1", "ParentTrack": -1, "Note": 60, "Channel": 0, "MessageKind": "note", "MsgType": "note", "CtrlType": "momentary"}],
    "SceneNames": ["Intro"],
    "SelectedTrackId": 0,
    "SongName": "ignored",
    "TotalScenes": 2,
    "TotalTracks": 1
})";

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The token of a saved document (from its first asset name), and the text with it replaced.
std::string TokenOf(const std::string& text) {
    std::smatch m;
    static const std::regex kName("\"[0-9]+_qv_([0-9]+_[0-9]+)\\.wav\"");
    return std::regex_search(text, m, kName) ? m[1].str() : std::string();
}
std::string WithoutToken(std::string text) {
    const std::string token = TokenOf(text);
    if (token.empty()) return text;
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
        text.replace(at, token.size(), "TOKEN");
    return text;
}

std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
}

class ProjectSaver : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        SetNewProjectServices({nullptr, &loader, &audio});
        ASSERT_TRUE(fs::create_directories(fs::path(folder.file("audio"))));
        for (const char* name : {"7_qv_1_0.wav", "8_qv_1_0.wav", "9_qv_1_0.wav"})
            ASSERT_TRUE(media_test::WriteWithSndfile(folder.file(std::string("audio/") + name),
                                                     SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100,
                                                     media_test::TestSignal(44100, 2)));
        std::ofstream(folder.file("audio/Master_VstSlot_2_qv_1_0.fxb"), std::ios::binary) << "comp state";
        source = folder.file("source.qvp");
        std::ofstream(source, std::ios::binary) << kSmallProject;
        ASSERT_TRUE(song.new_project(-1, -1, source)) << song.last_project_load_error;
    }
    void TearDown() override {
        SetProjectSaveProbe(nullptr);
        SetNewProjectServices({});
        DestroyUiBusQueues();
    }

    media_test::ScratchFolder folder;
    QuietAudio audio;
    ProjectFileLoader loader;
    Song song{ProcessSessionEngine()};
    std::string source;
};

TEST_F(ProjectSaver, SmallSessionIsWrittenAsTheGoldenDocument) {
    const std::string target = folder.file("Small.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string text = ReadText(target);
    const std::string token = TokenOf(text);
    ASSERT_TRUE(std::regex_match(token, std::regex("[0-9]+_[0-9]+"))) << token;

    // Every line break is CR LF and the text ends with the closing brace.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false);
    EXPECT_EQ(text.back(), '}');
    std::string lf = WithoutToken(text);
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    EXPECT_EQ(lf, kSmallSessionGolden) << text;

    // The used clips became assets of this save; the unused one did not; no staging file is left.
    EXPECT_TRUE(fs::exists(folder.file("audio/7_qv_" + token + ".wav")));
    EXPECT_TRUE(fs::exists(folder.file("audio/8_qv_" + token + ".wav")));
    EXPECT_FALSE(fs::exists(folder.file("audio/9_qv_" + token + ".wav")));
    for (const std::string& name : FilesIn(folder.file("")))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(song.project_file_path, target);
    EXPECT_EQ(song.SongName, "Small");
    EXPECT_FALSE(song.has_unsaved_changes());
    EXPECT_EQ(song.find_audio_clip(7)->file_name, "7_qv_" + token + ".wav");
}

// A checkpoint is a save into a recovery slot that changes nothing of the session: its identity, its
// unsaved state and its clips' own files stay, so removing the slot later loses nothing. A manual save
// that leaves the session clean then removes the recovery storage.
TEST_F(ProjectSaver, ACheckpointLeavesTheSessionItsOwnFilesAndAManualSaveClearsIt) {
    // The recovery storage of a private per-user folder, never the user's.
    TempAppData app_data;
    song.mark_modified();
    const std::string song_name = song.SongName;
    const uint64_t saved_generation = song.saved_modification_count;
    const std::string clip_file = song.find_audio_clip(7)->file_name;
    const fs::path slot = GetProjectRecoverySlotProjectPath("A");
    fs::create_directories(slot.parent_path());
    ASSERT_TRUE(SaveRecoveryCheckpointConsistent(song, slot.string()));
    ProjectRecoveryManifest m;
    m.activeSlot = "A";
    EXPECT_TRUE(IsProjectRecoveryPayloadUsable(m));
    EXPECT_EQ(song.project_file_path, source);
    EXPECT_EQ(song.SongName, song_name);
    EXPECT_EQ(song.audio_folder_path, folder.file("audio"));
    EXPECT_TRUE(song.has_unsaved_changes());
    EXPECT_EQ(song.saved_modification_count, saved_generation);
    EXPECT_EQ(song.find_audio_clip(7)->file_name, clip_file);
    EXPECT_EQ(song.find_audio_clip(7)->full_path.find("Recovery"), std::string::npos);

    ASSERT_TRUE(SaveProjectConsistent(song, source));
    EXPECT_FALSE(song.has_unsaved_changes());
    EXPECT_FALSE(fs::exists(GetProjectRecoveryRootDir()));
}

TEST_F(ProjectSaver, SaveLoadAndSaveAgainGivesTheSameBytesApartFromTheToken) {
    const std::string target = folder.file("Round.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string first = ReadText(target);
    const std::set<std::string> firstAssets = FilesIn(folder.file("audio"));

    ASSERT_TRUE(song.new_project(-1, -1, target)) << song.last_project_load_error;
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string second = ReadText(target);
    EXPECT_NE(TokenOf(first), TokenOf(second));
    EXPECT_EQ(WithoutToken(first), WithoutToken(second));

    // Saving over the same file retired the first save's assets and left the source project's alone.
    const std::string token = TokenOf(first);
    EXPECT_FALSE(fs::exists(folder.file("audio/7_qv_" + token + ".wav")));
    EXPECT_FALSE(fs::exists(folder.file("audio/8_qv_" + token + ".wav")));
    EXPECT_TRUE(fs::exists(folder.file("audio/7_qv_1_0.wav")));
    EXPECT_TRUE(firstAssets.count("7_qv_" + token + ".wav"));
}

// A session with MIDI layers (events, note tails, playback length) beside an audio layer: the second
// save of what the first one wrote is the same document, byte for byte apart from the token.
TEST_F(ProjectSaver, MidiLayersSaveLoadAndSaveAgainGiveTheSameBytes) {
    const std::string midi_source = folder.file("midi.qvp");
    std::ofstream(midi_source, std::ios::binary) << R"({
        "AudioClips": [{"Filename": "7_qv_1_0.wav", "Id": 7, "Name": "Drums"}],
        "AudioTracks": [
            {"Id": 0, "Name": "Loop", "Scenes": [{"Id": 0, "Layers": [{"Id": 4, "ClipId": 7, "Volume": 0.8}]},
                                                {"Id": 1, "Layers": []}]},
            {"Id": 1, "Name": "Keys", "ContentType": 1, "QuantizeMode": 1, "Scenes": [
                {"Id": 0, "Layers": [
                    {"Id": 2, "ClipId": -1, "AllowMidiNoteTailsAcrossLoop": true, "MidiTailOverlapMode": 2,
                     "PlaybackBars": 2, "Volume": 0.5,
                     "Midi": {"LengthSamples": 88200, "Events": [
                         {"status": 144, "data1": 60, "data2": 100, "sampleOffset": 0},
                         {"status": 128, "data1": 60, "data2": 0, "sampleOffset": 22050},
                         {"status": 176, "data1": 7, "data2": 90, "sampleOffset": 44100},
                         {"status": 145, "data1": 64, "data2": 80, "sampleOffset": 66150},
                         {"status": 129, "data1": 64, "data2": 0, "sampleOffset": 88199}]}},
                    {"Id": 3, "ClipId": -1, "Midi": {"LengthSamples": 44100, "Events": []}}]},
                {"Id": 1, "Layers": []}]}
        ],
        "TotalScenes": 2,
        "TotalTracks": 2
    })";
    ASSERT_TRUE(song.new_project(-1, -1, midi_source)) << song.last_project_load_error;
    const std::string target = folder.file("MidiRound.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string first = ReadText(target);
    const json doc = json::parse(first);
    const json& keys = doc["AudioTracks"][1]["Scenes"][0]["Layers"];
    ASSERT_EQ(keys.size(), 2u) << first;
    EXPECT_EQ(keys[0]["Midi"]["Events"].size(), 5u) << first;
    EXPECT_EQ(keys[0]["Midi"]["LengthSamples"], 88200);
    EXPECT_EQ(keys[0]["AllowMidiNoteTailsAcrossLoop"], true);

    ASSERT_TRUE(song.new_project(-1, -1, target)) << song.last_project_load_error;
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string second = ReadText(target);
    EXPECT_NE(TokenOf(first), TokenOf(second));
    EXPECT_EQ(WithoutToken(first), WithoutToken(second));
}

// A take that captured no frame (the program ran without an input device) leaves its layer a clip
// without samples. The save leaves that layer and clip out and writes the rest, instead of failing on a
// file it cannot write, which would refuse every later save of the set.
TEST_F(ProjectSaver, ALayerWhoseTakeCapturedNothingIsLeftOutOfAWholeSave) {
    for (AudioClip* clip : song.audio_clip_pool)
        if (clip != nullptr && clip->id == 7) clip->samples.clear();
    const std::string target = folder.file("Empty take.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string text = ReadText(target);
    const json d = json::parse(text);
    EXPECT_TRUE(d["AudioTracks"][0]["Scenes"][1]["Layers"].empty()) << text;
    ASSERT_EQ(d["AudioClips"].size(), 1u) << text;
    EXPECT_EQ(d["AudioClips"][0]["Id"], 8);
    EXPECT_FALSE(fs::exists(folder.file("audio/7_qv_" + TokenOf(text) + ".wav")));
    EXPECT_TRUE(fs::exists(folder.file("audio/8_qv_" + TokenOf(text) + ".wav")));
}

TEST_F(ProjectSaver, AProjectSavedIntoAnotherFolderTakesItsKeptPluginStatesAlong) {
    fs::create_directories(folder.file("moved"));
    const std::string target = folder.file("moved/Moved.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const json d = json::parse(ReadText(target));
    const std::string token = TokenOf(ReadText(target));
    const std::string name = d["Master"]["VSTPlugins"][0]["SnapshotPath"].get<std::string>();
    EXPECT_EQ(name, "Master_VstSlot_2_qv_" + token + ".fxb");
    EXPECT_EQ(ReadText(folder.file("moved/audio/" + name)), "comp state");
    // The source project keeps its own file.
    EXPECT_EQ(ReadText(folder.file("audio/Master_VstSlot_2_qv_1_0.fxb")), "comp state");
}

TEST_F(ProjectSaver, AFailedSaveLeavesThePreviousProjectAndNoFileBehind) {
    const std::string target = folder.file("Kept.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    const std::string before = ReadText(target);
    const std::set<std::string> filesBefore = FilesIn(folder.file("audio"));
    song.mark_modified();

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    AudioClip* odd = nullptr;
    const Case cases[] = {
        {"an asset that cannot be written (3 channels, 10 samples)",
         [&] {
             std::vector<float> samples(10, 0.1f);
             odd = song.create_audio_clip_from_buffer(std::move(samples), 3, 3, 44100, 40);
             ASSERT_NE(odd, nullptr);
             odd->KeepInPool = true;
         },
         [&] { odd->KeepInPool = false; }},
        {"the document cannot be written after the assets were",
         [&] {
             // A folder standing at the staging file's name: the assets are written, the document is not.
             SetProjectSaveProbe([](const char* phase, const std::string& path) {
                 if (std::string(phase) == "staging") fs::create_directory(path);
             });
         },
         [&] { SetProjectSaveProbe(nullptr); }},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_FALSE(SaveProjectConsistent(song, target)) << c.name;
        c.undo();
        EXPECT_EQ(ReadText(target), before) << c.name;
        EXPECT_EQ(song.project_file_path, target) << c.name;
        EXPECT_TRUE(song.has_unsaved_changes()) << c.name;
        EXPECT_EQ(FilesIn(folder.file("audio")), filesBefore) << c.name;
        for (const std::string& name : FilesIn(folder.file("")))
            if (name.find(".tmp_") != std::string::npos) fs::remove_all(folder.file(name));
    }
    // A save as to another name that fails keeps the session's identity.
    odd->KeepInPool = true;
    EXPECT_FALSE(SaveProjectConsistent(song, folder.file("Other.qvp")));
    EXPECT_EQ(song.project_file_path, target);
    EXPECT_EQ(song.SongName, "Kept");
    EXPECT_FALSE(fs::exists(folder.file("Other.qvp")));
}

// A plug-in whose live state is not taken off the user-interface thread (the heavy instrument) is saved
// without it; the performer is told once the project is written, and a recovery checkpoint says nothing.
TEST_F(ProjectSaver, AManualSaveThatLeftAPluginStateOutTellsThePage) {
    auto plugin = std::make_shared<FakePlugin>();
    plugin->type = PluginType::VST3;
    plugin->setPath(L"/opt/vst3/Massive X.vst3");
    auto* holder = new PluginFactory();
    holder->exchangePlugin(plugin);
    song.tracks[0]->plugin_slots[3] = holder;

    auto info_texts = [] {
        std::vector<std::string> texts;
        UiEvent event;
        while (TryPopUiEvent(event))
            if (const InfoMessage* m = event.get_if<51>()) {
                EXPECT_EQ(m->trackId, -1);
                EXPECT_EQ(m->code, 0);
                texts.push_back(m->text);
            }
        return texts;
    };
    info_texts();
    ProjectSaveOptions checkpoint;
    checkpoint.recoveryCheckpoint = true;
    ASSERT_TRUE(SaveProjectConsistent(song, folder.file("checkpoint.qvp"), checkpoint));
    EXPECT_TRUE(info_texts().empty());

    ASSERT_TRUE(SaveProjectConsistent(song, folder.file("saved.qvp")));
    EXPECT_EQ(info_texts(), (std::vector<std::string>{"Massive X: current plugin parameters were NOT saved. "
                                                      "Save a preset inside Massive X separately."}));
}

TEST(ProjectDocumentText, NumberFormsKeyOrderAndText) {
    json d;
    d["currentScene"] = 1;
    d["TotalTracks"] = 2;
    d["Volume"] = static_cast<double>(0.7f);
    d["MetroBPM"] = 120.0;
    d["Name"] = "Añejo";
    d["Empty"] = json::array();
    EXPECT_EQ(SerializeProjectDocument(d, false),
              "{\n    \"Empty\": [],\n    \"MetroBPM\": 120.0,\n    \"Name\": \"Añejo\",\n"
              "    \"TotalTracks\": 2,\n    \"Volume\": 0.699999988079071,\n"
              "    \"currentScene\": 1\n}");
    EXPECT_EQ(SerializeProjectDocument(json{{"A", 1}}, true), "{\r\n    \"A\": 1\r\n}");
    EXPECT_THROW(SerializeProjectDocument(json{{"Name", std::string("\xff")}}, false), json::exception);
}

TEST(ProjectAssetReferences, OnlyThisWritersFileNamesInTheFilesFolder) {
    const json d = json::parse(R"({
        "Master": {"VSTPlugins": [{"SnapshotPath": "Master_VstSlot_0_qv_1_2.fxb"}, {"SnapshotPath": "../x.fxb"},
                                  {"SnapshotPath": "state.txt"}]},
        "AudioTracks": [{"VSTPlugins": [{"SnapshotPath": "Track_3_VstSlot_1_qv_1_2.fxb"}]}, 7],
        "AudioClips": [{"Filename": "drums.wav"}, {"Filename": "sub\\5_qv_1_2.wav"}, {"Filename": "5_qv_12_3.wav"},
                       {"Filename": "6_qv_12.wav"}, {"Filename": 5}]
    })");
    EXPECT_EQ(CollectProjectAssetReferences(d, "/p/audio"),
              (std::vector<std::string>{"/p/audio/Master_VstSlot_0_qv_1_2.fxb",
                                        "/p/audio/Track_3_VstSlot_1_qv_1_2.fxb", "/p/audio/5_qv_12_3.wav"}));
    EXPECT_TRUE(CollectProjectAssetReferences(json::array(), "/p/audio").empty());
}

// True when the project at `path` is complete: it parses, ends with its closing brace, and every
// asset it names is a complete WAV file of a clip of the session.
bool ProjectIsComplete(const fs::path& path, std::string& why) {
    const std::string text = ReadText(path);
    if (text.empty() || text.back() != '}') {
        why = "truncated document";
        return false;
    }
    const json d = json::parse(text, nullptr, false);
    if (d.is_discarded()) {
        why = "document does not parse";
        return false;
    }
    for (const json& clip : d.value("AudioClips", json::array())) {
        const fs::path asset = path.parent_path() / "audio" / clip["Filename"].get<std::string>();
        std::error_code ec;
        const auto size = fs::file_size(asset, ec);
        // 2 s of stereo float: 44-byte header and 44100 x 2 x 4 bytes of samples.
        if (ec || size != 44u + 44100u * 2u * 4u) {
            why = "asset " + asset.string() + " missing or incomplete";
            return false;
        }
    }
    return true;
}

TEST_F(ProjectSaver, AProcessKilledAnywhereInASaveLeavesThePreviousOrTheNewProject) {
    // Another project shares the files folder.
    const std::string other = folder.file("Other.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, other));
    const std::string target = folder.file("Safe.qvp");
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    std::mt19937 random(12345);
    int midAsset = 0;
    constexpr int kRounds = 36;
    for (int round = 0; round < kRounds; ++round) {
        // The last round stops the save just before its document replaces the project, so that one
        // interrupted save is left behind however the machine's load placed the others.
        const bool stopAtCommit = round == kRounds - 1;
        const std::string before = ReadText(target);
        int pipefd[2];
        ASSERT_EQ(::pipe(pipefd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The restarted program: opens the project from disk and saves it again and again, telling
            // the parent each file it is about to write.
            ::close(pipefd[0]);
            if (!song.new_project(-1, -1, target)) ::_exit(3);
            SetProjectSaveProbe([fd = pipefd[1], stopAtCommit](const char* phase, const std::string&) {
                const char mark = phase[0];
                (void)!::write(fd, &mark, 1);
                if (stopAtCommit && mark == 'c') ::raise(SIGSTOP);
            });
            for (int i = 0;; ++i) {
                song.find_track(0)->set_name("Loop " + std::to_string(i));
                song.mark_modified();
                if (!SaveProjectConsistent(song, target)) ::_exit(4);
                const char done = 'D';
                (void)!::write(pipefd[1], &done, 1);
            }
        }
        ::close(pipefd[1]);
        // Kill after a chosen number of announced files, with a delay that often lands inside a write.
        const int marks = 1 + static_cast<int>(random() % 12);
        const int delayUs = static_cast<int>(random() % 4000);
        int seen = 0;
        int status = 0;
        if (stopAtCommit) {
            ::waitpid(child, &status, WUNTRACED);  // returns once the save has stopped itself
        } else {
            while (seen < marks) {
                char c = 0;
                if (::read(pipefd[0], &c, 1) != 1) break;
                ++seen;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ::close(pipefd[0]);
        // A temporary asset left behind shows the kill landed inside an asset's write.
        for (const std::string& name : FilesIn(folder.file("audio")))
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".wav.tmp") == 0) ++midAsset;
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " child ended with " << WEXITSTATUS(status);

        std::string why;
        ASSERT_TRUE(ProjectIsComplete(target, why)) << "round " << round << ": " << why;
        const std::string after = ReadText(target);
        const json was = json::parse(before);
        const json now = json::parse(after);
        // The previous one, or a newer complete one.
        if (after != before) EXPECT_NE(TokenOf(after), TokenOf(before)) << round;
        EXPECT_EQ(now["AudioTracks"][0]["Name"].get<std::string>().rfind("Loop", 0), 0u);
        (void)was;
        // The restart loads it.
        ASSERT_TRUE(song.new_project(-1, -1, target)) << round << ": " << song.last_project_load_error;
    }
    EXPECT_GT(midAsset, 0) << "no kill landed while an asset was being written";

    // The interrupted saves left their staging files; the next save of the project removes them and
    // every file that carries their tokens, and nothing the other project in the folder names.
    std::set<std::string> interrupted;
    for (const std::string& name : FilesIn(folder.file("")))
        if (name.rfind("Safe.qvp.tmp_", 0) == 0) interrupted.insert(name.substr(13));
    EXPECT_FALSE(interrupted.empty());
    song.mark_modified();
    ASSERT_TRUE(SaveProjectConsistent(song, target));
    for (const std::string& name : FilesIn(folder.file("")))
        EXPECT_EQ(name.find(".tmp_"), std::string::npos) << name;
    for (const std::string& name : FilesIn(folder.file("audio"))) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        for (const std::string& token : interrupted)
            EXPECT_EQ(name.find("_qv_" + token + "."), std::string::npos) << name;
    }
    std::string why;
    EXPECT_TRUE(ProjectIsComplete(target, why)) << why;
    EXPECT_TRUE(ProjectIsComplete(other, why)) << "the other project sharing the folder: " << why;
}

}  // namespace
