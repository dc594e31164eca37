// The master and PFL commands with their history entries and preference write-backs, and the state
// reports of the master, PFL and metronome. Core thread: each branch runs inside a command batch,
// between blocks; only the preferences file save is handed to the user-interface thread.
#include "core/master_state_commands.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <string>

#include "audio/master.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/session_history.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/preferences_update.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/song_settings_file.h"
#include "song/song.h"
#include "tracks/metro.h"

// Without a master, just the fields set in that branch are filled in; the others keep the defaults
// of MasterState.
MasterState MakeMasterStateEvent(const Master* master) {
    MasterState state;
    if (master == nullptr) {
        state.outChannels = {0, 1};
        state.masterLoCutFreq = 80.0f;
        state.masterHiCutFreq = 12000.0f;
        return state;
    }
    state.volume = master->get_volume();
    state.outChannels = master->get_output_channels();
    state.isRecording = master->is_recording();
    state.isPaused = master->is_recording_paused();
    // Parameters 0 and 1 are switches held as floats. The threshold of 0.5 is the same one
    // PersistMasterFilterPreference uses, so the page and the saved settings agree on what counts
    // as on.
    state.masterLoCutEnabled = master->get_filter_param(0) >= 0.5f;
    state.masterHiCutEnabled = master->get_filter_param(1) >= 0.5f;
    state.masterLoCutAmount = master->get_filter_param(2);
    state.masterHiCutAmount = master->get_filter_param(3);
    state.masterLoCutFreq = master->get_filter_param(4);
    state.masterHiCutFreq = master->get_filter_param(5);
    return state;
}

PflState MakePflStateEvent(const Master& master) {
    PflState state;
    state.volume = master.get_pfl_level();
    state.outChannels = master.get_pfl_channels();
    return state;
}

void PublishMasterReturnLevels(const Master& master) {
    UiEvent returns;
    // The levels are written straight into the event's alternative 23; the reference must not be
    // used once the event has been moved into the publish call.
    MasterFilterState& levels = returns.emplace<23>();
    for (int i = 0; i < kMasterReturnCount; ++i) levels.params[i] = master.get_return_level(i);
    PublishExistingUiEvent(std::move(returns));
}

// Without a metronome, the enabled flag and the volume keep their defaults, but the PFL route is
// still filled in because it belongs to the song.
MetronomeState MakeMetronomeStateEvent(const Song& song) {
    MetronomeState state;
    if (song.metro != nullptr) {
        state.enabled = !song.metro->is_muted;
        state.volume = static_cast<float>(song.metro->volume);
    }
    state.toPfl = song.routeToPfl;
    return state;
}

namespace {

// The command carries nothing that is read here; like the two branches below, this one looks up
// the song when it runs and reports its state at that moment.
void PublishMasterStateBranch(CoreThread& core, UiCommand&) {
    Song* song = core.song();
    if (song == nullptr || song->master == nullptr) return;
    PublishMasterStateEvent(MakeMasterStateEvent(song->master));
}

void PublishPflStateBranch(CoreThread& core, UiCommand&) {
    Song* song = core.song();
    if (song == nullptr || song->master == nullptr) return;
    PublishPflStateEvent(MakePflStateEvent(*song->master));
}

void PublishMetronomeStateBranch(CoreThread& core, UiCommand&) {
    Song* song = core.song();
    if (song == nullptr || song->metro == nullptr) return;
    PublishMetronomeStateEvent(MakeMetronomeStateEvent(*song));
}

}  // namespace

// The table is indexed by command kind, so each number here must be the kind the page sends for
// that report.
void InstallStateReportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    table[37].store(&PublishMasterStateBranch);
    table[55].store(&PublishPflStateBranch);
    table[56].store(&PublishMetronomeStateBranch);
}

// Stored {0, 1, 6} with channels {2, 3, 9} gives {2, 3, 6}: stored entries past the pair survive
// and extra incoming ones are ignored. A single channel returns the stored list untouched, even if
// that list is itself shorter than two.
std::vector<int32_t> PflOutputPairAfter(const std::vector<int32_t>& stored,
                                        const std::vector<int32_t>& channels) {
    if (channels.size() < 2) return stored;
    std::vector<int32_t> pair = stored;
    if (pair.size() < 2) pair.resize(2, -1);
    pair[0] = channels[0];
    pair[1] = channels[1];
    return pair;
}

namespace {

// Merges the change into the snapshot now, for the readers of the engine's thread, and leaves the file
// to the user-interface thread. There every other preference write-back runs, some of them on a copy
// of the snapshot taken before this change was merged: the change is merged there once more (it sets
// absolute values, so a second merge only restores what such a copy put back) and the file is written
// from the snapshot as it then stands, so the last write always holds every change.
void PersistMasterPreference(Song* song, std::function<void(SongSettings&)> change) {
    try {
        // The change is passed without being moved, since the posted task needs it again. If this
        // merge throws, the error is logged and no task is posted; the exception does not reach
        // the command that set the value.
        UpdatePreferencesSnapshot(change);
    } catch (const std::exception& e) {
        QV_LOG_AS(1, 1) << "[Master] preferences publish failed: " << e.what() << std::endl;
        return;
    }
    // The file name comes from the song, so without one the change stays in the snapshot and no
    // file is written.
    if (song == nullptr) return;
    // The file name is captured instead of the song, so the task does not touch the Song when it
    // runs later on the other thread.
    PostToUi([change = std::move(change), file_name = song->preferences_file_name] {
        UpdatePreferencesSnapshot(change);
        if (!WritePreferencesSnapshotFile(file_name)) {
            QV_LOG_AS(1, 1) << "[Master] preferences file not saved: " << file_name << std::endl;
        }
    });
}

}  // namespace

void PersistMasterFilterPreference(Song* song, int32_t param, float value) {
    if (param < 0 || param >= kMasterFilterParamCount) return;
    // The values are captured by copy because the lambda outlives this call and runs twice. It
    // must keep setting absolute values; adding to a field would count the change double.
    PersistMasterPreference(song, [param, value](SongSettings& s) {
        switch (param) {
            case 0:
                s.masterLoCutEnabled = value >= 0.5f;
                break;
            case 1:
                s.masterHiCutEnabled = value >= 0.5f;
                break;
            case 2:
                s.masterLowShelfGainDb = value;
                break;
            case 3:
                s.masterHighShelfGainDb = value;
                break;
            case 4:
                s.masterLoCutFreq = value;
                break;
            // Just parameter 5 arrives here, as the range check above turned the others away. A
            // further parameter needs its own case, or it would overwrite this frequency.
            default:
                s.masterHiCutFreq = value;
                break;
        }
    });
}

void PersistMasterReturnPreference(Song* song, int32_t index, float value) {
    if (index < 0 || index >= kMasterReturnCount) return;
    PersistMasterPreference(song, [index, value](SongSettings& s) {
        // The addresses are taken inside the lambda because each run may get a different settings
        // object. If kMasterReturnCount grows, a field must be added here: the entries left over
        // would be null pointers and the write below would go through one.
        float* fields[kMasterReturnCount] = {&s.masterReturnFx1, &s.masterReturnFx2, &s.masterReturnFx3,
                                             &s.masterReturnFx4};
        *fields[index] = value;
    });
}

void PersistMasterOutputChannelsPreference(Song* song, const std::vector<int32_t>& channels) {
    PersistMasterPreference(song, [channels](SongSettings& s) { s.masterOutputChannels = channels; });
}

void PersistPflOutputChannelsPreference(Song* song, const std::vector<int32_t>& channels) {
    PersistMasterPreference(song, [channels](SongSettings& s) { s.pflOutputChannels = channels; });
}

namespace {

// The first number picks the value: 0 master volume, 1 PFL level, 2 a return level, 3 a filter
// parameter. The index tells which return or parameter is meant and is -1 for the two single
// levels. The result is false without a history too, which the filter command relies on.
bool RecordMasterFloat(CoreCommandContext& ctx, int32_t param, float old_value, float new_value,
                       int32_t index) {
    return ctx.history != nullptr &&
           ctx.history->record_master_float_edit(param, old_value, new_value, index);
}

// Bus 0 is the master and 1 the PFL bus. An unchanged list leaves neither an undo step nor a
// modified song; a changed one marks the song even without a history. The caller must have checked
// ctx.song.
void RecordOutputRouting(CoreCommandContext& ctx, int32_t bus, const std::vector<int32_t>& now,
                         const std::vector<int32_t>& before) {
    if (now == before) return;
    if (ctx.history != nullptr) ctx.history->record_master_output_routing_edit(bus, now, before);
    ctx.song->mark_modified();
}

}  // namespace

// The value commands share one order: read the old value, set the new one, read it back. The value
// read back goes to the history, the preferences and the page, so these hold what the master took,
// not what was asked for. True means that the kind belongs here, even if the command was turned
// away.
bool ExecuteMasterCommandCore(CoreCommandContext& ctx, UiCommand& cmd) {
    const int kind = cmd.kind();
    if (kind < 45 || kind > 54 || kind == 52) return false;
    Song* song = ctx.song;
    if (song == nullptr || song->master == nullptr) return true;
    Master& master = *song->master;
    switch (kind) {
        case 45: {
            // This must be read before the setter runs; afterwards the undo step would hold the
            // new value twice.
            const float old_value = static_cast<float>(master.get_volume());
            master.set_volume(cmd.get_if<45>()->value);
            RecordMasterFloat(ctx, 0, old_value, static_cast<float>(master.get_volume()), -1);
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            break;
        }
        case 46: {
            const auto* p = cmd.get_if<46>();
            if (p->returnIndex < 0 || p->returnIndex >= kMasterReturnCount) break;
            // 1.7 becomes 1 and a NaN or infinite level becomes 0. The clamp alone would let a NaN
            // through. The filter command below ignores such a value instead.
            const float level = std::isfinite(p->value) ? std::clamp(p->value, 0.0f, 1.0f) : 0.0f;
            const float old_value = master.get_return_level(p->returnIndex);
            master.set_return_level(p->returnIndex, level);
            PersistMasterReturnPreference(song, p->returnIndex, master.get_return_level(p->returnIndex));
            // No master state is published afterwards, as that payload does not carry the return
            // levels.
            RecordMasterFloat(ctx, 2, old_value, master.get_return_level(p->returnIndex), p->returnIndex);
            break;
        }
        case 51: {
            const auto* p = cmd.get_if<51>();
            if (p->param < 0 || p->param >= kMasterFilterParamCount || !std::isfinite(p->value)) break;
            const float old_value = master.get_filter_param(p->param);
            master.set_filter_param(p->param, p->value);
            const float new_value = master.get_filter_param(p->param);
            // The preference and the page follow only when the history took the edit.
            if (RecordMasterFloat(ctx, 3, old_value, new_value, p->param)) {
                PersistMasterFilterPreference(song, p->param, new_value);
                PublishMasterStateEvent(MakeMasterStateEvent(&master));
            }
            break;
        }
        case 47: {
            // A copy, not a reference, so that it still holds the old routing after the setter and
            // can be compared with the new one.
            const std::vector<int32_t> before = master.get_output_channels();
            master.set_output_channels(cmd.get_if<47>()->channels);
            const std::vector<int32_t> now = master.get_output_channels();
            PersistMasterOutputChannelsPreference(song, now);
            RecordOutputRouting(ctx, 0, now, before);
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            break;
        }
        case 53: {
            const float old_value = static_cast<float>(master.get_pfl_level());
            master.set_pfl_level(cmd.get_if<53>()->value);
            RecordMasterFloat(ctx, 1, old_value, static_cast<float>(master.get_pfl_level()), -1);
            PublishPflStateEvent(MakePflStateEvent(master));
            break;
        }
        case 54: {
            const std::vector<int32_t> before = master.get_pfl_channels();
            // Goes through the pair rule, so a command with fewer than two channels sets the old
            // list again. Nothing is then recorded for undo, but the preference is still written
            // and the state published.
            master.set_pfl_channels(PflOutputPairAfter(before, cmd.get_if<54>()->channels));
            const std::vector<int32_t> now = master.get_pfl_channels();
            PersistPflOutputChannelsPreference(song, now);
            RecordOutputRouting(ctx, 1, now, before);
            PublishPflStateEvent(MakePflStateEvent(master));
            break;
        }
        case 48: {
            const auto* p = cmd.get_if<48>();
            master.start_recording(p->path, p->sampleRate);
            // The event reads the recorder's flags back from the master, so the page learns
            // whether recording is really running and not merely that it was requested.
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            break;
        }
        case 50:
            // The state is published only if the call reports true; otherwise the page hears
            // nothing.
            if (master.set_recording_paused(cmd.get_if<50>()->paused != 0)) {
                PublishMasterStateEvent(MakeMasterStateEvent(&master));
            }
            break;
        case 49:
            master.stop_recording();
            PublishMasterStateEvent(MakeMasterStateEvent(&master));
            break;
        default:
            break;
    }
    return true;
}

namespace {
// The result can be dropped because this branch is installed only for kinds that
// ExecuteMasterCommandCore accepts.
void MasterCommandBranch(CoreThread& core, UiCommand& cmd) {
    ExecuteMasterCommandCore(CoreCommandContextOf(core), cmd);
}
}  // namespace

void InstallMasterCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    // This list has to match the kind test at the top of ExecuteMasterCommandCore, which also
    // leaves out 52. A kind added only here would reach the branch and be dropped without effect.
    for (int kind : {45, 46, 47, 48, 49, 50, 51, 53, 54}) table[kind].store(&MasterCommandBranch);
}
