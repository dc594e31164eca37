// Gesture summaries, the legacy and gesture roads and the mapped actions. The roads and the actions
// run on the core thread inside the block render: they read the renderer's track snapshot instead of
// taking the Song's lock, push their commands to the command ring and never allocate or log.
// `UpdateMidiControlName` runs where the map is edited (engine paused, or core-thread structural
// edits) and may allocate while it installs the actions.
#include "midimap/midi_map_engine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "song/midi_input_path.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "tracks/timed_queue_action.h"
#include "tracks/track.h"

namespace {

// Only the high nibble counts, so a status that also carries a channel compares equal to the bare
// kind: 0x93 gives 0x90. A status below 16 gives 0, which matches no kind.
uint8_t KindOf(uint64_t status) { return static_cast<uint8_t>(status & 0xF0); }
bool IsNoteKind(uint8_t kind) { return kind == 0x80 || kind == 0x90; }

// Note on and note off are one button, so a mapping stored as 0x90 also answers a 0x80 message.
// Pitch bend and the other kinds match nothing here and so never enter a button summary.
bool KindMatchesButton(uint8_t mapping_kind, uint8_t status_kind) {
    if (status_kind == 0xB0) return mapping_kind == 0xB0;
    if (IsNoteKind(status_kind)) return IsNoteKind(mapping_kind);
    return false;
}

// Such a mapping names a visible track number with no list position yet. Both roads skip it when
// they pick a target, but the button summary does not test for it and still counts its gesture.
bool IsPending(const MidiMapping& m) { return m.pendingVisibleTrack >= 1; }

bool HasTracks(Song& song) { return !song.get_audio_track_snapshot().empty(); }

void Push(UiCommand& cmd) {
    // A full ring or a shut-down drops the command: a MIDI press is never worth a wait.
    TryPushUiCommand(cmd);
}

// ---- Actions ------------------------------------------------------------------------------------

template <int Kind>
void PushTrackFlagToggle(Song* song, int32_t index, bool Track::*flag) {
    // The track is looked up at press time. The payload carries the wanted value, not a request to
    // flip: a muted track sends 0, an unmuted one 1. The flag itself is not written here.
    Track* track = GetTrackByIndexOrSelected(*song, index);
    if (track == nullptr) return;
    UiCommand cmd;
    cmd.emplace<Kind>(ui_cmd::TrackFlagPayload{track->id, static_cast<uint8_t>(track->*flag ? 0 : 1)});
    Push(cmd);
}

// Kind selects the command by number, so the number and the payload type must agree; changing one
// means changing the other.
template <int Kind>
void PushTrackParam(Song* song, int32_t index, int32_t param_index, float value) {
    Track* track = GetTrackByIndexOrSelected(*song, index);
    if (track == nullptr) return;
    UiCommand cmd;
    cmd.emplace<Kind>(ui_cmd::TrackParamPayload{track->id, param_index, value, 1});
    Push(cmd);
}

void PushTempo(double bpm, uint8_t continuous) {
    UiCommand cmd;
    // The clamp covers both callers: stepping down from 1 stays at 1, and a raw value of 0 becomes
    // 1.
    cmd.emplace<10>(ui_cmd::TempoSetPayload{std::clamp(bpm, 1.0, 999.0), continuous});
    Push(cmd);
}

double CurrentTempo(Song* song) { return song->metro != nullptr ? song->metro->get_bpm() : 120.0; }

int32_t LastScene(Song& song) {
    const std::vector<Track*>& tracks = song.get_audio_track_snapshot();
    if (tracks.empty() || tracks.front() == nullptr) return 0;
    // The first track stands for all of them. A track without scenes gives -1, which the resolver
    // raises to 0 before it clamps.
    return static_cast<int32_t>(tracks.front()->scenes.size()) - 1;
}

// The scene of a launch still queued; false when none is queued or the queue is busy right now (the
// core thread must not wait for the user-interface thread).
bool PendingSceneLaunchNonBlocking(Song& song, int32_t& scene) {
    std::unique_lock<std::mutex> lock(song.timed_queue_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (const TimedQueueAction* action : song.timed_queue) {
        // The first scene change in queue order wins; later ones are not looked at.
        if (action != nullptr && action->kind == SceneChange) {
            scene = action->sceneId;
            return true;
        }
    }
    return false;
}

// Decimal number after a prefix: leading blanks and a sign allowed, trailing text ignored; -1 for
// no digits or a value outside 32 bits.
int64_t ReadSceneNumber(const std::string& name, size_t prefix_length) {
    const char* text = name.c_str() + prefix_length;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // reject a good number.
    errno = 0;
    const long long n = std::strtoll(text, &end, 10);
    // Failure is INT64_MIN, not -1. Accepted numbers fit 32 bits, so the marker cannot collide
    // with one, whereas -1 can be read from the text itself.
    if (end == text || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return INT64_MIN;
    return n;
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test that
// does not scan the rest of the name.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

void RunSceneAction(Song* song, const std::string& name) {
    if (!HasTracks(*song)) return;
    // Resolving happens at each press, because the current and neighbouring scenes move. It can
    // also advance the scene mirror, so it should run once per press.
    const int32_t scene = ResolveMidiMapSceneTargetIndex(*song, name);
    // Numbers in names start at 1, so "SCENE_FIRE_0" resolves to -1 and ends here, as does a name
    // with no readable number.
    if (scene < 0) return;
    UiCommand cmd;
    if (StartsWith(name, "SCENE_FIRE") || name == "SCENE_PREV" || name == "SCENE_NEXT") {
        cmd.emplace<155>(ui_cmd::FireScenePayload{scene, 1, 0, 1});
    } else if (StartsWith(name, "SCENE_STOP")) {
        cmd.emplace<156>(ui_cmd::SceneIndexPayload{scene});
    } else if (StartsWith(name, "SCENE_RECORD")) {
        cmd.emplace<157>(ui_cmd::SceneIndexPayload{scene});
    } else {
        return;
    }
    Push(cmd);
}

bool IsSceneName(const std::string& name) {
    return name == "SCENE_PREV" || name == "SCENE_NEXT" || StartsWith(name, "SCENE_FIRE_") ||
           StartsWith(name, "SCENE_STOP_") || StartsWith(name, "SCENE_RECORD_");
}

void SetButtonType(MidiMapping& mapping) {
    // A toggle choice survives. Anything else, such as "expression" left over from an earlier
    // control name, becomes momentary.
    if (mapping.ctrlType != "toggle") mapping.ctrlType = "momentary";
}

// ---- Hooks for the Song's input path -----------------------------------------------------------

void TriggersHook(MidiGestureProfile& out, const std::vector<MidiMapping*>& mappings, uint8_t data1,
                  int8_t channel, uint8_t type) {
    // The cast through uint8_t gives the same channel key as the press event handler, so the
    // summary taken here and the one taken later look at the same mappings.
    const ButtonGestureSummary s =
        EvaluateMidiMappingTriggers(mappings, data1, static_cast<uint8_t>(channel), type);
    out = MidiGestureProfile{};
    out.mask = s.gestureMask;
    out.legacyExplicitConflict = s.hasLegacy;
    out.unsupportedGesture = s.invalid;
    out.sameGestureConflict = s.duplicateGesture;
    out.ccValuesDiffer = s.ccValuesMismatch;
    out.pressValue = s.ccPressValue;
    out.releaseValue = s.ccReleaseValue;
}

void PressEventHook(Song& song, const MidiGestureEvent& event) {
    HandleMidiMappingPressEvent(song, event.kind, event.input);
}

void EvaluateHook(MidiMapping& mapping) { mapping.evaluate(); }
void TickHook(MidiMapping& mapping, int64_t now_ns) { mapping.tick_press_hold(now_ns); }

void LegacyHook(Song& song, uint8_t status, uint8_t number, uint8_t value, int32_t state, int32_t channel) {
    // One record for the core thread, reused for every message.
    static MidiMapping in;
    // The record outlives the call, so every field the dispatch reads (status, note, state, value,
    // channel) has to be overwritten for each message, or the previous message would leak into
    // this one.
    in.msgType = "std";
    in.status = status;
    in.note = number;
    in.state = state;
    in.value = value;
    in.channel = static_cast<uint64_t>(channel);
    DispatchMidiToMappings(song, in);
}

}  // namespace

bool IsCleanButtonSummary(const ButtonGestureSummary& s) {
    // An empty mask fails as well: a button with no usable explicit gesture is not clean and is
    // left to the legacy road.
    return s.gestureMask != 0 && !s.hasLegacy && !s.invalid && !s.duplicateGesture && !s.ccValuesMismatch;
}

ButtonGestureSummary EvaluateMidiMappingTriggers(const std::vector<MidiMapping*>& mappings, uint64_t number,
                                                 uint64_t channel, uint8_t status_kind) {
    // One pass folds all matching mappings together. A single press (flag 1) and a long press
    // (flag 4) on the same note give mask 5. For notes the CC values stay at their defaults.
    ButtonGestureSummary s;
    bool cc_taken = false;
    for (const MidiMapping* m : mappings) {
        if (m == nullptr || m->note != number || m->channel != channel) continue;
        if (!KindMatchesButton(KindOf(m->status), status_kind)) continue;
        // A legacy mapping only raises its flag. It adds nothing to the mask, and its CC values
        // are not compared.
        if (m->gesture == "legacy") {
            s.hasLegacy = true;
            continue;
        }
        const int flag = ParseMidiPressType(m->gesture);
        // Flag 0 is a gesture text that does not parse. Flag 16, press_hold, is accepted only on a
        // tempo nudge. An invalid mapping stays out of the mask but still makes the whole button
        // unclean.
        if (flag == 0 || !IsButtonMidiMapMode(*m) || (flag == 16 && !IsMomentaryTimerTempoNudge(*m))) {
            s.invalid = true;
            continue;
        }
        if (status_kind == 0xB0) {
            // The first CC mapping sets the pair that the others must repeat: 127/0 followed by
            // 100/0 is a mismatch, since one button can have only one press and one release value.
            if (!cc_taken) {
                s.ccPressValue = m->ccPressValue;
                s.ccReleaseValue = m->ccReleaseValue;
                cc_taken = true;
            } else if (m->ccPressValue != s.ccPressValue || m->ccReleaseValue != s.ccReleaseValue) {
                s.ccValuesMismatch = true;
            }
            // With equal values a press could not be told from a release, so even a lone mapping
            // is refused.
            if (m->ccPressValue == m->ccReleaseValue) s.ccValuesMismatch = true;
        }
        // The test has to come before the flag is merged, otherwise every gesture would look like
        // its own duplicate.
        if (s.gestureMask & flag) s.duplicateGesture = true;
        s.gestureMask = static_cast<uint8_t>(s.gestureMask | flag);
    }
    // press_hold must have the button to itself. Mask 16 passes, while 17 (press_hold with single)
    // is invalid. This waits for the full mask, so the order of the mappings does not matter.
    if ((s.gestureMask & 16) && (s.gestureMask & ~16)) s.invalid = true;
    return s;
}

void DispatchMidiToMappings(Song& song, const MidiMapping& in) {
    const uint8_t kind = KindOf(in.status);
    if (kind == 0xE0) {
        // Pitch bend mappings are one per direction, with note 0 or 1, and the message's note
        // names the direction now active. With note 1 the mapping for 1 is switched on and an
        // active mapping for 0 is switched off. Any other note switches both off. There is no
        // early return, because one message may have to do both.
        for (MidiMapping* m : song.midi_map) {
            if (m == nullptr || KindOf(m->status) != 0xE0 || IsPending(*m) || m->channel != in.channel)
                continue;
            if (m->note != 0 && m->note != 1) continue;
            const bool on = in.note == m->note;
            // Bend messages arrive in streams; a mapping whose active flag already agrees with the
            // direction is not evaluated again.
            if (on == m->active) continue;
            m->state = on ? 1 : 0;
            m->value = in.value;
            if (HasTracks(song)) m->evaluate();
        }
        return;
    }
    bool legacy_only = false;
    if (IsNoteKind(kind) || kind == 0xB0) {
        const ButtonGestureSummary s = EvaluateMidiMappingTriggers(song.midi_map, in.note, in.channel, kind);
        // A clean button is served by its press events. Going on here would let one physical press
        // act twice.
        if (IsCleanButtonSummary(s)) return;
        // When explicit gestures exist but the button is not clean, only its legacy mappings may
        // answer. Mask 1 plus a legacy mapping sets this; a button with legacy mappings alone
        // leaves it false, and the scan below still finds them.
        legacy_only = !(s.gestureMask == 0 && !s.invalid);
    }
    for (MidiMapping* m : song.midi_map) {
        // A null entry is skipped; writing a warning from inside the block would be I/O.
        if (m == nullptr || IsPending(*m)) continue;
        if (legacy_only && m->gesture != "legacy") continue;
        if (m->note != in.note || m->channel != in.channel) continue;
        const uint8_t mkind = KindOf(m->status);
        // A stored status below 16 has no kind, so it accepts every message kind. The summary
        // above never sees such a mapping, because its kind is 0.
        const bool matches = m->status < 16 || (IsNoteKind(mkind) && IsNoteKind(kind)) || mkind == kind;
        if (!matches) continue;
        if (HasTracks(song)) {
            m->state = in.state;
            m->value = in.value;
            m->evaluate();
        }
        // The first match ends the search even when there are no tracks to act on, so map order
        // decides between mappings that share an input.
        return;
    }
}

void HandleMidiMappingPressEvent(Song& song, int code, const MidiInputRecord& event) {
    // The event was recorded under an earlier map if the generations differ, and its button may
    // now mean something else, so it is dropped.
    if (event.map_generation != song.midi_map_generation.load(std::memory_order_acquire)) return;
    if (code < 0 || code > 4) return;
    // The range check above keeps this shift within the five gesture flags: code 3, a triple
    // press, gives 8.
    const int flag = 1 << code;
    const uint64_t channel = static_cast<uint8_t>(event.channel);
    // The summary is taken again from the present map instead of being trusted from the time of
    // the press.
    const ButtonGestureSummary s =
        EvaluateMidiMappingTriggers(song.midi_map, event.data1, channel, event.type);
    if (!IsCleanButtonSummary(s) || (s.gestureMask & flag) == 0) return;
    MidiMapping* target = nullptr;
    for (MidiMapping* m : song.midi_map) {
        if (m == nullptr || IsPending(*m) || m->note != event.data1 || m->channel != channel) continue;
        if (!KindMatchesButton(KindOf(m->status), event.type)) continue;
        // A clean button holds each gesture once, so the first mapping that fits is the only one.
        if (ParseMidiPressType(m->gesture) != flag || !IsButtonMidiMapMode(*m)) continue;
        target = m;
        break;
    }
    if (target == nullptr || !HasTracks(song)) return;
    MidiMapping& m = *target;
    if (IsMomentaryTimerTempoNudge(m)) {
        if (code == 2 || code == 4) {
            // A hold already running is left as it is; starting it again would reset its timing
            // and source.
            if (m.holdActive) return;
            m.state = 1;
            m.value = event.data2;
            // State stays 1 after this call. Unlike the ordinary path below, no release follows,
            // because the hold continues.
            m.evaluate();
            m.holdActive = true;
            m.holdSource = event.device;
            m.holdGeneration = event.map_generation;
            // Only press_hold is given a repeat time; a long press holds without one. The widening
            // to 64 bits precedes the multiplication because 2,200 ms is 2,200,000,000 ns, more
            // than 32 signed bits can hold.
            if (code == 4) {
                const int64_t now = MidiMappingNowNs();
                m.holdStartTime = now;
                m.nextRepeatTime =
                    now + static_cast<int64_t>(GetMidiPressHoldTimings().initialDelayMs) * 1'000'000;
            }
        } else {
            m.fire_action();
        }
        return;
    }
    // A finished gesture has no release of its own, so both edges are played here: on, then off.
    // Without the second evaluation the mapping would be left in the pressed state.
    m.state = 1;
    m.value = event.data2;
    m.evaluate();
    m.state = 0;
    m.evaluate();
}

// These are the names that UpdateMidiControlName gives a value action instead of a button action;
// the two lists have to change together.
bool IsExpressionControlName(const std::string& name) {
    return name == "GAIN" || name == "PAN" || name == "VOLUME" || name == "SONG_BPM" ||
           name == "METRO_SPEED" || name == "SEND_A" || name == "SEND_B" || name == "SEND_C" ||
           name == "SEND_D";
}

Track* GetTrackByIndexOrSelected(Song& song, int32_t index) {
    const std::vector<Track*>& tracks = song.get_audio_track_snapshot();
    // A position past the end gives null. It does not fall back to the selected track, so a
    // mapping of a missing track cannot act on another one.
    if (index >= 0)
        return static_cast<size_t>(index) < tracks.size() ? tracks[static_cast<size_t>(index)] : nullptr;
    Track* selected = song.selected_track;
    // The pointer is compared with the snapshot before anyone dereferences it, so a selected track
    // that the renderer does not hold is not used.
    if (selected != nullptr && std::find(tracks.begin(), tracks.end(), selected) != tracks.end())
        return selected;
    for (Track* track : tracks) {
        if (track != nullptr && track->selected) return track;
    }
    return nullptr;
}

int32_t ResolveMidiMapSceneTargetIndex(Song& song, const std::string& name) {
    // The upper bound is at least 0, since std::clamp needs a range whose ends are in order even
    // when there are no scenes.
    const int32_t last = std::max(0, LastScene(song));
    auto clamp = [last](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, 0, last)); };
    // These names must be tested before the numbered prefixes, which they also match; "CURRENT"
    // would fail to parse as a number.
    if (name == "SCENE_FIRE_CURRENT" || name == "SCENE_STOP_CURRENT" || name == "SCENE_RECORD_CURRENT")
        return clamp(song.currentScene);
    if (name == "SCENE_PREV" || name == "SCENE_NEXT") {
        int32_t base = 0;
        int32_t pending = -1;
        const int32_t mirror = song.current_scene_mirror.load(std::memory_order_relaxed);
        // The starting point is the queued launch, then the mirror, then the playing scene. A busy
        // queue counts as no launch and falls through to the mirror.
        if (PendingSceneLaunchNonBlocking(song, pending) && pending >= 0) {
            base = clamp(pending);
        } else if (mirror >= 0) {
            base = clamp(mirror);
        } else {
            base = clamp(song.currentScene);
        }
        const int32_t result = clamp(static_cast<int64_t>(base) + (name == "SCENE_PREV" ? -1 : 1));
        // Storing the target lets quick presses add up before any launch happens. With five
        // scenes, scene 2 current and no queued launch, NEXT gives 3, then 4, and then stays at 4.
        song.current_scene_mirror.store(result, std::memory_order_relaxed);
        return result;
    }
    if (StartsWith(name, "SCENE_FIRE_")) {
        const int64_t n = ReadSceneNumber(name, 11);
        if (n == INT64_MIN) return -1;
        // "SCENE_FIRE_3" becomes index 2. The returned index is not limited to the scene count;
        // only the mirror is clamped.
        const int64_t result = n - 1;
        if (result >= 0) song.current_scene_mirror.store(clamp(result), std::memory_order_relaxed);
        // Subtracting 1 from the smallest 32-bit number would leave the range of the cast, so the
        // result is held at INT32_MIN.
        return static_cast<int32_t>(std::max<int64_t>(result, INT32_MIN));
    }
    if (StartsWith(name, "SCENE_STOP_") || StartsWith(name, "SCENE_RECORD_")) {
        // The lengths are those of the two prefixes. Stop and record leave the mirror alone,
        // because they do not change which scene PREV and NEXT start from.
        const int64_t n = ReadSceneNumber(name, StartsWith(name, "SCENE_STOP_") ? 11 : 13);
        if (n == INT64_MIN) return -1;
        return static_cast<int32_t>(std::max<int64_t>(n - 1, INT32_MIN));
    }
    return -1;
}

void UpdateMidiControlName(Song& song, MidiMapping& mapping, const std::string& name) {
    // The name is stored before any check, so a mapping that gets no action below still keeps its
    // text.
    mapping.set_control_name(name);
    size_t track_count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        track_count = song.tracks.size();
    }
    if (mapping.pendingVisibleTrack >= 1 || mapping.parentTrack < -1) return;
    if (mapping.parentTrack >= 0 && static_cast<size_t>(mapping.parentTrack) >= track_count) return;

    Song* s = &song;
    // The actions capture this position, not a track pointer, and look the track up at each press.
    // When parentTrack changes, this function has to run again or the old position stays in use.
    // For GLOBAL the -1 means the selected track.
    const int32_t index = mapping.parentTrack;
    const bool global = index == -1;
    if ((name == "NEXT_TRACK" || name == "TRACK_NEXT" || name == "PREVIOUS_TRACK" || name == "TRACK_PREV")) {
        if (!global) return;
        SetButtonType(mapping);
        const uint8_t next = (name == "NEXT_TRACK" || name == "TRACK_NEXT") ? 1 : 0;
        mapping.set_action([next] {
            UiCommand cmd;
            cmd.emplace<73>(ui_cmd::SelectAdjacentTrackPayload{next});
            Push(cmd);
        });
    } else if (name == "SCENE_FIRE_CURRENT" || name == "SCENE_STOP_CURRENT" ||
               name == "SCENE_RECORD_CURRENT" || IsSceneName(name)) {
        SetButtonType(mapping);
        // The name is captured by value, since the parameter is a reference that may be gone when
        // the button is pressed.
        mapping.set_action([s, name] { RunSceneAction(s, name); });
    } else if (name == "PLAY_SONG") {
        SetButtonType(mapping);
        mapping.set_action([] {
            UiCommand cmd;
            cmd.emplace<0>(ui_cmd::TransportPlayPayload{0});
            Push(cmd);
        });
    } else if (name == "STOP_SONG" || name == "PAUSE_SONG") {
        SetButtonType(mapping);
        const bool stop = name == "STOP_SONG";
        mapping.set_action([stop] {
            UiCommand cmd;
            if (stop) {
                cmd.emplace<1>();
            } else {
                cmd.emplace<3>();
            }
            Push(cmd);
        });
    } else if (name == "INC_BPM" || name == "DEC_BPM") {
        mapping.set_ctrl_type("momentary_timer");
        const double step = name == "INC_BPM" ? 1.0 : -1.0;
        // The tempo is read at each firing, so repeats build on the latest value.
        mapping.set_action([s, step] { PushTempo(CurrentTempo(s) + step, 0); });
    } else if (name == "AUTO_SPREAD") {
        SetButtonType(mapping);
        mapping.set_action([s, index] { PushTrackFlagToggle<92>(s, index, &Track::autospread); });
    } else if (name == "PLAY_LOCK") {
        SetButtonType(mapping);
        mapping.set_action([s, index] { PushTrackFlagToggle<99>(s, index, &Track::play_lock); });
    } else if (name == "OVERDUB") {
        SetButtonType(mapping);
        if (global) {
            // The global case is the exception among these actions: it calls the Song directly
            // instead of pushing a command.
            mapping.set_action([s] { s->toggle_global_continuous_overdub(); });
        } else {
            mapping.set_action(
                [s, index] { PushTrackFlagToggle<102>(s, index, &Track::continuous_overdub); });
        }
    } else if (name == "SELECTED_TRACK" || name == "STOP" || name == "FIRE" || name == "UNDO" ||
               name == "REDO" || name == "CLEAR") {
        SetButtonType(mapping);
        const int which = name == "SELECTED_TRACK" ? 72
                          : name == "STOP"         ? 65
                          : name == "FIRE"         ? 60
                          : name == "UNDO"         ? 118
                          : name == "REDO"         ? 119
                                                   : 126;
        // The name was turned into a command number at installation, so a press compares integers
        // and no strings.
        mapping.set_action([s, index, which] {
            Track* track = GetTrackByIndexOrSelected(*s, index);
            if (track == nullptr) return;
            UiCommand cmd;
            switch (which) {
                case 72:
                    cmd.emplace<72>(ui_cmd::SelectTrackPayload{track->id});
                    break;
                case 65:
                    cmd.emplace<65>(ui_cmd::StopTrackPayload{track->id});
                    break;
                case 60:
                    cmd.emplace<60>(ui_cmd::FireTrackNowPayload{track->id, 0, 0});
                    break;
                case 118:
                    cmd.emplace<118>(ui_cmd::TrackIdPayload{track->id});
                    break;
                case 119:
                    cmd.emplace<119>(ui_cmd::TrackIdPayload{track->id});
                    break;
                default:
                    cmd.emplace<126>(ui_cmd::ClearTrackPayload{track->id});
                    break;
            }
            Push(cmd);
        });
    } else if (name == "MUTE") {
        SetButtonType(mapping);
        mapping.set_action([s, index] { PushTrackFlagToggle<75>(s, index, &Track::muted); });
    } else if (name == "SOLO") {
        SetButtonType(mapping);
        mapping.set_action([s, index] { PushTrackFlagToggle<78>(s, index, &Track::solo); });
    } else if (name == "REVERSE") {
        SetButtonType(mapping);
        mapping.set_action([s, index] {
            Track* track = GetTrackByIndexOrSelected(*s, index);
            if (track == nullptr) return;
            UiCommand cmd;
            cmd.emplace<81>(
                ui_cmd::TrackReversePayload{track->id, static_cast<uint8_t>(track->reverse ? 0 : 1), 0});
            Push(cmd);
        });
    } else if (name == "GAIN") {
        mapping.set_ctrl_type("expression");
        mapping.set_value_action([s, index](double v) {
            // Maps 0..1 onto 1..18: 0.5 gives 9.5, and input outside the range is held at the
            // ends.
            PushTrackParam<90>(s, index, 0, static_cast<float>(std::clamp(v, 0.0, 1.0) * 17.0 + 1.0));
        });
    } else if (name == "PAN") {
        mapping.set_ctrl_type("expression");
        mapping.set_value_action([s, index](double v) {
            PushTrackParam<91>(s, index, 0, static_cast<float>(std::clamp(v, 0.0, 1.0)));
        });
    } else if (name == "VOLUME") {
        mapping.set_ctrl_type("expression");
        mapping.set_value_action([s, index](double v) {
            PushTrackParam<88>(s, index, 0, static_cast<float>(std::clamp(v, 0.0, 1.0)));
        });
    } else if (name == "SEND_A" || name == "SEND_B" || name == "SEND_C" || name == "SEND_D") {
        mapping.set_ctrl_type("expression");
        // The last letter gives the send index: "SEND_C" is 2.
        const int32_t send = name.back() - 'A';
        mapping.set_value_action([s, index, send](double v) {
            Track* track = GetTrackByIndexOrSelected(*s, index);
            if (track == nullptr || !IsRegularTrack(track)) return;
            UiCommand cmd;
            cmd.emplace<116>(
                ui_cmd::TrackParamPayload{track->id, send, static_cast<float>(std::clamp(v, 0.0, 1.0)), 1});
            Push(cmd);
        });
    } else if (name == "SONG_BPM" || name == "METRO_SPEED") {
        mapping.set_ctrl_type("expression");
        // The value is taken directly as beats per minute, so it is not limited to 0..1 as the
        // level controls are; PushTempo holds it to 1..999.
        mapping.set_value_action([](double v) { PushTempo(v, 1); });
    }
}

void InstallMidiMappingEngine() {
    MidiMappingHooks hooks;
    hooks.evaluate_triggers = &TriggersHook;
    hooks.handle_press_event = &PressEventHook;
    hooks.evaluate = &EvaluateHook;
    hooks.tick_press_hold = &TickHook;
    hooks.update_control_name = &UpdateMidiControlName;
    hooks.dispatch_legacy = &LegacyHook;
    SetMidiMappingHooks(hooks);
}
