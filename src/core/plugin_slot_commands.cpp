// The plug-in slot commands, the chain rule, the slot summaries and the pending-load phase. Core
// thread only: the slot holders are read through their atomic accessors while the block rendering
// and the user-interface thread read them too; creation itself runs on the user-interface thread.
#include "core/plugin_slot_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <system_error>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/core_shared_routines.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/session_history.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_placement.h"
#include "platform/folders.h"
#include "plugins/plugin_text.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ValidSlot(int slot) { return slot >= 0 && slot < kTrackPluginSlots; }

// The holder of a slot: the master's for -2 (when there is one), else the track's.
PluginFactory* HolderOf(Song* song, int32_t track_id, int slot, Track** track_out = nullptr, Master** master_out = nullptr) {
    if (track_out != nullptr) *track_out = nullptr;
    if (master_out != nullptr) *master_out = nullptr;
    if (song == nullptr || !ValidSlot(slot)) return nullptr;
    if (track_id == -2 && song->master != nullptr) {
        if (master_out != nullptr) *master_out = song->master;
        return song->master->get_slot(slot);
    }
    Track* track = song->find_track(track_id);
    if (track_out != nullptr) *track_out = track;
    return track != nullptr ? track->plugin_slots[static_cast<size_t>(slot)] : nullptr;
}

void FillSlot(PluginSlotsChanged& s, int slot, PluginFactory* holder) {
    const size_t i = static_cast<size_t>(slot);
    s.occupied[i] = false;
    s.missing[i] = false;
    s.bypassed[i] = false;
    s.names[i].clear();
    if (holder == nullptr || !holder->hasPlugin()) return;
    std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    if (!plugin) return;
    s.occupied[i] = true;
    s.bypassed[i] = holder->isBypassed();
    const std::wstring name = plugin->getName();
    s.names[i] = Utf16ToUtf8Replacing(name);
    auto fill = [&](const wchar_t* display, auto& ids, auto& params) {
        if (name != display) return;
        const uint64_t id = plugin->getNativeInstanceId();
        ids[i] = id;
        if (id == 0) return;
        for (size_t k = 0; k < params[i].size(); ++k) params[i][k] = plugin->getNativeParameter(static_cast<int>(k));
    };
    fill(L"Filter", s.filterInstanceIds, s.filterParams);
    fill(L"Reverb", s.reverbInstanceIds, s.reverbParams);
    fill(L"Delay", s.delayInstanceIds, s.delayParams);
    fill(L"EQ", s.eqInstanceIds, s.eqParams);
    fill(L"Phaser", s.phaserInstanceIds, s.phaserParams);
    fill(L"Chorus", s.chorusInstanceIds, s.chorusParams);
    fill(L"Flanger", s.flangerInstanceIds, s.flangerParams);
    fill(L"Gain", s.gainInstanceIds, s.gainParams);
    fill(L"Compressor", s.compressorInstanceIds, s.compressorParams);
}

void PublishWindowClosed(int32_t track_id, int32_t slot) { PublishPluginWindowEvent(PluginWindowState{track_id, slot, 0}); }
void PublishWindowEvent(int32_t track_id, int32_t slot, bool open) {
    PublishPluginWindowEvent(PluginWindowState{track_id, slot, static_cast<uint8_t>(open ? 1 : 0)});
}

PluginLoadQueue& QueueOf(CoreThread& core) { return core.pluginLoads_(); }

void UpdateCount(CoreThread& core) {
    PluginLoadQueue& q = QueueOf(core);
    if (q.loads.empty()) q.notBeforeNs = 0;
    core.setPendingPluginLoadCount_(static_cast<int32_t>(q.loads.size()));
}

void CleanupPendingPluginSnapshotFile(int32_t track_id, int32_t slot, const std::string& path, bool remove) {
    if (!remove || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
        QV_LOG(3) << "[DIAG] DuplicateSnapshotCleanupFailed trackId=" << track_id << " slot=" << slot
                  << " snapshotPath=" << path << " error=" << ec.message() << std::endl;
    }
}

// A project plug-in that could not be restored keeps its slot as a named placeholder.
void PlaceProjectPluginPlaceholder(CoreThread& core, const PendingPluginLoad& load, Track* track, const char* reason) {
    if (!load.projectLoad || track == nullptr || !ValidSlot(load.slot)) return;
    const std::string name = PluginSlotDisplayName(load.path);
    track->set_plugin_slot_path(load.slot, name);
    QV_LOG(1) << "[DIAG] ProjectPluginPlaceholder scope=track trackId=" << load.trackId << " slot=" << load.slot
              << " reason=" << (reason != nullptr ? reason : "unknown") << " name=" << name << " path=" << load.path
              << std::endl;
    PublishPluginSlotsSnapshot(core, load.trackId, load.slot);
}

void RestorePreviousPluginToSlot(CoreThread& core, PendingPluginLoad& load) {
    if (!load.restoreReplacedOnFailure || !load.replacedPlugin) return;
    Song* song = core.song();
    if (song == nullptr || song->projectSessionGeneration != load.sessionInstanceId) return;
    Track* track = nullptr;
    PluginFactory* holder = HolderOf(song, load.trackId, load.slot, &track);
    if (load.trackId != -2 && track != load.track) return;
    if (holder == nullptr || holder->hasPlugin()) return;
    load.replacedPlugin->owner = holder;
    holder->resetLoadStatus();
    holder->installPlugin(std::move(load.replacedPlugin));
    holder->setBypassed(load.replacedBypassed != 0);
    PublishPluginSlotsSnapshot(core, load.trackId, load.slot);
}

// Takes the front record off the list; the cleanup of its temporary state file goes with it.
void RetireFront(CoreThread& core) {
    PluginLoadQueue& q = QueueOf(core);
    if (q.loads.empty()) return;
    PendingPluginLoad& front = q.loads.front();
    CleanupPendingPluginSnapshotFile(front.trackId, front.slot, front.snapshotPath, front.deleteSnapshotWhenDone);
    q.loads.erase(q.loads.begin());
    UpdateCount(core);
}

bool SmallBufferRunning(CoreThread& core) {
    AudioServer* server = core.audioServer();
    return server != nullptr && server->isEngineReady() && server->getFramesPerBuffer() <= 64;
}

void StartLoad(Song* song, const PendingPluginLoad& load) {
    if (load.trackId == -2 && song->master != nullptr) {
        song->master->loadVSTPlugin(load.path, load.slot);
    } else if (Track* track = song->find_track(load.trackId)) {
        track->loadVSTPluginUtf8(load.path, load.slot);
    }
}

// ---- Command branches

void LoadPluginBranch(CoreThread& core, UiCommand& cmd) {
    auto* p = cmd.get_if<225>();
    if (p == nullptr) return;
    Song* song = core.song();
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    const bool project_load = p->deferredRestore != 0;
    if (song == nullptr || !ValidSlot(p->slot)) {
        QV_LOG(3) << "[ENGINE][PLUGIN] Invalid load target/slot trackId=" << p->trackId << " slot=" << p->slot
                  << std::endl;
        return;
    }
    if (!project_load) {
        // A load from the page is a user edit even before the plug-in arrives.
        song->mark_modified();
        if (ctx.history != nullptr) ctx.history->clear_redo_stack();
    }
    const int64_t now = NowNs();
    bool record_history = false;
    Track* track = nullptr;
    if (p->trackId == -2 && song->master != nullptr) {
        PluginFactory* holder = song->master->get_slot(p->slot);
        record_history = !project_load && (holder == nullptr || !holder->hasPlugin());
        if (project_load) {
            QV_LOG_AS(3, 3) << "[ENGINE] MasterLoadPlugin DEFERRED slot=" << p->slot << " path=" << p->path << std::endl;
        } else {
            song->master->loadVSTPlugin(p->path, p->slot);
            QV_LOG(3) << "[ENGINE] MasterLoadPlugin REQUEST slot=" << p->slot << " path=" << p->path << std::endl;
        }
    } else {
        track = song->find_track(p->trackId);
        if (track == nullptr) return;
        PluginFactory* holder = track->plugin_slots[static_cast<size_t>(p->slot)];
        record_history = !project_load && (holder == nullptr || !holder->hasPlugin()) &&
                         !track->get_plugin_slot_path(p->slot, nullptr);
        track->clear_plugin_slot_path(p->slot);
        if (project_load) {
            QV_LOG_AS(3, 3) << "[ENGINE] TrackLoadPlugin DEFERRED trackId=" << p->trackId << " slot=" << p->slot
                            << " path=" << p->path << std::endl;
        } else {
            track->loadVSTPluginUtf8(p->path, p->slot);
            QV_LOG(3) << "[ENGINE] TrackLoadPlugin REQUEST trackId=" << p->trackId << " slot=" << p->slot
                      << " path=" << p->path << std::endl;
        }
    }
    CancelPendingPluginLoadsForTarget(core, p->trackId, p->slot);
    PendingPluginLoad load;
    load.trackId = p->trackId;
    load.slot = p->slot;
    load.path = std::move(p->path);
    load.snapshotPath = std::move(p->secondary);
    load.openWindowWhenReady = p->flag != 0;
    load.projectLoad = project_load;
    load.bypassed = p->extra[0] != 0;
    load.startedAtNs = now;
    load.dispatched = !project_load;
    load.recordHistory = record_history;
    load.track = track;
    load.sessionInstanceId = song->projectSessionGeneration;
    QueueOf(core).loads.push_back(std::move(load));
    UpdateCount(core);
    if (!project_load) PublishPluginSlotsSnapshot(core, p->trackId, p->slot);
}

void EjectPluginBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<132>();
    if (p == nullptr) return;
    Song* song = core.song();
    if (!ValidSlot(p->slot)) {
        QV_LOG(3) << "[ENGINE] TrackEjectPlugin: slot fuera de rango slot=" << p->slot << std::endl;
        return;
    }
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    auto record = [&](Track* track, std::shared_ptr<IPlugin> taken) {
        if (!taken) return;
        if (ctx.history != nullptr) {
            SessionHistoryAction a;
            a.kind = PluginEjected;
            a.track = track;
            a.trackId = p->trackId;
            a.index = p->slot;
            a.plugin = std::move(taken);
            ctx.history->record(std::move(a));
            ctx.history->publish_state();
        } else if (IsProblematicHistoryPlugin(taken)) {
            RetireProblematicPluginForProcessLifetime(std::move(taken));
        }
        song->mark_modified();
    };
    if (song != nullptr && p->trackId == -2 && song->master != nullptr) {
        PluginFactory* holder = song->master->get_slot(p->slot);
        if (holder == nullptr) {
            QV_LOG(3) << "[ENGINE] MasterEjectPlugin: slotFactory null slot=" << p->slot << std::endl;
            return;
        }
        CancelPendingPluginLoadsForTarget(core, -2, p->slot);
        if (holder->hasPlugin()) {
            holder->closeEditorForMove();
            std::shared_ptr<IPlugin> taken = holder->takePlugin();
            holder->destroyEditor();
            record(nullptr, std::move(taken));
        } else {
            song->master->hide_plugin_editor(p->slot);
        }
        PublishPluginSlotsSnapshot(core, -2, p->slot);
        PublishWindowClosed(-2, p->slot);
        return;
    }
    Track* track = song != nullptr ? song->find_track(p->trackId) : nullptr;
    if (track == nullptr) {
        QV_LOG(3) << "[ENGINE] TrackEjectPlugin: track not found trackId=" << p->trackId << std::endl;
        return;
    }
    track->clear_plugin_slot_path(p->slot);
    PluginFactory* holder = track->plugin_slots[static_cast<size_t>(p->slot)];
    if (holder != nullptr) {
        CancelPendingPluginLoadsForTarget(core, p->trackId, p->slot);
        track->hidePluginWindow(p->slot);
        if (holder->hasPlugin()) record(track, holder->takePlugin());
        holder->destroyEditor();
    } else {
        QV_LOG(3) << "[ENGINE] TrackEjectPlugin: slotFactory null trackId=" << p->trackId << " slot=" << p->slot
                  << std::endl;
    }
    PublishPluginSlotsSnapshot(core, p->trackId, p->slot);
    PublishWindowClosed(p->trackId, p->slot);
}

void BypassPluginBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<133>();
    if (p == nullptr) return;
    Song* song = core.song();
    if (static_cast<uint32_t>(p->slot) > 31u) {
        QV_LOG(3) << "[ENGINE] TrackSetPluginBypass: slot fuera de rango slot=" << p->slot << std::endl;
        return;
    }
    Track* track = nullptr;
    Master* master = nullptr;
    PluginFactory* holder = HolderOf(song, p->trackId, p->slot, &track, &master);
    if (track == nullptr && master == nullptr) {
        QV_LOG(3) << "[ENGINE] TrackSetPluginBypass: track not found trackId=" << p->trackId << std::endl;
        return;
    }
    const std::shared_ptr<IPlugin> before = holder != nullptr ? holder->getPlugin() : nullptr;
    const bool was_bypassed = holder != nullptr && holder->isBypassed();
    bool changed = false;
    if (before) {
        // An instrument bypassed mid-note would leave the note hanging in it.
        if (track != nullptr && p->bypassed != 0 && !was_bypassed && before->isInstrument()) {
            track->send_all_notes_off();
        }
        changed = holder->setBypassed(p->bypassed != 0);
    }
    PublishPluginSlotsSnapshot(core, p->trackId, p->slot);
    if (!changed) return;
    song->mark_modified();
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    if (ctx.history != nullptr && holder->getPlugin() == before) {
        SessionHistoryAction a;
        a.kind = PluginBypass;
        a.track = track;
        a.trackId = p->trackId;
        a.index = p->slot;
        a.pluginRef = before;
        a.newInt = p->bypassed != 0 ? 1 : 0;
        a.oldInt = was_bypassed ? 1 : 0;
        ctx.history->record(std::move(a));
        ctx.history->publish_state();
    }
}

// The page's editor button: opens a closed editor, closes an open one. The window event with open =
// true says what was asked for; the auto-open queue and the editor host report what appeared.
void TogglePluginWindowBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<223>();
    if (p == nullptr) return;
    if (!ValidSlot(p->slot)) {
        QV_LOG(3) << "[ENGINE] TrackTogglePluginWindow: slot fuera de rango slot=" << p->slot << std::endl;
        PublishWindowClosed(p->trackId, p->slot);
        return;
    }
    Song* song = core.song();
    const bool master_target = p->trackId == -2;
    Track* track = nullptr;
    if (!master_target) {
        track = song != nullptr ? song->find_track(p->trackId) : nullptr;
        if (track == nullptr) {
            QV_LOG(3) << "[ENGINE] TrackTogglePluginWindow: track not found trackId=" << p->trackId
                      << std::endl;
            PublishWindowClosed(p->trackId, p->slot);
            return;
        }
    }
    PluginFactory* holder = HolderOf(song, p->trackId, p->slot);
    std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
    if (!plugin) {
        if (master_target) {
            QV_LOG(3) << "[ENGINE] MasterTogglePluginWindow: slot sin plugin slot=" << p->slot << std::endl;
        } else {
            QV_LOG(3) << "[ENGINE] TrackTogglePluginWindow: slot sin plugin trackId=" << p->trackId
                      << " slot=" << p->slot << std::endl;
        }
        PublishWindowClosed(p->trackId, p->slot);
        return;
    }
    const bool open = plugin->isEditorOpen() && holder->isEditorWindowOpen();
    if (open) {
        DropPendingPluginGuiOpens(core, p->trackId, p->slot);
        if (master_target)
            song->master->hide_plugin_editor(p->slot);
        else
            track->hidePluginWindow(p->slot);
        PublishWindowClosed(p->trackId, p->slot);
    } else {
        if (master_target)
            song->master->show_plugin_editor(p->slot);
        else
            track->showPluginWindow(p->slot);
        PublishWindowEvent(p->trackId, p->slot, true);
    }
}

// A hosted plug-in's own editor changed a parameter: the edit already happened in the plug-in, this
// records it as one history step at the slot that holds the very instance now.
void PluginParameterEditedBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<143>();
    Song* song = core.song();
    if (p == nullptr || song == nullptr || p->plugin == nullptr || p->sessionInstanceId == 0) return;
    if (p->sessionInstanceId != song->projectSessionGeneration) return;
    if (!std::isfinite(p->oldValue) || !std::isfinite(p->newValue) ||
        std::abs(p->oldValue - p->newValue) <= 1e-7) {
        return;
    }
    int32_t track_id = 0;
    int32_t slot = -1;
    Track* track = nullptr;
    std::shared_ptr<IPlugin> plugin = FindPluginSlot(*song, p->plugin, track_id, slot, track);
    if (!plugin || !plugin->supportsParameterUndo()) return;
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    if (ctx.history == nullptr) return;
    SessionHistoryAction a;
    a.kind = PluginParameter;
    a.track = track;
    a.trackId = track_id;
    a.slot = slot;
    a.paramIndex = static_cast<int32_t>(p->parameter);
    a.pluginRef = plugin;
    a.newDouble = p->newValue;
    a.oldDouble = p->oldValue;
    a.continuous = p->continuous != 0;
    ctx.history->record(std::move(a));
    ctx.history->publish_state();
    song->mark_modified();
}

void MovePluginBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<226>();
    if (p == nullptr) return;
    if (!HandleTrackMovePlugin(core, p->fromTrackId, p->fromSlot, p->toTrackId, p->toSlot, p->copy != 0))
        return;
    Song* song = core.song();
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    if (p->copy != 0) {
        // The copy becomes one history step when its instance arrives, as a load does.
        if (ctx.history != nullptr) ctx.history->clear_redo_stack();
        if (song != nullptr) song->mark_modified();
        return;
    }
    if (ctx.history != nullptr) {
        ctx.history->clear_redo_stack();
        SessionHistoryAction a;
        a.kind = PluginMoved;
        a.trackId = p->toTrackId;
        a.index = p->toSlot;
        a.trackIdB = p->fromTrackId;
        a.slotB = p->fromSlot;
        ctx.history->record(std::move(a));
        ctx.history->publish_state();
    }
    if (song != nullptr) song->mark_modified();
}

void RequestPluginSlotsBranch(CoreThread& core, UiCommand& cmd) {
    const auto* p = cmd.get_if<222>();
    if (p == nullptr || core.song() == nullptr) return;
    PublishPluginSlotsSnapshot(core, p->trackId, -1);
}

}  // namespace

std::shared_ptr<IPlugin> FindPluginSlot(Song& song, const void* instance, int32_t& track_id, int32_t& slot,
                                        Track*& track) {
    track = nullptr;
    if (song.master != nullptr) {
        for (int s = 0; s < kTrackPluginSlots; ++s) {
            PluginFactory* holder = song.master->get_slot(s);
            std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
            if (plugin && plugin.get() == instance) {
                track_id = -2;
                slot = s;
                return plugin;
            }
        }
    }
    for (Track* t : song.tracks) {
        if (t == nullptr) continue;
        for (int s = 0; s < kTrackPluginSlots; ++s) {
            PluginFactory* holder = t->plugin_slots[static_cast<size_t>(s)];
            std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
            if (plugin && plugin.get() == instance) {
                track = t;
                track_id = t->id;
                slot = s;
                return plugin;
            }
        }
    }
    return nullptr;
}

bool ApplyPluginParameterHistory(Song& song, const SessionHistoryAction& action,
                                 SessionHistoryAction& inverse) {
    std::shared_ptr<IPlugin> plugin = action.pluginRef.lock();
    if (!plugin) return false;
    int32_t track_id = 0;
    int32_t slot = -1;
    Track* track = nullptr;
    if (FindPluginSlot(song, plugin.get(), track_id, slot, track) != plugin) return false;
    // Parameters are set on the user-interface thread, where the plug-in's controller lives.
    const int index = action.paramIndex;
    const double value = action.oldDouble;
    PostToUi([plugin, index, value] { plugin->setParameter(index, value); });
    inverse.kind = PluginParameter;
    inverse.track = track;
    inverse.trackId = track_id;
    inverse.slot = slot;
    inverse.paramIndex = action.paramIndex;
    inverse.pluginRef = plugin;
    inverse.newDouble = action.oldDouble;
    inverse.oldDouble = action.newDouble;
    return true;
}

bool ApplyPluginSlotHistory(CoreThread& core, const SessionHistoryAction& action, SessionHistoryAction& inverse) {
    Song* song = core.song();
    Track* track = nullptr;
    Master* master = nullptr;
    PluginFactory* holder = HolderOf(song, action.trackId, action.index, &track, &master);
    if (holder == nullptr) return false;
    // The action's track must still be the one its id names (a deleted track's id may be reused).
    if (master == nullptr && action.track != nullptr && action.track != track) return false;
    const int32_t track_id = action.trackId;
    const int32_t slot = action.index;
    inverse.track = action.track;
    inverse.trackId = track_id;
    inverse.index = slot;
    switch (action.kind) {
        case PluginEjected: {
            if (!action.plugin || holder->hasPlugin()) return false;
            holder->installPlugin(action.plugin);
            inverse.kind = PluginRestored;
            inverse.pluginRef = action.plugin;
            break;
        }
        case PluginRestored:
        case PluginLoaded: {
            const std::shared_ptr<IPlugin> current = holder->getPlugin();
            if (!current) return false;
            const std::shared_ptr<IPlugin> named = action.pluginRef.lock();
            const bool any = action.kind == PluginRestored && action.pluginRef.expired() && !named;
            if (!any && named != current) return false;
            DropPendingPluginGuiOpens(core, track_id, slot);
            holder->closeEditorForMove();
            std::shared_ptr<IPlugin> taken = holder->takePlugin();
            holder->destroyEditor();
            inverse.kind = PluginEjected;
            inverse.plugin = std::move(taken);
            break;
        }
        case PluginReplaced: {
            const std::shared_ptr<IPlugin> current = holder->getPlugin();
            if (!action.plugin || !current || action.pluginRef.lock() != current) return false;
            CancelPendingPluginLoadsForTarget(core, track_id, slot);
            holder->closeEditorForMove();
            const bool was_bypassed = holder->isBypassed();
            std::shared_ptr<IPlugin> taken = holder->takePlugin();
            holder->destroyEditor();
            holder->installPlugin(action.plugin);
            holder->setBypassed(action.newInt != 0);
            inverse.kind = PluginReplaced;
            inverse.plugin = std::move(taken);
            inverse.newInt = was_bypassed ? 1 : 0;
            inverse.pluginRef = action.plugin;
            break;
        }
        case PluginBypass: {
            const std::shared_ptr<IPlugin> current = holder->getPlugin();
            if (!current || action.pluginRef.lock() != current || holder->isBypassed() != (action.newInt != 0))
                return false;
            const bool bypass = action.oldInt != 0;
            // An instrument bypassed mid-note would leave the note hanging in it.
            if (track != nullptr && bypass && current->isInstrument()) track->send_all_notes_off();
            holder->setBypassed(bypass);
            inverse.kind = PluginBypass;
            inverse.pluginRef = current;
            inverse.newInt = action.oldInt;
            inverse.oldInt = action.newInt;
            break;
        }
        default:
            return false;
    }
    if (song != nullptr) song->mark_modified();
    PublishPluginSlotsSnapshot(core, track_id, slot);
    if (action.kind != PluginBypass) PublishWindowClosed(track_id, slot);
    return true;
}

void BuildTrackPluginSlotsSnapshot(PluginSlotsChanged& summary, Track* track) {
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        FillSlot(summary, slot, track != nullptr ? track->plugin_slots[static_cast<size_t>(slot)] : nullptr);
        if (track == nullptr || summary.occupied[static_cast<size_t>(slot)]) continue;
        std::string stored;
        if (track->get_plugin_slot_path(slot, &stored)) {
            summary.missing[static_cast<size_t>(slot)] = true;
            summary.names[static_cast<size_t>(slot)] = stored;
        }
    }
}

void BuildMasterPluginSlotsSnapshot(PluginSlotsChanged& summary, Master* master) {
    for (int slot = 0; slot < kMasterPluginSlots; ++slot) {
        FillSlot(summary, slot, master != nullptr ? master->get_slot(slot) : nullptr);
    }
}

void PublishPluginSlotsSnapshot(CoreThread& core, int32_t track_id, int32_t changed_slot) {
    Song* song = core.song();
    if (song == nullptr) return;
    PluginSlotsChanged summary;
    summary.trackId = track_id;
    summary.changedSlot = changed_slot;
    if (track_id == -2 && song->master != nullptr) {
        BuildMasterPluginSlotsSnapshot(summary, song->master);
    } else {
        BuildTrackPluginSlotsSnapshot(summary, song->find_track(track_id));
    }
    PublishPluginSlotsChangedEvent(std::move(summary));
}

bool CheckPluginChainRules(Track* track, Master* master, int slot, const std::shared_ptr<IPlugin>& plugin,
                           std::string& reason) {
    reason.clear();
    if (!plugin) return false;
    if (master != nullptr) {
        if (!plugin->isInstrument()) return false;
        reason = "VSTi on master";
        return true;
    }
    if (track == nullptr) return false;
    if (track->content_type.load() != kTrackMidi) {
        if (!plugin->isInstrument()) return false;
        reason = "VSTi on non-MIDI track";
        return true;
    }
    const int other = AnotherInstrumentSlot(track, slot);
    if (plugin->isInstrument()) {
        if (other >= 0) {
            reason = "second VSTi on MIDI track";
            return true;
        }
        if (!InstrumentOrAudioPluginBefore(track, slot)) return false;
        reason = "audio FX before VSTi on MIDI track";
        return true;
    }
    if ((other >= 0 && other < slot) || PluginIsMidiOnly(plugin.get())) return false;
    reason = "audio FX on MIDI track without preceding VSTi";
    return true;
}

void CancelPendingPluginLoadsForTarget(CoreThread& core, int32_t track_id, int32_t slot) {
    DropPendingPluginGuiOpens(core, track_id, slot);
    PluginLoadQueue& q = QueueOf(core);
    size_t removed = 0;
    for (auto it = q.loads.begin(); it != q.loads.end();) {
        if (it->trackId == track_id && it->slot == slot) {
            CleanupPendingPluginSnapshotFile(it->trackId, it->slot, it->snapshotPath, it->deleteSnapshotWhenDone);
            it = q.loads.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    UpdateCount(core);
    if (removed > 0) {
        QV_LOG(2) << "[DIAG] PendingPluginLoadsCancelled trackId=" << track_id << " slot=" << slot
                  << " removed=" << removed << std::endl;
    }
    // A copy into this slot has ended: its source goes back.
    RestoreParkedCopySources(core);
}

void CancelPendingPluginLoadsForTrack(CoreThread& core, int32_t track_id) {
    PluginLoadQueue& q = QueueOf(core);
    size_t removed = 0;
    for (auto it = q.loads.begin(); it != q.loads.end();) {
        if (it->trackId == track_id) {
            CleanupPendingPluginSnapshotFile(it->trackId, it->slot, it->snapshotPath, it->deleteSnapshotWhenDone);
            it = q.loads.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    UpdateCount(core);
    if (removed > 0) {
        QV_LOG(2) << "[DIAG] PendingPluginLoadsCancelledForTrack trackId=" << track_id << " removed=" << removed
                  << std::endl;
    }
    RestoreParkedCopySources(core);
}

void QueuePendingPluginGuiOpen(CoreThread& core, int32_t track_id, int32_t slot,
                               const std::shared_ptr<IPlugin>& plugin) {
    if (!plugin || !ValidSlot(slot)) return;
    DropPendingPluginGuiOpens(core, track_id, slot);
    const int64_t now = NowNs();
    QueueOf(core).guiOpens.push_back({track_id, slot, plugin, now, now, 0});
    QV_LOG(2) << "[PLUGIN][GUI] canonical auto-open queued trackId=" << track_id << " slot=" << slot
              << std::endl;
}

void DropPendingPluginGuiOpens(CoreThread& core, int32_t track_id, int32_t slot) {
    auto& opens = QueueOf(core).guiOpens;
    opens.erase(std::remove_if(
                    opens.begin(), opens.end(),
                    [&](const PendingPluginGuiOpen& o) { return o.trackId == track_id && o.slot == slot; }),
                opens.end());
}

void ProcessPendingPluginGuiOpens(CoreThread& core) {
    auto& opens = QueueOf(core).guiOpens;
    if (opens.empty()) return;
    Song* song = core.song();
    const int64_t now = NowNs();
    static constexpr int64_t kBackoffMs[5] = {250, 750, 1600, 3200, 5200};
    for (auto it = opens.begin(); it != opens.end();) {
        std::shared_ptr<IPlugin> plugin = it->plugin.lock();
        Track* track = nullptr;
        Master* master = nullptr;
        PluginFactory* holder =
            song != nullptr ? HolderOf(song, it->trackId, it->slot, &track, &master) : nullptr;
        if (!plugin || holder == nullptr || holder->getPlugin() != plugin) {
            QV_LOG(2) << "[PLUGIN][GUI] canonical auto-open cancelled: stale target trackId=" << it->trackId
                      << " slot=" << it->slot << std::endl;
            it = opens.erase(it);
            continue;
        }
        const bool attached = plugin->isEditorOpen();
        const bool visible = holder->isEditorWindowOpen();
        if (attached && visible) {
            QV_LOG(2) << "[PLUGIN][GUI] canonical auto-open confirmed trackId=" << it->trackId
                      << " slot=" << it->slot << " attempts=" << it->attempts << std::endl;
            PublishWindowEvent(it->trackId, it->slot, true);
            it = opens.erase(it);
            continue;
        }
        if (now - it->queuedAtNs < 12'000'000'000LL) {
            if (now >= it->nextAttemptNs) {
                QV_LOG(2) << "[PLUGIN][GUI] canonical auto-open attempt=" << it->attempts
                          << " trackId=" << it->trackId << " slot=" << it->slot
                          << " editorAttached=" << (attached ? 1 : 0) << " hostVisible=" << (visible ? 1 : 0)
                          << std::endl;
                if (master != nullptr)
                    master->show_plugin_editor(it->slot);
                else if (track != nullptr)
                    track->showPluginWindow(it->slot);
                ++it->attempts;
                it->nextAttemptNs = now + kBackoffMs[std::min(it->attempts, 5) - 1] * 1'000'000LL;
            }
            ++it;
            continue;
        }
        QV_LOG(1) << "[PLUGIN][GUI] canonical auto-open timed out trackId=" << it->trackId
                  << " slot=" << it->slot << " attempts=" << it->attempts
                  << " editorAttached=" << (attached ? 1 : 0) << " hostVisible=" << (visible ? 1 : 0)
                  << std::endl;
        PublishWindowClosed(it->trackId, it->slot);
        it = opens.erase(it);
    }
}

void ProcessPendingPluginLoadFront(CoreThread& core);

void ProcessPendingPluginLoads(CoreThread& core) {
    if (core.deferredTransportStopBusy_()) return;
    ProcessPendingPluginLoadFront(core);
    RestoreParkedCopySources(core);
    ProcessPendingPluginGuiOpens(core);
}

void ProcessPendingPluginLoadFront(CoreThread& core) {
    PluginLoadQueue& q = QueueOf(core);
    Song* song = core.song();
    if (q.loads.empty() || song == nullptr) return;
    const int64_t now = NowNs();
    PendingPluginLoad& load = q.loads.front();

    bool held = false;
    if (!load.dispatched && (load.projectLoad || SmallBufferRunning(core))) {
        const UiEventRing* ring = GetUiEventRing();
        held = now < q.notBeforeNs || (ring != nullptr && ring->size_approx() > 0);
    } else {
        q.notBeforeNs = 0;
    }
    Track* track = nullptr;
    Master* master = nullptr;
    PluginFactory* holder = HolderOf(song, load.trackId, load.slot, &track, &master);
    if ((track == nullptr && master == nullptr) || !ValidSlot(load.slot)) {
        RetireFront(core);
        return;
    }
    if (!load.dispatched) {
        if (held) return;
        StartLoad(song, load);
        load.startedAtNs = now;
        load.dispatched = true;
        QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Dispatched serialized plugin load. trackId=" << load.trackId
                        << " slot=" << load.slot << " path=" << load.path << std::endl;
        return;
    }
    std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
    if (!plugin) {
        if (now - load.startedAtNs >= kPluginLoadTimeoutNs) {
            QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Dropping timed out pending plugin load. trackId=" << load.trackId
                            << " slot=" << load.slot << " requestedPath=" << load.path
                            << " ageMs=" << (now - load.startedAtNs) / 1000000 << std::endl;
            PlaceProjectPluginPlaceholder(core, load, track, "timeout");
            RestorePreviousPluginToSlot(core, load);
            RetireFront(core);
            PublishPluginSlotsSnapshot(core, load.trackId, load.slot);
            return;
        }
        if (holder != nullptr && holder->getLoadStatus() == kPluginLoadFailed) {
            PlaceProjectPluginPlaceholder(core, load, track, "load_failed");
            RestorePreviousPluginToSlot(core, load);
            const int32_t track_id = load.trackId, slot = load.slot;
            RetireFront(core);
            // The page showed the slot as loading; it learns that it stays empty.
            PublishPluginSlotsSnapshot(core, track_id, slot);
        }
        return;
    }
    const std::string current = Utf16ToUtf8Replacing(plugin->getPath());
    auto canonical = [](const std::string& p) {
        if (p.empty()) return p;
        std::error_code ec;
        std::filesystem::path abs = std::filesystem::absolute(p, ec);
        return ec ? p : abs.lexically_normal().string();
    };
    auto strip = [](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        return p;
    };
    if (!current.empty() && !load.path.empty() && strip(canonical(current)) != strip(canonical(load.path))) {
        QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Dropping stale pending plugin load after path mismatch. trackId="
                        << load.trackId << " slot=" << load.slot << " requestedPath=" << load.path
                        << " currentPath=" << current << std::endl;
        RetireFront(core);
        return;
    }
    if (!load.readyLogged) {
        const AudioServer* server = core.audioServer();
        QV_LOG(2) << "[ENGINE][PLUGIN] Load ready details trackId=" << load.trackId << " slot=" << load.slot
                  << " name=" << Utf16ToUtf8Replacing(plugin->getName()) << " path=" << load.path
                  << " isVSTi=" << plugin->isInstrument() << " numInputs=" << plugin->getNumInputs()
                  << " numOutputs=" << plugin->getNumOutputs()
                  << " fpb=" << (server != nullptr ? server->getFramesPerBuffer() : 0) << std::endl;
        load.readyLogged = true;
        holder->setBypassed(load.bypassed);
    }
    std::string reason;
    if (CheckPluginChainRules(track, master, load.slot, plugin, reason)) {
        QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Reject plugin chain. reason=" << reason << " trackId=" << load.trackId
                        << " slot=" << load.slot << " path=" << load.path << std::endl;
        if (load.restoreReplacedOnFailure) {
            holder->closeEditorForMove();
            holder->takePlugin();
            holder->destroyEditor();
            RestorePreviousPluginToSlot(core, load);
        } else {
            // Taken out here so the summary below already shows the slot empty; the teardown itself
            // belongs on the user-interface thread.
            std::shared_ptr<IPlugin> rejected = holder->takePlugin();
            holder->setBypassed(false);
            holder->resetLoadStatus();
            PostToUi([rejected] { rejected->cleanup(); });
        }
        PublishInfoMessageEvent(InfoMessage{load.trackId, 1001, CheckPluginSlotPlacement(reason)});
        if (load.projectLoad && track != nullptr) {
            const std::string name = PluginSlotDisplayName(load.path);
            track->set_plugin_slot_path(load.slot, name);
            QV_LOG(1) << "[DIAG] ProjectPluginPlaceholder scope=track trackId=" << load.trackId
                      << " slot=" << load.slot << " reason=chain_rejected name=" << name << " path=" << load.path
                      << std::endl;
        }
        const int32_t track_id = load.trackId, slot = load.slot;
        RetireFront(core);
        PublishPluginSlotsSnapshot(core, track_id, slot);
        return;
    }
    if (!load.snapshotPath.empty()) {
        std::error_code ec;
        if (std::filesystem::exists(load.snapshotPath, ec)) {
            if (!load.snapshotDispatched) {
                holder->resetDeferredSnapshotStatus_();
                if (!holder->beginDeferredSnapshotApply(load.snapshotPath)) {
                    QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Failed to dispatch deferred snapshot apply. trackId="
                                    << load.trackId << " slot=" << load.slot << " snapshotPath=" << load.snapshotPath
                                    << std::endl;
                }
                load.snapshotDispatched = true;
            }
            const int32_t status = holder->getDeferredSnapshotStatus();
            if (status == kSnapshotScheduled) return;
            QV_LOG_AS(3, 3) << (status == kSnapshotApplied ? "[ENGINE][PLUGIN] Applied deferred snapshot. trackId="
                                                           : "[ENGINE][PLUGIN] Deferred snapshot apply failed. trackId=")
                            << load.trackId << " slot=" << load.slot << " snapshotPath=" << load.snapshotPath
                            << std::endl;
            holder->resetDeferredSnapshotStatus_();
        } else {
            QV_LOG_AS(3, 3) << "[ENGINE][PLUGIN] Deferred snapshot file not found. trackId=" << load.trackId
                            << " slot=" << load.slot << " snapshotPath=" << load.snapshotPath << std::endl;
        }
        CleanupPendingPluginSnapshotFile(load.trackId, load.slot, load.snapshotPath, load.deleteSnapshotWhenDone);
        load.snapshotPath.clear();
    }
    PublishPluginSlotsSnapshot(core, load.trackId, load.slot);
    if (master != nullptr) requestAllMasterPluginsStart();
    if (load.openWindowWhenReady) {
        QV_LOG(2) << "[PLUGIN][GUI] auto-open intent accepted trackId=" << load.trackId
                  << " slot=" << load.slot << " projectLoad=" << (load.projectLoad ? 1 : 0) << std::endl;
        QueuePendingPluginGuiOpen(core, load.trackId, load.slot, plugin);
    } else {
        QV_LOG_AS(3, 3) << "[PLUGIN] Loaded (auto-open disabled): trackId=" << load.trackId << " slot=" << load.slot
                        << std::endl;
        PublishWindowClosed(load.trackId, load.slot);
    }
    const bool same_session = song->projectSessionGeneration == load.sessionInstanceId;
    if (same_session) plugin->songInstanceId = load.sessionInstanceId;
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    const bool same_target = master != nullptr || track == load.track;
    if ((load.recordHistory || load.restoreReplacedOnFailure) && same_session && same_target &&
        holder->getPlugin() == plugin && ctx.history != nullptr) {
        SessionHistoryAction a;
        a.kind = load.replacedPlugin ? PluginReplaced : PluginLoaded;
        a.plugin = std::move(load.replacedPlugin);
        a.newInt = load.replacedBypassed != 0 ? 1 : 0;
        a.trackId = load.trackId;
        a.track = load.track;
        a.index = load.slot;
        a.pluginRef = plugin;
        ctx.history->record(std::move(a));
        ctx.history->publish_state();
    }
    const bool heavy = load.projectLoad && NameMarksHeavyPlugin(load.path);
    const std::string path = load.path;
    q.loads.erase(q.loads.begin());
    UpdateCount(core);
    if (heavy && !q.loads.empty()) {
        q.notBeforeNs = now + 2'500'000'000LL;
        QV_LOG(2) << "[ENGINE][PLUGIN] Heavy VST3 restore drain armed before next plugin. path=" << path
                  << " pending=" << q.loads.size() << std::endl;
    } else {
        q.notBeforeNs = SmallBufferRunning(core) && !q.loads.empty() ? now + 100'000'000LL : 0;
    }
}

namespace {

// The copy branch of a slot move: the source is taken out and its state written to a temporary file,
// the destination's former plug-in is kept by the pending load (which puts it back when the copy
// fails), and the new instance is started; the pending-load phase applies the state and the source
// comes back once that load has ended.
bool StartPluginCopy(CoreThread& core, PluginFactory& source, int32_t from_track, int32_t from_slot,
                     int32_t to_track, int32_t to_slot) {
    Song* song = core.song();
    Track* from_track_obj = nullptr;
    HolderOf(song, from_track, from_slot, &from_track_obj);
    std::shared_ptr<IPlugin> plugin = source.takePlugin();
    if (!plugin) return false;
    const bool source_bypassed = source.isBypassed();
    auto put_back = [&] {
        plugin->owner = &source;
        source.installPlugin(plugin);
    };
    const std::string path = Utf16ToUtf8Replacing(plugin->getPath());
    if (path.empty()) {
        put_back();
        return false;
    }
    const std::string snapshot = MakePluginMoveSnapshotPath(from_track, from_slot, to_track, to_slot);
    bool saved = false;
    if (!snapshot.empty()) {
        try {
            saved = plugin->SaveChunk(snapshot.c_str());
        } catch (...) {
            saved = false;
        }
    }
    if (!saved && plugin->getType() == PluginType::NATIVE) {
        put_back();
        CleanupPendingPluginSnapshotFile(from_track, from_slot, snapshot, true);
        QV_LOG(1) << "[DIAG] NativePluginCopy aborted: snapshot unavailable from=" << from_track << "s"
                  << from_slot << std::endl;
        return false;
    }
    // An unsaved plug-in state is copied as the default state: the apply below finds no file.
    if (!saved) CleanupPendingPluginSnapshotFile(from_track, from_slot, snapshot, true);

    CancelPendingPluginLoadsForTarget(core, to_track, to_slot);
    Track* to_track_obj = nullptr;
    Master* to_master = nullptr;
    PluginFactory* destination = HolderOf(song, to_track, to_slot, &to_track_obj, &to_master);
    std::shared_ptr<IPlugin> previous;
    bool previous_bypassed = false;
    if (destination != nullptr && destination->hasPlugin()) {
        previous_bypassed = destination->isBypassed();
        destination->closeEditorForMove();
        previous = destination->takePlugin();
        destination->destroyEditor();
        if (to_track_obj != nullptr) to_track_obj->clear_plugin_slot_path(to_slot);
        if (!previous) {
            put_back();
            CleanupPendingPluginSnapshotFile(from_track, from_slot, snapshot, saved);
            return false;
        }
    }
    if (to_track_obj != nullptr) to_track_obj->clear_plugin_slot_path(to_slot);

    PendingPluginLoad load;
    load.trackId = to_track;
    load.slot = to_slot;
    load.path = path;
    load.snapshotPath = saved ? snapshot : std::string();
    load.startedAtNs = NowNs();
    load.deleteSnapshotWhenDone = saved;
    load.dispatched = true;
    load.bypassed = source_bypassed;
    load.restoreReplacedOnFailure = true;
    load.replacedPlugin = std::move(previous);
    load.replacedBypassed = previous_bypassed ? 1 : 0;
    load.track = to_track_obj;
    load.sessionInstanceId = song->projectSessionGeneration;
    QueueOf(core).loads.push_back(std::move(load));
    UpdateCount(core);
    if (to_master != nullptr) {
        to_master->loadVSTPlugin(path, to_slot);
    } else {
        to_track_obj->loadVSTPluginUtf8(path, to_slot);
    }
    QueueOf(core).copySources.push_back(ParkedCopySource{from_track, from_slot, from_track_obj,
                                                         std::move(plugin), source_bypassed, to_track,
                                                         to_slot, song->projectSessionGeneration});
    QV_LOG(3) << "[ENGINE] TrackMovePlugin COPY from=" << from_track << "s" << from_slot << " to=" << to_track
              << "s" << to_slot << std::endl;
    PublishPluginSlotsSnapshot(core, to_track, to_slot);
    return true;
}

std::string MakePrivateSnapshotPath(const char* folder_name, const std::string& stem,
                                    std::atomic<uint64_t>& sequence) {
    // Never the shared temporary folder: another user could plant a link where the state is written.
    const std::filesystem::path folder = GetPrivatePerUserSubfolder(folder_name);
    if (folder.empty()) return std::string();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const std::filesystem::path path =
        folder / (stem + "_" + std::to_string(micros) + "_" + std::to_string(sequence.fetch_add(1)) + ".fxb");
    const int fd = CreatePrivateFileExclusive(path);
    if (fd < 0) return std::string();
    ::close(fd);
    return path.string();
}

}  // namespace

void RestoreParkedCopySources(CoreThread& core) {
    PluginLoadQueue& q = QueueOf(core);
    if (q.copySources.empty()) return;
    Song* song = core.song();
    for (auto it = q.copySources.begin(); it != q.copySources.end();) {
        const bool copying = std::any_of(q.loads.begin(), q.loads.end(), [&](const PendingPluginLoad& l) {
            return l.trackId == it->toTrackId && l.slot == it->toSlot;
        });
        if (copying) {
            ++it;
            continue;
        }
        ParkedCopySource parked = std::move(*it);
        it = q.copySources.erase(it);
        Track* track = nullptr;
        PluginFactory* holder = nullptr;
        if (song != nullptr && song->projectSessionGeneration == parked.sessionInstanceId) {
            holder = HolderOf(song, parked.trackId, parked.slot, &track);
            if (parked.trackId != -2 && track != parked.track) holder = nullptr;
        }
        if (holder == nullptr || holder->hasPlugin()) {
            QV_LOG(1) << "[ENGINE] COPY src released, its slot is gone or taken trackId=" << parked.trackId
                      << " slot=" << parked.slot << std::endl;
            std::shared_ptr<IPlugin> released = std::move(parked.plugin);
            PostToUi([released] { released->cleanup(); });
            continue;
        }
        parked.plugin->owner = holder;
        holder->installPlugin(std::move(parked.plugin));
        holder->setBypassed(parked.bypassed);
        QV_LOG(3) << "[ENGINE] COPY src restored trackId=" << parked.trackId << " slot=" << parked.slot
                  << std::endl;
        PublishPluginSlotsSnapshot(core, parked.trackId, parked.slot);
    }
}

bool HandleTrackMovePlugin(CoreThread& core, int32_t from_track, int32_t from_slot, int32_t to_track,
                           int32_t to_slot, bool copy) {
    Song* song = core.song();
    if (song == nullptr) return false;
    if (static_cast<uint32_t>(from_slot) > 31u || static_cast<uint32_t>(to_slot) > 31u) {
        QV_LOG(3) << "[ENGINE] TrackMovePlugin: slot out of range from=" << from_slot << " to=" << to_slot
                  << std::endl;
        return false;
    }
    if (from_track == to_track && from_slot == to_slot) return false;
    Track* to_track_obj = nullptr;
    Master* to_master = nullptr;
    PluginFactory* destination = HolderOf(song, to_track, to_slot, &to_track_obj, &to_master);
    if (to_track_obj == nullptr && to_master == nullptr) return false;
    PluginFactory* source = HolderOf(song, from_track, from_slot);
    if (source == nullptr || !source->hasPlugin()) {
        QV_LOG(3) << "[ENGINE] TrackMovePlugin: no plugin in source trackId=" << from_track << " slot=" << from_slot
                  << std::endl;
        return false;
    }
    if (copy) return StartPluginCopy(core, *source, from_track, from_slot, to_track, to_slot);
    const bool occupied = destination != nullptr && destination->hasPlugin();
    CancelPendingPluginLoadsForTarget(core, from_track, from_slot);
    CancelPendingPluginLoadsForTarget(core, to_track, to_slot);
    if (destination == nullptr) {
        if (to_master != nullptr) {
            destination = to_master->ensure_slot(to_slot);
        } else {
            PluginFactory*& made = to_track_obj->plugin_slots[static_cast<size_t>(to_slot)];
            made = new PluginFactory();
            made->setOwnerTrack(nullptr, to_track);
            destination = made;
        }
        if (destination == nullptr) {
            QV_LOG(3) << "[ENGINE] TrackMovePlugin MOVE: cannot resolve dst factory" << std::endl;
            return false;
        }
    }
    source->closeEditorForMove();
    if (occupied) destination->closeEditorForMove();
    std::shared_ptr<IPlugin> moving = source->takePlugin();
    std::shared_ptr<IPlugin> other = occupied ? destination->takePlugin() : nullptr;
    const bool moving_bypassed = source->isBypassed();
    const bool other_bypassed = occupied && destination->isBypassed();
    // The bypass goes in first: the block that first sees the plug-in in its new slot applies it.
    destination->setBypassed(moving_bypassed);
    destination->exchangePlugin(std::move(moving));
    source->setBypassed(other_bypassed);
    if (other) source->exchangePlugin(std::move(other));
    source->destroyEditor();
    if (occupied) destination->destroyEditor();
    if (to_track_obj != nullptr) to_track_obj->clear_plugin_slot_path(to_slot);
    QV_LOG(3) << "[ENGINE] TrackMovePlugin " << (occupied ? "SWAP" : "MOVE") << " (live) from=" << from_track << "s"
              << from_slot << " to=" << to_track << "s" << to_slot << std::endl;
    PublishPluginSlotsSnapshot(core, to_track, to_slot);
    PublishPluginSlotsSnapshot(core, from_track, from_track == to_track ? -1 : from_slot);
    return true;
}

std::string MakeTrackDuplicateSnapshotPath(int32_t source_track_id, int32_t copy_track_id, int32_t slot) {
    static std::atomic<uint64_t> sequence{0};
    return MakePrivateSnapshotPath("DuplicatedTrackPluginSnapshots",
                                   "trackdup_src" + std::to_string(source_track_id) + "_dst" +
                                       std::to_string(copy_track_id) + "_slot" + std::to_string(slot),
                                   sequence);
}

std::string MakePluginMoveSnapshotPath(int32_t from_track_id, int32_t from_slot, int32_t to_track_id,
                                       int32_t to_slot) {
    static std::atomic<uint64_t> sequence{0};
    return MakePrivateSnapshotPath("MovePluginSnapshots",
                                   "pluginmove_from" + std::to_string(from_track_id) + "s" +
                                       std::to_string(from_slot) + "_to" + std::to_string(to_track_id) + "s" +
                                       std::to_string(to_slot),
                                   sequence);
}

std::vector<DuplicatedPluginRecord> CollectDuplicatedPlugins(const Track& source, int32_t copy_track_id,
                                                             bool save_state) {
    std::vector<DuplicatedPluginRecord> records;
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        PluginFactory* holder = source.plugin_slots[static_cast<size_t>(slot)];
        std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
        if (!plugin) continue;
        DuplicatedPluginRecord record;
        record.slot = slot;
        record.path = Utf16ToUtf8Replacing(plugin->getPath());
        if (record.path.empty()) {
            QV_LOG(1) << "[CORETHREAD] TrackDuplicate: plugin path empty. srcTrackId=" << source.id
                      << " slot=" << slot << std::endl;
            continue;
        }
        record.bypassed = holder->isBypassed();
        if (save_state && plugin->isLoaded()) {
            record.snapshotPath = MakeTrackDuplicateSnapshotPath(source.id, copy_track_id, slot);
            if (!record.snapshotPath.empty()) {
                try {
                    record.snapshotSaved = plugin->SaveChunk(record.snapshotPath.c_str());
                } catch (const std::exception& e) {
                    QV_LOG(1) << "[CORETHREAD] TrackDuplicate: exception saving plugin snapshot. srcTrackId="
                              << source.id << " slot=" << slot << " what=" << e.what() << std::endl;
                } catch (...) {
                    QV_LOG(1) << "[CORETHREAD] TrackDuplicate: unknown exception saving plugin snapshot. srcTrackId="
                              << source.id << " slot=" << slot << std::endl;
                }
                if (!record.snapshotSaved) {
                    CleanupPendingPluginSnapshotFile(source.id, slot, record.snapshotPath, true);
                    record.snapshotPath.clear();
                }
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

int64_t PluginLoadNotBeforeAfterDuplicate(bool stream_running, int frames_per_buffer, int64_t now_ns,
                                          int64_t not_before_ns) {
    constexpr int64_t kHoldNs = 150'000'000LL;
    if (!stream_running || frames_per_buffer <= 0 || frames_per_buffer > 16) return not_before_ns;
    return std::max(not_before_ns, now_ns + kHoldNs);
}

void HoldPluginLoadsAfterDuplicate(CoreThread& core) {
    AudioServer* server = core.audioServer();
    if (server == nullptr) return;
    PluginLoadQueue& q = QueueOf(core);
    q.notBeforeNs = PluginLoadNotBeforeAfterDuplicate(server->isEngineReady(), server->getFramesPerBuffer(),
                                                      NowNs(), q.notBeforeNs);
}

void QueueDuplicatedPluginLoads(CoreThread& core, int32_t copy_track_id,
                                const std::vector<DuplicatedPluginRecord>& records) {
    for (const DuplicatedPluginRecord& record : records) {
        CancelPendingPluginLoadsForTarget(core, copy_track_id, record.slot);
        PendingPluginLoad load;
        load.trackId = copy_track_id;
        load.slot = record.slot;
        load.path = record.path;
        load.snapshotPath = record.snapshotPath;
        load.projectLoad = true;
        load.startedAtNs = NowNs();
        load.deleteSnapshotWhenDone = record.snapshotSaved;
        load.bypassed = record.bypassed;
        QueueOf(core).loads.push_back(std::move(load));
    }
    UpdateCount(core);
}

void InstallPluginSlotCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    table[225].store(&LoadPluginBranch);
    table[226].store(&MovePluginBranch);
    table[132].store(&EjectPluginBranch);
    table[133].store(&BypassPluginBranch);
    table[222].store(&RequestPluginSlotsBranch);
    table[223].store(&TogglePluginWindowBranch);
    table[143].store(&PluginParameterEditedBranch);
}
