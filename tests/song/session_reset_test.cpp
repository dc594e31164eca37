// Session reset and project entry: a fresh session from the preferences, the custom track layouts,
// the return tracks, the bounds on counts, and project entry through preflight and load with the
// core thread, the scene-state suspension and the project path left right on every way out.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "audio/session_engine_impl.h"
#include "foundation/audio_config.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// Runs Song::new_project against fakes of the three services it works with: audio, core engine and
// project loader. The fakes append to one shared log, so a test can check the order of calls
// across services by their position in it. The fixture registers the fakes before each test and
// withdraws them afterwards. A test sets preferences or loader fields, calls new_project, then
// compares the session's state with the log.
class NoDeviceConfig : public IAudioConfig {
public:
    double getSampleRate() const override { return 44100.0; }
    int getFramesPerBuffer() const override { return 0; }  // buffer builds stay deferred
    int getNumInputChannels() const override { return 2; }
    int getNumOutputChannels() const override { return 2; }
    bool hasSelectedDevice() const override { return true; }
    const float* const* getInputBuffer() const override { return nullptr; }
    float* const* getOutputBuffer() const override { return nullptr; }
    std::string getSelectedHostApiName() override { return {}; }
    std::string getSelectedInputName() override { return {}; }
    std::string getSelectedOutputName() override { return {}; }
};

// Models the stream as three flags, so "running" is derived from open and paused rather than
// stored. Only pause, resume and start are logged; markEngineNotReady and stopAndCloseStream
// change flags silently, so log positions say nothing about them.
struct FakeAudio : INewProjectAudio {
    IAudioConfig* config() override { return &cfg; }
    bool isStreamOpen() override { return open; }
    bool isStreamRunning() override { return open && !paused; }
    bool isEngineReady() override { return ready; }
    void pauseEngine() override {
        paused = true;
        log.push_back("pause");
    }
    void markEngineNotReady() override { ready = false; }
    void resumeEngine() override {
        paused = false;
        ready = true;
        log.push_back("resume");
    }
    void stopAndCloseStream() override { open = false; }
    // Leaves the fake as after a first start, whatever state it was in, and logs a word different
    // from "resume" so tests can tell a full start from a resumed engine.
    int startAudio() override {
        open = true;
        paused = false;
        ready = true;
        log.push_back("start");
        return 0;
    }
    void setSong(Song*) override {}
    void setHasSelectedDevice(bool) override {}
    void raiseTrackChange() override {}
    NoDeviceConfig cfg;
    bool open = true;
    bool paused = false;
    bool ready = true;
    std::vector<std::string>& log;
    explicit FakeAudio(std::vector<std::string>& l) : log(l) {}
};

// Keeps the core thread's state in one flag that a test may preset. Stopping and resuming flip it,
// so checking running at the end shows whether the thread was brought back.
struct FakeEngine : INewProjectEngine {
    explicit FakeEngine(std::vector<std::string>& l) : log(l) {}
    bool isRunning() const override { return running; }
    void stop() override {
        running = false;
        log.push_back("core.stop");
    }
    void resumePreservingDeferredState() override {
        running = true;
        log.push_back("core.resume");
    }
    // Turns the flag into two distinct log words, which lets a test see which kind of gate was
    // armed.
    void armDeferredAudioGate(bool startup) override {
        log.push_back(startup ? "gate.startup" : "gate.project");
    }
    bool running = true;
    std::vector<std::string>& log;
};

struct FakeLoader : IProjectLoader {
    explicit FakeLoader(std::vector<std::string>& l) : log(l) {}
    // An empty preflight_error means the file is accepted; any other text is both the rejection
    // and the reported reason.
    bool preflight(const std::string& path, std::string& error) override {
        log.push_back("preflight " + path);
        error = preflight_error;
        return preflight_error.empty();
    }
    // Fills the song before it reports failure, so a false return or a throw leaves tracks, rows
    // and a path behind that new_project has to clear away.
    bool load(Song& song, const std::string& path) override {
        log.push_back("load " + path);
        // Sampled inside the call because the counter is expected to be back at zero once
        // new_project returns.
        suspension_during_load = song.scene_state_publish_suspension.load();
        song.project_file_path = path;  // a loader that fails halfway may already have set it
        song.set_num_scenes(scenes);
        for (int i = 0; i < regular; ++i) song.add_track(i, 0, 0, false);
        for (int i = 0; i < returns; ++i) {
            // Ids from 2000 differ from the 1000 range expected after entry, so the test only
            // passes if the return tracks are renumbered.
            Track* t = song.add_track(2000 + i, 0, 0, false);
            t->set_content_type(kTrackReturnFx);
        }
        if (throws) throw std::runtime_error("broken file");
        return succeeds;
    }
    std::string preflight_error;
    int regular = 2;
    int returns = 0;
    int scenes = 3;
    bool succeeds = true;
    bool throws = false;
    // Starts at -1, a value that means load never ran, as opposed to 0, which means it ran without
    // a suspension.
    int suspension_during_load = -1;
    std::vector<std::string>& log;
};

class SessionReset : public ::testing::Test {
protected:
    void SetUp() override {
        CreateUiBusQueues();
        SetNewProjectServices({&engine, &loader, &audio});
    }
    // Services and preferences are set through free functions and outlive the fixture, so both are
    // put back here. Otherwise the next test would inherit these settings, and the registered
    // pointers would refer to destroyed fakes.
    void TearDown() override {
        SetNewProjectServices({});
        PublishPreferencesSnapshot(SongSettings{});
        DestroyUiBusQueues();
    }
    // Starts from default settings with a small 2 by 2 session, so a test states only what it
    // changes. Each call publishes a complete snapshot, and nothing carries over from an earlier
    // call.
    void Prefs(const std::function<void(SongSettings&)>& edit) {
        SongSettings s;
        s.totalTracks = 2;
        s.totalScenes = 2;
        edit(s);
        PublishPreferencesSnapshot(s);
    }
    // Lists the regular tracks in order as 0, 1 or 2, the codes customTrackTypes uses. Return
    // tracks are skipped, and record monitors are reported as 2 whatever content type they store.
    std::vector<int32_t> Types() const {
        std::vector<int32_t> out;
        for (const Track* t : song.tracks)
            if (!t->is_return_track()) out.push_back(t->is_record_monitor() ? 2 : t->content_type.load());
        return out;
    }

    // Must stay ahead of the fakes: they hold references to it, and members are constructed in
    // declaration order.
    std::vector<std::string> log;
    FakeAudio audio{log};
    FakeEngine engine{log};
    FakeLoader loader{log};
    Song song{ProcessSessionEngine()};
};

TEST_F(SessionReset, FreshSessionFromThePreferences) {
    Prefs([](SongSettings& s) {
        s.totalTracks = 8;
        s.totalScenes = 12;
        s.quantize_modes = {1, 2};
    });
    // Negative counts take the values from the preferences, and the empty path asks for a fresh
    // session, so the loader is not consulted.
    ASSERT_TRUE(song.new_project(-1, -1, ""));

    // 8 regular tracks from the preferences plus 4 return tracks.
    ASSERT_EQ(song.tracks.size(), 12u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(song.tracks[i]->id, i);
        EXPECT_EQ(song.tracks[i]->content_type.load(), kTrackAudio);
        // Only track 1 has the second entry, 2. Tracks 2 to 7 lie past the end of the two-entry
        // list and are expected to get 1.
        EXPECT_EQ(song.tracks[i]->quantize_mode, i == 1 ? 2 : 1);
    }
    for (int r = 0; r < 4; ++r) {
        const Track* t = song.tracks[8 + r];
        EXPECT_EQ(t->id, 1000 + r);
        EXPECT_TRUE(t->is_return_track());
        EXPECT_EQ(t->get_name(), "Return FX" + std::to_string(r + 1));
    }
    EXPECT_EQ(song.TotalScenes, 12);
    ASSERT_EQ(song.SceneNames.size(), 12u);
    EXPECT_EQ(song.SceneNames.front(), "Scene 1");
    EXPECT_EQ(song.SceneNames.back(), "Scene 12");
    EXPECT_EQ(song.currentScene, 0);
    EXPECT_EQ(song.scene_state_publish_suspension.load(), 0);
    EXPECT_FALSE(song.has_unsaved_changes());
    // The engine was paused before the session was emptied and the core thread came back last.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.front(), "core.stop");
    EXPECT_EQ(log[1], "pause");
    EXPECT_EQ(log.back(), "core.resume");
    EXPECT_TRUE(engine.running);
}

TEST_F(SessionReset, CustomTrackLayouts) {
    struct Case {
        std::vector<int32_t> list;
        int32_t audio, midi, rm;
        std::vector<int32_t> expected;
    };
    const std::vector<Case> cases = {
        {{0, 1, 5, -3}, 0, 0, 0, {0, 1, 2, 0}},
        {{}, 2, 1, 1, {0, 0, 1, 2}},
        {{}, 0, 0, 0, {0, 0}},  // no counts: the track count, all audio
    };
    for (const Case& c : cases) {
        // The same song is reused, so each case also checks that the previous layout is gone.
        Prefs([&](SongSettings& s) {
            s.initSongMode = 2;
            s.customTrackTypes = c.list;
            s.customAudioTrackCount = c.audio;
            s.customMidiTrackCount = c.midi;
            s.customRmTrackCount = c.rm;
        });
        ASSERT_TRUE(song.new_project(-1, -1, ""));
        EXPECT_EQ(Types(), c.expected);
    }
}

TEST_F(SessionReset, TrackAndRowCountsAreBounded) {
    Prefs([](SongSettings& s) {
        s.initSongMode = 2;
        // 70 explicit entries exceed the limit of 64 regular tracks.
        s.customTrackTypes.assign(70, 0);
    });
    ASSERT_TRUE(song.new_project(-1, 1, ""));
    EXPECT_EQ(Types().size(), 64u);

    Prefs([](SongSettings& s) {
        s.initSongMode = 2;
        // The two counts add up to 2147583647, more than a 32-bit signed integer holds, so the
        // limit has to apply without a plain int32 sum.
        s.customAudioTrackCount = 100000;
        s.customMidiTrackCount = 2147483647;
    });
    ASSERT_TRUE(song.new_project(-1, 1, ""));
    EXPECT_EQ(Types().size(), 64u);

    Prefs([](SongSettings&) {});
    ASSERT_TRUE(song.new_project(100000, 1, ""));
    EXPECT_EQ(Types().size(), 64u);
    // With 64 regular tracks their ids end at 63, far below 1000, and the last of the four return
    // tracks has id 1003.
    EXPECT_EQ(song.tracks.back()->id, 1003);  // regular ids stay below the return tracks

    // 1 << 30 rows would mean over a billion cells per track; the bound must hold for the stored
    // count and for the cells actually created.
    ASSERT_TRUE(song.new_project(0, 1 << 30, ""));
    EXPECT_EQ(song.TotalScenes, kMaxSessionScenes);
    EXPECT_EQ(song.tracks.front()->scenes.size(), static_cast<size_t>(kMaxSessionScenes));
}

TEST_F(SessionReset, PreflightRejectionLeavesTheSessionUntouched) {
    ASSERT_TRUE(song.new_project(3, 2, ""));
    song.project_file_path = "/music/current.qvp";
    Track* first = song.tracks.front();
    // Drops the entries of the setup call, so the log below holds only what the rejected entry
    // did.
    log.clear();
    loader.preflight_error = "rootNotObject";

    EXPECT_FALSE(song.new_project(-1, -1, "/music/bad.qvp"));
    EXPECT_EQ(song.last_project_load_error, "rootNotObject");
    // A single entry proves that neither the core thread nor the audio engine was touched before
    // the file was accepted.
    EXPECT_EQ(log, std::vector<std::string>{"preflight /music/bad.qvp"});
    EXPECT_EQ(song.tracks.front(), first);
    // The 3 requested tracks plus 4 return tracks.
    EXPECT_EQ(song.tracks.size(), 7u);
    EXPECT_EQ(song.project_file_path, "/music/current.qvp");
    EXPECT_TRUE(engine.running);
}

TEST_F(SessionReset, ProjectEntryLoadsBetweenPreflightAndRestart) {
    loader.regular = 2;
    loader.returns = 6;
    ASSERT_TRUE(song.new_project(-1, -1, "/music/song.qvp"));

    EXPECT_EQ(log.front(), "preflight /music/song.qvp");
    EXPECT_EQ(log[1], "core.stop");
    const auto load_at = std::find(log.begin(), log.end(), "load /music/song.qvp");
    const auto pause_at = std::find(log.begin(), log.end(), "pause");
    ASSERT_NE(load_at, log.end());
    // If "pause" were missing, pause_at would equal end() and lie after load_at, so this also
    // fails when the pause never happened.
    EXPECT_LT(pause_at, load_at);
    // Searching from load_at rather than from the beginning requires the gate to be armed after
    // the load.
    EXPECT_NE(std::find(load_at, log.end(), "gate.project"), log.end());
    EXPECT_EQ(log.back(), "core.resume");
    EXPECT_GT(loader.suspension_during_load, 0);
    EXPECT_EQ(song.scene_state_publish_suspension.load(), 0);

    // All 6 return tracks from the file are kept beside the 2 regular ones; the fresh session's
    // four are not a cap. Their ids go from 2000 to 2005 down to 1000 to 1005.
    ASSERT_EQ(song.tracks.size(), 8u);
    for (int r = 0; r < 6; ++r) {
        EXPECT_EQ(song.tracks[2 + r]->id, 1000 + r);
        EXPECT_EQ(song.tracks[2 + r]->get_name(), "Return FX" + std::to_string(r + 1));
    }
    EXPECT_EQ(song.TotalScenes, 3);
}

TEST_F(SessionReset, FailedLoadLeavesAnEmptyUnnamedSessionAndRestartsEverything) {
    struct Case {
        const char* name;
        bool succeeds, throws;
        int regular;
        const char* error;
    };
    // In the throwing case succeeds is true, so only the exception can cause the failure. 65
    // tracks is one more than the limit, and there the loader itself reports success.
    const Case cases[] = {
        {"returns false", false, false, 2, "loadFailed"},
        {"throws", true, true, 2, "loadFailed"},
        {"too many tracks", true, false, 65, "tooManyTracks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(song.new_project(2, 2, ""));
        // Gives the old session a path and a name, so the empty strings checked below show that
        // they were cleared, along with the path the loader sets.
        song.project_file_path = "/music/previous.qvp";
        song.SongName = "previous";
        log.clear();
        loader.succeeds = c.succeeds;
        loader.throws = c.throws;
        loader.regular = c.regular;
        loader.scenes = 1;

        EXPECT_FALSE(song.new_project(-1, -1, "/music/broken.qvp"));
        EXPECT_EQ(song.last_project_load_error, c.error);
        // Not even return tracks remain, unlike after a fresh session.
        EXPECT_TRUE(song.tracks.empty());
        EXPECT_TRUE(song.project_file_path.empty());
        EXPECT_TRUE(song.SongName.empty());
        EXPECT_EQ(song.scene_state_publish_suspension.load(), 0);
        EXPECT_TRUE(engine.running);
        EXPECT_EQ(log.back(), "core.resume");
        EXPECT_NE(std::find(log.begin(), log.end(), "start"), log.end());
    }
}

// With the core thread stopped beforehand, new_project must leave it stopped: it arms the startup
// gate and never resumes the thread.
TEST_F(SessionReset, FreshSessionWithoutCoreThreadArmsTheStartupGate) {
    engine.running = false;
    ASSERT_TRUE(song.new_project(1, 1, ""));
    EXPECT_NE(std::find(log.begin(), log.end(), "gate.startup"), log.end());
    EXPECT_EQ(std::find(log.begin(), log.end(), "core.resume"), log.end());
}

}  // namespace
