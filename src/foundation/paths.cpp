// Per-user folder, resource root and path helpers. Any thread.
#include "foundation/paths.h"

#include <algorithm>
#include <system_error>

#include "platform/folders.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPerUserFileNames[] = {"SettingsPreferences.xml", "SettingsAudioMidi.xml",
                                             "MidiMapping.xml", "plugin_metadata.json"};

constexpr int kResourceSearchAncestorLevels = 4;

bool ExistsNoThrow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

fs::path CanonicalPathIfExists(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return p;
    auto canonical = fs::canonical(p, ec);
    if (ec) return p;
    return canonical;
}

std::string CanonicalOrSelf(const fs::path& p) {
    std::error_code ec;
    auto canonical = fs::canonical(p, ec);
    if (ec) return p.string();
    return canonical.string();
}

fs::path GetExecutableDirectory() {
    const auto exe = GetExecutablePath();
    if (exe.empty()) return {};
    return CanonicalPathIfExists(exe.parent_path());
}

bool IsPerUserSettingsFileName(const fs::path& p) {
    if (p.empty() || p.is_absolute() || p.has_parent_path()) return false;
    const auto name = p.filename().string();
    return std::any_of(std::begin(kPerUserFileNames), std::end(kPerUserFileNames),
                       [&](const char* n) { return name == n; });
}

bool IsWebUiRoot(const fs::path& folder) {
    if (folder.empty()) return false;
    return ExistsNoThrow(folder / "web" / "index.html") ||
           ExistsNoThrow(folder / "ViraverAvud-mock" / "dist" / "index.html") ||
           ExistsNoThrow(folder / kDevTreeMarkerFile) || ExistsNoThrow(folder / kDevTreeHiddenMarkerFile);
}

void AddFolderAndAncestors(std::vector<fs::path>& folders, const fs::path& folder, int ancestor_levels) {
    fs::path current = folder;
    for (int i = 0; i <= ancestor_levels; ++i) {
        if (current.empty()) return;
        // Walk up from the resolved folder so that a symbolic link to a build folder searches the
        // tree the build folder really sits in.
        current = CanonicalPathIfExists(current);
        // "/a/b/" would otherwise have "/a/b" as its parent and be visited twice.
        if (!current.has_filename() && current.has_relative_path()) current = current.parent_path();
        if (std::find(folders.begin(), folders.end(), current) == folders.end()) folders.push_back(current);
        auto parent = current.parent_path();
        if (parent.empty() || parent == current) return;
        current = std::move(parent);
    }
}

fs::path FindAppResourceRootFrom(const fs::path& current_folder, const fs::path& executable_folder) {
    std::vector<fs::path> candidates;
    AddFolderAndAncestors(candidates, current_folder, kResourceSearchAncestorLevels);
    AddFolderAndAncestors(candidates, executable_folder, kResourceSearchAncestorLevels);
    for (const auto& c : candidates) {
        if (IsWebUiRoot(c)) return c;
    }
    if (!executable_folder.empty()) return executable_folder;
    if (current_folder.empty()) return {};
    return CanonicalPathIfExists(current_folder);
}

fs::path FindAppResourceRoot() {
    fs::path current;
#ifdef QUILLVAR_DEV_BUILD
    // Only a development build trusts the folder it was started from: an installed program must
    // not pick up a page planted wherever the user happens to start it.
    std::error_code ec;
    current = fs::current_path(ec);
    if (ec) current.clear();
#endif
    return FindAppResourceRootFrom(current, GetExecutableDirectory());
}

fs::path ResolveAppDataPath(const fs::path& p) {
    if (p.empty()) return FindAppResourceRoot();
    if (p.is_absolute()) return CanonicalPathIfExists(p);
    if (IsPerUserSettingsFileName(p)) {
        auto base = GetPerUserFolder();
        if (base.empty()) {
            base = GetExecutableDirectory();
        } else {
            base = CanonicalPathIfExists(base);
        }
        return CanonicalPathIfExists(base / p.filename());
    }
    return CanonicalPathIfExists(FindAppResourceRoot() / p);
}

PathParts SplitPathParts(const fs::path& p) {
    // A ':' is an ordinary character in file names here, so it does not cut the stem.
    return PathParts{p.stem().string(), p.filename().string(), p.parent_path().string(), p.string()};
}

fs::path UserMetronomeClickPath() {
    const fs::path per_user = GetPerUserFolder();
    if (!per_user.empty()) return per_user / "samples" / "MetronomeUser.wav";
    try {
        return ResolveAppDataPath("samples") / "MetronomeUser.wav";
    } catch (const std::exception&) {
        return fs::path("samples") / "MetronomeUser.wav";
    }
}
