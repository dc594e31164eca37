// MidiMapping record helpers. Core thread.
#include "midimap/midi_mapping.h"

// Classifies mappings by their text and status, with a fallback instead of an error for unknown
// input: an unlisted gesture such as "tap" is stored as "legacy", because ParseMidiPressType
// answers 0 for it.
void MidiMapping::set_gesture(const std::string& text) {
    gesture = ParseMidiPressType(text) != 0 ? text : "legacy";
}

void MidiMapping::fire_action() const {
    if (action) action();
}

// Each gesture has its own bit, so 0 can only mean that the text names no explicit gesture.
int ParseMidiPressType(const std::string& text) {
    if (text == "single") return 1;
    if (text == "double") return 2;
    if (text == "long") return 4;
    if (text == "triple") return 8;
    if (text == "press_hold") return 16;
    return 0;
}

bool IsMomentaryTimerTempoNudge(const MidiMapping& mapping) {
    return mapping.ctrlType == "momentary_timer" &&
           (mapping.controlName == "INC_BPM" || mapping.controlName == "DEC_BPM");
}

bool IsButtonMidiMapMode(const MidiMapping& mapping) {
    return mapping.ctrlType == "momentary" || mapping.ctrlType == "toggle" ||
           IsMomentaryTimerTempoNudge(mapping);
}

// The low nibble is masked off, so 0x93 gives "note" whatever its channel; kinds not listed give
// an empty string.
const char* MidiMappingKindText(uint64_t status) {
    switch (status & 0xF0) {
        case 0x80:
        case 0x90:
            return "note";
        case 0xB0:
            return "cc";
        case 0xE0:
            return "pitchbend";
        default:
            return "";
    }
}
