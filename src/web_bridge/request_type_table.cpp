// The request type table and its routing. User-interface thread only: bound at start-up, read by
// the dispatcher for every page message.
#include "web_bridge/request_type_table.h"

namespace {

// Window commands of the main window.
constexpr std::string_view kChromeTypes[] = {"windowDrag", "windowMinimize", "windowMaximizeToggle",
                                             "windowFullscreenToggle", "windowClose"};

// Entries of the head stage carry their own view restriction because the types of this stage
// differ in it. The other lists are plain strings, and BuildTypeList gives their types false for
// the flag. The view refers to a string literal, so copies of it stay valid for the whole run.
struct HeadType {
    std::string_view type;
    // When true, Route runs the handler only for a request whose sender is the current page view.
    // For example, "youtubeLive:start" sent by a second view is claimed without its handler being
    // called, while "youtube:publish" runs whichever view sent it.
    bool main_view_only;
};
// A type added here also needs a BindHandler call at start-up. Until then Route finds an entry
// with an empty handler, offers the request to the transport and MIDI-mapping routers, and returns
// false if neither claims it.
constexpr HeadType kHeadTypes[] = {
    {"youtube:publish", false},
    {"youtubeLive:start", true},
    {"youtubeLive:stop", true},
    {"youtubeLive:status", true},
    {"videoCapture:openFolder", false},
    {"videoCapture:browseFolder", false},
    {"videoCapture:start", false},
    {"videoCapture:stop", false},
    {"videoCapture:cancel", false},
    {"videoCapture:status", false},
    {"videoCapture:configure", false},
    {"spaAppModalVisibility", true},
    {"unsavedClosePromptResponse", false},
    {"unsavedProjectTransitionPromptResponse", false},
    {"manualSaveAudioPromptResponse", true},
    // The page's browser window is the main window: only the page can tell where it is, so it reports
    // its placement, which is stored when the program closes.
    {"windowPlacement", true},
    // The page draws the program's message boxes and file pickers and answers them with this; only
    // the view the dialog was shown in can answer it.
    {"dialog:answer", true},
};

// Listing a type here makes it recognised and makes BindHandler refuse it, but does not steer
// Route: the transport router is offered whatever the chrome and head stages left over and decides
// for itself what to claim. A new type therefore has to be added both here and in the router that
// is bound.
constexpr std::string_view kTransportTypes[] = {
    "transportPlay",        "transportPause",      "transportToggle",    "transportStop",
    "transportFullStop",    "midiPanic",           "tempo:set",          "globalTimeStretch:set",
    "globalMidiSwing:set",  "tempo:reset",         "tempo:tap",          "bpmNote:captureBase",
    "metronome:setEnabled", "metronome:setVolume", "metronome:setRoute", "getMetronomeState"};

// As with the transport list, the bound router decides what it claims, so this list and that
// router have to change together. Moving a type from here to kMainChainTypes would make
// BindHandler accept a handler for it, but the router would still see the request first.
constexpr std::string_view kMidiMapTypes[] = {
    "midiMap:capture",        "midiMap:cancelCapture", "midiMap:delete",        "midiMap:getGlobal",
    "midiMap:getAll",         "midiMap:clearAll",      "midiMap:learnCcButton", "midiMap:updateInput",
    "midiMap:updateCcValues", "midiMap:updateGesture", "midiPedal:subscribe",   "midiMap:updateTrack",
    "midiMap:update",         "midiMap:add",           "midiMap:exportAll",     "midiMap:importAll",
    "midiMap:clearGlobal",    "midiMap:exportGlobal",  "midiMap:importGlobal",  "midiMap:updateGlobal"};

// "shellCommand" is this program's own message: {"type": "shellCommand", "id": N} carries a window
// command identifier from the page's menu and shortcuts (40007 refresh the session, 40008 retired
// MIDI-map load, 40012..40015 add a track in quantise mode 0..3, 40016 delete the last ordinary track);
// the ack says whether the identifier was known ("handled").
constexpr std::string_view kMainChainTypes[] = {"shellCommand",
                                                "addTrack",
                                                "deleteTrack",
                                                "convertMidiTrackToAudio",
                                                "duplicateTrack",
                                                "addScene",
                                                "reorderTracks",
                                                "reorderScenes",
                                                "copyScene",
                                                "deleteScene",
                                                "undoGestureBegin",
                                                "undoGestureEnd",
                                                "setTrackVolume",
                                                "setTrackGain",
                                                "setTrackFeedback",
                                                "setTrackEq",
                                                "setTrackFx",
                                                "setTrackFxPre",
                                                "setTrackPan",
                                                "setTrackMidiInputDevice",
                                                "setTrackMidiOutputMode",
                                                "setTrackName",
                                                "setSceneName",
                                                "fireTrack",
                                                "fireCell",
                                                "recordCell",
                                                "setCellStopButton",
                                                "stopTrack",
                                                "trackUndo",
                                                "trackRedo",
                                                "sessionUndo",
                                                "sessionRedo",
                                                "sessionHistoryJump",
                                                "trackClear",
                                                "toggleTrackMute",
                                                "toggleTrackSolo",
                                                "toggleTrackReverse",
                                                "track:setReverseMode",
                                                "toggleTrackPfl",
                                                "convertTrackToQModeMulti",
                                                "setTrackQuantizeMode",
                                                "track:setInternalInputRouting",
                                                "toggleTrackPlayLock",
                                                "spreadLastLayer",
                                                "toggleTrackAutoSpread",
                                                "toggleTrackLayersRandomPanning",
                                                "toggleTrackContinuousOverdub",
                                                "toggleGlobalContinuousOverdub",
                                                "toggleTrackRecordMonitor",
                                                "toggleTrackRmStartWithMaster",
                                                "toggleTrackRmStartWithTransport",
                                                "toggleTrackRmLinkStart",
                                                "setTrackRmMaxRecordSeconds",
                                                "clearTrackRmCaptureIssue",
                                                "toggleTrackArm",
                                                "setTrackInputChannels",
                                                "setTrackOutputChannels",
                                                "setTrackMonitorStyle",
                                                "setTrackMon",
                                                "trackSetNativeDelayParameter",
                                                "trackSetNativeEqParameter",
                                                "trackSetNativePhaserParameter",
                                                "trackSetNativeChorusParameter",
                                                "trackSetNativeFlangerParameter",
                                                "trackSetNativeGainParameter",
                                                "trackSetNativeCompressorParameter",
                                                "trackSetNativeReverbParameter",
                                                "trackSetNativeFilterParameter",
                                                "trackLoadPlugin",
                                                "trackRequestPluginSlots",
                                                "trackEjectPlugin",
                                                "trackSetPluginBypass",
                                                "trackMovePlugin",
                                                "trackTogglePluginWindow",
                                                "selectTrack",
                                                "selectScene",
                                                "fireScene",
                                                "setSceneChainState",
                                                "setSceneChainPaused",
                                                "rewindSceneChain",
                                                "fireSceneChain",
                                                "fireSceneChainStep",
                                                "recordScene",
                                                "stopScene",
                                                "selectChild",
                                                "layerDnD",
                                                "cellDnD",
                                                "cellClear",
                                                "cellAddEmptyMidiLayer",
                                                "selectPrevTrack",
                                                "selectNextTrack",
                                                "getSelectedTrack",
                                                "importAudioFile",
                                                "setAudioConfig",
                                                "getAudioConfig",
                                                "getAudioMidiState",
                                                "setAudioMidiState",
                                                "newProject",
                                                "setSceneChainIds",
                                                "browser:getState",
                                                "browser:listDir",
                                                "browser:openExternal",
                                                "browser:revealInExplorer",
                                                "browser:importToCell",
                                                "browser:addToClipsPool",
                                                "clipsPool:requestState",
                                                "clipsPool:addToCell",
                                                "projectTemplates:directory:browse",
                                                "projectTemplates:refresh",
                                                "projectTemplates:addCurrent",
                                                "projectTemplates:remove",
                                                "projectSave",
                                                "projectSaveAs",
                                                "projectLoad",
                                                "getSession",
                                                "rebuildSession",
                                                "getPreferences",
                                                "diagnosticLog:openDirectory",
                                                "diagnosticLog:openFile",
                                                "pluginDirectories:browse",
                                                "pluginCandidates:list",
                                                "pluginLibrary:rescan",
                                                "pluginLibrary:scanState",
                                                "metronome:importSound",
                                                "setUiLayoutState",
                                                "previewUiZoom",
                                                "setPreferences",
                                                "midiClip:get",
                                                "midiClip:setNotes",
                                                "midiPreviewNote",
                                                "requestRmTakes",
                                                "requestRmTakeWaveform",
                                                "rmTakeDelete",
                                                "rmTakePromoteToCell",
                                                "rmTakeAuditionExternal",
                                                "requestLayerWaveform",
                                                "layer:delete",
                                                "layer:deleteBatch",
                                                "layer:duplicate",
                                                "layer:spread",
                                                "layer:setParam",
                                                "layer:setRange",
                                                "layer:setWarpState",
                                                "requestLayerWarpState",
                                                "master:setParam",
                                                "master:setOutputChannels",
                                                "pfl:setParam",
                                                "pfl:setOutputChannels",
                                                "sessionRecord:start",
                                                "sessionRecord:openFolder",
                                                "sessionRecord:stop",
                                                "sessionRecord:pause",
                                                "sessionRecord:resume",
                                                "addAudioClipFromDrop",
                                                "addMidiClipFromDrop",
                                                "exportMidi:clip",
                                                "exportMidi:layer",
                                                "exportMidi:tracks",
                                                "exportMidi:scenes",
                                                "exportMidi:pool"};

// Flattens the five lists in the order of the stage numbers 1 to 5, which is the dispatch order
// the header promises to readers of the list. The table looks types up by name, so there the order
// matters only for a name listed twice: the earlier entry would win.
std::vector<WebRequestTypeInfo> BuildTypeList() {
    std::vector<WebRequestTypeInfo> types;
    for (auto t : kChromeTypes) types.push_back({t, WebRequestStage::kChromeCommand, false});
    // Only this list passes on a flag of its own. Route reads the flag in its head branch alone,
    // so setting it for a type of another stage would have no effect.
    for (auto h : kHeadTypes) types.push_back({h.type, WebRequestStage::kDispatcherHead, h.main_view_only});
    for (auto t : kTransportTypes) types.push_back({t, WebRequestStage::kTransportRouter, false});
    for (auto t : kMidiMapTypes) types.push_back({t, WebRequestStage::kMidiMapRouter, false});
    for (auto t : kMainChainTypes) types.push_back({t, WebRequestStage::kMainChain, false});
    return types;
}

}  // namespace

const std::vector<WebRequestTypeInfo>& RecognisedWebRequestTypes() {
    // Built on the first call and kept until the program ends, so the returned reference may be
    // stored. Building on demand also lets a WebRequestTable be constructed during static
    // initialisation without depending on the order in which source files are initialised.
    static const std::vector<WebRequestTypeInfo> types = BuildTypeList();
    return types;
}

// Creates an entry with an empty handler for each recognised type. The set of keys is fixed from
// here on: the binding methods fill entries in but never add one, so a type has to be in the lists
// above before a handler can be bound to it.
WebRequestTable::WebRequestTable() {
    for (const auto& info : RecognisedWebRequestTypes()) {
        // The key is a string_view that owns no text. That works because info.type refers to a
        // literal; a key taken from a temporary std::string would dangle. emplace leaves an
        // existing entry untouched, so a repeated type keeps its first stage and flag.
        entries_.emplace(info.type, Entry{info.stage, info.main_view_only, nullptr});
    }
}

// Stores the handler in the entry the constructor made, replacing an earlier one. "addTrack" gives
// true, while "tempo:set" gives false because its stage belongs to a router. Callers should look
// at the result, since a misspelled type is reported in no other way. An empty handler is accepted
// and leaves the type unhandled.
bool WebRequestTable::BindHandler(std::string_view type, WebRequestHandler handler) {
    auto it = entries_.find(type);
    if (it == entries_.end()) return false;
    // Route calls an entry's handler only for these two stages. A handler stored for a router or
    // chrome type would never run, so it is refused here instead of being silently ignored.
    if (it->second.stage != WebRequestStage::kDispatcherHead &&
        it->second.stage != WebRequestStage::kMainChain) {
        return false;
    }
    // Route calls the stored function in place, not a copy, so a handler must not rebind its own
    // type or call UnbindAll while it runs: that would destroy the function being executed.
    it->second.handler = std::move(handler);
    return true;
}

// Each of the three router stages has one slot, so a second call for the same stage replaces the
// first router instead of chaining to it. An empty router switches the stage off, because Route
// tests each slot before calling it.
bool WebRequestTable::BindRouter(WebRequestStage stage, WebRequestRouter router) {
    switch (stage) {
        case WebRequestStage::kChromeCommand:
            chrome_ = std::move(router);
            return true;
        case WebRequestStage::kTransportRouter:
            transport_ = std::move(router);
            return true;
        case WebRequestStage::kMidiMapRouter:
            midi_map_ = std::move(router);
            return true;
        // The head and main-chain stages work with one handler per type and have no router slot.
        // The router passed in is dropped and the caller gets false; BindHandler is the way to
        // bind those stages.
        default:
            return false;
    }
}

// Takes the table back to its state after construction: the types stay recognised and can be bound
// again, but until then Route returns false for each request. Call it before objects that the
// handlers or routers refer to are destroyed, because the table returned by GetWebRequestTable
// lives until the program ends.
void WebRequestTable::UnbindAll() {
    // Assigning nullptr empties the std::function and destroys whatever it captured. The entry
    // itself stays, because erasing it would make later BindHandler calls fail.
    for (auto& [type, entry] : entries_) entry.handler = nullptr;
    chrome_ = nullptr;
    transport_ = nullptr;
    midi_map_ = nullptr;
}

// Tries the stages in enum order and stops at the first that claims the request, so at most one
// head or main-chain handler runs. True means claimed, not that the work succeeded. Exceptions
// from a handler or router are not caught here and reach the caller.
bool WebRequestTable::Route(const WebRequest& request) const {
    // The chrome router sees each request first, whatever its type. It has to return false for
    // types that are not its own, or none of the later stages would get them. The slot is tested
    // first because calling an empty std::function throws.
    if (chrome_ && chrome_(request)) return true;

    // One lookup serves both the head and the main-chain test below. An unknown type is not
    // rejected at this point: entry is then null, and the two routers may still claim the request.
    auto it = entries_.find(request.type);
    const Entry* entry = it == entries_.end() ? nullptr : &it->second;
    // The handler is tested before the view, so a restricted type with nothing bound is not
    // claimed here even when it comes from another view. It falls through and is reported as
    // unhandled unless a router takes it.
    if (entry != nullptr && entry->stage == WebRequestStage::kDispatcherHead && entry->handler) {
        // Claimed even when ignored: such a request from another view gets its receipt only.
        if (entry->main_view_only && request.sender != request.main_view) return true;
        entry->handler(request);
        return true;
    }

    // The routers come before the main chain and are not limited to the types listed for them. If
    // one returned true for "addTrack", the handler bound to "addTrack" would not run, so a router
    // must claim nothing but its own types.
    if (transport_ && transport_(request)) return true;
    if (midi_map_ && midi_map_(request)) return true;

    // Testing the stage keeps an entry of another stage from being treated as a main-chain type.
    // main_view_only is not consulted here, so these handlers run for a request from any view.
    if (entry != nullptr && entry->stage == WebRequestStage::kMainChain && entry->handler) {
        entry->handler(request);
        return true;
    }
    // Reached by an unknown type, by a type whose handler is not bound, and by a router type that
    // its router declined. The caller cannot tell these cases apart from the result.
    return false;
}

// Creates the shared table on first use, with its types filled in and nothing bound. Start-up code
// and the dispatcher have to go through this function to meet in the same table; a separately
// constructed WebRequestTable has its own bindings.
WebRequestTable& GetWebRequestTable() {
    static WebRequestTable table;
    return table;
}
