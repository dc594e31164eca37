// The file browser's imports on a live session: a listed file goes into a cell as audio or MIDI by
// the target track's kind, or into the clip pool; bad paths and targets are flagged without an
// error; a file that cannot be decoded for the track is refused as such; a file the page was never
// shown is not read.
#include "requests/browser/browser_import_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../web_bridge/session_test_fixture.h"
#include "requests/browser/file_browser_requests.h"
#include "test_media_bytes.h"
#include "web_bridge/web_view.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

class BrowserImportTest : public SessionFixture {
protected:
    // Order matters here: the folder is listed after the first files are written and before
    // "later" is made, so the files under "later" exist on disk but were not part of any listing.
    void SetUp() override {
        SessionFixture::SetUp();
        MakeSong(2, 4);  // ids 10, 11
        // The second track becomes a MIDI track, so t1 (id 10) takes audio and t2 (id 11) takes
        // MIDI.
        song->tracks[1]->set_content_type(kTrackMidi);
        // The process id keeps test processes running at the same time out of each other's folder.
        dir = fs::temp_directory_path() / ("qv-browser-import-" + std::to_string(::getpid()));
        fs::create_directories(dir / "folder");
        Write(dir / "loop.wav", Wav(441, 2, 44100));
        Write(dir / "riff.mid", Smf());
        Write(dir / "unlisted.wav", Wav(441, 2, 44100));
        // The record of offered paths lives outside the fixture, so it is emptied here and again
        // in TearDown; otherwise a path listed by one test could be accepted in another.
        ForgetOfferedPaths();
        AdvanceMainShellWebViewGeneration();
        // The listing goes to a view of its own, so its reply does not mix with the messages the
        // tests count.
        FakeWebView listing;
        ExecuteBrowserListDirRequest(&listing, dir.string());
        fs::create_directories(dir / "later");
        // This has the same file name as a listed file, so its refusal shows that the whole path
        // is what counts, not the name.
        Write(dir / "later" / "unlisted.wav", Wav(441, 2, 44100));
    }
    void TearDown() override {
        ForgetOfferedPaths();
        fs::remove_all(dir);
        SessionFixture::TearDown();
    }
    static void Write(const fs::path& p, const std::vector<uint8_t>& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the next step reads them.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Sends one import and expects exactly one reply; the commands it queued are left for the
    // caller to drain.
    json Reply(json request) {
        view.messages.clear();
        ExecuteBrowserImportToCellRequest(&view, request);
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.empty() ? json() : view.messages.back();
    }
    std::string P(const char* name) const { return (dir / name).string(); }
    fs::path dir;
};

TEST_F(BrowserImportTest, ImportsIntoACellByTheTrackKind) {
    struct Case {
        const char* name;
        json request;
        bool ok, path_valid, target_valid;
        const char* error;
        int kind;  // of the queued command, 0 for none
        int32_t track;
    };
    // Path and target are judged separately: a bad scene leaves pathValid true, a folder leaves
    // targetValid true, and wrong types make both false. None of these carries an error code. A
    // code appears only when both flags are true and the import still fails, as with a MIDI file
    // on the audio track or a path that was not listed.
    const std::vector<Case> cases = {
        {"wav on audio",
         {{"path", P("loop.wav")}, {"trackId", "t1"}, {"sceneId", "sc2"}},
         true,
         true,
         true,
         nullptr,
         178,
         10},
        {"mid on midi",
         {{"path", P("riff.mid")}, {"trackId", "t2"}, {"sceneId", "sc1"}},
         true,
         true,
         true,
         nullptr,
         180,
         11},
        {"index without id",
         {{"path", P("loop.wav")}, {"trackIndex", 0}, {"sceneId", "sc1"}},
         true,
         true,
         true,
         nullptr,
         178,
         10},
        {"mid on audio",
         {{"path", P("riff.mid")}, {"trackId", "t1"}, {"sceneId", "sc1"}},
         false,
         true,
         true,
         "audioDecodeFailed",
         0,
         0},
        {"wav on midi",
         {{"path", P("loop.wav")}, {"trackId", "t2"}, {"sceneId", "sc1"}},
         false,
         true,
         true,
         "midiDecodeFailed",
         0,
         0},
        {"bad scene",
         {{"path", P("loop.wav")}, {"trackId", "t1"}, {"sceneId", "x"}},
         false,
         true,
         false,
         nullptr,
         0,
         0},
        {"no track",
         {{"path", P("loop.wav")}, {"trackId", "t9"}, {"sceneId", "sc1"}},
         false,
         true,
         false,
         nullptr,
         0,
         0},
        {"a folder",
         {{"path", P("folder")}, {"trackId", "t1"}, {"sceneId", "sc1"}},
         false,
         false,
         true,
         nullptr,
         0,
         0},
        {"missing",
         {{"path", P("none.wav")}, {"trackId", "t1"}, {"sceneId", "sc1"}},
         false,
         false,
         true,
         nullptr,
         0,
         0},
        {"never listed",
         {{"path", (dir / "later" / "unlisted.wav").string()}, {"trackId", "t1"}, {"sceneId", "sc1"}},
         false,
         true,
         true,
         "pathNotOffered",
         0,
         0},
        {"wrong types", {{"path", 5}, {"trackId", "t1"}, {"sceneId", 2}}, false, false, false, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        const json r = Reply(c.request);
        EXPECT_EQ(r["op"], "browser:importToCell") << c.name;
        EXPECT_EQ(r["ok"], c.ok) << c.name << r.dump();
        EXPECT_EQ(r["pathValid"], c.path_valid) << c.name;
        EXPECT_EQ(r["targetValid"], c.target_valid) << c.name;
        // The error key must be absent, not just empty or null, when no code is expected.
        EXPECT_EQ(r.contains("error"), c.error != nullptr) << c.name << r.dump();
        if (c.error != nullptr) {
            EXPECT_EQ(r["error"], c.error) << c.name;
        }
        const auto cmds = DrainCommands();
        // This has to be a fatal assertion, since the lines below index the first command. A
        // refused import must leave the queue empty.
        ASSERT_EQ(cmds.size(), c.kind != 0 ? 1u : 0u) << c.name;
        if (c.kind == 178) {
            const auto* p = cmds[0].get_if<178>();
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->trackId, c.track);
            EXPECT_EQ(p->import.path, c.request["path"]);
            // loop.wav was written with 441 frames in two channels, so matching numbers show that
            // the file was really decoded.
            EXPECT_EQ(p->import.frames, 441);
            EXPECT_EQ(p->import.channels, 2);
            EXPECT_EQ(p->import.codec, "WAV");
        } else if (c.kind == 180) {
            const auto* p = cmds[0].get_if<180>();
            ASSERT_NE(p, nullptr) << c.name;
            EXPECT_EQ(p->trackId, c.track);
            // Scene ids count from one and indexes from zero, so sc1 is index 0.
            EXPECT_EQ(p->sceneIndex, 0);
            EXPECT_FALSE(p->events.empty());
        }
    }
    EXPECT_TRUE(fs::exists(dir / "loop.wav")) << "a browsed file is read in place, never removed";
}

TEST_F(BrowserImportTest, AddsListedAudioToTheClipPool) {
    struct Case {
        std::string path;
        bool ok, path_valid;
        const char* error;
    };
    // The pool has no target cell, so only the path is judged. The MIDI file fails here as audio,
    // because the pool import tries no MIDI reading.
    const Case cases[] = {
        {P("loop.wav"), true, true, nullptr},
        {P("riff.mid"), false, true, "audioDecodeFailed"},
        {P("folder"), false, false, nullptr},
        {(dir / "later" / "unlisted.wav").string(), false, true, "pathNotOffered"},
    };
    for (const Case& c : cases) {
        view.messages.clear();
        ExecuteBrowserAddToClipsPoolRequest(&view, c.path);
        ASSERT_EQ(view.messages.size(), 1u);
        const json r = view.messages.back();
        EXPECT_EQ(r["op"], "browser:addToClipsPool");
        EXPECT_EQ(r["ok"], c.ok) << c.path;
        EXPECT_EQ(r["pathValid"], c.path_valid) << c.path;
        EXPECT_EQ(r.contains("error"), c.error != nullptr) << r.dump();
        if (c.error != nullptr) {
            EXPECT_EQ(r["error"], c.error);
        }
        // The queue counters belong only to a full-queue reply. No case in this table fills the
        // queue, so uiBus must be absent from each reply.
        EXPECT_EQ(r.contains("uiBus"),
                  c.error != nullptr && std::string(c.error) == "queueUnavailableOrFull");
        const auto cmds = DrainCommands();
        ASSERT_EQ(cmds.size(), c.ok ? 1u : 0u) << c.path;
        if (c.ok) {
            // A pool import has its own command, kind 229, with the same kind of decoded import as
            // a cell's kind 178 but checked here without a track.
            EXPECT_EQ(cmds[0].get_if<229>()->import.frames, 441);
        }
    }
}

}  // namespace
