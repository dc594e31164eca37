// The command kinds index and the dispatch of one command to its branch. Thread: the core thread.
#include "core/command_index.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/audio_setup_commands.h"
#include "core/commands_clip_import.h"
#include "core/layer_structure_commands.h"
#include "core/commands_layer_warp.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/layer_param_commands.h"
#include "core/session_history.h"
#include "core/master_state_commands.h"
#include "core/native_effect_commands.h"
#include "core/plugin_slot_commands.h"
#include "core/preferences_runtime.h"
#include "core/session_history.h"
#include "core/track_mixer_commands.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/track.h"
#include "tracks/track_state.h"

namespace {

// Looks up a command's kind, a small integer, in two parallel tables and runs the function found
// there. The constant table gives the name and says whether the kind may have a branch at all; the
// second, built on first use, holds the branch as an atomic function pointer. Construction fills
// the second table with placeholders, lets local branches and the family installers overwrite
// their slots, then keeps a copy for resets. At run time a command goes from DispatchCommand
// through its slot to the branch, which gets the core thread and the command. Registration can
// replace a slot, so tests can swap a branch and put it back.
struct KindEntry {
    const char* name;
    // False leaves the kind's slot null when the table is built and makes RegisterCommandBranch
    // refuse the kind. True gives it at least the placeholder.
    bool hasBranch;
};

// The position in this list is the kind number, so an entry can't be inserted, removed or moved
// without shifting the kinds after it. Reserved entries hold their places for that reason: the
// name ReservedCommand8 sits at index 8, right after TransportRewindCommand at 7. The nine equal
// TrackSetNativeParameterCommand rows are nine separate kinds, 134 to 142, so a name does not
// identify one kind.
constexpr KindEntry kKinds[kCommandKindCount] = {
    {"TransportPlayCommand", true},
    {"TransportStopCommand", true},
    {"TransportFullStopCommand", true},
    {"TransportPauseCommand", true},
    {"TransportToggleCommand", true},
    {"MidiPanicCommand", true},
    {"BpmNoteCaptureBaseCommand", true},
    {"TransportRewindCommand", true},
    {"ReservedCommand8", false},
    {"ReservedCommand9", false},
    {"TempoSetCommand", true},
    {"GlobalTimeStretchCommand", true},
    {"GlobalMidiSwingCommand", true},
    {"TempoResetCommand", true},
    {"TempoTapCommand", true},
    {"MetronomeVolumeCommand", true},
    {"MetronomeRouteCommand", true},
    {"ApplyPreferencesRuntimeCommand", true},
    {"MetronomeMuteCommand", true},
    {"MetronomeOnCommand", true},
    {"MetronomeOffCommand", true},
    {"TempoHalveCommand", true},
    {"TempoDoubleCommand", true},
    {"OriginalSongSpeedCommand", true},
    {"EmitAudioDeviceListCommand", true},
    {"SelectHostApiCommand", true},
    {"SelectAudioInputCommand", true},
    {"SelectAudioOutputCommand", true},
    {"SelectMidiInputCommand", true},
    {"SelectMidiOutputCommand", true},
    {"ApplyAudioConfigCommand", true},
    {"ApplyAudioIoPairsCommand", true},
    {"RepublishUiStateCommand", true},
    {"PublishAudioIoConfigCommand", true},
    {"ReservedCommand34", false},
    {"ReservedCommand35", false},
    {"ReservedCommand36", false},
    {"PublishMasterStateCommand", true},
    {"PublishClipsPoolStateCommand", true},
    {"ReservedCommand39", false},
    {"ReservedCommand40", false},
    {"ReservedCommand41", false},
    {"ReservedCommand42", false},
    {"ReservedCommand43", false},
    {"ReservedCommand44", false},
    {"MasterSetParamCommand", true},
    {"MasterSetReturnLevelCommand", true},
    {"MasterSetOutputChannelsCommand", true},
    {"SessionRecordStartCommand", true},
    {"SessionRecordStopCommand", true},
    {"SessionRecordPauseCommand", true},
    {"MasterSetFilterParamCommand", true},
    {"ReservedCommand52", false},
    {"PflSetParamCommand", true},
    {"PflSetOutputChannelsCommand", true},
    {"PublishPflStateCommand", true},
    {"PublishMetronomeStateCommand", true},
    {"PublishTrackStateCommand", true},
    {"CreateTrackLegacyCommand", true},
    {"AddTrackCommand", true},
    {"FireTrackCommand", true},
    {"FireCellCommand", true},
    {"RecordCellCommand", true},
    {"SetCellStopButtonCommand", true},
    {"CancelTrackTriggersCommand", true},
    {"StopTrackCommand", true},
    {"SetTrackRecordMonitorCommand", true},
    {"ToggleTrackRmStartWithMasterCommand", true},
    {"ToggleTrackRmStartWithTransportCommand", true},
    {"ToggleTrackRmLinkStartCommand", true},
    {"SetTrackRmMaxRecordSecondsCommand", true},
    {"ClearTrackRmCaptureIssueCommand", true},
    {"SelectTrackCommand", true},
    {"SelectAdjacentTrackCommand", true},
    {"ToggleTrackArmCommand", true},
    {"ToggleTrackMuteCommand", true},
    {"TrackMuteOnCommand", true},
    {"TrackMuteOffCommand", true},
    {"ToggleTrackSoloCommand", true},
    {"TrackSoloOnCommand", true},
    {"TrackSoloOffCommand", true},
    {"ToggleTrackReverseCommand", true},
    {"SetTrackReverseSyncModeCommand", true},
    {"TrackReverseOnCommand", true},
    {"TrackReverseOffCommand", true},
    {"SetTrackNameCommand", true},
    {"SetTrackMidiInputDeviceCommand", true},
    {"SetTrackMidiOutputModeCommand", true},
    {"SetTrackVolumeCommand", true},
    {"SetTrackMonCommand", true},
    {"SetTrackGainCommand", true},
    {"SetTrackPanCommand", true},
    {"ToggleTrackAutoSpreadCommand", true},
    {"TrackAutoSpreadOnCommand", true},
    {"TrackAutoSpreadOffCommand", true},
    {"SpreadLastLayerCommand", true},
    {"ToggleTrackLayersRandomPanningCommand", true},
    {"TrackLayersRandomPanningOnCommand", true},
    {"TrackLayersRandomPanningOffCommand", true},
    {"ToggleTrackPlayLockCommand", true},
    {"TrackPlayLockOnCommand", true},
    {"TrackPlayLockOffCommand", true},
    {"ToggleTrackContinuousOverdubCommand", true},
    {"SetTracksContinuousOverdubCommand", true},
    {"TrackContinuousOverdubOnCommand", true},
    {"TrackContinuousOverdubOffCommand", true},
    {"SetTrackInternalInputRoutingCommand", true},
    {"ToggleTrackPflCommand", true},
    {"SetTrackQuantizeModeCommand", true},
    {"SetTrackInputChannelsCommand", true},
    {"SetTrackOutputChannelsCommand", true},
    {"SetTrackMonitorStyleCommand", true},
    {"SetTrackFeedbackCommand", true},
    {"SetTrackFadeInCommand", true},
    {"SetTrackFadeOutCommand", true},
    {"SetTrackEqCommand", true},
    {"SetTrackFxCommand", true},
    {"SetTrackFxPreCommand", true},
    {"TrackUndoCommand", true},
    {"TrackRedoCommand", true},
    {"SessionUndoCommand", true},
    {"SessionRedoCommand", true},
    {"SessionHistoryJumpCommand", true},
    {"UndoGestureBeginCommand", true},
    {"UndoGestureEndCommand", true},
    {"MidiMapHistoryCommand", true},
    {"TrackClearCommand", true},
    {"CellClearCommand", true},
    {"CellAddEmptyMidiLayerCommand", true},
    {"DeleteTrackCommand", true},
    {"DuplicateTrackCommand", true},
    {"ReorderTracksCommand", true},
    {"TrackEjectPluginCommand", true},
    {"TrackSetPluginBypassCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"TrackSetNativeParameterCommand", true},
    {"PluginParameterEditedCommand", true},
    {"ReservedCommand144", false},
    {"ReservedCommand145", false},
    {"ConvertMidiTrackToAudioCommand", true},
    {"AddSceneCommand", true},
    {"DeleteSceneCommand", true},
    {"ReorderScenesCommand", true},
    {"CopySceneCommand", true},
    {"SetSceneNameCommand", true},
    {"SetCurrentSceneLegacyCommand", true},
    {"ReservedCommand153", false},
    {"ReservedCommand154", false},
    {"FireSceneCommand", true},
    {"StopSceneCommand", true},
    {"RecordSceneCommand", true},
    {"SetSceneChainIdsCommand", true},
    {"SetSceneChainStateCommand", true},
    {"SetSceneChainPausedCommand", true},
    {"RewindSceneChainCommand", true},
    {"FireSceneChainCommand", true},
    {"FireSceneChainStepCommand", true},
    {"ReservedCommand164", false},
    {"ReservedCommand165", false},
    {"ReservedCommand166", false},
    {"ReservedCommand167", false},
    {"ReservedCommand168", false},
    {"ReservedCommand169", false},
    {"ReservedCommand170", false},
    {"ReservedCommand171", false},
    {"ReservedCommand172", false},
    {"ReservedCommand173", false},
    {"ReservedCommand174", false},
    {"ReservedCommand175", false},
    {"ReservedCommand176", false},
    {"DropAudioFileToCellCommand", true},
    {"ImportAudioBufferToCellCommand", true},
    {"DropMidiFileToCellCommand", true},
    {"ImportMidiDataToCellCommand", true},
    {"LayerDuplicateCommand", true},
    {"LayerSpreadCommand", true},
    {"LayerDnDCommand", true},
    {"CellDnDCommand", true},
    {"MarkSceneLayersDirtyCommand", true},
    {"SuggestLayerNameCommand", true},
    {"PublishCellStateCommand", true},
    {"LayerDeleteCommand", true},
    {"LayerSetVolumeCommand", true},
    {"LayerSetPanCommand", true},
    {"LayerSetGainCommand", true},
    {"LayerSetTimeStretchCommand", true},
    {"LayerSetTuneCommand", true},
    {"LayerSetRegionEnabledCommand", true},
    {"LayerSetMidiTailsAcrossLoopCommand", true},
    {"LayerSetMidiTailOverlapModeCommand", true},
    {"LayerSetPlayModeCommand", true},
    {"LayerSetRangeCommand", true},
    {"LayerSetWaveformViewCommand", true},
    {"LayerSetWarpStateCommand", true},
    {"RequestLayerWarpStateCommand", true},
    {"MidiClipSetNotesCommand", true},
    {"LayerSetMuteCommand", true},
    {"LayerSetSoloCommand", true},
    {"LayerSetReverseCommand", true},
    {"LayerSetReverseSyncModeCommand", true},
    {"LayerSetPlaybackBpmCommand", true},
    {"LayerSetPlaybackBarsCommand", true},
    {"LayerSetOriginalBarsCommand", true},
    {"LayerSetFadeInCommand", true},
    {"LayerSetFadeOutCommand", true},
    {"LayerSetStartPointCommand", true},
    {"LayerSetEndPointCommand", true},
    {"LayerSetPlayStartPointCommand", true},
    {"LayerSetStartModeCommand", true},
    {"LayerHalveOriginalBpmCommand", true},
    {"LayerDoubleOriginalBpmCommand", true},
    {"ReservedCommand218", false},
    {"ReservedCommand219", false},
    {"LayerRecordingFinishedCommand", true},
    {"RequestLayerPeaksCommand", true},
    {"TrackRequestPluginSlotsCommand", true},
    {"TrackTogglePluginWindowCommand", true},
    {"MidiPreviewNoteCommand", true},
    {"TrackLoadPluginCommand", true},
    {"TrackMovePluginCommand", true},
    {"SetMasterClipCommand", true},
    {"ImportFileToClipsPoolCommand", true},
    {"AddBufferToClipsPoolCommand", true},
    {"RemoveClipsPoolClipCommand", true},
    {"PlaceClipFromPoolCommand", true},
    {"RmTakeDeleteCommand", true},
    {"RmTakePromoteToCellCommand", true},
    {"ReservedCommand234", false},
};

std::atomic<uint64_t> g_unhandled{0};

// A family whose branches are not built yet: the command is logged and ignored.
void PlaceholderBranch(CoreThread&, UiCommand& cmd) {
    // Relaxed order is enough because the counter stands alone: no other data is published through
    // it, and the atomic add loses no increment.
    g_unhandled.fetch_add(1, std::memory_order_relaxed);
    QV_LOG(3) << "[CoreThread] command kind=" << cmd.kind() << " (" << CommandKindName(cmd.kind())
              << ") ignored: no branch yet" << std::endl;
}

// Kind 32: publish the whole engine state again, the session history with it. Sent when a page
// (re)connects or asks for the session: a page's undo list, buses and audio setup come from these
// events alone, and nothing else would send them before the next edit.
void RepublishUiStateBranch(CoreThread& core, UiCommand&) {
    Song* song = core.song();
    // With no song there is no session to describe, so the request ends without an event.
    if (song == nullptr) return;
    // The engine snapshot goes first and does not depend on the checks below; a null event ring,
    // audio server or master cuts short just the later parts.
    core.publishEngineSnapshot_(song);
    if (SessionHistory* history = CoreSessionHistory(core)) history->publish_state();
    // Everything after this point builds events for the ring, so without a ring the work is
    // skipped.
    if (GetUiEventRing() == nullptr) return;
    // A missing audio server skips the audio setup alone; the master's state is still published
    // below.
    if (AudioServer* server = core.audioServer()) {
        AudioIoConfig io;
        io.sampleRate = server->getSampleRate();
        io.framesPerBuffer = server->getFramesPerBuffer();
        // Frames divided by frames per second, in milliseconds: 512 frames at 48000 Hz give 512 *
        // 1000 / 48000, about 10.67 ms. A rate of zero or less gives 0 instead of a division by
        // zero.
        io.bufferMs = io.sampleRate > 0.0 ? io.framesPerBuffer * 1000.0 / io.sampleRate : 0.0;
        PublishAudioIoConfigEvent(std::move(io));
        // The page answers the status by asking for the audio configuration.
        core.publishAudioStatus_();
    }
    // The master, PFL and return level events below all read the master, so it is checked once for
    // the three of them.
    if (song->master == nullptr) return;
    PublishMasterStateEvent(MakeMasterStateEvent(song->master));
    PublishPflStateEvent(MakePflStateEvent(*song->master));
    PublishMasterReturnLevels(*song->master);
}

// Kind 57: publish one track's state from the core thread.
void PublishTrackStateBranch(CoreThread& core, UiCommand& cmd) {
    // The payload holds just the track id, so the state published is the one the track has when
    // the command runs, not the one it had when the command was sent.
    if (const auto* p = cmd.get_if<57>()) core.publishTrackStateNow_(p->trackId);
}

// Kind 185: one cell's layers are due on the page, asked for by the session refresh and by code that
// may not build the list itself (the bar handler inside the block renderer). The cell joins the
// batch's pending publications, so a cell asked for twice is published once.
void PublishCellLayersBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<185>();
    if (p == nullptr || core.song() == nullptr) return;
    // Marks the cell instead of building its layer list here, which is what lets repeated requests
    // merge.
    core.markSceneLayersDirty_(p->trackId, p->scene);
}

// Kind 152: a legacy writer of the current scene; the scene stays, the state is republished.
void SetCurrentSceneLegacyBranch(CoreThread& core, UiCommand& cmd) {
    Song* song = core.song();
    if (song == nullptr) return;
    int32_t scene = 0;
    // The payload is raw bytes, so the scene number is copied out with memcpy, which needs no
    // alignment and breaks no aliasing rule. If the payload is absent the number stays 0. It is
    // used for the log line alone and changes nothing in the song.
    if (const auto* raw = cmd.get_if<152>()) std::memcpy(&scene, raw->bytes, sizeof(scene));
    QV_LOG_AS(3, 1)
        << "[CoreThread] Ignoring legacy SetCurrentScene direct writer for scene " << scene << std::endl;
    // Held until the function returns, so the scene state and the track states below are published
    // under one hold of the song lock and the track list is walked under it too. The mutex is
    // recursive, so code called from here on this thread may lock it again.
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    if (GetUiEventRing() == nullptr) return;
    song->publish_scene_state_();
    // The sender may already show the scene it asked for, so the tracks' real states are sent
    // along with the scene state.
    for (Track* track : song->tracks) {
        if (track != nullptr) core.publishTrackStateNow_(track->id);
    }
}

// Holds the current branches and the copy taken at the end of construction. Both arrays are
// indexed by kind and have the same length as kKinds.
struct BranchTable {
    // Atomic slots let a branch be stored and loaded as one whole pointer. A null slot means that
    // the kind is taken and does nothing.
    std::array<std::atomic<CommandBranch>, kCommandKindCount> branches;
    // The branches as installed at start, which a test's reset puts back.
    std::array<CommandBranch, kCommandKindCount> installed{};
    BranchTable() {
        // This pass has to come first: it sets every slot, so the lines below replace
        // placeholders. A kind that no later line claims keeps its placeholder, and its commands
        // are logged and counted.
        for (int k = 0; k < kCommandKindCount; ++k)
            branches[k].store(kKinds[k].hasBranch ? &PlaceholderBranch : nullptr);
        branches[32].store(&RepublishUiStateBranch);
        branches[57].store(&PublishTrackStateBranch);
        branches[152].store(&SetCurrentSceneLegacyBranch);
        branches[185].store(&PublishCellLayersBranch);
        // The installers receive the array itself. They must not go through RegisterCommandBranch
        // or Table(), because the static table is still being constructed here and entering its
        // initialisation again from the same thread is undefined behaviour. If two installers set
        // the same kind, the later call wins.
        InstallLaunchCommandBranches(branches);
        InstallClipImportCommandBranches(branches);
        InstallLayerStructureCommandBranches(branches);
        InstallStateReportCommandBranches(branches);
        InstallMasterCommandBranches(branches);
        InstallTrackMixerCommandBranches(branches);
        InstallNativeEffectCommandBranches(branches);
        InstallAudioSetupCommandBranches(branches);
        InstallLayerWarpCommandBranches(branches);
        InstallPreferencesRuntimeCommandBranch(branches);
        InstallPluginSlotCommandBranches(branches);
        InstallLayerParamCommandBranches(branches);
        // Must stay the last step. A branch installed after this copy would be missing from it,
        // and ResetCommandBranch would put back the earlier one.
        for (int k = 0; k < kCommandKindCount; ++k) installed[k] = branches[k].load();
    }
};

// A function-local static is built on the first call, and the language makes a second thread wait
// until that is done. This also avoids depending on the order in which globals of different source
// files are initialised.
BranchTable& Table() {
    static BranchTable table;
    return table;
}

std::array<std::atomic<CommandBranch>, kCommandKindCount>& Branches() { return Table().branches; }

}  // namespace

const char* CommandKindName(int kind) {
    // The range is tested before the table is read, so -1 and 235 give "UnknownCommand" while 8, a
    // reserved kind, gives its own name.
    return kind >= 0 && kind < kCommandKindCount ? kKinds[kind].name : "UnknownCommand";
}

// Answers from the constant table and not from the slots, so the result is the same before and
// after a registration. The range check comes first and also guards the callers below that go on
// to index the slots.
bool CommandKindHasBranch(int kind) { return kind >= 0 && kind < kCommandKindCount && kKinds[kind].hasBranch; }

bool RegisterCommandBranch(int kind, CommandBranch branch) {
    // A null branch is refused, so registration can't silence a kind by emptying its slot; to
    // ignore a kind, register a function that does nothing.
    if (!CommandKindHasBranch(kind) || branch == nullptr) return false;
    // Replaces whatever the slot held, be it a placeholder or a real branch. The previous pointer
    // is not kept, and ResetCommandBranch returns to the construction-time branch, not to the one
    // replaced here.
    Branches()[kind].store(branch);
    return true;
}

void ResetCommandBranch(int kind) {
    // The copy may itself hold the placeholder, for a kind that nobody had claimed at
    // construction; the reset then makes the kind log and count again.
    if (CommandKindHasBranch(kind)) Branches()[kind].store(Table().installed[kind]);
}

bool CommandBranchIsPlaceholder(int kind) {
    // Compares the slot's present pointer, so the answer turns false after a registration and can
    // turn true again after a reset. Reserved kinds give false, since they have no branch of
    // either sort.
    return CommandKindHasBranch(kind) && Branches()[kind].load() == &PlaceholderBranch;
}

void DispatchCommand(CoreThread& core, UiCommand& cmd) {
    const int kind = cmd.kind();
    // Guards the array index below; a kind outside 0 to 234 is dropped without a log line or a
    // count.
    if (kind < 0 || kind >= kCommandKindCount) return;
    // The slot is loaded once and the same pointer is tested and called, so a store in between
    // can't turn a tested branch into a null call. The acquire load pairs with the store in
    // RegisterCommandBranch: what the registering thread wrote before it is visible to the branch.
    if (CommandBranch branch = Branches()[kind].load(std::memory_order_acquire)) branch(core, cmd);
}

// Commands of reserved or out-of-range kinds are not in this number, because they do not reach
// PlaceholderBranch.
uint64_t UnhandledCommandCount() { return g_unhandled.load(); }
