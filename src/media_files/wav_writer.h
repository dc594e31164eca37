// WAV file writer: interleaved 32-bit float samples to a plain RIFF WAVE file (a 44-byte header with
// a 16-byte format block, then the data), as 32-bit IEEE float or 16-bit PCM.
// Runs on the caller's thread (a project save's writer thread, the metronome click import); no state.
#pragma once

#include <cstdint>

// Sample format codes: 1 writes 32-bit IEEE float ("WAV_FLOAT_32"); every other value writes
// 16-bit signed PCM ("WAV_PCM_16" is 0).
inline constexpr int kWavSampleFormatFloat32 = 1;
inline constexpr int kWavSampleFormatPcm16 = 0;

// Writes `sampleCount` interleaved samples (all channels together) to `path`, replacing it whole: the
// file is built as "<path>.tmp" (0600, never through a symbolic link), flushed and renamed over it. Returns
// whether every frame was written and the file closed cleanly; `ok`, when given, receives the same. Refused
// before any file is touched: a null path or samples, sampleRate not above 0, sampleCount 0 or above 2^31 - 1
// or not a multiple of channels, channels not above 0, and any shape whose header fields would not fit their
// 16- and 32-bit slots (more than 4 GiB of data, for one). A write, flush or rename failure leaves `path` as
// it was and removes the temporary file.
bool WriteWavFile(const char* path, int sampleRate, const float* samples, uint32_t sampleCount, int channels,
                  int sampleFormat, bool* ok = nullptr);

// The 16-bit PCM value written for one sample: clamped to -1..1, -1 and below give -32768, 1 and
// above 32767, anything between value x 32767 rounded half away from zero; NaN gives 0.
int16_t WavPcm16FromFloat(float value);
