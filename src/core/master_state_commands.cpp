// State reports of the master, PFL and metronome, asked for by the session refresh and the page's
// metronome request. Core thread: each branch runs inside a command batch, between blocks.
#include "core/master_state_commands.h"

#include "audio/master.h"
#include "audio/metro.h"
#include "core/core_thread.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"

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

void InstallStateReportCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    table[37].store(&PublishMasterStateBranch);
    table[55].store(&PublishPflStateBranch);
    table[56].store(&PublishMetronomeStateBranch);
}
