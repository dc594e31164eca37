// Atomic JSON file write, settings file reading and the settings string utilities. Any thread.
#include "persistence/settings_file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_settings_write_mutex;

bool WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The rename is only durable once the folder entry is on the disk too.
void SyncFolderOf(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string SerializeSettingsJson(const nlohmann::json& doc) {
    const std::string text = doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
    // Structural line breaks are the only raw '\n' in the text: inside strings they are escaped.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

bool WriteJsonFileAtomically(const std::string& target, const nlohmann::json& doc) {
    // Serialised first: an exception then leaves both files untouched.
    const std::string text = SerializeSettingsJson(doc);
    const std::string temp = target + ".tmp";
    // The fixed name is reused: a temporary file left by a crash is truncated here.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    SyncFolderOf(target);
    return true;
}

std::string ResolvePreferencesFilePath(const std::string& name) {
    const fs::path p(name);
    if (p.is_absolute()) return name;
    return ResolveAppDataPath(p).string();
}

std::string ToLowerAsciiCopy(std::string s) {
    for (char& c : s) {
        if (IsAsciiUpper(c)) c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool EqualsIgnoreCaseAscii(std::string a, std::string b) {
    return ToLowerAsciiCopy(std::move(a)) == ToLowerAsciiCopy(std::move(b));
}

SettingsFileRead ReadSettingsFile(const fs::path& path) {
    SettingsFileRead result;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return result;
    result.state = SettingsFileState::kUnreadable;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = "cannot open file";
        return result;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::istringstream text(buffer.str());
    nlohmann::json doc;
    try {
        // Reads one value; whatever follows it is ignored.
        text >> doc;
    } catch (const std::exception& e) {
        result.error = e.what();
        result.parse_failed = true;
        return result;
    }
    if (!doc.is_object()) {
        result.error = std::string("root is ") + doc.type_name() + ", not an object";
        return result;
    }
    result.state = SettingsFileState::kObject;
    result.doc = std::move(doc);
    return result;
}

std::optional<fs::path> BackupUnreadableSettingsFile(const fs::path& path) {
    const std::string base = path.string() + ".unreadable-" + MakeTimestampTag();
    std::error_code ec;
    for (int n = 0; n < 1000; ++n) {
        fs::path candidate = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        if (fs::exists(fs::symlink_status(candidate, ec))) continue;
        // link + unlink instead of rename so that an existing backup is never replaced.
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            ::unlink(path.c_str());
            return candidate;
        }
        if (errno == EEXIST) continue;
        // Hard links may be refused (some file systems); a rename onto the free name does as well.
        if (::rename(path.c_str(), candidate.c_str()) == 0) return candidate;
        return std::nullopt;
    }
    return std::nullopt;
}

SettingsFileWriteLock::SettingsFileWriteLock(const fs::path& target) : process_lock_(g_settings_write_mutex) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ >= 0) {
        while (::flock(folder_fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

SettingsFileWriteLock::~SettingsFileWriteLock() {
    if (folder_fd_ >= 0) ::close(folder_fd_);  // closing releases the lock
}
