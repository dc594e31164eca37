// The recovery storage in a private per-user folder: the manifest's reader rules and its atomic
// writer, the payload check, and the removal with its log line.
#include "persistence/project_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "persistence/temp_app_data.h"

namespace fs = std::filesystem;

namespace {

// The parent folders are made here, so a test can name a file deep in a slot at once. The stream
// is a temporary that closes at the end of its statement, so the bytes are on disk before the code
// under test opens the file.
void WriteText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(ProjectRecoveryStorage, TheManifestReaderKeepsItsRules) {
    struct Case {
        const char* text;
        bool readable;
    };
    // Optional keys may be absent, but one with the wrong type makes the whole manifest
    // unreadable: dirtyGeneration may be 7.9 but not "7". The slot must be exactly "A" or "B", and
    // schemaVersion has to be present and equal to 1.
    const Case cases[] = {
        {R"({"activeSlot": "A", "schemaVersion": 1})", true},
        {R"({"activeSlot": "B", "schemaVersion": 1, "dirtyGeneration": 7.9})", true},
        {R"({"activeSlot": "a", "schemaVersion": 1})", false},
        {R"({"activeSlot": "AB", "schemaVersion": 1})", false},
        {R"({"activeSlot": "", "schemaVersion": 1})", false},
        {R"({"activeSlot": "A"})", false},
        {R"({"activeSlot": "A", "schemaVersion": 2})", false},
        {R"({"activeSlot": "A", "schemaVersion": 1, "sourceViewDirty": "yes"})", false},
        {R"({"activeSlot": "A", "schemaVersion": 1, "sourceSongPath": 5})", false},
        {R"({"activeSlot": "A", "schemaVersion": 1, "dirtyGeneration": "7"})", false},
        {R"(["A"])", false},
        {R"({"activeSlot": )", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh folder for each case, set up before the root path is asked for, so no manifest
        // carries over from the case before.
        TempAppData app_data;
        WriteText(GetProjectRecoveryRootDir() / "manifest.json", c.text);
        ProjectRecoveryManifest m;
        // None of the rejected texts holds a song name, so this marker changes only if the reader
        // resets the caller's struct or fills in defaults before it has accepted the text.
        m.sourceSongName = "untouched";
        EXPECT_EQ(ReadProjectRecoveryManifest(m), c.readable);
        if (!c.readable) EXPECT_EQ(m.sourceSongName, "untouched");
    }
    TempAppData app_data;
    WriteText(GetProjectRecoveryRootDir() / "manifest.json",
              R"({"activeSlot": "B", "schemaVersion": 1, "dirtyGeneration": 7.9})");
    ProjectRecoveryManifest m;
    ASSERT_TRUE(ReadProjectRecoveryManifest(m));
    // The fraction is cut off, not rounded: 7.9 gives 7, not 8.
    EXPECT_EQ(m.dirtyGeneration, 7u);
    EXPECT_EQ(m.activeSlot, "B");
    EXPECT_TRUE(m.sourceSongPath.empty());
    EXPECT_EQ(GetProjectRecoverySlotProjectPath("B"),
              GetProjectRecoveryRootDir() / "slot_b" / "Recovery.qvp");
    // Unlike the manifest reader, the path function refuses nothing: a lower-case "b" is not slot
    // B and ends up in slot_a.
    EXPECT_EQ(GetProjectRecoverySlotProjectPath("b"),
              GetProjectRecoveryRootDir() / "slot_a" / "Recovery.qvp");
}

TEST(ProjectRecoveryStorage, TheWriterLeavesOnlyTheManifestWithItsKeysInOrder) {
    TempAppData app_data;
    ProjectRecoveryManifest m;
    m.activeSlot = "B";
    m.sourceSongPath = "/home/me/Canción.qvp";
    m.sourceSongName = "Canción";
    m.dirtyGeneration = 12;
    ASSERT_TRUE(WriteProjectRecoveryManifestAtomically(m));
    const fs::path root = GetProjectRecoveryRootDir();
    EXPECT_FALSE(fs::exists(root / "manifest.json.tmp"));
    const std::string text = TempAppData::Read(root / "manifest.json");
    // rfind with position 0 tests only the start of the text. The expected piece stops before the
    // value of savedAtUnixMs, which this test does not set.
    EXPECT_EQ(text.rfind("{\n  \"activeSlot\": \"B\",\n  \"dirtyGeneration\": 12,\n  \"savedAtUnixMs\"", 0),
              0u)
        << text;
    EXPECT_LT(text.find("sourceSongDir"), text.find("sourceSongFilesDir"));
    EXPECT_LT(text.find("sourceSongRawName"), text.find("sourceViewDirty"));
    EXPECT_NE(text.find("Canción"), std::string::npos);
    ProjectRecoveryManifest back;
    ASSERT_TRUE(ReadProjectRecoveryManifest(back));
    EXPECT_EQ(back.sourceSongPath, m.sourceSongPath);
    EXPECT_EQ(back.dirtyGeneration, 12u);

    // Text that is not UTF-8 fails and leaves the previous manifest as it was.
    ProjectRecoveryManifest bad = m;
    // The bytes 0xFF and 0xFE occur in no valid UTF-8 text. The rest is a copy of the manifest
    // that was just written, so the name alone makes this write fail.
    bad.sourceSongName = "\xff\xfe";
    EXPECT_FALSE(WriteProjectRecoveryManifestAtomically(bad));
    EXPECT_EQ(TempAppData::Read(root / "manifest.json"), text);
}

TEST(ProjectRecoveryStorage, ThePayloadCheckFindsMissingAndUnsafeFiles) {
    struct Case {
        const char* name;
        const char* payload;  // null: no file
        bool usable;
    };
    // The two lists differ: AudioClips that is no array is ignored, while AudioTracks that is no
    // array makes the payload unusable. A missing SnapshotPath is fine, but an empty one is not. A
    // state must be a plain file name, so /etc/passwd is refused even on a machine where that file
    // exists.
    const Case cases[] = {
        {"no payload", nullptr, false},
        {"empty payload", "", false},
        {"array root", "[]", false},
        {"bare project", R"({"SongName": "x"})", true},
        {"clip present", R"({"AudioClips": [{"Filename": "1.wav"}]})", true},
        {"clip missing", R"({"AudioClips": [{"Filename": "2.wav"}]})", false},
        {"clip zero bytes", R"({"AudioClips": [{"Filename": "empty.wav"}]})", false},
        {"clip without name", R"({"AudioClips": [{"Filename": ""}]})", false},
        {"clips as an object", R"({"AudioClips": {"Filename": "2.wav"}})", true},
        {"state present", R"({"Master": {"VSTPlugins": [{"SnapshotPath": "s.fxb"}]}})", true},
        {"state without path", R"({"Master": {"VSTPlugins": [{"Path": "p"}]}})", true},
        {"state absolute", R"({"Master": {"VSTPlugins": [{"SnapshotPath": "/etc/passwd"}]}})", false},
        {"state in a folder", R"({"AudioTracks": [{"VSTPlugins": [{"SnapshotPath": "../s.fxb"}]}]})", false},
        {"state empty", R"({"AudioTracks": [{"VSTPlugins": [{"SnapshotPath": ""}]}]})", false},
        {"tracks not an array", R"({"AudioTracks": {}})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempAppData app_data;
        const fs::path slot = GetProjectRecoveryRootDir() / "slot_a";
        // Clips and states are looked up in the audio folder beside the payload. Four bytes pass
        // as a clip, so the check goes by presence and size and does not decode the audio;
        // empty.wav separates a zero-byte file from a missing one.
        WriteText(slot / "audio" / "1.wav", "RIFF");
        WriteText(slot / "audio" / "s.fxb", "state");
        WriteText(slot / "audio" / "empty.wav", "");
        if (c.payload) WriteText(slot / "Recovery.qvp", c.payload);
        ProjectRecoveryManifest m;
        // The check finds the payload through activeSlot, so "A" must match the slot_a folder
        // filled above.
        m.activeSlot = "A";
        EXPECT_EQ(IsProjectRecoveryPayloadUsable(m), c.usable);
    }
}

TEST(ProjectRecoveryStorage, QuestionAndPluginSummary) {
    // Two of the four plug-ins are counted: the "unavailable" one, and Massive X, which names a
    // state file but has no status and counts as reused. The numeric status 3 must neither throw
    // nor count, and Other.vst3 has nothing to count.
    const nlohmann::json doc = nlohmann::json::parse(R"({
        "Master": {"VSTPlugins": [{"RecoverySnapshotStatus": "unavailable"}, {"RecoverySnapshotStatus": 3}]},
        "AudioTracks": [{"VSTPlugins": [{"Path": "/x/Massive X.vst3", "SnapshotPath": "a.fxb"},
                                        {"Path": "/x/Other.vst3"}]}]})");
    const RecoveryPluginStateCounts counts = InspectProjectRecoveryPayload(doc);
    EXPECT_EQ(counts.reusedPrevious, 1u);
    EXPECT_EQ(counts.observedHistory, 0u);
    EXPECT_EQ(counts.unavailable, 1u);

    ProjectRecoveryManifest m;
    // Counts left at zero add no sentence to the question, so only the warning for the one
    // unavailable plug-in may appear.
    RecoveryPluginStateCounts only_unavailable;
    only_unavailable.unavailable = 1;
    const std::string text = BuildProjectRecoveryQuestion(m, only_unavailable, false);
    EXPECT_NE(text.find("Project: Untitled"), std::string::npos);
    EXPECT_NE(
        text.find("\n\nPLUGIN STATE WARNING: 1 plugin(s) have no recoverable state and may load defaults."),
        std::string::npos);
    EXPECT_EQ(text.find("earlier saved state"), std::string::npos);
    // With the other names empty, the raw name replaces "Untitled", extension included. The last
    // argument switches the text to Spanish.
    m.sourceSongRawName = "live.qvp";
    EXPECT_NE(BuildProjectRecoveryQuestion(m, {}, true).find("Proyecto: live.qvp"), std::string::npos);
}

TEST(ProjectRecoveryStorage, ClearingRemovesTheWholeRoot) {
    TempAppData app_data;
    ClearProjectRecoveryStorage("user_discarded");  // nothing there: nothing happens
    const fs::path root = GetProjectRecoveryRootDir();
    WriteText(root / "slot_a" / "Recovery.qvp", "{}");
    WriteText(root / "slot_b" / "Recovery.qvp", "{}");
    // This manifest names no slot, so the removal cannot depend on reading it: both slots have to
    // go regardless.
    WriteText(root / "manifest.json", "{}");
    // A null reason is accepted and must not stop the removal.
    ClearProjectRecoveryStorage(nullptr);
    EXPECT_FALSE(fs::exists(root));
    // The root is gone by now, so WriteText creates it again, this time with a manifest and no
    // slots.
    WriteText(root / "manifest.json", "{}");
    ClearProjectRecoveryStorageAfterManualSave_();
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
