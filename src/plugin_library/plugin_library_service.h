// PluginLibraryService: the process-wide plug-in library. It keeps the plug-in folders to scan, scans
// them on a thread of its own (probing only new or changed VST 3 plug-ins, each in the probe
// helper), keeps the plug-in list with the user's enabled flags in the metadata file between runs,
// and publishes the scan's progress. The user-interface thread configures it, starts scans, reads the
// progress and switches plug-ins on and off; the scan thread runs the scan. The data lock guards the
// list only for short copies and the final swap, never while a plug-in is probed, so readers on the
// user-interface thread never wait for a probe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_library/plugin_info.h"

class PluginLibraryService {
public:
    using ProgressCallback = std::function<void(int32_t current, int32_t total, const std::string& status,
                                                const std::string& detail)>;

    static PluginLibraryService* instance();

    PluginLibraryService();
    ~PluginLibraryService();
    PluginLibraryService(const PluginLibraryService&) = delete;
    PluginLibraryService& operator=(const PluginLibraryService&) = delete;

    void setScanFolders(const std::vector<std::string>& folders);
    // The helper executable that probes one plug-in, and how long one probe may take before it is
    // killed and the plug-in skipped.
    void setProbeHelper(const std::string& helper, int timeout_ms);

    // Starts a scan unless one is active (async: on the scan thread). A module that failed its probe
    // before is probed again only when it changed, or when `retry_failed` says so (the user asked for
    // the scan, and may have mended what the module needs).
    void scan(bool async, bool retry_failed = false);
    void joinScanThread();

    std::string getScanStatus() const;
    std::string getScanDetail() const;
    bool isScanActive() const { return scan_active_.load(); }
    int32_t progressCurrent() const { return progress_current_.load(); }
    int32_t progressTotal() const { return progress_total_.load(); }
    // Counts finished scans; a reader that saw another value knows the list may have changed.
    uint64_t scanCount() const { return scan_count_.load(); }

    void setPluginEnabled(const std::string& shown_name, bool enabled);
    void setPluginEnabledByPath(const std::string& path, bool enabled);
    // The plug-in list, copied under the data lock.
    std::vector<PluginInfo> copyPlugins() const;
    // The candidates the last scan could not take, with their reasons, by path; copied under the
    // data lock. Kept in the metadata file, so a failed module is not probed again until it changes.
    std::vector<PluginScanFailure> copyFailures() const;

    // An empty path: the remembered one, else "plugin_metadata.json" in the per-user folder. Saving
    // writes through a temporary file and a rename, and leaves the file untouched when its text would
    // not change. A file that cannot be read as a plug-in list is logged and set aside (renamed with
    // the suffix ".unreadable"), so the next scan rebuilds it instead of failing on it for ever.
    void saveMetadata(const std::string& path);
    void loadMetadata(const std::string& path);

    // The probe of one candidate binary (`list_size` becomes its id; negative: the list's size now).
    PluginInfo loadPluginInfo(const std::string& path, int32_t list_size = -1);

private:
    PluginInfo loadPluginInfoInternal(const std::string& path, PluginInfo info);
    std::string chooseMetadataPath_(const std::string& path);
    void scanImpl(bool retry_failed);
    bool scanPluginsIncremental(bool retry_failed);
    static void postProcessPluginList(std::vector<PluginInfo>& list);
    void notifyScanProgress(int32_t current, const std::string& status, const std::string& detail);
    void setProgressCallback(ProgressCallback callback);
    void setStatus_(const std::string& status, const std::string& detail);

    std::vector<std::string> active_folders_;
    std::vector<PluginInfo> plugins_;
    std::vector<PluginScanFailure> failures_;
    mutable std::mutex data_mutex_;
    std::string metadata_path_;
    ProgressCallback progress_callback_;
    int32_t callback_total_ = 0;
    mutable std::mutex config_mutex_;
    std::vector<std::string> configured_folders_;
    std::string probe_helper_;
    int probe_timeout_ms_ = 30000;
    std::atomic<bool> scan_active_{false};
    std::atomic<int32_t> progress_current_{0};
    std::atomic<int32_t> progress_total_{0};
    std::atomic<uint64_t> scan_count_{0};
    mutable std::mutex status_mutex_;
    std::string scan_status_;
    std::string scan_detail_;
    std::mutex thread_mutex_;
    std::thread scan_thread_;
};

// Where the probe helper sits: "quillvar-plugin-probe" beside the running executable.
std::string DefaultPluginProbeHelperPath();
