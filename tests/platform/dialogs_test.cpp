// The dialog interface against a scripted host: the English and Spanish texts, the fixed dialogs'
// contents, the extension a save adds, the answers a dialog would not have allowed, and the default
// answers while no page can be asked.
#include "platform/dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_dialogs.h"

namespace fs = std::filesystem;

namespace {

// Exercises the dialog functions without showing anything. A call builds a request and hands it to
// the installed host; ScriptedHost records it and answers at once, and the dialog code then checks
// or completes that answer before the test's callback receives it. The host and the language
// source are installed for the whole process, so the fixture sets both before each test and clears
// them afterwards. `g_spanish` is what the language source reads: assign it before the call whose
// texts are to be checked.
bool g_spanish = false;
// Asked again for later lookups, so a test can switch language midway without installing the
// source again.
bool Spanish() { return g_spanish; }

// Answers each question with what the test scripted and keeps what it was asked.
class ScriptedHost : public DialogHost {
public:
    // The answer is given before this returns, so a test can look at the result on its next line.
    void AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) override {
        boxes.push_back(request);
        answer(box_answer);
    }
    void AskFileDialog(const FileDialogRequest& request, PathCallback answer) override {
        files.push_back(request);
        answer(path_answer);
    }
    MessageBoxAnswer box_answer = MessageBoxAnswer::kOk;
    // Empty stands for a cancelled dialog.
    std::optional<std::string> path_answer;
    std::vector<MessageBoxRequest> boxes;
    std::vector<FileDialogRequest> files;
};

class DialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_spanish = false;
        SetDialogLanguageSource(Spanish);
        SetDialogHost(&host);
        // The process id keeps test programs running side by side out of each other's folder.
        folder = fs::temp_directory_path() / ("qv-dialogs-" + std::to_string(::getpid()));
        // Creates the parent as well. `sub` serves as an existing folder and, below it, `song.qvp`
        // as an existing file for the answers to name.
        fs::create_directories(folder / "sub");
        std::ofstream(folder / "song.qvp") << "{}";
    }
    void TearDown() override {
        // The installed pointer refers to a member of this fixture, so it has to be withdrawn
        // before the fixture is destroyed.
        SetDialogHost(nullptr);
        SetDialogLanguageSource(nullptr);
        fs::remove_all(folder);
    }
    // Scripts the host's answer, runs one dialog call and returns what its callback received. The
    // callback writes to a local variable, so this works only for calls that answer before they
    // return.
    std::optional<std::string> Ask(const std::function<void(PathCallback)>& ask,
                                   std::optional<std::string> scripted) {
        host.path_answer = std::move(scripted);
        // A marker no dialog would give: it tells a callback that never ran from one that ran with
        // no path.
        std::optional<std::string> got = std::string("not answered");
        ask([&](std::optional<std::string> p) { got = std::move(p); });
        return got;
    }
    ScriptedHost host;
    fs::path folder;
};

TEST_F(DialogsTest, CaptionsAndFiltersFollowTheLanguage) {
    // Pins the number of caption pairs, English first and Spanish second; adding a pair means
    // changing this number.
    ASSERT_EQ(DialogCaptionTable().size(), 21u);
    EXPECT_EQ(DialogCaptionTable().front().first, "Save project as");
    EXPECT_EQ(DialogCaptionTable().back().second, "Conversión por lotes");
    struct Case {
        bool spanish;
        std::string caption;
        std::string expected;
    };
    // The lookup works from either side of a pair: with Spanish off, "Guardado exitoso" becomes
    // "Save successful". A caption already in the wanted language, one not in the table and an
    // empty one come back unchanged.
    const Case cases[] = {
        {true, "Save successful", "Guardado exitoso"},
        {false, "Guardado exitoso", "Save successful"},
        {true, "Info", "Información"},
        {false, "Metronome sound", "Metronome sound"},
        {true, "Not in the table", "Not in the table"},
        {false, "Not in the table", "Not in the table"},
        {true, "", ""},
        {true, "error", "error"},
    };
    for (const Case& c : cases) {
        g_spanish = c.spanish;
        EXPECT_EQ(LocalizeCaption(c.caption), c.expected) << c.caption << " spanish=" << c.spanish;
    }
    g_spanish = true;
    EXPECT_EQ(LocalizedFileFilter(FileFilterKind::kAudio).name, "Archivos de audio (*.wav;*.flac;*.mp3)");
    EXPECT_EQ(LocalizedFileFilter(FileFilterKind::kAll).name, "Todos los archivos (*.*)");
    // Spanish is on here, so the null second text is the one picked; it gives an empty string and
    // does not fall back to "a".
    EXPECT_EQ(PickLocalizedText("a", nullptr), "");
    g_spanish = false;
    EXPECT_EQ(LocalizedFileFilter(FileFilterKind::kProject).name,
              "Quillvar project (*.qvp;*.qvsong;*.json;*.xml)");
    // The pattern is the same list that the filter's name shows in parentheses.
    EXPECT_EQ(LocalizedFileFilter(FileFilterKind::kProject).pattern, "*.qvp;*.qvsong;*.json;*.xml");
    EXPECT_EQ(LocalizedFileFilter(FileFilterKind::kMp4).pattern, "*.mp4");
}

TEST_F(DialogsTest, MessageBoxesAreCaptionedAndLocalized) {
    g_spanish = true;
    ShowInfoMessageBox("Save successful", "ok");
    // A null caption falls back to the information caption, which is then localized like any
    // other.
    ShowInfoMessageBox(nullptr, "text");
    ASSERT_EQ(host.boxes.size(), 2u);
    EXPECT_EQ(host.boxes[0].caption, "Guardado exitoso");
    EXPECT_EQ(host.boxes[1].caption, "Información");
    EXPECT_EQ(host.boxes[1].buttons, MessageBoxButtons::kOk);
    EXPECT_EQ(host.boxes[1].icon, MessageBoxIcon::kInformation);
}

TEST_F(DialogsTest, FixedDialogsCarryTheirTitleFiltersAndPresets) {
    g_spanish = true;
    const std::string missing = (folder / "gone").string();
    // All six calls are answered as cancelled, since only the recorded requests matter here. Their
    // order fixes the indexes used below: load, save, MIDI export, MIDI map, audio file, folder.
    Ask([&](PathCallback cb) { ShowLoadProjectDialog(folder.string(), cb); }, std::nullopt);
    Ask([&](PathCallback cb) { ShowSaveProjectDialog(missing, "", "Save project as", cb); }, std::nullopt);
    Ask([&](PathCallback cb) { ShowExportMidiDialog("", "clip", cb); }, std::nullopt);
    Ask([&](PathCallback cb) { ShowSaveMidiMapDialog(cb); }, std::nullopt);
    Ask([&](PathCallback cb) { ShowOpenAudioFileDialog(nullptr, folder.string(), cb); }, std::nullopt);
    Ask([&](PathCallback cb) { ShowFolderPickerForMainShell("Export MIDI tracks to folder", "", cb); },
        std::nullopt);
    ASSERT_EQ(host.files.size(), 6u);
    const FileDialogRequest& load = host.files[0];
    EXPECT_EQ(load.kind, FileDialogKind::kOpenFile);
    EXPECT_EQ(load.title, "Cargar proyecto");
    EXPECT_EQ(load.folder, folder.string());
    EXPECT_TRUE(load.file_must_exist);
    ASSERT_EQ(load.filters.size(), 2u);
    EXPECT_EQ(load.filters[0].name, "Proyecto Quillvar (*.qvp;*.qvsong;*.json;*.xml)");
    const FileDialogRequest& save = host.files[1];
    EXPECT_EQ(save.kind, FileDialogKind::kSaveFile);
    EXPECT_EQ(save.title, "Guardar proyecto como");
    EXPECT_EQ(save.folder, DefaultDialogFolder()) << "a preset folder that does not exist is ignored";
    // The preset name was empty, so the dialog proposes its own.
    EXPECT_EQ(save.file_name, "Project.qvp");
    EXPECT_TRUE(save.overwrite_prompt);
    // Extensions are given without the dot.
    EXPECT_EQ(save.default_extension, "qvp");
    EXPECT_EQ(host.files[2].title, "Exportar MIDI");
    EXPECT_EQ(host.files[2].default_extension, "mid");
    // The preset name is passed on as given; the extension is added only to the answer.
    EXPECT_EQ(host.files[2].file_name, "clip");
    EXPECT_EQ(host.files[3].file_name, "MidiMap.xml");
    EXPECT_EQ(host.files[3].default_extension, "xml");
    // The null first argument leaves the dialog with its own title.
    EXPECT_EQ(host.files[4].title, "Elegir un archivo de audio");
    EXPECT_EQ(host.files[4].filters.size(), 5u);
    EXPECT_EQ(host.files[5].kind, FileDialogKind::kPickFolder);
    EXPECT_EQ(host.files[5].title, "Exportar pistas MIDI a carpeta");
    EXPECT_TRUE(host.files[5].filters.empty());
}

TEST_F(DialogsTest, AnswersAreHeldToWhatTheDialogAllows) {
    const std::string dir = folder.string();
    const std::string song = (folder / "song.qvp").string();
    // `scripted` is what the host answers and `expected` is what the caller gets after the checks;
    // no path means the answer was refused or cancelled.
    struct Case {
        const char* name;
        std::function<void(PathCallback)> ask;
        std::optional<std::string> scripted;
        std::optional<std::string> expected;
    };
    // Opening needs an absolute path to an existing file, and saving needs an existing folder. A
    // save without an extension gets the dialog's own (live becomes live.qvp), while live.json
    // stays. The nul case matters because a C path would end at that byte and name the existing
    // song.qvp. For sub.qvp the full name is what counts, so the folder `sub` is no obstacle.
    const std::vector<Case> cases = {
        {"open existing", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, song, song},
        {"open missing", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, dir + "/none.qvp",
         std::nullopt},
        {"open a folder", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, dir, std::nullopt},
        {"open relative", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, "song.qvp", std::nullopt},
        {"cancelled", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, std::nullopt, std::nullopt},
        {"empty", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); }, "", std::nullopt},
        {"nul byte", [&](PathCallback cb) { ShowLoadProjectDialog(dir, cb); },
         song + std::string(1, '\0') + "x", std::nullopt},
        {"save adds .qvp", [&](PathCallback cb) { ShowSaveProjectDialog(dir, "", "Save project as", cb); },
         dir + "/live", dir + "/live.qvp"},
        {"save keeps its extension", [&](PathCallback cb) { ShowSaveProjectDialog(dir, "", "", cb); },
         dir + "/live.json", dir + "/live.json"},
        {"json save adds .json", [&](PathCallback cb) { ShowSaveJsonFileDialog("Export", "", cb); },
         dir + "/x", dir + "/x.json"},
        {"midi map save adds .xml", [&](PathCallback cb) { ShowSaveMidiMapDialog(cb); }, dir + "/map",
         dir + "/map.xml"},
        {"midi export adds .mid", [&](PathCallback cb) { ShowExportMidiDialog(dir, "", cb); }, dir + "/riff",
         dir + "/riff.mid"},
        {"save into a missing folder", [&](PathCallback cb) { ShowSaveProjectDialog(dir, "", "", cb); },
         dir + "/gone/live.qvp", std::nullopt},
        {"save beside a folder of that stem",
         [&](PathCallback cb) { ShowSaveProjectDialog(dir, "", "", cb); }, dir + "/sub.qvp",
         dir + "/sub.qvp"},
        {"folder", [&](PathCallback cb) { ShowFolderPickerDialog("", dir, cb); }, dir + "/sub", dir + "/sub"},
        {"folder that is a file", [&](PathCallback cb) { ShowFolderPickerDialog("", dir, cb); }, song,
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(c.ask, c.scripted), c.expected) << c.name;
    // The answer "made" is harmless as typed and becomes a folder only as made.qvp, so the folder
    // check has to look at the name after the extension is added.
    fs::create_directories(folder / "made.qvp");
    EXPECT_EQ(Ask([&](PathCallback cb) { ShowSaveProjectDialog(dir, "", "", cb); }, dir + "/made"),
              std::nullopt)
        << "a save whose name with its extension is a folder";
}

TEST_F(DialogsTest, TheProjectQuestionsOfTheLoadAndSaveFlowsAreTheProjectDialogs) {
    const std::string dir = folder.string();
    // These calls must go through the same checks as the project dialogs: the answer gets .qvp,
    // and the empty third argument leaves the usual title.
    EXPECT_EQ(Ask([&](PathCallback cb) { AskProjectFileToSave(dir, "Live.qvp", "", cb); }, dir + "/set"),
              dir + "/set.qvp");
    EXPECT_EQ(host.files.back().title, "Save project as");
    EXPECT_EQ(host.files.back().file_name, "Live.qvp");
    EXPECT_EQ(Ask([&](PathCallback cb) { AskProjectFileToOpen(dir, cb); }, dir + "/song.qvp"),
              dir + "/song.qvp");
    EXPECT_EQ(host.files.back().title, "Load project");
}

TEST_F(DialogsTest, WithoutAPageBoxesTakeTheirDefaultAndPickersAnswerNothing) {
    // Takes away the host that SetUp installed, leaving nobody to ask.
    SetDialogHost(nullptr);
    struct Case {
        MessageBoxButtons buttons;
        std::optional<MessageBoxAnswer> preferred;
        MessageBoxAnswer expected;
    };
    // With no preferred answer the box takes OK or Yes, whichever it has. A preferred answer is
    // used only if the box offers that button: OK on a Yes/No box becomes Yes.
    const Case cases[] = {
        {MessageBoxButtons::kOk, std::nullopt, MessageBoxAnswer::kOk},
        {MessageBoxButtons::kOkCancel, std::nullopt, MessageBoxAnswer::kOk},
        {MessageBoxButtons::kYesNoCancel, std::nullopt, MessageBoxAnswer::kYes},
        {MessageBoxButtons::kYesNoCancel, MessageBoxAnswer::kCancel, MessageBoxAnswer::kCancel},
        {MessageBoxButtons::kYesNo, MessageBoxAnswer::kNo, MessageBoxAnswer::kNo},
        {MessageBoxButtons::kYesNo, MessageBoxAnswer::kOk, MessageBoxAnswer::kYes},  // not one of its buttons
    };
    for (const Case& c : cases) {
        MessageBoxRequest r;
        r.caption = "Question";
        r.text = "Go on?";
        r.buttons = c.buttons;
        r.default_answer = c.preferred;
        // Starts empty, so a callback that never ran fails the comparison below.
        std::optional<MessageBoxAnswer> got;
        // Only one capture can be active at a time, so each is read back before the next begins.
        testing::internal::CaptureStderr();
        ShowMessageBox(r, [&](MessageBoxAnswer a) { got = a; });
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected);
        // The question is written to stderr as caption, colon and text, so it is not lost when
        // nobody can see the box.
        EXPECT_NE(err.find("Question: Go on?"), std::string::npos) << err;
    }
    testing::internal::CaptureStderr();
    // The callback still has to run: had it not, Ask would return its marker instead of an empty
    // path.
    EXPECT_EQ(Ask([&](PathCallback cb) { ShowLoadProjectDialog(folder.string(), cb); }, std::nullopt),
              std::nullopt);
    // The log line names the kind of dialog and the answer it took.
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find("FileDialogUnavailable dialog=openFile answer=cancel"),
        std::string::npos);
}

}  // namespace
