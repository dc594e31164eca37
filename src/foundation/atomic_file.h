// Replacing a file whole: every file the program writes is built under a temporary name beside its
// target, flushed to the disk and renamed over the target, so a crash or a full disk leaves either
// the old file or the new one, never half of one. Any thread; no shared state.
#pragma once

#include <filesystem>
#include <string_view>

// One replacement in progress. The temporary file "<target>.tmp" is created 0600 and never through a
// link (a stale one is removed first, then it is created exclusively); the target is replaced by a
// rename, so a link standing at the target's name is replaced, not written through; anything else
// that is not a regular file (a device, a FIFO, a folder) is refused. Destroying a writer that was
// not committed removes the temporary file and leaves the target alone.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::filesystem::path target);
    // The same with a temporary file of the caller's choosing (it must sit in the target's folder).
    AtomicFileWriter(std::filesystem::path target, std::filesystem::path temp);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // False when the temporary file could not be created or a write has failed.
    bool ok() const { return fd_ >= 0 && !failed_; }
    // The temporary file's descriptor (for positioned writes), -1 when there is none.
    int fd() const { return fd_; }

    bool Write(const void* data, std::size_t size);
    // Marks the replacement as failed (a positioned write of the caller's went wrong).
    void Fail() { failed_ = true; }
    // Flushes, closes and renames over the target, then flushes the folder. True when the target
    // now holds what was written; false leaves the target as it was.
    bool Commit();
    // Flushes and closes the temporary file and keeps it, for a rename done later (see
    // RenameDurably); the writer no longer owns it. False (and the file removed) on any failure.
    bool Seal();
    // Removes the temporary file; the target stays as it was.
    void Abandon();

private:
    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    bool failed_ = false;
};

// Replaces `target` with `bytes` through an AtomicFileWriter.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Renames a sealed file over `to` (in the same folder) and flushes the folder. False leaves `to` alone.
bool RenameDurably(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries (a rename is only durable once its folder is on the disk).
void SyncFolder(const std::filesystem::path& folder);
