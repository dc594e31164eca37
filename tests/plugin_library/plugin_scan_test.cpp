// The plug-in scan over copies of the in-tree test bundles: what the probe finds, that a plug-in
// that crashes or hangs while probed is skipped with the program still running, that unchanged
// plug-ins are not probed again and the file not rewritten, and that switches survive re-probes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "plugin_library/plugin_library_service.h"
#include "plugin_library/plugin_probe.h"

namespace fs = std::filesystem;

namespace {

struct ScanFixture {
    fs::path dir;
    fs::path plugins;
    fs::path metadata;
    ScanFixture() {
        char pattern[] = "/tmp/qv_pluginscan_XXXXXX";
        dir = ::mkdtemp(pattern);
        plugins = dir / "plugins";
        metadata = dir / "plugin_metadata.json";
        fs::create_directories(plugins / "sub");
        fs::copy(fs::path(QUILLVAR_TEST_VST3_DIR) / "QvTestGain.vst3", plugins / "QvTestGain.vst3",
                 fs::copy_options::recursive);
        fs::copy(fs::path(QUILLVAR_TEST_VST3_DIR) / "QvTestSynth.vst3", plugins / "sub" / "QvTestSynth.vst3",
                 fs::copy_options::recursive);
        fs::create_directories(plugins / "QvTestBroken.vst3" / "Contents");
        std::ofstream(plugins / "Old.dll") << "MZ";
    }
    ~ScanFixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void configure(PluginLibraryService& library, std::vector<std::string> extra = {},
                   int timeout_ms = 20000) {
        std::vector<std::string> folders{plugins.string(), ""};
        folders.insert(folders.end(), extra.begin(), extra.end());
        library.setScanFolders(folders);
        library.setProbeHelper(QUILLVAR_PLUGIN_PROBE, timeout_ms);
        library.loadMetadata(metadata.string());
    }
    const PluginInfo* find(const std::vector<PluginInfo>& list, const std::string& name) {
        for (const PluginInfo& p : list)
            if (p.nameShown == name) return &p;
        return nullptr;
    }
};

}  // namespace

TEST(PluginScanTest, ProbesTheBundlesAndSkipsWhatIsNotAPlugIn) {
    ScanFixture f;
    PluginLibraryService library;
    f.configure(library);
    library.scan(false);
    EXPECT_EQ(library.getScanStatus(), "Scan complete");
    EXPECT_FALSE(library.isScanActive());
    EXPECT_EQ(library.progressTotal(), 3);
    EXPECT_EQ(library.progressCurrent(), library.progressTotal());
    const std::vector<PluginInfo> list = library.copyPlugins();
    ASSERT_EQ(list.size(), 2u);
    const PluginInfo* gain = f.find(list, "QV Test Gain");
    const PluginInfo* synth = f.find(list, "QV Test Synth");
    ASSERT_TRUE(gain && synth);
    EXPECT_EQ(gain->vendor, "Quillvar tests");
    EXPECT_EQ(gain->category, "Audio Module Class");
    EXPECT_EQ(gain->subcategories, std::vector<std::string>{"Fx"});
    EXPECT_EQ(gain->type, "VST3");
    EXPECT_EQ(gain->architecture, "x64");
    EXPECT_TRUE(gain->isBundle);
    EXPECT_EQ(gain->path, fs::canonical(f.plugins / "QvTestGain.vst3").string());
    EXPECT_EQ(gain->audioInputCount, 1);
    EXPECT_EQ(gain->audioOutputCount, 1);
    EXPECT_FALSE(gain->isSynth);
    EXPECT_EQ(synth->eventInputCount, 1);
    EXPECT_EQ(synth->audioInputCount, 0);
    EXPECT_TRUE(synth->isSynth);
    EXPECT_TRUE(synth->supportsMIDI);
    EXPECT_GT(gain->lastModified, 0u);
    EXPECT_TRUE(fs::exists(f.metadata));
}

TEST(PluginScanTest, APlugInThatCrashesOrHangsWhileProbedIsSkipped) {
    ScanFixture f;
    PluginLibraryService library;
    f.configure(library, {QUILLVAR_TEST_FAULTY_VST3_DIR}, 1500);
    // The hang costs the probe's time-out, not the scan.
    library.scan(true);
    library.joinScanThread();
    std::vector<std::string> names;
    for (const PluginInfo& p : library.copyPlugins()) names.push_back(p.nameShown);
    EXPECT_EQ(names, (std::vector<std::string>{"QV Test Gain", "QV Test Synth"}));
    EXPECT_EQ(library.getScanStatus(), "Scan complete");

    // A probe that is not there fails the candidate, never the scan.
    PluginInfo probed =
        library.loadPluginInfo((f.plugins / "QvTestGain.vst3/Contents/x86_64-linux/QvTestGain.so").string());
    EXPECT_TRUE(probed.isValid) << probed.failureReason;
    library.setProbeHelper((f.dir / "no-such-helper").string(), 1000);
    PluginInfo missing =
        library.loadPluginInfo((f.plugins / "QvTestGain.vst3/Contents/x86_64-linux/QvTestGain.so").string());
    EXPECT_FALSE(missing.isValid);
    EXPECT_NE(missing.failureReason.find("could not be started"), std::string::npos) << missing.failureReason;
}

TEST(PluginScanTest, UnchangedPlugInsAreNotProbedAgainAndSwitchesSurviveReprobes) {
    ScanFixture f;
    {
        PluginLibraryService library;
        f.configure(library);
        library.scan(false);
        library.setPluginEnabled("QV Test Gain", false);
        library.saveMetadata("");
    }
    struct stat before {};
    ASSERT_EQ(::stat(f.metadata.c_str(), &before), 0);

    // A second run over the same folders: a probe helper that cannot run shows nothing is probed.
    PluginLibraryService again;
    f.configure(again);
    again.setProbeHelper((f.dir / "no-such-helper").string(), 1000);
    again.scan(false);
    struct stat after {};
    ASSERT_EQ(::stat(f.metadata.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    std::vector<PluginInfo> list = again.copyPlugins();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(f.find(list, "QV Test Gain")->enabled);

    // A touched plug-in is probed again; the user's switch stays off.
    const fs::path bundle = f.plugins / "QvTestGain.vst3";
    fs::last_write_time(bundle, fs::last_write_time(bundle) + std::chrono::seconds(5));
    again.setProbeHelper(QUILLVAR_PLUGIN_PROBE, 20000);
    again.scan(false);
    list = again.copyPlugins();
    ASSERT_EQ(list.size(), 2u);
    const PluginInfo* gain = f.find(list, "QV Test Gain");
    EXPECT_FALSE(gain->enabled);
    ASSERT_EQ(::stat(f.metadata.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);

    // A folder taken away drops its plug-ins, from the list and the file.
    fs::remove_all(f.plugins / "sub");
    again.scan(false);
    list = again.copyPlugins();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].nameShown, "QV Test Gain");

    // An unreadable file is set aside and the scan rebuilds it.
    std::ofstream(f.metadata) << "{broken";
    PluginLibraryService third;
    third.setScanFolders({f.plugins.string()});
    third.setProbeHelper(QUILLVAR_PLUGIN_PROBE, 20000);
    third.loadMetadata(f.metadata.string());
    third.scan(false);
    EXPECT_EQ(third.copyPlugins().size(), 1u);
    EXPECT_TRUE(fs::exists(f.metadata.string() + ".unreadable"));
    std::ifstream in(f.metadata);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("QV Test Gain"), std::string::npos);
}

// The modules a scan could not take are listed with their reasons and remembered in the metadata
// file by path, size and time: the next scan does not probe them again (a crash or a hang costs
// every start its time otherwise) until the module changes or the user asks to retry them.
TEST(PluginScanTest, FailedModulesAreReportedAndNotProbedAgainUntilTheyChange) {
    ScanFixture f;
    fs::copy(fs::path(QUILLVAR_TEST_FAULTY_VST3_DIR) / "QvTestCrash.vst3", f.plugins / "QvTestCrash.vst3",
             fs::copy_options::recursive);
    const fs::path crash_binary = f.plugins / "QvTestCrash.vst3/Contents/x86_64-linux/QvTestCrash.so";
    std::ofstream(f.plugins / "NotALibrary.vst3") << "plain text, not a shared library";
    const std::string crash = fs::canonical(f.plugins / "QvTestCrash.vst3").string();
    const std::string text = fs::canonical(f.plugins / "NotALibrary.vst3").string();
    const std::string broken = fs::canonical(f.plugins / "QvTestBroken.vst3").string();
    auto reasons = [](const PluginLibraryService& library) {
        std::map<std::string, std::string> out;
        for (const PluginScanFailure& failure : library.copyFailures()) out[failure.path] = failure.reason;
        return out;
    };
    std::string crash_reason;
    {
        PluginLibraryService library;
        f.configure(library);
        library.scan(false);
        EXPECT_EQ(library.copyPlugins().size(), 2u);
        const auto failed = reasons(library);
        ASSERT_EQ(failed.size(), 3u) << ::testing::PrintToString(failed);
        crash_reason = failed.at(crash);
        // A crash, or the sanitizer's exit or abort on the plug-in's fault.
        EXPECT_EQ(crash_reason.rfind("probe ", 0), 0u) << crash_reason;
        EXPECT_FALSE(failed.at(text).empty());
        EXPECT_NE(failed.at(broken).find("no binary"), std::string::npos) << failed.at(broken);
    }
    std::ifstream in(f.metadata);
    std::ostringstream file;
    file << in.rdbuf();
    EXPECT_NE(file.str().find("\"failedPlugins\""), std::string::npos) << file.str();

    // A probe that cannot run at all would fail every module it touches, with its own reason; the
    // remembered modules keep theirs, so none of them was probed.
    PluginLibraryService again;
    f.configure(again);
    again.setProbeHelper((f.dir / "no-such-helper").string(), 1000);
    again.scan(false);
    EXPECT_EQ(reasons(again).at(crash), crash_reason);
    EXPECT_EQ(reasons(again).size(), 3u);

    // A rebuilt module is probed again: its probe cannot run here, which is not remembered.
    fs::last_write_time(crash_binary, fs::last_write_time(crash_binary) + std::chrono::seconds(5));
    again.scan(false);
    EXPECT_EQ(reasons(again).count(crash), 0u);
    EXPECT_EQ(reasons(again).count(text), 1u);
    // Asked to retry, every failed module is probed again.
    again.scan(false, true);
    EXPECT_EQ(reasons(again).count(text), 0u);
    EXPECT_EQ(reasons(again).count(broken), 1u) << "a bundle without a binary needs no probe to fail";
}

TEST(PluginScanTest, AScanWhileOneRunsIsSkipped) {
    ScanFixture f;
    PluginLibraryService library;
    f.configure(library, {QUILLVAR_TEST_FAULTY_VST3_DIR}, 1500);
    library.scan(true);
    EXPECT_TRUE(library.isScanActive());
    library.scan(true);  // skipped, logged
    library.joinScanThread();
    EXPECT_FALSE(library.isScanActive());
    EXPECT_EQ(library.copyPlugins().size(), 2u);
}

TEST(PluginProbeTest, VendorFamilyGetsBasicInfoVst2IsRejectedAndOnlyX86_64ElfCountsAs64Bit) {
    ScanFixture f;
    PluginLibraryService library;
    library.setProbeHelper((f.dir / "no-such-helper").string(), 1000);
    fs::create_directories(f.dir / "Steinberg");
    const fs::path family = f.dir / "Steinberg" / "Cubase Thing.vst3";
    std::ofstream(family) << "a text file, never loaded as a plug-in";
    const PluginInfo basic = library.loadPluginInfo(family.string());
    EXPECT_TRUE(basic.isValid);
    EXPECT_EQ(basic.vendor, "Steinberg");
    EXPECT_EQ(basic.type, "VST3");
    EXPECT_EQ(basic.name, "Cubase Thing");
    EXPECT_EQ(basic.id, -1);
    EXPECT_EQ(basic.architecture, "x86");

    for (const char* name : {"Old.DLL", "Old.so"}) {
        std::ofstream(f.dir / name) << "x";
        const PluginInfo vst2 = library.loadPluginInfo((f.dir / name).string());
        EXPECT_FALSE(vst2.isValid) << name;
        // Refused before any probe: the missing helper would have said so.
        EXPECT_EQ(vst2.failureReason.find("could not be started"), std::string::npos) << name;
    }

    std::vector<std::string> log;
    EXPECT_TRUE(IsX86_64Binary(QUILLVAR_PLUGIN_PROBE, log));
    EXPECT_TRUE(
        IsX86_64Binary((f.plugins / "QvTestGain.vst3/Contents/x86_64-linux/QvTestGain.so").string(), log));
    EXPECT_FALSE(IsX86_64Binary(family.string(), log));
    EXPECT_EQ(log.back(), "Invalid ELF header: " + family.string());
    std::string elf32 =
        "\x7F"
        "ELF";
    elf32 += std::string("\x01\x01\x01", 3) + std::string(11, '\0') + std::string("\x03\x00", 2) +
             std::string(2, '\0');
    std::ofstream(f.dir / "x86.so", std::ios::binary) << elf32;
    EXPECT_FALSE(IsX86_64Binary((f.dir / "x86.so").string(), log));
    EXPECT_FALSE(IsX86_64Binary((f.dir / "missing.so").string(), log));
}
