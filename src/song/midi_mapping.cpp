// MidiMapping record helpers. Core thread.
#include "song/midi_mapping.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "foundation/preferences_snapshot.h"

namespace {

// Turns one MIDI message, already copied into a mapping's state and value, into action calls.
// evaluate fires buttons and hands converted values to valueAction. For a timed button it also
// arms a deadline, which tick_press_hold later compares with the time its caller passes in.
// Deadline and tick must therefore come from the same clock, the one behind MidiMappingNowNs. The
// remaining functions classify gesture texts, control types and status bytes.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Atomic so that swapping the clock and reading it need no lock; null selects the steady clock.
std::atomic<MidiMappingClock> g_clock{nullptr};

}  // namespace

void SetMidiMappingClock(MidiMappingClock clock) { g_clock.store(clock, std::memory_order_release); }

int64_t MidiMappingNowNs() {
    const MidiMappingClock clock = g_clock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : SteadyNowNs();
}

void MidiMapping::set_gesture(const std::string& text) {
    // Unknown text parses to 0, so it is stored as "legacy" and never as typed.
    gesture = ParseMidiPressType(text) != 0 ? text : "legacy";
}

void MidiMapping::fire_action() const {
    if (action) action();
}

void MidiMapping::evaluate() {
    if (ctrlType == "momentary_timer") {
        if (state == 1) {
            // A second press while armed keeps the first deadline, though the action below still
            // fires again.
            if (!timerArmed) {
                timerArmed = true;
                nextRepeatTime = MidiMappingNowNs() + kMidiTimerRepeatNs;
            }
            active = true;
        } else if (state == 0) {
            active = false;
            timerArmed = false;
        } else {
            // A continuous message activates the button without arming the timer, so it starts no
            // repeats.
            active = true;
        }
    } else if (ctrlType == "momentary" || ctrlType == "toggle") {
        if (state == 1) {
            active = true;
        } else if (state == 0) {
            active = false;
        } else {
            active = value > 0;
        }
    } else if (ctrlType == "expression") {
        // Expression controls stay inactive, which keeps the trigger action at the end from firing
        // for them.
        active = false;
        const double v = static_cast<double>(value);
        double passed = 0.0;
        bool pass = true;
        if (controlName == "GAIN" || controlName == "PAN" || controlName == "VOLUME") {
            // This is 1/128, so the top value 127 gives 0.9921875, while the sends below reach
            // exactly 1.0.
            passed = v * 0.0078125;
        } else if (controlName == "SEND_A" || controlName == "SEND_B" || controlName == "SEND_C" ||
                   controlName == "SEND_D") {
            passed = v / 127.0;
        } else if (controlName == "SONG_BPM" || controlName == "METRO_SPEED") {
            // Maps 0 to 1.0 and 127 to 999.0.
            passed = v / 127.0 * 998.0 + 1.0;
        } else {
            pass = false;
        }
        if (pass && valueAction) valueAction(passed);
    }
    if (active && action) action();
}

void MidiMapping::tick_press_hold(int64_t now_ns) {
    if (!timerArmed || now_ns < nextRepeatTime) return;
    int64_t interval_ms = kMidiTimerRepeatNs / 1'000'000;
    if (holdActive && gesture == "press_hold") {
        const MidiPressHoldTimings t = GetMidiPressHoldTimings();
        const int64_t held_ms = std::min<int64_t>((now_ns - holdStartTime) / 1'000'000, 60'000);
        // With a start of 1000 ms, an interval of 90 and a fastest of 30, a hold of 999 ms repeats
        // after 90 ms, 1500 ms after 60 and 2000 ms after 30.
        if (t.accelerationEnabled == 0 || held_ms < t.accelerationStartMs) {
            interval_ms = t.repeatIntervalMs;
        } else {
            const int64_t fast = std::min(t.fastestRepeatMs, t.repeatIntervalMs);
            interval_ms = held_ms < 2 * static_cast<int64_t>(t.accelerationStartMs)
                              ? std::max<int64_t>(fast, (2 * t.repeatIntervalMs) / 3)
                              : fast;
        }
    }
    // Each repeat counts from the tick, so a late block never bunches repeats together.
    nextRepeatTime = now_ns + interval_ms * 1'000'000;
    if (timerArmed && active && action) action();
}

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

const char* MidiMappingKindText(uint64_t status) {
    // The mask drops the channel, so 0x93 reads as a note like 0x90.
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
