// Keeps the JACK connections of the program's ports across a stream's stop and start. PortAudio does
// not lend its own JACK client, so a short-lived client of ours reads and sets the connections; it has
// no ports and is never activated. Runs on the stream's helper threads, whose wait is bounded, so a
// server that stopped answering holds nobody for ever.
#include "audio/jack_port_connections.h"

#include <jack/jack.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "audio/audio_stream.h"
#include "foundation/logging.h"

namespace {

struct PortNote {
    std::string name;  // the full name, client included
    std::vector<std::string> peers;
};

// The program's ports of each direction in the order of their numbers. PortAudio numbers the ports of
// each stream it opens on from those of the streams before it ("in_0", "in_1", then "in_2", "in_3"
// after a reopen); they are renamed back, but one that could not be still has its new number, so a
// reopened stream's ports are matched to the noted ones by their order, not by their names.
struct ClientPorts {
    std::vector<PortNote> inputs;
    std::vector<PortNote> outputs;
    bool empty() const { return inputs.empty() && outputs.empty(); }
    size_t size() const { return inputs.size() + outputs.size(); }
};

// What the ports were connected to when the stream last stopped.
struct ConnectionMemory {
    std::mutex mutex;
    bool noted = false;
    JackStreamDevices devices;
    ClientPorts ports;
};

// Never destroyed: a helper thread given up on may still be inside a call when the process exits.
ConnectionMemory& Memory() {
    static ConnectionMemory* const memory = new ConnectionMemory();
    return *memory;
}

// JACK names a client's notification socket after the client alone, not after its server: two
// processes opening clients of one name at the same moment, even on different servers, take each
// other's socket and one open fails. The process's number keeps the name ours alone. Never destroyed,
// like the memory above: a helper given up on may still be opening its client when the process exits.
const std::string& HelperClientName() {
    static const std::string* const name =
        new std::string("Quillvar-connections-" + std::to_string(::getpid()));
    return *name;
}

class HelperClient {
public:
    HelperClient() { client_ = jack_client_open(HelperClientName().c_str(), JackNoStartServer, &status_); }
    ~HelperClient() {
        if (client_ != nullptr) jack_client_close(client_);
    }
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;
    jack_client_t* get() const { return client_; }
    // JACK's reasons when the client could not be opened (a jack_status_t).
    unsigned status() const { return static_cast<unsigned>(status_); }

private:
    jack_status_t status_{};
    jack_client_t* client_ = nullptr;
};

std::vector<std::string> TakeNames(const char** names) {
    std::vector<std::string> out;
    for (size_t i = 0; names != nullptr && names[i] != nullptr; ++i) out.emplace_back(names[i]);
    if (names != nullptr) jack_free(names);
    return out;
}

// Where the number that ends a port's name begins ("out_12" gives 4); the name's size without one.
size_t NumberStart(const std::string& name) {
    size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
    return digits;
}

// The number that ends a port's name ("out_12" is 12); -1 without one.
long PortNumber(const std::string& name) {
    const size_t digits = NumberStart(name);
    if (digits == name.size() || name.size() - digits > 9) return -1;
    return std::stol(name.substr(digits));
}

// The ports of `client` with their connections.
ClientPorts ReadPorts(jack_client_t* helper, const std::string& client) {
    ClientPorts ports;
    const std::string prefix = client + ":";
    for (std::string& name : TakeNames(jack_get_ports(helper, nullptr, nullptr, 0))) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        jack_port_t* port = jack_port_by_name(helper, name.c_str());
        if (port == nullptr) continue;
        PortNote note;
        note.peers = TakeNames(jack_port_get_all_connections(helper, port));
        std::sort(note.peers.begin(), note.peers.end());
        note.name = std::move(name);
        ((jack_port_flags(port) & JackPortIsInput) != 0 ? ports.inputs : ports.outputs)
            .push_back(std::move(note));
    }
    for (std::vector<PortNote>* direction : {&ports.inputs, &ports.outputs}) {
        std::sort(direction->begin(), direction->end(), [](const PortNote& a, const PortNote& b) {
            const long na = PortNumber(a.name), nb = PortNumber(b.name);
            return na != nb ? na < nb : a.name < b.name;
        });
    }
    return ports;
}

struct RestoreCounts {
    int made = 0;
    int undone = 0;
    int failed = 0;
};

// Gives each port of `now` exactly the connections of the noted port in the same place.
void RestoreDirection(jack_client_t* helper, bool input, const std::vector<PortNote>& noted,
                      const std::vector<PortNote>& now, RestoreCounts& counts) {
    for (size_t k = 0; k < noted.size() && k < now.size(); ++k) {
        const std::string& own = now[k].name;
        // JACK names a connection by its source (an output) first.
        auto source = [&](const std::string& peer) { return input ? peer : own; };
        auto destination = [&](const std::string& peer) { return input ? own : peer; };
        const std::vector<std::string>& wanted = noted[k].peers;
        const std::vector<std::string>& current = now[k].peers;
        for (const std::string& peer : current) {
            if (std::binary_search(wanted.begin(), wanted.end(), peer)) continue;
            if (jack_disconnect(helper, source(peer).c_str(), destination(peer).c_str()) == 0) {
                ++counts.undone;
            } else {
                ++counts.failed;
            }
        }
        for (const std::string& peer : wanted) {
            if (std::binary_search(current.begin(), current.end(), peer)) continue;
            const int error = jack_connect(helper, source(peer).c_str(), destination(peer).c_str());
            if (error == 0 || error == EEXIST) {
                ++counts.made;
            } else {
                // The other side may have gone while the stream was stopped.
                ++counts.failed;
                QV_LOG(2) << "[AUDIO][JACK] could not connect " << source(peer) << " to " << destination(peer)
                          << " again" << std::endl;
            }
        }
    }
}

}  // namespace

void RememberJackPortConnections(const std::string& client, const JackStreamDevices& devices) {
    if (client.empty()) return;
    HelperClient helper;
    if (helper.get() == nullptr) {
        QV_LOG(2) << "[AUDIO][JACK] the connections of '" << client
                  << "' could not be read (no JACK client, status 0x" << std::hex << helper.status()
                  << std::dec << "); the last ones noted stand" << std::endl;
        return;
    }
    ClientPorts ports = ReadPorts(helper.get(), client);
    if (ports.empty()) return;
    ConnectionMemory& memory = Memory();
    std::lock_guard<std::mutex> lock(memory.mutex);
    memory.noted = true;
    memory.devices = devices;
    memory.ports = std::move(ports);
    QV_LOG(3) << "[AUDIO][JACK] noted the connections of " << memory.ports.size() << " ports of '" << client
              << "'" << std::endl;
}

void KeepJackPortNames(const std::string& client) {
    if (client.empty()) return;
    HelperClient helper;
    if (helper.get() == nullptr) {
        QV_LOG(1) << "[AUDIO][JACK] the ports of '" << client
                  << "' keep PortAudio's names (no JACK client, status 0x" << std::hex << helper.status()
                  << std::dec << ")" << std::endl;
        return;
    }
    const std::string prefix = client + ":";
    int renamed = 0;
    int failed = 0;
    const ClientPorts ports = ReadPorts(helper.get(), client);
    for (const std::vector<PortNote>* direction : {&ports.inputs, &ports.outputs}) {
        // In the order of their numbers each port's place is at most its number, and the ports before it
        // already took theirs: a wanted name is free unless a port PortAudio did not number holds it.
        for (size_t k = 0; k < direction->size(); ++k) {
            const std::string own = (*direction)[k].name.substr(prefix.size());
            const size_t number_start = NumberStart(own);
            if (number_start == own.size()) continue;
            const std::string wanted = own.substr(0, number_start) + std::to_string(k);
            if (wanted == own) continue;
            jack_port_t* port = jack_port_by_name(helper.get(), (*direction)[k].name.c_str());
            if (port == nullptr || jack_port_by_name(helper.get(), (prefix + wanted).c_str()) != nullptr ||
                jack_port_rename(helper.get(), port, wanted.c_str()) != 0) {
                ++failed;
                QV_LOG(1) << "[AUDIO][JACK] could not rename " << (*direction)[k].name << " to " << prefix
                          << wanted << std::endl;
                continue;
            }
            ++renamed;
        }
    }
    if (renamed + failed > 0) {
        QV_LOG(2) << "[AUDIO][JACK] port names of '" << client << "' kept: " << renamed << " renamed, "
                  << failed << " failed" << std::endl;
    }
}

void RestoreJackPortConnections(const std::string& client, const JackStreamDevices& devices) {
    if (client.empty()) return;
    ClientPorts noted;
    {
        ConnectionMemory& memory = Memory();
        std::lock_guard<std::mutex> lock(memory.mutex);
        if (!memory.noted) return;
        if (memory.devices.input == devices.input) noted.inputs = memory.ports.inputs;
        if (memory.devices.output == devices.output) noted.outputs = memory.ports.outputs;
    }
    if (noted.empty()) return;
    HelperClient helper;
    if (helper.get() == nullptr) {
        QV_LOG(1) << "[AUDIO][JACK] the connections of '" << client
                  << "' could not be put back (no JACK client, status 0x" << std::hex << helper.status()
                  << std::dec << ")" << std::endl;
        return;
    }
    const ClientPorts now = ReadPorts(helper.get(), client);
    RestoreCounts counts;
    RestoreDirection(helper.get(), true, noted.inputs, now.inputs, counts);
    RestoreDirection(helper.get(), false, noted.outputs, now.outputs, counts);
    QV_LOG(2) << "[AUDIO][JACK] connections of '" << client << "' put back: " << counts.made << " made, "
              << counts.undone << " undone, " << counts.failed << " failed" << std::endl;
}

bool JackServerAnswers(const std::string& client, std::chrono::milliseconds limit) {
    int known = 0;
    const bool answered = RunStreamCallWithin(
        [client] {
            HelperClient helper;
            if (helper.get() == nullptr) return 0;
            if (client.empty()) return 1;
            // A round trip to the server that changes nothing and tells no other client.
            char* uuid = jack_get_uuid_for_client_name(helper.get(), client.c_str());
            if (uuid == nullptr) return 0;
            jack_free(uuid);
            return 1;
        },
        limit, known);
    return answered && known == 1;
}
