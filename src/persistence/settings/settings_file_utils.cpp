// Atomic JSON file write, settings file reading and the settings string utilities. Any thread.
#include "persistence/settings/settings_file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "foundation/atomic_file.h"
#include "foundation/paths.h"
#include "foundation/text_helpers.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_settings_write_mutex;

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
    return WriteFileAtomically(target, text);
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

std::size_t SettingsTextDepth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

SettingsFileRead ReadSettingsFile(const fs::path& path) {
    SettingsFileRead result;
    // Never through a link, and without blocking: a FIFO or a device under the file's name must not
    // hang start-up; both are refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return result;
    result.state = SettingsFileState::kUnreadable;
    if (fd < 0) {
        result.error =
            errno == ELOOP ? "is a symbolic link" : std::string("cannot open file: ") + std::strerror(errno);
        return result;
    }
    std::string content;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        result.error = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
        result.error = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    } else {
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result.error = std::string("cannot read file: ") + std::strerror(errno);
                break;
            }
            if (n == 0) break;
            content.append(chunk, static_cast<std::size_t>(n));
            // The file may grow while it is read.
            if (content.size() > kMaxSettingsFileBytes) {
                result.error = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!result.error.empty()) return result;
    // A rewrite indents every level; deep nesting would make it grow with the square of the depth.
    if (SettingsTextDepth(content) > kMaxSettingsDepth) {
        result.error = "nested deeper than " + std::to_string(kMaxSettingsDepth) + " levels";
        return result;
    }
    std::istringstream text(std::move(content));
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
