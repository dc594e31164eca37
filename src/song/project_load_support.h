// What the project loader needs beside the Song: a scope that keeps every track silent while a
// project is read into the emptied session, and the lookup of a MIDI device by its exact name.
// UI thread (the loader and the track MIDI input request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class ISessionEngine;

// Opened as the loader's first step and closed as its last, on every way out. While open the audio
// server reports no selected device, so no track renders; the output ring is emptied and silenced
// when the scope opens and again when it closes. The flag read at the start is written back at the
// end, whatever it became meanwhile.
class ScopedProjectLoadAudioSuspend {
public:
    explicit ScopedProjectLoadAudioSuspend(ISessionEngine& engine);
    ~ScopedProjectLoadAudioSuspend();
    ScopedProjectLoadAudioSuspend(const ScopedProjectLoadAudioSuspend&) = delete;
    ScopedProjectLoadAudioSuspend& operator=(const ScopedProjectLoadAudioSuspend&) = delete;
    ScopedProjectLoadAudioSuspend(ScopedProjectLoadAudioSuspend&&) = delete;
    ScopedProjectLoadAudioSuspend& operator=(ScopedProjectLoadAudioSuspend&&) = delete;

private:
    ISessionEngine& engine_;
    bool saved_selected_ = false;
};

// The lowest device number whose name equals `name` byte for byte among the devices offering input
// (`input` true) or output among the engine's MIDI ports; none for an empty name, an unknown name or
// uninitialised MIDI ports.
std::optional<int32_t> FindPortMidiDeviceIndexByName(ISessionEngine& engine, const std::string& name,
                                                     bool input);
