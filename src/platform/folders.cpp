// Per-user and executable folders on Linux. Any thread.
#include "platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

std::string EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Creates every missing folder of p; the folders this call creates get mode 0700. An existing
// folder keeps its mode, so a user's own choice for a shared parent is not overwritten.
bool CreateFoldersPrivate(const std::filesystem::path& p) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return true;
    const auto parent = p.parent_path();
    if (!parent.empty() && parent != p && !CreateFoldersPrivate(parent)) return false;
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    return errno == EEXIST && std::filesystem::is_directory(p, ec);
}

}  // namespace

std::filesystem::path GetPerUserFolder() {
    std::filesystem::path base;
    if (auto v = EnvValue("LOCALAPPDATA"); !v.empty()) {
        base = v;
    } else if (auto x = EnvValue("XDG_DATA_HOME"); !x.empty()) {
        base = x;
    } else if (auto h = EnvValue("HOME"); !h.empty()) {
        base = std::filesystem::path(h) / ".local" / "share";
    } else {
        return {};
    }
    auto folder = base / "Quillvar";
    if (!CreateFoldersPrivate(folder)) return {};
    return folder;
}

std::filesystem::path GetPrivatePerUserSubfolder(const std::string& name) {
    auto root = GetPerUserFolder();
    if (root.empty() || name.empty()) return {};
    auto folder = root / name;
    if (!CreateFoldersPrivate(folder)) return {};
    return folder;
}

int CreatePrivateFileExclusive(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::filesystem::path GetExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}
