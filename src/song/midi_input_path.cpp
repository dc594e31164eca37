// The Song's MIDI input path to the mappings: what the engine's input loop records for each message
// (pedal ring, learn captures, the mapping input ring), the drain that turns recorded messages into
// single, double and triple presses, holds and press-and-hold presses, the repeat ticks of held
// mappings and the conflict texts of a button. Core thread inside the block render (no lock, no
// allocation), except the capture reset (UI request) and the pedal pop (event pump, UI thread).
#include "song/midi_input_path.h"

#include <atomic>

#include "song/midi_mapping.h"
#include "song/song.h"

namespace {

// Null until SetMidiMappingHooks has run. The release store there pairs with the acquire load in
// Hooks(), so a thread that sees the pointer also sees the filled table.
std::atomic<MidiMappingHooks*> g_hooks{nullptr};

MidiMappingHooks& HookTable() {
    // One table for the process; SetMidiMappingHooks fills it at start-up or in a test's set-up.
    static MidiMappingHooks table;
    return table;
}

const MidiMappingHooks& Hooks() {
    MidiMappingHooks* installed = g_hooks.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : HookTable();
}

// Note off is 0x80 and note on is 0x90; the channel bits must already be masked away.
bool IsNoteType(uint8_t type) { return type == 0x80 || type == 0x90; }

// Note on and note off count as the same kind because one button sends both: a mapping stored as
// note on must also match the note off that ends its press. Control changes match only each other,
// and other message types match nothing.
bool CompatibleTypes(uint8_t a, uint8_t b) {
    return (IsNoteType(a) && IsNoteType(b)) || (a == 0xB0 && b == 0xB0);
}

// The mapping's status is cut down to its type, so 0x93 is compared as 0x90, and the channel is
// compared from its own field. The cast through uint8_t keeps a negative channel from being
// sign-extended to 64 bits.
bool MappingMatchesButton(const MidiMapping& mapping, uint8_t data1, int8_t channel, uint8_t type) {
    const uint8_t kind = static_cast<uint8_t>(mapping.status & 0xF0);
    return CompatibleTypes(kind, type) && mapping.note == data1 &&
           mapping.channel == static_cast<uint64_t>(static_cast<uint8_t>(channel));
}

// The state goes to released before the evaluation, so that a release never fires the action again
// and a timed button's repeat timer stops.
void ReleaseMapping(MidiMapping& mapping) {
    mapping.value = 0;
    mapping.state = 0;
    // holdActive is cleared only after this call, so the evaluation can still tell that a hold is
    // ending.
    EvaluateMidiMappingVia(mapping);
    mapping.holdActive = false;
}

bool ProfileConflicts(const MidiGestureProfile& profile) {
    return profile.legacyExplicitConflict || profile.sameGestureConflict || profile.ccValuesDiffer ||
           profile.unsupportedGesture;
}

// Falls back to a single press when the button has no gesture or its mappings conflict. Such a
// button therefore reports one event on each press and does not wait for a second press or a hold.
uint8_t EffectiveMask(const MidiGestureProfile& profile) {
    return (profile.mask == 0 || ProfileConflicts(profile)) ? kGestureSingle : profile.mask;
}

// The event carries the slot's stored press message, also when the gesture is only decided at a
// release or after a timeout.
void Send(Song& song, uint8_t kind, const GestureSlot& slot) {
    MidiGestureEvent event;
    event.kind = kind;
    event.input = slot.last_input;
    HandleMidiMappingPressEventVia(song, event);
}

// Sends what the counted presses of a released slot amount to, if the mask has that gesture.
void FlushPresses(Song& song, GestureSlot& slot) {
    const uint8_t mask = slot.gesture_mask;
    // Each count is matched to its own gesture and never replaced by a smaller one: two presses on
    // a button with only single and triple send nothing. The slot is freed either way.
    if (slot.press_count == 1 && (mask & kGestureSingle)) Send(song, kGestureEventSingle, slot);
    if (slot.press_count == 2 && (mask & kGestureDouble)) Send(song, kGestureEventDouble, slot);
    if (slot.press_count == 3 && (mask & kGestureTriple)) Send(song, kGestureEventTriple, slot);
    slot.active = false;
}

// Fires at most once per press. The test t >= press_time guards the unsigned subtraction, which
// would otherwise wrap to a huge value and fire at once. With a threshold of 500000 and a press at
// 1000000, the hold fires from 1500000 on.
void FireHoldIfDue(Song& song, GestureSlot& slot, uint64_t t) {
    if (slot.pressed && !slot.hold_fired && (slot.gesture_mask & kGestureHold) && t >= slot.press_time &&
        t - slot.press_time >= song.hold_threshold_us) {
        slot.hold_fired = true;
        Send(song, kGestureEventHold, slot);
    }
}

// The window runs from the last release, not from the press, so a long press does not use up the
// time allowed for the next one.
void FlushIfWindowPassed(Song& song, GestureSlot& slot, uint64_t t) {
    if (!slot.pressed && slot.press_count > 0 && t >= slot.release_time &&
        t - slot.release_time >= song.double_press_window_us) {
        FlushPresses(song, slot);
    }
}

void StartAfresh(GestureSlot& slot, const MidiInputRecord& record, uint8_t mask) {
    slot = GestureSlot{};
    slot.active = true;
    slot.last_input = record;
    slot.gesture_mask = mask;
}

// Advances the gesture of one button by one message. It finds or opens the button's slot, settles
// whatever fell due before the message's own time, then applies the press or release. Gestures
// that need time to pass without a new message are completed by the slot loop in
// process_midi_mapping_input.
void RunSlotStep(Song& song, const MidiInputRecord& r, uint8_t m) {
    if (!IsNoteType(r.type) && r.type != 0xB0) return;
    if ((m & 0x1F) == 0) return;
    // Press-and-hold acts at the press itself and cannot be told apart from the start of another
    // gesture, so a mixed mask is ignored. MidiMappingConflictMessage has the text for this case.
    if ((m & kGesturePressHold) && (m & ~kGesturePressHold)) return;

    // A new map generation drops all gestures in progress, so presses counted under the old
    // mappings cannot complete a gesture under the new ones.
    if (!song.gesture_slots_initialised || song.gesture_slots_generation != r.map_generation) {
        song.gesture_slots.fill(GestureSlot{});
        song.gesture_slots_generation = r.map_generation;
        song.gesture_slots_initialised = true;
    }

    GestureSlot* slot = nullptr;
    for (GestureSlot& candidate : song.gesture_slots) {
        const MidiInputRecord& in = candidate.last_input;
        // The device is part of the key, so the same note on two controllers runs as two separate
        // gestures.
        if (candidate.active && in.map_generation == r.map_generation && in.device == r.device &&
            in.channel == r.channel && in.data1 == r.data1 && CompatibleTypes(in.type, r.type)) {
            slot = &candidate;
            break;
        }
    }

    if (slot != nullptr) {
        if (slot->gesture_mask == m) {
            // Messages older than the stored press or release are ignored, which keeps the times
            // of a slot in order.
            if (r.time_us < slot->press_time) return;
            if (!slot->pressed && r.time_us < slot->release_time) return;
            if (slot->pressed) {
                // A hold that fell due before this message must fire first; otherwise a release
                // arriving after the threshold would be taken for a short press.
                FireHoldIfDue(song, *slot, r.time_us);
            } else {
                // If the window has already closed, the earlier presses are sent and the slot is
                // freed, so this press begins a new count and does not become the second of a
                // double press.
                FlushIfWindowPassed(song, *slot, r.time_us);
            }
        } else {
            // The button's gestures changed while the slot was open, so the presses counted so far
            // are dropped without an event.
            StartAfresh(*slot, r, m);
        }
        if (!slot->active) {
            // With the slot closed there is no press for a release to end, so only a press may
            // open it again.
            if (r.release) return;
            StartAfresh(*slot, r, m);
        }
    } else {
        if (r.release) return;
        for (GestureSlot& candidate : song.gesture_slots) {
            if (!candidate.active) {
                slot = &candidate;
                break;
            }
        }
        // All slots are busy with other buttons. The press is given up and counted, as no memory
        // may be allocated here.
        if (slot == nullptr) {
            ++song.gesture_dropped_messages;
            return;
        }
        StartAfresh(*slot, r, m);
    }

    GestureSlot& s = *slot;
    if (!r.release) {
        // A second press without a release in between is a repeat and does not raise the count.
        if (s.pressed) return;
        s.pressed = true;
        s.hold_fired = false;
        s.press_time = r.time_us;
        s.last_input = r;
        if (s.press_count < 3) ++s.press_count;
        // These two compare the whole mask: when nothing else is possible, the event goes out at
        // the press without delay. If single shares the button with hold or double, it has to wait
        // for the release or the window.
        if (s.gesture_mask == kGesturePressHold) Send(song, kGestureEventPressHold, s);
        if (s.gesture_mask == kGestureSingle) Send(song, kGestureEventSingle, s);
        return;
    }
    if (!s.pressed) return;
    s.pressed = false;
    s.release_time = r.time_us;
    const uint8_t mask = s.gesture_mask;
    // The event has already been sent, by the hold or at the press, so the release only frees the
    // slot.
    if (s.hold_fired || mask == kGestureSingle || mask == kGesturePressHold) {
        s.active = false;
        return;
    }
    // Decides at the release if no longer gesture is possible, and otherwise returns with the slot
    // still active. With single and double mapped, the first release waits: a second press and
    // release in time sends Double, else FlushIfWindowPassed sends Single. With single and hold, a
    // release before the threshold sends Single at once.
    switch (s.press_count) {
        case 1:
            if (mask & (kGestureDouble | kGestureTriple)) return;
            if (mask & kGestureSingle) Send(song, kGestureEventSingle, s);
            break;
        case 2:
            if (mask & kGestureTriple) return;
            if (mask & kGestureDouble) Send(song, kGestureEventDouble, s);
            break;
        default:
            if (mask & kGestureTriple) Send(song, kGestureEventTriple, s);
            break;
    }
    s.active = false;
}

// A tempo nudge held on a button keeps repeating until its button lets go.
void ReleaseTempoNudges(Song& song, const MidiInputRecord& r) {
    for (MidiMapping* mapping : song.midi_map) {
        if (mapping == nullptr || !mapping->holdActive || !IsMomentaryTimerTempoNudge(*mapping)) continue;
        const uint8_t kind = static_cast<uint8_t>(mapping->status & 0xF0);
        // The release must come from the same button, device and map generation that started the
        // hold, so letting go of the same note on another controller does not stop the nudge.
        if (!CompatibleTypes(kind, r.type) || mapping->note != r.data1 ||
            mapping->channel != static_cast<uint64_t>(static_cast<uint8_t>(r.channel)) ||
            mapping->holdGeneration != r.map_generation || mapping->holdSource != r.device) {
            continue;
        }
        ReleaseMapping(*mapping);
    }
}

}  // namespace

// The table is filled before its address is published. It is overwritten in place without a lock,
// so no other thread may be using the hooks during the call.
void SetMidiMappingHooks(const MidiMappingHooks& hooks) {
    HookTable() = hooks;
    g_hooks.store(&HookTable(), std::memory_order_release);
}

void EvaluateMidiMappingTriggersVia(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings,
                                    uint8_t data1, int8_t channel, uint8_t type) {
    if (auto fn = Hooks().evaluate_triggers) return fn(out, mappings, data1, channel, type);
    StandInEvaluateMidiMappingTriggers(out, mappings, data1, channel, type);
}

// The counter rises for each event sent, whether or not a handler is installed. Relaxed order is
// enough because no other data depends on it.
void HandleMidiMappingPressEventVia(Song& song, const MidiGestureEvent& event) {
    song.midi_press_counter.fetch_add(1, std::memory_order_relaxed);
    if (auto fn = Hooks().handle_press_event) fn(song, event);
}

void EvaluateMidiMappingVia(MidiMapping& mapping) {
    if (auto fn = Hooks().evaluate) fn(mapping);
}

void TickMidiMappingPressHoldVia(MidiMapping& mapping, int64_t now_ns) {
    if (auto fn = Hooks().tick_press_hold) fn(mapping, now_ns);
}

// Without a hook the name is set directly on the mapping, unlike the evaluate and tick wrappers,
// which then do nothing.
void UpdateMidiControlNameVia(Song& song, MidiMapping& mapping, const std::string& name) {
    if (auto fn = Hooks().update_control_name) return fn(song, mapping, name);
    mapping.set_control_name(name);
}

// Builds the profile of one button by merging all mappings that match it. A legacy mapping
// together with an explicit double yields single and double in the mask plus
// legacyExplicitConflict, which EffectiveMask then reduces to single.
void StandInEvaluateMidiMappingTriggers(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings,
                                        uint8_t data1, int8_t channel, uint8_t type) {
    out = MidiGestureProfile{};
    bool any_legacy = false;
    bool any_explicit = false;
    bool have_cc_values = false;
    for (const MidiMapping* mapping : mappings) {
        if (mapping == nullptr || !MappingMatchesButton(*mapping, data1, channel, type)) continue;
        const int bit = ParseMidiPressType(mapping->gesture);
        // A gesture that parses to 0 is a legacy mapping and counts as a single press. Several of
        // them may share a button, as no same-gesture conflict is raised here.
        if (bit == 0) {
            any_legacy = true;
            out.mask |= kGestureSingle;
        } else {
            any_explicit = true;
            // The test must come before the bit is added, or each explicit mapping would conflict
            // with itself.
            if (out.mask & bit) out.sameGestureConflict = true;
            out.mask |= static_cast<uint8_t>(bit);
        }
        if (type == 0xB0) {
            // The first match sets the press and release values and the later ones are compared
            // with it. A flag is needed because no value is reserved to mean "not set yet".
            if (!have_cc_values) {
                out.pressValue = mapping->ccPressValue;
                out.releaseValue = mapping->ccReleaseValue;
                have_cc_values = true;
            } else if (out.pressValue != mapping->ccPressValue ||
                       out.releaseValue != mapping->ccReleaseValue) {
                out.ccValuesDiffer = true;
            }
        }
    }
    out.legacyExplicitConflict = any_legacy && any_explicit;
}

// Returns the first conflict that applies, so a button with several shows one text. An empty
// result means that no conflict was found or that nothing is mapped.
std::optional<std::string> MidiMappingConflictMessage(const MidiGestureProfile& profile) {
    if (profile.mask == 0 && !profile.unsupportedGesture) return std::nullopt;
    if (profile.legacyExplicitConflict)
        return std::string("Legacy and explicit gestures cannot share the same MIDI button");
    if (profile.sameGestureConflict)
        return std::string("Two actions cannot use the same gesture on one MIDI button");
    if (profile.ccValuesDiffer) return std::string("CC press/release values differ for this MIDI button");
    if ((profile.mask & kGesturePressHold) && (profile.mask & ~kGesturePressHold)) {
        return std::string("Press & Hold cannot share a MIDI button with other gestures");
    }
    if (profile.unsupportedGesture)
        return std::string("This MIDI button contains an unsupported gesture or control type");
    return std::nullopt;
}

bool TryPopMidiPedalEvent(Song* song, MidiPedalMessage& out) {
    return song != nullptr && song->midi_pedal_ring.try_pop(out);
}

void Song::push_midi_mapping_input(const MidiInputRecord& record) {
    MidiInputRecord copy = record;
    // Only accepted records are counted. A failed push is noticed through the ring's
    // failed_pushes(), which process_midi_mapping_input compares on its next run.
    if (midi_mapping_input_ring.try_push(copy)) midi_inputs_pushed.fetch_add(1, std::memory_order_relaxed);
}

// Passes one message through its consumers in a fixed order: pedal ring, learn capture, legacy
// dispatch, CC learning, then the mapping ring. The two learning steps end the path, so a message
// being learned does not also trigger a mapping.
void Song::record_midi_mapping_input(int32_t device, bool device_enabled_for_mapping, uint8_t status,
                                     uint8_t data1, uint8_t data2, uint64_t time_us) {
    const uint8_t type = static_cast<uint8_t>(status & 0xF0);
    const int8_t channel = static_cast<int8_t>(status & 0x0F);
    const bool note_or_cc = IsNoteType(type) || type == 0xB0;

    if (pedal_subscribed.load(std::memory_order_relaxed) && note_or_cc && device_enabled_for_mapping) {
        MidiPedalMessage pedal{status, data1, data2};
        midi_pedal_ring.try_push(pedal);
    }
    if (!device_enabled_for_mapping) return;

    if (learn_capture_armed) {
        if (type == 0xE0) {
            // Pitch bend is a 14-bit value with the low seven bits in data1 and the high seven in
            // data2; its centre is 8192. Data bytes 0 and 66 give 66 * 128 = 8448, above 8384, so
            // direction 1 is captured. Bytes 0 and 62 give 7936, below 8000, so direction 0 is.
            // Values in between leave the capture armed.
            const int value = static_cast<int>(data1 & 0x7F) | (static_cast<int>(data2 & 0x7F) << 7);
            // The dead band around the centre keeps a resting wheel from being learned as a direction.
            if (value > 8384)
                capture_midi_learn_message(status, 1, channel);
            else if (value < 8000)
                capture_midi_learn_message(status, 0, channel);
        } else {
            capture_midi_learn_message(status, data1, channel);
        }
        return;
    }

    if (auto legacy = Hooks().dispatch_legacy) {
        // State is 1 for a press, 0 for a release and -1 for messages that have neither. There is
        // no return after the legacy call, so the same message also goes on to the gesture path.
        int32_t state = -1;
        uint8_t number = data1;
        if (type == 0x90) state = data2 > 0 ? 1 : 0;
        if (type == 0x80) state = 0;
        if (type == 0xE0) {
            const int value = static_cast<int>(data1 & 0x7F) | (static_cast<int>(data2 & 0x7F) << 7);
            // Same thresholds as in learning, but here the dead band is passed on as 2.
            number = value > 8384 ? 1 : (value < 8000 ? 0 : 2);
        }
        legacy(*this, status, number, data2, state, channel);
    }

    // While a CC is being learned its messages stop here, including those after both values are
    // known, so moving the control does not fire actions.
    if (type == 0xB0 && cc_learn.state != 0 && cc_learn.controller == data1 && cc_learn.channel == channel) {
        record_learned_cc_value(data1, channel, data2);
        return;
    }

    MidiInputRecord record;
    record.time_us = time_us;
    // Stamped at recording time so that the drain can recognise and skip messages from before a
    // mapping change.
    record.map_generation = midi_map_generation.load(std::memory_order_acquire);
    record.device = device;
    record.channel = channel;
    record.type = type;
    record.data1 = data1;
    record.data2 = data2;
    if (IsNoteType(type)) {
        // A note on with velocity 0 is a release by MIDI convention, and many keyboards send that
        // in place of a note off.
        record.release = type == 0x80 || data2 == 0;
        push_midi_mapping_input(record);
        return;
    }
    if (type != 0xB0) return;
    MidiGestureProfile profile;
    EvaluateMidiMappingTriggersVia(profile, midi_map, data1, channel, type);
    // A CC has no press or release of its own; the mapped values define them. If they are equal or
    // in conflict the two cannot be told apart, so nothing is recorded.
    if (profile.mask == 0 || ProfileConflicts(profile) || profile.pressValue == profile.releaseValue) return;
    // Values in between are dropped. With press 127 and release 0, a control passing through 64
    // records nothing, and 0 is recorded as the release.
    if (data2 != profile.pressValue && data2 != profile.releaseValue) return;
    record.release = data2 == profile.releaseValue;
    push_midi_mapping_input(record);
}

void Song::process_midi_mapping_input(uint64_t now_us) {
    const uint64_t failed = midi_mapping_input_ring.failed_pushes();
    if (failed != last_seen_input_failed_pushes) {
        // A lost message may have been a release: no gesture may go on across the gap.
        last_seen_input_failed_pushes = failed;
        for (MidiMapping* mapping : midi_map) {
            if (mapping != nullptr && (mapping->state == 1 || mapping->holdActive)) ReleaseMapping(*mapping);
        }
        gesture_slots.fill(GestureSlot{});
        gesture_slots_initialised = false;
        MidiInputRecord discarded;
        // What is still in the ring is thrown away too, since it cannot be told on which side of
        // the gap it lies. It still counts as taken, as it was counted when pushed.
        while (midi_mapping_input_ring.try_pop(discarded))
            midi_inputs_taken.fetch_add(1, std::memory_order_relaxed);
    }

    MidiInputRecord record;
    while (midi_mapping_input_ring.try_pop(record)) {
        midi_inputs_taken.fetch_add(1, std::memory_order_relaxed);
        if (record.map_generation != midi_map_generation.load(std::memory_order_acquire)) continue;
        MidiGestureProfile profile;
        EvaluateMidiMappingTriggersVia(profile, midi_map, record.data1, record.channel, record.type);
        // The profile is evaluated again for each record, so a slot works with the gestures mapped
        // now.
        RunSlotStep(*this, record, EffectiveMask(profile));
        if (record.release) ReleaseTempoNudges(*this, record);
    }

    // Runs after the ring is empty, so messages are judged by their own times first. It then
    // completes what only needs time: a single press whose window closed, or a hold still pressed.
    // At most one of the two calls acts on a slot, as one needs it released and the other pressed.
    for (GestureSlot& slot : gesture_slots) {
        if (!slot.active) continue;
        FlushIfWindowPassed(*this, slot, now_us);
        FireHoldIfDue(*this, slot, now_us);
    }
}

void Song::tick_midi_mapping_repeats(int64_t now_ns) {
    const uint64_t generation = midi_map_generation.load(std::memory_order_acquire);
    for (MidiMapping* mapping : midi_map) {
        if (mapping == nullptr || mapping->pendingVisibleTrack >= 1) continue;
        // Only a hold remembers its generation; a legacy press stays pressed until its release.
        if (mapping->holdActive && mapping->holdGeneration != generation) ReleaseMapping(*mapping);
        // Checked after the stale hold was released, because that release can stop the timer.
        if (mapping->timerArmed) TickMidiMappingPressHoldVia(*mapping, now_ns);
    }
}

// Collects two different values, normally those of a press and a release. Values 127, 127, 0 give
// first 127 and second 0; the repeat is ignored. State goes from 1 to 2 to 3 and stays there.
void Song::record_learned_cc_value(int32_t controller, int32_t channel, int32_t value) {
    if (controller != cc_learn.controller || channel != cc_learn.channel) return;
    if (cc_learn.state == 1) {
        cc_learn.first_value = value;
        cc_learn.state = 2;
    } else if (cc_learn.state == 2 && value != cc_learn.first_value) {
        cc_learn.second_value = value;
        cc_learn.state = 3;
    }
}

void Song::capture_midi_learn_message(int32_t status, int32_t data1, int32_t channel) {
    // Without a mapping waiting to be learned there is nowhere to put the message, so the capture
    // is just disarmed.
    if (pending_learned_mapping == nullptr) {
        learn_capture_armed = false;
        return;
    }
    learn_captured_status = status;
    learn_captured_data1 = data1;
    learn_captured_channel = channel;
    learn_cancelled = false;
    // One message is taken per arming, so the release that follows the learned press does not
    // overwrite it.
    learn_capture_armed = false;
    learn_captured = true;
}

// Puts the capture back to "nothing learned". The value -1 lies outside the range of MIDI data
// bytes and channels, so it cannot be mistaken for a real message.
void Song::reset_midi_capture_state() {
    learn_captured = false;
    learn_capture_armed = false;
    learn_captured_status = 0;
    learn_captured_data1 = -1;
    learn_captured_channel = -1;
    learn_cancelled = true;
}
