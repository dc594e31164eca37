// The page's file browser: "browser:listDir" lists one folder of this machine as "browser:dir",
// "browser:getState" tells the open project's path as "browser:state". Browsing any folder is what
// they are for, so a path is used as it comes; bad paths get the fixed error texts. The page's file
// and folder pickers are built on them. User-interface thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class WebRequestTable;
class WebView;

// Trims space, tab, CR and LF from both ends; false with "Missing path", "La ruta no existe." or
// "La ruta no es una carpeta." in `error`, else true with the trimmed folder in `folder`.
bool ValidateBrowserPath(const std::string& text, std::string& folder, std::string& error);
// The "browser:dir" message for `text` (the path as received).
nlohmann::json BuildBrowserDirMessage(const std::string& text);

void ExecuteBrowserListDirRequest(WebView* view, const std::string& path);
void ExecuteBrowserGetStateRequest(WebView* view);

void RegisterFileBrowserRequestHandlers(WebRequestTable& table);
