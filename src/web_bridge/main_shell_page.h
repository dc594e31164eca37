// The program's page connection: one page host on the user-interface thread's io_context, wired to
// the message dispatcher through a gate that holds the page's messages until the session exists,
// announced on standard output and opened in a browser app window.
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class WebView;
struct StartupProgress;

namespace boost::asio {
class io_context;
}

// The port from QUILLVAR_UI_PORT: a decimal number 1..65535; nullopt when unset or malformed.
std::optional<uint16_t> ParseUiPortSetting(const char* text);

// Starts the host serving FindSpaDistDirectory(), prints "Quillvar UI: <address>" and, when a
// display is present and QUILLVAR_NO_BROWSER is not set, opens the address. False (with the reason
// in *error) when the host cannot listen.
// `window_arguments` go to the browser before the address (the window's stored placement).
bool StartMainShellPageHost(boost::asio::io_context& io, std::string* error,
                            const std::vector<std::string>& window_arguments = {});
// Closes the page connection and tears the view down; safe when it never started.
void StopMainShellPageHost();
// The host serves the page while the program still starts, before there is a session to answer
// from. Until this is called the page's messages are held, in order, and then handed to the
// dispatcher; messages of a view that has been replaced meanwhile are dropped.
void MarkMainShellSessionReady();
bool MainShellSessionReady();
// Shut-down before the session existed: every held message of the current view, and every one that
// arrives from now on, is refused with "appClosing". Nothing once the session is ready: the page's
// messages are then handled as usual until the host stops. StopMainShellPageHost calls it too.
void CloseMainShellSessionGate();
// While the program starts, page messages of one type are handed to `handler` at once instead of
// being held: the answers to a question the start-up itself asks (the crash-recovery offer). A null
// handler removes it; once the session is ready every message goes to the dispatcher as usual.
void SetStartupAnswerHandler(std::string type, std::function<void(const nlohmann::json&)> handler);

// {"type": "startupProgress", open, title, statusLine, detail, notice, percent}
nlohmann::json StartupProgressMessage(const StartupProgress& progress);
// Sends the progress to the current view, if one is connected.
void PostStartupProgressToSpa(const StartupProgress& progress);

// Whether a browser window may be opened: a display (DISPLAY or WAYLAND_DISPLAY) and no
// QUILLVAR_NO_BROWSER.
bool ShouldOpenBrowser();
// The argument vectors tried in order: "chromium WINDOW_ARGUMENTS... --app=ADDRESS", then
// "xdg-open ADDRESS" (which cannot place a window).
std::vector<std::vector<std::string>> BrowserCommandsFor(
    std::string_view address, const std::vector<std::string>& window_arguments = {});
// Starts the first of `commands` that can be started, each an argument vector (never a shell), with
// the default signal dispositions; the child is reaped in the background. False when none started.
bool StartDetachedCommand(const std::vector<std::vector<std::string>>& commands);
// Starts the first browser command that can be started (StartDetachedCommand). False when none could
// be started.
bool OpenAddressInBrowser(std::string_view address, const std::vector<std::string>& window_arguments = {});

// The page's zoom from the preferences: "uiZoomPercent" / 100, held to 0.5..2.0.
double PageZoomFactorFromPreferences();
// Posts {"type": "zoomFactor", "factor": ...} with the preferences' zoom; the page applies it.
void PostZoomFactorToSpa(WebView* view);
