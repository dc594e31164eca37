// PluginInfo: the record of one plug-in found by the plug-in scan, its classification, the order of
// the plug-in list, and the record's form in the metadata file (also the form the probe helper
// answers in). Plain values; any thread, touching only the records it is given.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

struct PluginInfo {
    int32_t id = -1;
    bool isValid = false;
    bool enabled = true;
    std::string path;
    std::string name;
    std::string nameShown;
    std::string category;
    std::string vst_version;
    std::vector<std::string> subcategories;
    std::string subcategory;
    std::string type;
    std::string vendor;
    std::string classFlags;
    uint64_t fileSize = 0;
    bool isSynth = false;
    bool supportsMIDI = false;
    int32_t audioInputCount = 0;
    int32_t audioOutputCount = 0;
    int32_t eventInputCount = 0;
    int32_t eventOutputCount = 0;
    int32_t numParameters = -1;
    int32_t numPrograms = -1;
    std::string architecture;
    bool hasSideChain = false;
    uint64_t lastModified = 0;
    bool isExtractedFromShell = true;
    bool isBundle = false;
    std::string failureReason;  // memory only
    // Memory only: the probe itself could not run (its helper did not start), which says nothing
    // about the plug-in; such a failure is not remembered.
    bool probeNotRun = false;

    // Sets isSynth and supportsMIDI from the texts and the event inputs; never clears either.
    void classify();
};

// By nameShown, byte-wise as unsigned bytes; not stable.
void SortPluginInfos(std::vector<PluginInfo>::iterator first, std::vector<PluginInfo>::iterator last);

// The 27 members of one metadata file entry (failureReason is not among them).
nlohmann::json PluginInfoToJson(const PluginInfo& info);
// Reads an entry with the defaults of missing keys, then classifies it. A present key of the wrong
// kind throws the JSON library's type error. Numbers outside a field's range saturate at its
// limits instead of wrapping.
PluginInfo PluginInfoFromJson(const nlohmann::json& entry);

// A candidate the scan could not take: its probe crashed, hung, found no plug-in, or the bundle has no
// binary. Kept by path with the size and last-write time of the binary that was probed, so that a
// module that failed is not probed again (and does not cost the scan its time-out again) until it
// changes.
struct PluginScanFailure {
    std::string path;  // as a list entry's: the canonical candidate path (a bundle folder or a file)
    std::string reason;
    uint64_t fileSize = 0;
    uint64_t lastModified = 0;  // of the probed binary, in the units of PluginInfo::lastModified

    bool operator==(const PluginScanFailure&) const = default;
};

nlohmann::json PluginScanFailureToJson(const PluginScanFailure& failure);
// False for an entry that is not an object with a text "path"; other keys take their defaults.
bool PluginScanFailureFromJson(const nlohmann::json& entry, PluginScanFailure& out);

// The whole metadata file text, indented by 4: null when both lists are empty, else {"plugins": [...]}
// and, when there are failures, "failedPlugins": [...] beside it (readers that know only "plugins"
// pass over it).
std::string PluginListToMetadataText(const std::vector<PluginInfo>& list,
                                     const std::vector<PluginScanFailure>& failures = {});

// Last-write time in 100-nanosecond units since 1601-01-01 UTC (0 when it cannot be read); symbolic
// links are followed. `error` receives the reason of a failure.
uint64_t FileTimeOfPath(const std::string& path, std::string* error = nullptr);
