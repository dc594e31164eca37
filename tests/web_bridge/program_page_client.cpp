// The page client's connection to the program: the launch request, the WebSocket upgrade with the
// session cookie and the page's origin, and the reads and writes. Test helper, run on the test's
// thread.
#include "web_bridge/program_page_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace program_page {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// `io` stands before `ws` because the stream is built on it and must be destroyed first; members
// are destroyed in reverse order.
struct PageClient::Connection {
    net::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};

    // Each call opens a TCP connection of its own and closes it on return, so it never disturbs
    // `ws`. Network errors throw, while an HTTP error status comes back in the response.
    http::response<http::string_body> Get(uint16_t port, const std::string& host, const std::string& target,
                                          const std::string& cookie) {
        beast::tcp_stream stream(io);
        stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> req(http::verb::get, target, 11);
        req.set(http::field::host, host);
        if (!cookie.empty()) req.set(http::field::cookie, cookie);
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        return res;
    }
};

PageClient::PageClient() : connection_(std::make_unique<Connection>()) {}
// Defined here because the `unique_ptr` can delete a `Connection` only where that type is
// complete.
PageClient::~PageClient() = default;

bool PageClient::Connect(const std::string& address, std::string& why) {
    // "http://127.0.0.1:PORT/?launch=TOKEN"
    const size_t host_start = address.find("//") + 2;
    const size_t path_start = address.find('/', host_start);
    host_ = address.substr(host_start, path_start - host_start);
    port_ = static_cast<uint16_t>(std::stoi(host_.substr(host_.find(':') + 1)));
    const http::response<http::string_body> res = connection_->Get(port_, host_, address.substr(path_start), "");
    if (res.result_int() != 200) {
        why = "launch address answered " + std::to_string(res.result_int());
        return false;
    }
    // Only the name and value go back to the server: "a=b; Path=/" becomes "a=b". Without a ';'
    // the whole text is kept.
    const std::string set_cookie(res[http::field::set_cookie]);
    return Upgrade(set_cookie.substr(0, set_cookie.find(';')), why);
}

bool PageClient::ConnectAsAnotherPageOf(const PageClient& first, std::string& why) {
    host_ = first.host_;
    port_ = first.port_;
    return Upgrade(first.cookie_, why);
}

bool PageClient::Upgrade(const std::string& cookie, std::string& why) {
    // Kept for Fetch and for another page that joins through ConnectAsAnotherPageOf.
    cookie_ = cookie;
    websocket::stream<beast::tcp_stream>& ws = connection_->ws;
    beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    // Must be set before the handshake, which calls it to add these headers to the upgrade
    // request.
    ws.set_option(websocket::stream_base::decorator([cookie, this](websocket::request_type& r) {
        r.set(http::field::cookie, cookie);
        r.set(http::field::origin, "http://" + host_);
    }));
    // 64 MiB; a longer message would fail the read and end the connection for WaitFor.
    ws.read_message_max(64u << 20);
    beast::error_code ec;
    ws.handshake(host_, "/bridge", ec);
    if (ec) why = "upgrade refused: " + ec.message();
    return !ec;
}

void PageClient::Send(const json& message) { connection_->ws.write(net::buffer(message.dump())); }

void PageClient::Drop() {
    beast::error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(connection_->ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    broken_ = true;
}

PageResource PageClient::Fetch(const std::string& target) {
    http::response<http::string_body> res = connection_->Get(port_, host_, target, cookie_);
    return PageResource{static_cast<int>(res.result_int()), std::move(res.body())};
}

json PageClient::WaitFor(const std::function<bool(const json&)>& match,
                         std::chrono::steady_clock::duration within) {
    // One deadline covers the whole call, so a stream of messages that don't match can't prolong
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    net::io_context& io = connection_->io;
    websocket::stream<beast::tcp_stream>& ws = connection_->ws;
    for (;;) {
        if (broken_) return nullptr;
        beast::flat_buffer buffer;
        beast::error_code ec;
        bool done = false;
        ws.async_read(buffer, [&](beast::error_code e, size_t) {
            ec = e;
            done = true;
        });
        // The context stops once it runs out of work; without a restart the next run would return
        // at once and the read would never be served.
        io.restart();
        io.run_until(deadline);
        if (!done) {
            // The pending handler refers to `buffer`, `ec` and `done` on this stack frame, so the
            // read is cancelled and the context run again to let it finish before they go.
            beast::get_lowest_layer(ws).cancel();
            io.restart();
            io.run_for(std::chrono::seconds(1));
            broken_ = true;
            seen_.push_back("<no match within the wait>");
            return nullptr;
        }
        if (ec) {
            broken_ = true;
            return nullptr;
        }
        json m = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        seen_.push_back(m.value("type", "") + (m.contains("op") ? ":" + m.value("op", "") : ""));
        // A message that doesn't match is consumed and lost to later calls, so tests must wait for
        // messages in the order they arrive.
        if (match(m)) return m;
    }
}

}  // namespace program_page
