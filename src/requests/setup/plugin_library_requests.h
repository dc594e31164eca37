// What the page learns of and asks of the plug-in library: the "plugins" rows of the preferences
// document and of "setPreferences", the check that a plug-in load names an enabled plug-in the
// library knows, the load chooser's list, and the rescan ("pluginLibrary:rescan", with
// "pluginLibrary:scanProgress" messages while it runs) and its state ("pluginLibrary:scanState").
// User-interface thread; the scan itself runs on the library's thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class WebView;
class WebRequestTable;

// The library's list, sorted by name, as the preferences document sends it; null without a library.
nlohmann::json PluginLibraryPreferenceRows();
// The "plugins" rows of "setPreferences": enabled flags by path, else by name, then the metadata file
// is saved. Nothing without a library or when `rows` is not an array.
void ApplyPluginLibraryPreferenceRows(const nlohmann::json& rows);
// True when the library lists an enabled VST 3 plug-in at `path` (compared as given and in canonical
// form). The list is copied under the library's lock.
bool IsEnabledLibraryPlugin(const std::string& path);
// A disabled VST 2 plug-in at `path` that has an enabled VST 3 build of the same name and vendor in
// the library: that build's path. Otherwise `path` unchanged. Paths and keys compare after ASCII
// lower-casing only.
std::string PreferredVst3Path(const std::string& path);
// The enabled plug-ins the page may load: {"path", "name", "type", "vendor", "isSynth"} each.
nlohmann::json PluginLibraryLoadCandidates();
// The candidates the last scan could not take: {"path", "name" (the file name without ".vst3"),
// "reason"} each, by path; null without a library.
nlohmann::json PluginLibraryFailureRows();
// {"scanning", "current", "total", "percent", "status", "detail", "scanCount", "failed"} ("failed": the
// rows above, an empty array without a library).
nlohmann::json PluginLibraryScanState();

void RegisterPluginLibraryRequestHandlers(WebRequestTable& table);
