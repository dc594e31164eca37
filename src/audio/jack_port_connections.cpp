// Keeps the JACK connections of the program's ports across a stream's stop and start. PortAudio does
// not lend its own JACK client, so a short-lived client of ours reads and sets the connections; it has
// no ports and is never activated. Runs on the stream's helper threads, whose wait is bounded, so a
// server that stopped answering holds nobody for ever.
#include "audio/jack_port_connections.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/logging.h"

namespace {

struct PortNote {
    bool input = false;
    std::vector<std::string> peers;
};

// What the ports were connected to when the stream last stopped, by port name without the client.
struct ConnectionMemory {
    std::mutex mutex;
    bool noted = false;
    JackStreamDevices devices;
    std::map<std::string, PortNote> ports;
};

// Never destroyed: a helper thread given up on may still be inside a call when the process exits.
ConnectionMemory& Memory() {
    static ConnectionMemory* const memory = new ConnectionMemory();
    return *memory;
}

class HelperClient {
public:
    HelperClient() {
        jack_status_t status{};
        client_ = jack_client_open("Quillvar-connections", JackNoStartServer, &status);
    }
    ~HelperClient() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;
    jack_client_t* get() const { return client_; }

private:
    jack_client_t* client_ = nullptr;
};

std::vector<std::string> TakeNames(const char** names) {
    std::vector<std::string> out;
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) out.emplace_back(names[i]);
    if (names != nullptr) jack_free(names);
    return out;
}

// The ports of `client` with their direction and connections.
std::map<std::string, PortNote> ReadPorts(jack_client_t* helper, const std::string& client) {
    std::map<std::string, PortNote> ports;
    const std::string prefix = client + ":";
    for (const std::string& name : TakeNames(jack_get_ports(helper, nullptr, nullptr, 0))) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        jack_port_t* port = jack_port_by_name(helper, name.c_str());
        if (port == nullptr) continue;
        PortNote note;
        note.input = (jack_port_flags(port) & JackPortIsInput) != 0;
        note.peers = TakeNames(jack_port_get_all_connections(helper, port));
        std::sort(note.peers.begin(), note.peers.end());
        ports.emplace(name.substr(prefix.size()), std::move(note));
    }
    return ports;
}

}  // namespace

void RememberJackPortConnections(const std::string& client, const JackStreamDevices& devices) {
    if (client.empty()) return;
    HelperClient helper;
    if (helper.get() == nullptr) {
        QV_LOG(2) << "[AUDIO][JACK] the connections of '" << client
                  << "' could not be read (no JACK client); the last ones noted stand" << std::endl;
        return;
    }
    std::map<std::string, PortNote> ports = ReadPorts(helper.get(), client);
    if (ports.empty()) return;
    ConnectionMemory& memory = Memory();
    std::lock_guard<std::mutex> lock(memory.mutex);
    memory.noted = true;
    memory.devices = devices;
    memory.ports = std::move(ports);
    QV_LOG(3) << "[AUDIO][JACK] noted the connections of " << memory.ports.size() << " ports of '" << client
              << "'" << std::endl;
}

void RestoreJackPortConnections(const std::string& client, const JackStreamDevices& devices) {
    if (client.empty()) return;
    std::map<std::string, PortNote> noted;
    {
        ConnectionMemory& memory = Memory();
        std::lock_guard<std::mutex> lock(memory.mutex);
        if (!memory.noted) return;
        for (const auto& [name, note] : memory.ports) {
            const std::string& was = note.input ? memory.devices.input : memory.devices.output;
            const std::string& now = note.input ? devices.input : devices.output;
            if (was == now) noted.emplace(name, note);
        }
    }
    if (noted.empty()) return;
    HelperClient helper;
    if (helper.get() == nullptr) {
        QV_LOG(1) << "[AUDIO][JACK] the connections of '" << client
                  << "' could not be put back (no JACK client)" << std::endl;
        return;
    }
    int made = 0;
    int undone = 0;
    int failed = 0;
    for (const auto& [name, current] : ReadPorts(helper.get(), client)) {
        const auto it = noted.find(name);
        if (it == noted.end() || it->second.input != current.input) continue;
        const std::string own = client + ":" + name;
        // JACK names a connection by its source (an output) first.
        auto source = [&](const std::string& peer) { return current.input ? peer : own; };
        auto destination = [&](const std::string& peer) { return current.input ? own : peer; };
        const std::vector<std::string>& wanted = it->second.peers;
        for (const std::string& peer : current.peers) {
            if (std::binary_search(wanted.begin(), wanted.end(), peer)) continue;
            if (jack_disconnect(helper.get(), source(peer).c_str(), destination(peer).c_str()) == 0) {
                ++undone;
            } else {
                ++failed;
            }
        }
        for (const std::string& peer : wanted) {
            if (std::binary_search(current.peers.begin(), current.peers.end(), peer)) continue;
            const int error = jack_connect(helper.get(), source(peer).c_str(), destination(peer).c_str());
            if (error == 0 || error == EEXIST) {
                ++made;
            } else {
                // The other side may have gone while the stream was stopped.
                ++failed;
                QV_LOG(2) << "[AUDIO][JACK] could not connect " << source(peer) << " to " << destination(peer)
                          << " again" << std::endl;
            }
        }
    }
    QV_LOG(2) << "[AUDIO][JACK] connections of '" << client << "' put back: " << made << " made, " << undone
              << " undone, " << failed << " failed" << std::endl;
}
