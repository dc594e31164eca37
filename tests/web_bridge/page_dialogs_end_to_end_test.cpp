// Dialogs through the page against the real program: the project load asks the page for a file, the
// page browses this machine's folders with "browser:listDir" and answers; a cancel ends the load; the
// batch conversion asks for a folder, asks about subfolders and reports its counts; in Spanish the
// same dialogs carry the Spanish texts.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::ConnectToProgram;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;

// A message without "type" reads as the empty string and matches no name. The message must be a
// JSON object, since value() throws on anything else.
bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

// Runs sox with the arguments (no shell); true when it made the file.
bool Sox(const std::vector<std::string>& args) {
    // The strings are owned here and argv points into them, so the list has to be complete before
    // the pointers are taken and has to outlive the spawn; a later insertion could move the
    // strings.
    std::vector<std::string> words{"sox"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks sox up in PATH and returns an error number instead of setting errno, so
    // any nonzero result means that no child was started and there is nothing to wait for.
    if (::posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // A signal can interrupt the wait before the child has ended; waiting again keeps the status
    // valid and leaves no zombie behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code has a meaning only after a normal exit, so a sox killed by a signal counts as
    // a failure too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Matches the kind as well as the type, so a dialog of another kind does not satisfy the wait.
// Callers check is_object() on the result before they read its fields.
json WaitForDialog(PageClient& page, const std::string& kind) {
    return page.WaitFor(
        [&](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == kind; });
}

// Completes the caller's payload with the fields every answer needs: {"button": "ok"} gains the
// type, the id of the shown dialog and the request id. The payload is taken by value, so the
// caller's copy is unchanged. It expects the answer to be accepted; answers that should be refused
// are sent by hand. A failed ASSERT leaves this helper, not the test that called it.
void AnswerDialog(PageClient& page, const json& shown, json answer, const std::string& request_id) {
    answer["type"] = "dialog:answer";
    answer["dialogId"] = shown["dialogId"];
    answer["requestId"] = request_id;
    page.Send(answer);
    const json ack = page.WaitForAck("dialog:answer");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
}

// Gives each test its own project folder and its own running program. SetUp only lays out files;
// the test calls Start itself, so it can first add files or change the preferences the program
// will start with.
class PageDialogsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        folder = app_data.base() / "projects";
        // Creates "projects" and "sub" in one call. The top level ends up with four entries (sub,
        // a.xml, a_CONVERTED.xml, song.qvp), which the listing test counts, so a file added here
        // changes that number.
        std::filesystem::create_directories(folder / "sub");
        // Two projects to convert, one of them in a subfolder, and the copy an earlier run wrote.
        std::ofstream(folder / "a.xml")
            << R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Id": 0}]})";
        std::ofstream(folder / "sub" / "b.xml")
            << R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Id": 0}]})";
        // The name marks this as a conversion's output; the batch test relies on it not being
        // counted as a project to convert.
        std::ofstream(folder / "a_CONVERTED.xml") << "{}";
        std::ofstream(folder / "song.qvp")
            << R"({"TotalTracks": 1, "TotalScenes": 2, "AudioTracks": [{"Id": 0}]})";
    }
    // The preferences are written before the program is created, so that it starts with them; the
    // Spanish test depends on this order. Start returns after the session has reached the page, so
    // a test's first request meets a loaded session.
    void Start(json prefs = JackSessionPreferences()) {
        TempAppData::Write(app_data.preferences(), prefs.dump());
        // Nothing here is listened to: with no JACK server of that name the program plays into its
        // silent output, so the tests need no server of the machine's.
        program = std::make_unique<Program>(
            app_data, std::vector<std::string>{program_page::NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        // Asking for a rebuild makes the program send sessionInit, which gives the test a definite
        // message to wait for.
        page.Send({{"type", "rebuildSession"}, {"requestId", "p0"}});
        ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "sessionInit"); }).is_object())
            << page.Seen();
    }
    // Members are destroyed in reverse order: the page client first, then the program, and last
    // the app data that both were using.
    TempAppData app_data;
    std::filesystem::path folder;
    // Empty until Start runs, because the program can be launched only once its preferences are on
    // disk.
    std::unique_ptr<Program> program;
    PageClient page;
};

TEST_F(PageDialogsEndToEnd, TheProjectLoadAsksThePageWhichBrowsesAndAnswers) {
    Start();
    // The path is sent with a leading space and a trailing newline; the reply has to name the
    // folder without them.
    page.Send({{"type", "browser:listDir"}, {"requestId", "b1"}, {"path", " " + folder.string() + "\n"}});
    json dir = page.WaitFor([](const json& m) { return IsType(m, "browser:dir"); });
    ASSERT_TRUE(dir.is_object()) << page.Seen();
    EXPECT_EQ(dir["path"], folder.string());
    EXPECT_EQ(dir["parentPath"], app_data.base().string());
    EXPECT_EQ(dir["truncated"], false);
    // Folders come before files: "sub" is first although "a.xml" sorts ahead of it by name, and
    // "song.qvp" is last.
    ASSERT_EQ(dir["entries"].size(), 4u) << dir.dump();
    EXPECT_EQ(dir["entries"][0]["name"], "sub");
    EXPECT_EQ(dir["entries"][0]["kind"], "directory");
    EXPECT_EQ(dir["entries"][3]["name"], "song.qvp");
    EXPECT_EQ(dir["entries"][3]["extension"], ".qvp");
    // The path may also arrive under "filepath". Here it names a file, so the reply is still a
    // browser:dir message, but one that carries an error.
    page.Send(
        {{"type", "browser:listDir"}, {"requestId", "b2"}, {"filepath", (folder / "song.qvp").string()}});
    dir = page.WaitFor([](const json& m) { return IsType(m, "browser:dir"); });
    // This text is Spanish even though the dialogs of the same session are in English.
    EXPECT_EQ(dir["error"], "La ruta no es una carpeta.") << dir.dump();
    // Opening starts another program: only for paths listed to this page (that starting is covered
    // with a stand-in starter by the unit test).
    page.Send({{"type", "browser:openExternal"}, {"requestId", "b4"}, {"path", app_data.folder().string()}});
    // The folder exists but was not listed to the page, so the refusal reports both facts: exists
    // is true, and the error says the path was not offered.
    json refused = page.WaitForAck("browser:openExternal");
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["exists"], true);
    EXPECT_EQ(refused["error"], "pathNotOffered");
    page.Send({{"type", "browser:revealInExplorer"},
               {"requestId", "b5"},
               {"path", (folder / "none.qvp").string()}});
    // A path that does not exist is reported through "exists" alone, without an error key, which
    // tells it apart from the refusal above.
    refused = page.WaitForAck("browser:revealInExplorer");
    EXPECT_EQ(refused["exists"], false) << refused.dump();
    EXPECT_FALSE(refused.contains("error"));
    page.Send({{"type", "browser:getState"}, {"requestId", "b3"}});
    EXPECT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "browser:state"); })["currentProjectPath"]
                    .is_string());

    page.Send({{"type", "projectLoad"}, {"requestId", "p1"}});
    json shown = WaitForDialog(page, "openFile");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Load project");
    EXPECT_EQ(shown["fileMustExist"], true);
    EXPECT_EQ(shown["filters"][0]["pattern"], "*.qvp;*.qvsong;*.json;*.xml");
    // The starting folder is the program's choice, so the test asks only that it is a real
    // directory.
    EXPECT_TRUE(std::filesystem::is_directory(shown["folder"].get<std::string>())) << shown.dump();
    const std::string chosen = (folder / "song.qvp").string();
    AnswerDialog(page, shown, {{"path", chosen}}, "d1");
    // The chosen path comes back to the page in a message of its own, separate from the ack of the
    // answer.
    json selected = page.WaitFor([](const json& m) { return IsType(m, "projectLoadSelected"); });
    ASSERT_TRUE(selected.is_object()) << page.Seen();
    EXPECT_EQ(selected["filepath"], chosen);

    // A path the dialog would not have offered is refused and the dialog stays open; a cancel ends the
    // load.
    page.Send({{"type", "projectLoad"}, {"requestId", "p2"}});
    shown = WaitForDialog(page, "openFile");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    // Sent by hand because AnswerDialog expects an accepted answer, and this one names a file that
    // is not there.
    page.Send({{"type", "dialog:answer"},
               {"requestId", "d2"},
               {"dialogId", shown["dialogId"]},
               {"path", (folder / "missing.qvp").string()}});
    json refused_path = page.WaitForAck("dialog:answer");
    EXPECT_EQ(refused_path["ok"], false) << refused_path.dump();
    EXPECT_EQ(refused_path["error"], "invalidPath");
    EXPECT_EQ(refused_path["reason"], "fileMissing");
    // Answers the same dialogId a second time; that it is accepted shows the refused path did not
    // end the dialog.
    AnswerDialog(page, shown, {{"cancelled", true}}, "d2b");
    // The "cancelled" condition passes over projectOperation messages that report something else.
    json cancelled = page.WaitFor(
        [](const json& m) { return IsType(m, "projectOperation") && m.value("cancelled", false); });
    ASSERT_TRUE(cancelled.is_object()) << page.Seen();
    EXPECT_EQ(cancelled["label"], "Project load cancelled");

    // An answer to a dialog that has ended is refused.
    page.Send({{"type", "dialog:answer"},
               {"requestId", "d4"},
               {"dialogId", shown["dialogId"]},
               {"cancelled", true}});
    // "shown" still holds the dialog that the cancel ended, so its id no longer belongs to an open
    // dialog.
    EXPECT_EQ(page.WaitForAck("dialog:answer")["error"], "unknownDialog");
}

// Sends the same import twice with a folder listing in between: refused before the listing,
// accepted after it. The listing is what makes the path acceptable, not the file or the target
// cell.
TEST_F(PageDialogsEndToEnd, ABrowsedFileIsImportedIntoACellOnceListed) {
    const std::vector<uint8_t> wav = program_page::ToneWav();
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the program starts.
    std::ofstream(folder / "tone.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    Start();
    const std::string tone = (folder / "tone.wav").string();
    const json import{
        {"type", "browser:importToCell"}, {"path", tone}, {"trackId", "t1"}, {"sceneId", "sc1"}};
    // Both attempts are built from the one constant request and differ only in requestId.
    json request = import;
    request["requestId"] = "i1";
    page.Send(request);
    json refused = page.WaitForAck("browser:importToCell");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["error"], "pathNotOffered") << refused.dump();

    page.Send({{"type", "browser:listDir"}, {"requestId", "b1"}, {"path", folder.string()}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "browser:dir"); }).is_object())
        << page.Seen();
    request["requestId"] = "i2";
    page.Send(request);
    json imported = page.WaitForAck("browser:importToCell");
    ASSERT_TRUE(imported.is_object()) << page.Seen();
    EXPECT_EQ(imported["ok"], true) << imported.dump();
    EXPECT_EQ(imported["pathValid"], true);
    EXPECT_EQ(imported["targetValid"], true);
    // The ack says that the import was accepted; the layer is announced separately. The test for
    // non-empty layers skips an update of the same cell that does not yet hold the clip.
    json layers = page.WaitFor([](const json& m) {
        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
               m.value("sceneId", "") == "sc1" && !m["layers"].empty();
    });
    EXPECT_TRUE(layers.is_object()) << "the browsed file never became a layer of the cell: " << page.Seen();
    EXPECT_TRUE(std::filesystem::exists(tone)) << "a browsed file is read in place";

    // The pool takes the path from the same earlier listing, and no track or scene is given.
    page.Send({{"type", "browser:addToClipsPool"}, {"requestId", "i3"}, {"path", tone}});
    json pooled = page.WaitForAck("browser:addToClipsPool");
    ASSERT_TRUE(pooled.is_object()) << page.Seen();
    EXPECT_EQ(pooled["ok"], true) << pooled.dump();
}

// A browsed file is decoded away from the thread that answers the page: a request sent right after
// the import is answered before the import is; a file that does not decode, or lasts longer than a
// clip may, is refused as such, not as a full command queue.
TEST_F(PageDialogsEndToEnd, ABrowsedImportLeavesThePageAnsweredAndRefusesWhatDoesNotDecode) {
    // Two minutes of silence: a FLAC of a few kilobytes that decodes into ten million samples.
    ASSERT_TRUE(Sox({"-n", "-r", "44100", "-c", "2", (folder / "quiet.flac").string(), "trim", "0", "120"}));
    // Eleven minutes, past the longest clip accepted, although the file is just as small.
    ASSERT_TRUE(Sox({"-n", "-r", "8000", "-c", "1", (folder / "long.flac").string(), "trim", "0", "660"}));
    // Begins with the FLAC marker, so the file looks right by name and by its first bytes and
    // fails only when its contents are decoded.
    std::ofstream(folder / "bad.flac", std::ios::binary) << "fLaC but nothing a decoder can read";
    Start();
    page.Send({{"type", "browser:listDir"}, {"requestId", "b1"}, {"path", folder.string()}});
    ASSERT_TRUE(page.WaitFor([](const json& m) { return IsType(m, "browser:dir"); }).is_object())
        << page.Seen();

    page.Send({{"type", "browser:importToCell"},
               {"requestId", "i1"},
               {"path", (folder / "quiet.flac").string()},
               {"trackId", "t1"},
               {"sceneId", "sc1"}});
    // Sent without waiting for the import's ack, so both requests are pending together and the
    // order of the replies shows whether decoding held up the page.
    page.Send({{"type", "getSession"}, {"requestId", "g1"}});
    std::vector<std::string> order;
    json imported;
    // The predicate doubles as a recorder: it notes each of the two replies as it arrives and ends
    // the wait once both are in, whichever came first. Waiting for them one after the other could
    // not show their order.
    page.WaitFor([&](const json& m) {
        if (IsType(m, "sessionInit")) order.push_back("session");
        if (IsType(m, "ack") && m.value("op", "") == "browser:importToCell") {
            order.push_back("import");
            imported = m;
        }
        return order.size() == 2;
    });
    // The session must come first. An import decoded on the answering thread would give "import",
    // "session".
    ASSERT_EQ(order, (std::vector<std::string>{"session", "import"})) << page.Seen();
    EXPECT_EQ(imported["ok"], true) << imported.dump();
    // The ack carries the id of the import request, although another request was answered in the
    // meantime.
    EXPECT_EQ(imported["_hostBridgeRequestId"], "i1") << imported.dump();
    json layers = page.WaitFor([](const json& m) {
        return IsType(m, "sceneLayersChanged") && m.value("trackId", "") == "t1" &&
               m.value("sceneId", "") == "sc1" && !m["layers"].empty();
    });
    EXPECT_TRUE(layers.is_object()) << "the browsed FLAC never became a layer of the cell: " << page.Seen();

    // One file cannot be decoded and the other is too long, yet both give the same error. The path
    // and the target are still reported as valid, so the refusal is about the audio alone. The
    // clips pool has to refuse them as the cell does.
    for (const char* name : {"bad.flac", "long.flac"}) {
        SCOPED_TRACE(name);
        page.Send({{"type", "browser:importToCell"},
                   {"requestId", std::string("i-") + name},
                   {"path", (folder / name).string()},
                   {"trackId", "t1"},
                   {"sceneId", "sc2"}});
        json refused = page.WaitForAck("browser:importToCell");
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"], "audioDecodeFailed") << refused.dump();
        EXPECT_EQ(refused["pathValid"], true);
        EXPECT_EQ(refused["targetValid"], true);
        page.Send({{"type", "browser:addToClipsPool"},
                   {"requestId", std::string("p-") + name},
                   {"path", (folder / name).string()}});
        refused = page.WaitForAck("browser:addToClipsPool");
        ASSERT_TRUE(refused.is_object()) << page.Seen();
        EXPECT_EQ(refused["error"], "audioDecodeFailed") << refused.dump();
    }
}

// Follows one conversion through its three dialogs (folder, subfolders, result), each shown after
// the one before is answered, and then looks at the files on disk.
TEST_F(PageDialogsEndToEnd, TheBatchConversionAsksForAFolderAndReportsItsCounts) {
    Start();
    page.Send({{"type", "shellCommand"}, {"requestId", "c1"}, {"id", 40010}});
    json shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Select a folder to search for XML files");
    AnswerDialog(page, shown, {{"path", folder.string()}}, "d1");
    shown = WaitForDialog(page, "messageBox");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Include subfolders");
    EXPECT_EQ(shown["text"], "Do you want to include subfolders in the search?");
    EXPECT_EQ(shown["buttons"], "yesNoCancel");
    EXPECT_EQ(shown["icon"], "question");
    // "yes" is what brings sub/b.xml into the search; together with a.xml it makes the count of 2
    // below. song.qvp is not an XML file and a_CONVERTED.xml is an earlier output, so neither adds
    // to it.
    AnswerDialog(page, shown, {{"button", "yes"}}, "d2");
    shown = WaitForDialog(page, "messageBox");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Batch conversion");
    // Both projects are converted beside themselves; the copy an earlier run wrote is not converted
    // again.
    EXPECT_EQ(shown["text"], "Project conversion has finished. Files converted: 2");
    AnswerDialog(page, shown, {{"button", "ok"}}, "d3");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "a_CONVERTED.xml"));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "sub" / "b_CONVERTED.xml"));
    // This file would appear if the search took an earlier output for a project.
    EXPECT_FALSE(std::filesystem::exists(folder / "a_CONVERTED_CONVERTED.xml"));
    // The copy must hold project data, not merely exist.
    EXPECT_NE(TempAppData::Read(folder / "sub" / "b_CONVERTED.xml").find("\"TotalTracks\""),
              std::string::npos);

    // An empty folder: the nothing-found box.
    std::filesystem::create_directories(folder / "empty");
    // The picked folder lies inside the one converted above, but the search does not go upwards,
    // so those projects are not found. The subfolder question is still asked before the result.
    page.Send({{"type", "shellCommand"}, {"requestId", "c2"}, {"id", 40010}});
    shown = WaitForDialog(page, "pickFolder");
    AnswerDialog(page, shown, {{"path", (folder / "empty").string()}}, "d4");
    shown = WaitForDialog(page, "messageBox");
    AnswerDialog(page, shown, {{"button", "no"}}, "d5");
    shown = WaitForDialog(page, "messageBox");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["text"], "No XML files were found to convert.");
    AnswerDialog(page, shown, {{"button", "ok"}}, "d6");
}

// A conversion replaces the session: with unsaved changes the page is asked first, "cancel" keeps the
// session (no folder is asked for) and "discard" goes on. The About box names the program.
TEST_F(PageDialogsEndToEnd, AConversionAsksAboutUnsavedChangesFirst) {
    Start();
    page.Send({{"type", "setTrackName"}, {"requestId", "n1"}, {"trackId", "t1"}, {"name", "Changed"}});
    ASSERT_TRUE(page.WaitForAck("setTrackName").is_object()) << page.Seen();
    // Waits for a message other than the ack that carries the new name, so the change has really
    // been made before the conversion is requested; otherwise the session might still count as
    // unchanged and no prompt would come.
    ASSERT_TRUE(page.WaitFor([](const json& m) {
                        return !IsType(m, "ack") && m.dump().find("Changed") != std::string::npos;
                    })
                    .is_object());
    // Matches on the transition too, so a prompt raised for some other reason would not be taken
    // for the conversion's.
    const auto prompt = [&] {
        return page.WaitFor([](const json& m) {
            return IsType(m, "unsavedProjectTransitionPrompt") &&
                   m.value("transition", "") == "projectConversion";
        });
    };
    page.Send({{"type", "shellCommand"}, {"requestId", "c1"}, {"id", 40010}});
    json asked = prompt();
    ASSERT_TRUE(asked.is_object()) << page.Seen();
    EXPECT_EQ(asked["hasUnsavedChanges"], true);
    // The response carries the prompt's own requestId, not a new one; that is how it is tied to
    // the question.
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "cancel"}});
    // The next dialog the page sees is the About box, not a folder picker.
    page.Send({{"type", "shellCommand"}, {"requestId", "c2"}, {"id", 40017}});
    // Accepts a dialog of any kind on purpose: a folder picker opened despite the cancel would be
    // caught here and fail the check of the kind. WaitForDialog would look past it.
    json shown = page.WaitFor([](const json& m) { return IsType(m, "dialog:show"); });
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["kind"], "messageBox") << shown.dump();
    EXPECT_EQ(shown["title"], "About this software");
    // rfind with position 0 tests the beginning of the text only, so the rest of the version may
    // change without touching the test.
    EXPECT_EQ(shown["text"].get<std::string>().rfind("Quillvar 0.", 0), 0u) << shown.dump();
    EXPECT_EQ(shown["buttons"], "ok");
    AnswerDialog(page, shown, {{"button", "ok"}}, "d1");

    // Cancelling kept the session and its unsaved change, so the same command has to ask again.
    page.Send({{"type", "shellCommand"}, {"requestId", "c3"}, {"id", 40010}});
    asked = prompt();
    ASSERT_TRUE(asked.is_object()) << page.Seen();
    page.Send({{"type", "unsavedProjectTransitionPromptResponse"},
               {"requestId", asked["requestId"]},
               {"action", "discard"}});
    shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    // Cancelling the picker ends the command before anything is converted.
    AnswerDialog(page, shown, {{"cancelled", true}}, "d2");
}

// Window command 40009 converts one picked file beside itself and says where; a file that cannot be
// loaded is not saved and the box says so.
TEST_F(PageDialogsEndToEnd, OneProjectFileIsConvertedBesideItself) {
    // Written before Start beside the valid a.xml; it is not valid JSON, so loading it has to
    // fail.
    std::ofstream(folder / "broken.xml") << "{not json";
    Start();
    // One row per picked file. The expected text contains the full path, which differs between
    // runs, so it is put together from the fixture's folder.
    struct Case {
        std::string file;
        std::string title;
        std::string text;
        bool written;
    };
    const Case cases[] = {
        {"a.xml", "Save successful",
         "The file was saved successfully as " + (folder / "a_new2024.xml").string(), true},
        {"broken.xml", "Conversion failed",
         "The project could not be loaded: " + (folder / "broken.xml").string(), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Gives every request of a round its own id: c1, d1, e1 for the first file and c2, d2, e2
        // for the second.
        const std::string id = std::to_string(++n);
        page.Send({{"type", "shellCommand"}, {"requestId", "c" + id}, {"id", 40009}});
        json shown = WaitForDialog(page, "openFile");
        ASSERT_TRUE(shown.is_object()) << page.Seen();
        EXPECT_EQ(shown["filters"][0]["pattern"], "*.xml") << shown.dump();
        AnswerDialog(page, shown, {{"path", (folder / c.file).string()}}, "d" + id);
        shown = WaitForDialog(page, "messageBox");
        ASSERT_TRUE(shown.is_object()) << page.Seen();
        EXPECT_EQ(shown["title"], c.title);
        EXPECT_EQ(shown["text"], c.text);
        AnswerDialog(page, shown, {{"button", "ok"}}, "e" + id);
        // The stem drops the extension, so "a.xml" leads to "a_new2024.xml". For "broken.xml" the
        // same rule gives the name that must not exist, which shows that a failed load leaves no
        // copy behind.
        const std::filesystem::path copy =
            folder / (std::filesystem::path(c.file).stem().string() + "_new2024.xml");
        EXPECT_EQ(std::filesystem::is_regular_file(copy), c.written);
    }
    EXPECT_NE(TempAppData::Read(folder / "a_new2024.xml").find("\"TotalTracks\""), std::string::npos);
}

// Walks through a folder picker, a message box and a file dialog, since each kind has texts of its
// own. The language is set in the preferences before Start, so the program has it from the
// beginning.
TEST_F(PageDialogsEndToEnd, InSpanishTheDialogsCarryTheSpanishTexts) {
    json prefs = JackSessionPreferences();
    prefs["uiLanguage"] = "ES";
    Start(prefs);
    page.Send({{"type", "shellCommand"}, {"requestId", "c1"}, {"id", 40010}});
    json shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Selecciona una carpeta para buscar archivos XML");
    // Besides the translated texts, the dialog carries a flag that tells the page which language
    // it is in.
    EXPECT_EQ(shown["spanish"], true);
    AnswerDialog(page, shown, {{"path", folder.string()}}, "d1");
    shown = WaitForDialog(page, "messageBox");
    EXPECT_EQ(shown["title"], "Incluir subcarpetas");
    EXPECT_EQ(shown["text"], "¿Quieres incluir subcarpetas en la búsqueda?");
    // Cancelling at the subfolder question ends the conversion, and the project load that follows
    // can open its own dialog.
    AnswerDialog(page, shown, {{"button", "cancel"}}, "d2");

    page.Send({{"type", "projectLoad"}, {"requestId", "p1"}});
    shown = WaitForDialog(page, "openFile");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Cargar proyecto");
    // Filter names are translated as well; this second entry is the one for all files.
    EXPECT_EQ(shown["filters"][1]["name"], "Todos los archivos (*.*)");
}

}  // namespace
