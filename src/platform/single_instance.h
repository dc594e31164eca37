// The single-instance marker: a lock file in the per-user folder that every running instance holds
// with a shared flock, so that a starting instance can tell whether any other one runs. The check
// itself takes an exclusive flock, under a short guard lock so that two instances starting at the
// same moment cannot both see themselves alone. User-interface thread, at start-up and shut-down.
#pragma once

#include <filesystem>

inline constexpr const char* kSingleInstanceMarkerFileName = "Quillvar.SingleInstance.Marker";

enum class SingleInstanceState {
    kAlone,           // no other instance holds the marker
    kAnotherRunning,  // another instance holds it
    kFailed,          // the marker could not be created
};

class SingleInstanceMarker {
public:
    SingleInstanceMarker() = default;
    ~SingleInstanceMarker() { Close(); }
    SingleInstanceMarker(const SingleInstanceMarker&) = delete;
    SingleInstanceMarker& operator=(const SingleInstanceMarker&) = delete;

    // Creates the marker in `folder` and checks for other instances. The marker is held afterwards
    // when this instance is alone, and also when others run and `hold_if_others_run` is set (an
    // instance that allows others still marks itself, so that a later instance that does not allow
    // them sees it).
    SingleInstanceState Acquire(const std::filesystem::path& folder, bool hold_if_others_run);
    bool held() const { return fd_ >= 0; }
    void Close();

private:
    int fd_ = -1;
};
