// The main window's state. The main window is the page's browser window: the program cannot move it
// itself, so it asks for the stored placement when the browser is started and stores the placement
// the page reports when the close has been decided. Fullscreen and the title are messages to the
// page. User-interface thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "foundation/song_settings.h"

class WebView;
struct WebRequest;

struct MainShellPlacement {
    int x = -1;  // -1: no position; the window manager places the window
    int y = -1;
    int width = 1890;
    int height = 1050;
    bool maximized = false;

    bool operator==(const MainShellPlacement&) const = default;
};

// The stored placement, held to the ranges every placement is held to (width 800..10000, height
// 600..10000); a negative coordinate means no position.
MainShellPlacement PlacementFromPreferences(const SongSettings& settings);
MainShellPlacement ClampPlacement(MainShellPlacement placement);

// The browser arguments that open the window at a placement ("--window-size=W,H", then
// "--window-position=X,Y" when there is a position, then "--start-maximized").
std::vector<std::string> BrowserWindowArguments(const MainShellPlacement& placement);

// Creates the window state from the preferences. True when this call created it, false when it
// already existed.
bool EnsureMainShellFrameForStartup(const std::string& title);
bool MainShellWindowExists();
// The placement the browser is asked for.
std::optional<MainShellPlacement> GetMainShellStartPlacement();
// The placement the page last reported (its window's normal rectangle and whether it is maximised).
void NoteMainShellWindowPlacement(const MainShellPlacement& placement);
// Stores the last reported placement when it differs from the preferences; nothing without a window
// or a report. Returns whether the preferences file was written.
bool SaveMainShellWindowPlacement();
void DestroyMainShellWindowState();
// The main window's top-left corner on the screen as last reported (else as asked for at start);
// false while unknown.
bool GetMainShellWindowScreenOrigin(int& left, int& top);

// The page's "windowPlacement" report: integers "x", "y", "width", "height" and a boolean "maximized"
// (a negative coordinate: no position). Answered with an ack; wrongly typed or missing fields are
// refused with "invalidPlacement" and change nothing.
void ExecuteWindowPlacementRequest(WebView* view, const nlohmann::json& request);
// The page's window commands ("windowMinimize", "windowMaximizeToggle", "windowFullscreenToggle",
// "windowDrag", "windowClose"); false for any other type. The first four go to the X11 window manager
// of the page's app window and are answered with an ack: {"ok": true} once the window manager was
// asked, else {"ok": false, "error": "noDisplay" | "windowSystemUnavailable" | "windowNotFound"}.
bool HandleMainShellChromeCommand(const WebRequest& request);
// Binds the main window's requests into the dispatcher's table.
void InstallMainShellWindowRequests();
