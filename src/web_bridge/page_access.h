// Who may use the page connection: the one-time launch token, the session cookie it buys, and the
// exact Host and Origin checks. Pure decisions without sockets; the page host asks for each
// request. User-interface thread only. The token and the cookie are secrets: nothing here logs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// `bytes` random bytes from getrandom as lower-case hex. Throws std::system_error when the system
// has no randomness to give.
std::string MakeRandomHexSecret(std::size_t bytes);

class PageAccessGate {
public:
    struct Decision {
        bool allowed = false;
        std::string set_cookie;  // a Set-Cookie value to send with the answer, or empty
        std::string reason;      // why it was refused (for the log line), empty when allowed
    };

    // A fresh 128-bit launch token for a server on 127.0.0.1:port.
    explicit PageAccessGate(uint16_t port);

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/?launch=TOKEN": the address to print and open.
    std::string LaunchAddress() const;
    // The name of the session cookie (it carries the port, so two programs on one machine do not
    // overwrite each other's cookie).
    const std::string& cookie_name() const { return cookie_name_; }

    // A page request: the Host must match; then the session cookie, or else a launch token in the
    // query that has not been spent yet (which buys the cookie and is spent).
    Decision CheckHttpRequest(std::string_view host, std::string_view target, std::string_view cookie_header);
    // A WebSocket upgrade: Host, an exact Origin and the session cookie. A launch token does not
    // open the bridge.
    Decision CheckUpgrade(std::string_view host, std::string_view origin,
                          std::string_view cookie_header) const;

    bool launch_token_spent() const { return launch_spent_; }

private:
    bool HostMatches_(std::string_view host) const;
    bool HasSessionCookie_(std::string_view cookie_header) const;

    uint16_t port_;
    std::string launch_token_;
    bool launch_spent_ = false;
    std::string cookie_name_;
    std::string session_cookie_;  // empty until the launch token is spent
};
