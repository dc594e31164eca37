// The page's plug-in library requests and the library rows of the preferences. User-interface thread.
#include "requests/setup/plugin_library_requests.h"

#include <algorithm>
#include <filesystem>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/ui_runtime.h"
#include "persistence/settings/settings_file_utils.h"
#include "plugin_library/plugin_library_service.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

using nlohmann::json;

namespace {

// How often a running rescan reports its progress to the page.
constexpr int32_t kScanProgressPollMs = 100;

// Posts one state of the scan and schedules itself again while that state says the scan is
// running. The message with "scanning" false is therefore the last of its chain and gives the page
// the final result. A replaced page or a missing view ends the chain silently.
void PostScanProgress(uint64_t generation) {
    if (!IsWebViewGenerationCurrent(generation)) return;
    std::shared_ptr<WebView> view = GetMainShellWebView();
    if (view == nullptr) return;
    json state = PluginLibraryScanState();
    // Read out before the state is moved into the post. The same value goes to the page and
    // decides on the next poll, so the two cannot disagree.
    const bool scanning = state.value("scanning", false);
    state["type"] = "pluginLibrary:scanProgress";
    PostJsonToWebView(view.get(), std::move(state));
    // Only the generation is captured; the view is fetched anew each time, so a waiting poll does
    // not keep it alive.
    if (scanning) ScheduleUiCall(kScanProgressPollMs, [generation] { PostScanProgress(generation); });
}

}  // namespace

// Null means no library, while a library without plug-ins gives an empty array. The preferences
// document relies on the difference to leave out its "plugins" key.
json PluginLibraryPreferenceRows() {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) return nullptr;
    // Sorting works on this list and leaves the library's own order as it is.
    std::vector<PluginInfo> list = library->copyPlugins();
    SortPluginInfos(list.begin(), list.end());
    json rows = json::array();
    for (const PluginInfo& p : list) {
        rows.push_back(json{{"id", p.id},
                            {"name", p.nameShown},
                            {"path", p.path},
                            {"enabled", p.enabled},
                            {"type", p.type},
                            {"vendor", p.vendor},
                            {"category", p.category},
                            {"subcategory", p.subcategory},
                            {"subcategories", p.subcategories},
                            {"isSynth", p.isSynth},
                            {"supportsMIDI", p.supportsMIDI},
                            {"audioInputCount", p.audioInputCount},
                            {"audioOutputCount", p.audioOutputCount},
                            {"eventInputCount", p.eventInputCount},
                            {"eventOutputCount", p.eventOutputCount}});
    }
    return rows;
}

void ApplyPluginLibraryPreferenceRows(const json& rows) {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr || !rows.is_array()) return;
    for (const json& row : rows) {
        // Entries that are not objects are skipped without stopping the rest. A field of the wrong
        // type inside an object throws to the caller.
        if (!row.is_object()) continue;
        const std::string name = row.value("name", std::string());
        const std::string path = row.value("path", std::string());
        // A row without the flag enables its plug-in, so a row meant to disable one must say so.
        const bool enabled = row.value("enabled", true);
        // The path is tried first, and the name counts only when the path is empty. A row with
        // neither changes nothing.
        if (!path.empty()) {
            library->setPluginEnabledByPath(path, enabled);
        } else if (!name.empty()) {
            library->setPluginEnabled(name, enabled);
        }
    }
    // Saved once after all rows, also when the array was empty.
    library->saveMetadata("");
}

bool IsEnabledLibraryPlugin(const std::string& path) {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr || path.empty()) return false;
    // Worked out once, ahead of the search. Only the asked path is made canonical; the library's
    // paths are compared as stored, and letter case counts.
    const std::string canonical = CanonicalOrSelf(path);
    const std::vector<PluginInfo> list = library->copyPlugins();
    return std::any_of(list.begin(), list.end(), [&](const PluginInfo& p) {
        return p.enabled && p.type == "VST3" && !p.path.empty() && (p.path == path || p.path == canonical);
    });
}

// Works in two searches: by path for the entry asked for, then by name and vendor for its
// replacement. Each condition that fails returns the path as it was given, so callers can pass any
// path through.
std::string PreferredVst3Path(const std::string& path) {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) return path;
    const std::string wanted = ToLowerAsciiCopy(path);
    const std::vector<PluginInfo> list = library->copyPlugins();
    const auto vst2 = std::find_if(list.begin(), list.end(),
                                   [&](const PluginInfo& p) { return ToLowerAsciiCopy(p.path) == wanted; });
    // An unknown path, an entry of another type and a VST 2 plug-in that is still enabled all keep
    // their path; only a disabled VST 2 entry is redirected.
    if (vst2 == list.end() || vst2->type != "VST2" || vst2->enabled) return path;
    // A plug-in shown as "Foo" by vendor "Bar" gets the key "foo|bar", so builds that differ only
    // in ASCII letter case match.
    auto key = [](const PluginInfo& p) {
        return ToLowerAsciiCopy(p.nameShown) + "|" + ToLowerAsciiCopy(p.vendor);
    };
    const std::string vst2_key = key(*vst2);
    // The first match in the library's order wins, since this list is not sorted. The path
    // returned is the library's own spelling.
    for (const PluginInfo& p : list) {
        if (p.type != "VST3" || !p.enabled || p.path.empty() || key(p) != vst2_key) continue;
        QV_LOG(2) << "[DIAG] PluginPathRedirect rule=prefer_vst3_over_vst2 plugin=" << vst2->nameShown
                  << std::endl;
        return p.path;
    }
    return path;
}

json PluginLibraryLoadCandidates() {
    json out = json::array();
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) return out;
    std::vector<PluginInfo> list = library->copyPlugins();
    SortPluginInfos(list.begin(), list.end());
    for (const PluginInfo& p : list) {
        // The same conditions as in IsEnabledLibraryPlugin, so a path offered here passes that
        // check while the library is unchanged. Change the two together.
        if (!p.enabled || p.type != "VST3" || p.path.empty()) continue;
        out.push_back(json{{"path", p.path},
                           {"name", p.nameShown},
                           {"type", p.type},
                           {"vendor", p.vendor},
                           {"isSynth", p.isSynth}});
    }
    return out;
}

json PluginLibraryFailureRows() {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) return nullptr;
    json rows = json::array();
    for (const PluginScanFailure& f : library->copyFailures()) {
        // The stem drops the folder and the last extension only: "Foo.1.vst3" is shown as "Foo.1".
        rows.push_back(json{
            {"path", f.path}, {"name", std::filesystem::path(f.path).stem().string()}, {"reason", f.reason}});
    }
    return rows;
}

json PluginLibraryScanState() {
    PluginLibraryService* library = GetRuntimePluginLibrary();
    // This form has no counts, percentage or status text, so readers must check "available" first.
    // "scanning" is false here, which also ends a progress chain.
    if (library == nullptr) return json{{"scanning", false}, {"available", false}, {"failed", json::array()}};
    const bool scanning = library->isScanActive();
    // Both figures are copied once, so the percentage agrees with the numbers sent beside it even
    // if the scan moves on meanwhile.
    const int32_t current = library->progressCurrent();
    const int32_t total = library->progressTotal();
    // The start-up splash's rule: no percentage while the total is unknown.
    const int32_t percent = total < 1         ? -1
                            : current < total ? static_cast<int32_t>(int64_t{current} * 100 / total)
                                              : 100;
    return json{{"available", true},
                {"scanning", scanning},
                {"current", current},
                {"total", total},
                {"percent", percent},
                {"status", library->getScanStatus()},
                {"detail", library->getScanDetail()},
                {"scanCount", library->scanCount()},
                {"failed", PluginLibraryFailureRows()}};
}

// A request during a running scan joins it: no second scan is started, and the reply has "started"
// false but still ok true.
void ExecutePluginLibraryRescanRequest(WebView* view, const json&) {
    constexpr const char* kType = "pluginLibrary:rescan";
    PluginLibraryService* library = GetRuntimePluginLibrary();
    if (library == nullptr) {
        SendAckToWebView(view, kType, json{{"ok", false}, {"error", "pluginLibraryUnavailable"}});
        return;
    }
    // Must be read before the scan call, as it decides both whether to start one and what
    // "started" reports.
    const bool already = library->isScanActive();
    try {
        if (!already) library->scan(true, true);
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] WebRequestError request=pluginLibrary:rescan message=" << e.what() << std::endl;
        // No progress chain is scheduled on this path, so this ack is the only message the page
        // gets for the request.
        SendAckToWebView(view, kType, json{{"ok", false}, {"error", "pluginScanNotStarted"}});
        return;
    }
    json reply = PluginLibraryScanState();
    reply["ok"] = true;
    reply["started"] = !already;
    SendAckToWebView(view, kType, std::move(reply));
    const uint64_t generation = GetMainShellWebViewGeneration();
    // The first progress message comes one interval after the ack. If the scan has ended by then,
    // the page still gets one message with "scanning" false.
    ScheduleUiCall(kScanProgressPollMs, [generation] { PostScanProgress(generation); });
}

void ExecutePluginLibraryScanStateRequest(WebView* view, const json&) {
    json reply = PluginLibraryScanState();
    // Set even without a library, because the question itself was answered; "available" tells the
    // two cases apart.
    reply["ok"] = true;
    SendAckToWebView(view, "pluginLibrary:scanState", std::move(reply));
}

void RegisterPluginLibraryRequestHandlers(WebRequestTable& table) {
    table.BindHandler("pluginLibrary:rescan",
                      [](const WebRequest& r) { ExecutePluginLibraryRescanRequest(r.sender, r.message); });
    table.BindHandler("pluginLibrary:scanState",
                      [](const WebRequest& r) { ExecutePluginLibraryScanStateRequest(r.sender, r.message); });
}
