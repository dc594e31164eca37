// Standard MIDI File writer. Caller's thread (the user-interface thread for the export requests).
#include "media_files/midi_file_writer.h"

#include <algorithm>
#include <cmath>

namespace {

// At one frame, note-offs (0x8n) go before note-ons (0x9n) and those before the other channel
// messages, so that a retriggered key is released before it sounds again.
void SortForFile(std::vector<MidiEvent>& events) {
    // The frame decides first; the shifted status drops the channel, leaving 8 for note-off, 9 for
    // note-on and 11 for control change, so ascending order alone gives the wanted sequence within
    // a frame.
    std::sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
        return (a.status >> 4) < (b.status >> 4);
    });
}

// MIDI variable-length number: seven bits per byte, most significant group first, with the high
// bit set on each byte but the last. 480 splits into 0x60 and 0x03 and is written as 0x83 0x60.
// Five groups hold 35 bits, enough for a full uint32_t.
void WriteVariableLength(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    // Runs at least once, so a value of 0 still yields its single zero byte.
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

void WriteUint16BigEndian(std::vector<uint8_t>& out, int value) {
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

// The array reference admits only four-character literals at compile time; the terminating zero is
// left out.
void WriteText(std::vector<uint8_t>& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

void WriteHeader(std::vector<uint8_t>& out, int format, int tracks, int ppq) {
    WriteText(out, "MThd");
    // Length of the three 16-bit fields that follow, which excludes the tag and this length
    // itself.
    WriteUint32BigEndian(out, 6);
    WriteUint16BigEndian(out, format);
    WriteUint16BigEndian(out, tracks);
    WriteUint16BigEndian(out, ppq);
}

}  // namespace

void WriteUint32BigEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((value >> shift) & 0xFF));
}

std::vector<uint8_t> BuildMidiTrackChunkData(const std::vector<MidiEvent>& events, double bpm,
                                             double sampleRate, int ppq) {
    std::vector<uint8_t> out;
    out.reserve(6 * events.size() + 32);

    // "Not greater than 0" also catches NaN.
    const bool tempo_usable = bpm > 0.0;
    // Microseconds per quarter note, rounded to nearest: 120 bpm gives 500000, stored below as the
    // three bytes 07 A1 20.
    const uint32_t tempo = tempo_usable ? static_cast<uint32_t>(60000000.0 / bpm + 0.5) : 500000u;
    out.insert(out.end(), {0x00, 0xFF, 0x51, 0x03});
    out.push_back(static_cast<uint8_t>((tempo >> 16) & 0xFF));
    out.push_back(static_cast<uint8_t>((tempo >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(tempo & 0xFF));

    // At 44100 Hz and 120 bpm this is 22050, so the fallback matches the default tempo at that
    // rate.
    const double samples_per_quarter = (sampleRate > 0.0 && tempo_usable) ? sampleRate * 60.0 / bpm : 22050.0;
    uint32_t previous_tick = 0;
    for (const MidiEvent& e : events) {
        // Each tick is computed from the absolute frame, so rounding errors do not add up across
        // events. With 480 ticks and 22050 frames per quarter, frame 11025 lands on tick 240.
        const uint32_t tick = static_cast<uint32_t>(std::llround(
            static_cast<double>(e.sampleOffset) * static_cast<double>(ppq) / samples_per_quarter));
        // An event earlier than its predecessor gets delta 0; the plain unsigned subtraction would
        // wrap to a huge delay.
        const uint32_t delta = tick >= previous_tick ? tick - previous_tick : 0;
        previous_tick = tick;
        WriteVariableLength(out, delta);
        out.push_back(e.status);
        out.push_back(e.data1);
        const uint8_t kind = static_cast<uint8_t>(e.status >> 4);
        // Program change (0xC) and channel pressure (0xD) carry one data byte; a second would be
        // read as the start of the next delta time.
        if (kind != 0xC && kind != 0xD) out.push_back(e.data2);
    }
    out.insert(out.end(), {0x00, 0xFF, 0x2F, 0x00});
    return out;
}

std::vector<uint8_t> BuildMidiFileFormat0(std::vector<MidiEvent> events, double bpm, double sampleRate,
                                          int ppq) {
    SortForFile(events);
    const std::vector<uint8_t> data = BuildMidiTrackChunkData(events, bpm, sampleRate, ppq);
    std::vector<uint8_t> out;
    // 14 bytes of file header plus 8 for the track's tag and length.
    out.reserve(data.size() + 22);
    WriteHeader(out, 0, 1, ppq);
    WriteText(out, "MTrk");
    WriteUint32BigEndian(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> BuildMidiFileFormat1(std::vector<MidiFileTrack> tracks, double bpm, double sampleRate,
                                          int ppq) {
    if (tracks.empty()) return {};
    std::vector<std::vector<uint8_t>> chunks;
    chunks.reserve(tracks.size());
    // Starts at the 14-byte file header; each chunk then adds its data and 8 bytes of tag and
    // length.
    size_t total = 14;
    for (MidiFileTrack& track : tracks) {
        SortForFile(track.events);
        chunks.push_back(BuildMidiTrackChunkData(track.events, bpm, sampleRate, ppq));
        total += 8 + chunks.back().size();
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    WriteHeader(out, 1, static_cast<int>(tracks.size()), ppq);
    for (const std::vector<uint8_t>& data : chunks) {
        WriteText(out, "MTrk");
        WriteUint32BigEndian(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}
