// Diagnostic log opening and the plug-in folder and metronome sound pickers. User-interface thread;
// the pickers answer through the dialog interface, after the dispatcher has returned.
#include "requests/setup/support_requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "audio/metronome_click.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "platform/dialogs.h"
#include "platform/file_manager.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The lookup is on the entry itself and does not follow links, so a link counts as existing even
// when its target is gone. A missing entry and a failed lookup both give false rather than an
// exception.
bool Exists(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}

// A path as the desktop opener needs it: absolute (a bare log name lies in the working folder).
std::string Absolute(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    // When the working folder cannot be read, the path is used as it came. The normalising works
    // on the text alone: with the working folder /home/u, "logs/../a.log" becomes /home/u/a.log.
    return (ec ? path : absolute).lexically_normal().string();
}

// Sends the ack of a request whose handler ran into an exception: the path as far as known.
void AnswerFailure(WebView* view, const char* op, const std::string& path, const std::exception& e) {
    QV_LOG(1) << "[DIAG] WebRequestError request=" << op << " message=" << e.what() << std::endl;
    // "exists" is a fixed false here; nothing is looked up on disk after an exception.
    SendAckToWebView(view, op, json{{"ok", false}, {"path", path}, {"exists", false}});
}

// The ack of the metronome sound import for the file chosen (none when the picker was cancelled).
void AnswerMetronomeImport(WebView* view, const char* op, const std::optional<std::string>& file) {
    try {
        // An empty path counts as a cancelled picker too. This ack has no "error" key, so the page
        // can tell a cancelled choice from a failed import by "cancelled".
        if (!file || file->empty()) {
            SendAckToWebView(view, op, json{{"ok", false}, {"cancelled", true}});
            return;
        }
        std::string name;
        std::string error;
        // The import fills either the name or the error text, and the two acks below each use the
        // one that belongs to their outcome.
        if (!ImportUserMetronomeClick(*file, &name, &error)) {
            SendAckToWebView(view, op, json{{"ok", false}, {"cancelled", false}, {"error", error}});
            return;
        }
        SendAckToWebView(view, op,
                         json{{"ok", true},
                              {"cancelled", false},
                              {"soundId", "USER"},
                              {"displayName", name},
                              {"sourcePath", *file}});
    } catch (const std::exception& e) {
        // This runs from the picker's callback, so the exception is turned into an ack here
        // instead of passing into the dialog code. "cancelled" stays false because a file had been
        // chosen.
        QV_LOG(1) << "[DIAG] WebRequestError request=" << op << " message=" << e.what() << std::endl;
        SendAckToWebView(view, op, json{{"ok", false}, {"cancelled", false}, {"error", e.what()}});
    }
}

}  // namespace

std::string GetDiagnosticLogDirectory() {
    const fs::path file = GetDiagnosticLogFilePath();
    // "logs/a.log" gives "logs", which may still be relative; a bare "a.log" has no parent and
    // gives the working folder. OpenDiagnosticLogDirectory makes the result absolute before using
    // it.
    if (file.has_parent_path()) return file.parent_path().string();
    return fs::current_path().string();
}

json OpenDiagnosticLogDirectory() {
    const std::string folder = Absolute(GetDiagnosticLogDirectory());
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code decides, not the return value of create_directories, which is also false when
    // the folder was there already.
    const bool exists = !ec && Exists(folder);
    // The file manager is asked only for a folder that exists, so "ok" false with "exists" true
    // means that the opening itself failed.
    const bool ok = exists && OpenInExplorer(folder);
    return json{{"ok", ok}, {"path", folder}, {"exists", exists}};
}

json OpenDiagnosticLogFile() {
    const std::string file = Absolute(GetDiagnosticLogFilePath());
    std::error_code ec;
    const fs::path parent = fs::path(file).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    bool exists = Exists(file);
    // The error code can only come from creating the parent folder. If that failed, creating the
    // file is not tried and the answer reports "exists" false.
    if (!exists && !ec) {
        // Made empty and private, never through a link left under its name; the log writer may be
        // appending to the same file, so nothing is written here.
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The descriptor was needed only to create the file. O_EXCL is not among the flags, so a
        // log file that appears after the first lookup is simply opened and closed again.
        if (fd >= 0) ::close(fd);
        // A second lookup settles the answer rather than the result of open, since the file may
        // have appeared by other means even when open failed.
        exists = Exists(file);
    }
    const bool ok = exists && OpenWithDefaultProgram(file);
    return json{{"ok", ok}, {"path", file}, {"exists", exists}};
}

void ExecuteDiagnosticLogOpenDirectoryRequest(WebView* view) {
    try {
        SendAckToWebView(view, "diagnosticLog:openDirectory", OpenDiagnosticLogDirectory());
    } catch (const std::exception& e) {
        // The path goes out empty, because the exception may have come from working out the folder
        // itself.
        AnswerFailure(view, "diagnosticLog:openDirectory", std::string(), e);
    }
}

void ExecuteDiagnosticLogOpenFileRequest(WebView* view) {
    try {
        SendAckToWebView(view, "diagnosticLog:openFile", OpenDiagnosticLogFile());
    } catch (const std::exception& e) {
        // The path is the configured one, not made absolute, since making it so may be what
        // failed.
        AnswerFailure(view, "diagnosticLog:openFile", GetDiagnosticLogFilePath(), e);
    }
}

void ExecutePluginDirectoriesBrowseRequest(WebView*) {
    // The generation is noted before the picker opens, so that the callback can tell whether the
    // page that asked is still loaded.
    const uint64_t generation = GetMainShellWebViewGeneration();
    ShowFolderPickerForMainShell(
        "Select Plugin Directory", "", [generation](std::optional<std::string> folder) {
            try {
                // A cancelled picker and a replaced page both end without any message.
                if (!folder || folder->empty() || !IsWebViewGenerationCurrent(generation)) return;
                PostJsonToWebView(GetMainShellWebView().get(),
                                  json{{"type", "pluginDirectories:selected"}, {"directory", *folder}});
            } catch (const std::exception& e) {
                QV_LOG(1) << "[DIAG] WebRequestError request=pluginDirectories:browse message=" << e.what()
                          << std::endl;
            }
        });
}

void ExecuteMetronomeImportSoundRequest(WebView*) {
    // The callback compares this number with the page loaded when the picker closes.
    const uint64_t generation = GetMainShellWebViewGeneration();
    // The picker answers later; the ack still answers this request.
    const std::string request_id = GetCurrentHostBridgeRequestId();
    std::string start;
    try {
        start = FindAppResourceRoot().string();
    } catch (const std::exception&) {
        // The picker opens in the user's home folder instead.
    }
    ShowOpenAudioFileDialog("Import metronome sound", start,
                            [generation, request_id](std::optional<std::string> file) {
                                // After a page change there is nobody left to answer, so the file
                                // is not imported either.
                                if (!IsWebViewGenerationCurrent(generation)) return;
                                WebView* view = GetMainShellWebView().get();
                                const char* op = "metronome:importSound";
                                // The id current at this moment is set aside and put back after
                                // the ack, so code running around the callback finds its own id
                                // again. AnswerMetronomeImport turns standard exceptions into
                                // acks, which lets the restoring line below run after a failed
                                // import too.
                                const std::string outer_id = GetCurrentHostBridgeRequestId();
                                SetCurrentHostBridgeRequestId(request_id);
                                AnswerMetronomeImport(view, op, file);
                                SetCurrentHostBridgeRequestId(outer_id);
                            });
}

void RegisterSupportRequestHandlers(WebRequestTable& table) {
    table.BindHandler("diagnosticLog:openDirectory",
                      [](const WebRequest& r) { ExecuteDiagnosticLogOpenDirectoryRequest(r.sender); });
    table.BindHandler("diagnosticLog:openFile",
                      [](const WebRequest& r) { ExecuteDiagnosticLogOpenFileRequest(r.sender); });
    // Both picker handlers ignore the sender they are given and look up the main shell's view
    // again when the answer arrives.
    table.BindHandler("pluginDirectories:browse",
                      [](const WebRequest& r) { ExecutePluginDirectoriesBrowseRequest(r.sender); });
    table.BindHandler("metronome:importSound",
                      [](const WebRequest& r) { ExecuteMetronomeImportSoundRequest(r.sender); });
}
