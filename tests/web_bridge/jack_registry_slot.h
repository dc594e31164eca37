// A slot in JACK's registry of servers, taken before a test or a benchmark starts a JACK server of its
// own. Test helper; no test framework, so that a benchmark takes the same slots.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace program_page {

// JACK's registry holds eight servers for all of the user's on the machine (the shared one included);
// a ninth fails to start. The tests' private servers take one of a few slots first, a lock on a file
// that every test process on the machine sees, and wait for one to free when all are taken.
class JackRegistrySlot {
public:
    JackRegistrySlot() {
        std::vector<int> fds;
        for (int slot = 0; slot < kSlots; ++slot) {
            const std::string path = (std::filesystem::temp_directory_path() /
                                      ("quillvar-jack-slot-" + std::to_string(slot) + ".lock"))
                                         .string();
            fds.push_back(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666));
        }
        for (int slot = 0; slot < kSlots && fd_ < 0; ++slot)
            if (fds[slot] >= 0 && ::flock(fds[slot], LOCK_EX | LOCK_NB) == 0) fd_ = fds[slot];
        if (fd_ < 0) {
            const int wait_on = static_cast<int>(::getpid() % kSlots);
            while (fds[wait_on] >= 0 && ::flock(fds[wait_on], LOCK_EX) != 0 && errno == EINTR) {
            }
            fd_ = fds[wait_on];
        }
        for (const int fd : fds)
            if (fd >= 0 && fd != fd_) ::close(fd);
    }
    ~JackRegistrySlot() {
        if (fd_ >= 0) ::close(fd_);
    }
    JackRegistrySlot(const JackRegistrySlot&) = delete;
    JackRegistrySlot& operator=(const JackRegistrySlot&) = delete;

private:
    // Leaves room for the shared server and for entries of servers killed outright.
    static constexpr int kSlots = 4;
    int fd_ = -1;
};

}  // namespace program_page
