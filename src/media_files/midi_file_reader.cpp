// Reading Standard MIDI Files from memory. Every length read from the file is checked in 64 bits
// against the chunk that holds it before it is used, and nothing of a refused file reaches the output.
// Caller's thread.
#include "media_files/midi_file_reader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>

#include "foundation/regular_file.h"

namespace {

// A channel message kept at its absolute tick. Conversion to samples waits until every track is
// read, because a later track may still add a tempo change that moves it.
struct TimedMessage {
    uint64_t tick = 0;
    uint8_t status = 0, data1 = 0, data2 = 0;
};

// Reads four bytes, high byte first, with no bounds check: the caller must already know that at +
// 4 lies within the span.
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint16_t Be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// A variable-length quantity of at most four bytes ending before `end`.
bool ReadVlq(std::span<const uint8_t> b, size_t& pos, size_t end, uint32_t& value) {
    // Each byte adds seven bits, high group first, and a set top bit means another byte follows:
    // 0x81 0x48 gives (1 << 7) | 72 = 200. Four bytes fill at most 28 bits, so the shift cannot
    // lose any. On failure `pos` has already moved past the bytes read.
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= end) return false;
        const uint8_t byte = b[pos++];
        value = (value << 7) | (byte & 0x7Fu);
        if ((byte & 0x80u) == 0) return true;
    }
    return false;
}

}  // namespace

// Leaves the map sorted with one point per tick, and gives each point the sample position reached
// by summing the segments before it. TempoMapTickToSamples depends on that order and those sums.
void BuildMidiTempoMap(std::vector<MidiTempoPoint>& map, uint16_t ppq, double rate) {
    if (map.empty()) map.push_back({});
    // The sort must be stable: among points at the same tick the one added last has to stay last,
    // because the merge below lets it win.
    std::stable_sort(map.begin(), map.end(),
                     [](const MidiTempoPoint& a, const MidiTempoPoint& b) { return a.tick < b.tick; });
    std::vector<MidiTempoPoint> merged;
    for (const MidiTempoPoint& p : map) {
        if (!merged.empty() && merged.back().tick == p.tick) {
            merged.back().usPerQuarter = p.usPerQuarter;
        } else {
            merged.push_back(p);
        }
    }
    if (merged.empty() || merged.front().tick != 0) merged.insert(merged.begin(), MidiTempoPoint{});
    double sum = 0.0;
    merged[0].samplePos = 0.0;
    for (size_t i = 1; i < merged.size(); ++i) {
        if (merged[i].tick > merged[i - 1].tick && ppq != 0) {
            // The previous point's tempo governs the stretch up to this one. At 500000 us per
            // quarter, 480 ppq and 48000 Hz, 960 ticks add 0.5 / 480 * 960 * 48000 = 48000
            // samples.
            sum += merged[i - 1].usPerQuarter / 1000000.0 / ppq *
                   static_cast<double>(merged[i].tick - merged[i - 1].tick) * rate;
        }
        merged[i].samplePos = sum;
    }
    map = std::move(merged);
}

// Expects a map built by BuildMidiTempoMap with the same ppq and rate, since the stored positions
// are already in samples at that rate. Unusable arguments give 0.
double TempoMapTickToSamples(uint64_t tick, const std::vector<MidiTempoPoint>& map, uint16_t ppq,
                             double rate) {
    if (ppq == 0 || !std::isfinite(rate) || rate <= 0.0 || map.empty()) return 0.0;
    // Finds the first point strictly after the tick, so the one before it is in force; a tick
    // exactly on a tempo change belongs to the new tempo.
    auto it = std::upper_bound(map.begin(), map.end(), tick,
                               [](uint64_t t, const MidiTempoPoint& p) { return t < p.tick; });
    const MidiTempoPoint& p = it == map.begin() ? map.front() : *std::prev(it);
    const double delta = tick > p.tick ? static_cast<double>(tick - p.tick) : 0.0;
    return p.usPerQuarter / 1000000.0 / ppq * delta * rate + p.samplePos;
}

namespace {

// Positions past the 32-bit range (about 27 hours at 44.1 kHz) saturate instead of wrapping.
uint32_t RoundPosition(double pos) {
    // The range is settled before the cast, since converting an out-of-range double to an integer
    // is undefined. NaN and infinities become 0 and do not saturate.
    if (!std::isfinite(pos) || pos < 0.0) return 0;
    return static_cast<uint32_t>(std::min(std::round(pos), 4294967295.0));
}

// Clears whatever was decoded so far, and returns false so that a caller can report and leave in
// one statement.
bool Fail(DecodedMidiFile& out, std::string& error, const char* text) {
    out = DecodedMidiFile{};
    error = text;
    return false;
}

}  // namespace

// Works in two stages: the tracks are walked to collect messages and tempo changes in ticks, then
// the finished tempo map turns ticks into sample offsets and the events are clamped and sorted.
bool ParseMidiFileBytes(const uint8_t* data, size_t size, double rate, DecodedMidiFile& out,
                        std::string& error) {
    const std::span<const uint8_t> b(data, size);
    out = DecodedMidiFile{};
    error.clear();
    if (!std::isfinite(rate) || rate <= 0.0) rate = 44100.0;
    // Eight bytes of chunk header plus six of fields; this check is what keeps the fixed-offset
    // reads below in range.
    if (b.size() < 14) return Fail(out, error, "file too small");
    if (!std::equal(b.begin(), b.begin() + 4, "MThd")) return Fail(out, error, "missing MThd header");
    const uint32_t header_length = Be32(b, 4);
    // The sum is formed in 64 bits so that a length near 2^32 cannot wrap and pass. A header
    // longer than six bytes is accepted and its extra bytes are skipped.
    if (header_length < 6 || 8 + uint64_t{header_length} > b.size()) {
        return Fail(out, error, "invalid MIDI header length");
    }
    const uint16_t format = Be16(b, 8);
    const uint16_t track_count = Be16(b, 10);
    const uint16_t ppq = Be16(b, 12);
    if (ppq & 0x8000u) return Fail(out, error, "SMPTE MIDI timing is not supported");
    if (track_count == 0) return Fail(out, error, "MIDI file has no tracks");
    if (format > 1) return Fail(out, error, "unsupported MIDI format");

    // Starts with one default point, so tempo.back() is valid from the first tempo event on.
    std::vector<MidiTempoPoint> tempo{MidiTempoPoint{}};
    std::vector<TimedMessage> messages;
    uint64_t max_tick = 0;
    size_t chunk = 8 + header_length;
    for (uint16_t t = 0; t < track_count; ++t) {
        if (chunk + 8 > b.size()) return Fail(out, error, "unexpected EOF before MTrk");
        if (!std::equal(b.begin() + static_cast<long>(chunk), b.begin() + static_cast<long>(chunk) + 4,
                        "MTrk")) {
            return Fail(out, error, "missing MTrk header");
        }
        const uint64_t end64 = chunk + 8 + uint64_t{Be32(b, chunk + 4)};
        if (end64 > b.size()) return Fail(out, error, "track chunk exceeds file size");
        const size_t end = static_cast<size_t>(end64);
        size_t pos = chunk + 8;
        // Tracks run side by side, so each starts again at tick 0 and with no running status.
        uint64_t tick = 0;
        uint8_t running = 0;
        while (pos < end) {
            uint32_t delta = 0;
            if (!ReadVlq(b, pos, end, delta)) return Fail(out, error, "invalid delta-time VLQ");
            tick += delta;
            max_tick = std::max(max_tick, tick);
            if (pos >= end) return Fail(out, error, "unexpected EOF after delta-time");
            uint8_t status = b[pos];
            if (status >= 0x80) {
                ++pos;
                // System and meta events cancel running status. A byte below 0x80 is not consumed
                // here: after 90 3C 40, the bytes 00 3E 40 are a delta and a second 0x90 message.
                running = status < 0xF0 ? status : 0;
            } else if (running == 0) {
                return Fail(out, error, "running status without previous status");
            } else {
                status = running;
            }
            if (status == 0xFF) {
                if (pos >= end) return Fail(out, error, "invalid meta event");
                const uint8_t type = b[pos++];
                uint32_t length = 0;
                if (!ReadVlq(b, pos, end, length) || length > end - pos) {
                    return Fail(out, error, "invalid meta event length");
                }
                // Tempo is a 24-bit count of microseconds per quarter: 07 A1 20 is 500000, or 120
                // BPM. Other meta events are skipped by length, though their ticks still count
                // towards max_tick.
                if (type == 0x51 && length == 3) {
                    const uint32_t value =
                        (uint32_t{b[pos]} << 16) | (uint32_t{b[pos + 1]} << 8) | b[pos + 2];
                    if (tempo.back().tick == tick) {
                        tempo.back().usPerQuarter = value;
                    } else {
                        tempo.push_back({tick, value, 0.0});
                    }
                }
                pos += length;
            } else if (status == 0xF0 || status == 0xF7) {
                uint32_t length = 0;
                if (!ReadVlq(b, pos, end, length) || length > end - pos) {
                    return Fail(out, error, "invalid sysex event length");
                }
                pos += length;
            } else {
                const uint8_t kind = status & 0xF0u;
                // Program change and channel pressure carry one data byte, the other channel
                // messages two.
                const size_t data_bytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
                if (end - pos < data_bytes) return Fail(out, error, "unexpected EOF in MIDI channel event");
                const uint8_t d1 = b[pos];
                const uint8_t d2 = data_bytes == 2 ? b[pos + 1] : 0;
                pos += data_bytes;
                if (status < 0xF0) messages.push_back({tick, status, d1, d2});
            }
        }
        chunk = end;
    }

    // Tempo points were appended track by track, so their ticks may step backwards until this call
    // sorts them. No tick may be converted before it.
    BuildMidiTempoMap(tempo, ppq, rate);
    out.events.reserve(messages.size());
    for (const TimedMessage& m : messages) {
        MidiEvent e;
        e.sampleOffset = RoundPosition(TempoMapTickToSamples(m.tick, tempo, ppq, rate));
        e.status = m.status;
        // A note-on with velocity 0 means note-off, so 0x93 becomes 0x83. Doing this before the
        // sort lets it rank with the real note-offs.
        if ((m.status & 0xF0u) == 0x90 && m.data2 == 0)
            e.status = static_cast<uint8_t>(0x80u | (m.status & 0x0Fu));
        e.data1 = m.data1;
        e.data2 = m.data2;
        out.events.push_back(e);
    }
    const double length_pos = TempoMapTickToSamples(max_tick, tempo, ppq, rate);
    // Without a usable length, as when everything sits at tick 0, a file with events still gets
    // one sample to hold them.
    if (!std::isfinite(length_pos) || length_pos <= 0.0) {
        out.lengthSamples = out.events.empty() ? 0 : 1;
    } else {
        out.lengthSamples = std::max<uint32_t>(1, RoundPosition(length_pos));
    }
    if (out.lengthSamples != 0) {
        // An event on the last tick would land one past the end: with a length of 48000, offset
        // 48000 becomes 47999.
        for (auto& e : out.events) e.sampleOffset = std::min(e.sampleOffset, out.lengthSamples - 1);
    }
    // At equal offsets the lower message type goes first, so note-offs (8) precede note-ons (9)
    // and a repeated note is not ended by its predecessor's off. The remaining keys make the order
    // independent of track order.
    std::stable_sort(out.events.begin(), out.events.end(), [](const MidiEvent& a, const MidiEvent& b) {
        if (a.sampleOffset != b.sampleOffset) return a.sampleOffset < b.sampleOffset;
        if ((a.status >> 4) != (b.status >> 4)) return (a.status >> 4) < (b.status >> 4);
        if (a.status != b.status) return a.status < b.status;
        if (a.data1 != b.data1) return a.data1 < b.data1;
        return a.data2 < b.data2;
    });
    const double beats = ppq != 0 ? static_cast<double>(max_tick) / ppq : 0.0;
    out.lengthBeats = (std::isfinite(beats) && beats > 0.0) ? beats : 0.0;
    double bpm = 0.0;
    if (out.lengthSamples != 0 && out.lengthBeats > 0.0) {
        // The average tempo over the whole length: 2 beats in 48000 samples at 48000 Hz give 120.
        // Without a length, the first tempo point is used.
        bpm = out.lengthBeats * 60.0 * rate / out.lengthSamples;
    } else if (tempo.front().usPerQuarter != 0) {
        bpm = 60000000.0 / tempo.front().usPerQuarter;
    }
    if (std::isfinite(bpm) && bpm > 0.0) out.sourceBpm = bpm;
    return true;
}

// Loads the whole file into memory before parsing; the bytes are released on return, as the
// decoded events hold their own values.
bool ReadMidiFile(const std::string& path, double rate, DecodedMidiFile& out, std::string& error) {
    out = DecodedMidiFile{};
    error.clear();
    std::string bytes;
    if (!ReadRegularFile(path, bytes)) return Fail(out, error, "could not open file");
    return ParseMidiFileBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), rate, out, error);
}
