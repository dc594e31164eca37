// Regular-file-only reads. Any thread.
#include "foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/atomic_file.h"

// Opens the path without waiting, checks the kind on the open descriptor, then restores blocking
// mode for the reads that follow. ReadRegularFile and CopyRegularFile both start here, and each
// then owns the descriptor and closes it after its read loop.
int OpenRegularFileForReading(const std::filesystem::path& path, std::string* why) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        if (why != nullptr) *why = "not a regular file";
        // Set last, because the calls above may change errno and CopyRegularFile's caller may look
        // at it.
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool ReadRegularFile(const std::filesystem::path& path, std::string& bytes, std::string* why, std::size_t limit) {
    bytes.clear();
    const int fd = OpenRegularFileForReading(path, why);
    if (fd < 0) return false;
    bool ok = true;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (why != nullptr) *why = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // Checked before appending, so `bytes` never grows past the limit: with a limit of 100000,
        // a file of exactly that size passes and one byte more fails.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
            if (why != nullptr) *why = kRegularFileTooLarge + std::to_string(limit) + " bytes";
            ok = false;
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A failed read leaves no partial content behind.
    if (!ok) bytes.clear();
    return ok;
}

bool CopyRegularFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* why) {
    const int fd = OpenRegularFileForReading(from, why);
    if (fd < 0) return false;
    AtomicFileWriter writer(to);
    std::vector<char> chunk(1 << 20);
    bool ok = writer.ok();
    while (ok) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and counts as success; a negative count is a read error.
            ok = n == 0;
            break;
        }
        ok = writer.Write(chunk.data(), static_cast<std::size_t>(n));
    }
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    // Reached only after a complete copy, so a failed read or write never replaces the target.
    if (ok && !writer.Commit()) {
        ok = false;
        error = errno;
    }
    if (!ok && why != nullptr) *why = std::strerror(error);
    return ok;
}
