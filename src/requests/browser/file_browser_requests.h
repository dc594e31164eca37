// The page's file browser: "browser:listDir" lists one folder of this machine as "browser:dir",
// "browser:getState" tells the open project's path as "browser:state", "browser:openExternal" opens a
// file or folder with its default application and "browser:revealInExplorer" shows it in the file
// manager. Browsing any folder is what the listing is for, so its path is used as it comes and bad
// paths get the fixed error texts; the page's file and folder pickers are built on it. Opening and
// revealing start another program, so they take only paths the browser listed to the current page
// view or that the user chose in a dialog, and start it with an argument vector, never a shell.
// User-interface thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class WebRequestTable;
class WebView;

// Trims space, tab, CR and LF from both ends; false with "Missing path", "La ruta no existe." or
// "La ruta no es una carpeta." in `error`, else true with the trimmed folder in `folder`.
bool ValidateBrowserPath(const std::string& text, std::string& folder, std::string& error);
// The "browser:dir" message for `text` (the path as received).
nlohmann::json BuildBrowserDirMessage(const std::string& text);

void ExecuteBrowserListDirRequest(WebView* view, const std::string& path);
// Answers {"ok", "path", "exists"} with `op`; a path that exists but was not offered to the page is
// refused with "error": "pathNotOffered" and nothing is started.
void ExecuteBrowserOpenExternalRequest(WebView* view, const std::string& op, const std::string& path,
                                       bool reveal);

// Whether the page may have the path opened or revealed: listed to the current view (absolute
// listings only) or chosen in a dialog.
bool IsPathOfferedToPage(const std::string& path);
void RememberDialogChoice(const std::string& path);
void ForgetOfferedPaths();
// The argument vector that opens `path` ("xdg-open PATH"; a revealed file opens its folder).
std::vector<std::string> OpenCommandFor(const std::string& path, bool reveal);
// Tests replace the starter; null restores the desktop launcher (LaunchExternalProgram).
void SetBrowserCommandStarter(std::function<bool(const std::vector<std::string>&)> starter);
void ExecuteBrowserGetStateRequest(WebView* view);

void RegisterFileBrowserRequestHandlers(WebRequestTable& table);
