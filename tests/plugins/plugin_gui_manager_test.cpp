// The editor host window and the editor manager on the fake window system, with a virtual clock for
// the user-interface thread's timed calls: retries and their timing, the cascade, reuse and
// replacement of windows, resizes both ways, user closes, suspensions and the shut-down close.
#include "plugins/plugin_gui_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "fake_plugin.h"
#include "platform/editor_windows.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "virtual_ui_clock.h"

namespace {

using virtual_ui::Advance;
using virtual_ui::AdvanceTo;
using virtual_ui::g_now;

bool g_origin_known = true;
bool Origin(int& left, int& top) {
    left = 100;
    top = 50;
    return g_origin_known;
}

// A plug-in whose editor opens on the Nth Show (0: never) and that records what the window tells it.
class EditorPlugin : public FakePlugin {
public:
    using FakePlugin::FakePlugin;
    bool isEditorOpen() override { return open; }
    void Show() override {
        showTimes.push_back(g_now);
        if (opensOnShow > 0 && static_cast<int>(showTimes.size()) >= opensOnShow) open = true;
    }
    void Hide() override {
        ++hides;
        open = false;
    }
    void UpdateWindowSize(int w, int h) override { sizes.emplace_back(w, h); }
    void OnEditorIdle() override { ++idles; }
    std::wstring getName() override { return name; }

    int opensOnShow = 1;
    bool open = false;
    std::vector<int64_t> showTimes;
    int hides = 0;
    int idles = 0;
    std::vector<std::pair<int, int>> sizes;
    std::wstring name = L"Fake";
};

class EditorManager : public ::testing::Test {
protected:
    void SetUp() override {
        virtual_ui::Install();
        g_origin_known = true;
        SetPluginEditorWindowSystem(&windows);
        SetPluginEditorMainWindow(1);
        SetMainShellWindowOriginProvider(&Origin);
    }
    void TearDown() override {
        CloseAllPluginEditorWindowsForShutdown();
        // Windows of released slots are left alone by the manager; their hosts go with them.
        for (EditorWindowId id : windows.topLevels()) windows.destroy(id);
        ClearPluginEditorSuspendReasons();
        while (ArePluginEditorsSuspended()) PopPluginEditorSuspend();
        holders.clear();
        SetPluginEditorWindowSystem(nullptr);
        SetPluginEditorMainWindow(0);
        virtual_ui::Uninstall();
    }

    std::shared_ptr<EditorPlugin> load(int opens_on_show = 1) {
        holders.push_back(std::make_unique<PluginFactory>());
        auto plugin = std::make_shared<EditorPlugin>();
        plugin->opensOnShow = opens_on_show;
        holders.back()->exchangePlugin(plugin);
        return plugin;
    }
    PluginFactory* holder(size_t i = 0) { return holders[i].get(); }
    // Loads `count` plug-ins and shows their editors one after another: where each new window opened.
    std::vector<std::pair<int, int>> showEach(size_t count,
                                              std::vector<std::shared_ptr<EditorPlugin>>& plugins) {
        for (size_t i = 0; i < count; ++i) plugins.push_back(load());
        std::vector<std::pair<int, int>> places;
        for (size_t i = 0; i < count; ++i) {
            const std::vector<EditorWindowId> before = windows.topLevels();
            holder(i)->Show();
            Advance(1);
            for (EditorWindowId id : windows.topLevels()) {
                if (std::find(before.begin(), before.end(), id) == before.end())
                    places.emplace_back(windows.find(id)->x, windows.find(id)->y);
            }
        }
        return places;
    }
    EditorWindowId onlyWindow() {
        const std::vector<EditorWindowId> tops = windows.topLevels();
        return tops.size() == 1 ? tops.front() : 0;
    }
    EditorWindowId panelOf(EditorPlugin& p) {
        return reinterpret_cast<EditorWindowId>(p.getEditorParent().window);
    }

    FakeEditorWindowSystem windows;
    std::vector<std::unique_ptr<PluginFactory>> holders;
};

TEST_F(EditorManager, OpensTheEditorInAVisibleWindowOfItsOwnPlacedOffTheMainWindow) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId w = onlyWindow();
    ASSERT_NE(w, 0u);
    const FakeEditorWindowSystem::Window* rec = windows.find(w);
    EXPECT_TRUE(rec->visible);
    EXPECT_EQ(rec->title, "Fake");
    EXPECT_EQ(rec->x, 160);
    EXPECT_EQ(rec->y, 110);
    EXPECT_EQ(plugin->getEditorParent().kind, 1);
    EXPECT_TRUE(windows.isAlive(panelOf(*plugin)));
    EXPECT_TRUE(holder()->isEditorWindowOpen());
    EXPECT_TRUE(holder()->editorWindowRegistered());
    EXPECT_EQ(plugin->showTimes.size(), 1u);
}

TEST_F(EditorManager, RetriesAtGrowingDelaysAndConfirmsVisibilityAfterwards) {
    auto plugin = load(3);
    holder()->Show();
    AdvanceTo(5000);
    EXPECT_EQ(plugin->showTimes, (std::vector<int64_t>{0, 120, 520}));
    const FakeEditorWindowSystem::Window* rec = windows.find(onlyWindow());
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->visible);
    // The raises of the three confirmations (40, 220 and 720 ms after the success) come on top of
    // those of the attempts.
    EXPECT_GE(rec->raised, 3 + 3);
    EXPECT_TRUE(holder()->isEditorWindowOpen());
}

TEST_F(EditorManager, GivesUpAfterSixAttemptsAndDestroysTheWindow) {
    auto plugin = load(0);
    holder()->Show();
    AdvanceTo(20000);
    EXPECT_EQ(plugin->showTimes, (std::vector<int64_t>{0, 120, 520, 1520, 3720, 7920}));
    EXPECT_TRUE(windows.topLevels().empty());
    EXPECT_FALSE(holder()->isEditorWindowOpen());
    EXPECT_FALSE(holder()->editorWindowRegistered());
    EXPECT_EQ(plugin->getEditorParent().kind, 0);
}

TEST_F(EditorManager, TheEleventhWindowOpensWhereTheFirstDid) {
    std::vector<std::shared_ptr<EditorPlugin>> plugins;
    const std::vector<std::pair<int, int>> places = showEach(11, plugins);
    ASSERT_EQ(places.size(), 11u);
    // The cascade position is process-wide, so the run may start anywhere in the ten.
    std::vector<int> steps;
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(places[i].first - 160, places[i].second - 110);
        EXPECT_EQ((places[i].first - 160) % 24, 0);
        steps.push_back((places[i].first - 160) / 24);
    }
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(places[10], places[0]);
}

// A main window that has not said where it is still gets its editors cascaded, from the screen's
// corner, instead of each one where the window system would put them all.
TEST_F(EditorManager, EditorsCascadeFromTheScreenCornerWhileTheMainWindowHasNoPosition) {
    g_origin_known = false;
    std::vector<std::shared_ptr<EditorPlugin>> plugins;
    const std::vector<std::pair<int, int>> places = showEach(2, plugins);
    ASSERT_EQ(places.size(), 2u);
    for (const auto& [x, y] : places) {
        EXPECT_EQ(x, y);
        EXPECT_EQ((x - 60) % 24, 0) << x;
    }
    EXPECT_NE(places[0], places[1]);
}

TEST_F(EditorManager, ClosingKeepsTheWindowForTheNextOpenAndANewMainWindowReplacesIt) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId first = onlyWindow();
    holder()->Hide();
    Advance(1);
    EXPECT_FALSE(windows.find(first)->visible);
    EXPECT_FALSE(holder()->isEditorWindowOpen());
    EXPECT_EQ(plugin->getEditorParent().kind, 0);
    plugin->name = L"Renamed";
    holder()->Show();
    Advance(1);
    EXPECT_EQ(onlyWindow(), first);
    EXPECT_EQ(windows.find(first)->title, "Renamed");
    EXPECT_TRUE(holder()->isEditorWindowOpen());

    SetPluginEditorMainWindow(2);
    holder()->Show();  // already open: the stale window still goes
    Advance(1);
    EXPECT_FALSE(windows.isAlive(first));
    EXPECT_NE(onlyWindow(), 0u);
}

TEST_F(EditorManager, UserCloseHidesDetachesAndReportsClosed) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId w = onlyWindow();
    windows.userClose(w);
    EXPECT_TRUE(windows.isAlive(w));
    EXPECT_FALSE(windows.find(w)->visible);
    EXPECT_EQ(plugin->hides, 1);
    EXPECT_FALSE(holder()->isEditorWindowOpen());
    // The hidden window takes the plug-in again.
    holder()->Show();
    Advance(1);
    EXPECT_EQ(onlyWindow(), w);
    EXPECT_TRUE(holder()->isEditorWindowOpen());
}

TEST_F(EditorManager, WindowResizesReachThePluginOnceWithTheLastSize) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId w = onlyWindow();
    plugin->sizes.clear();
    windows.userResize(w, 500, 400);
    windows.userResize(w, 510, 410);
    windows.userResize(w, 520, 420);
    Advance(1);
    EXPECT_EQ(plugin->sizes, (std::vector<std::pair<int, int>>{{520, 420}}));
    int pw = 0, ph = 0;
    windows.clientSize(panelOf(*plugin), pw, ph);
    EXPECT_EQ(pw, 520);
    EXPECT_EQ(ph, 420);
}

TEST_F(EditorManager, PluginResizeRequestsSizeTheWindowUnlessWithinTwoPixels) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId w = onlyWindow();
    holder()->resizeEditor(640, 480);
    Advance(1);
    int cw = 0, ch = 0;
    windows.clientSize(w, cw, ch);
    EXPECT_EQ(cw, 640);
    EXPECT_EQ(ch, 480);
    plugin->sizes.clear();
    holder()->resizeEditor(642, 478);
    holder()->resizeEditor(0, 300);
    holder()->resizeEditor(-5, -5);
    Advance(1);
    windows.clientSize(w, cw, ch);
    EXPECT_EQ(cw, 640);
    EXPECT_EQ(ch, 480);
    EXPECT_TRUE(plugin->sizes.empty());
}

TEST_F(EditorManager, ZeroSizedWindowGetsOnePixelAndResizeWithoutPluginChangesNothing) {
    IPluginEditorHost* host = CreatePluginEditorHost("t", 0, 0);
    ASSERT_NE(host, nullptr);
    int w = -1, h = -1;
    host->getClientSize(w, h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    host->setClientSize(300, 200);
    Advance(5);
    EXPECT_EQ(host->getDeferredResizeState()->width, 0);
    host->destroy();
    EXPECT_TRUE(windows.topLevels().empty());
}

TEST_F(EditorManager, NoWindowWithoutMainWindowOrWhenThePanelFails) {
    auto plugin = load();
    SetPluginEditorMainWindow(0);
    holder()->Show();
    Advance(1);
    EXPECT_TRUE(windows.topLevels().empty());
    SetPluginEditorMainWindow(1);
    windows.failPanel = true;
    holder()->Show();
    Advance(1);
    EXPECT_TRUE(windows.topLevels().empty());
    EXPECT_FALSE(holder()->editorWindowRegistered());
}

TEST_F(EditorManager, IdleRunsEvery33MsWhilePluginAttachedVisibleOrNot) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    holder()->resizeEditor(300, 300);  // keeps the window; only the idle count matters
    plugin->idles = 0;
    Advance(330);
    EXPECT_GE(plugin->idles, 9);
    EXPECT_LE(plugin->idles, 11);
}

TEST_F(EditorManager, SuspensionsHideWindowsUntilEveryCountAndReasonIsGone) {
    auto plugin = load();
    holder()->Show();
    Advance(1000);
    const EditorWindowId w = onlyWindow();
    PushPluginEditorSuspend();
    PushPluginEditorSuspend();
    SetPluginEditorSuspendReason("app", true);
    SetPluginEditorSuspendReason("elsewhere", true);  // not an admitted reason
    EXPECT_FALSE(windows.find(w)->visible);
    // Hidden by a suspension, the editor still counts as open.
    EXPECT_TRUE(holder()->isEditorWindowOpen());
    PopPluginEditorSuspend();
    PopPluginEditorSuspend();
    PopPluginEditorSuspend();  // at 0: ignored
    EXPECT_FALSE(windows.find(w)->visible);
    ClearPluginEditorSuspendReasons();
    EXPECT_TRUE(windows.find(w)->visible);
    EXPECT_FALSE(ArePluginEditorsSuspended());
}

TEST_F(EditorManager, AWindowOpenedWhileSuspendedStaysHiddenUntilTheSuspensionEnds) {
    SetPluginEditorSuspendReason("topbar", true);
    auto plugin = load();
    holder()->Show();
    Advance(1000);
    const EditorWindowId w = onlyWindow();
    ASSERT_NE(w, 0u);
    EXPECT_FALSE(windows.find(w)->visible);
    EXPECT_TRUE(holder()->isEditorWindowOpen());
    SetPluginEditorSuspendReason("topbar", false);
    EXPECT_TRUE(windows.find(w)->visible);
}

TEST_F(EditorManager, AHiddenWindowStaysHiddenAfterASuspension) {
    auto plugin = load();
    holder()->Show();
    Advance(1000);
    const EditorWindowId w = onlyWindow();
    holder()->Hide();
    Advance(1);
    PushPluginEditorSuspend();
    PopPluginEditorSuspend();
    EXPECT_FALSE(windows.find(w)->visible);
}

TEST_F(EditorManager, RetriesPendingWhenTheWindowIsDestroyedDoNothing) {
    auto plugin = load(0);
    holder()->Show();
    Advance(1);
    holder()->destroyEditor();
    AdvanceTo(20000);
    EXPECT_EQ(plugin->showTimes.size(), 1u);
    EXPECT_TRUE(windows.topLevels().empty());
}

TEST_F(EditorManager, EmptyingTheSlotDestroysItsWindowAndShutDownClosesTheRest) {
    auto a = load();
    auto b = load();
    holder(0)->Show();
    holder(1)->Show();
    Advance(1000);
    ASSERT_EQ(windows.topLevels().size(), 2u);
    holder(0)->removePlugin();
    Advance(1);
    EXPECT_EQ(windows.topLevels().size(), 1u);
    EXPECT_EQ(a->getEditorParent().kind, 0);
    CloseAllPluginEditorWindowsForShutdown();
    EXPECT_TRUE(windows.topLevels().empty());
    EXPECT_FALSE(b->isEditorOpen());
    EXPECT_FALSE(holder(1)->isEditorWindowOpen());
}

}  // namespace

// A slot released on another thread (a holder dropped off the user-interface thread) leaves its window
// alone; the window must not reach the released plug-in afterwards, which may be gone by then.
TEST_F(EditorManager, AWindowLeftByAReleaseOnAnotherThreadNeverReachesItsFormerPlugin) {
    auto plugin = load();
    holder()->Show();
    Advance(1);
    const EditorWindowId w = onlyWindow();
    ASSERT_NE(w, 0u);
    std::thread([this] { PluginGuiManager::releaseEditorWindowState(holder()); }).join();
    EXPECT_FALSE(holder()->editorWindowRegistered());
    EXPECT_FALSE(PluginGuiManager::hasEditorWindow(holder()));
    holder()->exchangePlugin(nullptr);
    const int idles = plugin->idles;
    plugin.reset();  // the plug-in is gone; ASan reports any later call into it
    Advance(100);
    windows.userResize(w, 400, 300);
    Advance(1);
    windows.userClose(w);
    Advance(100);
    EXPECT_TRUE(windows.isAlive(w));
    EXPECT_GE(idles, 0);
}

// The release runs on another thread while the user-interface thread drives the window's idle
// timer, resizes and visibility confirmations over the same shared state (run under TSan by
// scripts/tsan.sh).
TEST_F(EditorManager, ReleaseOnAnotherThreadConcurrencyWithWindowWork) {
    for (int round = 0; round < 50; ++round) {
        auto plugin = load();
        PluginFactory* slot = holders.back().get();
        slot->Show();
        Advance(1);
        ASSERT_TRUE(slot->isEditorWindowOpen());
        const EditorWindowId w = reinterpret_cast<EditorWindowId>(plugin->getEditorParent().window);
        ASSERT_NE(w, 0u);
        // Relaxed on purpose: the window work must not synchronise with the release, so that a
        // sanitizer sees the two sides as concurrent.
        std::atomic<bool> go{false}, released{false};
        std::thread worker([&] {
            while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
            PluginGuiManager::releaseEditorWindowState(slot);
            released.store(true, std::memory_order_relaxed);
        });
        go.store(true, std::memory_order_relaxed);
        int size = 300;
        for (int spins = 0; (spins < 20 || !released.load(std::memory_order_relaxed)) && spins < 100000;
             ++spins) {
            for (EditorWindowId top : windows.topLevels()) windows.userResize(top, size, size);
            size = size == 300 ? 301 : 300;
            Advance(17);
        }
        worker.join();
        Advance(1000);
        EXPECT_FALSE(PluginGuiManager::hasEditorWindow(slot));
        // Nothing reaches the released plug-in once the release has returned.
        const int idles = plugin->idles;
        const size_t sizes = plugin->sizes.size();
        for (EditorWindowId top : windows.topLevels()) windows.userResize(top, 500, 500);
        Advance(200);
        EXPECT_EQ(plugin->idles, idles);
        EXPECT_EQ(plugin->sizes.size(), sizes);
    }
}
