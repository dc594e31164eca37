// The audio server's device selection: PortAudio start-up, the host API, the input and output devices,
// ASIO devices, the silent output and the selected names. Core thread and start-up, under the
// server's mutex.
#include <pa_jack.h>
#include <portaudio.h>

#include "audio/audio_server.h"
#include "audio/audio_stream.h"
#include "audio/device_enumeration.h"
#include "foundation/logging.h"

namespace {

// The name the program's client asks for on a JACK server (the server may add a suffix when another
// client holds it).
constexpr const char* kJackClientName = "Quillvar";

// Gathers the stored stream parameters into PortAudio's own struct, with 32-bit float samples and
// no host-specific extras. A direction that is not in use is converted too, so the caller decides
// whether PortAudio gets a pointer to the result or null.
PaStreamParameters ToPaParameters(const AudioStreamParams& params) {
    PaStreamParameters p{};
    p.device = params.device;
    p.channelCount = params.channelCount;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = params.suggestedLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

}  // namespace

// Starts PortAudio on first need; later calls return true at once. The mutex is recursive because
// methods such as selectHostApiByName call this while they already hold it.
bool AudioServer::ensurePortAudioInitialized() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (portAudioInitialized_) return true;
    // PortAudio's JACK host joins the server under this name when it initialises, so a patchbay shows
    // the program's ports as "Quillvar:in_0" and so on rather than under PortAudio's own name. The text
    // is kept, not copied, by PortAudio: a literal outlives it.
    PaJack_SetClientName(kJackClientName);
    const PaError error = Pa_Initialize();
    // A failed start leaves the flag false, so the next caller tries again instead of working with
    // a library that never came up.
    if (error != paNoError) {
        QV_LOG(3) << "[CFG][ERR] Pa_Initialize failed: " << error << std::endl;
        return false;
    }
    portAudioInitialized_ = true;
    QV_LOG(2) << "[CFG] PortAudio initialized" << std::endl;
    return true;
}

// Stops the stream first, whether or not PortAudio is up, and then ends PortAudio unless one of
// three conditions makes that risky. Each early return leaves portAudioInitialized_ true, since
// the library is in fact still running. The JACK server is asked only when JACK is the selected
// host and the device has faltered, so other exits don't spend time on the question.
void AudioServer::terminatePortAudio() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopStreamAndMarkNotReady();
    if (!portAudioInitialized_) return;
    // Pa_Terminate closes every stream still open, and would block in the one that never stopped.
    if (AbandonedAudioStreamCount() > 0) {
        QV_LOG(1) << "[AUDIO][WARN] PortAudio left open at exit: it holds a stream that did not stop"
                  << std::endl;
        return;
    }
    if (JackStreamOpenFailed()) {
        QV_LOG(1) << "[AUDIO][WARN] PortAudio left open at exit: its JACK client failed to open a stream"
                  << std::endl;
        return;
    }
    // Terminating deactivates and closes PortAudio's JACK client, which asserts when the server does
    // not answer.
    if (hostApiSelected_ && hostApiType_ == kHostTypeJack && deviceFaltered_.load() &&
        !PortAudioJackAnswers(streamCallLimit_)) {
        QV_LOG(1) << "[AUDIO][WARN] PortAudio left open at exit: its JACK server does not answer"
                  << std::endl;
        return;
    }
    Pa_Terminate();
    portAudioInitialized_ = false;
}

bool AudioServer::isAsioHostSelected() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return hostApiSelected_ && hostApiType_ == kHostTypeAsio;
}

// Selects the first host API whose name matches exactly. Without a match nothing changes and the
// earlier selection stands.
bool AudioServer::selectHostApiByName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!ensurePortAudioInitialized()) return false;
    for (const PaHostApiRecord& host : ListPaHostApis()) {
        if (host.name != name) continue;
        hostApiIndex_ = host.index;
        hostApiType_ = host.type;
        hostApiInfoName_ = host.name;
        hostApiSelected_ = true;
        // The device indexes stay, but their info no longer counts. That lets selectInputDevice
        // and selectOutputDevice run in full when the same index is chosen again, instead of
        // returning early.
        inputDeviceInfoSet_ = false;
        outputDeviceInfoSet_ = false;
        inputDeviceInfoName_.clear();
        outputDeviceInfoName_.clear();
        return true;
    }
    return false;
}

// Finds the host by its type rather than by its name, and reports failure both when PortAudio
// cannot start and when it has no ASIO host.
bool AudioServer::requireAsioHost() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (ensurePortAudioInitialized()) {
        for (const PaHostApiRecord& host : ListPaHostApis()) {
            if (host.type != kHostTypeAsio) continue;
            hostApiIndex_ = host.index;
            hostApiType_ = host.type;
            hostApiInfoName_ = host.name;
            hostApiSelected_ = true;
            inputDeviceInfoSet_ = false;
            outputDeviceInfoSet_ = false;
            inputDeviceInfoName_.clear();
            outputDeviceInfoName_.clear();
            // Unlike selectHostApiByName, this also drops both device indexes, so a device has to
            // be selected anew on the ASIO host.
            inputDevice_ = -1;
            outputDevice_ = -1;
            return true;
        }
    }
    QV_LOG(3) << "[ASIO][ERR] Host API ASIO no disponible en PortAudio." << std::endl;
    return false;
}

// Makes one ASIO device serve as both input and output. It needs the ASIO host selected
// beforehand, and a name that is not found leaves the current devices as they were.
bool AudioServer::selectAsioDeviceByName(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!isAsioHostSelected()) {
        QV_LOG(1) << "[ASIO][ERR] Host no es ASIO o no está seleccionado." << std::endl;
        return false;
    }
    const PaHostApiInfo* host = Pa_GetHostApiInfo(hostApiIndex_);
    // Without host info the count is zero, so the loop is skipped and the call ends as a device
    // not found.
    const int count = host != nullptr ? host->deviceCount : 0;
    for (int i = 0; i < count; ++i) {
        // The loop counts devices within the host, while the rest of the server uses PortAudio's
        // global indexes. The third ASIO device has i = 2 here but may well have a global index of
        // 9.
        const PaDeviceIndex index = Pa_HostApiDeviceIndexToDeviceIndex(hostApiIndex_, i);
        PaDeviceRecord device;
        if (!GetPaDevice(index, device) || device.name.empty() || device.name != name) continue;
        silentOutputSelected_.store(false);
        inputDevice_ = index;
        outputDevice_ = index;
        inputDeviceInfoSet_ = true;
        outputDeviceInfoSet_ = true;
        inputDeviceInfoName_ = device.name;
        outputDeviceInfoName_ = device.name;
        // Both counts take the device's full number of channels, whereas selectInputDevice and
        // selectOutputDevice go through ChooseDeviceChannelCount.
        numInputChannels_.store(device.maxInputChannels);
        numOutputChannels_.store(device.maxOutputChannels);
        QV_LOG(1) << "[ASIO] Selected '" << name << "' (idx=" << index << ") inCh=" << device.maxInputChannels
                  << " outCh=" << device.maxOutputChannels << std::endl;
        return true;
    }
    QV_LOG(1) << "[ASIO][ERR] Dispositivo no encontrado: '" << name << "'" << std::endl;
    return false;
}

// Selecting a device also selects the host API it belongs to.
void AudioServer::adoptHostApi_(int32_t hostApi) {
    // If PortAudio has no info for this index, the previous host selection stays whole, never half
    // replaced.
    if (const PaHostApiInfo* host = Pa_GetHostApiInfo(hostApi)) {
        hostApiIndex_ = hostApi;
        hostApiType_ = host->type;
        hostApiInfoName_ = host->name != nullptr ? host->name : "";
        hostApiSelected_ = true;
    }
}

// Clears the old input first and fills in the new one only once the device proves usable. An index
// of -1, an unknown device or one without input channels therefore ends with no input selected.
// Selecting the current device again leaves a running stream alone.
void AudioServer::selectInputDevice(int32_t deviceIndex) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ensurePortAudioInitialized();
    // A host API selection clears the device's info: selecting the same device again restores it.
    if (deviceIndex == inputDevice_ && (inputDeviceInfoSet_ || deviceIndex == -1)) return;
    streamStarted_.store(false);
    // The stream was opened with the old parameters, so it has to close before they are replaced
    // below.
    if (isStreamOpen()) stopAndCloseStreamIfAny();
    inputDevice_ = -1;
    inputDeviceInfoSet_ = false;
    inputDeviceInfoName_.clear();
    inputParams_ = AudioStreamParams{};
    PaDeviceRecord device;
    if (deviceIndex == -1 || !GetPaDevice(deviceIndex, device)) return;
    // The host API is adopted before the channel check, so a device without inputs still switches
    // the host although it is not selected itself.
    adoptHostApi_(device.hostApi);
    if (device.maxInputChannels <= 0) return;
    // The count already in use goes into the choice together with the device's maximum, and the
    // result is stored back below, so it is the starting point for the next device.
    const int32_t channels = ChooseDeviceChannelCount(device.maxInputChannels, numInputChannels_.load());
    inputDevice_ = deviceIndex;
    inputDeviceInfoSet_ = true;
    inputDeviceInfoName_ = device.name;
    inputParams_ = AudioStreamParams{deviceIndex, channels, device.defaultLowInputLatency};
    numInputChannels_.store(channels);
}

// Works as selectInputDevice does, for the output side, and also ends the silent output.
void AudioServer::selectOutputDevice(int32_t deviceIndex) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ensurePortAudioInitialized();
    // The silent output keeps outputDevice_ at -1, so without its flag in this test a request for
    // -1 would look like no change and the silent output would stay on.
    if (deviceIndex == outputDevice_ && !silentOutputSelected_.load() &&
        (outputDeviceInfoSet_ || deviceIndex == -1))
        return;
    streamStarted_.store(false);
    if (isStreamOpen()) stopAndCloseStreamIfAny();
    silentOutputSelected_.store(false);
    outputDevice_ = -1;
    outputDeviceInfoSet_ = false;
    outputDeviceInfoName_.clear();
    outputParams_ = AudioStreamParams{};
    PaDeviceRecord device;
    if (deviceIndex == -1 || !GetPaDevice(deviceIndex, device)) return;
    adoptHostApi_(device.hostApi);
    if (device.maxOutputChannels <= 0) return;
    const int32_t channels = ChooseDeviceChannelCount(device.maxOutputChannels, numOutputChannels_.load());
    outputDevice_ = deviceIndex;
    outputDeviceInfoSet_ = true;
    outputDeviceInfoName_ = device.name;
    outputParams_ = AudioStreamParams{deviceIndex, channels, device.defaultLowOutputLatency};
    numOutputChannels_.store(channels);
}

// Drops both devices and leaves a virtual stereo output with no input. The host API selection is
// not touched, and PortAudio is not started for it.
void AudioServer::selectSilentOutput() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    streamStarted_.store(false);
    if (isStreamOpen()) stopAndCloseStreamIfAny();
    inputDevice_ = -1;
    outputDevice_ = -1;
    inputDeviceInfoSet_ = false;
    outputDeviceInfoSet_ = false;
    inputDeviceInfoName_.clear();
    outputDeviceInfoName_.clear();
    inputParams_ = AudioStreamParams{};
    outputParams_ = AudioStreamParams{};
    numInputChannels_.store(0);
    numOutputChannels_.store(2);
    silentOutputSelected_.store(true);
    // The silent output counts as a selected device, although both device indexes are -1.
    hasSelectedDevice_.store(true);
    QV_LOG(1) << "[AUDIO] No audio device: the engine runs on the silent output '" << kSilentOutputDeviceName
              << "'" << std::endl;
}

// Asks PortAudio whether the selected devices can run at this rate. The result is 0 with an empty
// text when they can, otherwise PortAudio's error code with its message.
int AudioServer::checkFormatSupported(double sampleRate, std::string& errorText) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    errorText.clear();
    // No hardware is involved here, so every rate is accepted and PortAudio is not started for the
    // question.
    if (silentOutputSelected_.load()) return 0;
    if (!ensurePortAudioInitialized()) {
        errorText = "PortAudio not initialized";
        return paNotInitialized;
    }
    const PaStreamParameters output = ToPaParameters(outputParams_);
    const PaStreamParameters input = ToPaParameters(inputParams_);
    // A null pointer tells PortAudio that a direction is unused. An input with no channels is left
    // out in this way, so that it cannot make a valid output-only format fail.
    const bool withInput = inputDevice_ >= 0 && inputParams_.channelCount >= 1;
    const PaError error = Pa_IsFormatSupported(withInput ? &input : nullptr,
                                               outputParams_.device >= 0 ? &output : nullptr, sampleRate);
    if (error != paFormatIsSupported) errorText = Pa_GetErrorText(error);
    return error == paFormatIsSupported ? 0 : error;
}

std::string AudioServer::getSelectedHostApiName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Asking for the name never starts PortAudio: on the silent output nothing else does, and starting
    // it opens a client of every host API (a JACK server's among them) whose teardown can then hang.
    if (portAudioInitialized_ && hostApiIndex_ >= 0) {
        // PortAudio's current name comes first; the name noted at selection serves when PortAudio
        // is not running or has no info for the index.
        if (const PaHostApiInfo* host = Pa_GetHostApiInfo(hostApiIndex_)) {
            if (host->name != nullptr) return host->name;
        }
    }
    return hostApiSelected_ ? hostApiInfoName_ : std::string();
}

// Prefers the name PortAudio reports now and falls back to the one noted at selection. The result
// is empty when neither is there.
std::string AudioServer::getSelectedInputName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string name;
    // When no device index is set, the one in the stream parameters is tried instead.
    const int32_t index = inputDevice_ != -1 ? inputDevice_ : inputParams_.device;
    PaDeviceRecord device;
    if (portAudioInitialized_ && index >= 0 && GetPaDevice(index, device)) {
        name = device.name;
    } else if (inputDeviceInfoSet_) {
        name = inputDeviceInfoName_;
    }
    QV_LOG(3) << "AudioServer::getSelectedInputName(): " << name << std::endl;
    return name;
}

std::string AudioServer::getSelectedOutputName() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string name;
    const int32_t index = outputDevice_ != -1 ? outputDevice_ : outputParams_.device;
    PaDeviceRecord device;
    // This is tested first because the silent output has no PortAudio index and no device info, so
    // the other branches would give an empty name.
    if (silentOutputSelected_.load()) {
        name = kSilentOutputDeviceName;
    } else if (portAudioInitialized_ && index >= 0 && GetPaDevice(index, device)) {
        name = device.name;
    } else if (outputDeviceInfoSet_) {
        name = outputDeviceInfoName_;
    }
    QV_LOG(3) << "AudioServer::getSelectedOutputName(): " << name << std::endl;
    return name;
}
