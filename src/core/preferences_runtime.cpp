// The run-time preferences apply. Core thread, between blocks.
#include "core/preferences_runtime.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audio/audio_device_list.h"
#include "audio/audio_server.h"
#include "audio/master.h"
#include "audio/midi_routing.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/master_state_commands.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

// Applies a preferences command to the running Song and records the change for undo. The command
// captures the present state, lays the payload over a copy, applies the copy and captures again,
// so the history entry holds the values the Song took, not the ones asked for. Capture, apply and
// compare are separate functions that pass one PreferencesRuntimeState between them, and a null
// Song ends capture and apply early. MIDI port routing arrives in the same payload but is applied
// first, on its own path, and does not enter the undo entry.
constexpr float kLimiterMax = 0.9999f;

// An unknown mode falls back to 0 instead of the nearest valid one: 3 gives 0, not 2.
int32_t BpmNoteMode(int32_t v) { return v >= 0 && v <= 2 ? v : 0; }
// Anything outside 0..15 becomes -1, so 16 turns into -1 rather than 15.
int32_t BpmNoteChannel(int32_t v) { return v >= 0 && v <= 15 ? v : -1; }

// Builds the port list for one direction from the payload. Ports without a name or not enabled are
// left out of the result altogether.
std::vector<MidiRoutingEntry> RoutingFromPayload(const std::vector<ui_cmd::MidiRoutingEntryPayload>& list,
                                                 bool input) {
    const SongSettings prefs = GetPreferencesSnapshot();
    const std::vector<MidiPortRoutingEntry>& stored = input ? prefs.midiInputRouting : prefs.midiOutputRouting;
    std::vector<MidiRoutingEntry> out;
    for (const ui_cmd::MidiRoutingEntryPayload& e : list) {
        if (e.name.empty() || e.enabled == 0) continue;
        MidiRoutingEntry entry{e.name, true, false, input};
        // A stored entry replaces the default built above. The loop runs to its end, so with
        // duplicate names the last stored entry wins.
        for (const MidiPortRoutingEntry& s : stored) {
            if (s.name == e.name) entry = s;
        }
        out.push_back(entry);
    }
    return out;
}

void PreferencesRuntimeBranch(CoreThread& core, UiCommand& cmd) {
    Song* song = core.song();
    const auto* p = cmd.get_if<17>();
    // Without a Song or a payload of this kind the command ends before the MIDI routing is
    // touched.
    if (song == nullptr || p == nullptr) return;
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    if (p->hasMidiRouting && core.audioServer() != nullptr) {
        // The payload carries a port's name and whether it serves tracks; the other roles follow the
        // stored routing lists.
        LiveMidiRoutingRequest routing{true, RoutingFromPayload(p->midiInputRouting, true),
                                       RoutingFromPayload(p->midiOutputRouting, false)};
        DeviceSelectionMemory memory;
        ApplyLiveMidiRouting(*core.audioServer(), core.midiServer(), routing, memory);
    }
    const PreferencesRuntimeState before = CapturePreferencesRuntimeState(song);
    // Starting from the captured state carries over what the payload does not set, such as
    // bpmNoteCaptureBase.
    PreferencesRuntimeState next = before;
    next.metronomeRouteToPfl = p->metronomeRouteToPfl != 0;
    next.pflMutesTrack = p->pflMutesTrack != 0;
    next.bpmNoteMode = BpmNoteMode(p->bpmNoteMode);
    next.bpmNoteRoot = std::clamp(p->bpmNoteRoot, 0, 127);
    next.bpmNoteChannel = BpmNoteChannel(p->bpmNoteChannel);
    next.softLimiterEnabled = p->softLimiterEnabled != 0;
    // The limiter values go in unchecked; the apply tests them for NaN, infinity and range.
    next.softLimiterThreshold = p->softLimiterThreshold;
    next.softLimiterCeiling = p->softLimiterCeiling;
    next.qRandomLayerSavePolicy = std::clamp(p->qRandomLayerSavePolicy, 0, 2);
    next.qRandomLayerSaveFeedbackThresholdPercent =
        std::clamp(p->qRandomLayerSaveFeedbackThresholdPercent, 0, 100);
    std::vector<int32_t> changed;
    ApplyPreferencesRuntimeState(song, next, changed);
    // The apply has no access to the core thread, so it only collects ids and the marking happens
    // here.
    for (int32_t id : changed) core.markTrackStateDirty_(id);
    // Runs when the mode changes to a non-zero one: 0 to 1 and 1 to 2 do, 2 to 2 does not. It has
    // to follow the apply, which writes the captured base back into tempo_copy.
    if (next.bpmNoteMode != 0 && next.bpmNoteMode != before.bpmNoteMode) song->sync_tempo_copy_from_metro();
    const PreferencesRuntimeState after = CapturePreferencesRuntimeState(song);
    // A payload that changes nothing after clamping leaves no undo entry. With the mode at 0, a
    // payload mode of 7 becomes 0 and compares equal.
    if (SamePreferencesRuntimeState(before, after) || ctx.history == nullptr) return;
    SessionHistoryAction action;
    action.kind = PreferencesChanged;
    action.newPreferences = after;
    action.oldPreferences = before;
    ctx.history->record(std::move(action));
}

}  // namespace

PreferencesRuntimeState CapturePreferencesRuntimeState(const Song* song) {
    PreferencesRuntimeState s;
    if (song == nullptr) return s;
    s.metronomeRouteToPfl = song->routeToPfl;
    s.pflMutesTrack = song->pflMutesTrack;
    s.bpmNoteMode = song->bpmNoteMode;
    s.bpmNoteRoot = song->bpmNoteRoot;
    s.bpmNoteChannel = song->bpmNoteChannel;
    s.bpmNoteCaptureBase = song->tempo_copy;
    if (song->master != nullptr) {
        s.softLimiterEnabled = song->master->get_soft_limiter_enabled();
        s.softLimiterThreshold = song->master->get_soft_limiter_threshold();
        s.softLimiterCeiling = song->master->get_soft_limiter_ceiling();
    }
    // Clamped on reading with the same bounds the command uses, so both sides of the comparison
    // lie in one range.
    s.qRandomLayerSavePolicy = std::clamp(song->get_q_random_layer_save_policy(), 0, 2);
    s.qRandomLayerSaveFeedbackThresholdPercent =
        std::clamp(song->get_q_random_layer_save_feedback_threshold_percent(), 0, 100);
    return s;
}

void ApplyPreferencesRuntimeState(Song* song, const PreferencesRuntimeState& s,
                                  std::vector<int32_t>& changed) {
    if (song == nullptr) return;
    SetMetronomeRouteFlag(song, s.metronomeRouteToPfl);
    if (song->metro != nullptr) PublishMetronomeStateEvent(MakeMetronomeStateEvent(*song));
    // The previous flag is kept because the tracks are visited only when it really changes.
    const bool old_mutes = song->pflMutesTrack;
    song->pflMutesTrack = s.pflMutesTrack;
    if (old_mutes != s.pflMutesTrack) {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        for (Track* track : song->tracks) {
            if (track == nullptr) continue;
            if (s.pflMutesTrack && track->pfl) {
                // A track the user muted keeps its mute as the user's.
                if (!track->muted) {
                    track->set_muted(true);
                    track->pfl_muted_track = true;
                    changed.push_back(track->id);
                }
            } else if (!s.pflMutesTrack && track->pfl_muted_track) {
                // Only mutes marked as coming from PFL are lifted; a mute without that mark stays.
                track->set_muted(false);
                track->pfl_muted_track = false;
                changed.push_back(track->id);
            }
        }
    }
    song->bpmNoteMode = BpmNoteMode(s.bpmNoteMode);
    song->bpmNoteRoot = std::clamp(s.bpmNoteRoot, 0, 127);
    song->bpmNoteChannel = BpmNoteChannel(s.bpmNoteChannel);
    song->tempo_copy = s.bpmNoteCaptureBase;
    if (Master* master = song->master) {
        float threshold = master->get_soft_limiter_threshold();
        float ceiling = master->get_soft_limiter_ceiling();
        // The threshold goes first and may push the ceiling up. With a current ceiling of 0.9, a
        // threshold of 0.95 moves it to 0.951. A value that is not finite leaves the current one
        // in place.
        if (std::isfinite(s.softLimiterThreshold)) {
            threshold = std::clamp(s.softLimiterThreshold, 0.0f, kLimiterMax);
            if (threshold >= ceiling) ceiling = std::min(threshold + 0.001f, kLimiterMax);
        }
        // The ceiling goes second and wins a conflict: threshold 0.95 with ceiling 0.9 ends as
        // 0.899 and 0.9. At the ends of the range the two can meet, as with a ceiling of 0, which
        // gives a threshold of 0.
        if (std::isfinite(s.softLimiterCeiling)) {
            ceiling = std::clamp(s.softLimiterCeiling, 0.0f, kLimiterMax);
            if (threshold >= ceiling) threshold = std::max(ceiling - 0.001f, 0.0f);
        }
        master->set_soft_limiter(s.softLimiterEnabled, threshold, ceiling);
    }
    song->set_q_random_layer_save_policy(s.qRandomLayerSavePolicy);
    song->set_q_random_layer_save_feedback_threshold_percent(s.qRandomLayerSaveFeedbackThresholdPercent);
}

// A NaN in any floating field makes the result false, even against itself, because the comparison
// with the tolerance fails.
bool SamePreferencesRuntimeState(const PreferencesRuntimeState& a, const PreferencesRuntimeState& b) {
    return a.metronomeRouteToPfl == b.metronomeRouteToPfl && a.pflMutesTrack == b.pflMutesTrack &&
           a.bpmNoteMode == b.bpmNoteMode && a.bpmNoteRoot == b.bpmNoteRoot &&
           a.bpmNoteChannel == b.bpmNoteChannel && a.softLimiterEnabled == b.softLimiterEnabled &&
           a.qRandomLayerSavePolicy == b.qRandomLayerSavePolicy &&
           a.qRandomLayerSaveFeedbackThresholdPercent == b.qRandomLayerSaveFeedbackThresholdPercent &&
           std::fabs(a.bpmNoteCaptureBase - b.bpmNoteCaptureBase) <= 1e-6 &&
           std::fabs(a.softLimiterThreshold - b.softLimiterThreshold) <= 1e-6f &&
           std::fabs(a.softLimiterCeiling - b.softLimiterCeiling) <= 1e-6f;
}

// The table index must equal the payload index that PreferencesRuntimeBranch reads with
// get_if<17>; changing one without the other makes the branch return without doing anything.
void InstallPreferencesRuntimeCommandBranch(
    std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    table[17].store(&PreferencesRuntimeBranch);
}
