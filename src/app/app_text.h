// The shell's small shared helpers: the build constants and application title, the message box
// (standard error while no page is connected), and the logging of exceptions caught at the
// user-interface thread's boundaries. Any thread.
#pragma once

#include <exception>
#include <string>

inline constexpr const char* kAppVersion = "0.3.837";
inline constexpr const char* kAppReleaseType = "Beta";
#ifdef NDEBUG
inline constexpr const char* kAppBuildType = "Release";
#else
inline constexpr const char* kAppBuildType = "Debug";
#endif

// Exit codes of the process.
inline constexpr int kExitClean = 0;
// Start-up refused (another instance, no marker): -1, which the parent sees as 255.
inline constexpr int kExitStartupRefused = -1;
// A fault escaped the user-interface thread.
inline constexpr int kExitFault = 1;
// The shut-down stalled and the watchdog ended the process; never a clean exit.
inline constexpr int kExitWatchdog = 3;
// The page could not be served (its fixed port is taken): a program nobody can reach must not run on.
inline constexpr int kExitNoPage = 4;

// "Quillvar 0.3.837 Beta".
std::string BuildAppTitle();

enum class AppMessageBoxStyle { kInformation, kError, kQuestion };

// Shows a message: "<caption>: <text>" on standard error while no page can show it. A null caption
// means the application title.
void ShowAppMessageBox(const char* caption, const std::string& text, AppMessageBoxStyle style);

// The English or the Spanish text of a pair.
inline const char* PickLocalizedText(bool spanish, const char* english, const char* spanish_text) {
    return spanish ? spanish_text : english;
}

// "[DIAG] GuiException context=<context> message=<what, or unknown>", level 1.
void LogUiException(const char* context, const std::exception& e);
void LogUnknownUiException(const char* context);
