// Where a session recording goes and what it is called: the project's "Recordings" folder, the fixed
// folder, or the per-user one, and names that never repeat, even for two starts within one second.
#include "requests/clips/session_record_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../persistence/temp_app_data.h"

namespace fs = std::filesystem;

namespace {

TEST(SessionRecordFolder, ProjectThenFixedThenPerUser) {
    TempAppData app_data;
    struct Case {
        const char* location;
        const char* fixed;
        const char* project;
        const char* resolved;
        fs::path folder;
        bool unsaved;
    };
    const Case cases[] = {
        {"PROJECT", "/fixed", "/songs/a/song.qvp", "PROJECT", "/songs/a/Recordings", false},
        {"PROJECT", "/fixed", "", "FIXED", "/fixed", true},
        {"FIXED", "/fixed", "/songs/a/song.qvp", "FIXED", "/fixed", false},
        {"PROJECT", "", "", "TEMP", app_data.folder() / "Recordings", true},
        {"ELSEWHERE", "", "/songs/a/song.qvp", "TEMP", app_data.folder() / "Recordings", false},
    };
    for (const Case& c : cases) {
        SongSettings s;
        s.sessionRecordLocation = c.location;
        s.sessionRecordFixedDir = c.fixed;
        const SessionRecordFolder r = ResolveSessionRecordFolder(s, c.project);
        EXPECT_EQ(r.resolvedLocation, c.resolved) << c.location << " " << c.project;
        EXPECT_EQ(r.folder, c.folder) << c.location << " " << c.project;
        EXPECT_EQ(r.unsavedProject, c.unsaved) << c.location << " " << c.project;
    }
}

TEST(SessionRecordFolder, NamesNeverRepeatWithinOneSecond) {
    TempAppData app_data;
    const fs::path folder = app_data.base() / "rec";
    fs::create_directories(folder);
    // A file left by an earlier run of the program is not overwritten either.
    std::ofstream(folder / "Master_261214_190000.wav") << "kept";
    const fs::path first = MakeUniqueSessionRecordingPath(folder, "261214_190000");
    const fs::path second = MakeUniqueSessionRecordingPath(folder, "261214_190000");
    EXPECT_EQ(first.filename(), "Master_261214_190000_2.wav");
    EXPECT_EQ(second.filename(), "Master_261214_190000_3.wav");
    EXPECT_EQ(first.parent_path(), folder);
}

}  // namespace
