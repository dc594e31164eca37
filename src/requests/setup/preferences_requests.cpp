// The preferences requests. User-interface thread.
#include "requests/setup/preferences_requests.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "audio/audio_server.h"
#include "audio/metronome_click.h"
#include "audio/midi_server.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/audio_midi_settings_file.h"
#include "persistence/settings/preferences_keys.h"
#include "persistence/settings/song_settings_file.h"
#include "plugin_library/plugin_library_service.h"
#include "plugins/plugin_folders.h"
#include "plugins/vst2_plugin.h"
#include "requests/project/project_template_requests.h"
#include "requests/setup/audio_midi_setup_requests.h"
#include "requests/setup/plugin_library_requests.h"
#include "song/song.h"
#include "tracks/metro.h"
#include "web_bridge/debug_output.h"
#include "web_bridge/main_shell_page.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

namespace {

// Merges a page's preference push into the stored settings, applies and saves the result, and
// builds the document the page reads back. Both directions use the same key writer and reader: a
// push is laid over the JSON form of the current record, read back and bounded, so absent keys
// keep their values. Refusal and merging come first, then the runtime command is queued, and only
// then are files written and the new snapshot published. Reads start from that snapshot, take a
// few values from the running song, and wait while plug-in restores are pending.
constexpr float kLimiterMax = 0.9999f;

// Exact, case-sensitive texts; -1 marks an unknown one so that the caller can keep the stored
// mode. "LOAD" and "TEMPLATE" both become 1, which InitSongModeName turns back into "TEMPLATE", so
// "LOAD" does not survive a round trip.
int32_t InitSongModeFromText(const std::string& text) {
    if (text == "EMPTY") return 0;
    if (text == "TEMPLATE" || text == "LOAD") return 1;
    if (text == "CUSTOM") return 2;
    return -1;
}

// A stored value other than 1 or 2 reads as "EMPTY", in step with the test for "emptySongScenes"
// in BuildPreferencesStateJson.
const char* InitSongModeName(int32_t mode) { return mode == 1 ? "TEMPLATE" : mode == 2 ? "CUSTOM" : "EMPTY"; }

json RoutingJson(const std::vector<MidiPortRoutingEntry>& list) {
    json out = json::array();
    for (const MidiPortRoutingEntry& e : list)
        out.push_back(json{{"name", e.name}, {"track", e.track}, {"sync", e.sync}, {"remote", e.remote}});
    return out;
}

// The "audioMidi" object of a request, saved as the device choice.
AudioMidiSettings AudioMidiFromRequest(const json& o) {
    // Starts from a fresh record, not from the saved one: a field the page leaves out becomes an
    // empty name, a zero or an empty list, and does not keep its former value.
    AudioMidiSettings s;
    s.hostApiName = o.value("host", std::string());
    s.inputDeviceName = o.value("inputDevice", std::string());
    s.outputDeviceName = o.value("outputDevice", std::string());
    s.midiInputDeviceName = o.value("midiInput", std::string());
    s.midiOutputDeviceName = o.value("midiOutput", std::string());
    s.sampleRate = o.value("sampleRate", 0.0);
    s.framesPerBuffer = o.value("framesPerBuffer", int32_t{0});
    // One flag serves all four reads because only the lists matter here; a missing key and an
    // empty list are saved alike.
    bool present = false;
    ReadJsonIntArrayField(o, "enabledInputMonoPairs", present, s.enabledInputMonoPairs);
    ReadJsonIntArrayField(o, "enabledInputStereoPairs", present, s.enabledInputStereoPairs);
    ReadJsonIntArrayField(o, "enabledOutputMonoPairs", present, s.enabledOutputMonoPairs);
    ReadJsonIntArrayField(o, "enabledOutputStereoPairs", present, s.enabledOutputStereoPairs);
    return s;
}

}  // namespace

// Returns a new record and leaves `current` as it is, so a caller can drop the result;
// BuildPreferencesStateJson uses it that way for view keys. Throws when the request is not an
// object or a key cannot be read.
SongSettings MergePreferencesRequest(const SongSettings& current, const json& request) {
    if (!request.is_object()) throw std::invalid_argument("setPreferences: the request is not an object");
    json merged = json::object();
    WritePreferenceKeys(current, merged);
    for (const auto& [key, value] : request.items()) {
        // These keys are not stored preferences: the first three belong to the message, "plugins"
        // and "audioMidi" are handled by the set request, and "emptySongScenes" is read further
        // down.
        if (key == "type" || key == "requestId" || key == "_hostBridgeRequestId" || key == "plugins" ||
            key == "audioMidi" || key == "emptySongScenes")
            continue;
        // The page's names for this and the next key differ from the stored ones;
        // BuildPreferencesStateJson maps them back.
        if (key == "templatePath") {
            merged["default_song_path"] = value;
        } else if (key == "quantizeModes") {
            merged["quantize_modes"] = value;
        } else if (key == "initSongMode") {
            // Only a known text changes the mode.
            const int32_t mode = value.is_string() ? InitSongModeFromText(value.get<std::string>()) : -1;
            // The page sends the mode as text and the record holds a number. A value that is not a
            // string, even a number, counts as unknown and keeps the stored mode.
            if (mode >= 0) merged["initSongMode"] = mode;
        } else {
            merged[key] = value;
        }
    }
    // An unknown arm text falls back to the legacy flags the request carries, not to the stored ones.
    if (request.contains("armBehavior")) {
        // With a stored exclusiveArm of true and a request holding only an armBehavior, the flag
        // is set to false before the read, so the old true cannot decide the outcome.
        if (!request.contains("exclusiveArm")) merged["exclusiveArm"] = false;
        if (!request.contains("armOnTrackSelection")) merged["armOnTrackSelection"] = false;
    }
    SongSettings out;
    std::vector<PreferenceKeyError> errors;
    ReadPreferenceKeys(merged, out, errors);
    // One bad key refuses the whole push. Only the first error is reported, as "key: message", and
    // that text reaches the page through the caller's catch.
    if (!errors.empty()) throw std::invalid_argument(errors.front().key + ": " + errors.front().message);

    if (request.contains("masterSoftLimiterThreshold") || request.contains("masterSoftLimiterCeiling")) {
        // Both values are bounded before they are compared. A push that touches neither leaves the
        // stored pair as it is.
        out.masterSoftLimiterThreshold = std::clamp(out.masterSoftLimiterThreshold, 0.0f, kLimiterMax);
        out.masterSoftLimiterCeiling = std::clamp(out.masterSoftLimiterCeiling, 0.0f, kLimiterMax);
        // The ceiling gives way, not the threshold: 0.9 with a ceiling of 0.5 gives a ceiling of
        // 0.901. At the top end the limit holds it, so a threshold of 0.9999 leaves both at
        // 0.9999.
        if (out.masterSoftLimiterThreshold >= out.masterSoftLimiterCeiling)
            out.masterSoftLimiterCeiling = std::min(out.masterSoftLimiterThreshold + 0.001f, kLimiterMax);
    }
    // Asks for one of the two keys so that an unrelated push in this mode does not reset the
    // stored totals. A request with the mode but no scene count gets 3 scenes, and a count of 0
    // becomes 1.
    if (out.initSongMode == 0 && (request.contains("initSongMode") || request.contains("emptySongScenes"))) {
        out.totalTracks = 0;
        out.totalScenes = std::max<int32_t>(1, request.value("emptySongScenes", int32_t{3}));
    }
    if (out.initSongMode == 2) {
        // The three counts share a total of 64, given out in the order audio, MIDI, Rm: 40, 30 and
        // 10 become 40, 24 and 0. Each upper bound stays at or above 0 only because the counts
        // before it are already clamped.
        out.customAudioTrackCount = std::clamp(out.customAudioTrackCount, 0, 64);
        out.customMidiTrackCount = std::clamp(out.customMidiTrackCount, 0, 64 - out.customAudioTrackCount);
        out.customRmTrackCount =
            std::clamp(out.customRmTrackCount, 0, 64 - out.customAudioTrackCount - out.customMidiTrackCount);
        out.totalScenes = std::max(out.totalScenes, 1);
    }
    // The maximum is settled first since it bounds both fades. With a maximum of 50, a fade-in of
    // 80 becomes 50.
    out.layerFadeMsMax = std::clamp(out.layerFadeMsMax, 0.1, 1000.0);
    out.layerFadeInMs = std::clamp(out.layerFadeInMs, 0.0, out.layerFadeMsMax);
    out.layerFadeOutMs = std::clamp(out.layerFadeOutMs, 0.0, out.layerFadeMsMax);
    // Normalised before the comparison with "USER" below, which expects the stored spelling.
    out.metronomeSoundId = NormalizePreferencesClickId(out.metronomeSoundId);
    std::error_code ec;
    // The error code overload does not throw; a path that cannot be checked counts as missing. The
    // choice then falls back to the built-in sound, and the sample name is cleared so that it does
    // not point at a file that is gone.
    if (out.metronomeSoundId == "USER" && !std::filesystem::exists(UserMetronomeClickPath(), ec)) {
        out.metronomeSoundId = "ORIGINAL";
        out.metronomeUserSampleName.clear();
    }
    // "preferVst3OverVst2" is taken from the request like any other key; absent, it keeps its value.
    return out;
}

void ExecuteSetPreferencesRequest(WebView* view, const json& request) {
    try {
        const SongSettings current = GetPreferencesSnapshot();
        // Tested against the raw request before the merge. A null result means no objection;
        // otherwise the returned object becomes the reply itself, with its own keys kept beside
        // the error.
        if (json refused = RefusedTemplatePreferences(current, request); !refused.is_null()) {
            // Nothing of the push is applied: the page learns which paths stopped it.
            QV_LOG(1) << "[DIAG] SetPreferencesRefused error=outsideTemplatesFolder key="
                      << refused.value("key", "") << std::endl;
            refused["ok"] = false;
            refused["error"] = "outsideTemplatesFolder";
            SendAckToWebView(view, "setPreferences", std::move(refused));
            return;
        }
        const SongSettings next = MergePreferencesRequest(current, request);

        // Only the settings that the running engine needs at once travel in this command; the rest
        // reach their readers through the file and the snapshot.
        ui_cmd::PreferencesRuntimePayload runtime;
        runtime.metronomeRouteToPfl = next.metronomeRouteToPfl ? 1 : 0;
        runtime.pflMutesTrack = next.pflMutesTrack ? 1 : 0;
        runtime.bpmNoteMode = next.bpmNoteMode;
        runtime.bpmNoteRoot = std::clamp(next.bpmNoteRoot, 0, 127);
        // A channel outside 0 to 15 becomes -1 and is not moved to the nearest one: 16 gives -1,
        // not 15. The note root above is clamped instead, so 130 gives 127.
        runtime.bpmNoteChannel = next.bpmNoteChannel >= 0 && next.bpmNoteChannel <= 15 ? next.bpmNoteChannel : -1;
        runtime.softLimiterEnabled = next.masterSoftLimiterEnabled ? 1 : 0;
        runtime.softLimiterThreshold = next.masterSoftLimiterThreshold;
        runtime.softLimiterCeiling = next.masterSoftLimiterCeiling;
        runtime.qRandomLayerSavePolicy = next.qRandomLayerSavePolicy;
        runtime.qRandomLayerSaveFeedbackThresholdPercent = next.qRandomLayerSaveFeedbackThresholdPercent;
        // One routing array in the request is enough to send both lists. They come from the merged
        // record, so the list the page left out goes along with its stored entries.
        const bool routing = (request.contains("midiInputRouting") && request["midiInputRouting"].is_array()) ||
                             (request.contains("midiOutputRouting") && request["midiOutputRouting"].is_array());
        runtime.hasMidiRouting = routing ? 1 : 0;
        if (routing) {
            // The three uses of a port fold into one on/off byte: a port used only for sync gives
            // 1, and one with all three off gives 0.
            for (const MidiPortRoutingEntry& e : next.midiInputRouting)
                runtime.midiInputRouting.push_back({e.name, static_cast<uint8_t>(e.track || e.sync || e.remote)});
            for (const MidiPortRoutingEntry& e : next.midiOutputRouting)
                runtime.midiOutputRouting.push_back({e.name, static_cast<uint8_t>(e.track || e.sync || e.remote)});
        }
        UiCommand cmd;
        cmd.emplace<17>(std::move(runtime));
        // Pushed before anything is written, so a full queue leaves the files, the plug-in flags
        // and the snapshot as they were, and the page can send the same request again.
        if (!TryPushUiCommand(cmd)) {
            json reply{{"ok", false},
                       {"error", "queueUnavailableOrFull"},
                       {"failedStep", "ApplyPreferencesRuntime"}};
            AttachUiBusStats(reply);
            SendAckToWebView(view, "setPreferences", std::move(reply));
            return;
        }

        if (auto it = request.find("plugins"); it != request.end()) ApplyPluginLibraryPreferenceRows(*it);
        // New plug-in folders are searched by the next scan.
        if (PluginLibraryService* library = GetRuntimePluginLibrary();
            library != nullptr && request.contains("pluginDirectories"))
            library->setScanFolders(PluginScanFolders(next.pluginDirectories));

        // Without a running song neither file is written and the metronome is left alone, yet the
        // snapshot is still published and the page still gets its ok.
        if (Song* song = GetRuntimeSong()) {
            // Publishes the record after the write.
            if (!SaveSettingsPreferences(next, kPreferencesFileName))
                throw std::runtime_error("Failed to atomically write preferences file.");
            std::string message;
            const bool prepared = PrepareActiveMetronomeClick(next, message);
            // Metronome trouble is logged but does not fail the request. A message beside a true
            // result is a warning; a false result also skips the sampler reload below.
            if (!prepared || !message.empty()) {
                QV_LOG(1) << "[DIAG] SetPreferencesMetronomeSync status=" << (prepared ? "warning" : "error")
                          << " message=" << message << std::endl;
            }
            if (song->metro != nullptr && prepared) {
                std::string reload;
                // The log status follows the text, not the result: a failed reload without a
                // message is an error, and one with a message is logged as a warning.
                if (!song->metro->reload_sampler(&reload) || !reload.empty()) {
                    QV_LOG(1) << "[DIAG] SetPreferencesMetronomeReload status="
                              << (reload.empty() ? "error" : "warning") << " message=" << reload << std::endl;
                }
            }
            // The device choice is only saved here. No device command is queued, so changing the
            // running devices takes a "setAudioMidiState".
            if (request.contains("audioMidi") && request["audioMidi"].is_object()) {
                // By now the runtime command is queued and the preferences file is written; a
                // throw here does not take them back.
                if (!SaveSettingsAudioMidi(AudioMidiFromRequest(request["audioMidi"]), nullptr))
                    throw std::runtime_error("Failed to atomically write SettingsPreferences.xml");
            }
        }
        // Needed for the path without a song, which skips the save above; without it, the next
        // read would still answer from the old record.
        PublishPreferencesSnapshot(next);
        if (request.contains("uiZoomPercent")) PostZoomFactorToSpa(view);
        // "applied" is false because the runtime command has only been queued at this point; ok
        // stands for accepted, not for in effect.
        SendAckToWebView(
            view, "setPreferences",
            json{{"ok", true}, {"accepted", true}, {"applied", false}, {"publishPending", true}});
        QV_LOG(3) << "[WV2] setPreferences aplicado y guardado" << std::endl;
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=setPreferences message=" << e.what() << std::endl;
        WriteDebuggerOutput("[WV2] ERROR en setPreferences");
        SendAckToWebView(view, "setPreferences", json{{"ok", false}, {"error", e.what()}});
    }
}

json BuildPreferencesStateJson(const json& request) {
    const SongSettings s = GetPreferencesSnapshot();
    json doc = json::object();
    WritePreferenceKeys(s, doc);
    // The first two keys go out again below under the page's names. The main frame's placement and
    // the device choice are not part of this document.
    for (const char* key : {"default_song_path", "quantize_modes", "mainFramePosX", "mainFramePosY",
                            "mainFrameWidth", "mainFrameHeight", "mainFrameMaximized", "audioMidi"})
        doc.erase(key);
    doc["type"] = "preferencesState";
    doc["templatePath"] = s.default_song_path;
    doc["quantizeModes"] = s.quantize_modes;
    doc["initSongMode"] = InitSongModeName(s.initSongMode);
    // The reverse of the merge: in the empty mode the scene total goes out under the name the page
    // sends it by. In the other two modes the key is absent.
    if (s.initSongMode != 1 && s.initSongMode != 2) doc["emptySongScenes"] = s.totalScenes;
    doc["vst2SupportEnabled"] = Vst2SupportEnabled();
    // Bounded in the document only; a stored 900 is sent as 670 while the record keeps its 900.
    doc["masterInspectorWidth"] = std::clamp(s.masterInspectorWidth, 140, 670);
    doc["midiInputRouting"] = RoutingJson(s.midiInputRouting);
    doc["midiOutputRouting"] = RoutingJson(s.midiOutputRouting);
    Song* song = GetRuntimeSong();
    // The running song's value goes before the stored one because it is the one in effect; the
    // snapshot serves only when there is no song. The next key works the same way.
    doc["qRandomLayerSavePolicy"] =
        std::clamp(song != nullptr ? song->get_q_random_layer_save_policy() : s.qRandomLayerSavePolicy, 0, 2);
    doc["qRandomLayerSaveFeedbackThresholdPercent"] =
        std::clamp(song != nullptr ? song->get_q_random_layer_save_feedback_threshold_percent()
                                   : s.qRandomLayerSaveFeedbackThresholdPercent,
                   0, 100);
    json inputs = json::array();
    if (song != nullptr && song->midi_server != nullptr) {
        // Lists open ports only, and of those only the ones switched on for tracks. Without a song
        // or a MIDI server the page gets an empty array, not a missing key.
        for (const MidiPortRecord& port : song->midi_server->snapshotOpenPorts())
            if (port.track) inputs.push_back(json{{"deviceId", port.deviceIndex}, {"name", port.name}});
    }
    doc["midiTrackInputs"] = std::move(inputs);
    // Null stands for no library and leaves the key out, so the page does not mistake it for a
    // library that is empty.
    if (json rows = PluginLibraryPreferenceRows(); !rows.is_null()) doc["plugins"] = std::move(rows);
    if (json failed = PluginLibraryFailureRows(); !failed.is_null())
        doc["pluginScanFailures"] = std::move(failed);
    // The page's own view keys come from the request when it carries them, normalised as stored.
    if (request.is_object()) {
        json ui = json::object();
        for (const char* key :
             {"uiZoomPercent", "uiLanguage", "uiTheme", "chainDirection", "uiTrackTypeBgEnabled",
              "uiAudioTrackBgColor", "uiMidiTrackBgColor", "uiRmTrackBgColor"})
            if (request.contains(key)) ui[key] = request[key];
        if (!ui.empty()) {
            // Merged over the snapshot only to get the stored form of the page's values; the
            // result is neither saved nor published. A value that cannot be read throws, and the
            // page gets the error reply instead of a document.
            const SongSettings viewed = MergePreferencesRequest(s, ui);
            json view_doc = json::object();
            WritePreferenceKeys(viewed, view_doc);
            // Only keys that the page sent are replaced, and the value comes from the merged
            // record, not from the request.
            for (const auto& [key, value] : ui.items()) doc[key] = view_doc[key];
        }
    }
    return doc;
}

// The closure owns a copy of the request because a deferred answer runs after this handler has
// returned, when the reference may be gone. Success is a "preferencesState" message; only a
// failure uses an ack.
void ExecuteGetPreferencesRequest(WebView* view, const json& request) {
    // The answer may wait for plug-in restores, after the dispatcher has let go of the request's id.
    auto answer = [request, request_id = GetCurrentHostBridgeRequestId()](WebView* target) {
        // An empty object when there is no id, so the updates below add nothing and need no test
        // of their own.
        const json id = request_id.empty() ? json::object() : json{{"_hostBridgeRequestId", request_id}};
        try {
            // The template list is reconciled with the disk each time the page reads it; a rescan that
            // cannot be saved still leaves the page its preferences.
            try {
                RefreshProjectTemplatesIfChanged(true);
            } catch (const std::exception& e) {
                QV_LOG(1) << "[DIAG] WebRequestError request=projectTemplates:refresh message=" << e.what()
                          << std::endl;
            }
            json state = BuildPreferencesStateJson(request);
            // Added after the build, so the id is not overwritten by a preference key and both
            // outcomes carry the same one.
            state.update(id);
            PostJsonToWebView(target, state);
        } catch (const std::exception& e) {
            QV_LOG(1) << "[DIAG] WebRequestError request=getPreferences message=" << e.what() << std::endl;
            WriteDebuggerOutput("[WV2] ERROR en getPreferences");
            // A page waiting for the preferences learns that they will not come.
            json reply{{"ok", false}, {"error", "requestFailed"}};
            reply.update(id);
            SendAckToWebView(target, "getPreferences", std::move(reply));
        }
    };
    // Passes a copy of the closure, so the original can still answer below when nothing is
    // pending.
    if (DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(view, "getPreferences", answer)) return;
    answer(view);
}

void ExecutePreviewUiZoomRequest(WebView* view, const json& request) {
    try {
        // A missing percentage falls back to the stored one, so an empty preview returns the page
        // to its saved zoom. Nothing is stored or published here.
        const int64_t zoom =
            request.is_object()
                ? request.value("uiZoomPercent", int64_t{GetPreferencesSnapshot().uiZoomPercent})
                : GetPreferencesSnapshot().uiZoomPercent;
        // 150 gives a factor of 1.5, 25 is raised to 50 and gives 0.5, and 400 is lowered to 200
        // and gives 2.0.
        const double factor =
            std::clamp(static_cast<double>(std::clamp<int64_t>(zoom, 50, 200)) / 100.0, 0.5, 2.0);
        if (view != nullptr) PostJsonToWebView(view, json{{"type", "zoomFactor"}, {"factor", factor}});
    } catch (const std::exception& e) {
        // A failed preview is only logged; this request sends no ack in either case, so the page
        // must not wait for one.
        QV_LOG(1) << "[DIAG] WebRequestError request=previewUiZoom message=" << e.what() << std::endl;
    }
}

// The sender is the view for a direct answer. A deferred "getPreferences" goes to the main shell's
// view at that time instead.
void RegisterPreferencesRequestHandlers(WebRequestTable& table) {
    table.BindHandler("setPreferences",
                      [](const WebRequest& r) { ExecuteSetPreferencesRequest(r.sender, r.message); });
    table.BindHandler("getPreferences",
                      [](const WebRequest& r) { ExecuteGetPreferencesRequest(r.sender, r.message); });
    table.BindHandler("previewUiZoom",
                      [](const WebRequest& r) { ExecutePreviewUiZoomRequest(r.sender, r.message); });
}
