// Reading a file the user or a document names: only a regular file is ever read. A FIFO, a device or
// a folder under such a name would block the reader (the user-interface thread, for most of them) or
// feed it endless bytes, so the kind is checked on the descriptor that is then read, never on the name
// first, which another process could swap in between. Any thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

// A descriptor open for reading (blocking, close-on-exec) when `path` names a regular file, else -1
// with `why` (when given) saying what was found: "not a regular file", or the system's message for a
// file that cannot be opened. The open itself never waits: it is made without blocking and the kind
// is taken from the open descriptor.
int OpenRegularFileForReading(const std::filesystem::path& path, std::string* why = nullptr);

// Copies the regular file `from` over `to` (replaced whole, see AtomicFileWriter); false when `from`
// is not a regular file or either side fails, `to` then left as it was.
bool CopyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* why = nullptr);

// How ReadRegularFile's `why` begins for a file beyond its limit.
inline constexpr const char* kRegularFileTooLarge = "larger than ";

// The whole file into `bytes`, through OpenRegularFileForReading; false (with `why`) when it is not a
// regular file, cannot be opened or read, or holds more than `limit` bytes.
bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::string* why = nullptr,
                     std::size_t limit = std::numeric_limits<std::size_t>::max());
