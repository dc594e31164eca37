// The chain rule's sentences, the display names of plug-in paths and the plug-in folder rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugins/plugin_folders.h"
#include "plugins/plugin_placement.h"

// Tables of inputs are run through the placement and naming functions, with the input printed when
// a row fails. The folder test instead builds a small home directory on disk, points HOME at it,
// and checks both the path test and the bundle search against it.
TEST(PluginPlacement, ReasonCodesBecomeTheirSentences) {
    // Codes match exactly: the last row differs from the first only by a trailing space and falls
    // back to the general sentence, as the empty code does.
    const std::pair<std::string, std::string> cases[] = {
        {"VSTi on master", "Plugin not loaded: the master bus only accepts audio effects, not VST instruments."},
        {"VSTi on non-MIDI track", "Plugin not loaded: VST instruments can only be loaded on MIDI tracks."},
        {"second VSTi on MIDI track",
         "Plugin not loaded: this MIDI track already has a VSTi. Only one VSTi is allowed per MIDI track."},
        {"audio FX before VSTi on MIDI track",
         "Plugin not loaded: audio FX cannot be placed before the VSTi on a MIDI track. Move the FX after the VSTi."},
        {"audio FX on MIDI track without preceding VSTi",
         "Plugin not loaded: on a MIDI track, audio FX can only be inserted after a VSTi. Load a VSTi first, then add "
         "FX in later slots."},
        {"", "Plugin not loaded: incompatible plugin type for this slot."},
        {"VSTi on master ", "Plugin not loaded: incompatible plugin type for this slot."},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(CheckPluginSlotPlacement(code), text) << code;
}

TEST(PluginPlacement, DisplayNamesAreFileStems) {
    // The colon ends the name in "native:eq", while ".." counts as a whole name with no extension
    // to strip.
    const std::pair<std::string, std::string> cases[] = {
        {"", "Plugin not found"},
        {"/p/Reverb Pro.vst3", "Reverb Pro"},
        {"/p/Synth.dll", "Synth"},
        {"native:eq", "native"},
        {"/p/..", ".."},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(PluginSlotDisplayName(path), name) << path;
}

TEST(PluginFolders, OnlyBundlesReallyInsideTheFoldersPass) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's directories.
    const fs::path home = fs::temp_directory_path() / ("qv_plugin_home_" + std::to_string(::getpid()));
    fs::create_directories(home / ".vst3" / "Sub" / "Fx.vst3");
    // This bundle really exists, so its rejection can only come from where it lies.
    fs::create_directories(home / "elsewhere" / "Out.vst3");
    const char* old = std::getenv("HOME");
    // Copied because the setenv below may invalidate the text getenv points to.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    const std::string vst3 = (home / ".vst3").string();
    struct Case {
        std::string path;
        bool inside;
    };
    // The "/../elsewhere" row begins with the folder's own path but resolves outside it, so a
    // plain prefix comparison would wrongly accept it. "/Sub" exists inside the folder but is no
    // bundle.
    const Case cases[] = {
        {vst3 + "/Sub/Fx.vst3", true},
        {vst3 + "/Sub/Missing.vst3", false},
        {vst3 + "/../elsewhere/Out.vst3", false},
        {(home / "elsewhere" / "Out.vst3").string(), false},
        {vst3 + "/Sub", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsVst3ModuleInPluginFolders(c.path), c.inside) << c.path;
    const std::vector<std::string> found = FindVst3Bundles();
    // Looks for one path rather than comparing the whole list, so other bundles found do not fail
    // the test.
    EXPECT_NE(std::find(found.begin(), found.end(), vst3 + "/Sub/Fx.vst3"), found.end());
    if (old != nullptr) ::setenv("HOME", saved.c_str(), 1);
    fs::remove_all(home);
}
