// Built-in effect parameter commands on the core thread. The page names the effect by its instance
// id, which a slot replaced or ejected after the request no longer matches: such a stale change is
// dropped, never applied to whatever sits in the slot now.
#include "core/native_effect_commands.h"

#include <cmath>
#include <memory>
#include <string>

#include "audio/master.h"
#include "core/core_thread.h"
#include "core/launch_command_branches.h"
#include "core/plugin_slot_commands.h"
#include "core/core_shared_routines.h"
#include "plugins/iplugin.h"
#include "plugins/plugin_factory.h"
#include "song/song.h"
#include "tracks/track.h"

namespace {

struct KindRow {
    const wchar_t* id;  // the built-in id the slot's effect must have
    int parameter_count;
};

constexpr KindRow kKinds[] = {
    {L"native:filter", 4},  {L"native:reverb", 9},  {L"native:delay", 9},
    {L"native:eq", 8},      {L"native:phaser", 6},  {L"native:chorus", 6},
    {L"native:flanger", 6}, {L"native:gain", 1},    {L"native:compressor", 7},
};

PluginFactory* SlotHolder(Song* song, int32_t track_id, int32_t slot) {
    if (track_id == -2) return song->master != nullptr ? song->master->get_slot(slot) : nullptr;
    Track* track = song->find_track(track_id);
    return track != nullptr ? track->plugin_slots[static_cast<size_t>(slot)] : nullptr;
}

void NativeEffectBranch(CoreThread& core, UiCommand& cmd) {
    const int kind = cmd.kind();
    const ui_cmd::NativeEffectParameterPayload* p = nullptr;
    switch (kind) {
        case 134: p = cmd.get_if<134>(); break;
        case 135: p = cmd.get_if<135>(); break;
        case 136: p = cmd.get_if<136>(); break;
        case 137: p = cmd.get_if<137>(); break;
        case 138: p = cmd.get_if<138>(); break;
        case 139: p = cmd.get_if<139>(); break;
        case 140: p = cmd.get_if<140>(); break;
        case 141: p = cmd.get_if<141>(); break;
        case 142: p = cmd.get_if<142>(); break;
        default: return;
    }
    // The page shows the values of the slot summary, so a value the effect took is published again.
    if (p != nullptr && ApplyNativeEffectParameterCommand(CoreCommandContextOf(core).song, kind, *p)) {
        PublishPluginSlotsSnapshot(core, p->trackId, p->slot);
    }
}

}  // namespace

bool ApplyNativeEffectParameterCommand(Song* song, int kind, const ui_cmd::NativeEffectParameterPayload& p) {
    if (song == nullptr || kind < 134 || kind > 142) return false;
    const KindRow& row = kKinds[kind - 134];
    if (p.slot < 0 || p.slot > 31 || p.instanceId == 0 || !std::isfinite(p.value)) return false;
    if (p.parameter < 0 || p.parameter >= row.parameter_count) return false;
    PluginFactory* holder = SlotHolder(song, p.trackId, p.slot);
    if (holder == nullptr) return false;
    const std::shared_ptr<IPlugin> plugin = holder->getPlugin();
    if (!plugin || plugin->getType() != PluginType::NATIVE || plugin->getNativeInstanceId() != p.instanceId) {
        return false;
    }
    // Instance ids count per effect class, so a filter and a reverb may share one: the class is
    // checked for every kind, by the id the effect answers by reference (no copy on this thread).
    if (plugin->getPath() != row.id) return false;
    if (!plugin->setNativeParameter(p.parameter, p.value)) return false;
    song->mark_modified();
    return true;
}

void InstallNativeEffectCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind = 134; kind <= 142; ++kind) table[kind].store(&NativeEffectBranch);
}
