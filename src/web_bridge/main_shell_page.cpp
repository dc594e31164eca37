// The program's page connection and the browser window that shows it. User-interface thread; the
// browser child is reaped by a detached thread so it never lingers as a zombie.
#include "web_bridge/main_shell_page.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/page_host.h"
#include "web_bridge/page_resources.h"
#include "web_bridge/replies.h"

extern char** environ;

namespace {

std::unique_ptr<PageHost>& MainPageHost() {
    static std::unique_ptr<PageHost> host;
    return host;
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
    // The child must not inherit the program's blocked close signals or its ignored SIGPIPE.
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0) return false;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    bool started = false;
    for (const auto& command : commands) {
        if (command.empty()) continue;
        std::vector<char*> argv;
        for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        // posix_spawnp reports a program that cannot be executed as an error, so the next one is
        // tried.
        if (::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0) continue;
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        started = true;
        break;
    }
    ::posix_spawnattr_destroy(&attr);
    return started;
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
    // Every new view starts at the stored zoom; the page applies it to itself.
    options.on_view = [](const std::shared_ptr<WebView>& view) { PostZoomFactorToSpa(view.get()); };
    const char* port_text = std::getenv("QUILLVAR_UI_PORT");
    if (auto port = ParseUiPortSetting(port_text)) {
        options.port = *port;
    } else if (port_text != nullptr && *port_text != '\0') {
        QV_LOG(1) << "[CFG] QUILLVAR_UI_PORT ignored value=" << SanitizeForLogLine(port_text, 16)
                  << std::endl;
        std::fprintf(stderr, "Quillvar: QUILLVAR_UI_PORT is not a port number; the system chooses one\n");
    }
    QV_LOG(1) << "[WV2] distDir: " << options.page_folder.string() << std::endl;

    host = std::make_unique<PageHost>(
        io, std::move(options), [](const std::shared_ptr<WebView>& sender, std::string text) {
            HandleMainShellWebMessageReceived(GetMainShellWebView().get(), sender.get(), text);
        });
    if (!host->Start(error)) {
        host.reset();
        return false;
    }
    const std::string address = host->LaunchAddress();
    std::printf("Quillvar UI: %s\n", address.c_str());
    std::fflush(stdout);
    if (ShouldOpenBrowser() && !OpenAddressInBrowser(address, window_arguments)) {
        std::fprintf(stderr, "Quillvar: no browser could be started; open the address above\n");
    }
    return true;
}

void StopMainShellPageHost() {
    auto& host = MainPageHost();
    if (!host) return;
    host->Stop();
    host.reset();
}
