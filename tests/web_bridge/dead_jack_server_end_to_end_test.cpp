// The real program playing on a JACK dummy server of the test's own when that server dies (killed, as
// a crash would end it): asked to close afterwards, by a signal or by the page, or after it made a new
// project on the dead server, the program still ends within a few seconds with a clean exit code, and
// its log says the device did not stop. A program that does not end is killed by the test. Also a
// server that stops answering for a while, which must neither hold the page nor end the program.
#include <jack/jack.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "web_bridge/program_page_client.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using program_page::PageClient;
using program_page::PrivateJackServer;
using program_page::Program;
using program_page::TestJackClientName;

// The device-call limit, the rest of the shut-down and a loaded machine's slack; well under the hang
// guard, and far under PortAudio's own ten-minute wait.
constexpr auto kExitLimit = std::chrono::seconds(20);

// Waits a few seconds for a client other than the server's own to show ports on `server`: the
// program's stream runs there.
bool ProgramPlaysOn(const std::string& server, std::string& why) {
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    jack_client_t* client = nullptr;
    jack_status_t status{};
    for (int attempt = 0; attempt < 100 && client == nullptr; ++attempt) {
        client = jack_client_open(TestJackClientName("quillvar-dead-server-test").c_str(), options, &status,
                                  server.c_str());
        if (client == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (client == nullptr) {
        why = "no JACK client on the test's server, status " + std::to_string(status);
        return false;
    }
    bool found = false;
    for (int attempt = 0; attempt < 200 && !found; ++attempt) {
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
        for (int i = 0; ports != nullptr && ports[i] != nullptr && !found; ++i) {
            const std::string name = ports[i];
            found = name.rfind("system:", 0) != 0 &&
                    name.rfind(std::string(jack_get_client_name(client)) + ":", 0) != 0;
        }
        jack_free(ports);
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    jack_client_close(client);
    if (!found) why = "the program never showed ports on the test's server";
    return found;
}

struct CloseCase {
    const char* name;
    // Asks the program to close once its server is gone.
    std::function<void(Program&, PageClient&)> close;
};

// The folders of a session on JACK whose log keeps the audio lines a failure is read from.
struct LoggedJackSession : TempAppData {
    LoggedJackSession() {
        json prefs = program_page::JackSessionPreferences();
        prefs["diagnosticLoggingEnabled"] = true;
        prefs["diagnosticLogLevel"] = 1;
        TempAppData::Write(preferences(), prefs.dump());
    }
};

// The program on the test's JACK server `server`, with its page.
struct ProgramOnServer {
    explicit ProgramOnServer(const std::string& server)
        : program(app_data, {"JACK_DEFAULT_SERVER=" + server}) {}
    std::filesystem::path log_file() const { return app_data.folder() / "quillvar_log.txt"; }
    // Starts the page's session and waits for the program's stream to run on `server`; false, with
    // `why`, when either does not happen.
    bool Plays(const std::string& server, std::string& why) {
        if (!program_page::StartPageSession(program, page, why)) return false;
        if (ProgramPlaysOn(server, why)) return true;
        why += program_page::ProgramLogLines(log_file(), {"[AUDIO]", "[PA]", "JACK", "Jack"});
        return false;
    }

    LoggedJackSession app_data;
    Program program;
    PageClient page;
};

}  // namespace

TEST(DeadJackServerEndToEnd, TheProgramStillClosesAfterItsJackServerDied) {
    const auto by_signal = [](Program& program, PageClient&) { program.Signal(SIGTERM); };
    const CloseCase cases[] = {
        {"signal", by_signal},
        {"page",
         [](Program&, PageClient& page) {
             // A session nobody changed closes without asking.
             page.Send({{"type", "windowClose"}, {"requestId", "c1"}});
         }},
        // A new project stops, closes and opens the stream again, all on the dead server.
        {"new project, then signal",
         [by_signal](Program& program, PageClient& page) {
             page.Send({{"type", "shellCommand"}, {"requestId", "n1"}, {"id", 40002}});
             const json created = page.WaitForAck("newProject");
             EXPECT_TRUE(created.is_object()) << "no answer to the new project: " << page.Seen();
             by_signal(program, page);
         }},
    };
    int run = 0;
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateJackServer server("quillvar-dead-" + std::to_string(++run) + "-");
        if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        ProgramOnServer run(server.name());
        std::string why;
        ASSERT_TRUE(run.Plays(server.name(), why)) << why;
        const std::filesystem::path log_file = run.log_file();

        server.Kill();
        // Long enough for the program's JACK client to notice its server is gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        c.close(run.program, run.page);

        int code = -1;
        ASSERT_TRUE(run.program.WaitWithin(kExitLimit, code))
            << "the program did not end after its JACK server died:"
            << program_page::ProgramLogLines(log_file, {"[SHUTDOWN]", "[AUDIO]"});
        EXPECT_EQ(code, 0);
        const std::string log = TempAppData::Read(log_file);
        EXPECT_NE(log.find("did not return within"), std::string::npos)
            << "no log line says the device did not stop:"
            << program_page::ProgramLogLines(log_file, {"[SHUTDOWN]", "[AUDIO]"});
    }
}

// A server that refuses the program's ports (it holds only a few) fails the stream's opening; the
// program plays on without it and still closes cleanly, leaving PortAudio's failed JACK client to the
// server instead of a termination that can assert on it.
TEST(DeadJackServerEndToEnd, AStreamTheServerRefusedStillEndsCleanly) {
    PrivateJackServer server("quillvar-refused-", {"--port-max", "6"});
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    ProgramOnServer run(server.name());
    std::string why;
    ASSERT_TRUE(program_page::StartPageSession(run.program, run.page, why)) << why;
    run.program.Signal(SIGTERM);
    int code = -1;
    const std::filesystem::path log_file = run.log_file();
    ASSERT_TRUE(run.program.WaitWithin(kExitLimit, code))
        << "the program did not end:" << program_page::ProgramLogLines(log_file, {"[SHUTDOWN]", "[AUDIO]"});
    EXPECT_EQ(code, 0);
    EXPECT_NE(TempAppData::Read(log_file).find("its JACK client failed to open a stream"), std::string::npos)
        << program_page::ProgramLogLines(log_file, {"[AUDIO]", "[PA]"});
}

// A server held still for a while (a machine too loaded to run it): a new project made meanwhile stops
// the stream and would open it again. PortAudio's JACK host ends the whole process when the server
// fails it halfway through an opening, and waits on it for as long as it is held: the program does not
// ask it, answers the page meanwhile, and once the server runs again still closes cleanly.
TEST(DeadJackServerEndToEnd, AStalledServerHoldsNeitherThePageNorTheClose) {
    PrivateJackServer server("quillvar-stalled-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    ProgramOnServer run(server.name());
    std::string why;
    ASSERT_TRUE(run.Plays(server.name(), why)) << why;
    const std::filesystem::path log_file = run.log_file();
    PageClient& page = run.page;
    Program& program = run.program;

    server.Freeze();
    page.Send({{"type", "shellCommand"}, {"requestId", "n1"}, {"id", 40002}});
    const json created = page.WaitForAck("newProject");
    page.Send({{"type", "rebuildSession"}, {"requestId", "r1"}});
    const json session = page.WaitFor([](const json& m) { return m.value("type", "") == "sessionInit"; });
    const std::string log = TempAppData::Read(log_file);
    server.Thaw();
    ASSERT_TRUE(created.is_object()) << "no answer to the new project: " << page.Seen();
    EXPECT_TRUE(session.is_object()) << "the page got no session while the server was held: " << page.Seen();
    EXPECT_NE(log.find("the stream is not opened: its JACK server does not answer"), std::string::npos)
        << program_page::ProgramLogLines(log_file, {"[AUDIO]", "[PA]"});

    program.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(program.WaitWithin(kExitLimit, code))
        << "the program did not end:" << program_page::ProgramLogLines(log_file, {"[SHUTDOWN]", "[AUDIO]"});
    EXPECT_EQ(code, 0);
}
