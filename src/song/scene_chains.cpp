// Scene chains: the chain state of the Song, its setters and getters, planning the next automatic step,
// syncing the chain to a scene that has started, the same-scene continuation, the end of a
// non-looping chain, per-scene cycle lengths and the step renumbering after row changes.
// Core thread; getters also run on the UI thread. Everything takes `song_mutex` (recursive).
#include <algorithm>
#include <cmath>

#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "song/scene_chain_ids.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/metro.h"
#include "tracks/midi_clip.h"
#include "tracks/scene.h"
#include "tracks/track.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Decides which scene the chain plays next and when. A launch records a pending step; once its
// scene starts, sync_scene_chain_to_scene makes that step active, moves the cursor and lets
// plan_next_scene_chain_step store a target with a countdown in bars or beats. Setters that change
// the course drop that plan first and, where the chain is running, build a new one. State changes
// happen under song_mutex, and the setters publish after their locked block has ended. Step
// indices hold only for the current list, so the list is normalised and the indices clamped before
// they are relied on.
constexpr const char* kAutoModes[] = {"NextBar",     "SceneCycleBar", "SceneCycleBeat", "FixedBars2",
                                      "FixedBars4",  "FixedBars8",    "FixedBars16",    "FixedBars32",
                                      "FixedBars64", "FixedBars128"};
// Parallel to kAutoModes: index 5, "FixedBars8", gives 8. The first three entries are
// placeholders, since the planner handles those modes without this table.
constexpr int32_t kFixedBars[] = {0, 0, 0, 2, 4, 8, 16, 32, 64, 128};

int32_t AutoModeIndex(const std::string& mode) {
    // The bound must equal the length of kAutoModes, and the position found also selects the entry
    // in kFixedBars.
    for (int32_t i = 0; i < 10; ++i) {
        if (mode == kAutoModes[i]) return i;
    }
    return -1;
}

std::string NormalizeAutoMode(const std::string& mode) {
    // "SceneCycle" is accepted as another spelling of "SceneCycleBar"; other unknown texts fall
    // back to "NextBar", so the setters store only names the planner can look up.
    if (mode == "SceneCycle") return "SceneCycleBar";
    return AutoModeIndex(mode) >= 0 ? mode : "NextBar";
}

// The same in place, without allocating (a canonical id is short enough to live inside its string):
// the scene change inside the block renderer clamps the cursor through it.
void NormalizeListInPlace(std::vector<std::string>& ids, int32_t rows) {
    std::string canonical;
    size_t kept = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (!NormalizeSceneId(ids[i], rows, canonical)) continue;
        // kept never runs ahead of i, so this overwrites only entries already read. If the second
        // of three ids is unusable, the third moves to slot 1 and the erase drops the last slot.
        if (ids[kept] != canonical) ids[kept].assign(canonical);
        ++kept;
    }
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(kept), ids.end());
}

// The row of a step text as the renumbering reads it (no row-count test), -1 when unreadable.
int32_t RowOfStepText(const std::string& text) {
    if (text.size() < 3 || text[0] != 's' || text[1] != 'c') return -1;
    int64_t number = 0;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
        // Checking after each digit stops a long text before the 64-bit number can overflow. It
        // also rejects a leading zero: "sc01" is 0 after its first digit and gives -1, while
        // "sc12" gives row 11.
        if (number - 1 < 0 || number - 1 > 2147483646) return -1;
    }
    return static_cast<int32_t>(number - 1);
}

// The tracks the chain measures and records on; play-locked, record-monitor and return tracks are
// left out.
bool IsOrdinary(const Track* t) { return !t->play_lock && !t->is_record_monitor() && !t->is_return_track(); }

// Drops the track's link to a scene it was to record in, and withdraws a recording trigger that is
// still waiting.
void ForgetRecordingScene(Track* t) {
    t->recording_scene = -1;
    t->pending_cell_scene = -1;
    if (t->recording_triggered) t->set_recording_triggered(false);
}

}  // namespace

std::vector<std::string> NormalizedSceneChainIds(const std::vector<std::string>& ids, int32_t rows) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const std::string& id : ids) {
        std::string canonical;
        if (NormalizeSceneId(id, rows, canonical)) out.push_back(std::move(canonical));
    }
    return out;
}

// Brings list, cursor and pending launch back into agreement. The list goes first because
// normalising can remove steps and so change the count the other two are checked against. A cursor
// of 5 with 3 steps left becomes 2.
void Song::clamp_scene_chain_cursor_() {
    NormalizeListInPlace(sceneChainIds, TotalScenes);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    sceneChainCursor = steps == 0 ? 0 : std::clamp(sceneChainCursor, 0, steps - 1);
    // A pending launch survives only if its step still exists and still names the pending scene;
    // after an edit the same index may point at another scene.
    const bool pending_ok = pendingChainStep >= 0 && pendingChainStep < steps && pendingChainScene >= 0 &&
                            SceneIndexFromId(sceneChainIds[static_cast<size_t>(pendingChainStep)],
                                             TotalScenes) == pendingChainScene;
    if (!pending_ok) {
        pendingChainStep = -1;
        pendingChainScene = -1;
        pendingChainDue = false;
    }
}

// Cancels the planned advance both as stored state and as actions already queued for it.
// pendingChainStep and pendingChainScene stay, so callers that also want to forget a launch reset
// those themselves.
void Song::clear_pending_scene_chain_advance_() {
    Lock lock(song_mutex);
    plannedChainScene = -1;
    plannedChainStep = -1;
    chainBarsRemaining = -1;
    chainBeatsRemaining = -1;
    plannedChainStopAtEnd = false;
    pendingChainDue = false;
    // The queue lock is taken inside song_mutex; code that needs both must keep this order or risk
    // a deadlock.
    std::lock_guard<std::mutex> queue_lock(timed_queue_mutex);
    // A partition rather than a remove, because the tail must still hold the rejected pointers for
    // the loop that frees them. Being stable, it keeps the other actions in their queued order.
    auto keep = std::stable_partition(timed_queue.begin(), timed_queue.end(),
                                      [](TimedQueueAction* a) { return a != nullptr && !a->sceneChainAuto; });
    for (auto it = keep; it != timed_queue.end(); ++it) FreeTimedQueueAction(*it);
    timed_queue.erase(keep, timed_queue.end());
}

namespace {
// Resets only the plan fields. Queued actions and the due flag stay, unlike in
// clear_pending_scene_chain_advance_.
void ClearPlan(Song& s) {
    s.plannedChainScene = -1;
    s.plannedChainStep = -1;
    s.chainBarsRemaining = -1;
    s.chainBeatsRemaining = -1;
    s.plannedChainStopAtEnd = false;
}
}  // namespace

void Song::reset_scene_chain_cycle_references() {
    Lock lock(song_mutex);
    const size_t rows = static_cast<size_t>(std::max(TotalScenes, 0));
    // -1 marks a row as not measured yet; get_scene_cycle_length fills it on the next request.
    sceneChainCycleBarsReference.assign(rows, -1);
    sceneChainCycleBeatsReference.assign(rows, -1);
}

// The length of a scene is that of its longest usable layer, rounded up to whole bars and,
// separately, whole beats of a quarter bar. The result is kept per row until the references are
// reset. A row outside the session, or one with nothing to measure, yields 1 and 1.
void Song::get_scene_cycle_length(int32_t scene, int32_t& bars, int32_t& beats) {
    bars = 1;
    beats = 1;
    Lock lock(song_mutex);
    if (scene < 0 || scene >= TotalScenes) return;
    const size_t s = static_cast<size_t>(scene);
    const bool cached = s < sceneChainCycleBarsReference.size() && s < sceneChainCycleBeatsReference.size();
    if (cached && sceneChainCycleBarsReference[s] > 0 && sceneChainCycleBeatsReference[s] > 0) {
        bars = sceneChainCycleBarsReference[s];
        beats = sceneChainCycleBeatsReference[s];
        return;
    }
    double longest = 0.0;
    for (const Track* t : tracks) {
        if (t == nullptr || !IsOrdinary(t) || s >= t->scenes.size() || t->scenes[s] == nullptr) continue;
        for (const Layer* layer : t->scenes[s]->layers) {
            if (layer == nullptr || layer->free || layer->recording || !LayerHasMaterial(layer)) continue;
            // A layer with material but no known length counts as a quarter bar. Playback length
            // wins over original length, and the MIDI clip's sample count is used only when both
            // are missing.
            double length = 0.25;
            const double playback = layer->PlaybackBars.load();
            if (playback > 0.0) {
                length = playback;
            } else if (layer->OriginalBars > 0.0) {
                length = layer->OriginalBars;
            } else if (layer->midiClip != nullptr && metro != nullptr &&
                       metro->get_samples_per_bar() > 0.0f) {
                length = std::max(1.0, layer->midiClip->LengthSamples / double(metro->get_samples_per_bar()));
            }
            longest = std::max(longest, length);
        }
    }
    if (longest > 0.0) {
        // A longest layer of 1.5 bars gives 2 bars and 6 beats. The small subtraction keeps a
        // rounding error just above 4.0 from becoming 5 bars.
        bars = std::max(1, static_cast<int32_t>(std::ceil(longest - 1e-9)));
        beats = std::max(1, static_cast<int32_t>(std::ceil(4.0 * longest - 1e-9)));
    }
    if (cached) {
        sceneChainCycleBarsReference[s] = bars;
        sceneChainCycleBeatsReference[s] = beats;
    }
}

// Chooses the step after from_step and the countdown to it. It returns false without touching an
// earlier plan when the chain is empty, off or paused, or from_step is out of range, so callers
// that need the old plan gone clear it beforehand. from_step need not be the active step.
bool Song::plan_next_scene_chain_step(int32_t from_step, int32_t current_scene) {
    Lock lock(song_mutex);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    if (steps == 0 || from_step < 0 || from_step >= steps || !sceneChainEnabled || !sceneChainAutoEnabled ||
        sceneChainPaused)
        return false;
    const int32_t mode = AutoModeIndex(sceneChainAutoMode);
    if (mode < 0) {
        ClearPlan(*this);
        return false;
    }
    int32_t next = from_step + 1;
    if (next >= steps) {
        if (sceneChainLoopEnabled) {
            next = 0;
        } else {
            if (current_scene < 0 || current_scene >= TotalScenes) return false;
            // The end of a chain that does not loop is planned too: the current scene stays the
            // target, no step is named, and the flag tells this plan from a normal advance.
            plannedChainScene = current_scene;
            plannedChainStep = -1;
            plannedChainStopAtEnd = true;
            next = -1;
        }
    }
    if (next >= 0) {
        const int32_t scene = SceneIndexFromId(sceneChainIds[static_cast<size_t>(next)], TotalScenes);
        if (scene < 0) return false;
        plannedChainScene = scene;
        plannedChainStep = next;
        plannedChainStopAtEnd = false;
    }
    // Exactly one of the two counters is in use and the other is -1. "NextBar" keeps these
    // starting values, one bar.
    int32_t bars = 1;
    int32_t beats = -1;
    if (mode == 1 || mode == 2) {
        int32_t cycle_bars = 1, cycle_beats = 1;
        // The cycle is measured on the scene now playing, not on the target, because that is the
        // one to be played out before the change.
        get_scene_cycle_length(current_scene, cycle_bars, cycle_beats);
        if (mode == 1) {
            bars = cycle_bars;
        } else {
            bars = -1;
            beats = cycle_beats;
        }
    } else if (mode >= 3) {
        bars = kFixedBars[mode];
    }
    chainBarsRemaining = bars;
    chainBeatsRemaining = beats;
    return true;
}

namespace {
// Re-plans from the active step when the chain runs by itself and the transport plays.
void Replan(Song& s) {
    if (s.sceneChainEnabled && s.sceneChainAutoEnabled && !s.sceneChainPaused &&
        s.sceneChainActiveStep >= 0 && s.transport_run_state.load() == 1)
        s.plan_next_scene_chain_step(s.sceneChainActiveStep, s.currentScene);
}
}  // namespace

void Song::set_scene_chain_ids(const std::vector<std::string>& ids) {
    {
        Lock lock(song_mutex);
        // Makes the cursor a valid index into the old list, which the lookup below depends on.
        clamp_scene_chain_cursor_();
        const std::vector<std::string> old_list = sceneChainIds;
        const int32_t c = sceneChainCursor;
        std::vector<std::string> fresh = NormalizedSceneChainIds(ids, TotalScenes);
        // Storing an equal list changes nothing here, so a running plan and its countdown
        // continue.
        if (fresh != old_list) {
            sceneChainActiveStep = -1;
            pendingChainStep = -1;
            pendingChainScene = -1;
            clear_pending_scene_chain_advance_();
            int32_t cursor = 0;
            if (!fresh.empty() && !old_list.empty()) {
                const std::string& id = old_list[static_cast<size_t>(c)];
                // Counts earlier copies of the cursor's id so the cursor can follow the same
                // occurrence. With old sc1, sc2, sc1 and cursor 2, k is 1; in sc1, sc3, sc2, sc1
                // the second sc1 sits at 3, so the cursor becomes 3.
                const auto k = std::count(old_list.begin(), old_list.begin() + c, id);
                int64_t seen = 0;
                // The fallback when that occurrence is gone: keep the position, limited to the new
                // list.
                cursor = std::clamp(c, 0, static_cast<int32_t>(fresh.size()) - 1);
                for (size_t i = 0; i < fresh.size(); ++i) {
                    if (fresh[i] == id && seen++ == k) {
                        cursor = static_cast<int32_t>(i);
                        break;
                    }
                }
            }
            sceneChainIds = std::move(fresh);
            sceneChainCursor = cursor;
            // Must follow the new list, so the next plan measures its scenes afresh instead of
            // using stored lengths.
            reset_scene_chain_cycle_references();
        }
        clamp_scene_chain_cursor_();
    }
    publish_scene_state_();
}

void Song::set_scene_chain_enabled(bool enabled) {
    {
        Lock lock(song_mutex);
        sceneChainEnabled = enabled;
        // Switching off also ends a pause and releases tracks still waiting to record in a scene.
        // Switching on only sets the flag; a plan comes from a later launch, sync or setter.
        if (!enabled) {
            sceneChainPaused = false;
            sceneChainActiveStep = -1;
            pendingChainStep = -1;
            pendingChainScene = -1;
            clear_pending_scene_chain_advance_();
            for (Track* t : tracks) {
                if (t != nullptr && t->recording_scene >= 0) ForgetRecordingScene(t);
            }
        }
    }
    publish_scene_state_();
}

void Song::set_scene_chain_auto_enabled(bool enabled) {
    {
        Lock lock(song_mutex);
        sceneChainAutoEnabled = enabled;
        // Manual stepping keeps the active step and the pending launch; only the automatic advance
        // is cancelled.
        if (!enabled) clear_pending_scene_chain_advance_();
    }
    publish_scene_state_();
}

void Song::set_scene_chain_auto_mode(const std::string& mode) {
    {
        Lock lock(song_mutex);
        sceneChainAutoMode = NormalizeAutoMode(mode);
        // Runs even when the mode is the same, so setting it again restarts the countdown.
        clear_pending_scene_chain_advance_();
        Replan(*this);
    }
    publish_scene_state_();
}

void Song::set_scene_chain_cursor(int32_t cursor) {
    {
        Lock lock(song_mutex);
        // Stored unchecked and limited by the clamp below, so -3 becomes 0. The plan is dropped
        // because it was made before the move.
        sceneChainCursor = cursor;
        clear_pending_scene_chain_advance_();
        clamp_scene_chain_cursor_();
    }
    publish_scene_state_();
}

void Song::set_scene_chain_paused(bool paused) {
    {
        Lock lock(song_mutex);
        // Leaving early keeps a repeated call from restarting the countdown or publishing.
        if (sceneChainPaused == paused) return;
        // The flag must change before Replan, which plans nothing while the chain is paused.
        sceneChainPaused = paused;
        clear_pending_scene_chain_advance_();
        if (!paused) Replan(*this);
    }
    publish_scene_state_();
}

void Song::set_scene_chain_loop_enabled(bool enabled) {
    {
        Lock lock(song_mutex);
        // As with the pause, a repeated value must not restart the countdown. A real change needs
        // a new plan, since the target after the last step is either step 0 or the stop.
        if (sceneChainLoopEnabled == enabled) return;
        sceneChainLoopEnabled = enabled;
        clear_pending_scene_chain_advance_();
        Replan(*this);
    }
    publish_scene_state_();
}

void Song::set_scene_chain_record_loop_enabled(bool enabled) {
    sceneChainRecordLoopEnabled = enabled;
    publish_scene_state_();
}

void Song::set_scene_chain_state(bool enabled, bool auto_enabled, bool loop, bool record_loop,
                                 const std::string& mode, int32_t cursor) {
    {
        Lock lock(song_mutex);
        const std::string normalized = NormalizeAutoMode(mode);
        // Compared before the fields are overwritten. Record loop and cursor are left out because
        // they do not affect the plan, so changing only those lets the countdown run on.
        const bool unchanged = sceneChainEnabled == enabled && sceneChainAutoEnabled == auto_enabled &&
                               sceneChainLoopEnabled == loop && sceneChainAutoMode == normalized;
        sceneChainEnabled = enabled;
        sceneChainAutoEnabled = auto_enabled;
        sceneChainLoopEnabled = loop;
        sceneChainRecordLoopEnabled = record_loop;
        sceneChainAutoMode = normalized;
        sceneChainCursor = cursor;
        if (enabled) {
            if (!unchanged) {
                clear_pending_scene_chain_advance_();
                Replan(*this);
            }
        } else {
            sceneChainPaused = false;
            sceneChainActiveStep = -1;
            pendingChainStep = -1;
            pendingChainScene = -1;
            pendingChainDue = false;
            clear_pending_scene_chain_advance_();
        }
        clamp_scene_chain_cursor_();
    }
    publish_scene_state_();
}

// Sends the chain back to its first step without needlessly disturbing a running countdown. While
// the transport plays and the chain advances by itself, the next change is redirected to step 0;
// with the transport stopped, the plan is simply dropped.
void Song::rewind_scene_chain(bool publish) {
    {
        Lock lock(song_mutex);
        clamp_scene_chain_cursor_();
        sceneChainCursor = 0;
        if (sceneChainIds.empty()) {
            clear_pending_scene_chain_advance_();
        } else {
            const int32_t b = SceneIndexFromId(sceneChainIds.front(), TotalScenes);
            const bool running = transport_run_state.load() == 1;
            if (b >= 0 && sceneChainEnabled && sceneChainAutoEnabled && !sceneChainPaused &&
                sceneChainActiveStep >= 0 && running) {
                // An existing plan keeps its bars or beats and only changes target. This also
                // turns a planned stop at the end into an advance to step 0.
                if (plannedChainScene >= 0) {
                    plannedChainStep = 0;
                    plannedChainScene = b;
                    plannedChainStopAtEnd = false;
                } else if (pendingChainDue && pendingChainStep >= 0) {
                    pendingChainStep = 0;
                    pendingChainScene = b;
                } else {
                    // Plan step 0 with the countdown of the mode, measured on the current scene.
                    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
                    const bool loop = sceneChainLoopEnabled;
                    // Planning from the last step with looping on always wraps to step 0: with 4
                    // steps, from_step 3 gives 4, which becomes 0. The user's own setting is put
                    // back right after, while the lock is still held.
                    sceneChainLoopEnabled = true;
                    const bool planned = plan_next_scene_chain_step(steps - 1, currentScene);
                    sceneChainLoopEnabled = loop;
                    if (!planned) clear_pending_scene_chain_advance_();
                }
            } else if (!running) {
                clear_pending_scene_chain_advance_();
            }
        }
    }
    if (publish) publish_scene_state_();
}

// Empties the steps but keeps the enabled, automatic, loop and mode settings, so a new list
// continues under the same rules.
void Song::clear_scene_chain() {
    {
        Lock lock(song_mutex);
        sceneChainIds.clear();
        reset_scene_chain_cycle_references();
        sceneChainPaused = false;
        sceneChainActiveStep = -1;
        pendingChainStep = -1;
        pendingChainScene = -1;
        clear_pending_scene_chain_advance_();
        clamp_scene_chain_cursor_();
    }
    publish_scene_state_();
}

void Song::clear_pending_scene_chain_step() {
    Lock lock(song_mutex);
    // A step of -1 is enough to disable the launch, because its readers here test the step as well
    // as the scene.
    pendingChainStep = -1;
    pendingChainDue = false;
}

void Song::set_pending_scene_chain_step(int32_t step, int32_t scene) {
    Lock lock(song_mutex);
    // Normalises the list first, so that step is checked against the steps that remain.
    clamp_scene_chain_cursor_();
    const bool valid = step >= 0 && step < static_cast<int32_t>(sceneChainIds.size()) && scene >= 0;
    pendingChainStep = valid ? step : -1;
    pendingChainScene = valid ? scene : -1;
    pendingChainDue = false;
}

// Records a launch without normalising the list or moving the cursor. Whether step really names
// scene is not tested here; the next clamp drops a pair that does not match.
void Song::set_scene_chain_launch_step(int32_t step, int32_t scene) {
    Lock lock(song_mutex);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    const bool valid = steps > 0 && step >= 0 && step < steps && scene >= 0;
    pendingChainStep = valid ? step : -1;
    pendingChainScene = valid ? scene : -1;
    pendingChainDue = false;
}

// Moves the cursor to a step that names scene, searching from the cursor to the end and then
// backwards from just before it. In sc1, sc2, sc1, sc3 with the cursor at 1, the scene of sc1 is
// found at 2, not 0, so repeated scenes tend to move the chain forward.
int32_t Song::sync_scene_chain_cursor_(int32_t scene, bool reset_steps) {
    Lock lock(song_mutex);
    clamp_scene_chain_cursor_();
    if (reset_steps) {
        sceneChainActiveStep = -1;
        pendingChainStep = -1;
        pendingChainScene = -1;
        pendingChainDue = false;
    }
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    if (steps == 0) {
        sceneChainCursor = 0;
        return 0;
    }
    const int32_t start = sceneChainCursor;
    for (int32_t i = start; i < steps; ++i) {
        if (SceneIndexFromId(sceneChainIds[static_cast<size_t>(i)], TotalScenes) == scene)
            return sceneChainCursor = i;
    }
    for (int32_t i = start - 1; i >= 0; --i) {
        if (SceneIndexFromId(sceneChainIds[static_cast<size_t>(i)], TotalScenes) == scene)
            return sceneChainCursor = i;
    }
    // Without a match the cursor stays put, and the result looks like a normal position. A caller
    // that needs a real match must check the step itself, as sync_scene_chain_to_scene does.
    return start;
}

int32_t Song::resync_scene_chain_cursor(int32_t scene) {
    Lock lock(song_mutex);
    sync_scene_chain_cursor_(scene, true);
    return sceneChainCursor;
}

// Called for a scene that has started. If it was the pending launch, that step becomes active and
// the cursor moves on to the following one; otherwise the cursor only looks for the scene and no
// step is active. Either way a new plan follows if the chain runs by itself.
int32_t Song::sync_scene_chain_to_scene(int32_t scene) {
    Lock lock(song_mutex);
    clamp_scene_chain_cursor_();
    // The old plan led to a change that is now past, so it goes before anything new is planned.
    ClearPlan(*this);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    int32_t plan_from = -1;
    if (pendingChainStep >= 0 && pendingChainScene >= 0) {
        // Copied and cleared first, so a launch is used up once whichever way the function leaves.
        const int32_t pending_step = pendingChainStep;
        const int32_t pending_scene = pendingChainScene;
        pendingChainStep = -1;
        pendingChainScene = -1;
        pendingChainDue = false;
        // Another scene started than the one launched, or the chain is off, so the launch must not
        // make its step active.
        if (!sceneChainEnabled || scene != pending_scene) {
            sceneChainActiveStep = -1;
            sync_scene_chain_cursor_(scene, false);
            return get_scene_chain_cursor();
        }
        if (steps == 0) {
            sceneChainActiveStep = -1;
            sceneChainCursor = 0;
            return 0;
        }
        sceneChainActiveStep = std::clamp(pending_step, 0, steps - 1);
        const int32_t after = sceneChainActiveStep + 1;
        // With 3 steps and step 2 active, the cursor goes to 0 when looping and stays at 2
        // otherwise.
        sceneChainCursor = after < steps ? after : (sceneChainLoopEnabled ? 0 : sceneChainActiveStep);
        plan_from = sceneChainActiveStep;
    } else {
        pendingChainDue = false;
        sceneChainActiveStep = -1;
        const int32_t cursor = sync_scene_chain_cursor_(scene, false);
        // Confirms the match, because the search returns the old cursor when it finds nothing and
        // planning from there would follow the wrong step.
        if (steps > 0 && cursor >= 0 && cursor < steps &&
            SceneIndexFromId(sceneChainIds[static_cast<size_t>(cursor)], TotalScenes) == scene)
            plan_from = cursor;
    }
    if (sceneChainEnabled && sceneChainAutoEnabled && !sceneChainPaused && plan_from >= 0 && steps > 0)
        plan_next_scene_chain_step(plan_from, scene);
    return get_scene_chain_cursor();
}

// Steps on the deleted row disappear and later rows move up by one. Deleting row 1 of 4 turns sc1,
// sc2, sc4 into sc1, sc3. rows_before is the count before the deletion, so that the old last row
// still passes the test.
void Song::renumber_scene_chain_after_row_delete(int32_t deleted_row, int32_t rows_before) {
    Lock lock(song_mutex);
    std::vector<std::string> out;
    for (const std::string& id : sceneChainIds) {
        int32_t row = RowOfStepText(id);
        if (row < 0 || row == deleted_row || row >= rows_before) continue;
        if (row > deleted_row) --row;
        out.push_back(MakeSceneId(row));
    }
    sceneChainIds = std::move(out);
    clear_pending_scene_chain_advance_();
    // Checks the new ids against TotalScenes as it stands now, so the row count should be up to
    // date before this call.
    sceneChainIds = NormalizedSceneChainIds(sceneChainIds, TotalScenes);
}

// The moved row takes its new number and the rows between shift by one towards the gap. Moving row
// 0 to row 2 turns sc1, sc2, sc3 into sc3, sc1, sc2, so each step still names the same scene
// content.
void Song::renumber_scene_chain_after_row_move(int32_t from_row, int32_t to_row) {
    Lock lock(song_mutex);
    if (sceneChainIds.empty()) return;
    std::vector<std::string> out;
    for (const std::string& id : sceneChainIds) {
        int32_t row = RowOfStepText(id);
        if (row < 0) continue;
        if (row == from_row)
            row = to_row;
        else if (from_row < to_row && row > from_row && row <= to_row)
            --row;
        else if (from_row > to_row && row >= to_row && row < from_row)
            ++row;
        out.push_back(MakeSceneId(row));
    }
    sceneChainIds = std::move(out);
    clear_pending_scene_chain_advance_();
    sceneChainIds = NormalizedSceneChainIds(sceneChainIds, TotalScenes);
}

std::vector<std::string> Song::get_scene_chain_ids() {
    Lock lock(song_mutex);
    // Filters a copy and leaves the stored list alone, so reading never changes the state.
    return NormalizedSceneChainIds(sceneChainIds, TotalScenes);
}

int32_t Song::get_scene_chain_cursor() {
    Lock lock(song_mutex);
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    // Limits the value on reading, because the list may have become shorter since the cursor was
    // stored.
    return steps == 0 ? 0 : std::clamp(sceneChainCursor, 0, steps - 1);
}

int32_t Song::get_scene_chain_active_step() {
    Lock lock(song_mutex);
    return sceneChainActiveStep >= 0 && sceneChainActiveStep < static_cast<int32_t>(sceneChainIds.size())
               ? sceneChainActiveStep
               : -1;
}

int32_t Song::get_scene_chain_step_scene(int32_t step) {
    Lock lock(song_mutex);
    if (step < 0 || step >= static_cast<int32_t>(sceneChainIds.size())) return -1;
    return SceneIndexFromId(sceneChainIds[static_cast<size_t>(step)], TotalScenes);
}

std::string Song::get_scene_chain_auto_mode() {
    Lock lock(song_mutex);
    return sceneChainAutoMode;
}

// Reports the next automatic scene: first the plan still counting down, then a launch that is
// already due. A planned stop at the end has step -1 and therefore gives -1.
int32_t Song::get_planned_chain_scene() {
    Lock lock(song_mutex);
    if (!sceneChainEnabled || !sceneChainAutoEnabled || sceneChainPaused) return -1;
    const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
    if (plannedChainScene >= 0 && plannedChainStep >= 0 && plannedChainStep < steps) return plannedChainScene;
    if (pendingChainDue && pendingChainStep >= 0 && pendingChainStep < steps && pendingChainScene >= 0)
        return pendingChainScene;
    return -1;
}

void Song::stop_tracks_waiting_for_stop() {
    Lock lock(song_mutex);
    for (Track* t : tracks) {
        if (t == nullptr || !IsOrdinary(t) || t->quantize_mode != 2 || !t->recording) continue;
        // Withdraws the trigger before the recording ends, so no waiting trigger is left behind.
        if (t->recording_triggered) t->set_recording_triggered(false);
        if (t->continuous_overdub) {
            t->stop_recording();
        } else {
            // set_playing comes after the stop, so the track is told to keep playing what it
            // recorded. Overdubbing tracks only end their recording.
            t->process_stop(false);
            t->set_playing(true);
        }
    }
}

// Handles a step boundary at which the scene stays the same, so tracks are not relaunched but
// their recordings may need to end, continue or begin. It gathers the actions under the lock, then
// runs the stops, the scene notice and the starts in that order.
void Song::process_scene_chain_same_scene_boundary_(int32_t scene, int32_t due_step) {
    bool wrap = false;
    bool record_loop = false;
    {
        Lock lock(song_mutex);
        const int32_t steps = static_cast<int32_t>(sceneChainIds.size());
        // True when the chain goes from its last step back to step 0. A chain of one step wraps at
        // each due boundary, since its active step 0 is also its last.
        wrap = pendingChainDue && sceneChainLoopEnabled && steps > 0 && sceneChainActiveStep == steps - 1 &&
               due_step == 0;
        record_loop = sceneChainRecordLoopEnabled;
    }
    // The runtime copy of the preferences and lists kept between steps: this runs inside the block
    // renderer, where nothing may allocate once the lists have grown to the session's tracks.
    const SceneLaunchRecordingPreferences prefs = GetSceneLaunchRecordingPreferences();
    thread_local std::vector<TimedQueueAction*> stops;
    thread_local std::vector<TimedQueueAction*> posts;
    // The lists outlive the call, so they must be emptied or the previous boundary's actions would
    // run again. clear keeps the capacity.
    stops.clear();
    posts.clear();
    auto make = [](TimedQueueActionKind kind, int32_t track, int32_t s) {
        TimedQueueAction* a = MakeTimedQueueAction(kind, track, s);
        // Marks the action as the chain's own; clear_pending_scene_chain_advance_ removes queued
        // actions by this flag.
        a->sceneChainAuto = true;
        return a;
    };
    {
        Lock lock(song_mutex);
        for (Track* t : tracks) {
            if (t == nullptr) continue;
            const bool ordinary = IsOrdinary(t);
            // Mode 2 recordings run on across the boundary. At a wrap they continue only if the
            // record loop is on and the track overdubs continuously; the others are stopped below.
            const bool kept = ordinary && t->quantize_mode == 2 && t->recording &&
                              (!wrap || (record_loop && t->continuous_overdub));
            if (t->recording && !kept) {
                stops.push_back(make(StopRecording, t->id, scene));
                // A continuous overdub is stopped and started again, with the start in the second
                // list so it runs after the stop.
                if (t->continuous_overdub) {
                    TimedQueueAction* a = make(StartRecording, t->id, scene);
                    a->overdubRestart = true;
                    posts.push_back(a);
                }
            }
            // Read before ForgetRecordingScene can reset it, because the launch test further down
            // needs the earlier value.
            const bool was_recording_scene = t->recording_scene == scene;
            if (t->recording_scene >= 0) {
                // An armed track that was waiting for this very scene starts now; other waiting
                // tracks lose their claim.
                if (was_recording_scene && t->is_armed() && ordinary && !t->recording) {
                    posts.push_back(make(StartRecording, t->id, scene));
                } else {
                    ForgetRecordingScene(t);
                }
            }
            // Tracks that had a claim on this scene are left out, so one boundary cannot queue
            // both a start and a fire for the same track.
            if (ordinary && !t->recording && !kept && !was_recording_scene &&
                prefs.startRecordingOnSceneLaunch && (!prefs.ifArmed || t->is_armed())) {
                TimedQueueAction* a = make(FireTrack, t->id, scene);
                // The preferences state conditions while the action's flags waive them, hence the
                // negations.
                a->armNotRequired = !prefs.ifArmed;
                a->emptyCellNotRequired = !prefs.onlyIfNextCellEmpty;
                posts.push_back(a);
            }
        }
    }
    QV_LOG_AS(2, 2) << "[SCENE_CHAIN][STEP] same-scene-continue scene=" << scene << " dueStep=" << due_step
                    << " wrap=" << (wrap ? 1 : 0) << " stopActions=" << stops.size()
                    << " postActions=" << posts.size() << std::endl;
    // The lock has been released by now. Stops must come first, or a restarted overdub would be
    // stopped again by its own pair.
    process_timed_queue_actions_(stops);
    publish_scene_changed_(scene);
    process_timed_queue_actions_(posts);
}
