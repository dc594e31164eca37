// Project save: the barrier that brings the engine to rest, the path guard that undoes a failed save,
// the synchronous write, the hand-off to the writer thread and its completion. Every file is built
// under a temporary name, flushed and renamed, and the document replaces the project file last, so the
// project on disk is at every moment the previous one or the new one, complete.
// Threads: see project_saver.h.
#include "persistence/project_saver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "audio/audio_server.h"
#include "audio/master.h"
#include "core/core_thread.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/regular_file.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "foundation/ui_runtime.h"
#include "media_files/wav_writer.h"
#include "persistence/project_recovery.h"
#include "persistence/project_save_document.h"
#include "song/song.h"
#include "tracks/audio_clip.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A plug-in whose live state cannot be taken safely was saved with an earlier state or none; the
// performer has to hear about it, or the next load silently brings back old settings.
void WarnStateNotCaptured(const std::string& target) {
    QV_LOG(1) << "[DIAG] ProjectSaveWarning code=massive_x_state_not_captured path=" << target << std::endl;
    // The result is ignored: when the UI has no event ring the push fails, and the log line above
    // is then the one trace of the warning.
    PostUiNotificationEvent(
        {-1, 0, "Massive X: current plugin parameters were NOT saved. Save a preset inside Massive X separately."});
}

// Second half of a save token: two tokens made at the same clock reading still differ, because
// fetch_add hands out a new number each time.
std::atomic<uint64_t> g_save_counter{0};
// The system's error (errno) behind the first failed write of the current save, 0 when none was seen.
std::atomic<int> g_save_system_error{0};

// Set by SaveProject after the gathering and zeroed at the start of a save, so the count outlives
// the save for LastProjectSaveRecordingsLeftOut.
std::atomic<int> g_save_recordings_left_out{0};

// Keeps the first error of the save: the exchange succeeds only while the stored value is 0, so
// EACCES followed by ENOSPC stays EACCES. It is atomic because the writer thread notes errors too.
void NoteSaveSystemError(int error) {
    int none = 0;
    if (error != 0) g_save_system_error.compare_exchange_strong(none, error);
}

// Files a save cut short (the process killed) left in the files folder: a save makes its staging file
// "<project>.tmp_<token>" before any other file, and that file only goes away when the document
// replaces the project (or a failed save removes what it made). A staging file of another token
// beside `target` therefore marks an interrupted save of this same project, and every asset or state
// file carrying that token (finished, or still under its temporary ".tmp" name) is that save's and
// named by no project. Files of other projects sharing the folder carry other tokens and stay, and so
// does anything the just-saved document names. The staging files come last, so that a clean-up cut
// short is taken up again by the next save.
std::vector<std::string> FindInterruptedSaveFiles(const std::string& target, const std::string& files_folder,
                                                  const std::string& token, const json& saved) {
    std::vector<std::string> out;
    static const std::regex kToken("[0-9]+_[0-9]+");
    // The one capture group is the token: "12_qv_345_6.wav.tmp" and
    // "Track_-1_VstSlot_0_qv_345_6.fxb" both give "345_6". The pattern has to follow the names the
    // save gives its files, or leftovers are no longer recognised.
    static const std::regex kSaveFile(
        "(?:[0-9]+|Master_VstSlot_[0-9]+|Track_-?[0-9]+_VstSlot_[0-9]+)_qv_([0-9]+_[0-9]+)\\.(?:wav|fxb)(?:\\.tmp)?");
    const fs::path project(target);
    const std::string prefix = project.filename().string() + ".tmp_";
    std::unordered_set<std::string> tokens;
    std::vector<std::string> stagings;
    std::error_code ec;
    const fs::path folder = project.has_parent_path() ? project.parent_path() : fs::path(".");
    // The error_code forms keep a folder that cannot be read from throwing: the loop ends and the
    // files found so far are used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string other = name.substr(prefix.size());
        std::error_code type_ec;
        // symlink_status does not follow links, so a link that bears a staging name is not taken
        // as the mark of an interrupted save.
        if (other == token || !std::regex_match(other, kToken) || !fs::is_regular_file(it->symlink_status(type_ec)))
            continue;
        tokens.insert(other);
        stagings.push_back(it->path().string());
    }
    // With no foreign staging file there was no interrupted save of this project, and the files
    // folder need not be scanned.
    if (tokens.empty()) return out;
    // A clip or plug-in slot may still point to a file that carries an interrupted save's token.
    // Names found in the just-saved document are therefore kept, whatever token they hold.
    std::unordered_set<std::string> named;
    for (const std::string& path : CollectProjectAssetReferences(saved, files_folder))
        named.insert(fs::path(path).filename().string());
    for (fs::directory_iterator it(files_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::smatch match;
        std::error_code type_ec;
        if (!std::regex_match(name, match, kSaveFile) || !tokens.count(match[1].str()) || named.count(name) ||
            !fs::is_regular_file(it->symlink_status(type_ec)))
            continue;
        out.push_back(it->path().string());
    }
    out.insert(out.end(), stagings.begin(), stagings.end());
    return out;
}
// Guards g_probe, which is read on the saving thread and on the writer thread.
std::mutex g_probe_mutex;
std::function<void(const char*, const std::string&)> g_probe;

// The function is copied under the lock and called outside it, so a probe that blocks, or that
// calls SetProjectSaveProbe itself, does not hold up or deadlock the other thread.
void Probe(const char* phase, const std::string& path) {
    std::function<void(const char*, const std::string&)> probe;
    {
        std::lock_guard<std::mutex> lock(g_probe_mutex);
        probe = g_probe;
    }
    if (probe) probe(phase, path);
}

// Steady clock readings: good for differences within this process, not a time of day.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The cast is unchecked and relies on the field holding what SaveProjectConsistent stores there, a
// PendingProjectSave. An empty pointer stays null.
std::shared_ptr<PendingProjectSave> PendingOf(const Song& song) {
    return std::static_pointer_cast<PendingProjectSave>(song.pending_async_save);
}

// An empty path, an unreadable file and invalid JSON all give a null document, which the callers
// treat as having no previous project. Parsing runs without exceptions, and its "discarded" value
// is turned into null here.
json ReadJsonFileOrNull(const std::string& path) {
    std::string text;
    if (path.empty() || !ReadRegularFile(path, text)) return json();
    json value = json::parse(text, nullptr, false);
    return value.is_discarded() ? json() : value;
}

// Compares the files on the disk and not the spelling, so two paths that reach one file through a
// link match. A file that does not exist yet matches nothing, which makes a first save a save to a
// new target.
bool SameExistingFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string FileNameOf(const std::string& path) { return fs::path(path).filename().string(); }

// Timing of one save, in microseconds (-1 until measured).
struct ProjectSaveTiming {
    // streamStoppedUs stays -1 when the output was merely muted, and coreParkUs stays -1 when the
    // core was not parked.
    int64_t preflightUs = -1, stopUs = -1, coreParkUs = -1, serializeAndWriteUs = -1, streamStoppedUs = -1,
            restartUs = -1;
    // 1 or 0 once the barrier has tried to bring the audio back, -1 when it left the audio paused.
    int restartConfirmed = -1;
    bool softMutedStream = false;
    bool resumedBeforeDiskWrite = false;
    // A clock reading and not a duration, unlike the fields above: the caller subtracts its own
    // start time from it to get how long the engine was held.
    int64_t releasedAtUs = 0;
};

// Brings the engine to rest for the time the session is read: fades the output out, then mutes it with
// the stream running (user-interface thread, transport playing, no track recording or monitoring its
// input) or stops the stream, and parks the core thread (user-interface thread) or stops it (any other
// thread).
class ScopedProjectSaveBarrier {
public:
    // Works in a fixed order: note the state to return to, fade, mute or stop the audio, then hold
    // the core. A failure is reported through ok() and not thrown, and release() still puts back
    // what was touched.
    ScopedProjectSaveBarrier(Song& song, ProjectSaveTiming& timing)
        : song_(song), timing_(timing), server_(AudioServer::instance()), core_(GetRuntimeCoreThread()) {
        QV_LOG(1) << "[DIAG] ProjectSaveBarrier begin" << std::endl;
        // These three are read before anything is touched. release() decides from them whether
        // audio is brought back at all, so reading them later would record the barrier's own
        // effect.
        previousMark_ = server_->isEngineReady();
        streamRunning_ = server_->isStreamActive();
        transportPlaying_ = song.transport_run_state.load() == 1;
        QV_LOG(1) << "[DIAG] ProjectSaveBarrier audioStateBefore global=" << previousMark_
                  << " streamRunning=" << streamRunning_ << " transportPlaying=" << transportPlaying_
                  << std::endl;
        bool fastStopReady = false;
        // There is something to fade only while the song plays on a running stream. Otherwise
        // fastStopReady stays false, which rules out the mute and is passed on to pause_engine.
        if (previousMark_ && transportPlaying_ && streamRunning_) {
            fastStopReady = server_->fadeOutForProjectSave();
            QV_LOG(2) << "[DIAG] ProjectSaveAudioFadeOut fastStopReady=" << fastStopReady << std::endl;
        }
        const int64_t start = NowUs();
        // A running session recording does not rule the mute out: the recorder takes its blocks from
        // the renderer, which the park below holds still, so its file simply goes on where the song
        // resumes. Stopping the stream for it instead silenced the set for the whole save and restart.
        bool softMutePossible = false;
        // The lock covers just the reading of the tracks and is dropped before the audio is
        // paused. A song without a master leaves the flag false and takes the full stop.
        if (song.master != nullptr) {
            std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
            softMutePossible =
                !song.is_any_track_recording() && !AudioServer::anyTrackNeedsLiveInput(song.tracks);
        }
        const bool ui = IsUiThread();
        // Each condition is required. With the transport stopped, for example, the fade was not
        // run, and the barrier stops the stream instead of muting it.
        if (ui && core_ != nullptr && core_->isRunning() && softMutePossible && previousMark_ &&
            streamRunning_ && transportPlaying_ && fastStopReady) {
            // A mute that is not confirmed leaves softMuted_ false, and the full stop below takes
            // over.
            softMuted_ = server_->pauseOutputAndWaitForCallback();
            timing_.softMutedStream = softMuted_;
        }
        if (!softMuted_) server_->pause_engine(fastStopReady);
        stopTimeUs_ = NowUs();
        timing_.stopUs = stopTimeUs_ - start;
        // Cleared after the mute or stop and not before, so the faded level is not lifted while
        // sound may still be going out.
        server_->clearOutputFade();
        audioTouched_ = true;
        if (!softMuted_) {
            // The full stop is also reached after a mute that failed, so a pause asked for there
            // is withdrawn here.
            server_->clearOutputPause();
            // Both are asked: a stopped stream is not enough while a callback may still be running
            // and reading the song.
            if (!server_->isStreamStopped() || !server_->isCallbackIdle()) {
                ok_ = false;
                QV_LOG(1) << "[DIAG] ProjectSaveError code=audio_not_quiescent" << std::endl;
            }
        } else if (!server_->isStreamActive()) {
            ok_ = false;
            QV_LOG(1) << "[DIAG] ProjectSaveError code=muted_stream_not_running" << std::endl;
        }
        // Without a core thread the verdict on the audio stands alone. coreQuiesced_ stays false,
        // so SaveProjectConsistent will not resume early.
        if (core_ == nullptr) return;
        if (ui) {
            const int64_t parkStart = NowUs();
            // A park that is not reached makes ok() false and the save is refused, because the
            // core could change the session while it is read.
            coreQuiesced_ = core_->requestPark();
            timing_.coreParkUs = NowUs() - parkStart;
            ok_ = ok_ && coreQuiesced_;
            QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreQuiesced=" << coreQuiesced_ << std::endl;
        } else {
            QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreSuspendBegin" << std::endl;
            // Tells whether the core was running, so that release() resumes it only in that case.
            coreWasRunning_ = core_->suspendPreservingDeferredState();
            QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreSuspendEnd wasRunning=" << coreWasRunning_
                      << std::endl;
        }
    }
    // Covers the early returns of SaveProjectConsistent and exceptions, so the engine is not left
    // held when a save is refused.
    ~ScopedProjectSaveBarrier() { release(); }
    ScopedProjectSaveBarrier(const ScopedProjectSaveBarrier&) = delete;
    ScopedProjectSaveBarrier& operator=(const ScopedProjectSaveBarrier&) = delete;

    bool ok() const { return ok_; }
    bool coreQuiesced() const { return coreQuiesced_; }
    bool softMuted() const { return softMuted_; }

    // Undoes the constructor once; later calls return at once. It can be reached three times in
    // one save: from the early resume, from the caller after SaveProject and from the destructor.
    void release() {
        if (released_) return;
        released_ = true;
        // Has to come while the output is muted and the core is parked: after the next steps the
        // ring is in use again.
        if (softMuted_ && coreQuiesced_) server_->dropRingContentsIfPaused();
        // The core goes first and the audio second, so the renderer is free to work again by the
        // time the output wants sound.
        if (coreQuiesced_) core_->releasePark();
        if (coreWasRunning_) {
            QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreResumeBegin" << std::endl;
            // A failed resume is logged and goes no further: release() also runs from the
            // destructor, where an exception would end the process, and the audio below still has
            // to be restored.
            try {
                core_->resumePreservingDeferredState();
            } catch (const std::exception& e) {
                QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreResumeFailed message=" << e.what() << std::endl;
            }
            QV_LOG(1) << "[DIAG] ProjectSaveBarrier coreResumeEnd" << std::endl;
        }
        if (audioTouched_) {
            // Audio that was off before the save stays off; saving does not start a stream the
            // user did not have running.
            if (!previousMark_ || !streamRunning_) {
                if (softMuted_) server_->clearOutputPause();
                server_->markEngineNotReady();
                QV_LOG(1) << "[DIAG] ProjectSaveBarrier audioLeftPaused previousGlobal=" << previousMark_
                          << " transportPlaying=" << transportPlaying_ << std::endl;
            } else {
                QV_LOG(1) << "[DIAG] ProjectSaveBarrier audioResumeBegin" << std::endl;
                const int64_t start = NowUs();
                if (softMuted_)
                    server_->resumeOutputAfterSave();
                else
                    server_->armOutputFadeIn();
                // A muted stream merely has to be let through again. It is restarted only if it
                // stopped by itself during the save.
                if (!softMuted_ || !server_->isStreamActive()) server_->resume_engine();
                // When the restart failed there is no output to fade in, so the armed fade is not
                // left behind for a later start.
                if (!server_->isStreamActive()) server_->clearOutputFade();
                timing_.restartConfirmed = server_->isStreamActive() ? 1 : 0;
                if (!softMuted_) timing_.streamStoppedUs = NowUs() - stopTimeUs_;
                timing_.restartUs = NowUs() - start;
                QV_LOG(1) << "[DIAG] ProjectSaveBarrier audioResumeEnd" << std::endl;
            }
        }
        // Stamped on both paths, also when the audio was left paused, because the timing log
        // subtracts from it.
        timing_.releasedAtUs = NowUs();
    }

private:
    Song& song_;
    ProjectSaveTiming& timing_;
    AudioServer* server_;
    CoreThread* core_;
    bool previousMark_ = false, streamRunning_ = false, transportPlaying_ = false;
    // coreQuiesced_ and coreWasRunning_ exclude each other: the first belongs to the park on the
    // user-interface thread, the second to the suspend on other threads. release() undoes
    // whichever was set.
    bool softMuted_ = false, audioTouched_ = false, coreQuiesced_ = false, coreWasRunning_ = false;
    bool ok_ = true, released_ = false;
    int64_t stopTimeUs_ = 0;
};

// The session's identity before the save assigned the target, and the files the save created: on
// failure the files are deleted and the identity put back.
class ScopedProjectPathUpdate {
public:
    // Has to be built before set_song_path changes the song. SaveProject also reads the old
    // project path and files folder from it afterwards.
    explicit ScopedProjectPathUpdate(Song& song) : song_(song) {
        std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
        path_ = song.project_file_path;
        folder_ = song.song_folder;
        fileName_ = song.project_file_name;
        name_ = song.SongName;
        filesFolder_ = song.audio_folder_path;
        filesFolderName_ = song.audio_folder_name;
    }
    // Every return of SaveProject that has not set keep ends here. A listed file that does not
    // exist is no error for remove, so names may be listed before their files are made.
    ~ScopedProjectPathUpdate() {
        if (keep) return;
        std::error_code ec;
        for (const std::string& file : created) fs::remove(file, ec);
        commit();
        if (!silent)
            QV_LOG(1) << "[DIAG] ProjectSavePathRollback restoredPreviousPath=" << path_ << std::endl;
    }
    ScopedProjectPathUpdate(const ScopedProjectPathUpdate&) = delete;
    ScopedProjectPathUpdate& operator=(const ScopedProjectPathUpdate&) = delete;

    // Puts the old identity back into the song, at most once. The asynchronous hand-off calls it
    // ahead of the destructor, which then must not write the fields again after audio and edits
    // have resumed.
    void commit() {
        if (committed_) return;
        committed_ = true;
        std::lock_guard<std::recursive_mutex> lock(song_.song_mutex);
        song_.project_file_path = path_;
        song_.song_folder = folder_;
        song_.project_file_name = fileName_;
        song_.SongName = name_;
        song_.audio_folder_path = filesFolder_;
        song_.audio_folder_name = filesFolderName_;
    }
    const std::string& path() const { return path_; }
    const std::string& filesFolder() const { return filesFolder_; }

    bool keep = false;
    // Set for the hand-off to the writer thread, where the old identity returns as planned and a
    // rollback line in the log would mislead.
    bool silent = false;
    std::vector<std::string> created;

private:
    Song& song_;
    std::string path_, folder_, fileName_, name_, filesFolder_, filesFolderName_;
    bool committed_ = false;
};

// Rebuilds each clip's file name from its id and the token: clip 12 in save 345_6 looks for
// "12_qv_345_6.wav". A clip whose name is not in the set keeps its present file. The folder comes
// from the song, so the song's path must already be the new one.
void RepointClips(Song& song, const std::string& token, const std::unordered_set<std::string>& names) {
    std::lock_guard<std::recursive_mutex> lock(song.song_mutex);
    for (AudioClip* clip : song.audio_clip_pool) {
        if (clip == nullptr) continue;
        const std::string name = std::to_string(clip->id) + "_qv_" + token + ".wav";
        if (!names.count(name)) continue;
        const std::string path = (fs::path(song.audio_folder_path) / name).string();
        clip->set_file_path(path.c_str());
    }
}

// generation is the modification count read when the save began. If it was 7 and the counter now
// reads 9, two changes came after the reading and the song stays dirty.
void MarkSaved(Song& song, uint64_t generation) {
    song.saved_modification_count = generation;
    song.dirty = song.modification_counter.load(std::memory_order_acquire) != generation;
    song.view_dirty = false;
}

// Writes the document to the staging file (flushed) and moves it over the target.
bool WriteStagedProjectJson(const std::string& text, const std::string& target, const std::string& staging) {
    Probe("staging", staging);
    AtomicFileWriter writer{fs::path(target), fs::path(staging)};
    if (!writer.ok()) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=json_write_open_failed path=" << target << std::endl;
        return false;
    }
    // Fails without a log line of its own: SaveProject logs the failure, and its guard deletes the
    // staging file.
    if (!writer.Write(text.data(), text.size())) return false;
    Probe("commit", target);
    if (!writer.Commit()) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=json_commit_failed path=" << target
                  << " winError=" << errno << std::endl;
        return false;
    }
    return true;
}

// The pointers are borrowed and must outlive the call. With the defaults SaveProject finds
// everything out itself and writes on the calling thread with no early resume.
struct SaveProjectArgs {
    // Null means that files no longer needed are deleted at once; otherwise they are listed here
    // for the caller to delete once the engine is free.
    std::vector<std::string>* retiredFiles = nullptr;
    const json* previousDocument = nullptr;
    const std::vector<std::string>* retiredCandidates = nullptr;
    // When set, it lets the engine go before the disk is written, so it may be called only after
    // the session has been fully read.
    std::function<void()> resume;
    // Where the record for the writer thread is put; null keeps the writing on this thread even
    // after an early resume.
    std::shared_ptr<PendingProjectSave>* asyncResult = nullptr;
    bool recoveryCheckpoint = false;
    // The save token whose staging file the caller already made (empty: the save makes both).
    std::string token;
    // What the caller's preflight found out on the disk before the engine was held: whether the
    // target is the session's own project file (-1: not asked), and that the files folder exists.
    int sameTarget = -1;
    bool filesFolderReady = false;
};

void DisposeRetiredAsset(std::vector<std::string>* deferred, const std::string& path) {
    if (deferred != nullptr) {
        deferred->push_back(path);
        return;
    }
    std::error_code ec;
    if (!fs::remove(path, ec) && ec)
        QV_LOG(1) << "[DIAG] ProjectSaveRetiredAssetCleanupWarning path=" << path << " error=" << ec.message()
                  << std::endl;
}

// Creates the save's (empty) staging file; false when it exists already (no log line) or cannot be made.
bool MakeStagingMarker(const std::string& staging, const std::string& target) {
    // O_EXCL makes the call fail if the name is taken, even by a link, so another save's staging
    // file is not taken over. The file stays empty until the document is written to it.
    const int marker = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (marker < 0) {
        if (errno == EEXIST) return false;
        NoteSaveSystemError(errno);
        QV_LOG(1) << "[DIAG] ProjectSaveError code=json_write_open_failed path=" << target << std::endl;
        return false;
    }
    ::close(marker);
    return true;
}

// Reads the session into a ProjectSaveWork, then either hands it to the caller as a
// PendingProjectSave or writes it here: states, audio, document. Until guard.keep is set, each way
// out removes the new files and restores the song's old path.
bool SaveProject(Song& song, const std::string& target, SaveProjectArgs args) {
    // Read before the session is gathered, so a change made from here on counts as unsaved when
    // MarkSaved compares.
    const uint64_t generation = song.modification_counter.load(std::memory_order_acquire);
    QV_LOG(3) << "Inicio de save_project. Archivo: " << target << std::endl;
    ScopedProjectPathUpdate guard(song);
    const bool sameTarget =
        args.sameTarget >= 0 ? args.sameTarget == 1 : SameExistingFile(guard.path(), target);
    // Declared outside the condition because previous may refer to it until the function ends.
    json previousRead;
    if (args.previousDocument == nullptr) previousRead = ReadJsonFileOrNull(guard.path());
    const json& previous = args.previousDocument != nullptr ? *args.previousDocument : previousRead;
    ProjectSaveWork work;
    work.token = args.token.empty() ? MakeProjectSaveToken() : args.token;
    work.previousFilesFolder = guard.filesFolder();
    // Changes the song's folders, so the guard and previousFilesFolder must have taken the old
    // values first. filesFolder is then read back from the song as the new one.
    song.set_song_path(target);
    work.filesFolder = song.audio_folder_path;
    std::error_code ec;
    if (!args.filesFolderReady && !fs::create_directory(song.audio_folder_path, ec) && ec)
        QV_LOG(1) << "[DIAG] ProjectSaveError code=files_dir_create_failed path=" << song.audio_folder_path
                  << " winError=" << ec.value() << std::endl;
    // The staging file exists before any other file of this save: left behind by a kill, it tells a
    // later save which files were this one's (FindInterruptedSaveFiles).
    const std::string staging = target + ".tmp_" + work.token;
    if (args.token.empty() && !MakeStagingMarker(staging, target)) return false;
    // From here the guard owns the staging file, also when the caller made it, and removes it on
    // failure.
    guard.created.push_back(staging);
    work.writeAssetNow = [](const ProjectAudioAsset& asset) {
        // An asset refused before any file is touched leaves errno as it was; the reply would give a
        // stale system error as the reason.
        errno = 0;
        const bool ok = WriteAudioAsset(asset, asset.path);
        if (!ok) NoteSaveSystemError(errno);
        return ok;
    };
    work.earlyResume = static_cast<bool>(args.resume);
    work.recoveryCheckpoint = args.recoveryCheckpoint;
    work.previousDocument = &previous;
    const bool gathered = GatherProjectDocument(song, work);
    g_save_recordings_left_out.store(work.recordingsLeftOut);
    // Listed before the result is looked at, so a gathering that fails halfway has its files
    // deleted as well.
    guard.created.insert(guard.created.end(), work.createdFiles.begin(), work.createdFiles.end());
    if (!gathered) return false;

    // Without a list from the caller, names are resolved in the song's current files folder. It
    // must therefore run before guard.commit() puts the old folder back.
    const auto retiredCandidates = [&]() {
        if (args.retiredCandidates != nullptr) return *args.retiredCandidates;
        return CollectProjectAssetReferences(previous, song.audio_folder_path);
    };

    bool written = false;
    // Serialising throws on text that is not valid UTF-8. The catch turns that into a failed save,
    // so the guard cleans up and the caller gets false.
    try {
        // Neither branch below serialises the document before the early resume: the output stays muted
        // for every moment spent here, and the text is only needed for the disk.
        if (work.withinBudget && args.resume && args.asyncResult != nullptr) {
            // The record outlives this call and is used on another thread, so it takes its own
            // copies and keeps no reference to the song, the work or the arguments.
            auto record = std::make_shared<PendingProjectSave>();
            record->sessionInstance = song.projectSessionGeneration;
            record->generation = generation;
            record->previousPath = guard.path();
            record->target = target;
            record->stagingPath = staging;
            record->token = work.token;
            // Moved and not copied, since the output is still muted here. Nothing in this branch
            // reads work.document afterwards.
            record->document = std::move(work.document);
            record->sameTarget = sameTarget;
            record->stagedFiles = guard.created;
            if (sameTarget) record->retiredCandidates = retiredCandidates();
            record->assetNames = work.assetNames;
            record->stateNames = work.stateNames;
            record->stateNotCaptured = work.massiveXNotCaptured;
            // count gives 1 for a path in the set and 0 otherwise, so this adds up the VST 3
            // states among the staged files.
            for (const StagedStateFile& file : work.stateFiles)
                record->vst3StateFiles += work.heldPluginStatePaths.count(file.path);
            record->stateFiles = std::move(work.stateFiles);
            record->assets = std::move(work.assets);
            // The duty to delete the files passes to the record, whose destructor removes them
            // unless the save is committed. The guard's own list is emptied so that it does not
            // delete them under the writer thread.
            guard.keep = false;
            guard.silent = true;
            guard.created.clear();
            // The project file has not been replaced yet, so the song goes back to its old path
            // until PollManualProjectSaveAsync moves the document. This comes before the resume,
            // while the engine is still held.
            guard.commit();
            args.resume();
            *args.asyncResult = std::move(record);
            // True means handed over, not saved: clips are not repointed and the song is not
            // marked saved until the poll.
            return true;
        }
        // Early resume without a record: the audio plays again while this thread goes on writing.
        if (work.withinBudget && args.resume) args.resume();
        // States and audio go to the disk before the document, so the project file does not name a
        // file that is yet to be written.
        for (const StagedStateFile& file : work.stateFiles) {
            if (!WriteStagedStateFile(file)) {
                NoteSaveSystemError(errno);
                QV_LOG(1) << "[DIAG] ProjectSaveError code=native_state_write_failed path=" << file.path
                          << std::endl;
                return false;
            }
        }
        for (const ProjectAudioAsset& asset : work.assets) {
            errno = 0;
            if (!WriteAudioAsset(asset, asset.path)) {
                NoteSaveSystemError(errno);
                QV_LOG(1) << "[DIAG] ProjectSaveError code=audio_write_failed path=" << asset.path
                          << std::endl;
                return false;
            }
        }
        // Reached only when each write above succeeded. RepointClips and the retiring below rely
        // on these names standing for files that exist.
        for (const std::string& name : work.assetNames) work.writtenAssetNames.insert(name);
        std::string crlf = SerializeProjectDocument(work.document, true);
        written = WriteStagedProjectJson(crlf, target, staging);
        if (!written) NoteSaveSystemError(errno);
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=json_write_exception path=" << target
                  << " error=" << e.what() << std::endl;
        written = false;
    }
    if (!written) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=json_write_failed path=" << target << std::endl;
        return false;
    }
    // The project file now names the new files, so the guard must no longer delete them or restore
    // the old path.
    guard.keep = true;
    // A recovery checkpoint leaves the clips on the files they had and retires nothing.
    if (args.recoveryCheckpoint) {
        MarkSaved(song, generation);
        return true;
    }
    // Comes before the old files are disposed of, so the clips written by this save no longer
    // point to them.
    RepointClips(song, work.token, work.writtenAssetNames);
    for (const std::string& left : FindInterruptedSaveFiles(target, song.audio_folder_path, work.token, work.document))
        DisposeRetiredAsset(args.retiredFiles, left);
    // Saving under another name leaves the earlier project in place, and that project still needs
    // its files.
    if (sameTarget) {
        // A file named by the previous document goes unless this save uses the same name:
        // "12_qv_100_0.wav" is retired once "12_qv_345_6.wav" has been written, while a state file
        // kept from before is found in stateNames and stays.
        for (const std::string& candidate : retiredCandidates()) {
            const std::string name = FileNameOf(candidate);
            if (!work.stateNames.count(name) && !work.writtenAssetNames.count(name))
                DisposeRetiredAsset(args.retiredFiles, candidate);
        }
    }
    MarkSaved(song, generation);
    QV_LOG(3) << "Archivo JSON guardado correctamente en: " << target << std::endl;
    if (work.massiveXNotCaptured) WarnStateNotCaptured(target);
    return true;
}

// Takes the shared pointer by value, so the record lives at least until the thread ends.
void WriterThreadMain(std::shared_ptr<PendingProjectSave> record) {
    // On Linux this changes the calling thread alone: the writing yields to the other threads when
    // the processor is busy.
    setpriority(PRIO_PROCESS, 0, 5);
    bool ok = false;
    try {
        ok = RunPendingProjectSaveWrite(*record);
        // errno belongs to each thread, so it has to be noted here; the polling thread could not
        // read it.
        if (!ok) NoteSaveSystemError(errno);
    } catch (...) {
        // An exception that left the thread function would end the process.
        ok = false;
    }
    // success is stored before done. The poll reads done first, with acquire, and so sees the
    // final value of success.
    record->success.store(ok, std::memory_order_release);
    record->done.store(true, std::memory_order_release);
}

}  // namespace

// Gives "<nanoseconds>_<counter>", for example "987654_3". FindInterruptedSaveFiles and
// CollectProjectAssetReferences match this digits-underscore-digits form, so a change here must be
// made in their patterns too.
std::string MakeProjectSaveToken() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return std::to_string(ns) + "_" + std::to_string(g_save_counter.fetch_add(1));
}

std::string SerializeProjectDocument(const json& document, bool crlf) {
    // Strict handling throws on invalid UTF-8 and does not replace it silently; both callers in
    // this file run inside a try block.
    std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);
    if (!crlf) return text;
    std::string out;
    // Room for one extra character in sixteen, which is an estimate: a document with shorter lines
    // just makes the string grow.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // A line break inside a JSON string is dumped as an escape and not as a raw character, so
        // only the ends of lines get the carriage return.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool WriteAudioAsset(const ProjectAudioAsset& asset, const std::string& path) {
    // The size counts samples across the channels, so it must divide evenly: 6 samples in 2
    // channels are 3 frames, 5 are refused. The upper limit also keeps the cast to 32 bits exact.
    // A refusal here touches no file and sets no errno.
    if (asset.samples.empty() || asset.channels <= 0 || asset.sampleRate <= 0 ||
        asset.samples.size() > 2147483647u || asset.samples.size() % static_cast<size_t>(asset.channels) != 0)
        return false;
    Probe("asset", path);
    return WriteWavFile(path.c_str(), asset.sampleRate, asset.samples.data(),
                        static_cast<uint32_t>(asset.samples.size()), asset.channels, asset.wavFormat);
}

bool WriteStagedStateFile(const StagedStateFile& file) {
    Probe("state", file.path);
    return WriteFileAtomically(fs::path(file.path), file.bytes);
}

// Lists the files of a project that a later save may delete, so it is strict about what it takes:
// clip files need the save's own naming pattern, plug-in states a plain .fxb name.
std::vector<std::string> CollectProjectAssetReferences(const json& document,
                                                       const std::string& files_folder) {
    std::vector<std::string> out;
    // Covers the null document that stands for no previous project: there is then nothing to
    // retire.
    if (!document.is_object()) return out;
    // A name with a separator, such as "../x.fxb", could lead out of the files folder once joined
    // to it, so it is not listed.
    const auto bare = [](const std::string& name) {
        return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
               name != "." && name != "..";
    };
    const auto snapshots = [&](const json& slots) {
        if (!slots.is_array()) return;
        for (const json& e : slots) {
            // Entries of an unexpected shape are skipped, so one odd slot neither throws nor hides
            // the others.
            if (!e.is_object() || !e.contains("SnapshotPath") || !e["SnapshotPath"].is_string()) continue;
            const std::string name = e["SnapshotPath"].get<std::string>();
            if (bare(name) && fs::path(name).extension() == ".fxb")
                out.push_back((fs::path(files_folder) / name).string());
        }
    };
    if (document.contains("Master") && document["Master"].is_object() &&
        document["Master"].contains("VSTPlugins"))
        snapshots(document["Master"]["VSTPlugins"]);
    if (document.contains("AudioTracks") && document["AudioTracks"].is_array())
        for (const json& t : document["AudioTracks"])
            if (t.is_object() && t.contains("VSTPlugins")) snapshots(t["VSTPlugins"]);
    // Must match the whole name: "12_qv_345_6.wav" is listed, while an imported "loop.wav" is not
    // and so will not be retired.
    static const std::regex kAssetName("[0-9]+_qv_[0-9]+_[0-9]+\\.wav");
    if (document.contains("AudioClips") && document["AudioClips"].is_array()) {
        for (const json& c : document["AudioClips"]) {
            if (!c.is_object() || !c.contains("Filename") || !c["Filename"].is_string()) continue;
            const std::string name = c["Filename"].get<std::string>();
            if (bare(name) && std::regex_match(name, kAssetName))
                out.push_back((fs::path(files_folder) / name).string());
        }
    }
    return out;
}

// Runs when the last holder lets go. It deletes the staged files when the writer could not start,
// a write failed, the rename failed or the session changed before the poll.
PendingProjectSave::~PendingProjectSave() {
    if (committed) return;
    std::error_code ec;
    for (const std::string& file : stagedFiles) fs::remove(file, ec);
}

namespace {

// The system's error for a save to `target` with its files in `files_folder` that cannot succeed
// (the target is a folder, or either folder cannot take new files), 0 when the writes may go ahead.
int TargetWriteRefusal(const fs::path& target, const fs::path& files_folder) {
    std::error_code ec;
    // A folder cannot be replaced by renaming a file over it, so this is told before anything is
    // written.
    if (fs::is_directory(target, ec)) return EISDIR;
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // Asked of the folder's "." entry, so that a file in a folder's place is told as not a folder.
    for (const fs::path& folder : {parent, files_folder})
        if (::access((folder / ".").c_str(), W_OK | X_OK) != 0) return errno != 0 ? errno : EACCES;
    return 0;
}

}  // namespace

// Runs on the writer thread and touches just the record, never the song. The text is made first,
// so a document that cannot be serialised fails before a file is written. Failures are not logged
// here; the caller takes errno.
bool RunPendingProjectSaveWrite(PendingProjectSave& record) {
    const std::string text = SerializeProjectDocument(record.document, false);
    for (const StagedStateFile& file : record.stateFiles)
        if (!WriteStagedStateFile(file)) return false;
    for (const ProjectAudioAsset& asset : record.assets) {
        errno = 0;
        if (!WriteAudioAsset(asset, asset.path)) return false;
    }
    Probe("staging", record.stagingPath);
    AtomicFileWriter writer{fs::path(record.target), fs::path(record.stagingPath)};
    // The staging file is finished but not moved over the target. The rename waits for the poll,
    // which first checks that the session is still the same one.
    return writer.Write(text.data(), text.size()) && writer.Seal();
}

// Does what it can before the engine is held: reads the old project, prepares the folder, checks
// write access and makes the staging file. Then come the barrier, SaveProject, and either the
// writer thread or the clean-up.
bool SaveProjectConsistent(Song& song, const std::string& path, ProjectSaveOptions options) {
    // One save at a time: the record stays in the song until a poll has finished it, even when the
    // writer is already done.
    if (song.pending_async_save != nullptr) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=async_save_in_progress" << std::endl;
        return false;
    }
    CoreThread* core = GetRuntimeCoreThread();
    if (core != nullptr && core->pendingPluginLoadCount() > 0) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=pending_plugin_loads path=" << path << std::endl;
        return false;
    }
    g_save_system_error.store(0);
    g_save_recordings_left_out.store(0);
    ProjectSaveTiming timing;
    const int64_t preflightStart = NowUs();
    // A copy, compared again once the engine is held: the document and candidates read below
    // belong to this path.
    const std::string remembered = song.project_file_path;
    const json previous = ReadJsonFileOrNull(remembered);
    std::vector<std::string> candidates;
    bool haveCandidates = false;
    bool filesFolderReady = false;
    if (!path.empty()) {
        // The files folder is "audio" beside the project: "/a/b/song.json" gives "/a/b/audio".
        const fs::path folder = fs::path(path).parent_path() / "audio";
        std::error_code ec;
        fs::create_directories(folder, ec);
        // A path without a folder part is not reported as ready, and SaveProject then creates the
        // folder itself.
        filesFolderReady = !ec && fs::path(path).has_parent_path();
        if (ec)
            QV_LOG(1) << "[DIAG] ProjectSavePreflightWarning code=assets_dir_prepare_failed path="
                      << folder.string() << " error=" << ec.message() << std::endl;
        // Collected now so that walking the old document takes no time from the pause.
        // haveCandidates also records that the target is the session's own file.
        if (SameExistingFile(remembered, path)) {
            candidates = CollectProjectAssetReferences(previous, folder.string());
            haveCandidates = true;
        }
        // What the file system will refuse is asked before the barrier mutes the audio: a save that
        // cannot write its files must not have paused the performance for nothing.
        const int refused = TargetWriteRefusal(fs::path(path), folder);
        if (refused != 0) {
            NoteSaveSystemError(refused);
            QV_LOG(1) << "[DIAG] ProjectSaveError code=target_not_writable path=" << path
                      << " error=" << std::generic_category().message(refused) << std::endl;
            return false;
        }
    }
    // The staging file is made before the engine is held: it is the save's first file on the disk, and
    // no disk work belongs in the pause. Until the save takes it over, a refusal below removes it.
    std::string token;
    std::string staging;
    if (!path.empty()) {
        token = MakeProjectSaveToken();
        staging = path + ".tmp_" + token;
        if (!MakeStagingMarker(staging, path)) return false;
    }
    // Owns the staging file between its creation and the call of SaveProject. An empty path, from
    // a save without a target or after the hand-over, does nothing.
    struct StagingLeftOver {
        std::string path;
        ~StagingLeftOver() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } leftOver{staging};
    timing.preflightUs = NowUs() - preflightStart;
    const int64_t protectedStart = NowUs();
    ScopedProjectSaveBarrier barrier(song, timing);
    // If the song was saved or replaced in between, the previous document and candidates describe
    // another project, and files could be retired by the wrong list.
    if (song.project_file_path != remembered) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=session_path_changed_during_preflight" << std::endl;
        return false;
    }
    // Plug-in loads are asked about a second time because one may have been requested between the
    // first check and the barrier.
    if (!barrier.ok() || (core != nullptr && core->pendingPluginLoadCount() > 0)) {
        QV_LOG(1) << "[DIAG] ProjectSaveError code=core_not_quiescent_or_plugin_pending" << std::endl;
        return false;
    }
    SaveProjectArgs args;
    std::vector<std::string> retired;
    args.retiredFiles = &retired;
    args.previousDocument = &previous;
    if (haveCandidates) args.retiredCandidates = &candidates;
    std::shared_ptr<PendingProjectSave> record;
    args.recoveryCheckpoint = options.recoveryCheckpoint;
    args.token = token;
    // The guard in SaveProject takes over the staging file; left set, this owner would unlink it a
    // second time on return.
    leftOver.path.clear();
    // An empty path had no preflight and leaves the value at -1, so SaveProject compares the files
    // itself.
    if (!path.empty()) args.sameTarget = haveCandidates ? 1 : 0;
    args.filesFolderReady = filesFolderReady;
    // Early resume needs the mute and the parked core. A stopped stream, another thread or a
    // recovery checkpoint keeps the engine held until the writing is over.
    const bool early =
        !options.recoveryCheckpoint && IsUiThread() && barrier.coreQuiesced() && barrier.softMuted();
    if (early) {
        // The captures are references to locals. That works because SaveProject calls it before
        // returning and does not store it in the record.
        args.resume = [&barrier, &timing] {
            barrier.release();
            timing.resumedBeforeDiskWrite = true;
        };
        if (options.allowAsync) args.asyncResult = &record;
    }
    const int64_t saveStart = NowUs();
    bool saved = SaveProject(song, path, std::move(args));
    timing.serializeAndWriteUs = NowUs() - saveStart;
    // Does nothing after an early resume; otherwise this is where the engine goes on, before the
    // old files are deleted.
    barrier.release();
    bool async = false;
    if (saved && record != nullptr) {
        try {
            // The thread gets its own share of the record, and the song takes another below.
            std::thread writer(WriterThreadMain, record);
            QV_LOG(1) << "[DIAG] ProjectSaveAsyncQueued nativeStates="
                      << record->stateFiles.size() - record->vst3StateFiles
                      << " audioAssets=" << record->assets.size() << " vst3States=" << record->vst3StateFiles
                      << " streamRunning=" << AudioServer::instance()->isStreamActive() << std::endl;
            // Set once the thread has started, so a failed start leaves no save pending. An
            // asynchronous save begins on the user-interface thread, the one the poll accepts, so
            // the two cannot overlap.
            song.pending_async_save = record;
            song.save_writer_thread = std::move(writer);
            async = true;
        } catch (const std::exception& e) {
            QV_LOG(1) << "[DIAG] ProjectSaveError code=async_writer_start_failed message=" << e.what()
                      << std::endl;
            // The local pointer is then the last holder, and its record deletes the staged files
            // on return. The song already has its old path back.
            saved = false;
        }
    }
    const int64_t queuedAt = NowUs();
    // The list is filled by the synchronous path alone; an asynchronous save retires its files in
    // the poll.
    if (saved && !async) {
        for (const std::string& file : retired) {
            std::error_code ec;
            if (!fs::remove(file, ec) && ec)
                QV_LOG(1) << "[DIAG] ProjectSaveRetiredAssetCleanupWarning path=" << file
                          << " error=" << ec.message() << std::endl;
        }
    }
    // A manual save that leaves the session clean makes the crash-recovery copy redundant.
    if (saved && !async && !options.recoveryCheckpoint && !song.dirty)
        ClearProjectRecoveryStorageAfterManualSave_();
    const int64_t end = NowUs();
    QV_LOG(1) << "[DIAG] ProjectSaveTiming success=" << (saved && !async) << " asyncQueued=" << async
              << " preflightUs=" << timing.preflightUs
              << " protectedUs=" << (timing.releasedAtUs - protectedStart)
              << " resumedBeforeDiskWrite=" << timing.resumedBeforeDiskWrite
              << " postResumeWriteUs=" << (timing.resumedBeforeDiskWrite ? queuedAt - timing.releasedAtUs : 0)
              << " stopUs=" << timing.stopUs << " softMutedStream=" << timing.softMutedStream
              << " coreParkUs=" << timing.coreParkUs << " serializeAndWriteUs=" << timing.serializeAndWriteUs
              << " streamStoppedUs=" << timing.streamStoppedUs << " restartUs=" << timing.restartUs
              << " restartConfirmed=" << timing.restartConfirmed
              << " cleanupUs=" << (end - timing.releasedAtUs) << std::endl;
    // True also when the save is merely queued. HasPendingProjectSave tells the two apart, and the
    // poll gives the real outcome.
    return saved;
}

// False when there is no event ring or the push is not accepted; the message is then dropped and
// not tried again.
bool PostUiNotificationEvent(const UiNotification& notification) {
    if (GetUiEventRing() == nullptr) return false;
    UiEvent event;
    EmplaceInfoMessageEvent(event, notification.trackId, notification.code, notification.text);
    return TryPushUiEvent(event);
}

bool HasPendingProjectSave(const Song& song) { return song.pending_async_save != nullptr; }

// Finishes an asynchronous save on the user-interface thread and is meant to be called repeatedly:
// {false, false} while the writer works, {true, true} when nothing is pending, otherwise the
// outcome, given once.
ProjectSaveAsyncPollResult PollManualProjectSaveAsync(Song& song) {
    ProjectSaveAsyncPollResult result;
    if (!IsUiThread()) {
        result.finished = true;
        return result;
    }
    std::shared_ptr<PendingProjectSave> record = PendingOf(song);
    if (record == nullptr) return {true, true};
    // Acquire pairs with the writer's release, so what the writer did is visible from here on.
    if (!record->done.load(std::memory_order_acquire)) return {false, false};
    // The wait is short, as setting done is the thread's last step. It must be joined before the
    // next save assigns a new thread: assigning over a joinable one ends the process.
    if (song.save_writer_thread.joinable()) song.save_writer_thread.join();
    const std::shared_ptr<Song> rendered = AudioServer::instance()->getSong();
    // The song must still be the one being played, in the same session and under the same path.
    // Otherwise the rename is skipped and the record deletes what was written.
    const bool current = rendered.get() == &song &&
                         song.projectSessionGeneration == record->sessionInstance &&
                         song.project_file_path == record->previousPath;
    const bool wrote = record->success.load(std::memory_order_acquire);
    bool success = false;
    if (current && wrote) {
        Probe("commit", record->target);
        // The moment the save takes effect: until this rename the project file is the previous
        // one, untouched.
        const bool moved = RenameDurably(record->stagingPath, record->target);
        if (!moved) NoteSaveSystemError(errno);
        if (moved) {
            success = true;
            // Has to be set once the rename succeeds, or the record's destructor would delete the
            // files the new project names.
            record->committed = true;
            // Comes before RepointClips and the clean-up, which both take the files folder from
            // the song.
            song.set_song_path(record->target);
            // The user could edit while the writer ran. The written audio may then differ from
            // what a clip now holds, so after a change the clips keep their present files, and the
            // old files they may need are not deleted.
            const bool unchanged =
                song.modification_counter.load(std::memory_order_acquire) == record->generation;
            if (unchanged) RepointClips(song, record->token, record->assetNames);
            MarkSaved(song, record->generation);
            if (record->stateNotCaptured) WarnStateNotCaptured(record->target);
            std::error_code left_ec;
            for (const std::string& left : FindInterruptedSaveFiles(record->target, song.audio_folder_path,
                                                                    record->token, record->document))
                fs::remove(left, left_ec);
            if (unchanged && record->sameTarget) {
                std::error_code ec;
                for (const std::string& candidate : record->retiredCandidates) {
                    const std::string name = FileNameOf(candidate);
                    if (!record->assetNames.count(name) && !record->stateNames.count(name))
                        fs::remove(candidate, ec);
                }
            }
        }
    }
    if (wrote) {
        // With 5 state files of which 2 are VST 3, 3 are counted as native.
        const std::size_t native = record->stateFiles.size() - record->vst3StateFiles;
        if (native > 0)
            QV_LOG(1) << "[DIAG] ProjectSaveNativeStateFiles count=" << native
                      << " writtenAfterAudioResume=1 worker=1" << std::endl;
        if (record->vst3StateFiles > 0)
            QV_LOG(1) << "[DIAG] ProjectSaveVst3StateFiles count=" << record->vst3StateFiles
                      << " writtenAfterAudioResume=1 worker=1" << std::endl;
    }
    QV_LOG(1) << "[DIAG] ProjectSaveAsyncComplete success=" << success << " sessionCurrent=" << current
              << " path=" << record->target << std::endl;
    // Allows the next save. The local pointer keeps the record until the function returns, and an
    // uncommitted one then deletes its files.
    song.pending_async_save.reset();
    // MarkSaved has just set dirty, so edits made during the writing keep the crash-recovery copy.
    if (success && !song.dirty) ClearProjectRecoveryStorageAfterManualSave_();
    return {success, true};
}

// An errno value that stays until the next save resets it, so it can be read after the save has
// returned or been polled.
int LastProjectSaveSystemError() { return g_save_system_error.load(); }

int LastProjectSaveRecordingsLeftOut() { return g_save_recordings_left_out.load(); }

// An empty function turns the probe off. A call already under way finishes with the copy it took.
void SetProjectSaveProbe(std::function<void(const char* phase, const std::string& path)> probe) {
    std::lock_guard<std::mutex> lock(g_probe_mutex);
    g_probe = std::move(probe);
}
