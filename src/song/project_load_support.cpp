// The project loader's audio suspension scope and the MIDI device lookup by name. UI thread.
#include "song/project_load_support.h"

#include "foundation/midi_port_records.h"
#include "song/session_engine.h"

ScopedProjectLoadAudioSuspend::ScopedProjectLoadAudioSuspend() {
    saved_selected_ = false;
    ISessionAudioServer* server = SessionAudioServer();
    saved_selected_ = server->hasSelectedDevice();
    server->setHasSelectedDevice(false);
    server->resetRingBuffers();
}

ScopedProjectLoadAudioSuspend::~ScopedProjectLoadAudioSuspend() {
    ISessionAudioServer* server = SessionAudioServer();
    server->resetRingBuffers();
    server->setHasSelectedDevice(saved_selected_);
}

std::optional<int32_t> FindPortMidiDeviceIndexByName(const std::string& name, bool input) {
    if (!SessionEngine().EnsurePortMidiInitialized()) return std::nullopt;
    if (name.empty()) return std::nullopt;
    const std::shared_ptr<MidiPorts> ports = SessionEngine().ProcessMidiPorts();
    if (!ports) return std::nullopt;
    const int32_t count = ports->deviceCount();
    for (int32_t i = 0; i < count; ++i) {
        MidiDeviceInfo info;
        if (!ports->deviceInfo(i, info)) continue;
        if (input ? !info.input : !info.output) continue;
        if (info.name.empty()) continue;
        if (info.name == name) return i;
    }
    return std::nullopt;
}
