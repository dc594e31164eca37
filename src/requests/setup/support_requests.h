// The setup view's requests that reach outside the program: opening the diagnostic log's folder or
// file on the desktop ("diagnosticLog:openDirectory", "diagnosticLog:openFile"), the plug-in folder
// picker ("pluginDirectories:browse") and the user metronome sound picker ("metronome:importSound").
// None of them changes the preferences; the page sends the new values with "setPreferences".
// User-interface thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

class WebView;
class WebRequestTable;

// {"ok", "path", "exists"}: the folder of the diagnostic log, created when missing, handed to the
// file manager.
nlohmann::json OpenDiagnosticLogDirectory();
// {"ok", "path", "exists"}: the log file, created empty when missing, opened with the default program.
nlohmann::json OpenDiagnosticLogFile();
// The folder of the log file: its parent, or the current working folder for a bare file name.
std::string GetDiagnosticLogDirectory();

void ExecuteDiagnosticLogOpenDirectoryRequest(WebView* view);
void ExecuteDiagnosticLogOpenFileRequest(WebView* view);
void ExecutePluginDirectoriesBrowseRequest(WebView* view);
void ExecuteMetronomeImportSoundRequest(WebView* view);

void RegisterSupportRequestHandlers(WebRequestTable& table);
