// Plug-in editors with the real program on an X display (a private Xvfb when none is set): a load
// that asks for the editor opens it and the page hears it open, the page's editor toggle closes and
// reopens it, a page overlay ("spaAppModalVisibility") neither answers nor disturbs the slot, and the
// program closes its editor windows and ends cleanly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/virtual_display.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

std::function<bool(const json&)> WindowState(bool open) {
    return [open](const json& m) {
        return m.value("type", "") == "pluginWindowState" && m.value("trackId", "") == "master" &&
               m.value("slot", -1) == 0 && m.value("open", !open) == open;
    };
}

}  // namespace

TEST(PluginEditorEndToEnd, EditorsOpenCloseAndFollowThePage) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no DISPLAY and no Xvfb to start one";
    TempAppData app_data;
    const fs::path home = app_data.base() / "home";
    fs::create_directories(home);
    fs::create_directory_symlink(QUILLVAR_TEST_VST3_DIR, home / ".vst3");
    Program program(app_data, {"HOME=" + home.string(), "DISPLAY=" + display.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(ConnectToProgram(program, page, why)) << why;
    page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
    ASSERT_TRUE(
        WaitUntil(page, [](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
        << page.Seen();

    const std::string gain = (home / ".vst3" / "QvTestGain.vst3").string();
    json ack = Ask(page, {{"type", "trackLoadPlugin"},
                          {"trackId", "master"},
                          {"slot", 0},
                          {"path", gain},
                          {"openWindowWhenReady", true}});
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump();
    EXPECT_TRUE(WaitUntil(page, WindowState(true)).is_object()) << page.Seen();

    // An overlay of the page hides editor windows; it is not answered and the editor stays open.
    page.Send({{"type", "spaAppModalVisibility"}, {"visible", true}, {"source", "app"}});
    page.Send({{"type", "spaAppModalVisibility"}, {"visible", false}, {"source", "app"}});

    ack = Ask(page, {{"type", "trackTogglePluginWindow"}, {"trackId", "master"}, {"slot", 0}});
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump();
    EXPECT_TRUE(WaitUntil(page, WindowState(false)).is_object()) << page.Seen();
    ack = Ask(page, {{"type", "trackTogglePluginWindow"}, {"trackId", "master"}, {"slot", 0}});
    ASSERT_EQ(ack.value("ok", false), true) << ack.dump();
    EXPECT_TRUE(WaitUntil(page, WindowState(true)).is_object()) << page.Seen();
    EXPECT_EQ(page.Seen().find("\"op\":\"spaAppModalVisibility\""), std::string::npos) << page.Seen();

    // Closing with the editor open (the load left unsaved changes: they are discarded): its window
    // goes with the program, which ends cleanly.
    page.Send({{"type", "windowClose"}, {"requestId", "c1"}});
    const json prompt =
        WaitUntil(page, [](const json& m) { return m.value("type", "") == "unsavedClosePrompt"; });
    ASSERT_TRUE(prompt.is_object()) << page.Seen();
    page.Send(
        {{"type", "unsavedClosePromptResponse"}, {"requestId", prompt["requestId"]}, {"action", "discard"}});
    EXPECT_EQ(program.Wait(), 0);
}
