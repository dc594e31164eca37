// The dialog interface, its texts and the no-page host. User-interface thread.
#include "platform/dialogs.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// GetDialogHost falls back to this static object while g_host is null, so callers get a usable
// reference even before a host is installed.
NoPageDialogHost g_no_page_host;
// Not owned. It is read when a question is asked, so replacing the host affects later questions
// and not one already handed over.
DialogHost* g_host = nullptr;
// Null means English. The function is called again for each text, so a language change shows in
// the next text that is picked.
bool (*g_is_spanish)() = nullptr;
// Read when an answer arrives, not when the question is asked, so an observer installed in between
// is still told.
void (*g_choice_observer)(const std::string&) = nullptr;

const char* ButtonWord(MessageBoxAnswer a) {
    switch (a) {
        case MessageBoxAnswer::kOk:
            return "ok";
        case MessageBoxAnswer::kCancel:
            return "cancel";
        case MessageBoxAnswer::kYes:
            return "yes";
        case MessageBoxAnswer::kNo:
            return "no";
    }
    // Reached only for a value outside the enumerators; the word goes no further than the log
    // line.
    return "ok";
}

const char* KindWord(FileDialogKind kind) {
    switch (kind) {
        case FileDialogKind::kOpenFile:
            return "openFile";
        case FileDialogKind::kSaveFile:
            return "saveFile";
        case FileDialogKind::kPickFolder:
            return "pickFolder";
    }
    return "openFile";
}

// The error_code overload turns a failed lookup, such as a missing path or a denied folder, into
// false instead of an exception. Symbolic links are followed, so a link to a folder counts as a
// folder.
bool IsDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool IsRegularFile(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Why an answer of the dialog cannot stand, or "" when it can. The dialog itself would only have
// offered existing folders and, where asked, existing files; a page answers with text, so the text
// is held to the same rules before any caller acts on it.
std::string RefusalOf(const FileDialogRequest& request, const std::string& chosen) {
    // Must come before the file system tests: system calls stop at the first NUL, so they would
    // examine a shorter path than the one the caller receives.
    if (chosen.find('\0') != std::string::npos) return "nulInPath";
    const fs::path p(chosen);
    // A relative path would depend on the current folder of the process.
    if (!p.is_absolute()) return "notAbsolute";
    switch (request.kind) {
        case FileDialogKind::kPickFolder:
            return IsDirectory(p) ? "" : "notAFolder";
        case FileDialogKind::kOpenFile:
            // Without file_must_exist a missing file passes, and only its parent folder has to
            // exist.
            if (request.file_must_exist && !IsRegularFile(p)) return "fileMissing";
            return IsDirectory(p.parent_path()) ? "" : "folderMissing";
        case FileDialogKind::kSaveFile:
            // "/home/u/" ends in a separator and has no file name, and "/home/u" names a folder if
            // one exists there; neither can be the file to write.
            if (!p.has_filename() || IsDirectory(p)) return "notAFileName";
            return IsDirectory(p.parent_path()) ? "" : "folderMissing";
    }
    // Reached only when kind holds a value outside the enumerators, which is then refused rather
    // than accepted.
    return "unknownDialog";
}

// The path shared by the file and folder pickers: it hands the request to the current host and
// wraps the caller's callback, so an answer is normalized, checked, reported to the observer and
// only then delivered. A refused answer reaches the caller as nothing chosen, the same as a
// cancel.
void AskChecked(FileDialogRequest request, PathCallback answer) {
    // The host may answer after this function has returned and `request` is gone, so the callback
    // carries its own copy to check against.
    const FileDialogRequest kept = request;
    GetDialogHost().AskFileDialog(
        request, [kept, answer = std::move(answer)](std::optional<std::string> chosen) {
            // An empty text counts as a cancel; left in place it would be refused as "notAbsolute"
            // and logged.
            if (chosen && chosen->empty()) chosen.reset();
            if (chosen) {
                // May also change *chosen by adding the default extension, so the observer and the
                // caller below see the completed path.
                const std::string why = CheckFileDialogAnswer(kept, *chosen);
                if (!why.empty()) {
                    std::cerr << "[DIAG] DialogAnswerRefused dialog=" << KindWord(kept.kind)
                              << " reason=" << why << std::endl;
                    chosen.reset();
                }
            }
            // Runs before the caller's callback, so the path is already registered with the
            // observer when the caller acts on it.
            if (chosen && g_choice_observer != nullptr) g_choice_observer(*chosen);
            if (answer) answer(std::move(chosen));
        });
}

// Keeps the order of `kinds`, and takes the filter names in the language current at this moment.
std::vector<FileTypeFilter> Filters(std::initializer_list<FileFilterKind> kinds) {
    std::vector<FileTypeFilter> list;
    for (FileFilterKind k : kinds) list.push_back(LocalizedFileFilter(k));
    return list;
}

}  // namespace

std::string CheckFileDialogAnswer(const FileDialogRequest& request, std::string& path) {
    // The extension is added before the check so that the final name is the one judged. With
    // default "mid", "/home/u/take" becomes "/home/u/take.mid", which can stand even if a folder
    // "/home/u/take" exists. The change to `path` remains when the answer is refused.
    if (request.kind == FileDialogKind::kSaveFile && !request.default_extension.empty()) {
        path = AppendExtensionWhenMissing(path, request.default_extension);
    }
    return RefusalOf(request, path);
}

MessageBoxAnswer DefaultMessageBoxAnswer(const MessageBoxRequest& request) {
    // The caller's default counts only if the box has that button: kCancel stands for
    // kYesNoCancel, while kNo on a kOk box is passed over and the switch gives kOk.
    if (request.default_answer && MessageBoxHasButton(request.buttons, *request.default_answer)) {
        return *request.default_answer;
    }
    switch (request.buttons) {
        case MessageBoxButtons::kOk:
        case MessageBoxButtons::kOkCancel:
            return MessageBoxAnswer::kOk;
        case MessageBoxButtons::kYesNo:
        case MessageBoxButtons::kYesNoCancel:
            return MessageBoxAnswer::kYes;
    }
    return MessageBoxAnswer::kOk;
}

bool MessageBoxHasButton(MessageBoxButtons buttons, MessageBoxAnswer answer) {
    switch (buttons) {
        case MessageBoxButtons::kOk:
            return answer == MessageBoxAnswer::kOk;
        case MessageBoxButtons::kOkCancel:
            return answer == MessageBoxAnswer::kOk || answer == MessageBoxAnswer::kCancel;
        case MessageBoxButtons::kYesNo:
            return answer == MessageBoxAnswer::kYes || answer == MessageBoxAnswer::kNo;
        case MessageBoxButtons::kYesNoCancel:
            // Tested by exclusion: of the four answers, all but kOk are buttons of this box. A new
            // MessageBoxAnswer value would count as one here too.
            return answer != MessageBoxAnswer::kOk;
    }
    return false;
}

// Answers on the spot, so the callback runs before this call returns and callers must have their
// state ready before asking.
void NoPageDialogHost::AskMessageBox(const MessageBoxRequest& request, MessageBoxCallback answer) {
    const MessageBoxAnswer chosen = DefaultMessageBoxAnswer(request);
    std::cerr << request.caption << ": " << request.text << std::endl;
    // A box with a lone OK button offers no choice, so only boxes where an answer was assumed get
    // the diagnostic line.
    if (request.buttons != MessageBoxButtons::kOk) {
        std::cerr << "[DIAG] MessageBoxUnanswered answer=" << ButtonWord(chosen) << std::endl;
    }
    if (answer) answer(chosen);
}

void NoPageDialogHost::AskFileDialog(const FileDialogRequest& request, PathCallback answer) {
    std::cerr << "[DIAG] FileDialogUnavailable dialog=" << KindWord(request.kind) << " answer=cancel"
              << std::endl;
    // For requests from AskChecked this empty answer skips the check and the observer and reaches
    // the caller as a cancel.
    if (answer) answer(std::nullopt);
}

void SetDialogHost(DialogHost* host) { g_host = host; }

DialogHost& GetDialogHost() { return g_host != nullptr ? *g_host : g_no_page_host; }

void SetDialogChoiceObserver(void (*observer)(const std::string& path)) { g_choice_observer = observer; }

void SetDialogLanguageSource(bool (*is_spanish)()) { g_is_spanish = is_spanish; }

bool DialogLanguageIsSpanish() { return g_is_spanish != nullptr && g_is_spanish(); }

std::string PickLocalizedText(const char* english, const char* spanish) {
    // Only the text of the current language is looked at: if that one is null the result is empty,
    // with no fallback to the other language.
    const char* text = DialogLanguageIsSpanish() ? spanish : english;
    return text != nullptr ? std::string(text) : std::string();
}

// Built on first use and kept for the life of the program. The views point at string literals, so
// they stay valid. LocalizeCaption compares whole texts exactly, so an entry must match the
// caption used by callers down to case and accents.
const std::vector<std::pair<std::string_view, std::string_view>>& DialogCaptionTable() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"Save project as", "Guardar proyecto como"},
        {"Save project before closing", "Guardar proyecto antes de cerrar"},
        {"Load project", "Cargar proyecto"},
        {"Save MIDI map as", "Guardar mapa MIDI como"},
        {"Choose a file", "Elegir un archivo"},
        {"Choose an audio file", "Elegir un archivo de audio"},
        {"Export MIDI", "Exportar MIDI"},
        {"Export MIDI layers to folder", "Exportar capas MIDI a carpeta"},
        {"Export MIDI tracks to folder", "Exportar pistas MIDI a carpeta"},
        {"Export MIDI scenes to folder", "Exportar escenas MIDI a carpeta"},
        {"Export all MIDI clips to folder", "Exportar todos los clips MIDI a carpeta"},
        {"Import metronome sound", "Importar sonido de metrónomo"},
        {"Info", "Información"},
        {"Error", "Error"},
        {"Question", "Pregunta"},
        {"MIDI Export", "Exportación MIDI"},
        {"MIDI Export Error", "Error de exportación MIDI"},
        {"Metronome sound", "Sonido del metrónomo"},
        {"About this software", "Acerca de este software"},
        {"Save successful", "Guardado exitoso"},
        {"Batch conversion", "Conversión por lotes"},
    };
    return table;
}

std::string LocalizeCaption(std::string_view caption) {
    if (caption.empty()) return std::string(caption);
    const bool spanish = DialogLanguageIsSpanish();
    for (const auto& [english, spanish_text] : DialogCaptionTable()) {
        // Matching either column makes the lookup repeatable: "Load project" becomes "Cargar
        // proyecto" in Spanish, and passing that in again returns it unchanged. With English
        // current, "Cargar proyecto" turns back into "Load project".
        if (caption == english || caption == spanish_text)
            return std::string(spanish ? spanish_text : english);
    }
    return std::string(caption);
}

FileTypeFilter LocalizedFileFilter(FileFilterKind kind) {
    struct Row {
        const char* english;
        const char* spanish;
        const char* pattern;
    };
    // Indexed by the numeric value of FileFilterKind, so the rows must stay in the order of the
    // enumerators: kAudio is 0 and takes the first row, kProject is 7, kAll is 9 and takes the
    // last. A new kind needs its row at the same position.
    static const Row rows[] = {
        {"Audio files (*.wav;*.flac;*.mp3)", "Archivos de audio (*.wav;*.flac;*.mp3)", "*.wav;*.flac;*.mp3"},
        {"WAV files (*.wav)", "Archivos WAV (*.wav)", "*.wav"},
        {"FLAC files (*.flac)", "Archivos FLAC (*.flac)", "*.flac"},
        {"MP3 files (*.mp3)", "Archivos MP3 (*.mp3)", "*.mp3"},
        {"MIDI files (*.mid)", "Archivos MIDI (*.mid)", "*.mid"},
        {"JSON files (*.json)", "Archivos JSON (*.json)", "*.json"},
        {"XML files (*.xml)", "Archivos XML (*.xml)", "*.xml"},
        {"Quillvar project (*.qvp;*.qvsong;*.json;*.xml)", "Proyecto Quillvar (*.qvp;*.qvsong;*.json;*.xml)",
         "*.qvp;*.qvsong;*.json;*.xml"},
        {"MP4 video (*.mp4)", "Video MP4 (*.mp4)", "*.mp4"},
        {"All files (*.*)", "Todos los archivos (*.*)", "*.*"},
    };
    const Row& row = rows[static_cast<int>(kind)];
    return {PickLocalizedText(row.english, row.spanish), row.pattern};
}

// Uses $HOME only when it is an absolute path to an existing folder; if it is unset, empty,
// relative or missing on disk, the root folder is returned.
std::string DefaultDialogFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home == '/' && IsDirectory(home)) return home;
    return "/";
}

std::string DialogFolderOrDefault(const std::string& folder) {
    // The tests run left to right, so the disk is consulted only for an absolute path without NUL.
    if (!folder.empty() && folder.find('\0') == std::string::npos && fs::path(folder).is_absolute() &&
        IsDirectory(folder)) {
        return folder;
    }
    return DefaultDialogFolder();
}

std::string AppendExtensionWhenMissing(const std::string& path, std::string_view extension) {
    // An extension of whatever kind is kept: with "json", "/x/map" becomes "/x/map.json" but
    // "/x/map.txt" stays. An empty path also stays empty, so it cannot turn into a bare ".json".
    if (path.empty() || extension.empty() || fs::path(path).has_extension()) return path;
    // A trailing slash means no file name was given. Adding the extension would make "/x/" into
    // the hidden file "/x/.json"; unchanged, it is refused as "notAFileName".
    if (path.back() == '/') return path;
    return path + "." + std::string(extension);
}

// Leaves buttons and icon at the request's defaults, a single OK with the information icon. The
// "Info" used for a null caption is translated by ShowMessageBox.
void ShowInfoMessageBox(const char* caption, const std::string& text, MessageBoxCallback answer) {
    MessageBoxRequest request;
    request.caption = caption != nullptr ? caption : "Info";
    request.text = text;
    ShowMessageBox(std::move(request), std::move(answer));
}

void ShowMessageBox(MessageBoxRequest request, MessageBoxCallback answer) {
    request.caption = LocalizeCaption(request.caption);
    // The wrapper gives the host a callable even when `answer` is empty. `request` is local to
    // this call, so a host that answers later has to copy what it still needs.
    GetDialogHost().AskMessageBox(request, [answer = std::move(answer)](MessageBoxAnswer a) {
        if (answer) answer(a);
    });
}

// The default extension stays empty in an open request, so a chosen name is never completed, only
// checked.
void ShowOpenFileDialog(const std::string& title, const std::string& folder, const std::string& file_name,
                        std::vector<FileTypeFilter> filters, bool file_must_exist, PathCallback answer) {
    FileDialogRequest r;
    r.kind = FileDialogKind::kOpenFile;
    r.title = LocalizeCaption(title);
    r.folder = DialogFolderOrDefault(folder);
    r.file_name = file_name;
    r.filters = std::move(filters);
    r.file_must_exist = file_must_exist;
    AskChecked(std::move(r), std::move(answer));
}

// `overwrite_prompt` is passed on for the host to act on; the answer check does not look at it.
void ShowSaveFileDialog(const std::string& title, const std::string& folder, const std::string& file_name,
                        std::vector<FileTypeFilter> filters, bool overwrite_prompt,
                        const std::string& default_extension, PathCallback answer) {
    FileDialogRequest r;
    r.kind = FileDialogKind::kSaveFile;
    r.title = LocalizeCaption(title);
    r.folder = DialogFolderOrDefault(folder);
    r.file_name = file_name;
    r.filters = std::move(filters);
    r.overwrite_prompt = overwrite_prompt;
    r.default_extension = default_extension;
    AskChecked(std::move(r), std::move(answer));
}

void ShowFolderPickerDialog(const std::string& title, const std::string& folder, PathCallback answer) {
    FileDialogRequest r;
    r.kind = FileDialogKind::kPickFolder;
    r.title = LocalizeCaption(title);
    r.folder = DialogFolderOrDefault(folder);
    AskChecked(std::move(r), std::move(answer));
}

void ShowFolderPickerForMainShell(const std::string& title, const std::string& folder, PathCallback answer) {
    ShowFolderPickerDialog(title, folder, std::move(answer));
}

void ShowOpenAudioFileDialog(const char* title, const std::string& folder, PathCallback answer) {
    // The English default is enough here, because ShowOpenFileDialog finds it in the caption table
    // and translates it.
    const std::string t = title != nullptr && *title != '\0' ? std::string(title) : "Choose an audio file";
    ShowOpenFileDialog(t, folder, {},
                       Filters({FileFilterKind::kAudio, FileFilterKind::kWav, FileFilterKind::kFlac,
                                FileFilterKind::kMp3, FileFilterKind::kAll}),
                       true, std::move(answer));
}

// Fills the request itself instead of going through ShowSaveFileDialog; the answer still passes
// AskChecked, where "/x/take1" becomes "/x/take1.mid".
void ShowExportMidiDialog(const std::string& folder, const std::string& file_name, PathCallback answer) {
    FileDialogRequest r;
    r.kind = FileDialogKind::kSaveFile;
    r.title = PickLocalizedText("Export MIDI", "Exportar MIDI");
    r.folder = DialogFolderOrDefault(folder);
    r.file_name = file_name;
    r.filters = Filters({FileFilterKind::kMidi, FileFilterKind::kAll});
    r.overwrite_prompt = true;
    r.default_extension = "mid";
    AskChecked(std::move(r), std::move(answer));
}

// The empty folder makes the dialog open in DefaultDialogFolder.
void ShowOpenJsonFileDialog(const std::string& title, PathCallback answer) {
    ShowOpenFileDialog(title, {}, {}, Filters({FileFilterKind::kJson, FileFilterKind::kAll}), true,
                       std::move(answer));
}

void ShowSaveJsonFileDialog(const std::string& title, const std::string& file_name, PathCallback answer) {
    ShowSaveFileDialog(title, {}, file_name, Filters({FileFilterKind::kJson, FileFilterKind::kAll}), true,
                       "json", std::move(answer));
}

// The title is already in the current language; the lookup in ShowSaveFileDialog matches it in the
// table and returns it unchanged.
void ShowSaveMidiMapDialog(PathCallback answer) {
    ShowSaveFileDialog(PickLocalizedText("Save MIDI map as", "Guardar mapa MIDI como"), {}, "MidiMap.xml",
                       Filters({FileFilterKind::kXml, FileFilterKind::kAll}), true, "xml", std::move(answer));
}

void ShowLoadProjectDialog(const std::string& folder, PathCallback answer) {
    ShowOpenFileDialog(PickLocalizedText("Load project", "Cargar proyecto"), folder, {},
                       Filters({FileFilterKind::kProject, FileFilterKind::kAll}), true, std::move(answer));
}

void ShowSaveProjectDialog(const std::string& folder, const std::string& file_name, const std::string& title,
                           PathCallback answer) {
    // "Project.qvp" is only the preset name. If the user types a name without extension, "qvp" is
    // added when the answer is checked.
    ShowSaveFileDialog(title, folder, file_name.empty() ? std::string("Project.qvp") : file_name,
                       Filters({FileFilterKind::kProject, FileFilterKind::kAll}), true, "qvp", std::move(answer));
}

// This title has no entry in the caption table, so PickLocalizedText alone translates it and
// LocalizeCaption lets it through as it is. Unlike the other pickers here with fixed filters, it
// offers no "all files" entry.
void ShowPickMp4ToPublishDialog(const std::string& folder, PathCallback answer) {
    ShowOpenFileDialog(
        PickLocalizedText("Select MP4 to publish on YouTube", "Seleccionar MP4 para publicar en YouTube"),
        folder, {}, Filters({FileFilterKind::kMp4}), true, std::move(answer));
}

void ShowOpenXmlFileDialog(const std::string& folder, PathCallback answer) {
    ShowOpenFileDialog(PickLocalizedText("Choose a file", "Elegir un archivo"), folder, {},
                       Filters({FileFilterKind::kXml, FileFilterKind::kAll}), true, std::move(answer));
}
