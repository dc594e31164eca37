// The file browser's requests and the paths it has offered to the page. User-interface thread.
#include "requests/browser/file_browser_requests.h"

#include <deque>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "foundation/logging.h"
#include "foundation/ui_runtime.h"
#include "platform/dialogs.h"
#include "platform/file_manager.h"
#include "requests/browser/browser_import_requests.h"
#include "song/song.h"
#include "web_bridge/file_browser_entries.h"
#include "web_bridge/main_shell_page.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Enough listings to go back and forth between a few folders; the oldest are forgotten first.
constexpr size_t kRememberedListings = 16;
// Caps the dialog choices: the 65th pushes out the first.
constexpr size_t kRememberedChoices = 64;

// Listings belong to the page view whose generation is stored here and are dropped when it
// changes; dialog choices carry no generation and outlive a page reload.
struct OfferedPaths {
    uint64_t generation = 0;
    std::deque<std::unordered_set<std::string>> listings;
    std::deque<std::string> choices;
};

// One record for the process, built on first use. It has no lock, so callers must stay on the
// user-interface thread.
OfferedPaths& Offered() {
    static OfferedPaths offered;
    return offered;
}

// When set, receives the command in place of LaunchExternalProgram, and its result becomes the
// reply's "ok".
std::function<bool(const std::vector<std::string>&)> g_starter;

// A listing of a relative folder is not remembered, so its entries can be shown but not opened or
// imported. The folder itself is offered along with its entries.
void RememberListing(const std::string& folder, const std::vector<json>& entries) {
    if (!fs::path(folder).is_absolute()) return;
    OfferedPaths& o = Offered();
    const uint64_t generation = GetMainShellWebViewGeneration();
    if (o.generation != generation) {
        o.generation = generation;
        o.listings.clear();
    }
    std::unordered_set<std::string> paths;
    paths.insert(folder);
    for (const json& e : entries) paths.insert(e.value("path", std::string()));
    o.listings.push_back(std::move(paths));
    if (o.listings.size() > kRememberedListings) o.listings.pop_front();
}

// The NUL test comes first because the system call would stop at the NUL and check a shorter name.
// A status error counts as not existing.
bool PathExists(const std::string& path) {
    std::error_code ec;
    return path.find('\0') == std::string::npos && fs::exists(fs::path(path), ec) && !ec;
}

}  // namespace

// Matches the exact text, with no normalizing: when "/a/b" was offered, "/a/./b" is not.
bool IsPathOfferedToPage(const std::string& path) {
    const OfferedPaths& o = Offered();
    for (const std::string& c : o.choices) {
        if (c == path) return true;
    }
    // Listings of an earlier page view stay stored until the next RememberListing, so their
    // generation has to be checked here as well. Choices are searched before this test because
    // they stay valid across views.
    if (o.generation != GetMainShellWebViewGeneration()) return false;
    for (const auto& listing : o.listings) {
        if (listing.count(path) != 0) return true;
    }
    return false;
}

// A path chosen twice takes two of the slots.
void RememberDialogChoice(const std::string& path) {
    OfferedPaths& o = Offered();
    o.choices.push_back(path);
    if (o.choices.size() > kRememberedChoices) o.choices.pop_front();
}

void ForgetOfferedPaths() { Offered() = OfferedPaths{}; }

// Returns the program and its argument as separate strings, so blanks in a path need no quoting.
// Revealing "/music/a.wav" opens "/music"; revealing a folder opens that folder itself.
std::vector<std::string> OpenCommandFor(const std::string& path, bool reveal) {
    std::error_code ec;
    // There is no portable way to select a file in a Linux file manager: revealing a file opens the
    // folder that holds it.
    if (reveal && !fs::is_directory(fs::path(path), ec))
        return {"xdg-open", fs::path(path).parent_path().string()};
    return {"xdg-open", path};
}

void SetBrowserCommandStarter(std::function<bool(const std::vector<std::string>&)> starter) {
    g_starter = std::move(starter);
}

// Writes `folder` only on success and `error` only on failure; the other is left as it was.
bool ValidateBrowserPath(const std::string& text, std::string& folder, std::string& error) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        error = "Missing path";
        return false;
    }
    // Trims the ends only, keeping blanks inside the name. For "  /tmp " first is 2 and the last
    // non-blank is 5, so 4 characters remain: "/tmp".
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

// Gives a complete message in every case: a failure adds "error" and leaves "entries" an empty
// array, so the page can read the same fields either way.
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
    // The root is its own parent and a bare relative name has an empty one; both leave
    // "parentPath" empty, which tells the page there is nowhere to go up to.
    if (!parent.empty() && parent != folder) message["parentPath"] = parent;
    try {
        std::vector<json> entries = ListDirectoryForBrowser(folder);
        // Must come before the loop below moves the entries out, since it reads each one's "path".
        RememberListing(folder, entries);
        // A listing that just reaches the cap is also reported as truncated.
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

// Replies once in every case: "exists" false for an empty or missing path, "exists" true with an
// error for one not offered, and otherwise "ok" as the launch reported it.
void ExecuteBrowserOpenExternalRequest(WebView* view, const std::string& op, const std::string& path,
                                       bool reveal) {
    json reply{{"ok", false}, {"path", path}, {"exists", false}};
    if (!path.empty() && PathExists(path)) {
        reply["exists"] = true;
        // Only absolute paths are ever offered, so no path reaches the command as an option.
        if (!IsPathOfferedToPage(path)) {
            QV_LOG(1) << "[DIAG] BrowserOpenRefused op=" << op << " reason=pathNotOffered" << std::endl;
            reply["error"] = "pathNotOffered";
        } else {
            const std::vector<std::string> command = OpenCommandFor(path, reveal);
            reply["ok"] = g_starter ? g_starter(command) : LaunchExternalProgram(command);
        }
    }
    SendAckToWebView(view, op, std::move(reply));
}

void ExecuteBrowserGetStateRequest(WebView* view) {
    std::string current;
    if (const Song* song = GetRuntimeSong()) {
        // An empty file path falls back to the project's name; with no song loaded the page gets
        // an empty string.
        current = song->project_file_path.empty() ? song->project_file_name : song->project_file_path;
    }
    PostJsonToWebView(view, json{{"type", "browser:state"}, {"currentProjectPath", current}});
}

void RegisterFileBrowserRequestHandlers(WebRequestTable& table) {
    table.BindHandler("browser:listDir",
                      [](const WebRequest& r) { ExecuteBrowserListDirRequest(r.sender, r.file_path); });
    table.BindHandler("browser:getState",
                      [](const WebRequest& r) { ExecuteBrowserGetStateRequest(r.sender); });
    for (const auto& [type, reveal] :
         {std::pair{"browser:openExternal", false}, {"browser:revealInExplorer", true}}) {
        // The init captures copy both values into the handler, which outlives this loop; C++17
        // does not let a lambda capture structured bindings directly.
        table.BindHandler(type, [type = std::string(type), reveal = reveal](const WebRequest& r) {
            const auto it = r.message.find("path");
            const bool text = it != r.message.end() && it->is_string();
            // A "path" of another JSON type names no file: refused like a missing one.
            ExecuteBrowserOpenExternalRequest(r.sender, type, text ? it->get<std::string>() : std::string(),
                                              reveal);
        });
    }
    RegisterBrowserImportRequestHandlers(table);
    // Without this observer, files picked in a dialog would never enter the choices, and opening
    // or importing them would be refused unless a listing held them.
    SetDialogChoiceObserver(RememberDialogChoice);
}
