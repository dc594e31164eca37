// The JACK patch a performer makes by hand, against the real program on a JACK dummy server of the
// test's own. The program's client is called "Quillvar". A click client feeds the program's inputs in
// place of the system capture ports and hears its outputs beside the system playback ports; opening the
// page (with the requests the page sends as it loads) and reloading it leave that patch as it is and
// never stop the stream. A change of the audio settings reopens the stream, and the new one gets the
// patch back on ports of the same names.
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web_bridge/jack_test_client.h"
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
        client_ = program_page::OpenJackTestClient("quillvar-click", server);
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
    std::string Name() const { return jack_get_client_name(client_); }
    bool Connect(const std::string& from, const std::string& to) {
        const int error = jack_connect(client_, from.c_str(), to.c_str());
        return error == 0 || error == EEXIST;
    }
    bool Disconnect(const std::string& from, const std::string& to) {
        return jack_disconnect(client_, from.c_str(), to.c_str()) == 0;
    }
    // The patch once `done` holds for it, or as it last read when the wait ran out. The server applies a
    // change of connections at its next cycle, so a read right after a connect or a disconnect (ours or
    // the program's) may still see some of the old connections.
    template <typename Done>
    Patch PatchWhen(const std::vector<std::string>& ports, Done done) const {
        Patch patch = PatchOf(ports);
        for (int attempt = 0; attempt < 400 && !done(patch); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            patch = PatchOf(ports);
        }
        return patch;
    }
    Patch PatchOnceItIs(const std::vector<std::string>& ports, const Patch& expected) const {
        return PatchWhen(ports, [&](const Patch& patch) { return patch == expected; });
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

// The program on a server of the test's own with the performer's patch made by hand once the page has
// opened: the click instead of the system capture, and the outputs heard beside the system playback.
class JackConnectionsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<PrivateJackServer>("quillvar-patch-");
        if (!server_->started()) GTEST_SKIP() << "jackd cannot be started (package jackd2)";
        TempAppData::Write(app_data_.preferences(), JackSessionPreferences().dump());
        program_ = std::make_unique<Program>(
            app_data_, std::vector<std::string>{"JACK_DEFAULT_SERVER=" + server_->name()});
        log_file_ = app_data_.folder() / "quillvar_log.txt";
        std::string why;
        ASSERT_TRUE(click_.Open(server_->name(), why)) << why;

        // The program joins the server as "Quillvar" and its start connects it to the system ports.
        inputs_ = click_.WaitForProgramPorts(JackPortIsInput);
        std::vector<std::string> outputs = click_.WaitForProgramPorts(JackPortIsOutput);
        std::sort(inputs_.begin(), inputs_.end());
        std::sort(outputs.begin(), outputs.end());
        ASSERT_EQ(inputs_, (std::vector<std::string>{"Quillvar:in_0", "Quillvar:in_1"}))
            << ProgramLogLines(log_file_, {"[AUDIO]", "[PA]"});
        ASSERT_EQ(outputs, (std::vector<std::string>{"Quillvar:out_0", "Quillvar:out_1"}));
        ports_ = inputs_;
        ports_.insert(ports_.end(), outputs.begin(), outputs.end());
        // The ports exist from the stream's opening, their connections from its start.
        started_ = click_.PatchWhen(ports_, [](const Patch& patch) {
            return std::all_of(patch.begin(), patch.end(), [](const auto& p) { return !p.second.empty(); });
        });
        for (const std::string& input : inputs_) {
            ASSERT_EQ(started_.at(input).size(), 1u) << Describe(started_);
            EXPECT_EQ(started_.at(input)[0].rfind("system:capture_", 0), 0u) << Describe(started_);
        }
        for (const std::string& output : outputs)
            ASSERT_FALSE(started_.at(output).empty()) << Describe(started_);

        // The page opens once the program has started (a start-up stop and start of the stream would
        // put back any patch made meanwhile).
        ASSERT_TRUE(ConnectToProgram(*program_, page_, why)) << why;
        LoadThePage(page_);

        for (const std::string& input : inputs_) ASSERT_TRUE(click_.Disconnect(started_.at(input)[0], input));
        const std::string click = click_.Name() + ":";
        ASSERT_TRUE(click_.Connect(click + "out_l", "Quillvar:in_0"));
        ASSERT_TRUE(click_.Connect(click + "out_r", "Quillvar:in_1"));
        ASSERT_TRUE(click_.Connect("Quillvar:out_0", click + "in_l"));
        ASSERT_TRUE(click_.Connect("Quillvar:out_1", click + "in_r"));
        patch_ = {{"Quillvar:in_0", {click + "out_l"}},
                  {"Quillvar:in_1", {click + "out_r"}},
                  {"Quillvar:out_0", started_.at("Quillvar:out_0")},
                  {"Quillvar:out_1", started_.at("Quillvar:out_1")}};
        patch_["Quillvar:out_0"].push_back(click + "in_l");
        patch_["Quillvar:out_1"].push_back(click + "in_r");
        for (auto& [port, peers] : patch_) std::sort(peers.begin(), peers.end());
        const Patch made = click_.PatchOnceItIs(ports_, patch_);
        ASSERT_EQ(made, patch_) << Describe(made);
    }

    // The lines the program logs each time it put the noted connections back after a stream start.
    size_t PutBackCount(size_t wanted = 0) const {
        return LogLinesWhen(log_file_, "[AUDIO][JACK] connections of", wanted).size();
    }
    std::string AudioLog() const { return ProgramLogLines(log_file_, {"[AUDIO]", "[CFG]"}); }

    std::unique_ptr<PrivateJackServer> server_;
    TempAppData app_data_;
    std::unique_ptr<Program> program_;
    std::filesystem::path log_file_;
    ClickClient click_;
    PageClient page_;
    std::vector<std::string> inputs_;
    std::vector<std::string> ports_;  // every port of the program
    Patch started_;                   // what the program's start connected
    Patch patch_;                     // the performer's patch
};

TEST_F(JackConnectionsEndToEnd, APatchMadeByHandOutlivesOpeningAndReloadingThePage) {
    const size_t restored_before = PutBackCount();

    // The open page reads its documents again, then the page reloads: a second page of the same
    // browser, which becomes the view.
    LoadThePage(page_);
    EXPECT_EQ(click_.PatchOf(ports_), patch_)
        << "after the page read its documents:" << Describe(click_.PatchOf(ports_)) << AudioLog();
    PageClient second;
    std::string why;
    ASSERT_TRUE(second.ConnectAsAnotherPageOf(page_, why)) << why;
    LoadThePage(second);
    EXPECT_EQ(click_.PatchOf(ports_), patch_)
        << "after the page reloaded:" << Describe(click_.PatchOf(ports_)) << AudioLog();

    // Nor did the page stop and start the stream behind the patch's back: a start after a stop puts the
    // noted connections back and says so, and no start came after the patch was made.
    EXPECT_EQ(PutBackCount(), restored_before) << AudioLog();
}

// A change of the audio settings does reopen the stream: the new stream's ports have the patch back,
// not the system ports its start connected them to, and they keep their names ("Quillvar:in_0", not
// the "Quillvar:in_2" PortAudio gives the new stream), so that whoever connects by name still finds
// them after any number of reopens.
TEST_F(JackConnectionsEndToEnd, APatchMadeByHandIsPutBackUnderTheSameNamesAfterTheBlockSizeChanges) {
    size_t restored = PutBackCount();
    for (const int frames : {512, 256}) {
        SCOPED_TRACE("block size " + std::to_string(frames));
        page_.Send({{"type", "setAudioMidiState"},
                    {"requestId", "blocks" + std::to_string(frames)},
                    {"audioConfig", {{"framesPerBuffer", frames}}}});
        const json ack = page_.WaitForAck("setAudioMidiState");
        ASSERT_EQ(ack.value("ok", false), true) << ack << page_.Seen();
        // The settings the program runs with once the stream reopened.
        const json applied = WaitUntil(
            page_,
            [&](const json& m) {
                return IsType(m, "audioConfig") && m.value("framesPerBuffer", 0) == frames;
            },
            60.0);
        ASSERT_TRUE(applied.is_object()) << page_.Seen() << AudioLog();
        // The new stream's start put the noted connections back, and said so.
        const size_t now = PutBackCount(restored + 1);
        ASSERT_GT(now, restored) << AudioLog();
        restored = now;
        std::vector<std::string> ports = click_.WaitForProgramPorts(JackPortIsInput);
        std::vector<std::string> outputs = click_.WaitForProgramPorts(JackPortIsOutput);
        ports.insert(ports.end(), outputs.begin(), outputs.end());
        std::sort(ports.begin(), ports.end());
        ASSERT_EQ(ports, ports_) << AudioLog();
        const Patch reopened = click_.PatchOnceItIs(ports_, patch_);
        EXPECT_EQ(reopened, patch_) << "after the block size changed:" << Describe(reopened) << AudioLog();
    }

    // A connection made by name after the reopens reaches the program's ports.
    const std::string click = click_.Name() + ":";
    ASSERT_TRUE(click_.Connect(click + "out_l", "Quillvar:in_1"));
    ASSERT_TRUE(click_.Connect("Quillvar:out_1", click + "in_l"));
    patch_["Quillvar:in_1"].push_back(click + "out_l");
    patch_["Quillvar:out_1"].push_back(click + "in_l");
    for (auto& [port, peers] : patch_) std::sort(peers.begin(), peers.end());
    const Patch connected = click_.PatchOnceItIs(ports_, patch_);
    EXPECT_EQ(connected, patch_) << Describe(connected);
}
