// Engine start at start-up with guarded steps. Thread: the user-interface thread during start-up.
#include "core/engine_start.h"

#include <chrono>

#include "audio/audio_server.h"
#include "audio/block_renderer.h"
#include "audio/device_enumeration.h"
#include "audio/midi_server.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "song/song.h"

bool LogEngineStepFailure(const char* name, const char* what) {
    QV_LOG(1) << "[DIAG] EngineStepFailed step=" << name << " error=" << what << std::endl;
    return false;
}

namespace {

// Runs on the core thread inside a block: no locks, no allocation. The renderer has already reduced a
// pitch bend to its direction in data1 (1 up, 0 down, 2 centre); it is widened back to a bend value
// on that side of the dead band so the Song's input path, which reads bends as values, sees the same
// direction.
void DispatchRemoteMidiToSong(Song& song, uint8_t status, uint8_t data1, uint8_t data2, int32_t, int32_t,
                              int32_t port) {
    if ((status & 0xF0) == 0xE0) {
        data2 = data1 == 1 ? 0x7F : (data1 == 0 ? 0x00 : 0x40);
        data1 = data1 == 1 ? 0x7F : 0x00;
    }
    const uint64_t now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      std::chrono::steady_clock::now().time_since_epoch())
                                                      .count());
    song.record_midi_mapping_input(port, true, status, data1, data2, now_us);
}

// Runs on the core thread inside a block: no locks, no allocation.
void AfterMidiInputOfBlock(Song& song, uint64_t now_us) {
    song.process_midi_mapping_input(now_us);
    song.tick_midi_mapping_repeats(static_cast<int64_t>(now_us) * 1000);
}

}  // namespace

void InstallSongMidiInputHooks() {
    BlockMidiMappingHooks hooks;
    hooks.dispatch = &DispatchRemoteMidiToSong;
    hooks.after_input = &AfterMidiInputOfBlock;
    SetBlockMidiMappingHooks(hooks);
}

bool OpenConfiguredMidiPorts(MidiServer& midi, const SongSettings& prefs, const AudioMidiSettings& settings) {
    midi.ports().initialize();
    bool ok = true;
    if (!prefs.midiInputRouting.empty()) {
        ok = midi.rebuildInputPorts(prefs.midiInputRouting) && ok;
    } else if (!settings.midiInputDeviceName.empty()) {
        ok =
            midi.rebuildInputPorts({MidiRoutingEntry{settings.midiInputDeviceName, true, false, true}}) && ok;
    }
    if (!prefs.midiOutputRouting.empty()) {
        ok = midi.rebuildOutputPorts(prefs.midiOutputRouting) && ok;
    } else if (!settings.midiOutputDeviceName.empty()) {
        ok = midi.rebuildOutputPorts({MidiRoutingEntry{settings.midiOutputDeviceName, true, false, false}}) &&
             ok;
    }
    QV_LOG(3) << "[MIDI][APPLY] Active Track IN='" << midi.getMidiInDeviceName() << "' OUT='"
              << midi.getMidiOutDeviceName() << "'" << std::endl;
    return ok;
}

bool StartEngineWithSettings(AudioServer& server, MidiServer* midi, const AudioMidiSettings& settings,
                             std::string* failedStep) {
    // The record may come from anywhere; a value outside the engine's range takes the default.
    const double bounded_rate = BoundedAudioSampleRate(settings.sampleRate);
    const int32_t bounded_frames = BoundedAudioFramesPerBuffer(settings.framesPerBuffer);
    const double rate = bounded_rate > 0.0 ? bounded_rate : 44100.0;
    const int frames = bounded_frames > 0 ? bounded_frames : 256;
    auto fail = [&](const char* step) {
        if (failedStep != nullptr && failedStep->empty()) *failedStep = step;
        return false;
    };
    bool device = false;
    if (!settings.hostApiName.empty() && !settings.outputDeviceName.empty()) {
        device = RunGuardedEngineStep("select_devices", [&] {
            if (!server.ensurePortAudioInitialized() || !server.selectHostApiByName(settings.hostApiName)) return false;
            for (const PaHostApiRecord& host : ListPaHostApis()) {
                if (host.name != settings.hostApiName) continue;
                for (const PaDeviceRecord& d : listPaDevicesOfHostApi(host.index)) {
                    if (d.name == settings.outputDeviceName && d.maxOutputChannels > 0) server.selectOutputDevice(d.index);
                    if (d.name == settings.inputDeviceName && d.maxInputChannels > 0) server.selectInputDevice(d.index);
                }
            }
            return server.outputDevice() >= 0;
        });
        if (!device) fail("select_devices");
    }
    if (!device) server.selectSilentOutput();
    if (!RunGuardedEngineStep("reconfigure", [&] { return server.reconfigure(rate, frames); }))
        return fail("reconfigure");
    RunGuardedEngineStep("channel_maps", [&] {
        server.setChannelMaps(settings.enabledInputMonoPairs, settings.enabledInputStereoPairs,
                              settings.enabledOutputMonoPairs, settings.enabledOutputStereoPairs);
        return true;
    });
    if (midi != nullptr && !RunGuardedEngineStep("midi_ports", [&] {
            return OpenConfiguredMidiPorts(*midi, GetPreferencesSnapshot(), settings);
        })) {
        // A missing MIDI device must not keep the audio from starting.
        fail("midi_ports");
    }
    if (!RunGuardedEngineStep("start_audio", [&] { return server.start_audio() == 0; })) {
        if (device) {
            // The saved device would not start: run on the silent output instead.
            server.selectSilentOutput();
            if (RunGuardedEngineStep("reconfigure_silent", [&] { return server.reconfigure(rate, frames); }) &&
                RunGuardedEngineStep("start_silent", [&] { return server.start_audio() == 0; }))
                return true;
        }
        return fail("start_audio");
    }
    return true;
}
