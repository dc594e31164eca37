// The plug-in slot requests of the page: load, eject, bypass, editor toggle and slot summary, plus
// the list of plug-ins the page offers for loading. User-interface thread: each handler checks the
// request, queues one command and answers at once; the core thread decides what the slot holds and
// the page learns it from the slot summaries.
#include "requests/session/plugin_slot_requests.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "audio/master.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_placement.h"
#include "plugins/plugin_text.h"
#include "requests/request_frame.h"
#include "requests/session/session_requests.h"
#include "requests/setup/plugin_library_requests.h"
#include "song/song.h"
#include "tracks/track.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/song_request_lookup.h"

using nlohmann::json;

namespace {

struct SongView {
    Song* song = GetRuntimeSong();
    SongRequestLookup lookup{song};
    const RequestSongLookup* get() const { return song != nullptr ? &lookup : nullptr; }
};

constexpr const char* kNativeIds[] = {"native:filter",  "native:reverb",     "native:delay",
                                      "native:eq",      "native:phaser",     "native:chorus",
                                      "native:flanger", "native:compressor", "native:gain"};

bool IsNativeId(const std::string& path) {
    return std::any_of(std::begin(kNativeIds), std::end(kNativeIds), [&](const char* id) { return path == id; });
}

bool Usable(int32_t track_id) { return track_id >= 0 || track_id == kMasterTrackRef; }

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Where a slot request points: the track reference as resolved and as sent (echoed in the reply), and
// the slot when the request names one. Every slot request reads its target this one way.
struct SlotTarget {
    int32_t trackId = -1;
    int32_t slot = -1;
    json echo;
};

// Reads "trackId" and, with `with_slot`, "slot" (default -1). A "slot" of the wrong JSON type ends the
// request as every wrongly typed field does; false then, the refusal already sent.
bool ReadSlotTarget(WebView* view, const char* type, const json& request, bool with_slot, SlotTarget& out) {
    SongView sv;
    out.echo = EchoField(request, "trackId");
    out.trackId = ParseTrackIdField(sv.get(), request, "trackId");
    if (with_slot && !ReadInt32Field(request, "slot", -1, out.slot)) {
        RefuseWronglyTypedField(view, type, "slot");
        return false;
    }
    return true;
}

// One slot as the page's Plug-ins view shows it: what is loaded (its name, its path or built-in id,
// its kind), whether it is bypassed, or the plug-in a project named that could not be loaded.
json SlotJson(int slot, const PluginFactory* holder, const std::string& missing_path) {
    json out{{"slot", slot}, {"occupied", false}, {"bypassed", false}, {"missing", false},
             {"name", ""},   {"id", ""},          {"type", ""}};
    std::shared_ptr<IPlugin> plugin = holder != nullptr ? holder->getPlugin() : nullptr;
    if (plugin) {
        out["occupied"] = true;
        out["bypassed"] = holder->isBypassed();
        out["name"] = Utf16ToUtf8Replacing(plugin->getName());
        out["id"] = Utf16ToUtf8Replacing(plugin->getPath());
        out["type"] = PluginTypeName(plugin->getType());
    } else if (!missing_path.empty()) {
        out["missing"] = true;
        out["name"] = missing_path;
        out["id"] = missing_path;
    }
    return out;
}

// The 32 slots of the track with that id, or of the master for -2, read now. The slot summary event
// only goes out when a summary differs from the one last sent, so a page that reloads (or a second
// page) would otherwise never learn what the slots hold. False when there is no such track.
bool CurrentSlotsJson(Song* song, int32_t track_id, json& out) {
    out = json::array();
    if (song == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    if (track_id == kMasterTrackRef) {
        if (song->master == nullptr) return false;
        for (int slot = 0; slot < kMasterPluginSlots; ++slot) out.push_back(SlotJson(slot, song->master->get_slot(slot), {}));
        return true;
    }
    const Track* track = song->find_track(track_id);
    if (track == nullptr) return false;
    for (int slot = 0; slot < kTrackPluginSlots; ++slot) {
        std::string stored;
        track->get_plugin_slot_path(slot, &stored);
        out.push_back(SlotJson(slot, track->plugin_slots[static_cast<size_t>(slot)], stored));
    }
    return true;
}

void Reply(WebView* view, const char* type, json reply, const char* error) {
    reply["ok"] = false;
    reply["error"] = error;
    SendAckToWebView(view, type, std::move(reply));
}

}  // namespace

bool HasDllExtension(const std::string& path) {
    if (path.empty()) return false;
    const std::string ext = Lower(std::filesystem::path(path).extension().string());
    if (ext == ".dll") return true;
    if (ext != ".so") return false;
    // On this platform a VST 2 module is a ".so"; a VST 3 binary is one too, inside its bundle.
    for (const auto& part : std::filesystem::path(path)) {
        if (Lower(std::filesystem::path(part).extension().string()) == ".vst3") return false;
    }
    return true;
}

void ExecuteTrackLoadPluginRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackLoadPlugin";
    SlotTarget target;
    if (!ReadSlotTarget(view, kType, request, true, target)) return;
    const int32_t track_id = target.trackId;
    const int32_t slot = target.slot;
    std::string path;
    if (!ReadStringField(request, "path", "", path)) return RefuseWronglyTypedField(view, kType, "path");
    bool open_window = true;
    const char* intent = "settings";
    try {
        const SongSettings prefs = GetPreferencesSnapshot();
        open_window = prefs.openPluginGuiOnLoad;
        auto it = request.find("openWindowWhenReady");
        if (it != request.end() && it->is_boolean()) {
            open_window = it->get<bool>();
            intent = "request";
        }
        if (prefs.preferVst3OverVst2) path = PreferredVst3Path(path);
    } catch (...) {
        // The request goes on with the path as far as it was redirected and the editor flag as far as
        // it was decided.
    }
    QV_LOG_AS(3, 1) << "[HOST] RX trackLoadPlugin trackId=" << track_id << " slot=" << slot << " path=" << path
                    << " openWindowWhenReady=" << (open_window ? 1 : 0) << " intentSource=" << intent << "\n";
    json reply{{"trackId", target.echo}, {"slot", slot}, {"path", path}};
    if (!Usable(track_id) || slot < 0 || path.empty()) return Reply(view, kType, std::move(reply), "invalidPluginLoadRequest");
    if (HasDllExtension(path)) return Reply(view, kType, std::move(reply), "vst2Disabled");
    // The page may name a built-in effect or an enabled plug-in of the library, nothing else: a page
    // that could load any file would run any code it names, and a plug-in that failed its probe
    // would take the program down.
    const bool native = IsNativeId(path);
    if (!native && !IsEnabledLibraryPlugin(path)) {
        QV_LOG(1) << "[HOST] trackLoadPlugin refused: not an enabled plug-in of the library path=" << path
                  << std::endl;
        return Reply(view, kType, std::move(reply), "invalidPluginLoadRequest");
    }
    ui_cmd::LoadPluginPayload payload;
    payload.trackId = track_id;
    payload.slot = slot;
    payload.path = path;
    payload.flag = native ? 0 : (open_window ? 1 : 0);
    UiCommand cmd;
    EmplaceUiCommandKind225(cmd, std::move(payload));
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return Reply(view, kType, std::move(reply), "queueUnavailableOrFull");
    }
    if (track_id >= 0) RequestTrackStatePublish(track_id);
    reply["ok"] = true;
    reply["openWindowWhenReady"] = open_window;
    SendAckToWebView(view, kType, std::move(reply));
}

void ExecuteTrackEjectPluginRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackEjectPlugin";
    SlotTarget target;
    if (!ReadSlotTarget(view, kType, request, true, target)) return;
    const int32_t track_id = target.trackId;
    const int32_t slot = target.slot;
    json reply{{"trackId", target.echo}, {"slot", slot}};
    if (!Usable(track_id) || slot < 0) return Reply(view, kType, std::move(reply), "invalidPluginSlot");
    UiCommand cmd;
    cmd.emplace<132>(ui_cmd::PluginSlotPayload{track_id, slot});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return Reply(view, kType, std::move(reply), "queueUnavailableOrFull");
    }
    if (track_id >= 0) RequestTrackStatePublish(track_id);
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

void ExecuteTrackSetPluginBypassRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackSetPluginBypass";
    SlotTarget target;
    if (!ReadSlotTarget(view, kType, request, true, target)) return;
    const int32_t track_id = target.trackId;
    const int32_t slot = target.slot;
    bool bypassed = false;
    if (!ReadBoolField(request, "bypassed", false, bypassed)) return RefuseWronglyTypedField(view, kType, "bypassed");
    json reply{{"trackId", target.echo}, {"slot", slot}, {"bypassed", bypassed}};
    if (!Usable(track_id) || slot < 0 || slot > 31) {
        return Reply(view, kType, std::move(reply), "invalidPluginBypassRequest");
    }
    UiCommand cmd;
    cmd.emplace<133>(ui_cmd::PluginBypassPayload{track_id, slot, static_cast<uint8_t>(bypassed ? 1 : 0)});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return Reply(view, kType, std::move(reply), "queueUnavailableOrFull");
    }
    if (track_id >= 0) RequestTrackStatePublish(track_id);
    reply["ok"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

void ExecuteTrackTogglePluginWindowRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackTogglePluginWindow";
    SlotTarget target;
    if (!ReadSlotTarget(view, kType, request, true, target)) return;
    const int32_t track_id = target.trackId;
    const int32_t slot = target.slot;
    QV_LOG_AS(3, 1) << "[HOST] RX trackTogglePluginWindow trackId=" << track_id << " slot=" << slot << "\n";
    json reply{{"trackId", target.echo},
               {"slot", slot},
               {"accepted", false},
               {"applied", false},
               {"publishPending", false}};
    if (!Usable(track_id) || slot < 0 || slot > 31) {
        return Reply(view, kType, std::move(reply), "invalidPluginWindowRequest");
    }
    if (GetRuntimeSong() == nullptr) return Reply(view, kType, std::move(reply), "songNotAvailable");
    UiCommand cmd;
    cmd.emplace<223>(ui_cmd::PluginSlotPayload{track_id, slot});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return Reply(view, kType, std::move(reply), "queueUnavailableOrFull");
    }
    if (track_id >= 0) RequestTrackStatePublish(track_id);
    reply["ok"] = true;
    reply["accepted"] = true;
    reply["publishPending"] = true;
    SendAckToWebView(view, kType, std::move(reply));
}

void ExecuteTrackRequestPluginSlotsRequest(WebView* view, const json& request) {
    constexpr const char* kType = "trackRequestPluginSlots";
    std::string text;
    if (!ReadStringField(request, "trackId", "", text)) return RefuseWronglyTypedField(view, kType, "trackId");
    SlotTarget target;
    ReadSlotTarget(view, kType, request, false, target);
    const int32_t track_id = target.trackId;
    QV_LOG_AS(3, 1) << "[HOST] RX trackRequestPluginSlots trackId=" << track_id << "\n";
    json reply{{"trackId", text}};
    if (!Usable(track_id)) return Reply(view, kType, std::move(reply), "invalidTrackId");
    json slots;
    if (!CurrentSlotsJson(GetRuntimeSong(), track_id, slots)) {
        return Reply(view, kType, std::move(reply),
                     GetRuntimeSong() == nullptr ? kErrSongNotAvailable : kErrTrackNotFound);
    }
    // The event still follows: it carries the built-in effects' parameters for their panels.
    UiCommand cmd;
    cmd.emplace<222>(ui_cmd::TrackParamPayload{track_id, 0, 0.0f, 0});
    if (!TryPushUiCommand(cmd)) {
        AttachUiBusStats(reply);
        return Reply(view, kType, std::move(reply), "queueUnavailableOrFull");
    }
    reply["ok"] = true;
    reply["slots"] = std::move(slots);
    SendAckToWebView(view, kType, std::move(reply));
}

// The page offers the built-in effects and the enabled plug-ins of the library.
void ExecutePluginCandidatesRequest(WebView* view, const json&) {
    json plugins = PluginLibraryLoadCandidates();
    json builtIn = json::array();
    for (const char* id : kNativeIds) builtIn.push_back(id);
    SendAckToWebView(view, "pluginCandidates:list",
                     json{{"ok", true}, {"plugins", std::move(plugins)}, {"builtIn", std::move(builtIn)}});
}

void RegisterPluginSlotRequestHandlers(WebRequestTable& table) {
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("trackLoadPlugin", ExecuteTrackLoadPluginRequest);
    bind("trackEjectPlugin", ExecuteTrackEjectPluginRequest);
    bind("trackSetPluginBypass", ExecuteTrackSetPluginBypassRequest);
    bind("trackTogglePluginWindow", ExecuteTrackTogglePluginWindowRequest);
    bind("trackRequestPluginSlots", ExecuteTrackRequestPluginSlotsRequest);
    bind("pluginCandidates:list", ExecutePluginCandidatesRequest);
}
