// A PortAudio stream behind the audio server's stream interface. Opened and driven under the server's
// stream mutex; PortAudio calls PaAudioCallback on its own audio thread.
#include <portaudio.h>

#include "audio/audio_callback.h"
#include "audio/audio_stream.h"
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
    explicit PortAudioStream(PaStream* stream) : stream_(stream) {}
    ~PortAudioStream() override {
        if (stream_ != nullptr) Pa_CloseStream(stream_);
    }

    int start() override { return Pa_StartStream(stream_); }
    int stop() override { return Pa_StopStream(stream_); }
    int abort() override { return Pa_AbortStream(stream_); }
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

private:
    PaStream* stream_;
};

}  // namespace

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
    return std::make_unique<PortAudioStream>(stream);
}
