// The MIDI port records and the port interface: the contract between the MIDI devices, the engine that
// opens them and the session model that looks devices up by name. PortMidi with PortTime implements it
// in the program (audio/midi_ports.h); tests script a fake.
// Called from the core thread (opening, closing, reading) and the MIDI sender thread (writing); an
// implementation must allow those two at once on different streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// An open MIDI stream; what it points to is the implementation's business.
struct MidiStream;

struct MidiDeviceInfo {
    std::string name;
    bool input = false;
    bool output = false;
};

// One incoming message: status in bits 0-7, data1 in 8-15, data2 in 16-23; time in milliseconds of
// the ports' clock.
struct MidiInputEvent {
    uint32_t message = 0;
    int32_t timestamp = 0;
};

inline uint32_t PackMidiMessage(uint8_t status, uint8_t data1, uint8_t data2) {
    return static_cast<uint32_t>(status) | (static_cast<uint32_t>(data1) << 8) |
           (static_cast<uint32_t>(data2) << 16);
}

class MidiPorts {
public:
    virtual ~MidiPorts() = default;

    // Starts the clock and the library once; later calls return the first outcome.
    virtual bool initialize() = 0;
    virtual bool isInitialized() const = 0;
    virtual int32_t deviceCount() = 0;
    // False for an index the library does not know.
    virtual bool deviceInfo(int32_t index, MidiDeviceInfo& out) = 0;
    // 0 and the stream, or the library's error code.
    virtual int32_t openInput(int32_t device, int32_t bufferEvents, MidiStream*& stream) = 0;
    virtual int32_t openOutput(int32_t device, int32_t bufferEvents, int32_t latencyMs,
                               MidiStream*& stream) = 0;
    virtual void close(MidiStream* stream) = 0;
    // Whether events wait on an input stream.
    virtual bool poll(MidiStream* stream) = 0;
    // Reads up to `maxEvents`; the count read (0 when none or on error).
    virtual int32_t read(MidiStream* stream, MidiInputEvent* events, int32_t maxEvents) = 0;
    // Timestamp 0 sends at once. 0 or the library's error code.
    virtual int32_t writeShort(MidiStream* stream, int32_t timestamp, uint32_t message) = 0;
    virtual int32_t timeMs() = 0;
    // The library's last host error text, empty when there is none.
    virtual std::string hostErrorText() = 0;
};
