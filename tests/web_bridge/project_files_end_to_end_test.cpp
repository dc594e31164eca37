// The files around a project, against the real program: a template takes
// only the files its project names from a files folder other projects share, the rescan lists only
// templates, and removing one deletes only what it saved; the next save of a project removes what an
// interrupted earlier save of it left (and nothing of another project); a FIFO named as a project, a
// MIDI map or a template is refused at once while the program goes on answering; a save that the
// disk refuses says why; a recovery checkpoint that cannot be used is announced at start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;
using program_page::ToneWav;

// The program plays into its silent output: no JACK server answers to this name.
std::vector<std::string> NoJackServer() {
    return {program_page::NoJackServerEnv()};
}

bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        names.insert(entry.path().filename().string());
    return names;
}

json ReadJson(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return json::parse(in, nullptr, false);
}

// The bare file names a project document gives its clips.
std::set<std::string> ClipFiles(const json& doc) {
    std::set<std::string> names;
    for (const json& clip : doc.value("AudioClips", json::array())) names.insert(clip.value("Filename", ""));
    return names;
}

void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A project of one audio track whose first cell plays the clip `asset` (id 5) of its files folder.
std::string ProjectNaming(const std::string& asset) {
    return R"({
        "AudioClips": [{"Filename": ")" +
           asset + R"(", "Id": 5, "KeepInPool": false, "Name": "Tone"}],
        "AudioTracks": [{"Id": 0, "Name": "Loaded", "ContentType": 0, "QuantizeMode": 1, "Volume": 0.7,
                         "AudioOutputChannels": "master",
                         "Scenes": [{"Id": 0, "Layers": [{"Id": 0, "ClipId": 5, "OriginalBars": 1}]},
                                    {"Id": 1, "Layers": []}]}],
        "Master": {"Volume": 1.0, "ReturnLevels": [1.0, 1.0, 1.0, 1.0]},
        "MetroBPM": 120.0, "SceneNames": ["First", "Second"], "SongName": "song",
        "TotalScenes": 2, "TotalTracks": 1
    })";
}

class ProjectFilesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        fs::create_directories(folder / "audio");
        WriteBytes(folder / "audio" / "5_qv_1_0.wav", ToneWav(44100));
        std::ofstream(song, std::ios::binary) << ProjectNaming("5_qv_1_0.wav");
    }
    void Start() {
        program = std::make_unique<Program>(app_data, NoJackServer());
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
    }
    ::testing::AssertionResult Load(const fs::path& path) {
        page.Send({{"type", "projectLoad"},
                   {"requestId", "load" + path.filename().string()},
                   {"filepath", path.string()}});
        const json loaded = page.WaitFor([&](const json& m) {
            return IsType(m, "projectLoaded") && m.value("filepath", "") == path.string();
        });
        if (!loaded.is_object()) return ::testing::AssertionFailure() << "no projectLoaded: " << page.Seen();
        return ::testing::AssertionSuccess();
    }
    json Ask(json request) {
        static int n = 0;
        const std::string type = request["type"];
        request["requestId"] = "q" + std::to_string(++n);
        page.Send(request);
        return page.WaitForAck(type);
    }
    json TemplatesState() {
        return page.WaitFor([](const json& m) { return IsType(m, "projectTemplates:state"); });
    }

    TempAppData app_data;
    const fs::path folder = app_data.base() / "projects";
    const fs::path song = folder / "song.qvp";
    std::unique_ptr<Program> program;
    PageClient page;
};

// The project's files folder is shared with another project's clip and a text file; the template
// copies only the clip its own project names. A template's folder holding something else keeps it
// when the template is removed, and a JSON file in a template's files folder is no template.
TEST_F(ProjectFilesEndToEnd, ATemplateTakesAndRemovesOnlyItsOwnFiles) {
    WriteBytes(folder / "audio" / "3_qv_9_9.wav", ToneWav(4410));
    std::ofstream(folder / "audio" / "notes.txt") << "another project's";
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Load(song));

    json added =
        Ask({{"type", "projectTemplates:addCurrent"}, {"templateName", "Live"}, {"includeAudioClips", true}});
    ASSERT_TRUE(added.is_object()) << page.Seen();
    const fs::path templates = app_data.folder() / "Templates";
    const fs::path file = templates / "Live" / "Live.qvp";
    ASSERT_EQ(added["path"], file.string());
    const std::set<std::string> named = ClipFiles(ReadJson(file));
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(FilesIn(templates / "Live" / "audio"), named) << "only the clip the template names is copied";
    EXPECT_EQ(FilesIn(templates / "Live"), (std::set<std::string>{"Live.qvp", "audio"}));

    // A second template, then things no template saved beside the first one.
    added =
        Ask({{"type", "projectTemplates:addCurrent"}, {"templateName", "Bare"}, {"includeAudioClips", true}});
    ASSERT_TRUE(added.is_object()) << page.Seen();
    std::ofstream(templates / "Live" / "keep.txt") << "mine";
    std::ofstream(templates / "Live" / "audio" / "x.json") << "{}";
    fs::create_directories(templates / "Live" / "sub");
    std::ofstream(templates / "Live" / "sub" / "y.qvp") << "{}";
    ASSERT_TRUE(Ask({{"type", "projectTemplates:refresh"}}).is_object()) << page.Seen();
    json state = page.WaitFor([](const json& m) {
        return IsType(m, "projectTemplates:state") && m["projectTemplates"].size() == 2;
    });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    const fs::path bare = templates / "Bare" / "Bare.qvp";
    EXPECT_EQ(state["projectTemplates"], json::array({file.string(), bare.string()})) << state.dump();

    // Removing the first: its project file and its clip go; what others put there stays, and so does
    // its folder then.
    json removed = Ask({{"type", "projectTemplates:remove"}, {"templateIndex", 0}});
    ASSERT_TRUE(removed.is_object()) << page.Seen();
    EXPECT_EQ(FilesIn(templates / "Live"), (std::set<std::string>{"audio", "keep.txt", "sub"}));
    EXPECT_EQ(FilesIn(templates / "Live" / "audio"), (std::set<std::string>{"x.json"}));
    EXPECT_TRUE(fs::exists(templates / "Live" / "sub" / "y.qvp"));
    // Removing the second, whose folder holds only what it saved, takes the folder too.
    removed = Ask({{"type", "projectTemplates:remove"}, {"templateIndex", 0}});
    ASSERT_TRUE(removed.is_object()) << page.Seen();
    EXPECT_FALSE(fs::exists(templates / "Bare"));
    state = page.WaitFor(
        [](const json& m) { return IsType(m, "projectTemplates:state") && m["projectTemplates"].empty(); });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    // A template that is no longer listed is refused in words, not left unanswered.
    removed = Ask({{"type", "projectTemplates:remove"}, {"templateIndex", 0}});
    ASSERT_TRUE(removed.is_object()) << page.Seen();
    EXPECT_EQ(removed.value("error", ""), "invalidValue") << removed;
    // The source project's shared files folder is untouched throughout.
    EXPECT_TRUE(fs::exists(folder / "audio" / "3_qv_9_9.wav"));
    EXPECT_TRUE(fs::exists(folder / "audio" / "notes.txt"));
}

// What a save of song.qvp cut short by a kill leaves (its staging file, a finished clip, a plug-in
// state and a clip still under its temporary name, all carrying its token 77_5) goes with the next
// save of song.qvp. A cut-short save of the other project sharing the folder, a file of a token no
// staging file marks, and the other project's clip stay.
TEST_F(ProjectFilesEndToEnd, TheNextSaveRemovesWhatAnInterruptedSaveLeft) {
    std::ofstream(folder / "other.qvp", std::ios::binary) << ProjectNaming("6_qv_2_0.wav");
    WriteBytes(folder / "audio" / "6_qv_2_0.wav", ToneWav(4410));
    const std::vector<std::string> leftovers = {"5_qv_77_5.wav", "Track_0_VstSlot_1_qv_77_5.fxb",
                                                "9_qv_77_5.wav.tmp"};
    for (const std::string& name : leftovers) WriteBytes(folder / "audio" / name, ToneWav(4410));
    std::ofstream(folder / "song.qvp.tmp_77_5") << "{";
    const std::vector<std::string> kept = {"6_qv_2_0.wav", "4_qv_88_1.wav", "7_qv_77_6.wav"};
    for (const std::string& name : kept) WriteBytes(folder / "audio" / name, ToneWav(4410));
    std::ofstream(folder / "other.qvp.tmp_88_1") << "{";

    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Load(song));
    ASSERT_TRUE(Ask({{"type", "setTrackName"}, {"trackId", "t1"}, {"name", "Saved"}}).is_object())
        << page.Seen();
    json ack = Ask({{"type", "projectSave"}});
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    ASSERT_NE(ack.value("ok", true), false) << ack.dump();

    const json saved = ReadJson(song);
    ASSERT_EQ(saved["AudioTracks"][0]["Name"], "Saved");
    std::set<std::string> expected(kept.begin(), kept.end());
    for (const std::string& name : ClipFiles(saved)) expected.insert(name);
    EXPECT_EQ(FilesIn(folder / "audio"), expected);
    EXPECT_EQ(FilesIn(folder),
              (std::set<std::string>{"audio", "other.qvp", "other.qvp.tmp_88_1", "song.qvp"}));
}

// The user-interface thread never waits on a FIFO: a load, a map import or a new session from a
// template naming one is refused at once, and the program answers the next request.
TEST_F(ProjectFilesEndToEnd, AFifoNamedAsAFileIsRefusedWithoutBlocking) {
    const fs::path fifo = folder / "pipe.qvp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* name;
        std::function<json()> refusal;  // asks, and returns the refusing answer
        const char* error;
    };
    const Case cases[] = {
        {"project",
         [&] {
             return Ask({{"type", "projectLoad"}, {"filepath", fifo.string()}});
         },
         "openFailed"},
        // The open dialog takes only a file that is there as a regular file.
        {"MIDI map",
         [&] {
             page.Send({{"type", "midiMap:importAll"}, {"requestId", "m1"}});
             const json shown = page.WaitFor([](const json& m) { return IsType(m, "dialog:show"); });
             if (!shown.is_object()) return json();
             const json refused =
                 Ask({{"type", "dialog:answer"}, {"dialogId", shown["dialogId"]}, {"path", fifo.string()}});
             page.Send({{"type", "dialog:answer"},
                        {"requestId", "m2"},
                        {"dialogId", shown["dialogId"]},
                        {"cancelled", true}});
             return refused;
         },
         "invalidPath"},
        {"template",
         [&] {
             const json set = Ask(
                 {{"type", "setPreferences"}, {"initSongMode", "TEMPLATE"}, {"templatePath", fifo.string()}});
             if (set.value("ok", false) != true) return set;
             return Ask({{"type", "newProject"}});
         },
         "openFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json refused = c.refusal();
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"], c.error) << refused.dump();
        page.Send({{"type", "getPreferences"}, {"requestId", std::string("after ") + c.name}});
        EXPECT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "preferencesState"); }).is_object())
            << page.Seen();
    }
    // A real project still loads afterwards.
    EXPECT_TRUE(Load(song));
}

// Templates are deleted only from the templates folder. A preference push naming any other file
// (directly, through "..", or through a link in the templates folder) or another templates folder is
// refused whole, the page told which path stopped it; an entry outside the folder that the stored
// list holds already (an older list's) is refused by "remove" and its file stays. A template pushed
// from inside the folder is taken and removed as before.
TEST_F(ProjectFilesEndToEnd, OnlyTheTemplatesFolderIsEverDeletedFrom) {
    const fs::path templates = app_data.folder() / "Templates";
    const fs::path precious = folder / "precious.json";
    std::ofstream(precious) << R"({"keep": true})";
    fs::create_directories(templates / "Mine");
    fs::create_directory_symlink(folder, templates / "linked");
    const fs::path mine = templates / "Mine" / "Mine.qvp";
    std::ofstream(mine) << ProjectNaming("5_qv_1_0.wav");
    json prefs = JackSessionPreferences();
    prefs["projectTemplates"] = json::array({precious.string()});
    TempAppData::Write(app_data.preferences(), prefs.dump());
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto listed = [&](size_t n) {
        page.Send({{"type", "projectTemplates:refresh"}, {"requestId", "r" + std::to_string(n)}});
        const json state = TemplatesState();
        return state.is_object() ? state["projectTemplates"] : json();
    };

    struct Case {
        const char* key;
        std::string path;
    };
    const Case cases[] = {
        {"projectTemplates", song.string()},
        {"projectTemplates", (templates / ".." / ".." / "projects" / "song.qvp").string()},
        {"projectTemplates", (templates / "linked" / "song.qvp").string()},
        {"templateBaseDir", folder.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const json value = std::string(c.key) == "templateBaseDir" ? json(c.path) : json::array({c.path});
        page.Send({{"type", "setPreferences"}, {"requestId", "push"}, {c.key, value}});
        const json refused = page.WaitForAck("setPreferences");
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused["_hostBridgeRequestId"], "push") << refused.dump();
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"], "outsideTemplatesFolder") << refused.dump();
        EXPECT_EQ(refused["key"], c.key) << refused.dump();
        EXPECT_EQ(refused["refused"], json::array({c.path})) << refused.dump();
    }
    EXPECT_EQ(listed(1), json::array({precious.string(), mine.string()})) << page.Seen();

    page.Send({{"type", "projectTemplates:remove"}, {"requestId", "outside"}, {"templateIndex", 0}});
    const json refused = page.WaitForAck("projectTemplates:remove");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["_hostBridgeRequestId"], "outside") << refused.dump();
    EXPECT_EQ(refused["error"], "outsideTemplatesFolder") << refused.dump();
    EXPECT_EQ(TempAppData::Read(precious), R"({"keep": true})");
    EXPECT_TRUE(fs::exists(song));

    // A template inside the folder, pushed by the page beside the entry the list holds, is taken, and
    // removed.
    const json taken = Ask(
        {{"type", "setPreferences"}, {"projectTemplates", json::array({precious.string(), mine.string()})}});
    EXPECT_EQ(taken["ok"], true) << taken.dump();
    const json removed = Ask({{"type", "projectTemplates:remove"}, {"templateIndex", 1}});
    ASSERT_TRUE(removed.is_object()) << page.Seen();
    EXPECT_FALSE(removed.contains("error")) << removed.dump();
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_EQ(listed(2), json::array({precious.string()})) << page.Seen();
    EXPECT_EQ(TempAppData::Read(precious), R"({"keep": true})");
}

// A session started from a template, at start-up and by "newProject", is untitled: it names no file,
// its master recording goes where an untitled session's goes, and "projectSave" asks for a place
// instead of writing over the template, which keeps its bytes and its files.
TEST_F(ProjectFilesEndToEnd, ASessionStartedFromATemplateIsUntitled) {
    const fs::path live = app_data.folder() / "Templates" / "Live";
    fs::create_directories(live / "audio");
    WriteBytes(live / "audio" / "5_qv_1_0.wav", ToneWav(44100));
    const fs::path file = live / "Live.qvp";
    std::ofstream(file, std::ios::binary) << ProjectNaming("5_qv_1_0.wav");
    const std::string bytes = TempAppData::Read(file);
    json prefs = JackSessionPreferences();
    prefs["initSongMode"] = 1;
    prefs["default_song_path"] = file.string();
    prefs["projectTemplates"] = json::array({file.string()});
    TempAppData::Write(app_data.preferences(), prefs.dump());
    ASSERT_NO_FATAL_FAILURE(Start());
    int n = 0;
    // The session is the template's (its track "Loaded") and names no file.
    const auto untitled_template_session = [&]() -> ::testing::AssertionResult {
        const std::string id = "s" + std::to_string(++n);
        page.Send({{"type", "getSession"}, {"requestId", id}});
        const json session = page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); });
        if (!session.is_object() || session.dump().find("\"Loaded\"") == std::string::npos)
            return ::testing::AssertionFailure() << "not the template's session: " << page.Seen();
        page.Send({{"type", "browser:getState"}, {"requestId", id + "b"}});
        const json state = page.WaitFor([](const json& m) { return IsType(m, "browser:state"); });
        if (!state.is_object()) return ::testing::AssertionFailure() << page.Seen();
        if (state["currentProjectPath"] != "") return ::testing::AssertionFailure() << state.dump();
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(untitled_template_session());

    page.Send({{"type", "sessionRecord:start"}, {"requestId", "rec"}});
    const json info = page.WaitFor([](const json& m) { return IsType(m, "sessionRecordInfo"); });
    ASSERT_TRUE(info.is_object()) << page.Seen();
    EXPECT_EQ(info["unsavedProject"], true) << info.dump();
    EXPECT_EQ(info["resolvedLocation"], "TEMP") << info.dump();
    EXPECT_EQ(fs::path(info.value("recordingDir", "")), app_data.folder() / "Recordings") << info.dump();
    const auto recording = [&](bool on) {
        return page.WaitFor(
            [on](const json& m) { return IsType(m, "masterState") && m["isRecording"] == on; });
    };
    ASSERT_TRUE(recording(true).is_object()) << page.Seen();
    page.Send({{"type", "sessionRecord:stop"}, {"requestId", "stop"}});
    ASSERT_TRUE(recording(false).is_object()) << page.Seen();

    const json created = Ask({{"type", "newProject"}});
    ASSERT_TRUE(created.is_object()) << page.Seen();
    EXPECT_EQ(created["ok"], true) << created.dump();
    EXPECT_TRUE(untitled_template_session());

    page.Send({{"type", "projectSave"}, {"requestId", "save"}});
    const json shown = page.WaitFor(
        [](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == "saveFile"; });
    ASSERT_TRUE(shown.is_object()) << "the save asks for a place: " << page.Seen();
    const fs::path chosen = folder / "mine.qvp";
    page.Send({{"type", "dialog:answer"},
               {"requestId", "answer"},
               {"dialogId", shown["dialogId"]},
               {"path", chosen.string()}});
    const json saved = page.WaitForAck("projectSave");
    ASSERT_TRUE(saved.is_object()) << page.Seen();
    EXPECT_EQ(saved.value("path", ""), chosen.string()) << saved.dump();
    EXPECT_EQ(ReadJson(chosen)["AudioTracks"][0]["Name"], "Loaded");
    EXPECT_EQ(TempAppData::Read(file), bytes);
    EXPECT_EQ(FilesIn(live), (std::set<std::string>{"Live.qvp", "audio"}));
    EXPECT_EQ(FilesIn(live / "audio"), (std::set<std::string>{"5_qv_1_0.wav"}));
}

// "addCurrent" answers every failure, with the request's id and a code: a name no file can carry is
// refused before anything is saved, and a save the disk refuses (the files folder is a file) says so.
// Neither leaves a template behind or changes the project file.
TEST_F(ProjectFilesEndToEnd, ATemplateThatCannotBeMadeIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Load(song));
    const std::string bytes = TempAppData::Read(song);
    struct Case {
        const char* id;
        std::string name;
        std::function<void()> prepare;
        const char* error;
    };
    const Case cases[] = {
        {"long", std::string(300, 'n'), [] {}, "nameTooLong"},
        {"disk", "Fine",
         [&] {
             fs::remove_all(folder / "audio");
             std::ofstream(folder / "audio") << "not a folder";
         },
         "saveFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        c.prepare();
        page.Send({{"type", "projectTemplates:addCurrent"}, {"requestId", c.id}, {"templateName", c.name}});
        const json refused = page.WaitForAck("projectTemplates:addCurrent");
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused["_hostBridgeRequestId"], c.id) << refused.dump();
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"], c.error) << refused.dump();
        EXPECT_EQ(TempAppData::Read(song), bytes);
        EXPECT_TRUE(FilesIn(app_data.folder() / "Templates").empty());
    }
}

// A small file system of the test's own: full, or read-only. Mounting needs the right to, which a
// test run by an ordinary user lacks; such a run takes a folder it may not write instead.
class SmallDisk {
public:
    SmallDisk(const fs::path& at, const std::string& options) : at_(at) {
        fs::create_directories(at_);
        const std::string command =
            "mount -t tmpfs -o " + options + " tmpfs '" + at_.string() + "' 2>/dev/null";
        mounted_ = std::system(command.c_str()) == 0;
    }
    ~SmallDisk() {
        if (!mounted_) return;
        const std::string command = "umount -l '" + at_.string() + "'";
        (void)!std::system(command.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The save's answer keeps its code and adds the system's reason, and no project file is left there.
TEST_F(ProjectFilesEndToEnd, ASaveTheDiskRefusesSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Load(song));
    struct Case {
        const char* folder;
        const char* mount_options;  // null: a folder the user may not write
        const char* reason;
    };
    const Case cases[] = {
        // One second of stereo audio does not fit in 64 KiB.
        {"full", "size=64k", "No space left on device"},
        {"readonly", "ro,size=64k", "Read-only file system"},
        {"denied", nullptr, "Permission denied"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const fs::path at = app_data.base() / c.folder;
        std::unique_ptr<SmallDisk> disk;
        if (c.mount_options != nullptr) {
            disk = std::make_unique<SmallDisk>(at, c.mount_options);
            if (!disk->mounted()) continue;  // no right to mount: the folder case stands for these
        } else {
            // The superuser writes any folder: that case needs an ordinary user.
            if (::geteuid() == 0) continue;
            fs::create_directories(at);
            fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec);
        }
        ++n;
        page.Send({{"type", "projectSaveAs"}, {"requestId", std::string("save-") + c.folder}});
        const json shown = page.WaitFor([](const json& m) { return IsType(m, "dialog:show"); });
        ASSERT_TRUE(shown.is_object()) << page.Seen();
        const fs::path target = at / "song.qvp";
        page.Send({{"type", "dialog:answer"},
                   {"dialogId", shown["dialogId"]},
                   {"requestId", std::string("answer-") + c.folder},
                   {"path", target.string()}});
        const json ack = page.WaitForAck("projectSaveAs");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack["ok"], false) << ack.dump();
        EXPECT_EQ(ack["error"], "saveFailed") << ack.dump();
        EXPECT_EQ(ack.value("reason", ""), c.reason) << ack.dump();
        EXPECT_FALSE(fs::exists(target));
        if (c.mount_options == nullptr) fs::permissions(at, fs::perms::owner_all);
    }
    if (n == 0) GTEST_SKIP() << "neither a small file system nor a refused folder can be made here";
}

// A checkpoint whose manifest is damaged, and one whose project is missing: each is removed and the
// performer is told through the page's message box.
TEST_F(ProjectFilesEndToEnd, AnUnusableRecoveryCheckpointIsAnnounced) {
    const fs::path recovery = app_data.folder() / "Recovery";
    const std::string manifest =
        R"({"schemaVersion": 1, "activeSlot": "A", "sourceSongPath": "", "dirtyGeneration": 3})";
    const std::string cases[] = {"{\"schemaVersion\": 1, \"activeSl", manifest};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        fs::create_directories(recovery / "slot_a");
        TempAppData::Write(recovery / "manifest.json", text);
        Program run(app_data, NoJackServer());
        PageClient view;
        std::string why;
        ASSERT_TRUE(ConnectToProgram(run, view, why)) << why;
        const json box = view.WaitFor(
            [](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == "messageBox"; });
        ASSERT_TRUE(box.is_object()) << view.Seen();
        EXPECT_NE(box.value("text", "").find("recovery copy"), std::string::npos) << box.dump();
        EXPECT_EQ(box["icon"], "error") << box.dump();
        EXPECT_FALSE(fs::exists(recovery / "manifest.json"));
        run.Signal(SIGTERM);
        EXPECT_EQ(run.Wait(), 0);
    }
}

}  // namespace
