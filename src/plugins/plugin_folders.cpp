// VST 3 and VST 2 plug-in folders and VST 3 bundle discovery. Any thread.
#include "plugins/plugin_folders.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Case does not matter, so "Synth.VST3" matches. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
bool HasVst3Extension(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".vst3";
}

// The real location of an existing path; empty when it does not exist.
fs::path RealPath(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    return ec ? fs::path() : real;
}

std::string LowerExtension(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

// Whether `real` (already canonical) lies strictly inside one of `folders`.
bool InsideOneOf(const fs::path& real, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        // The folder is resolved as well, since a folder reached through a link would never match
        // the canonical `real`.
        const fs::path root = RealPath(folder);
        if (root.empty()) continue;
        auto r = real.begin();
        auto f = root.begin();
        // Compares whole path components, so /usr/lib/vst3-old/a.vst3 is not inside /usr/lib/vst3
        // although the text begins the same.
        for (; f != root.end() && r != real.end() && *f == *r; ++f, ++r) {
        }
        if (f == root.end() && r != real.end()) return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> Vst2PluginFolders() {
    std::vector<std::string> folders;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        folders.push_back((fs::path(home) / ".vst").string());
    }
    folders.push_back("/usr/lib/vst");
    folders.push_back("/usr/lib/lxvst");
    folders.push_back("/usr/local/lib/vst");
    return folders;
}

// Judges by the text alone; the file need not exist. A .so below a .vst3 component is the module
// inside a VST 3 bundle, so "A.vst3/Contents/x86_64-linux/A.so" gives false.
bool IsVst2ModulePath(const std::string& path) {
    if (path.empty()) return false;
    const fs::path p(path);
    const std::string ext = LowerExtension(p);
    if (ext == ".dll") return true;
    if (ext != ".so") return false;
    for (const fs::path& part : p)
        if (LowerExtension(part) == ".vst3") return false;
    return true;
}

bool IsVst2ModuleInPluginFolders(const std::string& path) {
    if (!IsVst2ModulePath(path)) return false;
    const fs::path real = RealPath(path);
    // The extension is tested again because a link named a.so may lead to a file of another kind.
    // A .dll passes the first test but is refused here.
    if (real.empty() || LowerExtension(real) != ".so") return false;
    std::error_code ec;
    if (!fs::is_regular_file(real, ec)) return false;
    return InsideOneOf(real, Vst2PluginFolders());
}

// The home folder comes first, which decides which copy FindVst3Bundles keeps.
std::vector<std::string> Vst3PluginFolders() {
    std::vector<std::string> folders;
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        folders.push_back((fs::path(home) / ".vst3").string());
    }
    folders.push_back("/usr/lib/vst3");
    folders.push_back("/usr/local/lib/vst3");
    return folders;
}

std::vector<std::string> PluginScanFolders(const std::vector<std::string>& configured) {
    std::vector<std::string> folders = Vst3PluginFolders();
    for (const std::string& folder : configured) {
        // Compared as plain text against the growing list, so repeats among the configured folders
        // drop out too, but "/usr/lib/vst3/" with its final slash counts as new.
        if (!folder.empty() && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

// The resolved location counts: a link in a plug-in folder to a bundle elsewhere is refused.
bool IsVst3ModuleInPluginFolders(const std::string& path) {
    if (path.empty()) return false;
    const fs::path real = RealPath(path);
    if (real.empty() || !HasVst3Extension(real)) return false;
    return InsideOneOf(real, Vst3PluginFolders());
}

std::vector<std::string> FindVst3Bundles() {
    std::vector<std::string> found;
    std::set<std::string> names;
    for (const std::string& folder : Vst3PluginFolders()) {
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink |
                                                        fs::directory_options::skip_permission_denied,
                                            ec);
        // A folder that cannot be opened sets `ec` and is passed over. An error while advancing
        // ends only this folder's search.
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path p = it->path();
            if (!HasVst3Extension(p)) continue;
            // A bundle's inside is not searched for further bundles.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            // Bundles are told apart by file name alone: with A.vst3 in both the home folder and
            // /usr/lib/vst3, only the home copy is listed.
            if (names.insert(p.filename().string()).second) found.push_back(p.string());
            // The limit covers all folders together.
            if (found.size() >= 1000) return found;
        }
    }
    return found;
}
