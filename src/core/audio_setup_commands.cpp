// The audio/MIDI setup commands and the apply with rollback. Thread: the core thread, between command
// batches.
#include "core/audio_setup_commands.h"

#include <portmidi.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/audio_device_list.h"
#include "audio/audio_server.h"
#include "audio/device_directory.h"
#include "audio/device_enumeration.h"
#include "audio/midi_server.h"
#include "core/core_thread.h"
#include "core/engine_start.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_event_publishers.h"
#include "persistence/settings/audio_midi_settings_file.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// The info-message codes the page shows after an apply that did not take.
constexpr int32_t kInfoAudioConfigRolledBack = 3001;
// Sent when the rollback did not start either; the code above it means the earlier configuration
// is running again.
constexpr int32_t kInfoAudioConfigFailed = 3002;

// Without an event ring there is no page to tell, so the call does nothing. The result of the push
// is not looked at: a message that finds no room is dropped and does not hold up the core thread.
void PublishInfo(int32_t code, std::string text) {
    if (GetUiEventRing() == nullptr) return;
    UiEvent event;
    EmplaceInfoMessageEvent(event, -1, code, std::move(text));
    TryPushUiEvent(event);
}

// Compares the lists as sets, so order and repeats do not count as a change: {2, 0, 2} and {0, 2}
// both become {0, 2} and are equal.
bool ListsDiffer(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    return SortedUniqueChannels(a) != SortedUniqueChannels(b);
}

// The name that selects the built-in output that runs the engine without a device.
bool IsSilentOutputName(const std::string& name) { return name == kSilentOutputDeviceName; }

// Copies the selection that the device list event is built from. The MIDI indices come from the
// last successful apply while the names follow each selection, so the caller refreshes the state
// from the saved settings first; otherwise name and index could describe different ports.
DeviceSelectionMemory MemoryOf(const AudioSetupState& state) {
    DeviceSelectionMemory memory;
    memory.requestedHostApiName = state.requestedHostApiName;
    memory.lastSelectedInput = state.lastSelectedInput;
    memory.lastSelectedOutput = state.lastSelectedOutput;
    memory.lastSelectedMidiIn = state.lastSelectedMidiIn;
    memory.lastSelectedMidiOut = state.lastSelectedMidiOut;
    memory.lastSelectedMidiInIndex = state.appliedMidiInIndex;
    memory.lastSelectedMidiOutIndex = state.appliedMidiOutIndex;
    return memory;
}

// Reads the values back from the server and not from the request, so that after a failure or a
// rollback the page also shows what the server really holds.
void PublishServerStatus(AudioServer& server) {
    if (GetUiEventRing() == nullptr) return;
    PublishAudioIoConfigEvent(CaptureAudioSettings(&server));
    AudioStatusChanged status;
    status.sampleRate = static_cast<int64_t>(server.getSampleRate());
    status.framesPerBuffer = server.getFramesPerBuffer();
    status.hostApiName = server.getSelectedHostApiName();
    status.inputDeviceName = server.getSelectedInputName();
    status.outputDeviceName = server.getSelectedOutputName();
    PublishAudioStatusEvent(status);
}

// A stream that is already open is not started again; it is just asked whether it runs. A zero
// from start_audio is not enough for success: the stream must also report itself active, and a
// false here sends the apply into its rollback.
bool EnsureStreamRunning(AudioServer& server) {
    if (!server.isStreamOpen()) {
        const int rc = server.start_audio();
        if (rc != 0) {
            QV_LOG(1) << "[DIAG] AudioConfigStreamStartFailed rc=" << rc << std::endl;
            return false;
        }
    }
    return server.isStreamActive();
}

// The order matters: the stream is started once the configuration has been accepted, and a refused
// one stops at the && without opening anything. Both callers close the old stream first.
bool ApplyAndStart(AudioSetupContext& ctx, const AudioMidiSettings& settings) {
    return RunGuardedEngineStep("audio_config_apply", [&] {
        return ApplyAudioMidiSettingsCore(ctx, settings) && EnsureStreamRunning(ctx.server);
    });
}

// Builds what goes to the settings file from two sources. Devices and MIDI ports come from the
// servers, so a fallback device is saved under its real name; rate, block size and channel lists
// come from the staged settings. The caller must therefore bring the staged values up to date
// first. A staged rate of 0 gives way to the server's.
AudioMidiSettings BuildPersisted(AudioSetupContext& ctx, const std::string& host_name) {
    AudioServer& server = ctx.server;
    const AudioMidiSettings& staged = ctx.state.audioMidiSettings;
    AudioMidiSettings out;
    out.hostApiName = !host_name.empty() ? host_name : server.getSelectedHostApiName();
    out.inputDeviceName = server.getSelectedInputName();
    out.outputDeviceName = server.getSelectedOutputName();
    out.inputDeviceIndex = server.inputDevice();
    out.outputDeviceIndex = server.outputDevice();
    out.sampleRate = staged.sampleRate > 0.0 ? staged.sampleRate : server.getSampleRate();
    out.framesPerBuffer = staged.framesPerBuffer >= 1 ? staged.framesPerBuffer : server.getFramesPerBuffer();
    out.enabledInputMonoPairs = staged.enabledInputMonoPairs;
    out.enabledInputStereoPairs = staged.enabledInputStereoPairs;
    out.enabledOutputMonoPairs = staged.enabledOutputMonoPairs;
    out.enabledOutputStereoPairs = staged.enabledOutputStereoPairs;
    if (ctx.midi != nullptr) {
        // Folds negative indices into the single value for no device: -2 becomes -1, while 0 and
        // above pass unchanged.
        out.midiInputDeviceIndex = std::max(ctx.midi->getMidiInDevice(), -1);
        out.midiOutputDeviceIndex = std::max(ctx.midi->getMidiOutDevice(), -1);
        out.midiInputDeviceName = ctx.midi->getMidiInDeviceName();
        out.midiOutputDeviceName = ctx.midi->getMidiOutDeviceName();
    }
    return out;
}

}  // namespace

// Takes a snapshot of the configuration for the page. The block length in milliseconds is frames *
// 1000 / rate: 480 frames at 48000 Hz give 10 ms. A server with no rate yet gives 0 and avoids the
// division; a null config yields the struct's own initial values.
AudioIoConfig CaptureAudioSettings(const IAudioConfig* config) {
    AudioIoConfig io;
    if (config == nullptr) {
        io.bufferMs = io.framesPerBuffer * 1000.0 / io.sampleRate;
        return io;
    }
    io.sampleRate = config->getSampleRate();
    io.framesPerBuffer = config->getFramesPerBuffer();
    io.bufferMs = io.sampleRate > 0.0 ? io.framesPerBuffer * 1000.0 / io.sampleRate : 0.0;
    io.inputChannels = config->getNumInputChannels();
    io.outputChannels = config->getNumOutputChannels();
    io.configValue = config->hasSelectedDevice() ? 1 : 0;
    return io;
}

// Works on its own copy, so the caller's list keeps its order. The sort has to come first because
// std::unique drops only neighbouring repeats: {3, 1, 3} becomes {1, 3, 3}, then {1, 3}.
std::vector<int32_t> SortedUniqueChannels(std::vector<int32_t> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// Returns a copy whose device indices are looked up afresh from the names, since an index from an
// earlier run or another host may point to a different device. The rollback calls it again for its
// own target, because the failed attempt may have changed the server's selected host.
AudioMidiSettings SanitizeAudioMidiSettings(AudioSetupContext& ctx, const AudioMidiSettings& settings) {
    AudioMidiSettings result = settings;
    const std::string current = ctx.server.getSelectedHostApiName();
    const std::string requested = settings.hostApiName.empty() ? current : settings.hostApiName;
    // The lookups below search the host selected now. For a different one the audio indices are
    // cleared and the function returns early, leaving the MIDI fields as they came; the apply
    // finds the audio devices by name under the requested host.
    if (requested != current) {
        result.inputDeviceIndex = -1;
        result.outputDeviceIndex = -1;
        return result;
    }
    // Keeps the search within one host, as the same device can be listed under several hosts with
    // different indices.
    const int32_t host = ctx.server.hostApiIndex();
    result.inputDeviceIndex = ctx.server.isPortAudioInitialized() && !settings.inputDeviceName.empty()
                                  ? findPaDeviceIndexByName(settings.inputDeviceName, host)
                                  : -1;
    result.outputDeviceIndex = ctx.server.isPortAudioInitialized() && !settings.outputDeviceName.empty()
                                   ? findPaDeviceIndexByName(settings.outputDeviceName, host)
                                   : -1;
    // An empty name leaves the index as it was. The Windows MIDI Mapper is turned into no device,
    // with both name and index cleared so that they agree; other names get the index found for
    // that direction.
    auto midi = [](std::string& name, int32_t& index, bool input) {
        if (name.empty()) return;
        if (name == "Microsoft MIDI Mapper") {
            name.clear();
            index = -1;
            return;
        }
        index = getPmIndexByName(name, input);
    };
    midi(result.midiInputDeviceName, result.midiInputDeviceIndex, true);
    midi(result.midiOutputDeviceName, result.midiOutputDeviceIndex, false);
    return result;
}

// Configures the server without starting the stream. One of three routes (ASIO, the silent output,
// a PortAudio device) selects the devices and reconfigures; the channel maps, MIDI ports, tracks
// and status then follow for whichever route succeeded. A false return can leave the server with a
// new device selection, so the caller has to apply the old configuration again rather than just
// restart.
bool ApplyAudioMidiSettingsCore(AudioSetupContext& ctx, const AudioMidiSettings& settings) {
    AudioServer& server = ctx.server;
    AudioSetupState& state = ctx.state;
    const AudioMidiSettings dto = SanitizeAudioMidiSettings(ctx, settings);
    QV_LOG(3) << "[CFG][APPLY][cfg] " << DescribeAudioMidiSettings(settings) << std::endl;
    QV_LOG(3) << "[CFG][APPLY][dto] " << DescribeAudioMidiSettings(dto) << std::endl;
    // Recorded before anything is checked, so the name stays even when this apply fails; a
    // rollback that names a host then writes its own over it.
    if (!dto.hostApiName.empty()) state.requestedHostApiName = dto.hostApiName;

    // A value outside the engine's range is not a request: the running value stays.
    const double asked_rate = BoundedAudioSampleRate(dto.sampleRate);
    const int32_t asked_frames = BoundedAudioFramesPerBuffer(dto.framesPerBuffer);
    // The order is the requested rate, then the running one, then 44100. With no usable request
    // and a server at 48000, the result is 48000. It is not const because the WASAPI case below
    // may replace it.
    double rate =
        asked_rate > 0.0 ? asked_rate : (server.getSampleRate() > 0.0 ? server.getSampleRate() : 44100.0);
    // The same order for the block size, ending at 64 frames when neither the request nor the
    // server has a usable value.
    const int32_t frames = asked_frames >= 1
                               ? asked_frames
                               : (server.getFramesPerBuffer() >= 1 ? server.getFramesPerBuffer() : 64);
    const std::string host = dto.hostApiName;

    if (host == "ASIO") {
        if (!server.requireAsioHost()) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=asio_host_unavailable" << std::endl;
            if (GetUiEventRing() != nullptr) PublishAudioStatusEvent(AudioStatusChanged{});
            return false;
        }
        // A single ASIO device is selected here for the whole stream. The output name is preferred
        // and the input name is the second choice; if neither is recognised as ASIO, the apply is
        // refused instead of picking a driver nobody asked for.
        std::string device;
        if (ContainsAsioName(dto.outputDeviceName)) {
            device = dto.outputDeviceName;
        } else if (ContainsAsioName(dto.inputDeviceName)) {
            device = dto.inputDeviceName;
        }
        if (device.empty()) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=asio_device_missing" << std::endl;
            return false;
        }
        if (!server.selectAsioDeviceByName(device)) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=asio_select_failed device=\"" << device << "\""
                      << std::endl;
            return false;
        }
        if (!server.reconfigure(rate, frames)) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=asio_reconfigure_failed sampleRate=" << rate
                      << " framesPerBuffer=" << frames << std::endl;
            return false;
        }
    } else if (IsSilentOutputName(dto.outputDeviceName) ||
               (dto.outputDeviceName.empty() && server.isSilentOutputSelected())) {
        // The built-in output is paced by the clock and takes any rate and block size.
        if (!server.isSilentOutputSelected()) server.selectSilentOutput();
        if (!server.reconfigure(rate, frames)) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=portaudio_reconfigure_failed sampleRate=" << rate
                      << " framesPerBuffer=" << frames << std::endl;
            return false;
        }
        QV_LOG(3) << "[CFG][PA] OK host='' devOut='" << kSilentOutputDeviceName << "' SR=" << rate
                  << " FPB=" << frames << std::endl;
    } else {
        // Only a device needs PortAudio: the silent output runs without it.
        if (!server.ensurePortAudioInitialized()) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=output_device_missing host=\"" << host << "\""
                      << std::endl;
            return false;
        }
        const int32_t type = hostApiTypeFromName(host);
        // The search starts from the devices in use, so a name that is not found, such as that of
        // an unplugged interface, keeps the previous device and does not fail the apply.
        int32_t input = server.inputDevice();
        int32_t output = server.outputDevice();
        if (!dto.inputDeviceName.empty()) {
            const int32_t found = findPaDeviceIndexByNameForHost(dto.inputDeviceName, type);
            if (found >= 0) {
                input = found;
            } else {
                QV_LOG(2) << "[DIAG] AudioConfigFallback field=input requested=\"" << dto.inputDeviceName
                          << "\" action=keep_previous" << std::endl;
            }
        }
        int32_t found_output = -1;
        if (!dto.outputDeviceName.empty()) {
            found_output = findPaDeviceIndexByNameForHost(dto.outputDeviceName, type);
            if (found_output >= 0) {
                output = found_output;
            } else {
                QV_LOG(2) << "[DIAG] AudioConfigFallback field=output requested=\"" << dto.outputDeviceName
                          << "\" action=keep_previous" << std::endl;
            }
        }
        // An output is required, an input is not. If the requested name is unknown but the
        // previous output was 3, found_output is -1 and output is 3, and the apply goes on; it
        // fails when there is no previous output either.
        if (found_output < 0 && output < 0) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=output_device_missing host=\"" << host << "\""
                      << std::endl;
            return false;
        }
        server.selectInputDevice(input);
        server.selectOutputDevice(output);
        // WASAPI's shared mode runs at the rate set for the device, so without a requested rate
        // the device's default is used before the running rate. The output decides: 48000 on the
        // output and 44100 on the input give 48000. If neither reports a rate, the earlier choice
        // stands.
        if ((host == "WASAPI" || host == "Windows WASAPI") && !(dto.sampleRate > 0.0)) {
            PaDeviceRecord out_info;
            PaDeviceRecord in_info;
            const double out_rate = GetPaDevice(output, out_info) ? out_info.defaultSampleRate : 0.0;
            const double in_rate = GetPaDevice(input, in_info) ? in_info.defaultSampleRate : 0.0;
            if (out_rate > 0.0) {
                rate = out_rate;
            } else if (in_rate > 0.0) {
                rate = in_rate;
            }
            QV_LOG(3) << "[CFG][PA] (WASAPI) SR elegida = " << rate << " (outSR=" << out_rate
                      << ", inSR=" << in_rate << ")" << std::endl;
        }
        std::string error_text;
        // Must follow the two selections, because the check takes just the rate and relies on the
        // devices the server already holds. It comes before reconfigure so that an unsupported
        // format is reported with its own error code and text.
        if (server.checkFormatSupported(rate, error_text) != 0) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=format_not_supported detail=\"" << error_text
                      << "\" sampleRate=" << rate << " inputChannels=" << server.getNumInputChannels()
                      << " outputChannels=" << server.getNumOutputChannels() << std::endl;
            return false;
        }
        if (!server.reconfigure(rate, frames)) {
            QV_LOG(1) << "[DIAG] AudioConfigApplyError code=portaudio_reconfigure_failed sampleRate=" << rate
                      << " framesPerBuffer=" << frames << std::endl;
            return false;
        }
        // Read back from the server so that the log names the devices in use, which differ from
        // the request when a previous one was kept.
        const std::string in_name = server.getSelectedInputName();
        const std::string out_name = server.getSelectedOutputName();
        QV_LOG(3) << "[CFG][PA] OK host='" << host << "' devOut='" << out_name << "' SR=" << rate
                  << " FPB=" << frames << " INch=" << server.getNumInputChannels()
                  << " OUTch=" << server.getNumOutputChannels() << std::endl;
        QV_LOG(3) << "[CFG][PA] OK host='" << host << "' devIn='" << in_name << "' SR=" << rate
                  << " FPB=" << frames << " INch=" << server.getNumInputChannels()
                  << " OUTch=" << server.getNumOutputChannels() << std::endl;
        QV_LOG(1) << "[DIAG] SampleRate=" << rate << " Buffer=" << frames
                  << " Device=" << (in_name.empty() ? "(null)" : in_name) << " Host=" << host << std::endl;
    }

    // Common to the three routes and reached after a successful reconfigure; a refused
    // configuration leaves the channel maps as they were.
    server.setChannelMaps(dto.enabledInputMonoPairs, dto.enabledInputStereoPairs, dto.enabledOutputMonoPairs,
                          dto.enabledOutputStereoPairs);

    // The names are taken from the MIDI server after opening, not from the request, so the state
    // remembers what the server reports. Without a MIDI server both names stay as they were.
    if (ctx.midi != nullptr) {
        OpenConfiguredMidiPorts(*ctx.midi, GetPreferencesSnapshot(), dto);
        state.lastSelectedMidiIn = ctx.midi->getMidiInDeviceName();
        state.lastSelectedMidiOut = ctx.midi->getMidiOutDeviceName();
    }

    // The tracks are told after the rate, block size, channel maps and MIDI ports are in place, so
    // they see the finished configuration. The song's mutex keeps the track list steady during the
    // walk, and empty slots are skipped.
    if (ctx.song != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(ctx.song->song_mutex);
        for (Track* track : ctx.song->tracks) {
            if (track != nullptr) track->onAudioReady();
        }
    }
    PublishServerStatus(server);
    return true;
}

// Notes what runs now, closes the stream, tries the new configuration and, if that fails, applies
// the noted one. Only when one of the two runs are the settings saved and the device list sent.
// The previous argument is the staged settings from before the request was merged in; a caller
// that has already changed the state must pass it, or the channel lists would be compared with
// themselves.
AudioConfigApplyOutcome ApplyAudioConfigWithRollback(AudioSetupContext& ctx, const AudioMidiSettings& pending,
                                                     const AudioMidiSettings* previous) {
    AudioServer& server = ctx.server;
    AudioSetupState& state = ctx.state;
    QV_LOG(3) << "[CFG][SRC] " << DescribeAudioMidiSettings(pending) << std::endl;

    // The server's own name comes first; the remembered selection fills in when the server has
    // none. These values serve both the comparison below and the rollback.
    std::string host = server.getSelectedHostApiName();
    if (host.empty()) host = state.requestedHostApiName;
    std::string input = server.getSelectedInputName();
    if (input.empty()) input = state.lastSelectedInput;
    std::string output = server.getSelectedOutputName();
    if (output.empty()) output = state.lastSelectedOutput;
    const double rate = server.getSampleRate() > 0.0 ? server.getSampleRate() : 0.0;
    const int32_t frames = std::max(server.getFramesPerBuffer(), 0);
    const AudioMidiSettings& base = previous != nullptr ? *previous : state.audioMidiSettings;

    // An empty name or a number that is not positive means not requested and does not count as a
    // change. A request for 48000 against a running 44100 does; a request of 0 does not. A known
    // request against an unknown running value counts as a change.
    const bool changed =
        (!pending.hostApiName.empty() && pending.hostApiName != host) ||
        (!pending.inputDeviceName.empty() && pending.inputDeviceName != input) ||
        (!pending.outputDeviceName.empty() && pending.outputDeviceName != output) ||
        (pending.sampleRate > 0.0 && (rate == 0.0 || std::fabs(pending.sampleRate - rate) > 1e-9)) ||
        (pending.framesPerBuffer > 0 && (frames < 1 || pending.framesPerBuffer != frames)) ||
        ListsDiffer(pending.enabledInputMonoPairs, base.enabledInputMonoPairs) ||
        ListsDiffer(pending.enabledInputStereoPairs, base.enabledInputStereoPairs) ||
        ListsDiffer(pending.enabledOutputMonoPairs, base.enabledOutputMonoPairs) ||
        ListsDiffer(pending.enabledOutputStereoPairs, base.enabledOutputStereoPairs);
    // With a closed stream the apply goes on even when nothing differs, so applying the same
    // settings again can bring a stopped engine back.
    if (server.isStreamOpen() && !changed) {
        QV_LOG(3) << "[CFG][APPLY] No changes (UI src). Skipping apply." << std::endl;
        return AudioConfigApplyOutcome::kUnchanged;
    }

    const AudioMidiSettings dto = SanitizeAudioMidiSettings(ctx, pending);
    QV_LOG(3) << "[CFG][DEBUG] UI src host/in/out/SR/FPB = '" << pending.hostApiName << "' / '"
              << pending.inputDeviceName << "' / '" << pending.outputDeviceName << "' / "
              << pending.sampleRate << " / " << pending.framesPerBuffer << std::endl;
    QV_LOG(3) << "[CFG][DEBUG] DTO after sanitize host/in/out/SR/FPB = '" << dto.hostApiName << "' / '"
              << dto.inputDeviceName << "' / '" << dto.outputDeviceName << "' / " << dto.sampleRate << " / "
              << dto.framesPerBuffer << std::endl;

    // Filled before the stream is closed and the server reconfigured, while the server still holds
    // the running values. It carries names and no indices; those are looked up when the rollback
    // is needed.
    AudioMidiSettings rollback;
    rollback.hostApiName = host;
    rollback.inputDeviceName = input;
    rollback.outputDeviceName = output;
    rollback.sampleRate = rate;
    rollback.framesPerBuffer = frames;
    rollback.enabledInputMonoPairs = base.enabledInputMonoPairs;
    rollback.enabledInputStereoPairs = base.enabledInputStereoPairs;
    rollback.enabledOutputMonoPairs = base.enabledOutputMonoPairs;
    rollback.enabledOutputStereoPairs = base.enabledOutputStereoPairs;
    const AudioMidiSettings previous_copy = previous != nullptr ? *previous : AudioMidiSettings{};

    // The old stream is closed before the new configuration is tried. The state's streamStarted
    // flag stays false from here until the end of a successful apply or rollback.
    server.stopAndCloseStreamIfAny();
    server.markStreamNotStarted();
    state.streamStarted = false;

    AudioMidiSettings applied = dto;
    bool ok = ApplyAndStart(ctx, dto);
    bool rolled_back = false;
    if (!ok) {
        QV_LOG(1) << "[DIAG] AudioConfigApplyFailed action=try_rollback" << std::endl;
        // Needed a second time: the failed attempt may have opened a stream that did not become
        // active, and EnsureStreamRunning would find it open and not start the restored
        // configuration.
        server.stopAndCloseStreamIfAny();
        const AudioMidiSettings target = SanitizeAudioMidiSettings(ctx, rollback);
        if (ApplyAndStart(ctx, target)) {
            applied = target;
            // Takes back what the request had staged, so that a later apply starts from the
            // earlier settings and not from the refused ones.
            if (previous != nullptr) state.audioMidiSettings = previous_copy;
            QV_LOG(1) << "[DIAG] AudioConfigRollbackResult result=success" << std::endl;
            ok = true;
            rolled_back = true;
        } else {
            if (previous != nullptr) state.audioMidiSettings = previous_copy;
            server.markStreamNotStarted();
            state.streamStarted = false;
            QV_LOG(1) << "[DIAG] AudioConfigRollbackResult result=failed engineReady=0" << std::endl;
        }
    }
    {
        char text[256] = {};
        // The buffer starts zeroed and its last byte is held back, so the text is terminated
        // whatever its length. The message is logged and has no effect on the outcome.
        Pm_GetHostErrorText(text, sizeof text - 1);
        if (text[0] != '\0') QV_LOG(1) << "[DIAG] MidiHostError detail=\"" << text << "\"" << std::endl;
    }

    // Leaves before anything is saved, so the settings file keeps its last contents.
    if (!ok) {
        QV_LOG(1) << "[DIAG] AudioConfigPersistSkipped reason=apply_failed" << std::endl;
        PublishInfo(kInfoAudioConfigFailed,
                    "The audio configuration could not be applied and the previous one did not start again.");
        PublishServerStatus(server);
        return AudioConfigApplyOutcome::kFailed;
    }

    // Of this copy just the host name goes on to BuildPersisted; the rest is for the log line. The
    // applied host name stands in when the server reports none.
    AudioMidiSettings persisted = applied;
    const std::string selected_host = server.getSelectedHostApiName();
    if (!selected_host.empty()) persisted.hostApiName = selected_host;
    persisted.inputDeviceName = server.getSelectedInputName();
    persisted.outputDeviceName = server.getSelectedOutputName();
    QV_LOG(3) << "[CFG][APPLIED] " << DescribeAudioMidiSettings(persisted) << std::endl;
    QV_LOG(3) << "SAVE from INSIDE LOOP()" << std::endl;
    // A rolled-back apply keeps the staged lists of the configuration that runs again.
    if (rolled_back) {
        state.audioMidiSettings.enabledInputMonoPairs = rollback.enabledInputMonoPairs;
        state.audioMidiSettings.enabledInputStereoPairs = rollback.enabledInputStereoPairs;
        state.audioMidiSettings.enabledOutputMonoPairs = rollback.enabledOutputMonoPairs;
        state.audioMidiSettings.enabledOutputStereoPairs = rollback.enabledOutputStereoPairs;
        state.audioMidiSettings.sampleRate = rollback.sampleRate;
        state.audioMidiSettings.framesPerBuffer = rollback.framesPerBuffer;
    } else {
        // The server may run at other values than those requested, for example a WASAPI device's
        // own rate. BuildPersisted prefers the staged values, so they have to be replaced before
        // it is called.
        state.audioMidiSettings.sampleRate = server.getSampleRate();
        state.audioMidiSettings.framesPerBuffer = server.getFramesPerBuffer();
    }
    const AudioMidiSettings to_save = BuildPersisted(ctx, persisted.hostApiName);
    if (ctx.song != nullptr) {
        // The directory would start PortAudio, which the silent output does without.
        PortAudioDeviceDirectory devices(&server, ctx.midi);
        SaveSettingsAudioMidi(to_save, server.isPortAudioInitialized() ? &devices : nullptr);
    }
    // The saved settings become the new staged ones, and the next request is merged into them and
    // compared with them. This happens with or without a song; the song decides whether the file
    // is written.
    state.audioMidiSettings = to_save;
    state.streamStarted = true;
    state.lastSelectedInput = to_save.inputDeviceName;
    state.lastSelectedOutput = to_save.outputDeviceName;
    state.lastSelectedMidiIn = to_save.midiInputDeviceName;
    state.lastSelectedMidiOut = to_save.midiOutputDeviceName;
    state.appliedMidiInIndex = to_save.midiInputDeviceIndex;
    state.appliedMidiOutIndex = to_save.midiOutputDeviceIndex;

    QV_LOG(3) << "[EMIT] audioDeviceListFromPA @ ApplyAudioConfigWithRollback:" << __LINE__ << std::endl;
    // Has to come after the state updates above, because MemoryOf reads the selected names and
    // MIDI indices from there.
    EmitAudioDeviceListFromPA(server, ctx.midi, MemoryOf(state));
    if (rolled_back) {
        PublishInfo(kInfoAudioConfigRolledBack,
                    "The audio configuration could not be applied; the previous configuration was restored.");
    }
    PublishServerStatus(server);
    return rolled_back ? AudioConfigApplyOutcome::kRolledBack : AudioConfigApplyOutcome::kApplied;
}

namespace {

// Handles six command kinds. Kinds 25 to 29 each record one name for later, and kind 30 merges the
// channel lists, rate and block size into the staged settings and applies the whole. Selections
// therefore do not interrupt the sound until the apply arrives. Without an audio server the
// command is dropped.
void AudioSetupBranch(CoreThread& core, UiCommand& cmd) {
    AudioServer* server = core.audioServer();
    if (server == nullptr) return;
    AudioSetupState& state = core.audioSetup_();
    AudioSetupContext ctx{*server, core.midiServer(), core.song(), state};
    const int kind = cmd.kind();
    if (kind >= 25 && kind <= 29) {
        // The index of get_if is a template argument and must be known at compile time, so the
        // kind is spelled out case by case; the chain yields one common payload pointer.
        const ui_cmd::AudioSetupNamePayload* payload = kind == 25   ? cmd.get_if<25>()
                                                       : kind == 26 ? cmd.get_if<26>()
                                                       : kind == 27 ? cmd.get_if<27>()
                                                       : kind == 28 ? cmd.get_if<28>()
                                                                    : cmd.get_if<29>();
        if (payload == nullptr) return;
        const std::string& name = payload->name;
        switch (kind) {
            case 25:
                QV_LOG(3) << "[EMIT] audioDeviceListFromPA @ CoreThread::loop:" << __LINE__ << std::endl;
                // Unlike the other names, the host is also selected on the server at once, without
                // waiting for the apply.
                server->selectHostApiByName(name);
                state.requestedHostApiName = name;
                state.audioMidiSettings.hostApiName = name;
                QV_LOG(3) << "[UI] SelectHostApi: '" << name << "'" << std::endl;
                break;
            case 26:
                // The label for no device is stored as an empty name, which the apply reads as no
                // request for that direction.
                state.lastSelectedInput = NoDeviceLabel(name) ? std::string() : name;
                state.audioMidiSettings.inputDeviceName = state.lastSelectedInput;
                break;
            case 27:
                state.lastSelectedOutput = NoDeviceLabel(name) ? std::string() : name;
                state.audioMidiSettings.outputDeviceName = state.lastSelectedOutput;
                break;
            case 28:
                state.audioMidiSettings.midiInputDeviceName = name;
                state.lastSelectedMidiIn = name;
                QV_LOG(3) << " Core --- lastSelectedMidiIn_: " << name << std::endl;
                break;
            default:
                state.audioMidiSettings.midiOutputDeviceName = name;
                state.lastSelectedMidiOut = name;
                QV_LOG(3) << " Core --- lastSelectedMidiOut_: " << name << std::endl;
                break;
        }
        return;
    }
    const auto* apply = cmd.get_if<30>();
    if (apply == nullptr) return;
    // Must be copied before the merge below. With {0} staged and {0, 1} requested, the apply
    // compares {0, 1} with {0} and sees a change; a copy taken later would hide it and leave the
    // rollback without the old lists.
    const AudioMidiSettings previous = state.audioMidiSettings;
    AudioMidiSettings& staged = state.audioMidiSettings;
    const ui_cmd::AudioMidiStateChange& pairs = apply->pairs;
    // The flag tells a list that was sent from one that was left out: a sent empty list switches
    // off its channels, while an absent one keeps what is staged.
    if (pairs.inputMono) staged.enabledInputMonoPairs = pairs.enabledInputMonoPairs;
    if (pairs.inputStereo) staged.enabledInputStereoPairs = pairs.enabledInputStereoPairs;
    if (pairs.outputMono) staged.enabledOutputMonoPairs = pairs.enabledOutputMonoPairs;
    if (pairs.outputStereo) staged.enabledOutputStereoPairs = pairs.enabledOutputStereoPairs;
    if (apply->sampleRate > 0.0) staged.sampleRate = apply->sampleRate;
    if (apply->framesPerBuffer > 0) staged.framesPerBuffer = apply->framesPerBuffer;
    // A separate copy, because the apply takes its argument by reference and rewrites the staged
    // settings in the state as it runs.
    const AudioMidiSettings pending = staged;
    // The outcome is not used here; the page learns of it through the events the apply publishes.
    ApplyAudioConfigWithRollback(ctx, pending, &previous);
}

}  // namespace

// One function serves the six slots and reads the kind from the command itself, so a new kind
// needs both a wider range here and its own case in the branch. Other slots are left untouched.
void InstallAudioSetupCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind = 25; kind <= 30; ++kind) table[kind].store(&AudioSetupBranch);
}
