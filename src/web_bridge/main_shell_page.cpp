// The program's page connection, the gate that holds the page's messages until the session exists,
// and the browser window that shows the page. User-interface thread.
#include "web_bridge/main_shell_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "platform/file_manager.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/page_host.h"
#include "web_bridge/page_resources.h"
#include "web_bridge/replies.h"
#include "web_bridge/session_refresh.h"
#include "web_bridge/web_view.h"

namespace {

std::unique_ptr<PageHost>& MainPageHost() {
    static std::unique_ptr<PageHost> host;
    return host;
}

// The page is served from the start of start-up, before there is a session to answer from. What
// the page asks meanwhile is held, in order, and handed to the dispatcher once the session exists;
// a shut-down that comes first refuses it instead, so that the page never waits for an answer that
// cannot come. Bounded: a page that floods the program while it starts gets refusals for the
// excess, never the program's memory.
struct HeldPageMessage {
    std::weak_ptr<WebView> sender;
    std::string text;
};
constexpr std::size_t kMaxHeldBytes = 64u << 20;

enum class GatePhase { kStarting, kReady, kClosing };

struct SessionGate {
    GatePhase phase = GatePhase::kStarting;
    std::deque<HeldPageMessage> held;
    std::size_t heldBytes = 0;
};

SessionGate& Gate() {
    static SessionGate gate;
    return gate;
}

void DispatchPageMessage(const std::shared_ptr<WebView>& sender, const std::string& text) {
    HandleMainShellWebMessageReceived(GetMainShellWebView().get(), sender.get(), text);
}

// Takes the held messages one at a time, so that whatever a handler does meanwhile (a message that
// arrives, a shut-down that empties the gate) finds the rest still in order.
template <typename Answer>
void AnswerHeldMessages(Answer&& answer) {
    SessionGate& gate = Gate();
    while (!gate.held.empty()) {
        HeldPageMessage m = std::move(gate.held.front());
        gate.held.pop_front();
        gate.heldBytes -= std::min(gate.heldBytes, m.text.size());
        // Only the view that is still current is answered: a replaced view's connection has been
        // closed, and the page has already counted its requests as lost.
        const std::shared_ptr<WebView> sender = m.sender.lock();
        if (sender && sender == GetMainShellWebView()) answer(sender, m.text);
    }
}

void RefuseHeldMessages() {
    AnswerHeldMessages([](const std::shared_ptr<WebView>& sender, const std::string& text) {
        RefuseWebMessage(sender.get(), text, "appClosing");
    });
}

struct StartupAnswerHandler {
    std::string type;
    std::function<void(const nlohmann::json&)> handler;
};
StartupAnswerHandler& StartupAnswer() {
    static StartupAnswerHandler h;
    return h;
}

bool TakeStartupAnswer(const std::string& text) {
    StartupAnswerHandler& h = StartupAnswer();
    if (!h.handler) return false;
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || message["type"] != h.type) return false;
    // The handler may replace itself.
    auto handler = h.handler;
    handler(message);
    return true;
}

void ReceivePageMessage(const std::shared_ptr<WebView>& sender, std::string text) {
    SessionGate& gate = Gate();
    switch (gate.phase) {
        case GatePhase::kReady:
            // Behind messages still being handed over, never ahead of them.
            if (gate.held.empty()) {
                DispatchPageMessage(sender, text);
                return;
            }
            break;
        case GatePhase::kClosing:
            RefuseWebMessage(sender.get(), text, "appClosing");
            return;
        case GatePhase::kStarting:
            if (TakeStartupAnswer(text)) return;
            break;
    }
    if (gate.heldBytes + text.size() > kMaxHeldBytes) {
        QV_LOG(1) << "[WV2] page message refused before the session reason=held_limit bytes=" << text.size()
                  << std::endl;
        RefuseWebMessage(sender.get(), text, "appStarting");
        return;
    }
    gate.heldBytes += text.size();
    gate.held.push_back({sender, std::move(text)});
}

// How long a new view has to ask for the session before the program republishes the state to it.
constexpr int32_t kViewRepublishGraceMs = 500;

void OnNewView(const std::shared_ptr<WebView>& view) {
    // Every new view starts at the stored zoom; the page applies it to itself.
    PostZoomFactorToSpa(view.get());
    // A view that connects while the program starts sees where it is at once.
    if (const StartupProgress progress = GetStartupProgress();
        progress.open && Gate().phase == GatePhase::kStarting) {
        PostJsonToWebView(view.get(), StartupProgressMessage(progress));
    }
    // A page that reconnects or reloads starts with an empty undo list, default buses and no project
    // file: the engine sends the first two again, the project is named here. Before the session exists
    // there is nothing to send; the gate's opening does it.
    if (Gate().phase == GatePhase::kReady) {
        PostProjectStateToWebView(view.get(), GetRuntimeSong());
        // The page asks for the session as soon as its socket opens, and that answer republishes the
        // state after the session document. Republishing here as well would put some thirty messages
        // between the page and its session, each a task of its own in the browser, and send them twice;
        // so the connection's own republish waits a moment and is left out when one came meanwhile.
        const uint64_t republished = UiStateRepublishCount();
        ScheduleUiCall(kViewRepublishGraceMs, [weak = std::weak_ptr<WebView>(view), republished] {
            const std::shared_ptr<WebView> still = weak.lock();
            if (still && GetMainShellWebView() == still && UiStateRepublishCount() == republished &&
                Gate().phase == GatePhase::kReady) {
                RequestUiStateRepublish("view");
            }
        });
    }
}

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

std::optional<uint16_t> ParseUiPortSetting(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

bool ShouldOpenBrowser() {
    if (EnvSet("QUILLVAR_NO_BROWSER")) return false;
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

std::vector<std::vector<std::string>> BrowserCommandsFor(std::string_view address,
                                                         const std::vector<std::string>& window_arguments) {
    std::vector<std::string> chromium{"chromium"};
    chromium.insert(chromium.end(), window_arguments.begin(), window_arguments.end());
    chromium.push_back("--app=" + std::string(address));
    return {std::move(chromium), {"xdg-open", std::string(address)}};
}

double PageZoomFactorFromPreferences() {
    return std::clamp(GetPreferencesSnapshot().uiZoomPercent / 100.0, 0.5, 2.0);
}

void PostZoomFactorToSpa(WebView* view) {
    if (view == nullptr) return;
    PostJsonToWebView(view,
                      nlohmann::json{{"type", "zoomFactor"}, {"factor", PageZoomFactorFromPreferences()}});
}

bool StartDetachedCommand(const std::vector<std::vector<std::string>>& commands) {
    // posix_spawnp reports a program that cannot be executed as an error, so the next one is tried.
    for (const auto& command : commands) {
        if (StartDetachedProgram(command)) return true;
    }
    return false;
}

bool OpenAddressInBrowser(std::string_view address, const std::vector<std::string>& window_arguments) {
    return StartDetachedCommand(BrowserCommandsFor(address, window_arguments));
}

bool StartMainShellPageHost(boost::asio::io_context& io, std::string* error,
                            const std::vector<std::string>& window_arguments) {
    auto& host = MainPageHost();
    if (host) return true;
    PageHostOptions options;
    options.page_folder = FindSpaDistDirectory();
    options.on_view = OnNewView;
    const char* port_text = std::getenv("QUILLVAR_UI_PORT");
    if (auto port = ParseUiPortSetting(port_text)) {
        options.port = *port;
    } else if (port_text != nullptr && *port_text != '\0') {
        QV_LOG(1) << "[CFG] QUILLVAR_UI_PORT ignored value=" << SanitizeForLogLine(port_text, 16)
                  << std::endl;
        std::fprintf(stderr, "Quillvar: QUILLVAR_UI_PORT is not a port number; the system chooses one\n");
    }
    QV_LOG(1) << "[WV2] distDir: " << options.page_folder.string() << std::endl;
    const std::filesystem::path page_folder = options.page_folder;

    host = std::make_unique<PageHost>(io, std::move(options), ReceivePageMessage);
    if (!host->Start(error)) {
        host.reset();
        return false;
    }
    const std::string address = host->LaunchAddress();
    std::printf("Quillvar UI: %s\n", address.c_str());
    if (!PageFolderHasPage(page_folder)) {
        const std::string notice = MissingPageNotice(page_folder);
        QV_LOG(1) << "[WV2] " << notice << std::endl;
        std::printf("Quillvar: %s\n", notice.c_str());
    }
    std::fflush(stdout);
    if (ShouldOpenBrowser() && !OpenAddressInBrowser(address, window_arguments)) {
        std::fprintf(stderr, "Quillvar: no browser could be started; open the address above\n");
    }
    return true;
}

void StopMainShellPageHost() {
    CloseMainShellSessionGate();
    // A later host (another run in the same process) starts without a session again.
    Gate() = SessionGate{};
    auto& host = MainPageHost();
    if (!host) return;
    host->Stop();
    host.reset();
}

void MarkMainShellSessionReady() {
    SessionGate& gate = Gate();
    if (gate.phase != GatePhase::kStarting) return;
    gate.phase = GatePhase::kReady;
    if (GetMainShellWebView() != nullptr) RequestUiStateRepublish("session-ready");
    AnswerHeldMessages(DispatchPageMessage);
}

void SetStartupAnswerHandler(std::string type, std::function<void(const nlohmann::json&)> handler) {
    StartupAnswer() = StartupAnswerHandler{std::move(type), std::move(handler)};
}

bool MainShellSessionReady() { return Gate().phase == GatePhase::kReady; }

void CloseMainShellSessionGate() {
    SessionGate& gate = Gate();
    if (gate.phase != GatePhase::kStarting) return;
    gate.phase = GatePhase::kClosing;
    RefuseHeldMessages();
}

nlohmann::json StartupProgressMessage(const StartupProgress& p) {
    return nlohmann::json{{"type", "startupProgress"},  {"open", p.open},     {"title", p.title},
                          {"statusLine", p.statusLine}, {"detail", p.detail}, {"notice", p.notice},
                          {"percent", p.percent}};
}

void PostStartupProgressToSpa(const StartupProgress& progress) {
    if (const std::shared_ptr<WebView> view = GetMainShellWebView()) {
        PostJsonToWebView(view.get(), StartupProgressMessage(progress));
    }
    // A page that reconnects or reloads starts with an empty undo list and default buses: the engine
    // sends them again. Before the session exists there is nothing to send; the gate's opening does it.
    if (Gate().phase == GatePhase::kReady) RequestUiStateRepublish("view");
}
