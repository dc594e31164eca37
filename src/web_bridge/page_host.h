// The page host: the loopback HTTP and WebSocket server that serves the page folder at "/" and
// carries the page's JSON messages over one WebSocket at "/bridge". Runs entirely on the
// user-interface thread's io_context; every callback it makes arrives on that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "web_bridge/web_view.h"

namespace boost::asio {
class io_context;
}

struct PageHostOptions {
    std::filesystem::path page_folder;
    uint16_t port = 0;  // 0: the system chooses
    // Called when a connection has become the view, after it was published as the current view.
    std::function<void(const std::shared_ptr<WebView>& view)> on_view;
};

// Receives each text message of the current view, with that view (replies go to it).
using PageMessageHandler = std::function<void(const std::shared_ptr<WebView>& sender, std::string text)>;

class PageHost {
public:
    // The largest message the page may send (dropped audio arrives as Base64).
    static constexpr std::size_t kMaxMessageBytes = 64u << 20;

    PageHost(boost::asio::io_context& io, PageHostOptions options, PageMessageHandler on_message);
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Binds 127.0.0.1 and starts accepting. False, with the reason in *error, when the port cannot
    // be bound or no launch token can be made.
    bool Start(std::string* error);
    // Stops accepting, closes every connection and tears the view down. Idempotent.
    void Stop();

    uint16_t port() const;
    // "http://127.0.0.1:PORT/?launch=TOKEN"; empty before Start. A secret: print it, never log it.
    std::string LaunchAddress() const;
    // The connection that is the view now, or null.
    std::shared_ptr<WebView> current_view() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};
