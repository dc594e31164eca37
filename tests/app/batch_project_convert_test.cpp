// Batch project conversion on a real session with a scripted dialog host and a recording saver:
// the subfolder answer decides which files are found, the copies of an earlier run are skipped, a
// file that fails to load is counted as failed and never saved, and the summary reports both counts.
#include "app/batch_project_convert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../song/quiet_project_audio.h"
#include "audio/session_engine_impl.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_loader.h"
#include "platform/dialogs.h"
#include "song/song.h"
#include "tracks/track.h"

namespace fs = std::filesystem;

namespace {

// Callbacks that the code under test hands to the UI runtime hooks, kept here until RunToEnd runs
// them. It is a global because the hooks are plain functions, so SetUp empties it for each test.
std::vector<UiCallback> g_scheduled;
// The integer argument is dropped, so callbacks run in the order they were queued, whatever value
// came with them.
void Queue(int32_t, UiCallback cb) { g_scheduled.push_back(std::move(cb)); }
void QueuePost(UiCallback cb) { g_scheduled.push_back(std::move(cb)); }

// Answers each dialog inside the Ask call itself, so the continuation has already run when the
// call returns, and records each request for the assertions.
class ScriptedHost : public DialogHost {
public:
    void AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) override {
        boxes.push_back(request);
        // A box with only an OK button gets kOk; any other button set gets `subfolders`, the
        // scripted reply to the subfolder question.
        answer(request.buttons == MessageBoxButtons::kOk ? MessageBoxAnswer::kOk : subfolders);
    }
    void AskFileDialog(const FileDialogRequest& request, PathCallback answer) override {
        pickers.push_back(request);
        answer(folder);
    }
    // Reply to folder and file pickers alike; nullopt plays a cancelled picker.
    std::optional<std::string> folder;
    MessageBoxAnswer subfolders = MessageBoxAnswer::kNo;
    std::vector<MessageBoxRequest> boxes;
    std::vector<FileDialogRequest> pickers;
};

// The track name "Kept" is what the saver reads back, which shows that the song being saved was
// loaded from this text.
constexpr const char* kProject = R"({"TotalTracks": 1, "TotalScenes": 2, "SongName": "Old",
    "AudioTracks": [{"Id": 0, "Name": "Kept", "Scenes": [{"Id": 0, "Layers": []}, {"Id": 1, "Layers": []}]}]})";

class BatchProjectConvert : public ::testing::Test {
protected:
    // Everything installed here points into the fixture (`song`, `host`, `loader`, `audio`, the
    // saver's `this`), so TearDown must uninstall it before the members are destroyed.
    void SetUp() override {
        g_scheduled.clear();
        CreateUiBusQueues();
        SetNewProjectServices({nullptr, &loader, &audio});
        ASSERT_TRUE(song.new_project(2, 2, ""));
        UiRuntimeHooks hooks;
        hooks.schedule = Queue;
        hooks.post = QueuePost;
        PublishUiRuntimeHooks(hooks);
        SetUiRuntimeContext({&song, nullptr, nullptr, true, false});
        SetDialogHost(&host);
        // Stands in for the real save and writes no file, so the folder looks the same to every
        // run of a test. The path is recorded before the verdict, so a refused copy still appears
        // in `saved`.
        SetBatchProjectSaver([this](Song& s, const std::string& path) {
            saved.push_back(path);
            saved_names.push_back(s.tracks.empty() ? std::string() : s.tracks[0]->name);
            return path.find("refuse") == std::string::npos;
        });
        // The process id keeps test processes running at the same time out of each other's folder;
        // remove_all clears what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("qv-batch-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "sub");
        Write(dir / "a.xml", kProject);
        Write(dir / "a_CONVERTED.xml", kProject);
        // The document that is expected to fail on loading, so its path must never reach the
        // saver.
        Write(dir / "bad.xml", R"({"TotalTracks": 0, "TotalScenes": 1000, "AudioTracks": []})");
        // The upper-case extension checks that the search ignores case and that the copy keeps the
        // spelling, as in refuse_CONVERTED.XML.
        Write(dir / "refuse.XML", kProject);
        Write(dir / "notes.txt", "x");
        Write(dir / "sub" / "b.xml", kProject);
        host.folder = dir.string();
    }
    void TearDown() override {
        SetBatchProjectSaver(nullptr);
        SetBatchUnsavedChangesGate(nullptr);
        SetDialogHost(nullptr);
        ClearUiRuntimeContext();
        UnpublishUiRuntimeHooks();
        SetNewProjectServices({});
        DestroyUiBusQueues();
        fs::remove_all(dir);
    }
    static void Write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    void RunToEnd() {
        RunBatchProjectConvert();
        for (int i = 0; i < 100 && !g_scheduled.empty(); ++i) {
            std::vector<UiCallback> now;
            // The batch is swapped out first because a callback may queue another one, and growing
            // the vector during the loop would invalidate its iterators. New callbacks wait for
            // the next round; 100 rounds bound a conversion that keeps rescheduling itself.
            now.swap(g_scheduled);
            for (auto& cb : now) cb();
        }
        EXPECT_FALSE(BatchProjectConvertRunning());
    }
    // Sorted, because directory iteration has no specified order; expected lists must therefore be
    // written in sorted order.
    std::vector<std::string> Saved() const {
        std::vector<std::string> s = saved;
        std::sort(s.begin(), s.end());
        return s;
    }

    QuietProjectAudio audio;
    ProjectFileLoader loader;
    Song song{ProcessSessionEngine()};
    ScriptedHost host;
    fs::path dir;
    std::vector<std::string> saved;
    std::vector<std::string> saved_names;
};

TEST_F(BatchProjectConvert, TheSubfolderAnswerChoosesTheFilesAndEveryOutcomeIsCounted) {
    struct Case {
        MessageBoxAnswer answer;
        std::vector<std::string> saved;
        std::string summary;
    };
    // With kNo the candidates are a.xml, bad.xml and refuse.XML: one is saved, one fails to load
    // and one is refused, giving 1 and 2. kYes adds sub/b.xml, giving 2 and 2.
    const Case cases[] = {
        {MessageBoxAnswer::kNo,
         {(dir / "a_CONVERTED.xml").string(), (dir / "refuse_CONVERTED.XML").string()},
         "Project conversion has finished. Files converted: 1. Files that could not be converted: 2"},
        {MessageBoxAnswer::kYes,
         {(dir / "a_CONVERTED.xml").string(), (dir / "refuse_CONVERTED.XML").string(),
          (dir / "sub" / "b_CONVERTED.xml").string()},
         "Project conversion has finished. Files converted: 2. Files that could not be converted: 2"},
    };
    // No unsaved-changes gate is installed, so the second pass also relies on the first leaving
    // the song unmodified.
    for (const Case& c : cases) {
        saved.clear();
        saved_names.clear();
        host.boxes.clear();
        host.subfolders = c.answer;
        RunToEnd();
        EXPECT_EQ(Saved(), c.saved);
        for (const std::string& name : saved_names) EXPECT_EQ(name, "Kept") << "a copy holds its own project";
        ASSERT_EQ(host.boxes.size(), 2u);
        EXPECT_EQ(host.boxes[0].caption, "Include subfolders");
        EXPECT_EQ(host.boxes[0].buttons, MessageBoxButtons::kYesNoCancel);
        EXPECT_EQ(host.boxes[1].caption, "Batch conversion");
        EXPECT_EQ(host.boxes[1].text, c.summary);
    }
    ASSERT_FALSE(host.pickers.empty());
    EXPECT_EQ(host.pickers[0].kind, FileDialogKind::kPickFolder);
    EXPECT_EQ(host.pickers[0].title, "Select a folder to search for XML files");
}

TEST_F(BatchProjectConvert, CancellingOrFindingNothingLeavesTheSession) {
    const std::string before = song.SongName;
    host.folder.reset();
    RunToEnd();
    // A cancelled folder picker ends the run before the subfolder question.
    EXPECT_TRUE(host.boxes.empty());

    host.folder = dir.string();
    host.subfolders = MessageBoxAnswer::kCancel;
    RunToEnd();
    EXPECT_EQ(host.boxes.size(), 1u);

    host.boxes.clear();
    host.folder = (dir / "sub" / "none").string();
    fs::create_directories(*host.folder);
    host.subfolders = MessageBoxAnswer::kYes;
    RunToEnd();
    ASSERT_EQ(host.boxes.size(), 2u);
    // The subfolder question comes before the search result, so an empty folder still produces two
    // boxes.
    EXPECT_EQ(host.boxes[1].text, "No XML files were found to convert.");
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(song.SongName, before);
}

TEST_F(BatchProjectConvert, UnsavedChangesAreAskedAboutFirst) {
    // Without a gate, a modified song stops the run before the picker opens.
    song.mark_modified();
    RunToEnd();
    EXPECT_TRUE(host.pickers.empty()) << "without the unsaved-changes prompt nothing is replaced";

    bool asked = false;
    SetBatchUnsavedChangesGate([&](std::function<void(bool)> proceed) {
        asked = true;
        proceed(false);
    });
    RunToEnd();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(host.pickers.empty()) << "the performer kept the session";
    SetBatchUnsavedChangesGate([](std::function<void(bool)> proceed) { proceed(true); });
    RunToEnd();
    // The count covers all three runs: only the one whose gate answered true reached the picker.
    EXPECT_EQ(host.pickers.size(), 1u);
    EXPECT_EQ(Saved().size(), 2u);
}

// The single-file conversion (window command 40009): only a copy that is wholly on disk is reported
// as saved; a refused load writes nothing and a refused save says so.
TEST_F(BatchProjectConvert, OneFileIsConvertedAndItsOutcomeShown) {
    struct Case {
        const char* file;
        std::vector<std::string> saved;
        std::string caption;
        std::string text;
    };
    // refuse.XML lists a saved path although its save fails, because the saver records the
    // attempt.
    const Case cases[] = {
        {"a.xml", {(dir / "a_new2024.xml").string()}, "Save successful",
         "The file was saved successfully as " + (dir / "a_new2024.xml").string()},
        {"bad.xml", {}, "Conversion failed", "The project could not be loaded: " + (dir / "bad.xml").string()},
        {"refuse.XML", {(dir / "refuse_new2024.XML").string()}, "Conversion failed",
         "The file could not be saved as " + (dir / "refuse_new2024.XML").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        saved.clear();
        host.boxes.clear();
        host.pickers.clear();
        host.folder = (dir / c.file).string();
        // No queued callbacks are drained here: the single-file conversion is expected to be
        // finished when the call returns.
        RunSingleProjectConvert();
        EXPECT_FALSE(BatchProjectConvertRunning());
        EXPECT_EQ(Saved(), c.saved);
        ASSERT_EQ(host.pickers.size(), 1u);
        EXPECT_EQ(host.pickers[0].kind, FileDialogKind::kOpenFile);
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].caption, c.caption);
        EXPECT_EQ(host.boxes[0].text, c.text);
    }

    // Cancelling the picker, or keeping unsaved changes, changes nothing.
    saved.clear();
    host.boxes.clear();
    host.folder.reset();
    RunSingleProjectConvert();
    song.mark_modified();
    // The picker would now return a loadable file, so only the gate's refusal can keep `saved`
    // empty.
    host.folder = (dir / "a.xml").string();
    SetBatchUnsavedChangesGate([](std::function<void(bool)> proceed) { proceed(false); });
    RunSingleProjectConvert();
    EXPECT_FALSE(BatchProjectConvertRunning());
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_TRUE(saved.empty());
}

}  // namespace
