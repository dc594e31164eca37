// The pure pieces of start-up and the main window: the start-up project by "initSongMode", the
// progress line, the main window's placement, and the shut-down watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_text.h"
#include "app/main_shell_window.h"
#include "app/my_app.h"
#include "app/shutdown_watchdog.h"
#include "app/splash.h"
#include "app/startup_steps.h"
#include "foundation/preferences_snapshot.h"
#include "persistence/settings/song_settings_file.h"
#include "persistence/temp_app_data.h"

namespace {

// The status text, detail, counts and path are compared as one choice. A count of -1 goes with the
// choices that set no size of their own, so it must stay distinct from 0, which mode 0 uses for a
// project without tracks.
TEST(StartupProject, InitSongModeChoosesTheProject) {
    struct Case {
        int32_t mode;
        const char* path;
        int32_t total_tracks, total_scenes;
        StartupProjectChoice expected;
    };
    // Mode 0 ignores the stored 3 tracks but keeps the scenes, raised to at least one: 0 becomes 1
    // and 6 stays 6. Mode 1 depends on the path: empty means the default project, otherwise the
    // file is loaded and its bare name is the detail. Mode 9 stands for an unknown value, which
    // still gets a usable choice.
    const Case cases[] = {
        {0, "", 3, 0, {"Creating empty startup project...", "", 0, 1, ""}},
        {0, "", 3, 6, {"Creating empty startup project...", "", 0, 6, ""}},
        {1, "", 3, 6, {"Creating default startup project...", "", -1, -1, ""}},
        {1,
         "/home/me/Sets/Live.qvp",
         3,
         6,
         {"Loading startup project...", "Live.qvp", -1, -1, "/home/me/Sets/Live.qvp"}},
        {2, "", 3, 6, {"Creating custom startup project...", "", 3, 6, ""}},
        {9, "", 3, 6, {"Creating startup project...", "", -1, -1, ""}},
    };
    for (const Case& c : cases) {
        SongSettings s;
        s.initSongMode = c.mode;
        s.default_song_path = c.path;
        s.totalTracks = c.total_tracks;
        s.totalScenes = c.total_scenes;
        const StartupProjectChoice got = ChooseStartupProject(s);
        EXPECT_EQ(got.status, c.expected.status) << c.mode;
        EXPECT_EQ(got.detail, c.expected.detail) << c.mode;
        EXPECT_EQ(got.tracks, c.expected.tracks) << c.mode;
        EXPECT_EQ(got.scenes, c.expected.scenes) << c.mode;
        EXPECT_EQ(got.path, c.expected.path) << c.mode;
    }
}

TEST(StartupProgressLine, ShowsCountsAndProportion) {
    struct Case {
        int scanned, total;
        bool indeterminate;
        const char* line;
        int percent;
    };
    // A total of 0 leaves the slash out, and a count of 0 with it drops the brackets too. 100 of
    // 250 gives 40 percent, while 300 of 250 would be 120 and is held at 100. The indeterminate
    // flag wins over a known total: 5 of 10 still reads -1.
    const Case cases[] = {
        {100, 250, false, "Scanning (100/250)", 40},
        {7, 0, true, "Scanning (7)", -1},
        {0, 0, true, "Scanning", -1},
        {300, 250, false, "Scanning (300/250)", 100},
        {5, 10, true, "Scanning (5/10)", -1},
    };
    for (const Case& c : cases) {
        SplashState s;
        s.statusText = "Scanning";
        s.scannedCount = c.scanned;
        s.totalCount = c.total;
        s.indeterminate = c.indeterminate;
        EXPECT_EQ(BuildSplashStatusLine(s), c.line);
        EXPECT_EQ(SplashProgressPercent(s), c.percent) << c.line;
    }
    EXPECT_EQ(SplashDetailForDisplay("/usr/lib/vst3/Reverb.vst3/Contents/x86_64-linux/Reverb.so"),
              "Reverb.so");
    EXPECT_EQ(SplashDetailForDisplay("plain"), "plain");
}

TEST(MainShellPlacementTest, StoredPlacementIsClampedAndBecomesBrowserArguments) {
    SongSettings s;
    EXPECT_EQ(BrowserWindowArguments(PlacementFromPreferences(s)),
              (std::vector<std::string>{"--window-size=1890,1050"}));
    // Both sizes lie outside the limits, one on each side: 500 is raised to 800 and 20000 is cut
    // to 10000.
    s.mainFrameWidth = 500;
    s.mainFrameHeight = 20000;
    s.mainFramePosX = 30;
    s.mainFramePosY = 40;
    s.mainFrameMaximized = true;
    EXPECT_EQ(BrowserWindowArguments(PlacementFromPreferences(s)),
              (std::vector<std::string>{"--window-size=800,10000", "--window-position=30,40",
                                        "--start-maximized"}));
    // The stored x is still 30, yet it reads back as -1: the position counts as a pair, so one
    // unset coordinate discards both.
    s.mainFramePosY = -1;
    EXPECT_EQ(PlacementFromPreferences(s).x, -1);
}

TEST(MainShellPlacementTest, ClosingStoresOnlyAChangedPlacement) {
    TempAppData app_data;
    PublishPreferencesSnapshot(SongSettings{});
    EXPECT_FALSE(SaveMainShellWindowPlacement());  // no window
    ASSERT_TRUE(EnsureMainShellFrameForStartup("Quillvar"));
    EXPECT_FALSE(EnsureMainShellFrameForStartup("Quillvar"));
    EXPECT_FALSE(SaveMainShellWindowPlacement());  // nothing reported
    // This equals what default settings produce, so a report alone is not enough to write the
    // file.
    NoteMainShellWindowPlacement({-1, -1, 1890, 1050, false});
    EXPECT_FALSE(SaveMainShellWindowPlacement());
    EXPECT_FALSE(std::filesystem::exists(app_data.preferences()));
    // The width of 400 is raised to 800 before it is stored, while 700 is within the limits and
    // stays.
    NoteMainShellWindowPlacement({12, 34, 400, 700, true});
    EXPECT_TRUE(SaveMainShellWindowPlacement());
    const SongSettings stored = GetPreferencesSnapshot();
    EXPECT_EQ(stored.mainFramePosX, 12);
    EXPECT_EQ(stored.mainFrameWidth, 800);
    EXPECT_EQ(stored.mainFrameHeight, 700);
    EXPECT_TRUE(stored.mainFrameMaximized);
    // The snapshot and the file must agree, or the next start would place the window differently
    // from this session.
    EXPECT_TRUE(LoadSettingsPreferences(kPreferencesFileName).settings == stored);
    // The window state and the snapshot outlive this test, so both are put back for the tests that
    // follow.
    DestroyMainShellWindowState();
    PublishPreferencesSnapshot(SongSettings{});
}

TEST(ShutdownWatchdogTest, ActsOnlyWhenTheTeardownStalls) {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    {
        ShutdownWatchdog stalled(std::chrono::milliseconds(1), [&] {
            std::lock_guard<std::mutex> lock(m);
            fired = true;
            cv.notify_all();
        });
        // The predicate is checked under the lock before waiting, so a callback that has already
        // run is not missed.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return fired; });
    }
    EXPECT_TRUE(fired);

    std::atomic<bool> late{false};
    {
        // With an hour's limit, the test can end promptly only if neither finishing nor destroying
        // the watchdog waits for the deadline.
        ShutdownWatchdog finished(std::chrono::hours(1), [&] { late = true; });
        finished.Finish();
    }
    EXPECT_FALSE(late.load());
    EXPECT_NE(kExitWatchdog, kExitClean);
}

}  // namespace
