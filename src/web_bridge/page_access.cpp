// Launch token, session cookie, Host and Origin checks of the page connection. User-interface
// thread only.
#include "web_bridge/page_access.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace {

// Compares secrets in time that depends only on the length of what was offered.
bool SecretEquals(std::string_view offered, std::string_view secret) {
    // An empty secret matches nothing, not even an empty offer. A wrong length returns at once,
    // which tells the caller no more than the length.
    if (secret.empty() || offered.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // Each differing bit stays set in diff, and the loop has no early exit, so the time
        // doesn't show where the first mismatch is. For example 'a' ^ 'c' is 0x61 ^ 0x63 = 0x02,
        // and diff can't return to zero after that.
        diff |= static_cast<unsigned char>(offered[i] ^ secret[i]);
    }
    return diff == 0;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of one query parameter of the target ("/?launch=..."), or empty.
std::string_view QueryParameter(std::string_view target, std::string_view name) {
    std::size_t q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view query = target.substr(q + 1);
    // A fragment is cut off first; without a '#', find gives npos and substr keeps the whole
    // query.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        // The first parameter with that name wins, and its value is returned as it stands, without
        // percent-decoding. For "/?a=1&launch=ab" the pair "a=1" is skipped and "ab" is returned,
        // as a view into target.
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {};
}

}  // namespace

std::string MakeRandomHexSecret(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from what is already filled.
        ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High nibble first: the byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

PageAccessGate::PageAccessGate(uint16_t port)
    : port_(port),
      launch_token_(MakeRandomHexSecret(16)),
      cookie_name_("quillvar_session_" + std::to_string(port)) {}

std::string PageAccessGate::LaunchAddress() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?launch=" + launch_token_;
}

bool PageAccessGate::HostMatches_(std::string_view host) const {
    // Exact names only: a page loaded under any other name (DNS rebinding) must not reach us.
    const std::string port = std::to_string(port_);
    // The port is part of the comparison, so a bare "localhost" is refused.
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool PageAccessGate::HasSessionCookie_(std::string_view cookie_header) const {
    // Until a launch token has been spent there is no session, so no cookie header can pass.
    if (session_cookie_.empty()) return false;
    bool found = false;
    while (!cookie_header.empty()) {
        std::size_t semi = cookie_header.find(';');
        std::string_view pair = Trim(cookie_header.substr(0, semi));
        std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && Trim(pair.substr(0, eq)) == cookie_name_) {
            // A header may hold several cookies of this name; one with the right value is enough,
            // wherever it stands.
            found = found || SecretEquals(Trim(pair.substr(eq + 1)), session_cookie_);
        }
        if (semi == std::string_view::npos) break;
        cookie_header.remove_prefix(semi + 1);
    }
    return found;
}

PageAccessGate::Decision PageAccessGate::CheckHttpRequest(std::string_view host, std::string_view target,
                                                          std::string_view cookie_header) {
    Decision d;
    if (!HostMatches_(host)) {
        d.reason = "foreignHost";
        return d;
    }
    // The cookie is tested before the token, so reloading the launch address still works after its
    // token has been spent.
    if (HasSessionCookie_(cookie_header)) {
        d.allowed = true;
        return d;
    }
    std::string_view offered = QueryParameter(target, "launch");
    if (offered.empty()) {
        d.reason = "missingSession";
        return d;
    }
    if (launch_spent_ || !SecretEquals(offered, launch_token_)) {
        d.reason = launch_spent_ ? "launchTokenSpent" : "badLaunchToken";
        return d;
    }
    launch_spent_ = true;
    session_cookie_ = MakeRandomHexSecret(32);
    d.allowed = true;
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps the browser
    // from sending it with requests started by other sites.
    d.set_cookie = cookie_name_ + "=" + session_cookie_ + "; Path=/; HttpOnly; SameSite=Strict";
    return d;
}

PageAccessGate::Decision PageAccessGate::CheckUpgrade(std::string_view host, std::string_view origin,
                                                      std::string_view cookie_header) const {
    Decision d;
    const std::string port = std::to_string(port_);
    if (!HostMatches_(host)) {
        d.reason = "foreignHost";
    } else if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) {
        d.reason = "foreignOrigin";
    } else if (!HasSessionCookie_(cookie_header)) {
        d.reason = "missingSession";
    } else {
        d.allowed = true;
    }
    return d;
}
