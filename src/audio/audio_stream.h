// One open audio stream behind the audio server: a PortAudio stream, or the built-in silent output
// that calls the same device callback from a clock-paced thread when no device can be opened.
// Opened, started, stopped and closed under the server's stream mutex (core thread, user-interface
// thread during pause and save barriers).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/audio_server.h"

class AudioStreamBackend {
public:
    virtual ~AudioStreamBackend() = default;
    // PortAudio error codes; 0 on success.
    virtual int start() = 0;
    // Returns once no callback runs any more; stop lets queued device buffers play, abort does not.
    virtual int stop() = 0;
    virtual int abort() = 0;
    // Releases the device; the object is only destroyed afterwards.
    virtual int close() = 0;
    virtual bool isActive() const = 0;
    virtual bool isStopped() const = 0;
    // Seconds; 0 when unknown.
    virtual double outputLatency() const = 0;
    // Whether the device still answers within `limit`, so that the stream can be closed safely; a
    // stream whose device does not is given up instead (see JackServerAnswers).
    virtual bool deviceAnswers(std::chrono::milliseconds /*limit*/) const { return true; }
};

// Opens a PortAudio stream on the given directions (an input of -1 device means no input) calling
// PaAudioCallback with `context`. On failure returns null and the PortAudio error in `error`.
std::unique_ptr<AudioStreamBackend> OpenPortAudioStream(const AudioStreamParams* input,
                                                        const AudioStreamParams& output, double sampleRate,
                                                        uint32_t framesPerBuffer,
                                                        AudioCallbackContext* context, int& error);

// The silent output: every block period it calls PaAudioCallback with no input and an output buffer
// nobody hears, so the engine renders at the device's pace without a device.
std::unique_ptr<AudioStreamBackend> OpenSilentOutputStream(double sampleRate, uint32_t framesPerBuffer,
                                                           int32_t outputChannels,
                                                           AudioCallbackContext* context);

// PortAudio's text for an error code.
std::string PaErrorText(int error);

// Runs one blocking stream call on a helper thread and waits at most `limit` for it. True, with the
// call's result in `result`, when it returned in time. False when it did not: the call goes on
// blocking on its own thread, so whatever it uses must stay alive and untouched from then on.
// `worth_waiting`, when given, is asked each time `limit` passes: while it says yes (the device is
// slow, not gone) the call is waited for again, at most `extra_waits` more times.
bool RunStreamCallWithin(const std::function<int()>& call, std::chrono::milliseconds limit, int& result,
                         const std::function<bool()>& worth_waiting = {}, int extra_waits = 0);

// Keeps a stream one of whose calls never returned for the rest of the process: alive (that call may
// still be using it), never touched and never closed. PortAudio is then not terminated at exit
// either, since that would close it.
void AbandonAudioStream(std::unique_ptr<AudioStreamBackend> stream);
size_t AbandonedAudioStreamCount();

// Whether PortAudio's JACK host failed to open a stream in this process. The JACK client such a
// failure leaves behind (one the server refused ports, or dropped) can fail its own deactivation,
// which PortAudio's termination asserts on, ending the program with a crash report at exit: it is then
// left to the server, which drops the client when the process ends.
bool JackStreamOpenFailed();

// Whether the JACK server answers within `limit` and still holds PortAudio's JACK client: asked
// before a stream is opened on PortAudio's JACK host, and before PortAudio is terminated. When it
// does not, PortAudio's client is treated as JackStreamOpenFailed describes.
bool PortAudioJackAnswers(std::chrono::milliseconds limit);
