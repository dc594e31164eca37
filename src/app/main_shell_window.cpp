// The main window's placement state. User-interface thread.
#include "app/main_shell_window.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/main_shell_close.h"
#include "app/shell_commands.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/song_settings_file.h"
#include "platform/x11_window_commands.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace {

// Tracks where the browser window should open and where the page says it is, and passes window
// commands on to X11. The state is created once from the preferences, supplies the start
// placement, then collects the page's reports; the last report is written back when the close is
// decided. A window move runs beside this as a chain of timed calls, each arming the next until
// the move ends or another replaces it.
struct MainShellWindow {
    std::string windowTitle;
    MainShellPlacement startPlacement;
    // Empty until the page's first report; from then on it is used instead of startPlacement as a
    // whole, while startPlacement stays as it was.
    std::optional<MainShellPlacement> reported;
};

std::unique_ptr<MainShellWindow>& Singleton() {
    static std::unique_ptr<MainShellWindow> window;
    return window;
}

// How often a window move follows the pointer: about a display frame.
constexpr int32_t kWindowDragFollowMs = 10;

// The move that follows the pointer, if one runs. A new "windowDrag" replaces it.
std::shared_ptr<X11WindowDrag>& ActiveWindowDrag() {
    static std::shared_ptr<X11WindowDrag> drag;
    return drag;
}

void FollowWindowDrag(std::shared_ptr<X11WindowDrag> drag) {
    // A timed call may come due after its move was replaced or dropped; comparing with the active
    // move makes the old chain stop without touching the new one.
    if (ActiveWindowDrag() != drag) return;
    if (!drag->Follow()) {
        ActiveWindowDrag().reset();
        return;
    }
    // The callback holds its own share of the move, so the object lives until the call has run
    // even if another move takes its place.
    ScheduleUiCall(kWindowDragFollowMs, [drag] { FollowWindowDrag(drag); });
}

// Empty when the window moves (or the window manager was asked to move it), else the error code.
std::string StartWindowDrag() {
    std::string error;
    std::unique_ptr<X11WindowDrag> started = StartX11WindowDrag(error);
    // No object and no error means the window manager was asked to do the move, so there is
    // nothing to follow here.
    if (started) {
        std::shared_ptr<X11WindowDrag> drag(std::move(started));
        ActiveWindowDrag() = drag;
        FollowWindowDrag(drag);
    }
    return error;
}

}  // namespace

MainShellPlacement ClampPlacement(MainShellPlacement p) {
    p.width = std::clamp(p.width, 800, 10000);
    p.height = std::clamp(p.height, 600, 10000);
    // One negative coordinate discards both: x=-5, y=40 becomes -1, -1, so half a position is not
    // kept.
    if (p.x < 0 || p.y < 0) p.x = p.y = -1;
    return p;
}

MainShellPlacement PlacementFromPreferences(const SongSettings& s) {
    return ClampPlacement(
        {s.mainFramePosX, s.mainFramePosY, s.mainFrameWidth, s.mainFrameHeight, s.mainFrameMaximized});
}

std::vector<std::string> BrowserWindowArguments(const MainShellPlacement& p) {
    std::vector<std::string> args{"--window-size=" + std::to_string(p.width) + "," +
                                  std::to_string(p.height)};
    if (p.x >= 0 && p.y >= 0)
        args.push_back("--window-position=" + std::to_string(p.x) + "," + std::to_string(p.y));
    if (p.maximized) args.emplace_back("--start-maximized");
    return args;
}

bool EnsureMainShellFrameForStartup(const std::string& title) {
    auto& window = Singleton();
    // An existing window keeps its title and start placement; the title passed in is then ignored.
    if (window) {
        QV_LOG(3) << "[GUI] Reusing existing native main shell window." << std::endl;
        return false;
    }
    QV_LOG(3) << "[GUI] Creating native main shell window." << std::endl;
    window = std::make_unique<MainShellWindow>();
    window->windowTitle = title;
    window->startPlacement = PlacementFromPreferences(GetPreferencesSnapshot());
    return true;
}

bool MainShellWindowExists() { return Singleton() != nullptr; }

bool GetMainShellWindowScreenOrigin(int& left, int& top) {
    const auto& window = Singleton();
    if (!window) return false;
    // A report without a position gives false here even when the start placement had one; left and
    // top are then not written.
    const MainShellPlacement& p = window->reported ? *window->reported : window->startPlacement;
    if (p.x < 0 || p.y < 0) return false;
    left = p.x;
    top = p.y;
    return true;
}

std::optional<MainShellPlacement> GetMainShellStartPlacement() {
    if (!Singleton()) return std::nullopt;
    return Singleton()->startPlacement;
}

void NoteMainShellWindowPlacement(const MainShellPlacement& placement) {
    if (Singleton()) Singleton()->reported = placement;
}

bool SaveMainShellWindowPlacement() {
    const auto& window = Singleton();
    if (!window || !window->reported) return false;
    SongSettings settings = GetPreferencesSnapshot();
    // Sizes are held to their range again below because NoteMainShellWindowPlacement stores what
    // it is given; the position is copied as it is.
    MainShellPlacement p = *window->reported;
    // A window closed while maximised keeps the size it had before; negative sizes are nonsense.
    p.width = std::clamp(p.width, 800, 10000);
    p.height = std::clamp(p.height, 600, 10000);
    if (settings.mainFramePosX == p.x && settings.mainFramePosY == p.y &&
        settings.mainFrameWidth == p.width && settings.mainFrameHeight == p.height &&
        settings.mainFrameMaximized == p.maximized) {
        return false;
    }
    settings.mainFramePosX = p.x;
    settings.mainFramePosY = p.y;
    settings.mainFrameWidth = p.width;
    settings.mainFrameHeight = p.height;
    settings.mainFrameMaximized = p.maximized;
    return SaveSettingsPreferences(settings, kPreferencesFileName);
}

void DestroyMainShellWindowState() {
    // A follow call still waiting on its timer then finds no active move and ends itself.
    ActiveWindowDrag().reset();
    Singleton().reset();
}

namespace {

bool ReadPlacementInt(const nlohmann::json& request, const char* key, int& out) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_number_integer()) return false;
    // Read at 64 bits so the range can be checked before narrowing: 3000000000 is a valid JSON
    // integer but does not fit a 32-bit int, so it is refused.
    const int64_t value = it->get<int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

void ExecuteWindowPlacementRequest(WebView* view, const nlohmann::json& request) {
    MainShellPlacement p;
    const auto maximized = request.find("maximized");
    // Fields land in a local placement that is stored only after all five have passed, so a bad
    // height after a good x changes nothing.
    if (!ReadPlacementInt(request, "x", p.x) || !ReadPlacementInt(request, "y", p.y) ||
        !ReadPlacementInt(request, "width", p.width) || !ReadPlacementInt(request, "height", p.height) ||
        maximized == request.end() || !maximized->is_boolean()) {
        SendAckToWebView(view, "windowPlacement",
                         nlohmann::json{{"ok", false}, {"error", "invalidPlacement"}});
        return;
    }
    p.maximized = maximized->get<bool>();
    // Sizes out of range are adjusted, not refused: width 200 is stored as 800 and still gets an
    // ok.
    NoteMainShellWindowPlacement(ClampPlacement(p));
    SendAckToWebView(view, "windowPlacement", nlohmann::json{{"ok", true}});
}

bool HandleMainShellChromeCommand(const WebRequest& request) {
    // Unlike the other commands, a close gets no ack here; its outcome may hang on the page's
    // answer to the unsaved question.
    if (request.type == "windowClose") {
        QV_LOG(2) << "[SHUTDOWN] windowClose chrome command" << std::endl;
        RequestMainShellClose();
        return true;
    }
    std::string error;
    // The window manager carries the command out (or not) on its own time: the answer says whether
    // it was asked (or the move has begun), and why not.
    if (request.type == "windowMinimize") {
        error = SendX11WindowCommand(X11WindowCommand::kMinimize);
    } else if (request.type == "windowMaximizeToggle") {
        error = SendX11WindowCommand(X11WindowCommand::kMaximizeToggle);
    } else if (request.type == "windowFullscreenToggle") {
        error = SendX11WindowCommand(X11WindowCommand::kFullscreenToggle);
    } else if (request.type == "windowDrag") {
        error = StartWindowDrag();
    } else {
        return false;
    }
    if (!error.empty()) {
        QV_LOG(2) << "[GUI] WindowCommandRefused type=" << request.type << " error=" << error << std::endl;
        SendAckToWebView(request.sender, request.type, nlohmann::json{{"ok", false}, {"error", error}});
    } else {
        SendAckToWebView(request.sender, request.type, nlohmann::json{{"ok", true}});
    }
    return true;
}

void InstallMainShellWindowRequests() {
    GetWebRequestTable().BindHandler(
        "windowPlacement", [](const WebRequest& r) { ExecuteWindowPlacementRequest(r.sender, r.message); });
    InstallShellCommandRequests();
    InstallMainShellCloseRequests();
    // The window commands share one router that checks the type itself, while placement reports
    // have a handler bound under their own name.
    GetWebRequestTable().BindRouter(WebRequestStage::kChromeCommand, &HandleMainShellChromeCommand);
}
