// The atomic JSON file write shared by the preferences savers, the small string utilities of the
// settings code, and the lock that keeps two read-modify-write saves of one settings file apart.
// Any thread; the write lock is the only shared state.
#pragma once

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Writes `doc` to "<target>.tmp" beside the target (4-space indent, keys in ascending byte order,
// UTF-8 as is, lines ending in CR LF, no line break at the end), flushes it to the disk and renames
// it over the target. True when the target now holds the new text; false when nothing was replaced
// (the temporary file is removed then). A string that is not valid UTF-8 makes the serialiser
// throw before any file is touched.
bool WriteJsonFileAtomically(const std::string& target, const nlohmann::json& doc);

// The text WriteJsonFileAtomically writes for `doc`. Throws for invalid UTF-8.
std::string SerializeSettingsJson(const nlohmann::json& doc);

// An absolute name stays as it is; any other name is taken through ResolveAppDataPath (a bare
// settings file name lands in the per-user folder).
std::string ResolvePreferencesFilePath(const std::string& name);

bool EqualsIgnoreCaseAscii(std::string a, std::string b);
// Lower-cases A..Z only; every other byte, UTF-8 sequences included, stays. The length never changes.
std::string ToLowerAsciiCopy(std::string s);

// What reading a settings file found.
enum class SettingsFileState {
    kMissing,     // no file of that name
    kObject,      // read and parsed; the root is an object
    kUnreadable,  // there is a file, but it cannot be opened, is not JSON, or its root is not an object
};

struct SettingsFileRead {
    SettingsFileState state = SettingsFileState::kMissing;
    nlohmann::json doc;         // the root object when state is kObject
    std::string error;          // why the file is unreadable
    bool parse_failed = false;  // unreadable because the text is not JSON
};

// Bounds of a settings file. The preferences take a few kilobytes and three levels; a file beyond
// these is unreadable (and so kept aside by a rewrite, never carried into it).
inline constexpr std::size_t kMaxSettingsFileBytes = 256u << 10;
inline constexpr std::size_t kMaxSettingsDepth = 8;

// The deepest nesting of objects and arrays in a JSON text (strings skipped), without parsing it.
std::size_t SettingsTextDepth(std::string_view text);

// Parses one JSON value from the start of the file; text after that value is ignored. Never throws.
// Only a regular file is read, never through a symbolic link, and only within the bounds above;
// anything else is unreadable.
SettingsFileRead ReadSettingsFile(const std::filesystem::path& path);

// Moves an unreadable settings file aside to "<name>.unreadable-<YYMMDD_HHMMSS>" (a counter is
// added when that name is taken) so that a rewrite never destroys what the user had. Returns the
// backup's path, or nothing when the move failed.
std::optional<std::filesystem::path> BackupUnreadableSettingsFile(const std::filesystem::path& path);

// Held around every read-modify-write of a settings file. Serialises the savers of this process
// (user-interface and core thread) and, through an advisory lock on the file's folder, those of
// other instances sharing the per-user folder, since all of them use the same temporary name.
// Not re-entrant: a holder must not start another save.
class SettingsFileWriteLock {
public:
    explicit SettingsFileWriteLock(const std::filesystem::path& target);
    ~SettingsFileWriteLock();
    SettingsFileWriteLock(const SettingsFileWriteLock&) = delete;
    SettingsFileWriteLock& operator=(const SettingsFileWriteLock&) = delete;

private:
    std::unique_lock<std::mutex> process_lock_;
    int folder_fd_ = -1;
};
