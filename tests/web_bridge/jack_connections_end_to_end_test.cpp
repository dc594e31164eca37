// The JACK patch a performer makes by hand, against the real program on a JACK dummy server of the
// test's own. The program's client is called "Quillvar". A click client feeds the program's inputs in
// place of the system capture ports and hears its outputs beside the system playback ports; opening the
// page (with the requests the page sends as it loads) and reloading it leave that patch as it is and
// never stop the stream.
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/program_jack_ports.h"
#include "web_bridge/program_page_steps.h"

using nlohmann::json;

namespace {

using namespace program_page;

// Every port of the program with what it is connected to, sorted.
using Patch = std::map<std::string, std::vector<std::string>>;

std::string Describe(const Patch& patch) {
    std::string text;
    for (const auto& [port, peers] : patch) {
        text += "\n  " + port + " <->";
        for (const std::string& peer : peers) text += " " + peer;
    }
    return text;
}

// The performer's click: two outputs into the program, two inputs from it. Only its connections matter
// here; it plays silence, since the server waits on every active client's cycle.
class ClickClient {
public:
    ~ClickClient() {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    bool Open(const std::string& server, std::string& why) {
        const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
        for (int attempt = 0; attempt < 100 && client_ == nullptr; ++attempt) {
            client_ = jack_client_open("quillvar-click", options, nullptr, server.c_str());
            if (client_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (client_ == nullptr) {
            why = "no JACK client on the test's server";
            return false;
        }
        out_[0] = jack_port_register(client_, "out_l", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        out_[1] = jack_port_register(client_, "out_r", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        bool ok = out_[0] != nullptr && out_[1] != nullptr;
        for (const char* name : {"in_l", "in_r"})
            ok = ok &&
                 jack_port_register(client_, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0) != nullptr;
        jack_set_process_callback(client_, &ClickClient::Process, this);
        if (!ok || jack_activate(client_) != 0) {
            why = "the click's ports could not be set up";
            return false;
        }
        return true;
    }
    // The program's ports of one direction, once its stream has registered them.
    std::vector<std::string> WaitForProgramPorts(unsigned long flags) const {
        for (int attempt = 0; attempt < 200; ++attempt) {
            const std::vector<std::string> ports = ProgramJackPorts(client_, flags);
            if (ports.size() >= 2) return ports;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {};
    }
    bool Connect(const std::string& from, const std::string& to) {
        const int error = jack_connect(client_, from.c_str(), to.c_str());
        return error == 0 || error == EEXIST;
    }
    bool Disconnect(const std::string& from, const std::string& to) {
        return jack_disconnect(client_, from.c_str(), to.c_str()) == 0;
    }
    Patch PatchOf(const std::vector<std::string>& ports) const {
        Patch patch;
        for (const std::string& name : ports) {
            std::vector<std::string>& peers = patch[name];
            jack_port_t* port = jack_port_by_name(client_, name.c_str());
            const char** connected = port != nullptr ? jack_port_get_all_connections(client_, port) : nullptr;
            for (size_t i = 0; connected != nullptr && connected[i] != nullptr; ++i)
                peers.emplace_back(connected[i]);
            if (connected != nullptr) jack_free(connected);
            std::sort(peers.begin(), peers.end());
        }
        return patch;
    }

private:
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<ClickClient*>(arg);
        for (jack_port_t* port : self->out_) {
            auto* out = static_cast<float*>(jack_port_get_buffer(port, frames));
            std::fill(out, out + frames, 0.0f);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* out_[2] = {nullptr, nullptr};
};

// The lines of the program's log that hold `key`, once there are at least `wanted` of them or the wait
// ran out (the log is written by a thread of its own).
std::vector<std::string> LogLinesWhen(const std::filesystem::path& log_file, const std::string& key,
                                      size_t wanted) {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 300; ++attempt) {
        lines.clear();
        std::ifstream log(log_file);
        std::string line;
        while (std::getline(log, line))
            if (line.find(key) != std::string::npos) lines.push_back(line);
        if (lines.size() >= wanted) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lines;
}

// What the page asks for as it loads (the session loader, the settings, the metronome and the window's
// placement), each document waited for.
void LoadThePage(PageClient& page) {
    const std::vector<std::pair<const char*, const char*>> requests = {
        {"getSession", "sessionInit"},
        {"getMetronomeState", "metronomeState"},
        {"getPreferences", "preferencesState"},
        {"getAudioMidiState", "audioMidiState"},
        {"getAudioConfig", "audioConfig"},
        {"midiMap:getAll", "midiMapAllList"},
        {"projectTemplates:refresh", "projectTemplates:state"}};
    int id = 0;
    for (const auto& [type, answer] : requests)
        page.Send({{"type", type}, {"requestId", "load" + std::to_string(++id)}});
    page.Send({{"type", "windowPlacement"},
               {"requestId", "load-placement"},
               {"x", 10},
               {"y", 20},
               {"width", 1280},
               {"height", 800},
               {"maximized", false}});
    // The engine's state the page's arrival asked it for ends with the return levels: whatever the
    // arrival did to the engine is done once they are here.
    std::set<std::string> wanted = {"masterReturnLevels"};
    for (const auto& [type, answer] : requests) wanted.insert(answer);
    WaitUntil(
        page, [&](const json& m) { return wanted.erase(m.value("type", "")) > 0 && wanted.empty(); }, 60.0);
    for (const std::string& missing : wanted) ADD_FAILURE() << "no " << missing << ": " << page.Seen();
}

}  // namespace

TEST(JackConnectionsEndToEnd, APatchMadeByHandOutlivesOpeningAndReloadingThePage) {
    PrivateJackServer server("quillvar-patch-");
    if (!server.started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
    TempAppData app_data;
    json prefs = JackSessionPreferences();
    prefs["diagnosticLoggingEnabled"] = true;
    prefs["diagnosticLogLevel"] = 2;
    TempAppData::Write(app_data.preferences(), prefs.dump());
    Program program(app_data, {"JACK_DEFAULT_SERVER=" + server.name()});
    const std::filesystem::path log_file = app_data.folder() / "quillvar_log.txt";
    ClickClient click;
    std::string why;
    ASSERT_TRUE(click.Open(server.name(), why)) << why;

    // The program joins the server as "Quillvar" and its start connects it to the system ports.
    std::vector<std::string> inputs = click.WaitForProgramPorts(JackPortIsInput);
    std::vector<std::string> outputs = click.WaitForProgramPorts(JackPortIsOutput);
    std::sort(inputs.begin(), inputs.end());
    std::sort(outputs.begin(), outputs.end());
    ASSERT_EQ(inputs, (std::vector<std::string>{"Quillvar:in_0", "Quillvar:in_1"}))
        << ProgramLogLines(log_file, {"[AUDIO]", "[PA]"});
    ASSERT_EQ(outputs, (std::vector<std::string>{"Quillvar:out_0", "Quillvar:out_1"}));
    std::vector<std::string> ports = inputs;
    ports.insert(ports.end(), outputs.begin(), outputs.end());
    // The ports exist from the stream's opening, their connections from its start.
    Patch started = click.PatchOf(ports);
    for (int attempt = 0; attempt < 200; ++attempt) {
        started = click.PatchOf(ports);
        if (std::all_of(started.begin(), started.end(), [](const auto& p) { return !p.second.empty(); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const std::string& input : inputs) {
        ASSERT_EQ(started.at(input).size(), 1u) << Describe(started);
        EXPECT_EQ(started.at(input)[0].rfind("system:capture_", 0), 0u) << Describe(started);
    }
    for (const std::string& output : outputs) ASSERT_FALSE(started.at(output).empty()) << Describe(started);

    // The page opens once the program has started (a start-up stop and start of the stream would put
    // back any patch made meanwhile).
    PageClient first;
    ASSERT_TRUE(ConnectToProgram(program, first, why)) << why;
    LoadThePage(first);

    // The performer's patch: the click instead of the system capture, and the outputs heard beside the
    // system playback.
    for (const std::string& input : inputs) ASSERT_TRUE(click.Disconnect(started.at(input)[0], input));
    ASSERT_TRUE(click.Connect("quillvar-click:out_l", "Quillvar:in_0"));
    ASSERT_TRUE(click.Connect("quillvar-click:out_r", "Quillvar:in_1"));
    ASSERT_TRUE(click.Connect("Quillvar:out_0", "quillvar-click:in_l"));
    ASSERT_TRUE(click.Connect("Quillvar:out_1", "quillvar-click:in_r"));
    Patch patch = {{"Quillvar:in_0", {"quillvar-click:out_l"}},
                   {"Quillvar:in_1", {"quillvar-click:out_r"}},
                   {"Quillvar:out_0", started.at("Quillvar:out_0")},
                   {"Quillvar:out_1", started.at("Quillvar:out_1")}};
    patch["Quillvar:out_0"].push_back("quillvar-click:in_l");
    patch["Quillvar:out_1"].push_back("quillvar-click:in_r");
    for (auto& [port, peers] : patch) std::sort(peers.begin(), peers.end());
    ASSERT_EQ(click.PatchOf(ports), patch) << Describe(click.PatchOf(ports));

    const size_t restored_before = LogLinesWhen(log_file, "[AUDIO][JACK] connections of", 0).size();

    // The open page reads its documents again, then the page reloads: a second page of the same
    // browser, which becomes the view.
    LoadThePage(first);
    EXPECT_EQ(click.PatchOf(ports), patch)
        << "after the page read its documents:" << Describe(click.PatchOf(ports))
        << ProgramLogLines(log_file, {"[AUDIO]", "[CFG]"});
    PageClient second;
    ASSERT_TRUE(second.ConnectAsAnotherPageOf(first, why)) << why;
    LoadThePage(second);
    EXPECT_EQ(click.PatchOf(ports), patch) << "after the page reloaded:" << Describe(click.PatchOf(ports))
                                           << ProgramLogLines(log_file, {"[AUDIO]", "[CFG]"});

    // Nor did the page stop and start the stream behind the patch's back: a start after a stop puts the
    // noted connections back and says so, and no start came after the patch was made.
    EXPECT_EQ(LogLinesWhen(log_file, "[AUDIO][JACK] connections of", 0).size(), restored_before)
        << ProgramLogLines(log_file, {"[AUDIO]", "[CFG]"});
}
