// The project loader's audio suspension scope and the MIDI device lookup by name. UI thread.
#include "song/project_load_support.h"

#include "foundation/midi_port_records.h"
#include "tracks/session_engine.h"

// Keeps audio quiet while a project loads and finds MIDI devices by name. The constructor saves
// the selected-device flag before clearing it, then resets the ring buffers; the destructor resets
// them again before writing the flag back, so old output is gone when rendering may resume. The
// engine is held by reference and must outlive the scope.
ScopedProjectLoadAudioSuspend::ScopedProjectLoadAudioSuspend(ISessionEngine& engine) : engine_(engine) {
    saved_selected_ = false;
    ISessionAudioServer* server = engine_.audio_server();
    saved_selected_ = server->hasSelectedDevice();
    server->setHasSelectedDevice(false);
    server->resetRingBuffers();
}

ScopedProjectLoadAudioSuspend::~ScopedProjectLoadAudioSuspend() {
    ISessionAudioServer* server = engine_.audio_server();
    server->resetRingBuffers();
    server->setHasSelectedDevice(saved_selected_);
}

std::optional<int32_t> FindPortMidiDeviceIndexByName(ISessionEngine& engine, const std::string& name,
                                                     bool input) {
    if (!engine.EnsurePortMidiInitialized()) return std::nullopt;
    if (name.empty()) return std::nullopt;
    const std::shared_ptr<MidiPorts> ports = engine.ProcessMidiPorts();
    if (!ports) return std::nullopt;
    const int32_t count = ports->deviceCount();
    for (int32_t i = 0; i < count; ++i) {
        MidiDeviceInfo info;
        // An unreadable device is skipped but still counts, so the returned index stays the port
        // layer's own number.
        if (!ports->deviceInfo(i, info)) continue;
        if (input ? !info.input : !info.output) continue;
        if (info.name.empty()) continue;
        if (info.name == name) return i;
    }
    return std::nullopt;
}
