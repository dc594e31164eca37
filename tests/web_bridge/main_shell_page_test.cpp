#include "web_bridge/main_shell_page.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

TEST(ParseUiPortSetting, AcceptsOnlyPortNumbers) {
    const std::pair<const char*, std::optional<uint16_t>> cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},
        {"8080", 8080},          {"65535", 65535},
        {"65536", std::nullopt}, {"0", std::nullopt},
        {"-1", std::nullopt},    {"80x", std::nullopt},
        {" 80", std::nullopt},   {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseUiPortSetting(text), expected) << (text ? text : "null");
}

TEST(BrowserLaunch, ArgumentVectorsAndConditions) {
    // The address stays one argument whatever it holds: nothing is interpreted by a shell.
    auto commands = BrowserCommandsFor("http://127.0.0.1:1/?launch=ab; rm -rf ~");
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0],
              (std::vector<std::string>{"chromium", "--app=http://127.0.0.1:1/?launch=ab; rm -rf ~"}));
    EXPECT_EQ(commands[1], (std::vector<std::string>{"xdg-open", "http://127.0.0.1:1/?launch=ab; rm -rf ~"}));
    // The stored placement goes to the browser that can place its window, ahead of the address.
    commands = BrowserCommandsFor("http://a/", {"--window-size=900,700", "--start-maximized"});
    EXPECT_EQ(commands[0], (std::vector<std::string>{"chromium", "--window-size=900,700", "--start-maximized",
                                                     "--app=http://a/"}));
    EXPECT_EQ(commands[1], (std::vector<std::string>{"xdg-open", "http://a/"}));

    unsetenv("QUILLVAR_NO_BROWSER");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(ShouldOpenBrowser()) << "no display";
    setenv("DISPLAY", ":0", 1);
    EXPECT_TRUE(ShouldOpenBrowser());
    setenv("QUILLVAR_NO_BROWSER", "1", 1);
    EXPECT_FALSE(ShouldOpenBrowser());
    unsetenv("QUILLVAR_NO_BROWSER");
    unsetenv("DISPLAY");
}

}  // namespace

namespace {

// A stand-in "chromium" on PATH records its arguments and signal state, so the test sees what a
// real browser would be started with.
TEST(BrowserLaunch, StartsTheBrowserWithAnArgumentVectorAndDefaultSignals) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "qv_browser_XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    const fs::path record = dir / "record";
    {
        std::ofstream script(dir / "chromium");
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$@\" > '" << (dir / "partial").string() << "'\n"
               // Read with builtins only: a forked reader could catch the shell in the middle of
               // its own fork, when it briefly blocks every signal.
               << "while IFS= read -r l; do case \"$l\" in SigBlk*|SigIgn*) printf '%s\\n' \"$l\";; esac; done"
               << " < /proc/$$/status >> '" << (dir / "partial").string() << "'\n"
               << "mv '" << (dir / "partial").string() << "' '" << record.string() << "'\n";
    }
    fs::permissions(dir / "chromium", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    // The program runs with its close signals blocked and SIGPIPE ignored.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto old_pipe = signal(SIGPIPE, SIG_IGN);
    bool started = OpenAddressInBrowser("http://127.0.0.1:1/?launch=a b;c");
    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(started);

    // Waits for the child to finish writing; the bound only keeps a broken run from hanging.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record);
    std::string args, blk, ign;
    std::getline(in, args);
    std::getline(in, blk);
    std::getline(in, ign);
    EXPECT_EQ(args, "--app=http://127.0.0.1:1/?launch=a b;c");
    auto mask_of = [](const std::string& line) {
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    };
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    ASSERT_EQ(blk.rfind("SigBlk:", 0), 0u);
    ASSERT_EQ(ign.rfind("SigIgn:", 0), 0u);
    EXPECT_EQ(mask_of(blk) & bit(SIGTERM), 0u) << blk;
    EXPECT_EQ(mask_of(ign) & bit(SIGPIPE), 0u) << ign;
    fs::remove_all(dir);
}

}  // namespace
