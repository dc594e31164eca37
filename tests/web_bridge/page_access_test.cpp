/*
 * Checks how a gate made for port 8123 trades the launch token in its address for a session
 * cookie, then judges requests by host, origin and cookie. The token is read back from the gate's
 * own launch address; the request that presents it gets a Set-Cookie value, and later requests
 * send back the part before its attributes. Each gate test builds its own gate, because a gate
 * remembers that its token is spent. The checks are called directly with header strings, so no
 * server runs.
 */
#include "web_bridge/page_access.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Drops the attributes: "n=v; Path=/" becomes "n=v", the form a browser returns in its Cookie
// header. Without a ';' the whole string comes back.
std::string CookieFrom(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

// Skips the 7 characters of "launch=" and takes the rest, so the token has to be the last thing in
// the address.
std::string TokenOf(const PageAccessGate& gate) {
    std::string address = gate.LaunchAddress();
    return address.substr(address.find("launch=") + 7);
}

TEST(PageAccessGate, LaunchTokenBuysOneSessionCookie) {
    PageAccessGate gate(8123);
    std::string token = TokenOf(gate);
    EXPECT_TRUE(std::regex_match(gate.LaunchAddress(),
                                 std::regex("http://127\\.0\\.0\\.1:8123/\\?launch=[0-9a-f]{32}")));

    auto first = gate.CheckHttpRequest("127.0.0.1:8123", "/?launch=" + token, "");
    ASSERT_TRUE(first.allowed);
    EXPECT_TRUE(std::regex_match(
        first.set_cookie,
        std::regex("quillvar_session_8123=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")));
    EXPECT_TRUE(gate.launch_token_spent());
    const std::string cookie = CookieFrom(first.set_cookie);

    // The rows run after the token is spent, so what admits a request here is the cookie, and no
    // row may be given a new one.
    struct Case {
        const char* name;
        std::string host, target, cookie_header;
        bool allowed;
        const char* reason;
    } cases[] = {
        {"token spent", "127.0.0.1:8123", "/?launch=" + token, "", false, "launchTokenSpent"},
        {"no cookie", "127.0.0.1:8123", "/app.js", "", false, "missingSession"},
        {"wrong cookie", "127.0.0.1:8123", "/app.js", "quillvar_session_8123=00", false, "missingSession"},
        {"cookie of another port", "127.0.0.1:8123", "/",
         "quillvar_session_9=" + cookie.substr(cookie.find('=') + 1), false, "missingSession"},
        {"cookie", "127.0.0.1:8123", "/app.js", "a=b; " + cookie + "; c=d", true, ""},
        {"localhost", "localhost:8123", "/app.js", cookie, true, ""},
        {"cookie with spent token", "127.0.0.1:8123", "/?launch=" + token, cookie, true, ""},
        {"foreign host", "evil.example:8123", "/app.js", cookie, false, "foreignHost"},
        {"host without port", "127.0.0.1", "/app.js", cookie, false, "foreignHost"},
        {"other port", "127.0.0.1:8124", "/app.js", cookie, false, "foreignHost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = gate.CheckHttpRequest(c.host, c.target, c.cookie_header);
        EXPECT_EQ(d.allowed, c.allowed);
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_TRUE(d.set_cookie.empty());
    }
}

TEST(PageAccessGate, WrongTokenIsRefusedAndDoesNotSpendTheRealOne) {
    PageAccessGate gate(8123);
    std::string token = TokenOf(gate);
    std::string wrong = token;
    // Swaps the first digit for another hex digit ('3' becomes 'a', 'a' becomes 'b'), so the token
    // stays well formed and differs in value alone.
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    EXPECT_EQ(gate.CheckHttpRequest("127.0.0.1:8123", "/?launch=" + wrong, "").reason, "badLaunchToken");
    // An empty launch value counts as no token, hence the missing session as the reason.
    EXPECT_EQ(gate.CheckHttpRequest("127.0.0.1:8123", "/?launch=", "").reason, "missingSession");
    EXPECT_FALSE(gate.launch_token_spent());
    EXPECT_TRUE(gate.CheckHttpRequest("127.0.0.1:8123", "/?x=1&launch=" + token, "").allowed);
}

TEST(PageAccessGate, UpgradeNeedsHostOriginAndCookie) {
    PageAccessGate gate(8123);
    std::string set_cookie =
        gate.CheckHttpRequest("127.0.0.1:8123", "/?launch=" + TokenOf(gate), "").set_cookie;
    const std::string cookie = CookieFrom(set_cookie);
    // The refused rows each spoil one part of an accepted row; a different scheme or port is
    // already a foreign origin. An empty reason means allowed.
    struct Case {
        const char* host;
        const char* origin;
        std::string cookie_header;
        const char* reason;
    } cases[] = {
        {"127.0.0.1:8123", "http://127.0.0.1:8123", cookie, ""},
        {"localhost:8123", "http://localhost:8123", cookie, ""},
        {"127.0.0.1:8123", "http://evil.example", cookie, "foreignOrigin"},
        {"127.0.0.1:8123", "", cookie, "foreignOrigin"},
        {"127.0.0.1:8123", "http://127.0.0.1:8124", cookie, "foreignOrigin"},
        {"127.0.0.1:8123", "https://127.0.0.1:8123", cookie, "foreignOrigin"},
        {"127.0.0.1:8123", "null", cookie, "foreignOrigin"},
        {"evil.example:8123", "http://127.0.0.1:8123", cookie, "foreignHost"},
        {"127.0.0.1:8123", "http://127.0.0.1:8123", "", "missingSession"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.origin + " " + c.cookie_header);
        auto d = gate.CheckUpgrade(c.host, c.origin, c.cookie_header);
        EXPECT_EQ(d.allowed, std::string(c.reason).empty());
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(MakeRandomHexSecret, LengthAndDistinctValues) {
    // The argument counts bytes, and each byte gives two hex digits: 16 become 32 characters.
    std::string a = MakeRandomHexSecret(16), b = MakeRandomHexSecret(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
