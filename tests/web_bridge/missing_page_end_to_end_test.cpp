// The real program started from a folder without its built page: it says on standard output what is
// missing and which command builds it, answers the page's address with an HTML page that says the
// same instead of an undecodable byte, and still runs and stops cleanly. A plain HTTP client of its
// own keeps this test apart from the WebSocket client the other end-to-end tests share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "app/spawn_program.h"
#include "persistence/temp_app_data.h"

namespace {

constexpr int kWaitMs = 120000;

// The program finds its page beside its executable (or a few folders above it), so a link to it in a
// fresh folder under /tmp runs it with no page at all. A hard link keeps /proc/self/exe in that
// folder; a copy stands in when the build tree is on another file system.
std::filesystem::path ProgramWithoutPage(const TempAppData& app_data) {
    const std::filesystem::path folder = app_data.base() / "bin";
    std::filesystem::create_directories(folder);
    const std::filesystem::path binary = folder / "quillvar";
    std::error_code ec;
    std::filesystem::create_hard_link(QUILLVAR_BINARY, binary, ec);
    if (ec) std::filesystem::copy_file(QUILLVAR_BINARY, binary);
    return binary;
}

// The program's standard output, line by line, as it writes it.
class OutputLines {
public:
    explicit OutputLines(int fd) : fd_(fd) {}
    ~OutputLines() { ::close(fd_); }
    // The rest of the first line from here on that starts with `prefix`; empty when the output ends
    // or stays silent for the limit first.
    std::string After(const std::string& prefix) {
        for (;;) {
            const size_t end = text_.find('\n', scanned_);
            if (end != std::string::npos) {
                const std::string line = text_.substr(scanned_, end - scanned_);
                scanned_ = end + 1;
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) return {};
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return {};
            text_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_;
    std::string text_;
    size_t scanned_ = 0;
};

struct Answer {
    int status = 0;
    std::string content_type;
    std::string cookie;
    std::string body;
};

std::string Header(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
}

// One GET over a fresh connection that the program closes after its answer.
Answer Get(uint16_t port, const std::string& target, const std::string& cookie = {}) {
    Answer answer;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return answer;
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
    request += "\r\n";
    (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string text;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(s);
    const size_t split = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.1 ", 0) != 0 || split == std::string::npos) return answer;
    const std::string head = text.substr(0, split + 2);
    answer.status = std::stoi(text.substr(9, 3));
    answer.content_type = Header(head, "Content-Type");
    const std::string set_cookie = Header(head, "Set-Cookie");
    answer.cookie = set_cookie.substr(0, set_cookie.find(';'));
    answer.body = text.substr(split + 4);
    return answer;
}

TEST(MissingPageEndToEnd, SaysWhatIsMissingAndTheCommandThatBuildsIt) {
    TempAppData app_data;
    const std::filesystem::path binary = ProgramWithoutPage(app_data);
    const std::string missing = (binary.parent_path() / "web" / "dist" / "index.html").string();
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = SpawnProgram(binary.string(), app_data.base(), {"JACK_NO_START_SERVER=1"}, out[1]);
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    OutputLines output(out[0]);

    const std::string address = output.After("Quillvar UI: ");
    EXPECT_FALSE(address.empty()) << "the program ended before serving the page";
    const std::string notice = output.After("Quillvar: the page is not built");
    EXPECT_NE(notice.find(missing), std::string::npos) << notice;
    EXPECT_NE(notice.find("scripts/web.sh"), std::string::npos) << notice;

    if (!address.empty()) {
        // "http://127.0.0.1:PORT/?launch=TOKEN"
        const size_t colon = address.find(':', address.find("//"));
        const size_t slash = address.find('/', colon);
        const auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1, slash - colon - 1)));
        const Answer document = Get(port, address.substr(slash));
        EXPECT_EQ(document.status, 404);
        EXPECT_EQ(document.content_type, "text/html; charset=utf-8");
        EXPECT_NE(document.body.find("<pre>scripts/web.sh</pre>"), std::string::npos) << document.body;
        EXPECT_NE(document.body.find(missing), std::string::npos) << document.body;
        // A reload asks for the document again; other files stay plain misses.
        ASSERT_FALSE(document.cookie.empty());
        EXPECT_NE(Get(port, "/index.html", document.cookie).body.find("scripts/web.sh"), std::string::npos);
        const Answer script = Get(port, "/assets/index.js", document.cookie);
        EXPECT_EQ(script.status, 404);
        EXPECT_EQ(script.body, std::string(1, '\0'));
    }

    ::kill(pid, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    pid_t got = 0;
    // The program's own end is the signal waited for; the limit only keeps a hung run from hanging
    // the suite.
    while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 50);
    }
    if (got != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the program did not stop after SIGTERM";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
