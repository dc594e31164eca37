// "browser:listDir" and "browser:getState". User-interface thread.
#include "requests/browser/file_browser_requests.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "song/song.h"
#include "web_bridge/file_browser_entries.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace fs = std::filesystem;
using nlohmann::json;

bool ValidateBrowserPath(const std::string& text, std::string& folder, std::string& error) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        error = "Missing path";
        return false;
    }
    const std::string trimmed = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(trimmed), ec);
    // A name with a NUL byte names nothing on this file system; it must not be cut short at the NUL.
    if (trimmed.find('\0') != std::string::npos || ec || !fs::exists(status)) {
        error = "La ruta no existe.";
        return false;
    }
    if (!fs::is_directory(status)) {
        error = "La ruta no es una carpeta.";
        return false;
    }
    folder = trimmed;
    return true;
}

json BuildBrowserDirMessage(const std::string& text) {
    json message{{"type", "browser:dir"}, {"path", text}, {"parentPath", ""}, {"entries", json::array()}};
    std::string folder;
    std::string error;
    if (!ValidateBrowserPath(text, folder, error)) {
        message["error"] = error;
        return message;
    }
    message["path"] = folder;
    const std::string parent = fs::path(folder).parent_path().string();
    if (!parent.empty() && parent != folder) message["parentPath"] = parent;
    try {
        std::vector<json> entries = ListDirectoryForBrowser(folder);
        message["truncated"] = entries.size() >= kBrowserListingCap;
        json list = json::array();
        for (json& e : entries) list.push_back(std::move(e));
        message["entries"] = std::move(list);
    } catch (const std::exception& e) {
        message["error"] = e.what();
    } catch (...) {
        message["error"] = "Unknown error";
    }
    return message;
}

void ExecuteBrowserListDirRequest(WebView* view, const std::string& path) {
    try {
        PostJsonToWebView(view, BuildBrowserDirMessage(path));
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=browser:listDir message=" << e.what() << std::endl;
    }
}

void ExecuteBrowserGetStateRequest(WebView* view) {
    std::string current;
    if (const Song* song = GetRuntimeSong()) {
        current = song->project_file_path.empty() ? song->project_file_name : song->project_file_path;
    }
    PostJsonToWebView(view, json{{"type", "browser:state"}, {"currentProjectPath", current}});
}

void RegisterFileBrowserRequestHandlers(WebRequestTable& table) {
    table.BindHandler("browser:listDir",
                      [](const WebRequest& r) { ExecuteBrowserListDirRequest(r.sender, r.file_path); });
    table.BindHandler("browser:getState",
                      [](const WebRequest& r) { ExecuteBrowserGetStateRequest(r.sender); });
}
