// The steps of start-up and shut-down that belong to other subsystems (the Song, the audio server,
// the plug-in library, the core thread, recovery, the page), each behind one small function so that
// the order of the shell's sequence reads in one place. A step whose subsystem is not part of the
// program yet logs that it was skipped and says in a comment what it will do. User-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/audio_midi_settings.h"
#include "foundation/song_settings.h"

class AudioServer;
class CoreThread;
class PluginLibraryService;
class Song;
class UiDispatcher;

// ---- Start-up, stage one

AudioServer* ProcessAudioServer();
PluginLibraryService* ProcessPluginLibrary();

// Creates the one Song (object and reference count in one allocation) and hands it to the server.
std::shared_ptr<Song> CreateSessionSong(AudioServer* server);
// Points the Song's audio configuration at the server.
void SetSongAudioConfig(Song* song, AudioServer* server);

// Loads the preferences file, prepares the click from it, publishes the record and lets the Song
// apply it; sets the plug-in scan folders when the file was read.
void LoadSessionPreferences(Song* song, PluginLibraryService* library, const std::string& file_name);
// The text left by the click preparation, once; empty when there was none.
std::string TakeMetronomeClickErrorText();

void StartPluginScan(PluginLibraryService* library, const std::vector<std::string>& folders);

struct PluginScanProgress {
    bool scanning = false;
    int scanned = 0;
    int total = 0;
    std::string status;
    std::string detail;
};
PluginScanProgress ReadPluginScanProgress(PluginLibraryService* library);

// ---- Start-up, stage two

// Makes project files loadable by the session reset (start-up project, page and window commands).
void InstallProjectLoader();
CoreThread* CreateCoreThread(Song* song, AudioServer* server);
// Starts PortAudio on a thread of its own; EnsurePortAudioInitializedForStartup and the shut-down
// (JoinPortAudioInitialization) wait for it.
void BeginPortAudioInitialization(AudioServer* server);
void JoinPortAudioInitialization();
void EnsurePortAudioInitializedForStartup();
// Fills `settings` from the preferences' "audioMidi" block; true when the file supplied it.
bool LoadStartupAudioMidiSettings(Song* song, AudioMidiSettings& settings);
void PublishStartupAudioStatus();
bool ApplyStartupAudioMidiSettings(CoreThread* core, const AudioMidiSettings& settings);
void PropagateTrackContext(Song* song);
void LogAudioConfigReady(AudioServer* server);
int StartupFramesPerBuffer(AudioServer* server);
uint64_t SongModificationGeneration(Song* song);

// What the start-up project is, from "initSongMode".
struct StartupProjectChoice {
    std::string status;
    std::string detail;
    int32_t tracks = -1;  // negative: the preferences' own count
    int32_t scenes = -1;
    std::string path;
};
StartupProjectChoice ChooseStartupProject(const SongSettings& settings);
void CreateStartupProject(Song* song, const StartupProjectChoice& choice);

void ResumeCoreThread(CoreThread* core);
// Opens the main window: the page host on the user-interface thread's io_context, whose browser
// window is the main window.
bool OpenMainShellWindowStep(UiDispatcher& dispatcher, const std::string& title);
// Serves the page while the program starts (it shows the start-up progress); a failure is logged
// and the main-window step tries again.
void StartPageHostEarlyStep(UiDispatcher& dispatcher);
// The session exists: the start-up progress closes and the page's held requests are answered.
void OpenSessionToPageStep();
// The first recovery tick.
void RecoveryTickStep();

// ---- Shut-down

// Removes the recovery checkpoint after a close the user decided.
void ClearRecoveryStorageStep(const char* reason);
// Tells the page the program closes, and refuses what it asked before the session existed.
void NotifyPageOfClosing();
void PauseAudioEngine(AudioServer* server);
void ClosePluginEditorsStep();
// The plug-in editor windows: the X11 window system when a display opens (none otherwise), the hooks
// edits made in an editor use, and the main window's screen position for placing them.
void InstallPluginEditorWindows();
void RemovePluginEditorWindows();
void JoinPluginScanThread(PluginLibraryService* library);
void StopAndDeleteCoreThread(CoreThread*& core);
void StopAudioStream(AudioServer* server);
void ReleaseSessionSong(std::shared_ptr<Song>& song, AudioServer* server);
void DestroyMainShellWindow();
// Whether the session has changes that were never saved (false without a Song).
bool SessionHasUnsavedChanges(Song* song);
