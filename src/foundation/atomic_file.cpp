// Whole-file replacement through a temporary file, fsync, rename and folder fsync. Any thread.
#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

AtomicFileWriter::AtomicFileWriter(fs::path target) : AtomicFileWriter(target, fs::path(target) += ".tmp") {}

AtomicFileWriter::AtomicFileWriter(fs::path target, fs::path temp)
    : target_(std::move(target)), temp_(std::move(temp)) {
    // Only a file (or a link, which the rename replaces) is ever replaced: a device, a FIFO or a
    // folder under the target's name is refused, never swapped for a file.
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
    // A leftover of a crash, or whatever another process put there (a link, a FIFO), is removed:
    // only a file this call creates is ever written.
    ::unlink(temp_.c_str());
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

AtomicFileWriter::~AtomicFileWriter() { Abandon(); }

bool AtomicFileWriter::Write(const void* data, std::size_t size) {
    if (!ok()) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicFileWriter::Commit() {
    if (!ok()) {
        Abandon();
        return false;
    }
    bool done = ::fsync(fd_) == 0;
    if (::close(fd_) != 0) done = false;
    fd_ = -1;
    if (!done || ::rename(temp_.c_str(), target_.c_str()) != 0) {
        ::unlink(temp_.c_str());
        return false;
    }
    SyncFolder(target_.has_parent_path() ? target_.parent_path() : fs::path("."));
    return true;
}

bool AtomicFileWriter::Seal() {
    if (!ok()) {
        Abandon();
        return false;
    }
    bool done = ::fsync(fd_) == 0;
    if (::close(fd_) != 0) done = false;
    fd_ = -1;
    if (!done) ::unlink(temp_.c_str());
    return done;
}

bool RenameDurably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    SyncFolder(to.has_parent_path() ? to.parent_path() : fs::path("."));
    return true;
}

void AtomicFileWriter::Abandon() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

bool WriteFileAtomically(const fs::path& target, std::string_view bytes) {
    AtomicFileWriter writer(target);
    return writer.Write(bytes.data(), bytes.size()) && writer.Commit();
}

void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
