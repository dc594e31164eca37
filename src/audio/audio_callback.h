// The device callback: moves one device buffer between the device and the audio server's rings.
// Runs on the audio device's thread (PortAudio's, or the silent output's): no lock, no allocation,
// no I/O; it talks to the other threads only through the server's counters and atomics.
#pragma once

#include <cstdint>

struct PaStreamCallbackTimeInfo;
class AudioServer;

// The PortAudio stream callback. `userData` is the stream's AudioCallbackContext. Input and output are
// interleaved 32-bit float buffers; either may be null. Always returns 0 (continue).
int PaAudioCallback(const void* input, void* output, unsigned long frameCount,
                    const PaStreamCallbackTimeInfo* timeInfo, unsigned long statusFlags, void* userData);

// The callback's work for a server, with the stream's channel counts (the interleave strides).
int RunAudioCallback(AudioServer& server, const float* input, float* output, unsigned long frameCount,
                     unsigned long statusFlags, int32_t streamInputChannels, int32_t streamOutputChannels);

// Device periods that played sound at the outputs (their loudest sample at -80 dBFS or above), and
// periods whose captured input carried such sound, counted by the callback since the program started.
// Work that would stop the audio for a while (the recovery checkpoint) waits while either moves: with
// the transport stopped a performer may still be playing live through a track. Any thread.
uint64_t AudibleOutputPeriods();
uint64_t AudibleInputPeriods();
