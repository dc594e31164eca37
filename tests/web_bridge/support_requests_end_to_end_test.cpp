// The setup view's requests that reach outside the program, against the real program on the JACK
// dummy server: the diagnostic log's folder and file are created when missing and handed to the
// desktop opener (recorded, never started, under test), the plug-in folder picker sends the chosen
// folder and nothing on cancel, the metronome sound picker imports a WAV as the user click, and
// project templates are added, listed and removed.
#include <gtest/gtest.h>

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
using program_page::JackServerRunning;
using program_page::JackSessionPreferences;
using program_page::PageClient;
using program_page::Program;

// value() throws when m is not a JSON object, so m must be one; a message without a type reads as
// "" and matches none of the types asked for here.
bool IsType(const json& m, const char* type) { return m.value("type", "") == type; }

// The kind picks out the dialog among the page's other messages. The callers check the result with
// is_object() before they read its title or dialogId.
json WaitForDialog(PageClient& page, const std::string& kind) {
    return page.WaitFor(
        [&](const json& m) { return IsType(m, "dialog:show") && m.value("kind", "") == kind; });
}

// The answer is taken by value because the three envelope fields are added to it. The dialogId
// copied from `shown` ties it to that dialog, while request_id belongs to the answer itself and
// not to the request that opened the dialog. A failed assertion leaves this helper but not the
// calling test, which then goes on to its own waits.
void AnswerDialog(PageClient& page, const json& shown, json answer, const std::string& request_id) {
    answer["type"] = "dialog:answer";
    answer["dialogId"] = shown["dialogId"];
    answer["requestId"] = request_id;
    page.Send(answer);
    ASSERT_EQ(page.WaitForAck("dialog:answer")["ok"], true) << page.Seen();
}

class SupportRequestsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The check comes before anything is started: a skip in SetUp returns at once and
        // GoogleTest leaves the test body out, so no test meets a null `program`.
        if (!JackServerRunning())
            GTEST_SKIP() << "no JACK server; start one with scripts/jack-dummy.sh start";
        // The preferences have to be on disk before the program starts, since they are its
        // start-up settings.
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        program = std::make_unique<Program>(app_data);
        std::string why;
        // A fatal failure in SetUp also keeps the test body from running, so the tests can take a
        // connected page for granted.
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
    }
    // The argument vectors the program handed to the desktop opener, one per line.
    std::string Opened() const { return TempAppData::Read(app_data.base() / "opened.txt"); }

    // Members are destroyed in reverse order: the page first, then the program, then this folder
    // object, so it outlives the process that works in it.
    TempAppData app_data;
    // Held by pointer because it can be built only in SetUp, once the preferences are written.
    std::unique_ptr<Program> program;
    PageClient page;
};

TEST_F(SupportRequestsEndToEnd, TheDiagnosticLogIsCreatedAndOpened) {
    const std::filesystem::path file = app_data.folder() / "quillvar_log.txt";
    // A log left from the start-up would hide whether the request creates one, so it is removed
    // first. A file that is not there is no error: remove() then just returns false.
    std::filesystem::remove(file);
    page.Send({{"type", "diagnosticLog:openFile"}, {"requestId", "l1"}});
    json ack = page.WaitForAck("diagnosticLog:openFile");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["exists"], true);
    EXPECT_EQ(ack["path"], file.string());
    // The answer carries the requestId of the request it belongs to, here "l1".
    EXPECT_EQ(ack["_hostBridgeRequestId"], "l1");
    EXPECT_TRUE(std::filesystem::is_regular_file(file));

    page.Send({{"type", "diagnosticLog:openDirectory"}, {"requestId", "l2"}});
    ack = page.WaitForAck("diagnosticLog:openDirectory");
    ASSERT_TRUE(ack.is_object()) << page.Seen();
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["exists"], true);
    EXPECT_EQ(ack["path"], app_data.folder().string());
    // The whole record is compared, so an extra, missing or swapped launch fails. Each line is the
    // opener's name, a tab and the path: the file from the first request, then the folder from the
    // second.
    EXPECT_EQ(Opened(), "xdg-open\t" + file.string() + "\nxdg-open\t" + app_data.folder().string() + "\n");
}

TEST_F(SupportRequestsEndToEnd, ThePluginFolderPickerSendsOnlyAChosenFolder) {
    page.Send({{"type", "pluginDirectories:browse"}, {"requestId", "p1"}});
    json shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Select Plugin Directory");
    // That nothing follows a cancel cannot be waited for, so the test goes on to a second picker
    // with a chosen folder and counts the selections at the end.
    AnswerDialog(page, shown, {{"cancelled", true}}, "d1");

    page.Send({{"type", "pluginDirectories:browse"}, {"requestId", "p2"}});
    shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    AnswerDialog(page, shown, {{"path", app_data.base().string()}}, "d2");
    json selected = page.WaitFor([](const json& m) { return IsType(m, "pluginDirectories:selected"); });
    ASSERT_TRUE(selected.is_object()) << page.Seen();
    EXPECT_EQ(selected["directory"], app_data.base().string());
    // The cancelled picker sent nothing: this is the only selection.
    const std::string seen = page.Seen();
    // Equal first and last positions mean a single occurrence. Text without any would give npos
    // twice and pass too, which is why the selection is waited for first.
    EXPECT_EQ(seen.find("pluginDirectories:selected"), seen.rfind("pluginDirectories:selected")) << seen;
}

TEST_F(SupportRequestsEndToEnd, AMetronomeSoundIsImportedAsTheUserClick) {
    // 4410 frames are a tenth of a second at 44100 Hz.
    const std::vector<uint8_t> wav = program_page::ToneWav(4410);
    const std::filesystem::path source = app_data.base() / "Kick 01.wav";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program is asked to read it.
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // A file that exists but holds no audio: choosing it must fail the import without counting as
    // a cancel.
    std::ofstream(app_data.base() / "empty.wav") << "";
    // `answer` is what the page replies to the dialog; `expected` lists the fields the import's
    // answer must hold. Each `expected` needs both "ok" and "cancelled", because the loop reads
    // them through a const json, where [] cannot add a missing key.
    struct Case {
        json answer;
        json expected;
    };
    // A cancel, a failed import and a successful one, in that order; the display name of the last
    // is the file name without its extension.
    const Case cases[] = {
        {{{"cancelled", true}}, {{"ok", false}, {"cancelled", true}}},
        {{{"path", (app_data.base() / "empty.wav").string()}}, {{"ok", false}, {"cancelled", false}}},
        {{{"path", source.string()}},
         {{"ok", true},
          {"cancelled", false},
          {"soundId", "USER"},
          {"displayName", "Kick 01"},
          {"sourcePath", source.string()}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The ids run m1, m2, m3, and the dialog answers use dm1, dm2, dm3, so no id is used
        // twice.
        const std::string id = "m" + std::to_string(++n);
        page.Send({{"type", "metronome:importSound"}, {"requestId", id}});
        json shown = WaitForDialog(page, "openFile");
        ASSERT_TRUE(shown.is_object()) << page.Seen();
        EXPECT_EQ(shown["title"], "Import metronome sound");
        AnswerDialog(page, shown, c.answer, "d" + id);
        json ack = page.WaitForAck("metronome:importSound");
        ASSERT_TRUE(ack.is_object()) << page.Seen();
        EXPECT_EQ(ack["_hostBridgeRequestId"], id) << ack.dump();
        // Only the expected keys are compared; other fields in the answer are ignored.
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(ack[key], value) << key << ack.dump();
        // Only the empty file gets here. Its answer must give some reason, but the wording is left
        // open.
        if (c.expected["ok"] == false && c.expected["cancelled"] == false) {
            EXPECT_TRUE(ack["error"].is_string() && !ack["error"].get<std::string>().empty()) << ack.dump();
        }
    }
    // The imported copy has a fixed name, whatever the source was called.
    EXPECT_TRUE(std::filesystem::is_regular_file(app_data.folder() / "samples" / "MetronomeUser.wav"));
}

// Templates: the never-saved session is saved through the page's dialog first, then copied into a
// folder of its own under the templates folder; the state lists it and the preferences start new
// sessions from it; removing it deletes its folder; an index past the end is refused. Every answer
// carries its request's id, a cancelled dialog's too.
TEST_F(SupportRequestsEndToEnd, ATemplateIsAddedListedAndRemoved) {
    page.Send({{"type", "projectTemplates:addCurrent"},
               {"requestId", "t1"},
               {"templateName", "Live: set"},
               {"includeAudioClips", true}});
    json shown = WaitForDialog(page, "saveFile");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Save current project before adding it as template");
    // The project is saved outside the templates folder. The last part of the test chooses this
    // same folder as the templates folder and expects to find Set.qvp there.
    AnswerDialog(page, shown, {{"path", (app_data.base() / "Set.qvp").string()}}, "d1");
    json added = page.WaitForAck("projectTemplates:addCurrent");
    ASSERT_TRUE(added.is_object()) << page.Seen();
    // The colon of "Live: set" becomes an underscore and the space stays; the result names both
    // the folder and the file in it.
    const std::filesystem::path file = app_data.folder() / "Templates" / "Live_ set" / "Live_ set.qvp";
    EXPECT_EQ(added["path"], file.string());
    EXPECT_EQ(added["_hostBridgeRequestId"], "t1") << "each answer carries its request's id";
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    EXPECT_TRUE(std::filesystem::is_regular_file(app_data.base() / "Set.qvp"));
    json state = page.WaitFor([](const json& m) { return IsType(m, "projectTemplates:state"); });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["projectTemplates"], json::array({file.string()}));
    EXPECT_EQ(state["templatePath"], file.string());
    EXPECT_EQ(state["templateIncludeAudioClips"], true);
    // The request did not mention MIDI clips, and the flag is reported as false.
    EXPECT_EQ(state["templateIncludeMidiClips"], false);
    page.Send({{"type", "getPreferences"}, {"requestId", "t2"}});
    json prefs = page.WaitFor([](const json& m) { return IsType(m, "preferencesState"); });
    EXPECT_EQ(prefs["initSongMode"], "TEMPLATE") << prefs.dump();
    EXPECT_EQ(prefs["templatePath"], file.string());

    // Both removals are sent before an answer is read. The list has one entry, so index 5 is past
    // its end and index 0 is the template just added.
    page.Send({{"type", "projectTemplates:remove"}, {"requestId", "t3"}, {"templateIndex", 5}});
    page.Send({{"type", "projectTemplates:remove"}, {"requestId", "t4"}, {"templateIndex", 0}});
    json refused = page.WaitForAck("projectTemplates:remove");
    ASSERT_TRUE(refused.is_object()) << page.Seen();
    EXPECT_EQ(refused["templateIndex"], 5);
    EXPECT_EQ(refused["_hostBridgeRequestId"], "t3");
    EXPECT_EQ(refused.value("error", ""), "invalidValue") << "the index past the end is refused in words";
    // Both answers have the same op, so the index tells them apart. The default of -1 keeps an
    // answer without an index from passing for index 0.
    json removed = page.WaitFor([](const json& m) {
        return IsType(m, "ack") && m.value("op", "") == "projectTemplates:remove" && m.value("templateIndex", -1) == 0;
    });
    ASSERT_TRUE(removed.is_object()) << page.Seen();
    EXPECT_FALSE(removed.contains("error")) << removed;
    EXPECT_EQ(removed["_hostBridgeRequestId"], "t4");
    // The parent path is the template's own folder, so this shows that the folder went and not
    // just the project file.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    // Waiting for an empty list passes over states that still show the template. The type is
    // tested first, so the list is looked up only in messages that carry it.
    state = page.WaitFor(
        [](const json& m) { return IsType(m, "projectTemplates:state") && m["projectTemplates"].empty(); });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    EXPECT_EQ(state["templatePath"], "");

    page.Send({{"type", "projectTemplates:directory:browse"}, {"requestId", "t5"}});
    shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    EXPECT_EQ(shown["title"], "Select templates folder");
    AnswerDialog(page, shown, {{"path", app_data.base().string()}}, "d2");
    json selected =
        page.WaitFor([](const json& m) { return IsType(m, "projectTemplates:directory:selected"); });
    ASSERT_TRUE(selected.is_object()) << page.Seen();
    EXPECT_EQ(selected["directory"], app_data.base().string());
    EXPECT_EQ(selected["_hostBridgeRequestId"], "t5");
    page.Send({{"type", "projectTemplates:refresh"}, {"requestId", "t6"}});
    const json refreshed = page.WaitForAck("projectTemplates:refresh");
    ASSERT_TRUE(refreshed.is_object()) << page.Seen();
    EXPECT_EQ(refreshed["_hostBridgeRequestId"], "t6");
    // Matching on the folder passes over a state that still names the former templates folder.
    state = page.WaitFor([&](const json& m) {
        return IsType(m, "projectTemplates:state") &&
               m.value("templateBaseDir", "") == app_data.base().string();
    });
    ASSERT_TRUE(state.is_object()) << page.Seen();
    // The project saved in that folder is now found as a template.
    EXPECT_NE(state["projectTemplates"].dump().find("Set.qvp"), std::string::npos) << state.dump();

    // A cancelled folder dialog answers its request too.
    page.Send({{"type", "projectTemplates:directory:browse"}, {"requestId", "t7"}});
    shown = WaitForDialog(page, "pickFolder");
    ASSERT_TRUE(shown.is_object()) << page.Seen();
    AnswerDialog(page, shown, {{"cancelled", true}}, "d3");
    // A chosen folder is answered with a "projectTemplates:directory:selected" message, a cancel
    // with an acknowledgement of the browse request itself.
    const json cancelled = page.WaitForAck("projectTemplates:directory:browse");
    ASSERT_TRUE(cancelled.is_object()) << page.Seen();
    EXPECT_EQ(cancelled["_hostBridgeRequestId"], "t7");
    EXPECT_EQ(cancelled["cancelled"], true) << cancelled.dump();
}

}  // namespace
