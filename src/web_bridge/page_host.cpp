// The page host over Boost.Beast: the loopback listener, one HTTP session per connection and the
// WebSocket session that is the view. The only translation unit of the program that includes Asio
// and Beast. Everything runs on the user-interface thread's io_context (one thread), so the
// sessions share state without locks.
#include "web_bridge/page_host.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_command_wake.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/event_pump.h"
#include "web_bridge/page_access.h"
#include "web_bridge/page_resources.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A connection has this long to send its request headers (counted from the connection, or from the
// previous answer on a kept-alive one). A page's requests arrive whole at once on the loopback
// address; a connection that stays silent or dribbles its headers would otherwise hold a descriptor
// and memory for the whole request time, and a few hundred of them starve the page.
constexpr auto kHttpHeaderTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
// A page that stops reading must not make the program hold every message it is sent.
constexpr std::size_t kMaxQueuedOutgoingBytes = 256u << 20;
constexpr std::string_view kBridgePath = "/bridge";
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view Bv(std::string_view s) { return {s.data(), s.size()}; }

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// The launch token travels in the query, so only the path of a refused request is written down.
void LogRefusal(std::string_view reason, std::string_view method, std::string_view target) {
    std::string path = SanitizeForLogLine(PathOf(target));
    QV_LOG(1) << "[DIAG] PageRequestRefused reason=" << reason << " method=" << SanitizeForLogLine(method, 16)
              << " path=" << path << std::endl;
    WriteDebuggerOutput("[WV2] PageRequestRefused reason=" + std::string(reason) + " path=" + path + "\n");
}

using Response = http::response<http::string_body>;

std::shared_ptr<Response> MakeResponse(http::status status, std::string_view content_type, std::string body,
                                       bool keep_alive) {
    auto res = std::make_shared<Response>(status, 11);
    res->set(http::field::content_type, Bv(content_type));
    res->set(http::field::cache_control, "no-cache");
    res->set("X-Content-Type-Options", "nosniff");
    // The page's address carries the launch token; nothing may pass it on.
    res->set("Referrer-Policy", "no-referrer");
    res->keep_alive(keep_alive);
    res->body() = std::move(body);
    res->prepare_payload();
    return res;
}

std::shared_ptr<Response> Forbidden() {
    return MakeResponse(http::status::forbidden, "text/plain", "Forbidden", false);
}

}  // namespace

class WsSession;

// Private close code (4000-4999 is the application range) the page recognises as "another window
// took the view".
constexpr uint16_t kViewReplacedCloseCode = 4000;

class PageHost::Impl : public std::enable_shared_from_this<PageHost::Impl> {
public:
    Impl(net::io_context& io, PageHostOptions options, PageMessageHandler on_message)
        : io_(io),
          acceptor_(io),
          accept_retry_(io),
          options_(std::move(options)),
          on_message_(std::move(on_message)) {}

    bool Start(std::string* error);
    void Stop();
    bool stopped() const { return stopped_; }
    uint16_t port() const { return gate_ ? gate_->port() : 0; }
    std::string LaunchAddress() const { return gate_ ? gate_->LaunchAddress() : std::string(); }
    std::shared_ptr<WebView> current_view() const;

    // The answer to a plain page request.
    std::shared_ptr<Response> Respond(const http::request<http::string_body>& req);
    // Null when the upgrade may go ahead, else the refusal to send.
    std::shared_ptr<Response> CheckUpgrade(const http::request<http::string_body>& req);

    void BecomeView(const std::shared_ptr<WsSession>& session);
    void OnViewClosed(const WsSession* session);
    void Deliver(const std::shared_ptr<WsSession>& sender, std::string text);

private:
    void Accept_();

    net::io_context& io_;
    tcp::acceptor acceptor_;
    net::steady_timer accept_retry_;
    PageHostOptions options_;
    PageMessageHandler on_message_;
    std::unique_ptr<PageAccessGate> gate_;
    std::shared_ptr<WsSession> view_;
    std::vector<std::weak_ptr<class HttpSession>> http_sessions_;
    bool stopped_ = false;
};

namespace {

// A write of Beast's own (the handshake answer, a pong, the close frame) waiting in the view's queue;
// its handler runs once the bytes have left.
class PendingBeastWrite {
public:
    virtual ~PendingBeastWrite() = default;
    virtual void Complete(beast::error_code ec) = 0;
};

template <class Handler>
class PendingBeastWriteFor final : public PendingBeastWrite {
public:
    PendingBeastWriteFor(Handler handler, std::size_t bytes) : handler_(std::move(handler)), bytes_(bytes) {}
    void Complete(beast::error_code ec) override {
        // Never inline: the handler may start the next write, which would re-enter the queue.
        net::post(beast::bind_front_handler(std::move(handler_), ec, ec ? std::size_t{0} : bytes_));
    }

private:
    Handler handler_;
    std::size_t bytes_;
};

// One whole WebSocket frame in the outgoing queue: a page message as its header and payload, or the
// bytes of a write of Beast's with the handler to run when they have left.
struct OutgoingFrame {
    std::string head;  // short enough to stay inside the string, no allocation
    std::string body;
    std::unique_ptr<PendingBeastWrite> beast_write;
};

// "FIN, text" and the payload length, unmasked as a server's frames are.
void AppendTextFrameHeader(std::string& head, std::size_t length) {
    head.push_back(static_cast<char>(0x81));
    if (length < 126) {
        head.push_back(static_cast<char>(length));
    } else if (length <= 0xFFFF) {
        head.push_back(static_cast<char>(126));
        for (int shift = 8; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
    } else {
        head.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            head.push_back(static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF));
        }
    }
}

// The byte stream under the view's WebSocket. Beast reads through it unchanged; every byte written to
// the page passes through one queue with at most one write in flight, so frames never interleave:
// the page's messages, framed here, and Beast's own writes. Frames queued while a write is in flight,
// or while the page's message is being handled (Hold), leave together in one gathered write: a
// receipt and its reply reach the page in one segment, for one system call and one wake-up of the
// page. User-interface thread only.
class ViewStream {
public:
    using executor_type = tcp::socket::executor_type;

    explicit ViewStream(tcp::socket&& socket) : socket_(std::move(socket)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    const tcp::socket& next_layer() const noexcept { return socket_; }

    // Keeps the owner of the stream alive while a write is in flight.
    void SetOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBuffers, class WriteHandler>
    void async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        using Handler = std::decay_t<WriteHandler>;
        const std::size_t n = net::buffer_size(buffers);
        auto pending = std::make_unique<PendingBeastWriteFor<Handler>>(std::forward<WriteHandler>(handler), n);
        if (failed_) {
            pending->Complete(net::error::broken_pipe);
            return;
        }
        OutgoingFrame frame;
        frame.body.resize(n);
        net::buffer_copy(net::buffer(frame.body), buffers);
        frame.beast_write = std::move(pending);
        queued_bytes_ += n;
        queue_.push_back(std::move(frame));
        Flush();
    }

    // Queues one text message for the page.
    void QueueText(std::string payload) {
        if (failed_) return;
        OutgoingFrame frame;
        AppendTextFrameHeader(frame.head, payload.size());
        queued_bytes_ += frame.head.size() + payload.size();
        frame.body = std::move(payload);
        queue_.push_back(std::move(frame));
        Flush();
    }

    // Drops the page's messages that have not started to leave (Beast's frames stay).
    void DropQueuedMessages() {
        std::erase_if(queue_, [this](const OutgoingFrame& f) {
            if (f.beast_write) return false;
            queued_bytes_ -= f.head.size() + f.body.size();
            return true;
        });
    }

    // Bytes queued or in flight.
    std::size_t queued_bytes() const { return queued_bytes_; }
    bool failed() const { return failed_; }

    // While held, frames wait; Release sends what gathered.
    void Hold() { ++holds_; }
    void Release() {
        if (--holds_ == 0) Flush();
    }

private:
    void Flush() {
        if (holds_ > 0 || writing_ || queue_.empty()) return;
        std::shared_ptr<void> keep = owner_.lock();
        if (!keep) return;
        in_flight_.swap(queue_);
        gather_.clear();
        for (const OutgoingFrame& f : in_flight_) {
            if (!f.head.empty()) gather_.push_back(net::buffer(f.head));
            if (!f.body.empty()) gather_.push_back(net::buffer(f.body));
        }
        writing_ = true;
        net::async_write(socket_, std::span<const net::const_buffer>(gather_), WriteInFlight(this, std::move(keep)));
    }

    // The handler of the write in flight; it keeps the stream's owner alive. Asio destroys a handler it
    // will never run when its io_context goes away: the frames still waiting are dropped then, since
    // the handlers of Beast's writes among them keep the connection alive in a cycle.
    class WriteInFlight {
    public:
        WriteInFlight(ViewStream* stream, std::shared_ptr<void> owner)
            : stream_(stream), owner_(std::move(owner)) {}
        WriteInFlight(WriteInFlight&& other) noexcept
            : stream_(std::exchange(other.stream_, nullptr)), owner_(std::move(other.owner_)) {}
        WriteInFlight& operator=(WriteInFlight&&) = delete;
        ~WriteInFlight() {
            if (stream_ != nullptr) stream_->Abandon_();
        }
        void operator()(beast::error_code ec, std::size_t) { std::exchange(stream_, nullptr)->OnWritten_(ec); }

    private:
        ViewStream* stream_;
        std::shared_ptr<void> owner_;
    };

    void Abandon_() {
        writing_ = false;
        failed_ = true;
        in_flight_.clear();
        queue_.clear();
        queued_bytes_ = 0;
    }

    void OnWritten_(beast::error_code ec) {
        writing_ = false;
        for (OutgoingFrame& f : in_flight_) {
            queued_bytes_ -= f.head.size() + f.body.size();
            if (f.beast_write) f.beast_write->Complete(ec);
        }
        in_flight_.clear();
        if (ec) {
            // The connection is gone; the pending read reports it to the host.
            failed_ = true;
            for (OutgoingFrame& f : queue_) {
                if (f.beast_write) f.beast_write->Complete(ec);
            }
            queue_.clear();
            queued_bytes_ = 0;
            return;
        }
        Flush();
    }

    tcp::socket socket_;
    std::weak_ptr<void> owner_;
    std::vector<OutgoingFrame> queue_;
    std::vector<OutgoingFrame> in_flight_;
    std::vector<net::const_buffer> gather_;
    std::size_t queued_bytes_ = 0;
    int holds_ = 0;
    bool writing_ = false;
    bool failed_ = false;
};

// Beast closes the connection through this when the close handshake is over.
template <class TeardownHandler>
void async_teardown(beast::role_type role, ViewStream& stream, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace

// The WebSocket connection of one page; the view while no newer connection has replaced it.
class WsSession : public WebView, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(tcp::socket&& socket, std::shared_ptr<PageHost::Impl> host)
        : ws_(std::move(socket)), host_(std::move(host)) {}

    void Run(http::request<http::string_body> req) {
        req_ = std::move(req);
        ws_.next_layer().SetOwner(weak_from_this());
        // The handshake and the close have 30 s. No idle timeout: on the loopback address the kernel
        // reports a page that goes away at once, and re-arming a timer for every message costs each
        // request a cancelled wait and, often, a timer system call.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(30);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws_.set_option(timeouts);
        // Messages are framed by ViewStream::QueueText, uncompressed; compression is never agreed.
        websocket::permessage_deflate no_compression;
        no_compression.server_enable = false;
        ws_.set_option(no_compression);
        ws_.read_message_max(PageHost::kMaxMessageBytes);
        // Small messages must leave at once: with Nagle's algorithm a reply would wait for the page's
        // delayed ACK, about 40 ms per request.
        beast::error_code no_delay_ec;
        ws_.next_layer().next_layer().set_option(net::ip::tcp::no_delay(true), no_delay_ec);
        ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept_(ec); });
    }

    void PostWebMessageAsJson(std::string json_utf8) override {
        // A replaced view's posts go nowhere: its generation is no longer current.
        if (closing_ || !accepted_ || !IsWebViewGenerationCurrent(generation_)) return;
        ViewStream& out = ws_.next_layer();
        if (out.failed()) return;
        if (out.queued_bytes() + json_utf8.size() > kMaxQueuedOutgoingBytes) {
            WriteDebuggerOutput("[WV2] page stopped reading; closing its connection\n");
            Close();
            return;
        }
        out.QueueText(std::move(json_utf8));
    }

    // A view replaced by a newer connection closes with kViewReplacedCloseCode so that the page stops
    // reconnecting instead of taking the view back; every other close says the host is going away.
    void Close(uint16_t code = static_cast<uint16_t>(websocket::close_code::going_away)) {
        if (closing_) return;
        closing_ = true;
        close_code_ = code;
        // What has started to leave finishes; the close frame follows it.
        ws_.next_layer().DropQueuedMessages();
        if (!accepted_) return;  // the handshake's completion sees closing_
        DoClose_();
    }

private:
    void OnAccept_(beast::error_code ec) {
        if (ec) return;
        accepted_ = true;
        if (closing_ || host_->stopped()) {
            closing_ = false;
            Close();
            return;
        }
        generation_ = AdvanceMainShellWebViewGeneration();
        host_->BecomeView(shared_from_this());
        Read_();
    }

    void Read_() {
        ws_.async_read(buffer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead_(ec); });
    }

    void OnRead_(beast::error_code ec) {
        if (ec) {
            host_->OnViewClosed(this);
            return;
        }
        bool is_text = ws_.got_text();
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (is_text && !closing_ && IsWebViewGenerationCurrent(generation_)) {
            // The receipt and the reply leave together once the message has been handled; the core
            // thread is woken for the commands it queued only after they have left.
            ViewStream& out = ws_.next_layer();
            DeferredUiCommandWake wake_after_reply;
            out.Hold();
            host_->Deliver(shared_from_this(), std::move(text));
            out.Release();
        }
        Read_();
    }

    void DoClose_() {
        ws_.async_close(websocket::close_reason(close_code_), [self = shared_from_this()](beast::error_code) {});
    }

    websocket::stream<ViewStream> ws_;
    uint16_t close_code_ = static_cast<uint16_t>(websocket::close_code::going_away);
    std::shared_ptr<PageHost::Impl> host_;
    http::request<http::string_body> req_;
    beast::flat_buffer buffer_;
    uint64_t generation_ = 0;
    bool accepted_ = false;
    bool closing_ = false;
};

// One HTTP connection: page requests one after the other, or a single upgrade to the bridge.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, std::shared_ptr<PageHost::Impl> host)
        : stream_(std::move(socket)), host_(std::move(host)) {}

    void Run() { Read_(); }

    void Close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

private:
    void Read_() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestHeaderBytes);
        parser_->body_limit(kMaxRequestBodyBytes);
        stream_.expires_after(kHttpHeaderTimeout);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader_(ec); });
    }

    void OnHeader_(beast::error_code ec) {
        if (ec || host_->stopped()) {
            if (ec == beast::error::timeout) {
                QV_LOG(2) << "[DIAG] PageConnectionClosed reason=header_timeout" << std::endl;
            }
            Close();
            return;
        }
        if (parser_->is_done()) return OnRead_(ec);
        // A body (the page sends none) gets the ordinary request time.
        stream_.expires_after(kHttpTimeout);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code rec, std::size_t) { self->OnRead_(rec); });
    }

    void OnRead_(beast::error_code ec) {
        if (ec || host_->stopped()) {
            Close();
            return;
        }
        http::request<http::string_body> req = parser_->release();
        if (websocket::is_upgrade(req) && PathOf(Sv(req.target())) == kBridgePath) {
            res_ = host_->CheckUpgrade(req);
            if (!res_) {
                stream_.expires_never();
                std::make_shared<WsSession>(stream_.release_socket(), host_)->Run(std::move(req));
                return;
            }
        } else {
            res_ = host_->Respond(req);
        }
        http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code wec, std::size_t) {
            self->OnWrite_(wec);
        });
    }

    void OnWrite_(beast::error_code ec) {
        bool keep_alive = res_->keep_alive();
        res_.reset();
        if (ec || !keep_alive || host_->stopped()) {
            Close();
            return;
        }
        Read_();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<PageHost::Impl> host_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<Response> res_;
};

bool PageHost::Impl::Start(std::string* error) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    if (gate_) return fail("already started");
    beast::error_code ec;
    // Loopback only: the page connection is never reachable from another machine.
    tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return fail("cannot listen on 127.0.0.1:" + std::to_string(options_.port) + ": " + ec.message());
    }
    try {
        gate_ = std::make_unique<PageAccessGate>(acceptor_.local_endpoint().port());
    } catch (const std::exception& e) {
        acceptor_.close(ec);
        return fail(std::string("no launch token: ") + e.what());
    }
    Accept_();
    return true;
}

void PageHost::Impl::Accept_() {
    acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (self->stopped_ || ec == net::error::operation_aborted) return;
        if (ec) {
            // Out of descriptors or memory, or a connection reset before it was taken: the listener
            // itself is fine. Try again shortly rather than spin on the same error, and never stop
            // listening, or the page could not come back once the shortage ends.
            QV_LOG(1) << "[DIAG] PageAcceptFailed error=" << SanitizeForLogLine(ec.message()) << std::endl;
            self->accept_retry_.expires_after(kAcceptRetryDelay);
            self->accept_retry_.async_wait([self](beast::error_code wait_ec) {
                if (!wait_ec && !self->stopped_) self->Accept_();
            });
            return;
        }
        auto session = std::make_shared<HttpSession>(std::move(socket), self);
        std::erase_if(self->http_sessions_, [](const auto& w) { return w.expired(); });
        self->http_sessions_.push_back(session);
        session->Run();
        self->Accept_();
    });
}

void PageHost::Impl::Stop() {
    if (stopped_) return;
    stopped_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    accept_retry_.cancel();
    for (auto& weak : http_sessions_) {
        if (auto session = weak.lock()) session->Close();
    }
    http_sessions_.clear();
    if (view_) {
        auto view = std::move(view_);
        TearDownMainShellWebView();
        view->Close();
    }
}

std::shared_ptr<WebView> PageHost::Impl::current_view() const { return view_; }

std::shared_ptr<Response> PageHost::Impl::Respond(const http::request<http::string_body>& req) {
    const std::string_view method = Sv(req.method_string());
    const std::string_view target = Sv(req.target());
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
        auto res = MakeResponse(http::status::method_not_allowed, "text/plain", "Method Not Allowed", false);
        res->set(http::field::allow, "GET, HEAD");
        return res;
    }
    PageAccessGate::Decision decision =
        gate_->CheckHttpRequest(Sv(req[http::field::host]), target, Sv(req[http::field::cookie]));
    if (!decision.allowed) {
        LogRefusal(decision.reason, method, target);
        return Forbidden();
    }

    // The page's cache asks again on every load ("no-cache") and is answered "not modified" while
    // the file is unchanged: the browser then keeps the compiled code of the page's script instead of
    // compiling it afresh each time the page is opened or reloaded.
    PageResource resource =
        ServeSpaResource(options_.page_folder, target, Sv(req[http::field::if_none_match]));
    if (!resource.refusal.empty()) LogRefusal(resource.refusal, method, target);
    const bool found = resource.status == 200 || resource.status == 304;
    if (found) {
        QV_LOG_AS(3, 3) << "[WV2] map: " << SanitizeForLogLine(PathOf(target))
                        << (resource.status == 304 ? " (not modified)" : "") << std::endl;
    }
    std::size_t length = resource.body.size();
    const http::status status = resource.status == 304   ? http::status::not_modified
                                : resource.status == 200 ? http::status::ok
                                                         : http::status::not_found;
    auto res = MakeResponse(status, resource.content_type, std::move(resource.body), req.keep_alive());
    if (!resource.etag.empty()) res->set(http::field::etag, resource.etag);
    // A script or stylesheet named after its content is kept by the browser without a round trip:
    // a page opened while the program builds a session for another would otherwise wait here for
    // its "not modified".
    if (resource.immutable) res->set(http::field::cache_control, "public, max-age=31536000, immutable");
    if (status == http::status::not_modified) {
        res->erase(http::field::content_length);
    } else if (head) {
        res->body().clear();
        res->content_length(length);
    }
    if (!decision.set_cookie.empty()) res->set(http::field::set_cookie, decision.set_cookie);
    return res;
}

std::shared_ptr<Response> PageHost::Impl::CheckUpgrade(const http::request<http::string_body>& req) {
    PageAccessGate::Decision decision = gate_->CheckUpgrade(
        Sv(req[http::field::host]), Sv(req[http::field::origin]), Sv(req[http::field::cookie]));
    if (decision.allowed) return nullptr;
    LogRefusal(decision.reason, Sv(req.method_string()), Sv(req.target()));
    return Forbidden();
}

void PageHost::Impl::BecomeView(const std::shared_ptr<WsSession>& session) {
    std::shared_ptr<WsSession> previous = std::move(view_);
    view_ = session;
    SetMainShellWebView(session);
    QuickenMainShellSpaEventPump();
    if (previous) previous->Close(kViewReplacedCloseCode);
    if (options_.on_view) options_.on_view(session);
}

void PageHost::Impl::OnViewClosed(const WsSession* session) {
    if (view_.get() != session) return;
    view_.reset();
    ClearMainShellWebViewIf(session);
}

void PageHost::Impl::Deliver(const std::shared_ptr<WsSession>& sender, std::string text) {
    if (!on_message_) return;
    try {
        on_message_(sender, std::move(text));
    } catch (...) {
        // The dispatcher contains its own failures; this keeps a failing hook from ending the read
        // loop of the view.
        WriteDebuggerOutput("[WV2] page message handler failed\n");
    }
}

PageHost::PageHost(net::io_context& io, PageHostOptions options, PageMessageHandler on_message)
    : impl_(std::make_shared<Impl>(io, std::move(options), std::move(on_message))) {}

PageHost::~PageHost() { impl_->Stop(); }

bool PageHost::Start(std::string* error) { return impl_->Start(error); }
void PageHost::Stop() { impl_->Stop(); }
uint16_t PageHost::port() const { return impl_->port(); }
std::string PageHost::LaunchAddress() const { return impl_->LaunchAddress(); }
std::shared_ptr<WebView> PageHost::current_view() const { return impl_->current_view(); }
