// The file browser's listing and its two requests on a folder made for each test: the order of the
// entries, their keys, the cap, the fixed error texts and the parent path.
#include "requests/browser/file_browser_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../web_bridge/fake_web_view.h"
#include "foundation/ui_runtime.h"
#include "platform/dialogs.h"
#include "web_bridge/file_browser_entries.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tests share one process-wide state beside their folder: the current directory, the set of
// offered paths, the command starter and the dialog host. A test that changes one of them has to
// put it back itself, since TearDown restores only the disk.
class FileBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps two test processes running at once out of each other's folder. Ids
        // are reused, so a folder left by a process that died is deleted before the new one is
        // made.
        dir = fs::temp_directory_path() / ("qv-browser-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        // A folder without permissions cannot be read, and remove_all would throw on its content,
        // so access comes back first. Tests without a "locked" folder make this call fail, which
        // the error code absorbs.
        fs::permissions(dir / "locked", fs::perms::owner_all, ec);
        fs::remove_all(dir);
    }
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before a listing asks for the size. With 0 bytes the file is still created.
    void File(const fs::path& p, size_t bytes = 3) {
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
    }
    // ASSERT macros need a function returning void, so a missing reply is recorded by EXPECT and a
    // null JSON value goes back instead of reading an empty vector.
    json List(const std::string& text) {
        FakeWebView view;
        ExecuteBrowserListDirRequest(&view, text);
        EXPECT_EQ(view.messages.size(), 1u);
        return view.messages.empty() ? json() : view.messages.back();
    }
    static std::vector<std::string> Names(const json& m) {
        std::vector<std::string> names;
        for (const json& e : m["entries"]) names.push_back(e["name"]);
        return names;
    }
    fs::path dir;
};

// Comparing bytes puts capitals before small letters: "B.wav" (0x42), "Zeta" (0x5A), then "a.wav"
// (0x61). "a.wav" precedes "alpha" because '.' is 0x2E and 'l' is 0x6C, and "alpha" precedes
// "alpha2" as its prefix.
TEST_F(FileBrowserTest, FoldersComeFirstThenNamesByteByByte) {
    fs::create_directory(dir / "b");
    fs::create_directory(dir / "A");
    fs::create_directory(dir / "Samples.old");
    File(dir / "a.wav", 10);
    File(dir / "B.wav", 20);
    File(dir / "take1");
    File(dir / "Zeta");
    File(dir / "alpha");
    File(dir / "alpha2");
    // One link leads to a folder and one to nothing. The first must sort among the folders, the
    // second is still listed, as a file.
    fs::create_directory_symlink(dir / "b", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "broken");

    const json m = List(dir.string());
    EXPECT_EQ(Names(m), (std::vector<std::string>{"A", "Samples.old", "b", "link", "B.wav", "Zeta", "a.wav",
                                                  "alpha", "alpha2", "broken", "take1"}));
    EXPECT_EQ(m["truncated"], false);
    EXPECT_FALSE(m.contains("error"));
    for (const json& e : m["entries"]) {
        EXPECT_EQ(e["path"], (dir / e["name"].get<std::string>()).string());
        EXPECT_EQ(e["kind"], e["isDir"].get<bool>() ? "directory" : "file");
        const std::string name = e["name"];
        if (e["isDir"]) {
            EXPECT_FALSE(e.contains("extension") || e.contains("sizeBytes")) << e.dump();
        } else {
            EXPECT_TRUE(e.contains("extension")) << e.dump();
            // The broken link has no target whose size could be read, so its key is left out
            // instead of being sent as 0.
            EXPECT_EQ(e.contains("sizeBytes"), name != "broken") << e.dump();
        }
    }
    const auto& entries = m["entries"];
    // Four folders take indexes 0 to 3, so 4 is "B.wav", 10 is "take1" and 3 is "link". A name
    // without a dot has an empty extension, not a missing one.
    EXPECT_EQ(entries[4]["sizeBytes"], 20);
    EXPECT_EQ(entries[4]["extension"], ".wav");
    EXPECT_EQ(entries[10]["extension"], "");
    EXPECT_EQ(entries[3]["isDir"], true) << "a link to a folder is a folder";
}

TEST_F(FileBrowserTest, TheListingStopsAtTheCap) {
    // The cap is 4096 entries. One below it the flag is false; at exactly 4096 it is already true
    // although all entries are there, so it says that the cap was reached and not that something
    // was left out.
    for (size_t i = 0; i < 4095; ++i) File(dir / ("f" + std::to_string(i)), 0);
    json m = List(dir.string());
    EXPECT_EQ(m["entries"].size(), 4095u);
    EXPECT_EQ(m["truncated"], false);
    File(dir / "g4095", 0);
    m = List(dir.string());
    EXPECT_EQ(m["entries"].size(), 4096u);
    EXPECT_EQ(m["truncated"], true);
    for (size_t i = 4096; i < 5000; ++i) File(dir / ("g" + std::to_string(i)), 0);
    m = List(dir.string());
    EXPECT_EQ(m["entries"].size(), 4096u);
    EXPECT_EQ(m["truncated"], true);
}

TEST_F(FileBrowserTest, BadPathsGetTheFixedErrorTexts) {
    File(dir / "a.wav");
    struct Case {
        std::string text;
        std::string error;
    };
    // Text of blanks alone counts as no path. The last row holds a NUL after an existing folder:
    // cut at the NUL, as a C string would be, it would name that folder and list it, so the whole
    // text has to be judged.
    const Case cases[] = {
        {"", "Missing path"},
        {" \t\r\n", "Missing path"},
        {(dir / "a.wav").string(), "La ruta no es una carpeta."},
        {(dir / "missing").string(), "La ruta no existe."},
        {dir.string() + std::string(1, '\0') + "x", "La ruta no existe."},
    };
    for (const Case& c : cases) {
        const json m = List(c.text);
        EXPECT_EQ(m["error"], c.error) << c.text;
        // On an error the path comes back as it was sent, blanks included, unlike the trimmed path
        // of a successful listing.
        EXPECT_EQ(m["path"], c.text);
        EXPECT_EQ(m["parentPath"], "");
        EXPECT_TRUE(m["entries"].empty());
        EXPECT_FALSE(m.contains("truncated"));
        EXPECT_FALSE(m.contains("op") || m.contains("_hostBridgeRequestId"));
    }
}

TEST_F(FileBrowserTest, TrimmedPathsAndTheirParents) {
    fs::create_directory(dir / "sub");
    struct Case {
        std::string text;
        std::string path;
        std::string parent;
    };
    // Only outer blanks are trimmed; a trailing slash stays. The parent of "x/sub/" is then
    // "x/sub", as std::filesystem defines it. The same library calls "/" its own parent, but the
    // reply gives an empty parent there.
    const Case cases[] = {
        {"  " + (dir / "sub").string() + " \n", (dir / "sub").string(), dir.string()},
        {(dir / "sub").string() + "/", (dir / "sub").string() + "/", (dir / "sub").string()},
        {"/", "/", ""},
    };
    for (const Case& c : cases) {
        const json m = List(c.text);
        EXPECT_FALSE(m.contains("error")) << m.dump();
        EXPECT_EQ(m["path"], c.path);
        EXPECT_EQ(m["parentPath"], c.parent);
    }
}

TEST_F(FileBrowserTest, AFolderThatCannotBeOpenedListsNothing) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
    fs::create_directory(dir / "locked");
    File(dir / "locked" / "a.wav");
    // Access is taken away last, because the file inside could not be created afterwards.
    fs::permissions(dir / "locked", fs::perms::none);
    const json m = List((dir / "locked").string());
    // The page gets the same reply as for an empty folder, with no error to tell them apart.
    EXPECT_FALSE(m.contains("error"));
    EXPECT_TRUE(m["entries"].empty());
    EXPECT_EQ(m["truncated"], false);
}

// Answers every file dialog with one path.
class ChoosingHost : public DialogHost {
public:
    explicit ChoosingHost(std::string path) : path_(std::move(path)) {}
    void AskMessageBox(const MessageBoxRequest&, MessageBoxCallback answer) override {
        answer(MessageBoxAnswer::kOk);
    }
    // The answer is given before this call returns, so the test can use the chosen path right
    // after the dialog function without running an event loop.
    void AskFileDialog(const FileDialogRequest&, PathCallback answer) override { answer(path_); }

private:
    std::string path_;
};

TEST_F(FileBrowserTest, OnlyPathsOfferedToThePageAreOpenedOrRevealed) {
    fs::create_directory(dir / "Sets");
    File(dir / "Sets" / "take.wav");
    File(dir / "chosen.qvp");
    File(dir / "-rf");
    ForgetOfferedPaths();
    WebRequestTable table;
    RegisterFileBrowserRequestHandlers(table);
    std::vector<std::vector<std::string>> started;
    // Records each command line instead of starting a program. The lambda refers to a local
    // vector, so it must be taken out again before the test ends.
    SetBrowserCommandStarter([&](const std::vector<std::string>& argv) {
        started.push_back(argv);
        return true;
    });
    AdvanceMainShellWebViewGeneration();
    const auto open = [&](const std::string& path, bool reveal) {
        FakeWebView view;
        ExecuteBrowserOpenExternalRequest(&view, reveal ? "browser:revealInExplorer" : "browser:openExternal",
                                          path, reveal);
        EXPECT_EQ(view.messages.size(), 1u);
        json m = view.messages.empty() ? json() : view.messages.back();
        EXPECT_EQ(m["op"], reveal ? "browser:revealInExplorer" : "browser:openExternal");
        EXPECT_EQ(m["path"], path);
        return m;
    };
    const std::string take = (dir / "Sets" / "take.wav").string();
    json m = open("", false);
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["exists"], false);
    m = open((dir / "missing.wav").string(), true);
    EXPECT_EQ(m["exists"], false);
    // The file exists but no listing has shown it yet, so the reply separates the two facts:
    // exists is true and ok is false.
    m = open(take, false);
    EXPECT_EQ(m["ok"], false);
    EXPECT_EQ(m["exists"], true);
    EXPECT_EQ(m["error"], "pathNotOffered");
    EXPECT_TRUE(started.empty()) << "nothing is started for a path the page was never shown";

    // Listing a folder offers its entries and the folder itself, which is why "Sets" can be
    // revealed below.
    List((dir / "Sets").string());
    EXPECT_EQ(open(take, false)["ok"], true);
    EXPECT_EQ(open(take, true)["ok"], true);
    EXPECT_EQ(open((dir / "Sets").string(), true)["ok"], true);
    // Opening passes the file itself. Revealing a file passes the folder that holds it, and
    // revealing a folder passes that folder, so the last two commands are equal.
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", take},
                                                              {"xdg-open", (dir / "Sets").string()},
                                                              {"xdg-open", (dir / "Sets").string()}}));

    // A relative listing offers nothing: a relative name could reach the command as an option.
    const fs::path cwd = fs::current_path();
    // The current directory belongs to the whole process, so it is changed just for this listing
    // and put back before the next step.
    fs::current_path(dir);
    List(".");
    EXPECT_EQ(open("./-rf", false)["error"], "pathNotOffered");
    fs::current_path(cwd);

    // Another page view has not been shown the listing; a path the user chose in a dialog stays open
    // to it.
    AdvanceMainShellWebViewGeneration();
    EXPECT_EQ(open(take, false)["error"], "pathNotOffered");
    ChoosingHost host((dir / "chosen.qvp").string());
    SetDialogHost(&host);
    ShowLoadProjectDialog(dir.string(), nullptr);
    // The host is a local object, so its pointer is withdrawn as soon as the dialog has answered.
    SetDialogHost(nullptr);
    EXPECT_EQ(open((dir / "chosen.qvp").string(), false)["ok"], true);

    SetBrowserCommandStarter(nullptr);
    SetDialogChoiceObserver(nullptr);
    ForgetOfferedPaths();
}

TEST_F(FileBrowserTest, StateWithoutASessionHasNoProjectPath) {
    // A song left behind by another test would make the empty path below meaningless, so its
    // absence is checked first.
    ASSERT_EQ(GetRuntimeSong(), nullptr);
    FakeWebView view;
    ExecuteBrowserGetStateRequest(&view);
    ASSERT_EQ(view.messages.size(), 1u);
    EXPECT_EQ(view.messages[0]["type"], "browser:state");
    EXPECT_EQ(view.messages[0]["currentProjectPath"], "");
}

}  // namespace
