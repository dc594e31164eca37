// The page while the real program starts: a view that connects as soon as the address is printed
// sees the start-up progress, then its close, and only then the session; what it asked for meanwhile
// is answered once the session exists, or refused when the program closes first. A large startup
// session keeps the program starting long enough for the view to connect.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"

using nlohmann::json;

namespace {

using program_page::PageClient;
using program_page::Program;

bool IsType(const json& m, const char* type) { return m.is_object() && m.value("type", "") == type; }

json LargeSessionPreferences() { return {{"initSongMode", 2}, {"totalTracks", 64}, {"totalScenes", 16}}; }

TEST(StartupProgressEndToEnd, AViewConnectedDuringStartUpSeesTheProgressBeforeTheSession) {
    TempAppData app_data;
    TempAppData::Write(app_data.preferences(), LargeSessionPreferences().dump());
    Program program(app_data);
    const std::string address = program.WaitForLineStartingWith("Quillvar UI: ");
    ASSERT_FALSE(address.empty()) << "the program ended before serving the page";
    PageClient page;
    std::string why;
    ASSERT_TRUE(page.Connect(address, why)) << why;
    // Asked at once, as the page does: held until the session exists, then answered.
    page.Send({{"type", "getSession"}, {"requestId", "s1"}});
    page.Send({{"type", "getMetronomeState"}, {"requestId", "m1"}});

    std::vector<json> progress;
    bool closed = false;
    bool received_s1 = false;
    // The receipts of the held requests, in the order they came: each is sent when its request is
    // handed to the dispatcher.
    std::vector<std::string> receipts;
    bool metronome_seen = false;
    auto note = [&](const json& m) {
        if (IsType(m, "commandAck") && m.value("phase", "") == "received")
            receipts.push_back(m.value("requestId", ""));
        if (IsType(m, "metronomeState")) metronome_seen = true;
    };
    const json session = page.WaitFor([&](const json& m) {
        note(m);
        if (IsType(m, "startupProgress")) {
            EXPECT_FALSE(closed) << "progress after its close: " << m.dump();
            if (m.value("open", false)) {
                progress.push_back(m);
            } else {
                closed = true;
            }
        }
        if (IsType(m, "commandAck") && m.value("requestId", "") == "s1") {
            EXPECT_EQ(m.value("ok", false), true) << m.dump();
            received_s1 = true;
        }
        return IsType(m, "sessionInit");
    });
    ASSERT_TRUE(session.is_object()) << page.Seen();
    ASSERT_FALSE(progress.empty()) << "no start-up progress before the session: " << page.Seen();
    EXPECT_TRUE(closed) << "the progress did not close before the session: " << page.Seen();
    EXPECT_TRUE(received_s1) << page.Seen();
    for (const json& m : progress) {
        EXPECT_EQ(m.value("title", ""), "Quillvar 0.3.837 Beta") << m.dump();
        EXPECT_FALSE(m.value("statusLine", "").empty()) << m.dump();
        const int percent = m.value("percent", -2);
        EXPECT_TRUE(percent >= -1 && percent <= 100) << m.dump();
        EXPECT_TRUE(m.contains("detail") && m.contains("notice")) << m.dump();
    }
    // The large session itself is what the page receives (its four return tracks besides).
    size_t regular = 0;
    for (const json& t : session["tracks"]) regular += t.value("contentType", -1) != 3 ? 1 : 0;
    EXPECT_EQ(regular, 64u) << page.Seen();
    EXPECT_EQ(session["scenes"].size(), 16u) << page.Seen();

    // The request held with it is handed over too, in the order it was sent, and answered.
    if (!metronome_seen || receipts.size() < 2) {
        ASSERT_TRUE(page.WaitFor([&](const json& m) {
                            note(m);
                            return metronome_seen && receipts.size() >= 2;
                        })
                        .is_object())
            << page.Seen();
    }
    EXPECT_EQ(receipts, (std::vector<std::string>{"s1", "m1"})) << page.Seen();

    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0);
}

// Closed while it starts: nothing the page asked is left unanswered. A request held for the session
// is refused with "appClosing"; one the program got to handle first is received as usual.
TEST(StartupProgressEndToEnd, RequestsHeldWhenTheProgramClosesDuringStartUpAreRefused) {
    TempAppData app_data;
    json prefs = LargeSessionPreferences();
    prefs["diagnosticLoggingEnabled"] = true;
    prefs["diagnosticLogLevel"] = 2;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data);
    const std::string address = program.WaitForLineStartingWith("Quillvar UI: ");
    ASSERT_FALSE(address.empty()) << "the program ended before serving the page";
    PageClient page;
    std::string why;
    ASSERT_TRUE(page.Connect(address, why)) << why;
    const std::vector<std::string> ids = {"s1", "m1", "u1"};
    page.Send({{"type", "getSession"}, {"requestId", "s1"}});
    page.Send({{"type", "getMetronomeState"}, {"requestId", "m1"}});
    page.Send({{"type", "noSuchRequest"}, {"requestId", "u1"}});
    program.Signal(SIGTERM);

    std::map<std::string, std::vector<std::string>> phases;
    // Read until the program closes the connection.
    const json end = page.WaitFor([&](const json& m) {
        if (!IsType(m, "commandAck")) return false;
        phases[m.value("requestId", "")].push_back(m.value("phase", ""));
        if (m.value("phase", "") == "refused") {
            EXPECT_EQ(m.value("ok", true), false) << m.dump();
            EXPECT_EQ(m.value("error", ""), "appClosing") << m.dump();
        }
        return false;
    });
    EXPECT_TRUE(end.is_null());
    int refused = 0;
    for (const std::string& id : ids) {
        const std::vector<std::string>& p = phases[id];
        ASSERT_FALSE(p.empty()) << id << " was never answered: " << page.Seen()
                                << program_page::ProgramLogLines(app_data.folder() / "quillvar_log.txt", {""});
        if (p.front() == "refused") {
            EXPECT_EQ(p.size(), 1u) << id << " refused and then handled: " << page.Seen();
            ++refused;
        } else {
            EXPECT_EQ(p.front(), "received") << id << ": " << page.Seen();
        }
    }
    RecordProperty("refused", refused);
    EXPECT_EQ(program.Wait(), 0) << program_page::ProgramLogLines(app_data.folder() / "quillvar_log.txt", {""});
}

}  // namespace
