// Engine start at start-up with guarded steps. Thread: the user-interface thread during start-up.
#include "core/engine_start.h"

#include "audio/audio_server.h"
#include "audio/device_enumeration.h"
#include "foundation/logging.h"

bool LogEngineStepFailure(const char* name, const char* what) {
    QV_LOG(1) << "[DIAG] EngineStepFailed step=" << name << " error=" << what << std::endl;
    return false;
}

bool StartEngineWithSettings(AudioServer& server, const AudioMidiSettings& settings, std::string* failedStep) {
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
