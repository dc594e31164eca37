// The one dialog interface: message boxes and file or folder pickers, their English and Spanish
// texts, and the dialogs of fixed contents the program asks for. A question is handed to the
// installed DialogHost (the page, once the bridge installs it; standard error and the default answer
// otherwise) and answered later through a callback, never by blocking. Chosen paths are checked here,
// whatever host answered, so that a page cannot hand back a path the dialog would not have allowed.
// User-interface thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class MessageBoxButtons { kOk, kOkCancel, kYesNo, kYesNoCancel };
enum class MessageBoxIcon { kInformation, kQuestion, kWarning, kError };
enum class MessageBoxAnswer { kOk, kCancel, kYes, kNo };

struct MessageBoxRequest {
    std::string caption;  // already localized
    std::string text;
    MessageBoxButtons buttons = MessageBoxButtons::kOk;
    MessageBoxIcon icon = MessageBoxIcon::kInformation;
    // What the box answers when nobody can be asked: its first button unless the caller says otherwise.
    std::optional<MessageBoxAnswer> default_answer;
};

enum class FileDialogKind { kOpenFile, kSaveFile, kPickFolder };

struct FileTypeFilter {
    std::string name;     // shown, e.g. "WAV files (*.wav)"
    std::string pattern;  // e.g. "*.wav;*.flac"; "*.*" takes every file
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::kOpenFile;
    std::string title;      // already localized; may be empty
    std::string folder;     // an existing folder the dialog opens in
    std::string file_name;  // preset name of a save dialog
    std::vector<FileTypeFilter> filters;
    bool file_must_exist = false;
    bool overwrite_prompt = false;
    std::string default_extension;  // without the dot; a save answer without extension gets it
};

using MessageBoxCallback = std::function<void(MessageBoxAnswer)>;
// The chosen path, or nothing when the user cancelled or the question could not be asked.
using PathCallback = std::function<void(std::optional<std::string>)>;

// Who draws the dialogs. Each question is answered exactly once through its callback, possibly
// before Ask* returns.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    virtual void AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) = 0;
    virtual void AskFileDialog(const FileDialogRequest& request, PathCallback answer) = 0;
};

// Holds a picker's answer to what the dialog allows, after giving a save answer without extension
// the dialog's default one (in `path`): "" when it stands, else why not ("notAbsolute", "nulInPath",
// "fileMissing", "folderMissing", "notAFolder", "notAFileName").
std::string CheckFileDialogAnswer(const FileDialogRequest& request, std::string& path);

// The answer a box takes when nobody answers it.
MessageBoxAnswer DefaultMessageBoxAnswer(const MessageBoxRequest& request);
// Whether `answer` is one of the box's buttons.
bool MessageBoxHasButton(MessageBoxButtons buttons, MessageBoxAnswer answer);

// The host used while no page is connected: a message box is written to standard error and takes
// its default answer; a file or folder dialog answers nothing, with a line on standard error.
class NoPageDialogHost : public DialogHost {
public:
    void AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) override;
    void AskFileDialog(const FileDialogRequest& request, PathCallback answer) override;
};

// Installs the host every dialog goes to; null restores the no-page host. The caller keeps `host`
// alive while it is installed.
void SetDialogHost(DialogHost* host);
DialogHost& GetDialogHost();

// Told of every path a file or folder dialog answered with, after the checks; the file browser lets
// the page open or reveal such paths. Null for none.
void SetDialogChoiceObserver(void (*observer)(const std::string& path));

// The language: the program installs its preference reader ("uiLanguage" "ES"); without one the
// texts are English.
void SetDialogLanguageSource(bool (*is_spanish)());
bool DialogLanguageIsSpanish();

// The Spanish text when the language is Spanish, else the English one; a null text gives "".
std::string PickLocalizedText(const char* english, const char* spanish);
// The captions of the dialogs and message boxes as (English, Spanish) pairs, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& DialogCaptionTable();
// A caption equal to either text of a pair becomes the pair's text in the current language; any
// other caption (and an empty one) is returned unchanged.
std::string LocalizeCaption(std::string_view caption);

enum class FileFilterKind { kAudio, kWav, kFlac, kMp3, kMidi, kJson, kXml, kProject, kMp4, kAll };
// The filter's name in the current language and its pattern.
FileTypeFilter LocalizedFileFilter(FileFilterKind kind);

// Where dialogs open when the caller names no folder or a folder that does not exist: the user's
// home folder.
std::string DefaultDialogFolder();
// `folder` when it names an existing folder, else DefaultDialogFolder().
std::string DialogFolderOrDefault(const std::string& folder);
// `path` with "." + `extension` appended when its file name has no extension.
std::string AppendExtensionWhenMissing(const std::string& path, std::string_view extension);

// A message box; its caption is "Info" when null, then localized. `answer` may be empty.
void ShowInfoMessageBox(const char* caption, const std::string& text, MessageBoxCallback answer = nullptr);
// Any message box; its caption is localized.
void ShowMessageBox(MessageBoxRequest request, MessageBoxCallback answer);

// The generic dialogs. Titles are localized. An answer that the dialog would not have allowed (a
// relative path, a missing file where one must exist, a save into a missing folder) is logged and
// answered as nothing chosen.
void ShowOpenFileDialog(const std::string& title, const std::string& folder, const std::string& file_name,
                        std::vector<FileTypeFilter> filters, bool file_must_exist, PathCallback answer);
// A chosen name without extension gets "." + `default_extension` (without the dot): the extension of
// what is saved, so that a MIDI map is not written as a project file.
void ShowSaveFileDialog(const std::string& title, const std::string& folder, const std::string& file_name,
                        std::vector<FileTypeFilter> filters, bool overwrite_prompt,
                        const std::string& default_extension, PathCallback answer);
void ShowFolderPickerDialog(const std::string& title, const std::string& folder, PathCallback answer);
void ShowFolderPickerForMainShell(const std::string& title, const std::string& folder, PathCallback answer);

// The dialogs of fixed contents. A null or empty title takes the dialog's own.
void ShowOpenAudioFileDialog(const char* title, const std::string& folder, PathCallback answer);
void ShowExportMidiDialog(const std::string& folder, const std::string& file_name, PathCallback answer);
void ShowOpenJsonFileDialog(const std::string& title, PathCallback answer);
// A name without extension becomes a ".json" file.
void ShowSaveJsonFileDialog(const std::string& title, const std::string& file_name, PathCallback answer);
// The session map's file: a name without extension becomes a ".xml" file.
void ShowSaveMidiMapDialog(PathCallback answer);
void ShowLoadProjectDialog(const std::string& folder, PathCallback answer);
void ShowSaveProjectDialog(const std::string& folder, const std::string& file_name, const std::string& title,
                           PathCallback answer);
void ShowPickMp4ToPublishDialog(const std::string& folder, PathCallback answer);
void ShowOpenXmlFileDialog(const std::string& folder, PathCallback answer);
