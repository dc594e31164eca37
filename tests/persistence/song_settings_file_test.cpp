// The preferences file: first start, repairs of unusable files, read-modify-write saves and the early
// click read, each in a private per-user folder.
#include "persistence/settings/song_settings_file.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/settings/settings_file_utils.h"
#include "persistence/temp_app_data.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Checks that preferences survive loading, repair and saving, both on disk and in memory. A test
// typically seeds the file as raw text, calls a load or save function, then compares the returned
// settings with the file parsed again and with the backups found beside it. Saving also publishes
// a snapshot shared by the whole process, so TearDown publishes the defaults again to keep one
// test's values out of the next.
class SongSettingsFileTest : public ::testing::Test {
protected:
    void TearDown() override { PublishPreferencesSnapshot(SongSettings{}); }

    // Throws on a missing, empty or cut-off file, so each use also proves that the file holds one
    // complete JSON value.
    json FileDoc() const { return json::parse(TempAppData::Read(app_data_.preferences())); }
    // Finds backups by the marker in their names; the order is whatever the directory gives.
    std::vector<fs::path> Backups() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(app_data_.folder())) {
            if (e.path().filename().string().find(".unreadable-") != std::string::npos)
                found.push_back(e.path());
        }
        return found;
    }

    TempAppData app_data_;
};

TEST_F(SongSettingsFileTest, FirstStartWritesEveryKeyWithItsDefault) {
    // A missing file counts as not loaded and carries an error, yet the caller gets usable
    // defaults and the file is created in the same call.
    const PreferencesLoadResult r = LoadSettingsPreferences(kPreferencesFileName);
    EXPECT_FALSE(r.loaded);
    EXPECT_EQ(r.error, "Preferences file not found");
    EXPECT_TRUE(r.settings == SongSettings{});

    const std::string text = TempAppData::Read(app_data_.preferences());
    // The first and last bytes show that there is no byte order mark and no line end after the
    // closing brace.
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\r\n    \"allowMultipleAppInstances\": true,\r\n"), std::string::npos);
    const json doc = json::parse(text);
    json expected = json::object();
    // The expected document comes from the same key writer, so a newly added key is covered
    // without an edit here. The two literals below pin spellings that this comparison would miss
    // if both sides changed together.
    WritePreferenceKeys(SongSettings{}, expected);
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(doc["internalAudioSaveFormat"], "WAV_FLOAT_32");
    EXPECT_EQ(doc["armBehavior"], "FOLLOW_SELECTION");

    // The second start reads what the first wrote and writes nothing.
    const auto written = fs::last_write_time(app_data_.preferences());
    const PreferencesLoadResult again = LoadSettingsPreferences(kPreferencesFileName);
    EXPECT_TRUE(again.loaded);
    EXPECT_TRUE(again.key_errors.empty());
    EXPECT_TRUE(again.settings == SongSettings{});
    // An unchanged modification time stands for "nothing was written".
    EXPECT_EQ(fs::last_write_time(app_data_.preferences()), written);
}

TEST_F(SongSettingsFileTest, AnUnreadableFileIsKeptAsABackupAndReplacedByDefaults) {
    // Three ways to be unusable: valid JSON that is not an object, an object cut off in the
    // middle, and no JSON at all.
    for (const char* text : {"[1, 2, 3]", "{\"uiZoomPercent\": 150,", "not json at all"}) {
        // Drops the backup of the previous text, so that exactly one is expected each time.
        for (const auto& b : Backups()) fs::remove(b);
        TempAppData::Write(app_data_.preferences(), text);
        const PreferencesLoadResult r = LoadSettingsPreferences(kPreferencesFileName);
        EXPECT_FALSE(r.loaded) << text;
        EXPECT_FALSE(r.error.empty()) << text;
        EXPECT_TRUE(r.settings == SongSettings{}) << text;
        const auto backups = Backups();
        ASSERT_EQ(backups.size(), 1u) << text;
        EXPECT_EQ(TempAppData::Read(backups[0]), text);
        // Holds for the cut-off text too: its 150 stood before the break, but nothing is salvaged
        // from a file that does not parse.
        EXPECT_EQ(FileDoc()["uiZoomPercent"], 100) << text;
    }
}

TEST_F(SongSettingsFileTest, AWronglyTypedKeyIsRepairedAloneInTheFile) {
    TempAppData::Write(
        app_data_.preferences(),
        R"({"totalTracks": 5, "uiZoomPercent": "large", "mainFrameWidth": 1300, "unknownKey": [1]})");
    const PreferencesLoadResult r = LoadSettingsPreferences(kPreferencesFileName);
    // One bad value does not fail the load; it is listed in `key_errors` and only that setting
    // falls back to its default.
    EXPECT_TRUE(r.loaded);
    ASSERT_EQ(r.key_errors.size(), 1u);
    EXPECT_EQ(r.key_errors[0].key, "uiZoomPercent");
    EXPECT_EQ(r.settings.totalTracks, 5);
    EXPECT_EQ(r.settings.mainFrameWidth, 1300);
    const json doc = FileDoc();
    EXPECT_EQ(doc["uiZoomPercent"], 100);
    EXPECT_EQ(doc["totalTracks"], 5);
    EXPECT_EQ(doc["mainFrameWidth"], 1300);
    // The repair rewrites the file but carries over keys the settings do not know. No backup is
    // made, since the file itself was readable.
    EXPECT_EQ(doc["unknownKey"], json::array({1}));
    EXPECT_TRUE(Backups().empty());
}

TEST_F(SongSettingsFileTest, SaveKeepsForeignKeysAndPublishes) {
    TempAppData::Write(app_data_.preferences(),
                       R"({"audioMidi": {"HostApiName": "ALSA", "AudioBufferSize": 256}, "futureKey": "x",
                           "uiZoomPercent": 90})");
    // Everything but the zoom and the language keeps its default, so the 90 in the file must give
    // way to 125 while the two foreign keys stay.
    SongSettings s;
    s.uiZoomPercent = 125;
    s.uiLanguage = "ES";
    EXPECT_TRUE(SaveSettingsPreferences(s, kPreferencesFileName));
    const json doc = FileDoc();
    EXPECT_EQ(doc["audioMidi"], json::parse(R"({"HostApiName": "ALSA", "AudioBufferSize": 256})"));
    EXPECT_EQ(doc["futureKey"], "x");
    EXPECT_EQ(doc["uiZoomPercent"], 125);
    EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 125);
    EXPECT_TRUE(IsUiLanguageSpanish());
    EXPECT_FALSE(fs::exists(app_data_.preferences().string() + ".tmp"));
}

TEST_F(SongSettingsFileTest, AFailedSaveLeavesTheFileAndStillPublishes) {
    // Gives the failing save a valid earlier file to leave alone.
    SaveSettingsPreferences(SongSettings{}, kPreferencesFileName);
    const std::string before = TempAppData::Read(app_data_.preferences());
    // A folder in the way of the temporary file makes the write fail.
    fs::create_directory(app_data_.preferences().string() + ".tmp");
    SongSettings s;
    s.uiZoomPercent = 175;
    EXPECT_FALSE(SaveSettingsPreferences(s, kPreferencesFileName));
    EXPECT_EQ(TempAppData::Read(app_data_.preferences()), before);
    // The running program uses the new value even though the disk still holds the old one.
    EXPECT_EQ(GetPreferencesSnapshot().uiZoomPercent, 175);
}

TEST_F(SongSettingsFileTest, AMissingUserClickFallsBackToTheOriginal) {
    TempAppData::Write(app_data_.preferences(),
                       R"({"metronomeSoundId": "USER", "metronomeUserSampleName": "Clap"})");
    // The fallback depends on this file being absent, so the test stops here if it exists.
    ASSERT_FALSE(fs::exists(UserMetronomeClickPath()));
    const PreferencesLoadResult r = LoadSettingsPreferences(kPreferencesFileName);
    EXPECT_EQ(r.settings.metronomeSoundId, "ORIGINAL");
    // The sample name is cleared together with the id, and the file is corrected as well as the
    // returned settings.
    EXPECT_EQ(r.settings.metronomeUserSampleName, "");
    EXPECT_EQ(FileDoc()["metronomeSoundId"], "ORIGINAL");
}

TEST_F(SongSettingsFileTest, TheEarlyClickReadTakesOnlyTheClickKeys) {
    // With no file yet, the early read simply answers with the defaults.
    EXPECT_EQ(LoadSettingsPreferencesSnapshot().metronomeSoundId, "ORIGINAL");
    TempAppData::Write(
        app_data_.preferences(),
        R"({"metronomeSoundId": "HIHAT", "metronomeUserSampleName": "S", "uiZoomPercent": 60})");
    const SongSettings s = LoadSettingsPreferencesSnapshot();
    EXPECT_EQ(s.metronomeSoundId, "HIHAT");
    EXPECT_EQ(s.metronomeUserSampleName, "S");
    // The file says 60, but the zoom is not a click key and stays at its default of 100.
    EXPECT_EQ(s.uiZoomPercent, 100);
}

// Saves from two threads must neither lose keys nor collide on the shared temporary file.
TEST_F(SongSettingsFileTest, ConcurrentSavesKeepTheFileWhole) {
    SaveSettingsPreferences(SongSettings{}, kPreferencesFileName);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the thread runs.
        writers.emplace_back([t] {
            for (int i = 0; i < 20; ++i) {
                SongSettings s;
                // Runs from 50 (t=0, i=0) to 99 (t=3, i=19).
                s.uiZoomPercent = 50 + t * 10 + i;
                WriteSettingsPreferencesFile(s, kPreferencesFileName);
            }
        });
    }
    // All writers must be done before the read, and destroying a thread that was not joined would
    // end the process.
    for (auto& w : writers) w.join();
    const SettingsFileRead read = ReadSettingsFile(app_data_.preferences());
    ASSERT_EQ(read.state, SettingsFileState::kObject);
    json expected_keys = json::object();
    WritePreferenceKeys(SongSettings{}, expected_keys);
    // Which save comes last is not fixed, so only the number of keys is compared, not the zoom
    // value.
    EXPECT_EQ(read.doc.size(), expected_keys.size());
}

}  // namespace
