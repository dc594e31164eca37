// The plug-in library: metadata file, scan thread and enabled flags. Configuration, progress reads
// and the setters run on the user-interface thread; scanImpl and everything it calls run on the scan
// thread (or on the caller of a synchronous scan).
#include "plugin_library/plugin_library_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "plugin_library/plugin_probe.h"
#include "plugins/plugin_folders.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lowercases byte by byte, so "Echo.VST3" gives ".vst3". The cast to unsigned char matters:
// std::tolower is undefined for negative values, which bytes above 127 would otherwise become.
std::string LowerExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The probe functions collect their messages in a vector, partly because some of them arise in the
// helper process; they reach this program's log only through here.
void LogProbeLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) QV_LOG_AS(3, 1) << line << std::endl;
}

std::string QuotedPath(const fs::path& p) {
    std::ostringstream out;
    out << std::quoted(p.string());
    return out.str();
}

}  // namespace

// Without a known executable directory the bare name is used. The launcher calls posix_spawn,
// which does not search PATH, so that name is then taken relative to the working directory.
std::string DefaultPluginProbeHelperPath() {
    const fs::path dir = GetExecutableDirectory();
    return (dir.empty() ? fs::path("quillvar-plugin-probe") : dir / "quillvar-plugin-probe").string();
}

// The function-local static is built on the first call, safely even if threads race for it, and
// destroyed at normal exit, where the destructor joins the scan thread.
PluginLibraryService* PluginLibraryService::instance() {
    static PluginLibraryService service;
    return &service;
}

// The environment can replace the default time-out only with a value from 1 to 600000 ms. "5000"
// is taken, "abc" parses to 0 and is ignored, and 600001 is ignored too.
PluginLibraryService::PluginLibraryService() : probe_helper_(DefaultPluginProbeHelperPath()) {
    if (const char* t = std::getenv("QUILLVAR_PLUGIN_PROBE_TIMEOUT_MS"); t != nullptr && *t != '\0') {
        const long ms = std::strtol(t, nullptr, 10);
        if (ms > 0 && ms <= 600000) probe_timeout_ms_ = static_cast<int>(ms);
    }
}

PluginLibraryService::~PluginLibraryService() {
    try {
        // Destroying a std::thread that is still joinable terminates the process, and a running
        // scan uses this object's members, so the thread has to end first.
        joinScanThread();
    } catch (...) {
        // Process exit: nothing is left to tell.
    }
}

// Takes effect at the next scan: scanImpl copies the folders once at its start, and a running scan
// keeps that copy.
void PluginLibraryService::setScanFolders(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    configured_folders_ = folders;
}

void PluginLibraryService::setProbeHelper(const std::string& helper, int timeout_ms) {
    std::lock_guard<std::mutex> lock(config_mutex_);
    probe_helper_ = helper;
    // Zero or a negative time-out keeps the present one, so the helper can be changed alone. Both
    // values are read afresh for each probe, so a running scan picks up a change at its next
    // plug-in.
    if (timeout_ms > 0) probe_timeout_ms_ = timeout_ms;
}

// ---- Metadata file

std::string PluginLibraryService::chooseMetadataPath_(const std::string& path) {
    // Does not lock: the callers hold data_mutex_, which also guards metadata_path_. An explicit
    // path is remembered, so later calls with an empty path use the same file.
    if (!path.empty()) {
        metadata_path_ = path;
        return path;
    }
    if (!metadata_path_.empty()) return metadata_path_;
    try {
        metadata_path_ = ResolveAppDataPath("plugin_metadata.json").string();
    } catch (...) {
        // An unresolved location stays empty, so the next call tries again. Loading then reports
        // the file as not found and saving reports a failed write.
        metadata_path_.clear();
    }
    return metadata_path_;
}

// Sorts and updates the live list in place, so the recomputed fields also change in memory. The
// file is written last; an exception from the checks on the records leaves it as it was.
void PluginLibraryService::saveMetadata(const std::string& path) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    const std::string file = chooseMetadataPath_(path);
    SortPluginInfos(plugins_.begin(), plugins_.end());
    for (PluginInfo& p : plugins_) {
        std::error_code ec;
        const bool exists = fs::exists(fs::path(p.path), ec);
        // A missing path is an ordinary answer and its record is still saved. Any other error,
        // such as a folder that may not be searched, abandons the save.
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw fs::filesystem_error("exists", p.path, ec);
        // Worked out from the path at each save, replacing the loaded value. The match is
        // case-sensitive and covers folder names: "/p/WaveShell1.vst3" gives true,
        // "/p/nutshell.vst3" gives false.
        p.isExtractedFromShell =
            p.path.find("WaveShell") != std::string::npos || p.path.find("Shell") != std::string::npos;
        // Only a record without a time is filled in here. A time set by the scan must stay,
        // because the next scan compares it with the entry on disk to decide whether to probe.
        if (p.lastModified == 0 && exists) {
            std::string error;
            p.lastModified = FileTimeOfPath(p.path, &error);
            if (!error.empty()) {
                throw fs::filesystem_error("last_write_time", p.path,
                                           std::make_error_code(std::errc::io_error));
            }
        }
        QV_LOG_AS(3, 1) << "Saving: " << p.nameShown << " | Path: " << p.path
                        << " | Exists: " << (exists ? 1 : 0)
                        << " | isExtractedFromShell: " << (p.isExtractedFromShell ? 1 : 0) << std::endl;
    }
    const std::string text = PluginListToMetadataText(plugins_, failures_);
    // A file that already says this is left alone: a restart over unchanged folders touches nothing.
    {
        // Binary mode makes this an exact comparison of bytes, and the enclosing block closes the
        // reader before the file is replaced.
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::ostringstream current;
            current << in.rdbuf();
            if (current.str() == text) return;
        }
    }
    // A failed write is logged, not thrown; the list in memory stays as it is.
    if (file.empty() || !WriteFileAtomically(file, text)) {
        QV_LOG_AS(3, 1) << "Failed to write metadata file: " << file << std::endl;
    }
}

// Fills two local lists and replaces the members only when the whole file has been read. A missing
// or unreadable file therefore leaves the present lists untouched.
void PluginLibraryService::loadMetadata(const std::string& path) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    const std::string file = chooseMetadataPath_(path);
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        QV_LOG_AS(3, 1) << "Metadata file not found: " << file << std::endl;
        return;
    }
    std::vector<PluginInfo> loaded;
    std::vector<PluginScanFailure> failed;
    try {
        // The arguments ask for exceptions on a syntax error and no tolerance for comments. A null
        // root is valid, being what the writer produces for two empty lists, and it empties both
        // lists here.
        const json root = json::parse(in, nullptr, true, false);
        if (!root.is_null() && !root.is_object())
            throw std::runtime_error("the root is neither an object nor null");
        if (root.is_object()) {
            if (auto it = root.find("plugins"); it != root.end()) {
                // Records of another type are dropped, so they are unknown to the scan that
                // follows. A key of the wrong kind throws out of this lambda and rejects the whole
                // file, whereas a bad failure entry below costs only itself.
                auto take = [&loaded](const json& element) {
                    PluginInfo p = PluginInfoFromJson(element);
                    if (p.type == "VST3") loaded.push_back(std::move(p));
                };
                if (it->is_array() || it->is_object()) {
                    for (const json& element : *it) take(element);
                } else {
                    take(*it);
                }
            }
            // A remembered failure that cannot be read is only forgotten: the module is probed again.
            if (auto it = root.find("failedPlugins"); it != root.end() && it->is_array()) {
                for (const json& element : *it) {
                    PluginScanFailure f;
                    if (PluginScanFailureFromJson(element, f)) failed.push_back(std::move(f));
                }
            }
        }
    } catch (const std::exception& e) {
        in.close();
        // Failing on the same file at every start would keep the library empty for ever; the file is
        // kept aside for whoever wants to look at it, and this scan rebuilds the list.
        const std::string aside = file + ".unreadable";
        std::error_code ec;
        // The non-throwing form is used because setting the file aside may fail too; the log then
        // shows an empty setAside. An earlier file of that name is replaced.
        fs::rename(file, aside, ec);
        QV_LOG(1) << "[DIAG] PluginMetadataUnreadable path=" << file << " setAside=" << (ec ? "" : aside)
                  << " detail=" << e.what() << std::endl;
        return;
    }
    plugins_ = std::move(loaded);
    failures_ = std::move(failed);
}

// ---- Probe

PluginInfo PluginLibraryService::loadPluginInfo(const std::string& path, int32_t list_size) {
    PluginInfo info;
    // The path is made absolute against the current working directory. The scan later replaces it
    // with the canonical path of the candidate, which for a bundle is the folder and not this
    // binary.
    info.path = fs::absolute(fs::path(path)).string();
    info.nameShown = fs::path(path).stem().string();
    // These texts may match anywhere in the path, folder names included. A match returns a valid
    // record further down without starting the helper, so its bus counts and id keep their
    // defaults.
    const bool basic = path.find("Steinberg") != std::string::npos ||
                       path.find("Groove Agent") != std::string::npos ||
                       path.find("HALion") != std::string::npos;
    {
        std::error_code ec;
        // An unreadable size is logged and leaves both fileSize and lastModified at 0; the probe
        // still goes ahead.
        const uintmax_t size = fs::file_size(fs::path(path), ec);
        if (ec) {
            QV_LOG_AS(3, 1) << "Failed to retrieve file info: " << ec.message() << std::endl;
        } else {
            info.fileSize = size;
            std::string error;
            info.lastModified = FileTimeOfPath(path, &error);
            if (!error.empty()) QV_LOG_AS(3, 1) << "Failed to retrieve file info: " << error << std::endl;
        }
    }
    std::vector<std::string> log;
    // Whatever the check does not confirm as 64-bit x86 is recorded as "x86", including a file
    // that cannot be opened. The value is a label and does not stop the probe.
    info.architecture = IsX86_64Binary(path, log) ? "x64" : "x86";
    LogProbeLines(log);
    if (basic) {
        QV_LOG_AS(3, 1) << "Detected Steinberg plugin, using basic info: " << path << std::endl;
        info.isValid = true;
        // The whole path is searched because a bundle's binary ends in ".so":
        // "/p/HALion.vst3/Contents/x86_64-linux/HALion.so" gives "VST3" through its folder. A
        // record marked "VST2" is dropped by postProcessPluginList.
        info.type = path.find(".vst3") != std::string::npos ? "VST3" : "VST2";
        info.vendor = "Steinberg";
        info.name = info.nameShown;
        return info;
    }
    // The scan passes the size of its own working copy, since plugins_ does not grow until the
    // final swap. Only other callers need the live size, which is clamped before it is narrowed to
    // 32 bits.
    if (list_size < 0) {
        std::lock_guard<std::mutex> lock(data_mutex_);
        list_size = static_cast<int32_t>(std::min<size_t>(plugins_.size(), INT32_MAX));
    }
    info.id = list_size;
    return loadPluginInfoInternal(path, std::move(info));
}

PluginInfo PluginLibraryService::loadPluginInfoInternal(const std::string& path, PluginInfo info) {
    // The record arrives with isValid false, so returning it with a reason is enough for the scan
    // to store it as a failure; no helper is started.
    if (IsVst2ModulePath(path)) {
        QV_LOG_AS(3, 1) << "VST2 support disabled. Skipping plugin metadata load: " << path << std::endl;
        info.id = -1;
        info.failureReason = "VST 2 plug-ins are not scanned";
        return info;
    }
    // The settings are copied so that config_mutex_ is free during the probe. Otherwise a setter
    // on the user-interface thread could wait for the full time-out.
    std::string helper;
    int timeout_ms = 0;
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        helper = probe_helper_;
        timeout_ms = probe_timeout_ms_;
    }
    std::vector<std::string> log;
    PluginInfo probed = RunPluginProbeHelper(helper, path, info, timeout_ms, log);
    LogProbeLines(log);
    // A helper may answer properly that the module is not usable yet give no reason; the fixed
    // text keeps the log and the stored failure from being blank.
    if (!probed.isValid && probed.failureReason.empty()) probed.failureReason = "not a VST 3 plug-in";
    if (!probed.isValid && !probed.failureReason.empty())
        QV_LOG_AS(3, 1) << "VST3 loading failed: " << probed.failureReason << std::endl;
    return probed;
}

// ---- Scan

void PluginLibraryService::scan(bool async, bool retry_failed) {
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous callers exactly one proceeds. The
    // other returns at once; its request is not queued.
    if (!scan_active_.compare_exchange_strong(expected, true)) {
        QV_LOG(2) << "[DIAG] PluginScanSkipped reason=already_active" << std::endl;
        return;
    }
    try {
        // The previous scan clears scan_active_ shortly before its thread ends, so that thread may
        // still be joinable. Assigning a new std::thread over a joinable one would terminate the
        // process.
        joinScanThread();
        if (async) {
            std::lock_guard<std::mutex> lock(thread_mutex_);
            // retry_failed is captured by value because scan() returns while the thread runs. The
            // captured this stays valid because the destructor joins.
            scan_thread_ = std::thread([this, retry_failed] { scanImpl(retry_failed); });
        } else {
            scanImpl(retry_failed);
        }
    } catch (...) {
        // If the thread cannot be started, nobody else would clear the flag and every later scan
        // would be refused.
        scan_active_.store(false);
        throw;
    }
}

// The thread is moved out under the lock and joined without it, so the lock is not held for the
// length of a scan. A second caller finds nothing joinable and returns at once. The scan thread
// must not call this, as it would be joining itself.
void PluginLibraryService::joinScanThread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(thread_mutex_);
        t = std::move(scan_thread_);
    }
    if (t.joinable()) t.join();
}

// Returns a copy made under the lock, because the scan thread may replace the string while the
// user interface polls it.
std::string PluginLibraryService::getScanStatus() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return scan_status_;
}

std::string PluginLibraryService::getScanDetail() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return scan_detail_;
}

void PluginLibraryService::setStatus_(const std::string& status, const std::string& detail) {
    std::lock_guard<std::mutex> lock(status_mutex_);
    scan_status_ = status;
    scan_detail_ = detail;
}

// Runs in order: load the remembered lists, count the candidates, scan, then save if something
// changed. Exceptions stop here, because one leaving the thread function would terminate the
// process.
void PluginLibraryService::scanImpl(bool retry_failed) {
    try {
        std::vector<std::string> folders;
        {
            std::lock_guard<std::mutex> lock(config_mutex_);
            folders = configured_folders_;
        }
        progress_total_.store(0);
        progress_current_.store(0);
        setStatus_("Enumerating plugin files", "");
        // active_folders_, callback_total_ and the progress callback have no lock of their own.
        // They belong to whoever holds scan_active_, so they must not be touched from elsewhere.
        active_folders_.clear();
        for (const std::string& f : folders)
            if (!f.empty()) active_folders_.push_back(f);
        loadMetadata("");

        // A first walk only counts, so that progress has a total. A bundle and a plain file each
        // count as one: a folder holding A.vst3/ and B.vst3 gives 2.
        int32_t count = 0;
        try {
            for (const std::string& folder : folders) {
                if (folder.empty() || !fs::exists(fs::path(folder))) continue;
                fs::recursive_directory_iterator it{fs::path(folder)}, end;
                for (; it != end; ++it) {
                    if (LowerExtension(it->path()) != ".vst3") continue;
                    if (it->is_directory()) {
                        // Without this the walk would go on into the bundle and could count files
                        // inside it as further plug-ins.
                        it.disable_recursion_pending();
                        if (count < INT32_MAX) ++count;
                    } else if (it->is_regular_file()) {
                        if (count < INT32_MAX) ++count;
                    }
                }
            }
        } catch (...) {
            // A walk that fails gives no total rather than a partial one; the scan itself still
            // runs, with its own error handling per folder.
            count = 0;
        }
        progress_total_.store(count);
        progress_current_.store(0);
        setStatus_("Scanning plugins", "");
        callback_total_ = count;
        // Called on the scan thread, so it only stores atomics and the locked status texts, which
        // the user interface polls. An unknown total of 0 does not overwrite the stored one.
        setProgressCallback(
            [this](int32_t current, int32_t total, const std::string& status, const std::string& detail) {
                progress_current_.store(current);
                if (total > 0) progress_total_.store(total);
                setStatus_(status, detail);
            });
        if (scanPluginsIncremental(retry_failed)) {
            saveMetadata("");
        } else {
            QV_LOG(3) << "[incremental] No metadata changes detected; skipping saveMetadata." << std::endl;
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] PluginScanError code=exception detail=" << e.what() << std::endl;
    } catch (...) {
        QV_LOG(1) << "[DIAG] PluginScanError code=unknown_exception" << std::endl;
    }
    // These steps also run after an exception; without them the library would count as scanning
    // for ever. The count rises before the flag clears, so a reader that sees the scan inactive
    // also sees the new count.
    setProgressCallback({});
    scan_count_.fetch_add(1);
    scan_active_.store(false);
    setStatus_("Scan complete", "");
}

bool PluginLibraryService::scanPluginsIncremental(bool retry_failed) {
    // The scan works on its own copy; the list is swapped in at the end. Probing takes seconds per
    // plug-in, and the page's readers of the list must not wait for it.
    std::vector<PluginInfo> list = copyPlugins();
    const std::vector<PluginScanFailure> failed_before = copyFailures();
    std::unordered_map<std::string, size_t> index;
    // Maps canonical paths to positions in the list. The positions hold during the walk because
    // records are only appended or overwritten; erasing and sorting wait until it is over.
    for (size_t i = 0; i < list.size(); ++i) index.emplace(CanonicalOrSelf(fs::path(list[i].path)), i);
    std::unordered_map<std::string, const PluginScanFailure*> failed_index;
    // Points into failed_before, which is const and outlives the map, so the pointers stay valid.
    for (const PluginScanFailure& f : failed_before) failed_index.emplace(f.path, &f);
    std::vector<PluginScanFailure> failed;
    std::unordered_set<std::string> seen;
    int32_t counter = 0;
    bool changed = false;

    // Handles one module: skips it if unchanged, carries an old failure forward, or probes it. A
    // listed plug-in whose new probe fails keeps its old record, since it was seen and is not
    // overwritten.
    auto candidate = [&](const fs::path& entry, bool bundle) {
        if (counter < INT32_MAX) ++counter;
        notifyScanProgress(counter, "Scanning plugins", entry.string());
        try {
            const std::string key = CanonicalOrSelf(entry);
            seen.insert(key);
            const uint64_t mtime = FileTimeOfPath(entry.string());
            auto at = index.find(key);
            // The time is that of the entry itself, for a bundle the folder, and is compared with
            // the same value stored after the last good probe. A match keeps the record and costs
            // no helper start.
            if (at != index.end() && mtime == list[at->second].lastModified) return;
            // For the bundle "/p/Echo.vst3" this gives
            // "/p/Echo.vst3/Contents/x86_64-linux/Echo.so"; a plain file is its own binary.
            const fs::path binary =
                bundle ? entry / "Contents" / "x86_64-linux" / (entry.stem().string() + ".so") : entry;
            if (bundle) {
                std::error_code ec;
                const bool exists = fs::exists(binary, ec);
                if (ec && ec != std::errc::no_such_file_or_directory)
                    throw fs::filesystem_error("exists", binary, ec);
                if (!exists) {
                    QV_LOG_AS(3, 1) << "VST3 bundle sin binario esperado: " << QuotedPath(binary)
                                    << std::endl;
                    // Stored with size and time 0. This check precedes the test for remembered
                    // failures, so the bundle is looked at afresh in each scan and is probed once
                    // the binary appears.
                    failed.push_back({key, "the bundle has no binary Contents/x86_64-linux/" +
                                               binary.filename().string()});
                    return;
                }
            }
            // The binary is what was probed: a module rebuilt inside an unchanged bundle folder is
            // a new module.
            PluginScanFailure failure{key, "", 0, FileTimeOfPath(binary.string())};
            {
                std::error_code ec;
                const uintmax_t size = fs::file_size(binary, ec);
                failure.fileSize = ec ? 0 : static_cast<uint64_t>(size);
            }
            // Skipping needs all of these: no retry requested, a remembered failure, no record in
            // the list, and equal size and time. A binary that grew from 4096 to 4100 bytes is
            // probed again.
            if (auto was = failed_index.find(key); !retry_failed && was != failed_index.end() &&
                                                   at == index.end() &&
                                                   was->second->fileSize == failure.fileSize &&
                                                   was->second->lastModified == failure.lastModified) {
                QV_LOG(2) << "[DIAG] PluginProbeSkipped reason=failed_before path=" << key << std::endl;
                // The failure list is built anew by each scan, so a skipped one must be copied
                // over or it would be forgotten and probed next time.
                failed.push_back(*was->second);
                return;
            }
            const int32_t list_size = static_cast<int32_t>(std::min<size_t>(list.size(), INT32_MAX));
            PluginInfo record = loadPluginInfo(binary.string(), list_size);
            // The probe saw the binary, but the record must carry the key and time of the entry,
            // because the next scan looks up and compares those.
            record.path = key;
            record.isBundle = bundle;
            record.lastModified = mtime;
            if (!record.isValid) {
                QV_LOG(1) << "[DIAG] PluginError stage=scan-invalid path=" << record.path
                          << " reason=" << record.failureReason << std::endl;
                if (!record.probeNotRun) {
                    failure.reason = record.failureReason;
                    failed.push_back(std::move(failure));
                }
                return;
            }
            if (at == index.end()) {
                list.push_back(std::move(record));
            } else {
                // A changed plug-in is probed again; the user's choice to offer it or not stays.
                record.enabled = list[at->second].enabled;
                list[at->second] = std::move(record);
            }
            changed = true;
        } catch (const std::exception& e) {
            // An exception costs only this module. Once its key is in seen, an existing record
            // also survives the pruning below.
            QV_LOG(1) << "[DIAG] PluginError stage=scan-exception reason=" << e.what() << std::endl;
        }
    };

    for (const std::string& folder : active_folders_) {
        notifyScanProgress(counter, "Scanning folder", folder);
        // Nothing under a missing folder is marked as seen, so records known only from there are
        // removed after the walk.
        if (!fs::exists(fs::path(folder))) {
            QV_LOG_AS(3, 1) << "  \xA1No existe! Me salto." << std::endl;
            continue;
        }
        try {
            fs::recursive_directory_iterator it{fs::path(folder)}, end;
            while (it != end) {
                try {
                    const fs::path p = it->path();
                    const std::string ext = LowerExtension(p);
                    std::error_code ec;
                    // Follows symbolic links, so a linked bundle or file is accepted. On an error
                    // the status is neither a directory nor a regular file, and the entry is
                    // passed over.
                    const fs::file_status st = fs::status(p, ec);
                    if (fs::is_directory(st) && ext == ".vst3") {
                        it.disable_recursion_pending();
                        candidate(p, true);
                    } else if (fs::is_regular_file(st) && ext == ".vst3") {
                        candidate(p, false);
                    }
                } catch (...) {
                    // One entry that cannot be handled does not end the folder.
                }
                // Advancing sits outside the inner try, so an entry that threw is still left
                // behind. An error here ends this folder only; the outer loop goes on with the
                // next.
                std::error_code ec;
                it.increment(ec);
                if (ec) throw fs::filesystem_error("recursive_directory_iterator", fs::path(folder), ec);
            }
        } catch (const std::exception& e) {
            QV_LOG_AS(3, 1) << "Error recorriendo directorio: " << folder << "  (" << e.what() << ")"
                            << std::endl;
        }
    }

    const size_t before = list.size();
    // Drops records whose module was not met in this walk. The stored path goes through
    // CanonicalOrSelf again so that it has the same form as the keys in seen.
    list.erase(std::remove_if(
                   list.begin(), list.end(),
                   [&](const PluginInfo& p) { return seen.count(CanonicalOrSelf(fs::path(p.path))) == 0; }),
               list.end());
    if (list.size() != before) changed = true;
    postProcessPluginList(list);
    // Directory order is not specified, so without sorting the comparison below could report a
    // change when only the order differed.
    std::sort(failed.begin(), failed.end(),
              [](const PluginScanFailure& a, const PluginScanFailure& b) { return a.path < b.path; });
    // Compares path, reason, size and time, so a new, altered or vanished failure also causes the
    // metadata to be saved.
    if (failed != failed_before) changed = true;
    for (const PluginScanFailure& f : failed)
        QV_LOG(1) << "[DIAG] PluginScanFailed path=" << f.path << " reason=" << f.reason << std::endl;

    std::lock_guard<std::mutex> lock(data_mutex_);
    failures_ = std::move(failed);
    // Switches the user flipped while the scan ran win over the copy the scan started from.
    std::unordered_map<std::string, bool> live;
    // Matching is by exact path. A plug-in that is new in this scan has no live entry and keeps
    // the flag it already carries.
    for (const PluginInfo& p : plugins_) live.emplace(p.path, p.enabled);
    for (PluginInfo& p : list) {
        auto it = live.find(p.path);
        if (it != live.end()) p.enabled = it->second;
    }
    plugins_ = std::move(list);
    return changed;
}

void PluginLibraryService::postProcessPluginList(std::vector<PluginInfo>& list) {
    // Removal comes before sorting; what remains are valid records of types other than "VST2".
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const PluginInfo& p) { return p.type == "VST2" || !p.isValid; }),
               list.end());
    SortPluginInfos(list.begin(), list.end());
}

void PluginLibraryService::notifyScanProgress(int32_t current, const std::string& status,
                                              const std::string& detail) {
    // No callback is set outside scanImpl, so the call then does nothing.
    if (!progress_callback_) return;
    try {
        progress_callback_(current, std::max(callback_total_, 0), status, detail);
    } catch (...) {
        // Progress is a courtesy; the scan goes on.
    }
}

void PluginLibraryService::setProgressCallback(ProgressCallback callback) {
    progress_callback_ = std::move(callback);
}

// ---- Enabled flags and readers

void PluginLibraryService::setPluginEnabled(const std::string& shown_name, bool enabled) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    // Only the first record with this shown name changes. Names need not be unique, so
    // setPluginEnabledByPath is the exact choice.
    for (PluginInfo& p : plugins_) {
        if (p.nameShown == shown_name) {
            p.enabled = enabled;
            break;
        }
    }
    const std::string separator = " " + std::string(72, '=');
    QV_LOG_AS(3, 1) << separator << std::endl;
    QV_LOG_AS(3, 1) << "PluginLibrary::setPlugin " << (enabled ? 1 : 0) << ": " << shown_name << std::endl;
    for (const PluginInfo& p : plugins_)
        QV_LOG_AS(3, 1) << "plugin: " << p.nameShown << " is enabled: " << (p.enabled ? 1 : 0) << std::endl;
    QV_LOG_AS(3, 1) << separator << std::endl;
}

void PluginLibraryService::setPluginEnabledByPath(const std::string& path, bool enabled) {
    if (path.empty()) return;
    {
        std::lock_guard<std::mutex> lock(data_mutex_);
        // The path must equal the stored one byte for byte; nothing is normalised here. An unknown
        // path changes no record. Only memory is changed, as writing the file is left to
        // saveMetadata.
        for (PluginInfo& p : plugins_) {
            if (p.path == path) {
                p.enabled = enabled;
                break;
            }
        }
    }
    QV_LOG_AS(3, 1) << "PluginLibrary::setPluginByPath " << (enabled ? "enabled" : "disabled") << ": " << path
                    << std::endl;
}

// The caller gets its own records and may read them without a lock; changes to them do not reach
// the library.
std::vector<PluginInfo> PluginLibraryService::copyPlugins() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return plugins_;
}

std::vector<PluginScanFailure> PluginLibraryService::copyFailures() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return failures_;
}
