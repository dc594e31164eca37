// Small media files as bytes for the import tests: a 16-bit PCM WAV and a format-0 MIDI file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline void Le(std::vector<uint8_t>& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 16-bit PCM WAV of `frames` frames.
inline std::vector<uint8_t> Wav(int frames, int channels, int rate) {
    std::vector<uint8_t> b;
    const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
    for (char c : std::string("RIFF")) b.push_back(static_cast<uint8_t>(c));
    Le(b, 36 + data, 4);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
    Le(b, 16, 4);
    Le(b, 1, 2);
    Le(b, static_cast<uint32_t>(channels), 2);
    Le(b, static_cast<uint32_t>(rate), 4);
    Le(b, static_cast<uint32_t>(rate * channels * 2), 4);
    Le(b, static_cast<uint32_t>(channels * 2), 2);
    Le(b, 16, 2);
    for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
    Le(b, data, 4);
    for (int i = 0; i < frames * channels; ++i) Le(b, static_cast<uint32_t>(i * 7), 2);
    return b;
}

// A format-0 file, 96 ticks per quarter: tempo 120, a note-on at 0, its note-on with velocity 0 at
// tick 96 (running status), end of track at tick 384.
inline std::vector<uint8_t> Smf() {
    return {'M',  'T',  'h',  'd',  0,    0,    0,    6,  0, 0, 0, 1, 0, 96,  //
            'M',  'T',  'r',  'k',  0,    0,    0,    19,                     //
            0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,                         // tempo 500000
            0x00, 0x90, 60,   100,                                            //
            0x60, 60,   0,                                                    // running status, velocity 0
            0x82, 0x20, 0xFF, 0x2F, 0x00};                                    // delta 288, end of track
}
