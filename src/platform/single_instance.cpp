// The single-instance marker over flock. User-interface thread.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace {

int OpenLockFile(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int FlockRetry(int fd, int op) {
    int rc = 0;
    while ((rc = ::flock(fd, op)) != 0 && errno == EINTR) {
    }
    return rc;
}

}  // namespace

SingleInstanceState SingleInstanceMarker::Acquire(const std::filesystem::path& folder,
                                                  bool hold_if_others_run) {
    Close();
    if (folder.empty()) return SingleInstanceState::kFailed;
    // Held only for the check: every starting instance passes it one at a time, and running
    // instances never hold the marker exclusively outside it.
    const int guard = OpenLockFile(folder / (std::string(kSingleInstanceMarkerFileName) + ".guard"));
    if (guard < 0) return SingleInstanceState::kFailed;
    if (FlockRetry(guard, LOCK_EX) != 0) {
        ::close(guard);
        return SingleInstanceState::kFailed;
    }
    SingleInstanceState state = SingleInstanceState::kFailed;
    const int fd = OpenLockFile(folder / kSingleInstanceMarkerFileName);
    if (fd >= 0) {
        if (FlockRetry(fd, LOCK_EX | LOCK_NB) == 0) {
            // Alone: keep the marker as a shared hold like every other instance.
            state = FlockRetry(fd, LOCK_SH) == 0 ? SingleInstanceState::kAlone : SingleInstanceState::kFailed;
        } else if (errno == EWOULDBLOCK) {
            state = SingleInstanceState::kAnotherRunning;
        }
        const bool keep = state == SingleInstanceState::kAlone ||
                          (state == SingleInstanceState::kAnotherRunning && hold_if_others_run &&
                           FlockRetry(fd, LOCK_SH | LOCK_NB) == 0);
        if (keep) {
            fd_ = fd;
        } else {
            ::close(fd);
        }
    }
    ::close(guard);
    return state;
}

void SingleInstanceMarker::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}
