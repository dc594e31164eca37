// Fuzz target for the Standard MIDI File reader (the path dropped and browsed MIDI files take). Every
// result must be consistent: a failure leaves the output reset with an error text; a success has no
// error text, a length whenever it has messages, every message before the end, and the messages in
// frame order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_files/midi_file_reader.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedMidiFile out;
    std::string error;
    if (!ParseMidiFileBytes(data, size, 48000.0, out, error)) {
        Check(!error.empty() && out.events.empty() && out.lengthSamples == 0 && out.lengthBeats == 0.0 &&
              out.sourceBpm == 120.0);
        return 0;
    }
    Check(error.empty());
    Check(out.events.empty() || out.lengthSamples >= 1);
    Check(out.sourceBpm > 0.0 && out.lengthBeats >= 0.0);
    for (size_t i = 0; i < out.events.size(); ++i) {
        Check(out.events[i].sampleOffset < out.lengthSamples);
        Check(out.events[i].status >= 0x80 && out.events[i].status < 0xF0);
        if (i > 0) Check(out.events[i - 1].sampleOffset <= out.events[i].sampleOffset);
    }
    return 0;
}
