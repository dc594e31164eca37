// Start-up and shut-down steps that reach into other subsystems. User-interface thread.
#include "app/startup_steps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "app/main_shell_window.h"
#include "app/my_app.h"
#include "app/startup_recovery.h"
#include "audio/audio_server.h"
#include "audio/block_renderer.h"
#include "audio/device_directory.h"
#include "audio/metronome_click.h"
#include "audio/midi_ports.h"
#include "audio/session_engine_impl.h"
#include "core/core_thread.h"
#include "core/engine_start.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_runtime.h"
#include "midimap/midi_map_engine.h"
#include "persistence/project_loader.h"
#include "persistence/project_recovery.h"
#include "persistence/settings/audio_midi_settings_file.h"
#include "persistence/settings/song_settings_file.h"
#include "platform/editor_windows.h"
#include "platform/ui_dispatcher.h"
#include "plugin_library/plugin_library_service.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_folders.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/vst3_host_objects.h"
#include "requests/clips/session_view_requests.h"
#include "requests/session/session_requests.h"
#include "song/session_services.h"
#include "song/song.h"
#include "tracks/layer_capture.h"
#include "video/video_capture_recorder.h"
#include "web_bridge/main_shell_page.h"
#include "web_bridge/page_dialogs.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace {

// One line per skipped step, so that a run shows which parts of the program are not there yet.
void LogStepSkipped(const char* step) { QV_LOG(2) << "[DIAG] StartupStepSkipped step=" << step << std::endl; }

}  // namespace

// ---- Start-up, stage one

AudioServer* ProcessAudioServer() { return AudioServer::instance(); }

PluginLibraryService* ProcessPluginLibrary() { return PluginLibraryService::instance(); }

std::shared_ptr<Song> CreateSessionSong(AudioServer* server) {
    // The Song's constructor reads the click preferences and creates its master bus and MIDI server
    // through the process's engine.
    auto song = std::make_shared<Song>(ProcessSessionEngine());
    if (server) server->setSong(song);
    return song;
}

void SetSongAudioConfig(Song* song, AudioServer* server) {
    if (song) song->audio_config = server;
}

void LoadSessionPreferences(Song* song, PluginLibraryService* library, const std::string& file_name) {
    PreferencesLoadResult loaded = LoadSettingsPreferences(file_name);
    if (loaded.loaded && library) {
        library->setScanFolders(PluginScanFolders(loaded.settings.pluginDirectories));
    }
    std::string message;
    const bool prepared = PrepareActiveMetronomeClick(loaded.settings, message);
    if (!prepared || !message.empty()) {
        QV_LOG(1) << "[DIAG] MetronomePreferencesSync status=" << (prepared ? "warning" : "error")
                  << " message=" << message << std::endl;
    }
    if (song != nullptr) {
        song->update_song_settings(loaded.settings);
    } else {
        QV_LOG(3) << "Update song_settings struct:" << std::endl;
        PublishPreferencesSnapshot(loaded.settings);
    }
}

std::string TakeMetronomeClickErrorText() { return TakeMetronomeClickError(); }

void StartPluginScan(PluginLibraryService* library, const std::vector<std::string>& folders) {
    if (!library) {
        LogStepSkipped("plugin_scan");
        return;
    }
    library->setScanFolders(PluginScanFolders(folders));
    library->scan(true);
}

PluginScanProgress ReadPluginScanProgress(PluginLibraryService* library) {
    // Without a library the scan is over at once.
    if (!library) return {};
    PluginScanProgress p;
    p.scanning = library->isScanActive();
    p.scanned = library->progressCurrent();
    p.total = library->progressTotal();
    p.status = library->getScanStatus();
    p.detail = library->getScanDetail();
    return p;
}

// ---- Start-up, stage two

namespace {

// A session reset stops the core thread around the rebuild and restarts it afterwards; without this
// the rebuild would empty the Song under a running engine.
class CoreThreadResetEngine final : public INewProjectEngine {
public:
    void bind(CoreThread* core) { core_ = core; }
    CoreThread* bound() const { return core_; }
    bool isRunning() const override { return core_ != nullptr && core_->isRunning(); }
    void stop() override {
        if (core_ != nullptr) core_->stop();
    }
    void resumePreservingDeferredState() override {
        if (core_ != nullptr) core_->resumePreservingDeferredState();
    }
    // Runs while the core thread is stopped, so the flag needs no synchronisation beyond the restart.
    // The output gate is left open: the resume primes the ring once the restore is done.
    void armDeferredAudioGate(bool) override {
        if (core_ != nullptr) core_->armDeferredProjectRestoreAudioResume_();
    }

private:
    CoreThread* core_ = nullptr;
};

CoreThreadResetEngine& ResetEngine() {
    static CoreThreadResetEngine engine;
    return engine;
}

}  // namespace

void InstallProjectLoader() {
    NewProjectServices services = GetNewProjectServices();
    services.loader = ProcessProjectLoader();
    SetNewProjectServices(services);
}

CoreThread* CreateCoreThread(Song* song, AudioServer* server) {
    CoreThread* core = nullptr;
    RunGuardedEngineStep("create_core_thread", [&] {
        core = new CoreThread(song, server, song ? song->midi_server : nullptr, server);
        // MIDI mapping, learning, the pedal subscription and gestures read their input inside blocks.
        InstallSongMidiInputHooks();
        InstallMidiMappingEngine();
        // "getSession" is held back while the core thread still restores project plug-ins.
        SetPendingPluginRestoreProbe(&CorePendingPluginRestoreCount);
        ResetEngine().bind(core);
        NewProjectServices services = GetNewProjectServices();
        services.engine = &ResetEngine();
        services.loader = ProcessProjectLoader();
        SetNewProjectServices(services);
        return true;
    });
    return core;
}

namespace {

// PortAudio's start lists every host's devices (with a JACK server running it connects to it and
// reads its ports: some tens of milliseconds). It runs beside the first start-up steps; the server's
// lock keeps every other caller of PortAudio waiting until it is done. PortMidi's start (the ALSA
// sequencer and its configuration) goes first on the same thread; the device libraries themselves
// are opened there too, at their first call. A process that ends without its shut-down still waits
// for it: the server it uses lives for the whole process.
struct PortAudioStart {
    std::thread thread;
    ~PortAudioStart() {
        if (thread.joinable()) thread.join();
    }
} g_port_audio_start;

}  // namespace

void BeginPortAudioInitialization(AudioServer* server) {
    if (server == nullptr || g_port_audio_start.thread.joinable()) return;
    try {
        g_port_audio_start.thread = std::thread([server] {
            EnsurePortMidiInitialized();
            server->ensurePortAudioInitialized();
        });
    } catch (const std::system_error& e) {
        QV_LOG(1) << "[CFG] PortAudio starts on the user-interface thread: " << e.what() << std::endl;
    }
}

void JoinPortAudioInitialization() {
    if (g_port_audio_start.thread.joinable()) g_port_audio_start.thread.join();
}

void EnsurePortAudioInitializedForStartup() {
    JoinPortAudioInitialization();
    if (!AudioServer::instance()->ensurePortAudioInitialized()) {
        QV_LOG(1) << "[CFG] PortAudio could not be initialised; the engine runs on the silent output"
                  << std::endl;
    }
}

bool LoadStartupAudioMidiSettings(Song* song, AudioMidiSettings& settings) {
    // The device directory completes the record from PortAudio and the MIDI ports.
    PortAudioDeviceDirectory devices(AudioServer::instance(), song ? song->midi_server : nullptr);
    const std::string legacy = ResolveAppDataPath(kLegacyAudioMidiFileName).string();
    return LoadSettingsAudioMidi(legacy, settings, &devices);
}

void PublishStartupAudioStatus() {
    // Will push the audio-status event built from an empty status record
    // (PublishAudioStatusEventFromSettings); the event pump answers it with the audio configuration.
    LogStepSkipped("publish_audio_status");
}

bool ApplyStartupAudioMidiSettings(CoreThread* core, const AudioMidiSettings& settings) {
    if (!core || !core->audioServer()) return false;
    std::string failed;
    Song* song = core->song();
    const bool started =
        StartEngineWithSettings(*core->audioServer(), song ? song->midi_server : nullptr, settings, &failed);
    if (!failed.empty()) {
        QV_LOG(1) << "[DIAG] StartupStepFailed step=" << failed << std::endl;
    }
    // The setup commands stage on top of what runs now and roll back to it.
    AudioSetupState& setup = core->audioSetup_();
    setup.audioMidiSettings = settings;
    setup.audioMidiSettings.sampleRate = core->audioServer()->getSampleRate();
    setup.audioMidiSettings.framesPerBuffer = core->audioServer()->getFramesPerBuffer();
    setup.requestedHostApiName = settings.hostApiName;
    setup.lastSelectedInput = core->audioServer()->getSelectedInputName();
    setup.lastSelectedOutput = core->audioServer()->getSelectedOutputName();
    setup.streamStarted = started;
    return started;
}

void PropagateTrackContext(Song* song) {
    if (song != nullptr) song->propagate_track_context();
}

void LogAudioConfigReady(AudioServer* server) {
    if (!server) return;
    QV_LOG(2) << "[DIAG] AudioConfigReady host='' in='' out='' SR=" << server->getSampleRate()
              << " FPB=" << server->getFramesPerBuffer() << " INch=" << server->getNumInputChannels()
              << " OUTch=" << server->getNumOutputChannels() << std::endl;
}

int StartupFramesPerBuffer(AudioServer* server) { return server ? server->getFramesPerBuffer() : 0; }

uint64_t SongModificationGeneration(Song* song) { return song ? song->modification_counter.load() : 0; }

StartupProjectChoice ChooseStartupProject(const SongSettings& s) {
    StartupProjectChoice c;
    switch (s.initSongMode) {
        case 0:
            c.status = "Creating empty startup project...";
            c.tracks = 0;
            c.scenes = std::max(s.totalScenes, 1);
            break;
        case 1:
            if (s.default_song_path.empty()) {
                c.status = "Creating default startup project...";
            } else {
                c.status = "Loading startup project...";
                c.path = s.default_song_path;
                const std::string name = std::filesystem::path(s.default_song_path).filename().string();
                c.detail = name.empty() ? s.default_song_path : name;
            }
            break;
        case 2:
            c.status = "Creating custom startup project...";
            c.tracks = s.totalTracks;
            c.scenes = s.totalScenes;
            break;
        default:
            c.status = "Creating startup project...";
            break;
    }
    return c;
}

void CreateStartupProject(Song* song, const StartupProjectChoice& choice) {
    if (!song) {
        LogStepSkipped("startup_project");
        return;
    }
    InstallProjectLoader();
    // The recording stock (about 13 MB of zeroed pages) fills on its own thread once the session is
    // open to the page, instead of on this thread when the first track meets the audio configuration.
    LayerCaptureMemory::instance().start_with_fill_held();
    // A rejected or failed startup load leaves the session as new_project left it; start-up goes on.
    try {
        const bool created = choice.path.empty() ? song->new_project(choice.tracks, choice.scenes, "")
                                                 : song->new_project_from_template(choice.path);
        if (!created) {
            QV_LOG(1) << "[DIAG] StartupStepFailed step=startup_project path=" << choice.path << std::endl;
        }
    } catch (const std::exception& e) {
        QV_LOG(1) << "[DIAG] StartupStepFailed step=startup_project error=" << e.what() << std::endl;
    }
}

void ResumeCoreThread(CoreThread* core) {
    if (!core) return;
    RunGuardedEngineStep("resume_core_thread", [&] {
        core->resumePreservingDeferredState();
        return true;
    });
}

namespace {

std::unique_ptr<EditorWindowSystem> g_editor_windows;
uint64_t g_main_window_token = 0;
constexpr int kEditorEventPollMs = 15;

// The window system's events (a user closing or resizing an editor window) are taken between other
// work on the user-interface thread.
void PollEditorWindowEvents() {
    if (!g_editor_windows) return;
    g_editor_windows->processEvents();
    ScheduleUiCall(kEditorEventPollMs, &PollEditorWindowEvents);
}

bool EditorPluginLoadsPending() {
    CoreThread* core = GetRuntimeCoreThread();
    return core != nullptr && core->pendingPluginLoadCount() > 0;
}

void EditorMarkSongModified() {
    if (Song* song = GetRuntimeSong()) song->mark_modified();
}

}  // namespace

void InstallPluginEditorWindows() {
    vst3host::Vst3EditSessionHooks hooks;
    hooks.pluginLoadsPending = &EditorPluginLoadsPending;
    hooks.markSongModified = &EditorMarkSongModified;
    vst3host::SetVst3EditSessionHooks(hooks);
    SetMainShellWindowOriginProvider(&GetMainShellWindowScreenOrigin);
    if (g_editor_windows) return;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == 0) {
        QV_LOG(1) << "[PLUGIN][GUI] no display: plug-in editors cannot open in this run" << std::endl;
        return;
    }
    std::string error;
    g_editor_windows = CreateX11EditorWindowSystem(&error);
    if (!g_editor_windows) {
        QV_LOG(1) << "[PLUGIN][GUI] plug-in editor windows unavailable: " << error << std::endl;
        return;
    }
    SetPluginEditorWindowSystem(g_editor_windows.get());
    ScheduleUiCall(kEditorEventPollMs, &PollEditorWindowEvents);
}

void RemovePluginEditorWindows() {
    SetPluginEditorMainWindow(0);
    SetPluginEditorWindowSystem(nullptr);
    g_editor_windows.reset();
}

bool OpenMainShellWindowStep(UiDispatcher& dispatcher, const std::string& title) {
    EnsureMainShellFrameForStartup(title);
    // Editor windows made from now on belong to this main window.
    SetPluginEditorMainWindow(++g_main_window_token);
    InstallPluginEditorWindows();
    UiRuntimeSplashProgressTick();
    UiRuntimeSetSplashStatus("");
    UiRuntimeSplashProgressTick();
    UiRuntimeSplashProgressTick();
    // The page's browser window is the main window: it appears once the page host serves it.
    std::string error;
    const std::optional<MainShellPlacement> placement = GetMainShellStartPlacement();
    const std::vector<std::string> window_arguments =
        placement ? BrowserWindowArguments(*placement) : std::vector<std::string>{};
    if (!StartMainShellPageHost(dispatcher.io_context(), &error, window_arguments)) {
        QV_LOG(1) << "[WV2] page host did not start error=" << error << std::endl;
        std::fprintf(stderr, "Quillvar: the page could not be served: %s\n", error.c_str());
        return false;
    }
    InstallSessionPageBridge();
    InstallPageDialogs(GetWebRequestTable());
    InstallMainShellWindowRequests();
    // The window recorder takes every rendered master block from here on.
    SetBlockMasterAudioHook([](const float* left, const float* right, uint32_t frames, uint32_t rate) {
        GetVideoCaptureRecorder().pushMasterAudio(left, right, frames, rate);
    });
    SetBlockMasterAudioWanted(
        [] { return GetVideoCaptureRecorder().acceptAudio.load(std::memory_order_acquire); });
    return true;
}

void StartPageHostEarlyStep(UiDispatcher& dispatcher) {
    // The main window's state comes later; its placement is already in the preferences.
    const std::vector<std::string> window_arguments =
        BrowserWindowArguments(PlacementFromPreferences(GetPreferencesSnapshot()));
    std::string error;
    if (!StartMainShellPageHost(dispatcher.io_context(), &error, window_arguments)) {
        QV_LOG(1) << "[WV2] page host did not start early error=" << error << std::endl;
    }
}

void OpenSessionToPageStep() {
    UiRuntimeSetSplashOwned(1);
    UiRuntimeCloseSplash();
    MarkMainShellSessionReady();
    LayerCaptureMemory::instance().release_held_fill();
}

void RecoveryTickStep() {
    AppStatePin pin;
    if (!pin) return;
    RunProjectRecoveryTick(*pin);
}

// ---- Shut-down

void ClearRecoveryStorageStep(const char* reason) {
    CancelStartupRecoveryOffer();
    ClearProjectRecoveryStorage(reason);
}

void NotifyPageOfClosing() {
    if (const std::shared_ptr<WebView> view = GetMainShellWebView()) {
        view->PostWebMessageAsJson(nlohmann::json{{"type", "appLifecycle"}, {"phase", "closing"}}.dump());
    }
    // Closing before the session existed: what the page asked meanwhile is refused now, while the
    // shut-down's pumping can still deliver the refusals.
    CloseMainShellSessionGate();
}

void PauseAudioEngine(AudioServer* server) {
    if (server) server->pause_engine(false);
}

void ClosePluginEditorsStep() { CloseAllPluginEditorWindowsForShutdown(); }

void JoinPluginScanThread(PluginLibraryService* library) {
    if (library) library->joinScanThread();
}

void StopAndDeleteCoreThread(CoreThread*& core) {
    if (!core) return;
    if (ResetEngine().bound() == core) {
        NewProjectServices services = GetNewProjectServices();
        if (services.engine == &ResetEngine()) services.engine = nullptr;
        SetNewProjectServices(services);
        ResetEngine().bind(nullptr);
    }
    core->requestStop();
    RunGuardedEngineStep("join_core_thread", [&] {
        core->joinAndClearDeferred();
        return true;
    });
    delete core;
    core = nullptr;
}

void StopAudioStream(AudioServer* server) {
    if (server) server->stopStreamAndMarkNotReady();
}

void ReleaseSessionSong(std::shared_ptr<Song>& song, AudioServer* server) {
    if (server) server->setSong(nullptr);
    // The last reference destroys the Song, which joins its save writer first.
    song.reset();
}

void DestroyMainShellWindow() {
    RemovePluginEditorWindows();
    RemoveSessionPageBridge();
    RemovePageDialogs();
    StopMainShellPageHost();
    DestroyMainShellWindowState();
}

bool SessionHasUnsavedChanges(Song* song) { return song && song->has_unsaved_changes(); }
