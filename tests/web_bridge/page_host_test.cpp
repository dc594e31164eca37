// The page host over real loopback connections: a Beast client fetches the launch address, keeps
// the cookie and upgrades to the bridge, as a browser would.
#include "web_bridge/page_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "temp_page_folder.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

using Response = http::response<http::string_body>;

// Copies a header value into a std::string for comparing and cutting. An absent header reads as an
// empty view and so becomes an empty string.
std::string S(beast::string_view v) { return std::string(v.data(), v.size()); }

// Two threads take part: the test thread acts as the browser with blocking calls, while ui_thread_
// runs io_ and with it the message handler. State that the handler touches is read through OnUi().
class PageHostTest : public ::testing::Test {
protected:
    template <typename F>
    auto OnUi(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        // The task stays on the caller's stack and is captured by reference, which holds because
        // get() blocks until it has run. Calling this from the UI thread, or once io_ has stopped,
        // would wait for ever. An exception thrown by f reaches the caller through the future.
        net::post(io_, [&task] { task(); });
        return result.get();
    }

    void SetUp() override {
        table_.BindHandler("getSession", [](const WebRequest& r) {
            SendAckToWebView(r.sender, r.type, {{"ok", true}});
        });
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the real
        // number is read back after Start().
        host_ = std::make_unique<PageHost>(io_, PageHostOptions{page_.root(), 0},
                                           [this](const std::shared_ptr<WebView>& sender, std::string text) {
                                               // Written on the UI thread during dispatch. Tests
                                               // fetch it through OnUi(), which orders the read
                                               // after the write without a lock.
                                               last_sender_ = sender;
                                               DispatchWebMessage(table_, GetMainShellWebView().get(),
                                                                  sender.get(), text);
                                           });
        std::string error;
        ASSERT_TRUE(host_->Start(&error)) << error;
        port_ = host_->port();
        // The io_context stands in for the user-interface thread.
        ui_thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        // The host is stopped on its own thread while that thread still runs; after io_.stop() the
        // posted task would never be executed. The join then comes before host_.reset(), so no
        // handler on that thread can meet a destroyed host.
        OnUi([this] { host_->Stop(); });
        work_.reset();
        io_.stop();
        ui_thread_.join();
        host_.reset();
    }

    std::string Target() const {
        std::string address = host_->LaunchAddress();
        return address.substr(address.find('/', 7));
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string Origin() const { return "http://" + Host(); }

    // Sends one GET on a connection of its own and blocks for the answer. Empty arguments leave
    // their header out, except that an empty host stands for the right one. An upgrade is written
    // as plain HTTP, so the status, headers and body of a refusal can be read; upgrade_origin has
    // no effect without upgrade.
    Response Fetch(const std::string& target, const std::string& cookie, const std::string& host = "",
                   const std::string& upgrade_origin = "", bool upgrade = false,
                   const std::string& if_none_match = "") {
        net::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(30));  // only keeps a broken run from hanging
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        // 11 is Beast's notation for HTTP/1.1, which the WebSocket upgrade requires.
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, host.empty() ? Host() : host);
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        if (!if_none_match.empty()) req.set(http::field::if_none_match, if_none_match);
        if (upgrade) {
            req.set(http::field::connection, "Upgrade");
            req.set(http::field::upgrade, "websocket");
            // A fixed key is enough, because no test here checks the accept value computed from
            // it.
            req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
            req.set(http::field::sec_websocket_version, "13");
            if (!upgrade_origin.empty()) req.set(http::field::origin, upgrade_origin);
        }
        http::write(stream, req);
        beast::flat_buffer buffer;
        Response res;
        http::read(stream, buffer, res);
        return res;
    }

    // Fetches the launch address once and keeps the session cookie.
    std::string Launch() {
        // This spends the launch token, so a second call in the same test would be refused;
        // further requests have to carry the returned cookie.
        Response res = Fetch(Target(), "");
        EXPECT_EQ(res.result_int(), 200);
        std::string set_cookie = S(res[http::field::set_cookie]);
        // Keeps the "name=value" part, the form a Cookie header needs: "a=b; HttpOnly" becomes
        // "a=b".
        return set_cookie.substr(0, set_cookie.find(';'));
    }

    // The bridge as seen from the page. The io_context is declared before the stream that is built
    // on it, and so is also destroyed after it.
    struct Client {
        net::io_context io;
        websocket::stream<beast::tcp_stream> ws{io};
        json Read() {
            // A new buffer for each call keeps one message from being appended to the last. A
            // failed read or bad JSON throws and so fails the test.
            beast::flat_buffer buffer;
            ws.read(buffer);
            return json::parse(beast::buffers_to_string(buffer.data()));
        }
        // The dumped text is a temporary that lives until the end of the statement, long enough
        // because the write blocks until it is done.
        void Send(const json& message) { ws.write(net::buffer(message.dump())); }
    };

    // Opens the bridge; an error code instead of an exception when the upgrade is refused.
    beast::error_code Connect(Client& c, const std::string& cookie, const std::string& origin) {
        beast::get_lowest_layer(c.ws).expires_after(std::chrono::seconds(30));
        beast::get_lowest_layer(c.ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
        // The decorator adds the headers to the handshake request. It holds references to the
        // arguments, which stay valid because the handshake completes within this call.
        c.ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
            if (!cookie.empty()) req.set(http::field::cookie, cookie);
            if (!origin.empty()) req.set(http::field::origin, origin);
        }));
        beast::error_code ec;
        websocket::response_type res;
        // Only the handshake reports through ec; a failed TCP connect above still throws.
        c.ws.handshake(res, Host(), "/bridge", ec);
        // The deadline was meant for opening the connection, which from here on stays open for as
        // long as the test needs it.
        beast::get_lowest_layer(c.ws).expires_never();
        return ec;
    }

    TempPageFolder page_;
    // Declared before host_, which refers to it, so that it is destroyed after the host.
    net::io_context io_;
    // Keeps run() from returning while there is nothing to do; TearDown() releases it.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
    WebRequestTable table_;
    std::unique_ptr<PageHost> host_;
    std::shared_ptr<WebView> last_sender_;
    uint16_t port_ = 0;
    std::thread ui_thread_;
};

TEST_F(PageHostTest, LaunchServesThePageAndSetsTheSessionCookie) {
    // No cookie is sent: the launch address alone grants access, and the answer hands out the
    // cookie for what follows.
    Response res = Fetch(Target(), "");
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "<!doctype html><title>Quillvar</title>");
    EXPECT_EQ(S(res[http::field::content_type]), "text/html; charset=utf-8");
    EXPECT_EQ(S(res[http::field::cache_control]), "no-cache");
    std::string set_cookie = S(res[http::field::set_cookie]);
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

    // Targets for a client that already has the session: a query is ignored, an extension in
    // capitals still gets its type, a folder answers with its index, and "/bridge" without an
    // upgrade is an ordinary miss.
    struct Case {
        const char* target;
        int status;
        const char* content_type;
    } cases[] = {
        {"/app.js?v=3", 200, "text/javascript; charset=utf-8"},
        {"/Logo.PNG", 200, "image/png"},
        {"/assets/", 200, "text/html; charset=utf-8"},
        {"/missing.css", 404, "text/plain"},
        {"/bridge", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response r = Fetch(c.target, cookie);
        EXPECT_EQ(r.result_int(), c.status);
        EXPECT_EQ(S(r[http::field::content_type]), c.content_type);
        EXPECT_EQ(S(r[http::field::cache_control]), "no-cache");
        // No header opens the answers to other origins, and the cookie is not set again after the
        // launch.
        EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u);
        EXPECT_EQ(r.count(http::field::set_cookie), 0u);
        // A not-found answer is one zero byte, nothing that reads as text.
        if (c.status == 404) EXPECT_EQ(r.body(), std::string(1, '\0'));
    }

    // The browser's copy is asked after with its validator and kept while the file is unchanged.
    Response js = Fetch("/app.js", cookie);
    const std::string etag = S(js[http::field::etag]);
    ASSERT_FALSE(etag.empty());
    // Sending the validator back yields a 304 with no body, but with the same validator and cache
    // rule, so the browser can go on using its copy.
    Response again = Fetch("/app.js", cookie, "", "", false, etag);
    EXPECT_EQ(again.result_int(), 304);
    EXPECT_TRUE(again.body().empty());
    EXPECT_EQ(S(again[http::field::etag]), etag);
    EXPECT_EQ(S(again[http::field::cache_control]), "no-cache");
    // Without access the validator earns nothing.
    EXPECT_EQ(Fetch("/app.js", "", "", "", false, etag).result_int(), 403);

    // A file the build named after its content is kept without asking again; a missing one is not.
    Response hashed = Fetch("/assets/page-W4vi8u_j.js", cookie);
    EXPECT_EQ(hashed.result_int(), 200);
    // 31536000 seconds are 365 days (365 * 86,400).
    EXPECT_EQ(S(hashed[http::field::cache_control]), "public, max-age=31536000, immutable");
    // The name has the hashed form but no such file exists. Caching this miss for a year would
    // hide the file if a later build brought it.
    Response gone = Fetch("/assets/page-Xxxxxxxx.js", cookie);
    EXPECT_EQ(gone.result_int(), 404);
    EXPECT_EQ(S(gone[http::field::cache_control]), "no-cache");
}

TEST_F(PageHostTest, RefusesRequestsWithoutAccessAndLogsWithoutSecrets) {
    // The token is what follows the first '=', so "/?launch=abc" gives "abc". It is kept to prove
    // later that the log does not contain it.
    const std::string token = Target().substr(Target().find('=') + 1);
    const std::string cookie = Launch();
    // Each row fails for one reason. The wrong cookie has the right name and a bad value and is
    // reported like a missing one; the foreign host comes with a valid cookie, so a session does
    // not make up for it.
    struct Case {
        const char* name;
        std::string target, cookie, host;
        const char* reason;
    } cases[] = {
        {"spent launch token", Target(), "", "", "launchTokenSpent"},
        {"no cookie", "/app.js", "", "", "missingSession"},
        {"wrong cookie", "/app.js", "quillvar_session_" + std::to_string(port_) + "=00", "",
         "missingSession"},
        {"foreign host", "/app.js", cookie, "rebind.example:" + std::to_string(port_), "foreignHost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing ends when Fetch() returns, so the host has to write its refusal line before
        // the client has the complete answer.
        testing::internal::CaptureStderr();
        Response r = Fetch(c.target, c.cookie, c.host);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result_int(), 403);
        EXPECT_EQ(r.count(http::field::access_control_allow_origin), 0u);
        EXPECT_NE(log.find(std::string("PageRequestRefused reason=") + c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find(token), std::string::npos);
        EXPECT_EQ(log.find(cookie.substr(cookie.find('=') + 1)), std::string::npos);
    }

    // With a valid session these paths get the same 404 as a miss, not a 403; the log line is what
    // tells them apart.
    for (const char* target : {"/../secret.txt", "/C:/Windows/win.ini"}) {
        SCOPED_TRACE(target);
        testing::internal::CaptureStderr();
        Response r = Fetch(target, cookie);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.result_int(), 404);
        EXPECT_NE(log.find("PageRequestRefused"), std::string::npos) << log;
        EXPECT_EQ(r.body().find("outside"), std::string::npos);
    }
}

TEST_F(PageHostTest, RefusesForeignUpgrades) {
    const std::string cookie = Launch();
    // Each row spoils one part of an otherwise good upgrade. A missing origin is refused just like
    // a foreign one.
    struct Case {
        const char* name;
        std::string cookie, origin, host;
        const char* reason;
    } cases[] = {
        {"foreign origin", cookie, "http://evil.example", "", "foreignOrigin"},
        {"no origin", cookie, "", "", "foreignOrigin"},
        {"no cookie", "", Origin(), "", "missingSession"},
        {"foreign host", cookie, Origin(), "rebind.example:" + std::to_string(port_), "foreignHost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // Fetch() is used instead of a WebSocket client because it returns the refusal as a normal
        // response.
        Response refused = Fetch("/bridge", c.cookie, c.host, c.origin, true);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(refused.result_int(), 403);
        EXPECT_EQ(refused.count(http::field::access_control_allow_origin), 0u);
        EXPECT_NE(log.find(std::string("PageRequestRefused reason=") + c.reason), std::string::npos) << log;
    }
    // None of the refused upgrades may have installed a view.
    EXPECT_EQ(OnUi([] { return GetMainShellWebView(); }), nullptr);

    // The same request with everything in order is upgraded.
    EXPECT_EQ(Fetch("/bridge", cookie, "", Origin(), true).result_int(), 101);
}

TEST_F(PageHostTest, MessagesAreAcknowledgedAndTheLatestConnectionIsTheView) {
    const std::string cookie = Launch();
    Client a;
    ASSERT_FALSE(Connect(a, cookie, Origin()));
    a.Send({{"type", "getSession"}, {"requestId", "a1"}});
    // A message with a requestId is answered twice: first a receipt that it arrived, then the
    // handler's result under the same id. Both draw on one rising sequence.
    json receipt = a.Read();
    EXPECT_EQ(receipt["type"], "commandAck");
    EXPECT_EQ(receipt["requestId"], "a1");
    json ack = a.Read();
    EXPECT_EQ(ack["op"], "getSession");
    EXPECT_EQ(ack["_hostBridgeRequestId"], "a1");
    EXPECT_GT(ack["uiStateSeq"], receipt["uiStateSeq"]);
    a.Send({{"type", "noSuchType"}, {"requestId", "a2"}});
    // An unknown type still gets its receipt; the error follows as the second message.
    EXPECT_EQ(a.Read()["phase"], "received");
    json unhandled = a.Read();
    EXPECT_EQ(unhandled["error"], "unhandledMessageType");
    std::shared_ptr<WebView> view_a = OnUi([this] { return last_sender_; });
    EXPECT_EQ(OnUi([] { return GetMainShellWebView(); }), view_a);

    // A second connection (a reloaded page) becomes the view; the first one is closed and what is
    // posted to it goes nowhere.
    Client b;
    // "localhost" is accepted as origin although the request's Host is 127.0.0.1.
    ASSERT_FALSE(Connect(b, cookie, "http://localhost:" + std::to_string(port_)));
    b.Send({{"type", "getSession"}, {"requestId", "b1"}});
    json b_receipt = b.Read();
    EXPECT_GT(b_receipt["uiStateSeq"], unhandled["uiStateSeq"]) << "the sequence never restarts";
    // Takes the result of b1 off the stream; otherwise the last check below would read it instead
    // of its own reply.
    b.Read();
    std::shared_ptr<WebView> view_b = OnUi([this] { return last_sender_; });
    EXPECT_NE(view_b, view_a);
    EXPECT_EQ(OnUi([] { return GetMainShellWebView(); }), view_b);
    // view_a keeps the replaced view object alive, so posting to it must still be harmless after
    // its connection has been given up.
    OnUi([&] {
        view_a->PostWebMessageAsJson(R"({"type":"stale"})");
        return 0;
    });

    beast::flat_buffer buffer;
    beast::error_code ec;
    // The first thing the old client reads is the close, with no bytes before it, so the stale
    // message did not get through.
    a.ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(buffer.size(), 0u);

    b.Send({{"type", "getSession"}});
    EXPECT_EQ(b.Read()["type"], "ack") << "no receipt without an id";
}

// Messages of every frame length class keep their order and content, also when they gather into one
// write and when the page's ping is answered in between.
TEST_F(PageHostTest, OutgoingMessagesKeepOrderAndFraming) {
    const std::string cookie = Launch();
    Client c;
    ASSERT_FALSE(Connect(c, cookie, Origin()));
    c.Send({{"type", "getSession"}, {"requestId", "s1"}});
    // These two reads take the receipt and the result of s1, so the loop below starts at the first
    // posted text.
    c.Read();
    c.Read();
    std::shared_ptr<WebView> view = OnUi([this] { return last_sender_; });
    ASSERT_NE(view, nullptr);

    // Total text sizes around each length boundary: 7 bits, 16 bits, 64 bits.
    const std::vector<std::size_t> sizes = {20, 125, 126, 127, 65535, 65536, 70000, 3u << 20};
    auto text_of = [](std::size_t i, std::size_t size) {
        std::string head = R"({"i":)" + std::to_string(i) + R"(,"pad":")";
        // The head is 14 characters long for a one-digit i and the tail 2. Size 20 thus gets 20 -
        // 14 - 2 = 4 letters: {"i":0,"pad":"aaaa"}. A size below 16 would wrap around in the
        // subtraction. The letter changes with i, so mixed-up messages show.
        return head + std::string(size - head.size() - 2, char('a' + i)) + "\"}";
    };
    OnUi([&] {
        // Everything is posted in one UI task, so no other handler on that thread runs in between
        // and the texts can pile up behind the first write.
        for (std::size_t i = 0; i < sizes.size(); ++i) view->PostWebMessageAsJson(text_of(i, sizes[i]));
        return 0;
    });
    int pongs = 0;
    // Beast calls this from inside a read, so the pong is counted while the loop below waits for
    // messages.
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs;
    });
    c.ws.ping("p");
    c.Send({{"type", "getSession"}, {"requestId", "s2"}});

    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        beast::flat_buffer buffer;
        c.ws.read(buffer);
        EXPECT_TRUE(c.ws.got_text());
        // The full text is compared, so a wrong length field, a lost piece or two swapped messages
        // would fail here.
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), text_of(i, sizes[i]));
    }
    // s2 was sent after the posts, so its receipt and result come behind all of them.
    json receipt = c.Read();
    EXPECT_EQ(receipt["requestId"], "s2");
    json ack = c.Read();
    EXPECT_EQ(ack["_hostBridgeRequestId"], "s2");
    EXPECT_EQ(pongs, 1);
}

TEST_F(PageHostTest, ListensOnLoopbackAddressOnly) {
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.2"), port_), ec);
    EXPECT_EQ(ec, net::error::connection_refused);
}

// Out of descriptors, accept fails while the connection waits in the backlog; once descriptors are
// free again the waiting connection and new ones are served.
TEST_F(PageHostTest, AcceptsAgainAfterRunningOutOfDescriptors) {
    // The cookie is fetched now because later requests need it and no connection can be served
    // while descriptors are used up.
    const std::string cookie = Launch();
    // The launch's connection finishes on the host first: while descriptors are exhausted the
    // sanitizers' own slow paths (which read /proc) would fail and report falsely.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // When the empty task returns, the UI thread has run the handlers queued ahead of it.
    OnUi([] {});
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open_now;
    rlimit low = old_limit;
    // Limits the process to 32 descriptors above the present count, so the loop below fills up
    // quickly. Only the soft limit is lowered; the hard one stays, so the old value can be
    // restored without privileges.
    low.rlim_cur = open_now + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> hog;
    // Opens files until open() fails, which leaves no descriptor free in the process.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hog.push_back(fd);
    ASSERT_FALSE(hog.empty());
    // One descriptor for the client's socket; the host's accept then finds none.
    ::close(hog.back());
    // The closed number must leave the list. The client's socket will probably get the same
    // number, and closing it again in the loop below would cut that connection.
    hog.pop_back();
    // A raw socket takes exactly one descriptor, whereas an Asio io_context would need more for
    // itself.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake and parks the connection in the backlog, so this succeeds
    // although the host cannot accept it yet.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails meanwhile
    for (int fd : hog) ::close(fd);
    // The limit is restored along with the descriptors, so later tests in this process are not
    // held to the low one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);

    const std::string request =
        "GET / HTTP/1.1\r\nHost: " + Host() + "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the host into a failed check instead of a SIGPIPE
    // that ends the test program.
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd p{client, POLLIN, 0};
    // Waits at most 5 seconds for the host to accept, read and answer.
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the waiting connection was never served";
    char head[16] = {};
    // Reads at most 15 bytes into 16 zeroed ones, so the text stays terminated; the compared part
    // is 12 characters long.
    ASSERT_GT(::recv(client, head, sizeof head - 1, 0), 0);
    EXPECT_EQ(std::string(head).substr(0, 12), "HTTP/1.1 200");
    ::close(client);
    // A fresh connection must work as well, not just the one that had been waiting.
    EXPECT_EQ(Fetch("/", cookie).result_int(), 200);
}

}  // namespace
