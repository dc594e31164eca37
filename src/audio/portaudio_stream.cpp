// A PortAudio stream behind the audio server's stream interface. Opened and driven under the server's
// stream mutex; PortAudio calls PaAudioCallback on its own audio thread.
#include <pa_jack.h>
#include <portaudio.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include "audio/audio_callback.h"
#include "audio/audio_stream.h"
#include "audio/jack_port_connections.h"
#include "foundation/logging.h"

namespace {

PaStreamParameters ToPaParameters(const AudioStreamParams& params) {
    PaStreamParameters p{};
    p.device = params.device;
    p.channelCount = params.channelCount;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = params.suggestedLatency;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

class PortAudioStream final : public AudioStreamBackend {
public:
    // `jack`: the stream's devices belong to PortAudio's JACK host, whose stop takes the ports off every
    // connection and whose start connects them to the devices: the connections are noted before each
    // stop and put back after each start.
    PortAudioStream(PaStream* stream, bool jack, JackStreamDevices devices)
        : stream_(stream), jack_(jack), devices_(std::move(devices)) {}
    ~PortAudioStream() override {
        if (stream_ != nullptr) Pa_CloseStream(stream_);
    }

    int start() override {
        if (jack_ && !namesKept_) {
            KeepJackPortNames(jackClientName());
            namesKept_ = true;
        }
        const PaError error = Pa_StartStream(stream_);
        if (error == paNoError && jack_) RestoreJackPortConnections(jackClientName(), devices_);
        return error;
    }
    int stop() override {
        noteJackConnections();
        return Pa_StopStream(stream_);
    }
    int abort() override {
        noteJackConnections();
        return Pa_AbortStream(stream_);
    }
    int close() override {
        const PaError error = Pa_CloseStream(stream_);
        stream_ = nullptr;
        return error;
    }
    bool isActive() const override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }
    bool isStopped() const override { return stream_ == nullptr || Pa_IsStreamStopped(stream_) == 1; }
    double outputLatency() const override {
        const PaStreamInfo* info = stream_ != nullptr ? Pa_GetStreamInfo(stream_) : nullptr;
        return info != nullptr ? info->outputLatency : 0.0;
    }
    bool deviceAnswers(std::chrono::milliseconds limit) const override {
        return !jack_ || PortAudioJackAnswers(limit);
    }

private:
    // A stopped stream's ports are already off their connections: only a running one is noted.
    void noteJackConnections() {
        if (jack_ && isActive()) RememberJackPortConnections(jackClientName(), devices_);
    }
    // The name the server gave PortAudio's client (the one asked for, or that with a suffix).
    static std::string jackClientName() {
        const char* name = nullptr;
        if (PaJack_GetClientName(&name) != paNoError || name == nullptr) return {};
        return name;
    }

    PaStream* stream_;
    bool jack_;
    bool namesKept_ = false;  // the ports are renamed once, before the first start
    JackStreamDevices devices_;
};

// The device's name, and whether PortAudio reaches it through its JACK host.
bool DescribeDevice(int32_t device, std::string& name) {
    const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    if (info == nullptr) return false;
    name = info->name != nullptr ? info->name : "";
    const PaHostApiInfo* host = Pa_GetHostApiInfo(info->hostApi);
    return host != nullptr && host->type == paJACK;
}

std::atomic<bool> g_jack_open_failed{false};

}  // namespace

bool JackStreamOpenFailed() { return g_jack_open_failed.load(); }

bool PortAudioJackAnswers(std::chrono::milliseconds limit) {
    const char* name = nullptr;
    const std::string client =
        PaJack_GetClientName(&name) == paNoError && name != nullptr ? std::string(name) : std::string();
    if (JackServerAnswers(client, limit)) return true;
    QV_LOG(1) << "[AUDIO][JACK] the JACK server did not answer within " << limit.count()
              << " ms, or no longer holds the client '" << client
              << "': PortAudio's JACK host is not asked to open or close a stream on it" << std::endl;
    g_jack_open_failed.store(true);
    return false;
}

std::string PaErrorText(int error) {
    const char* text = Pa_GetErrorText(static_cast<PaError>(error));
    return text != nullptr ? text : "";
}

std::unique_ptr<AudioStreamBackend> OpenPortAudioStream(const AudioStreamParams* input,
                                                        const AudioStreamParams& output, double sampleRate,
                                                        uint32_t framesPerBuffer,
                                                        AudioCallbackContext* context, int& error) {
    const PaStreamParameters out = ToPaParameters(output);
    PaStreamParameters in{};
    if (input != nullptr) in = ToPaParameters(*input);
    PaStream* stream = nullptr;
    error = Pa_OpenStream(&stream, input != nullptr ? &in : nullptr, &out, sampleRate, framesPerBuffer,
                          paNoFlag, PaAudioCallback, context);
    if (error != paNoError) {
        std::string unused;
        if (DescribeDevice(out.device, unused) || (input != nullptr && DescribeDevice(in.device, unused))) {
            g_jack_open_failed.store(true);
        }
        if (error == paUnanticipatedHostError) {
            const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            if (host != nullptr) {
                QV_LOG(1) << "[PA][HostErr] at "
                          << "Pa_OpenStream"
                          << " hostApiType=" << host->hostApiType << " code=" << host->errorCode
                          << " text=" << (host->errorText != nullptr ? host->errorText : "(null)")
                          << std::endl;
            } else {
                QV_LOG(1) << "[PA][HostErr] at "
                          << "Pa_OpenStream"
                          << " (no info)" << std::endl;
            }
        } else {
            QV_LOG(1) << "[AUDIO][ERR] Pa_OpenStream failed: " << error << " (" << PaErrorText(error) << ")"
                      << std::endl;
        }
        return nullptr;
    }
    JackStreamDevices devices;
    const bool jack = DescribeDevice(output.device, devices.output);
    if (input != nullptr) DescribeDevice(input->device, devices.input);
    return std::make_unique<PortAudioStream>(stream, jack, std::move(devices));
}
