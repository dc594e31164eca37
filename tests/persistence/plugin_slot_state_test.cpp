// The plug-in state capture of a project save (file names, failed and empty states, the reuse of an
// earlier state for the instrument that is not captured off a manual save) and the checks a project
// load makes of a saved slot's plug-in path.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "persistence/plugin_slot_snapshot.h"
#include "persistence/project_plugin_restore.h"
#include "persistence/project_save_document.h"
#include "persistence/temp_app_data.h"
#include "plugins/fake_plugin.h"
#include "plugins/vst2_plugin.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A plug-in whose state writer writes `state` (nothing at all when `fails`).
class StatePlugin : public FakePlugin {
public:
    // The kind is assigned in the body because type is a member of the base class, which an
    // initializer list here cannot set.
    StatePlugin(PluginType kind, std::string state, bool fails = false)
        : state_(std::move(state)), fails_(fails) {
        type = kind;
    }
    // A failing writer returns before it opens the path, so no file appears. With an empty state
    // it reports success and leaves a file of zero bytes, which a caller can notice only by
    // looking at the file. The temporary stream closes at the end of its statement, so the file is
    // complete on return.
    bool SaveChunk(const char* path) override {
        if (fails_) return false;
        std::ofstream(path, std::ios::binary) << state_;
        return true;
    }

private:
    std::string state_;
    bool fails_;
};

// A save in progress on a temporary folder. The token ends up in each state file name as
// "_qv_42_7", and the files folder has to exist before a state is written into it.
struct SaveFolder {
    TempAppData data;
    ProjectSaveWork work;
    SaveFolder() {
        work.token = "42_7";
        work.filesFolder = (data.base() / "audio").string();
        fs::create_directories(work.filesFolder);
    }
};

// Describes a slot for the capture; track -2 stands for the master. Track 7, slot 0 gives the base
// name Track_7_VstSlot_0.fxb, and the capture puts the token in front of the extension.
PluginSlotSnapshotInput Input(std::shared_ptr<IPlugin> plugin, const std::string& path, int track, int slot) {
    PluginSlotSnapshotInput in;
    in.plugin = std::move(plugin);
    in.pluginPath = path;
    in.master = track == -2;
    in.trackId = track;
    in.slot = slot;
    in.baseName = in.master ? "Master_VstSlot_" + std::to_string(slot) + ".fxb"
                            : "Track_" + std::to_string(track) + "_VstSlot_" + std::to_string(slot) + ".fxb";
    return in;
}

// Walks through one successful capture and then three ways to fail with the same save.
TEST(PluginSlotState, EachSlotGetsAStateFileOfThisSaveOrTheSaveFails) {
    SaveFolder s;
    json entry{{"Id", 0}};
    auto plugin = std::make_shared<StatePlugin>(PluginType::VST2, "chunk");
    ASSERT_TRUE(CapturePluginSlotSnapshot(Input(plugin, "/usr/lib/vst/a.so", 7, 0), s.work, entry));
    // The document gets the bare file name, not the path. The size of 5 is the length of "chunk",
    // so the whole state arrived.
    EXPECT_EQ(entry["SnapshotPath"], "Track_7_VstSlot_0_qv_42_7.fxb");
    EXPECT_EQ(fs::file_size(fs::path(s.work.filesFolder) / "Track_7_VstSlot_0_qv_42_7.fxb"), 5u);
    EXPECT_EQ(s.work.stateNames.count("Track_7_VstSlot_0_qv_42_7.fxb"), 1u);

    // A name already taken, an empty state and a failed writer fail the save; the file is the save's
    // to delete.
    json again{{"Id", 0}};
    // The same slot and the same token give the same file name, which the first capture has
    // already claimed in this save.
    EXPECT_FALSE(CapturePluginSlotSnapshot(Input(plugin, "/usr/lib/vst/a.so", 7, 0), s.work, again));
    // The first plug-in reports success but writes nothing into its file; the second reports
    // failure and creates no file.
    for (auto failing : {std::make_shared<StatePlugin>(PluginType::VST3, ""),
                         std::make_shared<StatePlugin>(PluginType::VST3, "x", true)}) {
        json e{{"Id", 3}};
        EXPECT_FALSE(CapturePluginSlotSnapshot(Input(failing, "/x/B.vst3", -2, 3), s.work, e));
        EXPECT_FALSE(e.contains("SnapshotPath"));
        std::error_code ec;
        // Both failing plug-ins aim at the same file name, so a file left by the first is cleared
        // before the second runs. The error code overload keeps a failed removal from throwing.
        fs::remove(fs::path(s.work.filesFolder) / "Master_VstSlot_3_qv_42_7.fxb", ec);
    }
    // Although the entry got no SnapshotPath, the file stays on the list for clean-up. This list
    // holds full paths, while stateNames holds bare names.
    EXPECT_NE(std::find(s.work.createdFiles.begin(), s.work.createdFiles.end(),
                        (fs::path(s.work.filesFolder) / "Master_VstSlot_3_qv_42_7.fxb").string()),
              s.work.createdFiles.end());
}

// The plug-in could deliver "live" and the earlier file says "earlier", so the copied text shows
// which source was used.
TEST(PluginSlotState, TheInstrumentNotCapturedOffAManualSaveKeepsItsEarlierStateFile) {
    const std::string massive = "/home/u/.vst3/Massive X.vst3";
    SaveFolder s;
    // This flag marks the save as not manual, and it is what switches this instrument from capture
    // to reuse.
    s.work.recoveryCheckpoint = true;
    const fs::path previous_folder = s.data.base() / "old" / "audio";
    fs::create_directories(previous_folder);
    std::ofstream(previous_folder / "Track_1_VstSlot_2_qv_1_1.fxb") << "earlier";
    // In nlohmann's brace syntax a list of pairs that start with a string becomes an object and
    // other lists become arrays, hence the extra brace level around the single track and the
    // single slot.
    const json previous{
        {"AudioTracks",
         {{{"Id", 1},
           {"VSTPlugins",
            {{{"Id", 2}, {"Path", massive}, {"SnapshotPath", "Track_1_VstSlot_2_qv_1_1.fxb"}}}}}}}};
    // Only a pointer is stored, so the document must stay alive until the capture has returned.
    s.work.previousDocument = &previous;
    s.work.previousFilesFolder = previous_folder.string();
    auto plugin = std::make_shared<StatePlugin>(PluginType::VST3, "live");
    json entry{{"Id", 2}};
    // The earlier slot is found by track 1, slot 2 and the same plug-in path. Its file is copied
    // under this save's token, so the new project does not depend on the old folder.
    ASSERT_TRUE(CapturePluginSlotSnapshot(Input(plugin, massive, 1, 2), s.work, entry));
    EXPECT_EQ(entry["RecoverySnapshotStatus"], "reused_previous");
    EXPECT_EQ(entry["SnapshotPath"], "Track_1_VstSlot_2_qv_42_7.fxb");
    std::ifstream copied(fs::path(s.work.filesFolder) / "Track_1_VstSlot_2_qv_42_7.fxb");
    std::string text;
    copied >> text;
    EXPECT_EQ(text, "earlier");
    EXPECT_TRUE(s.work.massiveXNotCaptured);

    // Without an earlier project file the checkpoint still succeeds, marked as having no state.
    SaveFolder fresh;
    fresh.work.recoveryCheckpoint = true;
    json bare{{"Id", 2}};
    ASSERT_TRUE(CapturePluginSlotSnapshot(Input(plugin, massive, 1, 2), fresh.work, bare));
    EXPECT_EQ(bare["RecoverySnapshotStatus"], "unavailable");
    EXPECT_FALSE(bare.contains("SnapshotPath"));
}

// An earlier name is returned only if track, slot and plug-in path all match and the name itself
// is acceptable; otherwise the result is empty.
TEST(PluginSlotState, EarlierStateFileNamesAreTakenOnlyWhenBareAndOfTheSamePlugin) {
    const json previous{
        {"Master", {{"VSTPlugins", {{{"Id", 0}, {"Path", "/p/A.vst3"}, {"SnapshotPath", "m.fxb"}}}}}},
        {"AudioTracks",
         {{{"Id", 4},
           {"VSTPlugins",
            {{{"Id", 1}, {"Path", "/p/A.vst3"}, {"SnapshotPath", "../t.fxb"}},
             {{"Id", 2}, {"Path", "/p/A.vst3"}, {"SnapshotPath", "t.txt"}},
             {{"Id", 3}, {"Path", "/p/A.vst3"}, {"SnapshotPath", "t.fxb"}}}}}}}};
    struct Case {
        bool master;
        int track, slot;
        const char* path;
        const char* found;
    };
    // In track 4, slot 1 names a file outside the folder and slot 2 has the wrong extension, so
    // both give nothing. Slot 3 is found for A.vst3 but not when the slot now holds B.vst3, and
    // track 5 is not in the document.
    for (const Case& c : {Case{true, -2, 0, "/p/A.vst3", "m.fxb"}, Case{false, 4, 1, "/p/A.vst3", ""},
                          Case{false, 4, 2, "/p/A.vst3", ""}, Case{false, 4, 3, "/p/A.vst3", "t.fxb"},
                          Case{false, 4, 3, "/p/B.vst3", ""}, Case{false, 5, 3, "/p/A.vst3", ""}}) {
        EXPECT_EQ(FindPreviousPluginSnapshotName(previous, c.master, c.track, c.slot, c.path), c.found)
            << c.track << "/" << c.slot << " " << c.path;
    }
    // The name is compared without regard to case, but it must be complete and end in .vst3.
    EXPECT_TRUE(IsMassiveXVst3Path("/x/MASSIVE X.vst3"));
    EXPECT_FALSE(IsMassiveXVst3Path("/x/Massive X.dll"));
    EXPECT_FALSE(IsMassiveXVst3Path("/x/Massive.vst3"));
}

// Existence, supported type and permission to load are separate questions, and one path can answer
// them differently.
TEST(PluginSlotState, ALoadChecksTheSavedPluginPath) {
    TempAppData data;
    // The VST 3 plug-in is made as a folder, so the existence check has to accept directories as
    // well as files.
    const fs::path stray = data.base() / "Stray.vst3";
    fs::create_directories(stray);
    const fs::path old = data.base() / "old.so";
    std::ofstream(old) << "x";
    // A "native:" name has no file on disk, so it counts as existing without a lookup.
    EXPECT_TRUE(PluginSlotPathExists("native:eq"));
    EXPECT_FALSE(PluginSlotPathExists(""));
    EXPECT_FALSE(PluginSlotPathExists((data.base() / "Gone.vst3").string()));
    EXPECT_TRUE(PluginSlotPathExists(stray.string()));
    // Only the ending decides here, in either case; the file itself does not exist. The "native:"
    // name below is refused, although it passes the existence check.
    EXPECT_TRUE(IsSupportedPluginSlotPath("/a/B.VST3"));
    // A VST 2 ".so" is supported (built with VST 2 support); a Windows ".dll" never is.
    EXPECT_EQ(IsSupportedPluginSlotPath(old.string()), Vst2SupportEnabled());
    EXPECT_FALSE(IsSupportedPluginSlotPath("/a/old.dll"));
    EXPECT_FALSE(IsSupportedPluginSlotPath("native:comp"));
    // Folder and extension are cut off; an empty path gives a placeholder text instead of an empty
    // name.
    EXPECT_EQ(PluginDisplayNameFromPath("/p/Synth One.vst3"), "Synth One");
    EXPECT_EQ(PluginDisplayNameFromPath(""), "Plugin not found");
    // Outside the plug-in folders and unknown to the library: a project may not make it run.
    EXPECT_FALSE(IsTrustedProjectPluginPath(stray.string()));
    EXPECT_FALSE(IsTrustedProjectPluginPath(old.string()));
    EXPECT_TRUE(IsTrustedProjectPluginPath("native:gain"));
    // Depends on what the machine has installed: where the file is absent, the test passes without
    // this check.
    if (fs::exists("/usr/lib/vst/MVerb-vst.so"))
        EXPECT_TRUE(IsTrustedProjectPluginPath("/usr/lib/vst/MVerb-vst.so"));
}

}  // namespace
