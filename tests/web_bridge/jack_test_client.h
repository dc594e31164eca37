// A test's own client on a JACK server of the test's own, which may still be coming up when the test
// asks. Test helper, run on the test's thread.
#pragma once

#include <jack/jack.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace program_page {

// `name` with the test process's number. JACK names a client's notification socket after the client
// alone, whatever its server, so a name shared by tests running side by side would let their opens
// take each other's socket. jack_get_client_name gives the name in full.
inline std::string TestJackClientName(const std::string& name) {
    return name + "-" + std::to_string(::getpid());
}

// A client named TestJackClientName(`name`) on the server `server`, or null when the server took no
// client within five seconds. The server may refuse clients for a moment after it starts: it is asked
// again until then.
inline jack_client_t* OpenJackTestClient(const std::string& name, const std::string& server) {
    const auto options = static_cast<jack_options_t>(JackNoStartServer | JackServerName);
    const std::string own = TestJackClientName(name);
    jack_client_t* client = nullptr;
    for (int attempt = 0; attempt < 100 && client == nullptr; ++attempt) {
        client = jack_client_open(own.c_str(), options, nullptr, server.c_str());
        if (client == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return client;
}

}  // namespace program_page
