// The page server's connections against the real program: a connection that never completes its
// request headers (none at all, or half a request line) is closed by the program within seconds,
// while a logged-in page goes on being answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The program waits this long for a request's headers; a connection still open well beyond it was
// kept. Generous for a loaded machine: only an open connection that never closes fails.
constexpr auto kCloseWithin = std::chrono::seconds(60);

// Asks for the preferences and waits for them.
bool Answered(PageClient& page, const std::string& id) {
    page.Send({{"type", "getPreferences"}, {"requestId", id}});
    return page.WaitFor([](const json& m) { return IsType(m, "preferencesState"); }).is_object();
}

TEST(PageConnectionsEndToEnd, AConnectionWithoutRequestHeadersIsClosed) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), json{{"initSongMode", 2}, {"totalTracks", 1}}.dump());
    Program program(app_data, {NoJackServerEnv()});
    PageClient page;
    std::string why;
    const std::string address = program.WaitForLineStartingWith("Quillvar UI: ");
    ASSERT_FALSE(address.empty()) << "the program ended before serving the page";
    ASSERT_TRUE(page.Connect(address, why)) << why;
    const size_t colon = address.find(':', address.find("//") + 2);
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));

    // Connections that send nothing, or stop in the middle of the request line or of a header.
    const std::vector<std::string> sent = {"", "GET / HT", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"};
    net::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (const std::string& bytes : sent) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        if (!bytes.empty()) net::write(*idle.back(), net::buffer(bytes));
    }
    // Meanwhile the page is answered as ever.
    EXPECT_TRUE(Answered(page, "r1")) << page.Seen();

    // Each idle connection ends from the program's side: the read sees the end of the stream.
    for (size_t i = 0; i < idle.size(); ++i) {
        SCOPED_TRACE("sent \"" + sent[i] + "\"");
        bool ended = false;
        boost::system::error_code read_error;
        char byte = 0;
        net::async_read(*idle[i], net::buffer(&byte, 1), [&](boost::system::error_code ec, size_t) {
            read_error = ec;
            ended = true;
        });
        io.restart();
        io.run_for(kCloseWithin);
        if (!ended) idle[i]->close();
        EXPECT_TRUE(ended) << "the program kept a connection without headers open";
        EXPECT_TRUE(read_error == net::error::eof || read_error == net::error::connection_reset)
            << "the program answered before the headers were complete: " << read_error.message();
    }

    // The page's own connection is untouched.
    EXPECT_TRUE(Answered(page, "r2")) << page.Seen();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
