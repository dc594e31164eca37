// Plug-in editors with the real program on an X display (a private Xvfb when none is set): a load
// that asks for the editor opens it and the page hears it open, the page's editor toggle closes and
// reopens it, a page overlay ("spaAppModalVisibility") neither answers nor disturbs the slot, and the
// program closes its editor windows and ends cleanly. On a JACK dummy server of the test's own, a drag
// in the editor of a plug-in whose editor, controller and processor talk only through the host's
// messages changes the sound and is one undo step; after another program destroyed the editor's window,
// the next open shows a working editor again. An editor window whose X client is killed (as xkill does)
// closes as the user's close would, and the program goes on and opens the next editor.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/virtual_display.h"
#include "web_bridge/program_page_steps.h"
#include "web_bridge/test_plugin_home.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using namespace program_page;

std::function<bool(const json&)> WindowState(bool open, const std::string& track = "master") {
    return [open, track](const json& m) {
        return m.value("type", "") == "pluginWindowState" && m.value("trackId", "") == track &&
               m.value("slot", -1) == 0 && m.value("open", !open) == open;
    };
}

// The test's own connection to the display, acting as the user of an editor and as another program.
class DisplayUser {
public:
    DisplayUser() : display_(XOpenDisplay(nullptr)) {}
    ~DisplayUser() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    // The first window named `name` that is shown, waiting up to ten seconds for it; 0 when none.
    Window WaitForShown(const std::string& name, Window other_than = 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            XSync(display_, False);
            const Window w = Find(DefaultRootWindow(display_), name, other_than);
            XWindowAttributes a{};
            if (w != 0 && XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable) return w;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    Window ParentOf(Window w) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, w, &root, &parent, &children, &count) == 0) return 0;
        if (children != nullptr) XFree(children);
        return parent;
    }
    // A drag with the first button through the x positions given, sent to the window's owner.
    void Drag(Window w, const std::vector<int>& xs) {
        for (size_t i = 0; i < xs.size(); ++i) {
            XEvent e{};
            const bool last = i + 1 == xs.size();
            e.type = i == 0 ? ButtonPress : last ? ButtonRelease : MotionNotify;
            e.xany.display = display_;
            e.xany.window = w;
            if (e.type == MotionNotify) {
                e.xmotion.x = xs[i];
                e.xmotion.y = 10;
                e.xmotion.state = Button1Mask;
                e.xmotion.same_screen = True;
            } else {
                e.xbutton.x = xs[i];
                e.xbutton.y = 10;
                e.xbutton.button = Button1;
                e.xbutton.same_screen = True;
            }
            XSendEvent(display_, w, False, NoEventMask, &e);
        }
        XFlush(display_);
    }
    void Destroy(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
    }
    // What xkill does: the server ends the client that made the window.
    void KillClientOf(Window w) {
        XKillClient(display_, w);
        XSync(display_, False);
    }

private:
    Window Find(Window from, const std::string& name, Window other_than) {
        char* text = nullptr;
        if (from != other_than && XFetchName(display_, from, &text) != 0 && text != nullptr) {
            const bool match = name == text;
            XFree(text);
            if (match) return from;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, from, &root, &parent, &children, &count) == 0) return 0;
        Window found = 0;
        for (unsigned i = 0; i < count && found == 0; ++i) found = Find(children[i], name, other_than);
        if (children != nullptr) XFree(children);
        return found;
    }

    Display* display_;
};

// How many entries of the history's undo side are editor edits.
size_t EditEntries(const json& state) {
    size_t n = 0;
    for (const json& e : state.value("undoEntries", json::array()))
        if (e.value("text", "") == "Edit Plugin Parameter") n += e.value("steps", 0);
    return n;
}

}  // namespace

TEST(PluginEditorEndToEnd, EditorsOpenCloseAndFollowThePage) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no DISPLAY and no Xvfb to start one";
    TempAppData app_data;
    const fs::path home = TestPluginHome(app_data.base());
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

TEST(PluginEditorEndToEnd, KillingAnEditorWindowsClientClosesTheEditorAndTheProgramGoesOn) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no DISPLAY and no Xvfb to start one";
    PrivateJackServer server("quillvar-xkill-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    const fs::path home = TestPluginHome(app_data.base());
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.string(),
                               "DISPLAY=" + display.name()});
    PageClient page;
    std::string why;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    DisplayUser user;
    ASSERT_TRUE(user.open());

    const json load = Ask(page, {{"type", "trackLoadPlugin"},
                                 {"trackId", "master"},
                                 {"slot", 0},
                                 {"path", (home / ".vst3" / "QvTestGain.vst3").string()},
                                 {"openWindowWhenReady", true}});
    ASSERT_EQ(load.value("ok", false), true) << load;
    ASSERT_TRUE(WaitUntil(page, WindowState(true)).is_object()) << page.Seen();
    const Window killed = user.WaitForShown("QV Test Gain");
    ASSERT_NE(killed, 0u) << "the editor window never showed";

    user.KillClientOf(killed);
    ASSERT_TRUE(WaitUntil(page, WindowState(false)).is_object()) << page.Seen();

    // The plug-in stayed in its slot, and its editor opens again in a window of a new connection.
    const json toggle = Ask(page, {{"type", "trackTogglePluginWindow"}, {"trackId", "master"}, {"slot", 0}});
    ASSERT_EQ(toggle.value("ok", false), true) << toggle;
    EXPECT_TRUE(WaitUntil(page, WindowState(true)).is_object()) << page.Seen();
    // The killed window is gone with its client (the kill's sync saw to it); a new client may be given
    // the same window id, so any shown window of the name is the new one.
    EXPECT_NE(user.WaitForShown("QV Test Gain"), 0u) << "no editor window after the kill";

    page.Send({{"type", "windowClose"}, {"requestId", "c1"}});
    const json prompt =
        WaitUntil(page, [](const json& m) { return m.value("type", "") == "unsavedClosePrompt"; });
    ASSERT_TRUE(prompt.is_object()) << page.Seen();
    page.Send(
        {{"type", "unsavedClosePromptResponse"}, {"requestId", prompt["requestId"]}, {"action", "discard"}});
    EXPECT_EQ(program.Wait(), 0);
}

TEST(PluginEditorEndToEnd, EditsInAnEditorThatTalksThroughMessagesChangeTheSoundAndAreOneUndoStepEach) {
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "no DISPLAY and no Xvfb to start one";
    PrivateJackServer server("quillvar-messages-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    constexpr int kRate = 44100;
    JackCapture capture(static_cast<size_t>(kRate) * 90, "quillvar-messages-capture");
    std::string why;
    ASSERT_TRUE(capture.Open(server.name(), why)) << why;
    TempAppData app_data;
    const fs::path home = app_data.base() / "home";
    fs::create_directories(home);
    fs::create_directory_symlink(QUILLVAR_TEST_MESSAGES_VST3_DIR, home / ".vst3");
    TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name(), "HOME=" + home.string(),
                               "DISPLAY=" + display.name()});
    PageClient page;
    ASSERT_TRUE(StartPageSession(program, page, why)) << why;
    ASSERT_TRUE(capture.Connect(program.pid(), why)) << why;
    DisplayUser user;
    ASSERT_TRUE(user.open());

    ASSERT_TRUE(DropAudioClip(page, "t1", "sc1", ConstantWav(8 * kRate, 6000), why).is_object()) << why;
    const json load = Ask(page, {{"type", "trackLoadPlugin"},
                                 {"trackId", "t1"},
                                 {"slot", 0},
                                 {"path", (home / ".vst3" / "QvTestMessages.vst3").string()},
                                 {"openWindowWhenReady", true}});
    ASSERT_EQ(load.value("ok", false), true) << load;
    ASSERT_TRUE(WaitUntil(page, WindowState(true, "t1")).is_object()) << page.Seen();
    Ask(page, {{"type", "fireCell"}, {"trackId", "t1"}, {"sceneId", "sc1"}});
    Ask(page, {{"type", "transportPlay"}});
    PlayOn(page, 1.5);
    auto steady = [&](double seconds) {
        const size_t from = capture.Frames();
        PlayOn(page, seconds);
        return SteadyValue(capture.Slice(from, capture.Frames()));
    };
    // The plug-in's gain starts at 0.5 (value 0.25).
    const float at_start = steady(1.0);
    ASSERT_GT(std::fabs(at_start), 0.01f) << "the track plays its constant on the master output";

    // A drag across the editor (400 pixels wide) to x 300: value 0.75, gain 1.5.
    const Window editor = user.WaitForShown("QvTestMessagesEditor");
    ASSERT_NE(editor, 0u) << "the editor never showed";
    user.Drag(editor, {60, 200, 260, 300});
    json state = WaitUntil(page, [](const json& m) {
        return IsType(m, "sessionHistoryState") && m.value("undoText", "") == "Undo Edit Plugin Parameter";
    });
    ASSERT_TRUE(state.is_object()) << "the editor's drag never became a history step: " << page.Seen();
    ASSERT_GE(state["undoEntries"].size(), 2u) << state;
    EXPECT_EQ(state["undoEntries"][0], (json{{"steps", 1}, {"text", "Edit Plugin Parameter"}})) << state;
    EXPECT_EQ(state["undoEntries"][1].value("text", ""), "Load Plugin") << state;
    PlayOn(page, 0.5);
    const float edited = steady(1.0);
    EXPECT_NEAR(edited, 3.0f * at_start, 1e-4f) << "the drag did not reach the sound";

    // One undo takes the whole drag back, in the sound too, and leaves the load.
    Ask(page, {{"type", "sessionUndo"}});
    state = WaitUntil(page, [](const json& m) {
        return IsType(m, "sessionHistoryState") && m.value("undoText", "") == "Undo Load Plugin";
    });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(EditEntries(state), 0u) << state;
    PlayOn(page, 0.5);
    EXPECT_NEAR(steady(1.0), at_start, 1e-4f) << "the undo did not reach the sound";

    // Another program destroys the editor's window: the page hears it close, and the next open shows
    // a fresh, working editor.
    const Window top = user.ParentOf(user.ParentOf(editor));
    ASSERT_NE(top, 0u);
    user.Destroy(top);
    ASSERT_TRUE(WaitUntil(page, WindowState(false, "t1")).is_object()) << page.Seen();
    const json toggle = Ask(page, {{"type", "trackTogglePluginWindow"}, {"trackId", "t1"}, {"slot", 0}});
    ASSERT_EQ(toggle.value("ok", false), true) << toggle;
    ASSERT_TRUE(WaitUntil(page, WindowState(true, "t1")).is_object()) << page.Seen();
    const Window reopened = user.WaitForShown("QvTestMessagesEditor");
    ASSERT_NE(reopened, 0u) << "the editor's window is empty after it was opened again";
    user.Drag(reopened, {100, 200});
    state = WaitUntil(page, [](const json& m) {
        return IsType(m, "sessionHistoryState") && m.value("undoText", "") == "Undo Edit Plugin Parameter";
    });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(EditEntries(state), 1u) << state;
    PlayOn(page, 0.5);
    EXPECT_NEAR(steady(1.0), 2.0f * at_start, 1e-4f) << "the reopened editor's drag did not reach the sound";

    page.Send({{"type", "windowClose"}, {"requestId", "c1"}});
    const json prompt =
        WaitUntil(page, [](const json& m) { return m.value("type", "") == "unsavedClosePrompt"; });
    ASSERT_TRUE(prompt.is_object()) << page.Seen();
    page.Send(
        {{"type", "unsavedClosePromptResponse"}, {"requestId", prompt["requestId"]}, {"action", "discard"}});
    EXPECT_EQ(program.Wait(), 0);
}
