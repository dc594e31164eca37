// The program's JACK ports as a test's own JACK client finds them on a private server. Test helper, run
// on the test's thread.
#pragma once

#include <jack/jack.h>

#include <string>
#include <vector>

namespace program_page {

// The program's audio ports of one direction as the test's JACK client `self` sees them: every such port
// of a client that is neither `self` nor the server's hardware stand-in ("system"), on a server of the
// test's own where only the program joins besides.
inline std::vector<std::string> ProgramJackPorts(jack_client_t* self, unsigned long flags) {
    std::vector<std::string> names;
    const std::string own = jack_get_client_name(self);
    const char** ports = jack_get_ports(self, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    for (size_t i = 0; ports != nullptr && ports[i] != nullptr; ++i) {
        const std::string name = ports[i];
        const std::string owner = name.substr(0, name.find(':'));
        if (owner != own && owner != "system") names.push_back(name);
    }
    if (ports != nullptr) jack_free(ports);
    return names;
}

}  // namespace program_page
