// MIDI map edits, track conversions and conflict checks. User-interface thread inside an engine
// pause (the core thread reads the map without a lock while it renders).
#include "midimap/midi_map_edit.h"

#include <algorithm>
#include <mutex>

#include "midimap/midi_map_engine.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// Drops the channel in the low four bits, so 0x93 becomes 0x90.
uint8_t KindOf(uint64_t status) { return static_cast<uint8_t>(status & 0xF0); }
bool IsNoteKind(uint8_t kind) { return kind == 0x80 || kind == 0x90; }
// Notes, control change and pitch bend; for other kinds the conflict checks below report nothing.
bool IsMappableKind(uint8_t kind) { return IsNoteKind(kind) || kind == 0xB0 || kind == 0xE0; }

// Control change with control change, pitch bend with pitch bend, note on and off as one kind.
bool KindsBelongTogether(uint8_t a, uint8_t b) {
    if (IsNoteKind(a)) return IsNoteKind(b);
    return a == b;
}

// Two mappings listen to the same control when note, channel and kind agree. Note 60 on one
// channel matches whether the statuses are 0x80 and 0x90 or both 0x90, while control change 60 is
// a different input.
bool SameInput(const MidiMapping& a, const MidiMapping& b) {
    return a.note == b.note && a.channel == b.channel &&
           KindsBelongTogether(KindOf(a.status), KindOf(b.status));
}

// Sets the state to 0 before evaluate(), so an armed timer is evaluated as released. Callers run
// this before they change the gesture or input, while the mapping still has its old settings.
// Without an armed timer it does nothing.
void ReleaseTimer(MidiMapping& m) {
    if (m.timerArmed) {
        m.state = 0;
        m.evaluate();
    }
}

const char* kLegacyText = "Legacy and explicit gestures cannot share the same MIDI button";
const char* kDuplicateText = "Two actions cannot use the same gesture on one MIDI button";
const char* kCcText = "CC press/release values differ for this MIDI button";
const char* kPressHoldText = "Press & Hold cannot share a MIDI button with other gestures";
const char* kUnsupportedText = "This MIDI button contains an unsupported gesture or control type";

}  // namespace

// Parent track and exact control name together form the key. The song keeps ownership of the
// result, which dangles once the mapping is deleted or cleared.
MidiMapping* FindMidiMapping(Song& song, int32_t parent_track, const std::string& control_name) {
    for (MidiMapping* m : song.midi_map) {
        if (m != nullptr && m->parentTrack == parent_track && m->controlName == control_name) return m;
    }
    return nullptr;
}

// Clears the slots of the whole song, not those of one mapping, and leaves the generation alone;
// the edits below that call it bump the generation afterwards.
void ResetMidiGestureSlots(Song& song) {
    song.gesture_slots.fill(GestureSlot{});
    song.gesture_slots_initialised = false;
    song.gesture_dropped_messages = 0;
}

// Call this after the edit is complete: a thread that reads the new number with acquire ordering
// then also sees the writes made before the bump.
void BumpMidiMapGeneration(Song& song) { song.midi_map_generation.fetch_add(1, std::memory_order_acq_rel); }

bool IsMidiLearnInProgress(const Song& song) {
    return song.learn_capture_armed || song.learn_captured || song.cc_learn.state != 0;
}

bool AddMidiMapping(Song& song, int32_t parent_track, const std::string& control_name,
                    const std::string& ctrl_type, const std::string& msg_type, int32_t note,
                    int32_t channel) {
    // Keeps the track and name pair unique, which the lookups rely on since they stop at the first
    // match.
    if (FindMidiMapping(song, parent_track, control_name) != nullptr) return false;
    // Owned by song.midi_map through a raw pointer from the push_back on; DeleteMidiMapping and
    // ClearMidiMappings free it.
    auto* m = new MidiMapping();
    m->parentTrack = parent_track;
    m->ctrlType = ctrl_type;
    m->msgType = msg_type;
    // A negative note wraps to a large unsigned value; the cast back to int32_t in
    // UpdateMidiControlNote restores the same negative number.
    m->note = static_cast<uint64_t>(note);
    m->channel = static_cast<uint64_t>(channel);
    UpdateMidiControlName(song, *m, control_name);
    song.midi_map.push_back(m);
    BumpMidiMapGeneration(song);
    return true;
}

bool DeleteMidiMapping(Song& song, int32_t parent_track, const std::string& control_name) {
    // Repeats the test of FindMidiMapping because erase needs an iterator rather than the pointer.
    auto it = std::find_if(song.midi_map.begin(), song.midi_map.end(), [&](const MidiMapping* m) {
        return m != nullptr && m->parentTrack == parent_track && m->controlName == control_name;
    });
    if (it == song.midi_map.end()) return false;
    delete *it;
    song.midi_map.erase(it);
    ResetMidiGestureSlots(song);
    BumpMidiMapGeneration(song);
    return true;
}

// Frees either the whole map or, with global_only, just the mappings whose parent track is -1.
// Survivors are collected in order and swapped in, so nothing is erased during the walk; null
// entries disappear in both modes.
int32_t ClearMidiMappings(Song& song, bool global_only) {
    int32_t count = 0;
    std::vector<MidiMapping*> kept;
    for (MidiMapping* m : song.midi_map) {
        if (global_only && (m == nullptr || m->parentTrack != -1)) {
            if (m != nullptr) kept.push_back(m);
            continue;
        }
        delete m;
        ++count;
    }
    song.midi_map.swap(kept);
    // A call that removed nothing leaves running gestures and the generation untouched.
    if (count > 0) {
        ResetMidiGestureSlots(song);
        BumpMidiMapGeneration(song);
    }
    return count;
}

bool SetMidiMappingCcValues(Song& song, int32_t parent_track, const std::string& control_name, int32_t press,
                            int32_t release) {
    MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    // Only button-style control change mappings with an explicit gesture qualify; the press and
    // release values are what tell the two button positions apart.
    if (m == nullptr || KindOf(m->status) != 0xB0 || m->gesture == "legacy" || !IsButtonMidiMapMode(*m))
        return false;
    // Both values must be 7-bit data and must differ, otherwise a press could not be told from a
    // release.
    if (press < 0 || press > 127 || release < 0 || release > 127 || press == release) return false;
    // Explicit gestures on one button share a single value pair, so it is written to each of them,
    // the named mapping included. Changing just one would make MidiButtonRuleText report differing
    // press/release values.
    for (MidiMapping* other : song.midi_map) {
        if (other == nullptr || KindOf(other->status) != 0xB0 || other->gesture == "legacy") continue;
        if (other->note != m->note || other->channel != m->channel) continue;
        other->ccPressValue = static_cast<uint8_t>(press);
        other->ccReleaseValue = static_cast<uint8_t>(release);
    }
    ResetMidiGestureSlots(song);
    BumpMidiMapGeneration(song);
    return true;
}

// Stores the gesture without checking for conflicts; ValidateMidiMappingEdit is the separate test
// for that. Setting the gesture it already has succeeds with no side effects.
bool SetMidiMappingGesture(Song& song, int32_t parent_track, const std::string& control_name,
                           const std::string& gesture) {
    MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    if (m == nullptr) return false;
    if (m->gesture == gesture) return true;
    // Must come before set_gesture, so that the nudge test and the release both see the old
    // gesture.
    if (IsMomentaryTimerTempoNudge(*m)) ReleaseTimer(*m);
    m->holdActive = false;
    m->set_gesture(gesture);
    BumpMidiMapGeneration(song);
    return true;
}

bool SetMidiMappingInput(Song& song, int32_t parent_track, const std::string& control_name,
                         const std::string& ctrl_type, const std::string& message_kind) {
    MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    if (m == nullptr) return false;
    const uint64_t status = MidiMessageKindToStatus(message_kind, static_cast<int32_t>(m->channel));
    // An unknown message kind is refused here, before any field has changed.
    if (status == 0) return false;
    if (status == m->status && ctrl_type == m->ctrlType) return true;
    // Released under the old status and control type; the fields cleared next keep the new input
    // from inheriting a half-finished press.
    ReleaseTimer(*m);
    m->timerArmed = false;
    m->holdActive = false;
    m->active = false;
    m->state = 0;
    m->status = status;
    m->ctrlType = ctrl_type;
    ResetMidiGestureSlots(song);
    BumpMidiMapGeneration(song);
    return true;
}

// A negative note or channel means leave that one as it is, so passing both negative just reads
// the current values. The outputs are written only when the mapping exists.
bool UpdateMidiControlNote(Song& song, int32_t parent_track, const std::string& control_name, int32_t note,
                           int32_t channel, int32_t& out_note, int32_t& out_channel) {
    MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    if (m == nullptr) return false;
    if (note >= 0) m->note = static_cast<uint64_t>(note);
    if (channel >= 0) m->channel = static_cast<uint64_t>(channel);
    if (note >= 0 || channel >= 0) BumpMidiMapGeneration(song);
    out_note = static_cast<int32_t>(m->note);
    out_channel = static_cast<int32_t>(m->channel);
    return true;
}

bool SetMidiMappingTrack(Song& song, int32_t parent_track, int32_t new_parent_track,
                         const std::string& control_name) {
    // A mapping can move to a track but not become global, as -1 is refused.
    if (new_parent_track < 0) return false;
    MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    if (m == nullptr) return false;
    // Has to precede the collision test, which would otherwise find the mapping itself and refuse.
    if (parent_track == new_parent_track) return true;
    if (FindMidiMapping(song, new_parent_track, control_name) != nullptr) return false;
    m->parentTrack = new_parent_track;
    // DescribeMappingOwner prefers a pending track number over the parent track, so a leftover one
    // would keep naming the old owner.
    m->pendingVisibleTrack = 0;
    UpdateMidiControlName(song, *m, control_name);
    BumpMidiMapGeneration(song);
    return true;
}

int32_t TrackIdAtIndex(Song* song, int32_t index) {
    if (song == nullptr || index < 0) return -1;
    // Held over both the bounds check and the element access, so the track list cannot change
    // between them for code that takes the same lock.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    if (static_cast<size_t>(index) >= song->tracks.size() ||
        song->tracks[static_cast<size_t>(index)] == nullptr)
        return -1;
    return song->tracks[static_cast<size_t>(index)]->id;
}

// Visible numbers start at 1 and count regular tracks only. For regular, other, regular, index 2
// gives 2 and index 1 gives -1.
int32_t TrackIndexToVisibleNumber(Song* song, int32_t index) {
    if (song == nullptr || index < 0) return -1;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    if (static_cast<size_t>(index) >= song->tracks.size() ||
        !IsRegularTrack(song->tracks[static_cast<size_t>(index)]))
        return -1;
    int32_t n = 1;
    for (int32_t i = 0; i < index; ++i) {
        if (IsRegularTrack(song->tracks[static_cast<size_t>(i)])) ++n;
    }
    return n;
}

// Inverse of TrackIndexToVisibleNumber: with regular, other, regular, number 2 gives index 2. A
// number beyond the last regular track gives -1.
int32_t VisibleTrackNumberToIndex(Song* song, int32_t visible_number) {
    if (song == nullptr || visible_number < 1) return -1;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    int32_t n = 0;
    for (size_t i = 0; i < song->tracks.size(); ++i) {
        // The order of the tests matters: the counter advances only for regular tracks.
        if (IsRegularTrack(song->tracks[i]) && ++n == visible_number) return static_cast<int32_t>(i);
    }
    return -1;
}

uint64_t MidiMessageKindToStatus(const std::string& kind, int32_t channel) {
    // Out-of-range channels are pulled to 0 or 15, so they cannot spill into the kind bits; "cc"
    // on channel 2 gives 0xB2.
    const uint64_t ch = static_cast<uint64_t>(std::clamp(channel, 0, 15));
    if (kind == "pitchbend") return 0xE0 | ch;
    if (kind == "cc") return 0xB0 | ch;
    if (kind == "note") return 0x90 | ch;
    return 0;
}

// Finds an outright clash, where the input cannot be shared at all. Two explicit gestures on one
// note or control change are let through here and judged by MidiButtonRuleText. The candidate is
// skipped by address, so the list must hold that same object, not a copy.
const MidiMapping* FindMidiMappingWithSameInput(const std::vector<const MidiMapping*>& list,
                                                const MidiMapping* candidate) {
    if (candidate == nullptr || !IsMappableKind(KindOf(candidate->status))) return nullptr;
    for (const MidiMapping* m : list) {
        if (m == nullptr || m == candidate || !SameInput(*m, *candidate)) continue;
        // Pitch bend has no button gestures to tell two mappings apart, so any second user of it
        // is a clash.
        if (KindOf(candidate->status) == 0xE0) return m;
        if (m->gesture == "legacy" || candidate->gesture == "legacy") return m;
    }
    return nullptr;
}

std::string DescribeMappingOwner(Song& song, const MidiMapping& mapping) {
    std::string owner;
    // A pending track number wins over the parent track. After it comes the visible number, then
    // the raw index when the parent is not a regular track, and GLOBAL for a negative parent.
    if (mapping.pendingVisibleTrack >= 1) {
        owner = "Track " + std::to_string(mapping.pendingVisibleTrack) + " (inactive)";
    } else if (mapping.parentTrack >= 0) {
        const int32_t visible = TrackIndexToVisibleNumber(&song, mapping.parentTrack);
        owner = visible >= 1 ? "Track " + std::to_string(visible)
                             : "Track index " + std::to_string(mapping.parentTrack);
    } else {
        owner = "GLOBAL";
    }
    std::string text = owner + " " + mapping.controlName;
    if (!mapping.gesture.empty() && mapping.gesture != "legacy") text += " (" + mapping.gesture + ")";
    return text;
}

// Lists each other mapping on the same input, whatever its gesture, joined by " | ". Empty when
// the candidate is alone there.
std::string DescribeMidiInputConflict(Song& song, const std::vector<const MidiMapping*>& list,
                                      const MidiMapping& candidate) {
    std::string text;
    for (const MidiMapping* m : list) {
        if (m == nullptr || m == &candidate || !SameInput(*m, candidate)) continue;
        if (!text.empty()) text += " | ";
        text += DescribeMappingOwner(song, *m);
    }
    return text;
}

// Checks all mappings of the candidate's button in one pass, the candidate included if it is in
// the set. Each explicit gesture contributes its bit to a mask, and the flags gathered on the way
// pick one message at the end. An empty result means no rule is broken.
std::string MidiButtonRuleText(const std::vector<const MidiMapping*>& set, const MidiMapping& candidate) {
    const uint8_t kind = KindOf(candidate.status);
    if (kind != 0x80 && kind != 0x90 && kind != 0xB0) return {};
    bool legacy_seen = false, unsupported = false, duplicate = false, cc_differ = false, cc_taken = false;
    // Placeholder values; the first accepted control change mapping replaces them and later ones
    // are compared with it.
    uint8_t mask = 0, ref_press = 127, ref_release = 0;
    for (const MidiMapping* m : set) {
        if (m == nullptr || !SameInput(*m, candidate)) continue;
        if (m->gesture == "legacy") {
            legacy_seen = true;
            continue;
        }
        const int p = ParseMidiPressType(m->gesture);
        // Refused are unparsed gestures, mappings not in a button mode, and gesture 16 on anything
        // but a momentary timer tempo nudge. They stay out of the mask.
        if (p == 0 || !IsButtonMidiMapMode(*m) || (p == 16 && !IsMomentaryTimerTempoNudge(*m))) {
            unsupported = true;
            continue;
        }
        if (kind == 0xB0) {
            if (!cc_taken) {
                ref_press = m->ccPressValue;
                ref_release = m->ccReleaseValue;
                cc_taken = true;
            } else if (m->ccPressValue != ref_press || m->ccReleaseValue != ref_release) {
                cc_differ = true;
            }
            // Also catches a single mapping whose two values are equal, which the comparison with
            // the reference cannot see.
            if (m->ccPressValue == m->ccReleaseValue) cc_differ = true;
        }
        // A bit already in the mask means an earlier mapping took this gesture.
        if (mask & p) duplicate = true;
        mask = static_cast<uint8_t>(mask | p);
    }
    // Gesture 16 must be alone on its button: mask 16 passes, 17 (16 and 1) does not, while 3 (1
    // and 2) is no hold conflict.
    const bool hold_shared = (mask & 16) && (mask & ~16);
    if (hold_shared) unsupported = true;
    // Nothing but legacy mappings, or none at all: the gesture rules do not apply.
    if (mask == 0 && !unsupported) return {};
    std::string text;
    // Only the first broken rule is reported. The hold test must stay ahead of the general one,
    // because a shared hold sets both flags.
    if (legacy_seen) {
        text = kLegacyText;
    } else if (duplicate) {
        text = kDuplicateText;
    } else if (cc_differ) {
        text = kCcText;
    } else if (hold_shared) {
        text = kPressHoldText;
    } else if (unsupported) {
        text = kUnsupportedText;
    }
    return text;
}

// Tests the map as it would look after the edit, without touching the song. The candidate takes
// the place of the existing mapping, or is appended when there is none to replace. Empty text
// means the edit is acceptable.
std::string ValidateMidiMappingEdit(Song& song, const MidiMapping* existing, const MidiMapping& candidate) {
    const uint8_t kind = KindOf(candidate.status);
    if (!IsMappableKind(kind)) return {};
    std::vector<const MidiMapping*> edited;
    bool placed = false;
    for (const MidiMapping* m : song.midi_map) {
        if (existing != nullptr && m == existing) {
            // Leaving the old version out keeps the candidate from conflicting with itself.
            edited.push_back(&candidate);
            placed = true;
        } else {
            edited.push_back(m);
        }
    }
    if (!placed) edited.push_back(&candidate);

    // The outright clash comes first, since its message names the owners directly; only then are
    // the gesture rules applied.
    if (FindMidiMappingWithSameInput(edited, &candidate) != nullptr)
        return "MIDI input already mapped to " + DescribeMidiInputConflict(song, edited, candidate);
    std::string text = MidiButtonRuleText(edited, candidate);
    if (text.empty()) return {};
    const std::string owners = DescribeMidiInputConflict(song, edited, candidate);
    // No owners are added when the candidate breaks a rule on its own, such as with an unsupported
    // gesture on an otherwise unused button.
    if (!owners.empty()) text += ": " + owners;
    return text;
}
