// Binds the transport router, the launch, session view, dropped-file, file browser and MIDI export
// handlers into the request type table and starts the event pump. Runs on the user-interface thread
// at start-up and shut-down.
#include "requests/browser/file_browser_requests.h"
#include "requests/clips/dropped_clip_requests.h"
#include "requests/clips/layer_warp_requests.h"
#include "requests/clips/session_record_requests.h"
#include "requests/clips/session_view_requests.h"
#include "requests/export/midi_export_requests.h"
#include "requests/clips/take_pool_requests.h"
#include "requests/layers/layer_param_requests.h"
#include "requests/layers/layer_structure_requests.h"
#include "requests/midimap/midi_map_requests.h"
#include "requests/project/project_load_requests.h"
#include "requests/project/project_save_requests.h"
#include "requests/project/project_template_requests.h"
#include "requests/project/project_transition_requests.h"
#include "requests/session/master_bus_requests.h"
#include "requests/session/native_effect_requests.h"
#include "requests/session/plugin_slot_requests.h"
#include "requests/session/session_requests.h"
#include "requests/setup/audio_midi_setup_requests.h"
#include "requests/setup/plugin_library_requests.h"
#include "requests/setup/preferences_requests.h"
#include "requests/setup/support_requests.h"
#include "requests/session/track_mixer_requests.h"
#include "requests/session/session_structure_requests.h"
#include "requests/video/video_capture_requests.h"
#include "web_bridge/event_pump.h"
#include "web_bridge/request_type_table.h"

using nlohmann::json;

void RegisterSessionLaunchRequestHandlers(WebRequestTable& table) {
    // The router is handed the type as well as the message because it serves several types itself.
    // Its result tells the table whether it took the request; for a type it does not know it
    // returns false and has done nothing.
    table.BindRouter(WebRequestStage::kTransportRouter, [](const WebRequest& r) {
        return ExecuteTransportAndMetronomeWebRequest(r.sender, r.type, r.message);
    });
    // Adapts a plain function of sender and message to the table's handler form. The inner lambda
    // copies the function pointer because it outlives this call; the table is captured by
    // reference only in the outer lambda, which is not used after this function returns.
    auto bind = [&table](std::string_view type, void (*handler)(WebView*, const json&)) {
        table.BindHandler(type, [handler](const WebRequest& r) { handler(r.sender, r.message); });
    };
    bind("fireCell", ExecuteFireCellRequest);
    bind("recordCell", ExecuteRecordCellRequest);
    bind("setCellStopButton", ExecuteSetCellStopButtonRequest);
    bind("fireTrack", ExecuteFireTrackRequest);
    bind("stopTrack", ExecuteStopTrackRequest);
    bind("fireScene", ExecuteFireSceneRequest);
    bind("stopScene", ExecuteStopSceneRequest);
    bind("recordScene", ExecuteRecordSceneRequest);
}

void InstallSessionPageBridge() {
    // The groups below all bind into this one table, so a request type has to be unique across
    // them. A new group of requests becomes reachable by the page only once its Register function
    // is called here.
    WebRequestTable& table = GetWebRequestTable();
    RegisterSessionLaunchRequestHandlers(table);
    RegisterTrackMixerRequestHandlers(table);
    RegisterMasterBusRequestHandlers(table);
    RegisterNativeEffectRequestHandlers(table);
    RegisterSessionStructureRequestHandlers(table);
    RegisterSessionViewRequestHandlers(table);
    RegisterSessionRecordRequestHandlers(table);
    RegisterDroppedClipRequestHandlers(table);
    RegisterLayerWarpRequestHandlers(table);
    RegisterProjectLoadRequestHandlers(table);
    RegisterFileBrowserRequestHandlers(table);
    RegisterAudioMidiSetupRequestHandlers(table);
    RegisterPreferencesRequestHandlers(table);
    RegisterSupportRequestHandlers(table);
    RegisterProjectSaveRequestHandlers(table);
    RegisterProjectTransitionRequestHandlers(table);
    RegisterProjectTemplateRequestHandlers(table);
    RegisterMidiExportRequestHandlers(table);
    RegisterLayerRequestHandlers(table);
    RegisterLayerStructureRequestHandlers(table);
    RegisterTakePoolRequestHandlers(table);
    RegisterMidiMapRequestHandlers(table);
    RegisterPluginSlotRequestHandlers(table);
    RegisterPluginLibraryRequestHandlers(table);
    RegisterVideoCaptureRequestHandlers(table);
    // Comes after the bindings, so that a page which reacts to an event with a request finds the
    // handler already in the table.
    StartMainShellSpaEventPump();
}

// Undoes only the pump's start. The bindings made by InstallSessionPageBridge stay in the table,
// so handlers can still be reached after this call and must cope with a Song that is gone, as the
// scene handlers do with their null check.
void RemoveSessionPageBridge() { StopMainShellSpaEventPump(); }
