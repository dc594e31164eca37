// The services a session reset needs from its neighbours: the core thread (stopped around the reset
// and restarted after it), the project loader (preflight, then load into the emptied Song) and the
// audio server (paused, re-pointed at the Song and restarted). The program installs the real ones
// once they exist; tests install fakes. Installed at start-up or in a test's set-up, read on the UI
// thread by the reset.
#pragma once

#include <cstdint>
#include <string>

class IAudioConfig;
class Song;

// Most tracks a session holds: ordinary, MIDI and record/monitor tracks together carry their list
// position as id, and the return tracks start at 1000, so the count stays far below that.
inline constexpr int32_t kMaxSessionTracks = 64;
// Most scene rows a session holds. Every cell preallocates its layer slots, so an unbounded count
// from a preferences or project file would run memory away.
inline constexpr int32_t kMaxSessionScenes = 128;

// The core thread as the reset sees it.
class INewProjectEngine {
public:
    virtual ~INewProjectEngine() = default;
    virtual bool isRunning() const = 0;
    // Clears the running flag, joins the thread and clears its deferred state.
    virtual void stop() = 0;
    // Starts the loop again when it is not running, keeping deferred work.
    virtual void resumePreservingDeferredState() = 0;
    // Closes the output gate and opens it once the deferred restore (plug-ins of a loaded project, or
    // the first start) has completed.
    virtual void armDeferredAudioGate(bool startup) = 0;
};

// The project file reader.
class IProjectLoader {
public:
    virtual ~IProjectLoader() = default;
    // Opens, parses and validates the file before anything is changed; an error code on failure.
    virtual bool preflight(const std::string& path, std::string& error) = 0;
    // Reads the file into the emptied Song. May throw; the reset counts that as a failure.
    virtual bool load(Song& song, const std::string& path) = 0;
};

// The audio server as the reset sees it.
class INewProjectAudio {
public:
    virtual ~INewProjectAudio() = default;
    virtual IAudioConfig* config() = 0;
    virtual bool isStreamOpen() = 0;
    virtual bool isStreamRunning() = 0;
    virtual bool isEngineReady() = 0;
    virtual void pauseEngine() = 0;
    virtual void markEngineNotReady() = 0;
    virtual void resumeEngine() = 0;
    virtual void stopAndCloseStream() = 0;
    virtual int startAudio() = 0;
    // Hands the server a non-owning reference to the Song it renders.
    virtual void setSong(Song* song) = 0;
    virtual void setHasSelectedDevice(bool selected) = 0;
    // Tells the renderer that the set of tracks changed.
    virtual void raiseTrackChange() = 0;
};

struct NewProjectServices {
    INewProjectEngine* engine = nullptr;  // null: no core thread yet
    IProjectLoader* loader = nullptr;     // null: no project can be read ("loaderUnavailable")
    INewProjectAudio* audio = nullptr;    // null: the Song's engine's own adapter
};

// Replaces the services; the objects must outlive every later reset.
void SetNewProjectServices(const NewProjectServices& services);
NewProjectServices GetNewProjectServices();
