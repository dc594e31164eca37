// The batch conversion's flow: folder picker, subfolder question, search, one load and save per
// callback, summary. User-interface thread.
#include "app/batch_project_convert.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "foundation/file_search.h"
#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "persistence/project_saver.h"
#include "platform/dialogs.h"
#include "song/song.h"
#include "web_bridge/replies.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;

namespace {

// Loads project files into the live session and saves each beside its source under a new name, for
// a whole folder or for one picked file. Both entry points set g_running, pass the unsaved-changes
// gate and continue through dialog callbacks, so the flag outlives the call that set it and the
// paths that end a run must clear it. The batch goes from folder picker to subfolder question to
// search, then takes one file per callback up to the summary. The shared state has no lock and
// relies on the user-interface thread.
constexpr const char* kCaption = "Batch conversion";
constexpr const char* kSuffix = "_CONVERTED";

BatchProjectSaver g_saver;
BatchUnsavedChangesGate g_gate;
// Shared by both kinds of conversion, so a running batch also refuses a single one and the
// reverse. A path that ended without clearing it would block later conversions until the process
// ends.
bool g_running = false;

// Progress of one batch. The scheduled callback holds the shared_ptr, which is what keeps it alive
// between files.
struct Run {
    std::vector<std::string> files;
    size_t next = 0;
    int converted = 0;
    int failed = 0;
    // Set by a refused load too, since that can also change what the session holds; Finish then
    // refreshes the page.
    bool loaded_any = false;
};

// The page is refreshed once here, not after each file. The flag is cleared first, so the summary
// does not hold off a new conversion.
void Finish(const std::shared_ptr<Run>& run) {
    g_running = false;
    if (run->loaded_any) {
        const std::shared_ptr<WebView> view = GetMainShellWebView();
        if (view != nullptr) SendMainShellSessionInitAndRefreshSpa(view.get(), GetRuntimeSong(), true);
    }
    QV_LOG(1) << "[DIAG] BatchConvertFinished converted=" << run->converted << " failed=" << run->failed
              << std::endl;
    ShowInfoMessageBox(kCaption, BatchConvertSummaryText(run->converted, run->failed));
}

// Converts one file and schedules itself again; the call after the last file finishes the run, so
// three files take four calls. The Song is fetched anew each time because it may be gone by the
// next callback.
void Step(const std::shared_ptr<Run>& run) {
    Song* song = GetRuntimeSong();
    // Both endings share this branch: after the last file the difference below is 0, while losing
    // the Song at next 2 of 5 files adds 3 to failed.
    if (song == nullptr || run->next >= run->files.size()) {
        // Without a Song nothing more can be converted; what is left counts as failed.
        run->failed += static_cast<int>(run->files.size() - run->next);
        run->next = run->files.size();
        Finish(run);
        return;
    }
    // The index advances before the load, so a file that throws is counted once and not tried
    // again.
    const std::string file = run->files[run->next++];
    try {
        QV_LOG(3) << "Load project: " << file << std::endl;
        const bool loaded = song->new_project(-1, -1, file);
        run->loaded_any = true;
        if (!loaded) {
            // Saving what the session holds after a refused load would write a copy of another project
            // under this file's name.
            QV_LOG(1) << "[DIAG] BatchConvertLoadFailed path=" << file
                      << " error=" << song->last_project_load_error << std::endl;
            ++run->failed;
        } else {
            QV_LOG(3) << "Loaded project: " << file << std::endl;
            const std::string target = BatchConvertTargetPath(file);
            QV_LOG(3) << "Save project: " << target << std::endl;
            if (g_saver ? g_saver(*song, target) : SaveProjectConsistent(*song, target)) {
                ++run->converted;
            } else {
                QV_LOG(1) << "[DIAG] BatchConvertSaveFailed path=" << target << std::endl;
                ++run->failed;
            }
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] BatchConvertFailed path=" << file << " message=" << e.what() << std::endl;
        ++run->failed;
    }
    // A direct call would nest one level per file and hold the user-interface thread until the
    // batch is done.
    ScheduleUiCall(0, [run] { Step(run); });
}

// A search that throws leaves the list empty, so after the log line it ends with the same message
// as a folder without matches.
void Search(const std::string& folder, bool recursive) {
    std::vector<std::string> found;
    try {
        found = WithoutConvertedCopies(FindFilesWithExtension(folder, "xml", recursive ? 1 : 0));
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] BatchConvertSearchFailed message=" << e.what() << std::endl;
    }
    if (found.empty()) {
        g_running = false;
        ShowInfoMessageBox(kCaption, PickLocalizedText("No XML files were found to convert.",
                                                       "No se encontraron archivos XML para convertir."));
        return;
    }
    auto run = std::make_shared<Run>();
    run->files = std::move(found);
    Step(run);
}

void AskFolder() {
    const Song* song = GetRuntimeSong();
    const std::string start = song != nullptr ? song->song_folder : std::string();
    ShowFolderPickerForMainShell(
        PickLocalizedText("Select a folder to search for XML files",
                          "Selecciona una carpeta para buscar archivos XML"),
        start, [](std::optional<std::string> folder) {
            if (!folder) {
                g_running = false;
                return;
            }
            MessageBoxRequest question;
            question.caption = PickLocalizedText("Include subfolders", "Incluir subcarpetas");
            question.text = PickLocalizedText("Do you want to include subfolders in the search?",
                                              "¿Quieres incluir subcarpetas en la búsqueda?");
            question.buttons = MessageBoxButtons::kYesNoCancel;
            question.icon = MessageBoxIcon::kQuestion;
            // The folder is copied into the callback because the answer may come after the
            // picker's callback has returned.
            ShowMessageBox(std::move(question), [folder = *folder](MessageBoxAnswer answer) {
                if (answer == MessageBoxAnswer::kCancel) {
                    g_running = false;
                    return;
                }
                Search(folder, answer == MessageBoxAnswer::kYes);
            });
        });
}

}  // namespace

void SetBatchProjectSaver(BatchProjectSaver saver) { g_saver = std::move(saver); }

void SetBatchUnsavedChangesGate(BatchUnsavedChangesGate gate) { g_gate = std::move(gate); }

// Only the last extension is split off: "/p/a.b.xml" becomes "/p/a.b_CONVERTED.xml".
std::string BatchConvertTargetPath(const std::string& source) {
    const fs::path p(source);
    return (p.parent_path() / (p.stem().string() + kSuffix + p.extension().string())).string();
}

// Keeps a second run from turning "a_CONVERTED.xml" into "a_CONVERTED_CONVERTED.xml". The match is
// case-sensitive, and copies ending in "_new2024" are not filtered.
std::vector<std::string> WithoutConvertedCopies(const std::vector<std::string>& files) {
    std::vector<std::string> kept;
    const std::string suffix = kSuffix;
    for (const std::string& f : files) {
        const std::string stem = fs::path(f).stem().string();
        // The length test comes first because the unsigned subtraction would wrap on a shorter
        // stem. For "song_CONVERTED" the comparison starts at 14 - 10 = 4.
        if (stem.size() >= suffix.size() &&
            stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
            continue;
        }
        kept.push_back(f);
    }
    return kept;
}

std::string BatchConvertSummaryText(int converted, int failed) {
    std::string text = PickLocalizedText("Project conversion has finished. Files converted: ",
                                         "La conversión de proyectos ha terminado. Archivos convertidos: ") +
                       std::to_string(converted);
    if (failed > 0) {
        text += PickLocalizedText(". Files that could not be converted: ",
                                  ". Archivos que no se pudieron convertir: ") +
                std::to_string(failed);
    }
    return text;
}

namespace {

// Runs `start` once the open session may be replaced; a refusal ends the run (g_running cleared).
void AfterUnsavedChangesGate(const char* log_tag, std::function<void()> start) {
    const Song* song = GetRuntimeSong();
    // Without a Song there is nothing to lose, so the run starts at once; the later steps check
    // for a null Song themselves.
    if (song == nullptr || !song->has_unsaved_changes()) {
        start();
        return;
    }
    if (!g_gate) {
        QV_LOG(1) << "[DIAG] " << log_tag << " reason=unsavedChangesPromptUnavailable" << std::endl;
        g_running = false;
        return;
    }
    // The gate may answer later, so the callback owns start. Of log_tag it holds only the pointer,
    // so callers must pass a string literal or other lasting text.
    g_gate([log_tag, start = std::move(start)](bool proceed) {
        if (!proceed) {
            QV_LOG(2) << "[DIAG] " << log_tag << " reason=unsavedChanges" << std::endl;
            g_running = false;
            return;
        }
        start();
    });
}

// Loads, refreshes the page and saves within one callback. The two flags choose the final message:
// a failed load names the source file, a failed save names the target.
void ConvertPickedFile(const std::string& file) {
    Song* song = GetRuntimeSong();
    if (song == nullptr) {
        g_running = false;
        return;
    }
    const std::string target = SingleConvertTargetPath(file);
    bool loaded = false;
    bool saved = false;
    try {
        loaded = song->new_project(-1, -1, file);
        const std::shared_ptr<WebView> view = GetMainShellWebView();
        // Sent after a refused load as well, so the page does not go on showing the earlier
        // session.
        if (view != nullptr) SendMainShellSessionInitAndRefreshSpa(view.get(), song, true);
        if (loaded) {
            if (view != nullptr)
                PostJsonToWebView(view.get(), nlohmann::json{{"type", "projectLoaded"}, {"filepath", file}});
            saved = g_saver ? g_saver(*song, target) : SaveProjectConsistent(*song, target);
        } else {
            QV_LOG(1) << "[DIAG] ProjectConvertLoadFailed path=" << file
                      << " error=" << song->last_project_load_error << std::endl;
        }
    } catch (const std::exception& e) {
        // The flags keep their values from before the throw, so a throwing load is reported as a
        // load failure and a throwing save as a save failure.
        QV_LOG(1) << "[WV2] ERROR menu OnLoadProject sync: " << e.what() << std::endl;
    }
    g_running = false;
    // Only a copy that is wholly on disk is reported as saved; a refused load writes nothing, since
    // the session would then hold another project.
    if (saved) {
        ShowInfoMessageBox("Save successful",
                           PickLocalizedText("The file was saved successfully as ",
                                             "El archivo se ha guardado satisfactoriamente como ") +
                               target);
        return;
    }
    MessageBoxRequest box;
    box.caption = PickLocalizedText("Conversion failed", "La conversión ha fallado");
    box.text =
        loaded ? PickLocalizedText("The file could not be saved as ", "No se pudo guardar el archivo como ") +
                     target
               : PickLocalizedText("The project could not be loaded: ", "No se pudo cargar el proyecto: ") +
                     file;
    box.icon = MessageBoxIcon::kError;
    ShowMessageBox(std::move(box), nullptr);
}

}  // namespace

void RunBatchProjectConvert() {
    if (g_running) {
        QV_LOG(1) << "[DIAG] BatchConvertRefused reason=alreadyRunning" << std::endl;
        return;
    }
    // Set before the gate runs, so a second request is refused even while the prompt or a dialog
    // is still open.
    g_running = true;
    AfterUnsavedChangesGate("BatchConvertRefused", AskFolder);
}

// Existing endings are not checked: picking "a_new2024.xml" gives "a_new2024_new2024.xml".
std::string SingleConvertTargetPath(const std::string& source) {
    const fs::path p(source);
    return (p.parent_path() / (p.stem().string() + "_new2024" + p.extension().string())).string();
}

void RunSingleProjectConvert() {
    if (g_running) {
        QV_LOG(1) << "[DIAG] ProjectConvertRefused reason=alreadyRunning" << std::endl;
        return;
    }
    g_running = true;
    AfterUnsavedChangesGate("ProjectConvertRefused", [] {
        const Song* song = GetRuntimeSong();
        ShowOpenXmlFileDialog(song != nullptr ? song->song_folder : std::string(),
                              [](std::optional<std::string> file) {
                                  // An empty path counts as a cancelled dialog and ends the run
                                  // without a message.
                                  if (!file || file->empty()) {
                                      g_running = false;
                                      return;
                                  }
                                  ConvertPickedFile(*file);
                              });
    });
}

bool BatchProjectConvertRunning() { return g_running; }
