// The application object: the state it owns, the two start-up stages, the dispatcher's posted and
// timed callbacks, the runtime hooks and the process's run. User-interface thread, except the
// functions marked for any thread.
#include "app/my_app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "app/app_text.h"
#include "app/crash_report.h"
#include "app/early_preferences.h"
#include "app/splash.h"
#include "app/startup_recovery.h"
#include "app/startup_steps.h"
#include "foundation/logging.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "native_fx/native_effects.h"
#include "persistence/settings/song_settings_file.h"
#include "platform/folders.h"
#include "plugins/native_plugin_hook.h"

namespace {

std::atomic<MyAppState*> g_current_app{nullptr};
std::atomic<int32_t> g_external_call_refs{0};

void LogCaught(const char* context, const std::exception* e) {
    if (e) {
        LogUiException(context, *e);
    } else {
        LogUnknownUiException(context);
    }
}

// Runs one callback of the dispatcher; an exception is logged with the callback's context and the
// thread goes on.
template <typename Fn>
void RunGuarded(const char* context, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        LogUiException(context, e);
    } catch (...) {
        LogUnknownUiException(context);
    }
}

bool OnUiThread(const MyAppState& s) { return std::this_thread::get_id() == s.uiThreadId; }

// ---- Hook implementations. Each pins the state; slots 0 to 5 act only while the runtime is
// published.

void HookSplashProgressTick() {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished()) return;
    SplashState& s = pin->splash;
    s.progressText += ".";
    ++s.tickCount;
    UpdateSplashStatus(s, s.progressText, std::string(), 0, 0, true);
}

void HookSetSplashStatus(const char* text) {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished()) return;
    pin->splash.noticeText = text ? text : "";
    PaintSplashWindow(pin->splash);
}

void HookSetSplashOwned(int owned) {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished()) return;
    pin->splash.closeAllowed = (owned & 0xFF) != 0;
}

void HookCloseSplash() {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished()) return;
    if (pin->splash.window && pin->splash.closeAllowed) CloseSplashWindow(pin->splash);
}

void HookPumpMessages() {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished() || !pin->dispatcherWindow) return;
    pin->dispatcherWindow->PumpPending(LogCaught);
}

void HookRequestQuit() {
    AppStatePin pin;
    if (!pin || !IsUiRuntimePublished() || !pin->dispatcherWindow) return;
    // On the user-interface thread this ends the loop directly; elsewhere it is posted.
    pin->dispatcherWindow->PostQuit(kExitClean);
}

bool HookIsUiThread() {
    AppStatePin pin;
    return pin && OnUiThread(*pin);
}

// Relays a timed call from another thread: it runs on the user-interface thread and schedules from
// there, so every timer belongs to that thread.
template <typename Schedule>
UiCallback MakeScheduleRelay(int32_t delay_ms, UiCallback callback, Schedule schedule) {
    return [delay_ms, callback = std::move(callback), schedule]() mutable {
        schedule(delay_ms, std::move(callback));
    };
}

// Steps 3 and 4 of the timed calls on the user-interface thread: a one-shot timer entry.
void ArmTimedCallback(MyAppState& s, int32_t delay_ms, UiCallback callback) {
    uint64_t id = s.nextTimerId.fetch_add(1);
    if (id == 0) id = s.nextTimerId.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(s.timerMutex);
        if (s.shuttingDown.load()) return;
        s.timerCallbacks.emplace(id, std::move(callback));
    }
    if (!s.dispatcherWindow->SetTimer(id, delay_ms < 2 ? 1 : delay_ms)) {
        std::lock_guard<std::mutex> lock(s.timerMutex);
        s.timerCallbacks.erase(id);
    }
}

// Appends to the posted queue and wakes the dispatcher; false when shut-down has begun.
bool AppendPosted(MyAppState& s, UiCallback callback) {
    {
        std::lock_guard<std::mutex> lock(s.postedMutex);
        if (s.shuttingDown.load()) return false;
        s.postedCallbacks.push_back(std::move(callback));
    }
    s.dispatcherWindow->PostWake();
    return true;
}

UiCallback OnlyWhilePublished(UiCallback callback) {
    return [callback = std::move(callback)]() mutable {
        if (IsUiRuntimePublished()) callback();
    };
}

void StartupSplashTick(MyApp& app);

// Between the start-up timer's ticks, for the first moments of the scan: a finished scan ends the
// splash at once through the same tick; an unfinished one is only looked at again.
void PollStartupScanEnd(MyApp& app, int32_t polled_ms) {
    MyAppState* state = app.state();
    if (state == nullptr || state->shuttingDown.load() || state->splash.deferredStartupDone) return;
    if (!ReadPluginScanProgress(state->pluginLibrary).scanning) {
        StartupSplashTick(app);
        return;
    }
    if (polled_ms >= kStartupScanPollForMs) return;  // the timer's ticks take over
    MyApp::ScheduleUiCallback(kStartupScanPollMs,
                              [&app, polled_ms] { PollStartupScanEnd(app, polled_ms + kStartupScanPollMs); });
}

void StartupSplashTick(MyApp& app) {
    MyAppState& state = *app.state();
    SplashState& s = state.splash;
    ++s.tickCount;
    PluginScanProgress scan = ReadPluginScanProgress(state.pluginLibrary);
    if (scan.status.empty()) scan.status = "Scanning plugins...";
    if (s.scanStarted && !scan.scanning) s.scanFinished = true;
    UpdateSplashStatus(s, scan.status, SplashDetailForDisplay(scan.detail), scan.scanned, scan.total,
                       scan.total < 1);
    if (s.scanFinished && !s.deferredStartupDone) {
        app.dispatcher().KillTimer(kStartupTimerId);
        app.FinishStartupDeferred();
    }
}

// A "show" of the deferred start-up: a stage text, no detail, the moving block.
void ShowStage(SplashState& s, const std::string& text, const std::string& detail = std::string()) {
    ++s.tickCount;
    UpdateSplashStatus(s, text, detail, 0, 0, true);
}

}  // namespace

// ---- State and pin

MyAppState::MyAppState() = default;

MyAppState::~MyAppState() {
    {
        std::lock_guard<std::mutex> lock(timerMutex);
        timerCallbacks.clear();
    }
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        postedCallbacks.clear();
    }
    song.reset();
    // A core thread that shut-down did not get to is stopped and deleted by its own step.
    StopAndDeleteCoreThread(coreThread);
}

MyAppState* GetCurrentAppState() { return g_current_app.load(std::memory_order_acquire); }
void SetCurrentAppState(MyAppState* state) { g_current_app.store(state, std::memory_order_release); }
int32_t GetExternalCallRefs() { return g_external_call_refs.load(std::memory_order_acquire); }

AppStatePin::AppStatePin() {
    // Counted in before the pointer is read: the shut-down clears the pointer first and then waits
    // for the count, so a state read here is never freed while counted.
    g_external_call_refs.fetch_add(1, std::memory_order_acq_rel);
    state_ = g_current_app.load(std::memory_order_acquire);
    if (!state_) g_external_call_refs.fetch_sub(1, std::memory_order_acq_rel);
}

AppStatePin::~AppStatePin() {
    if (state_) g_external_call_refs.fetch_sub(1, std::memory_order_acq_rel);
}

void PublishUiRuntimeContext(MyApp* app, bool published) {
    UiRuntimeContext c = GetUiRuntimeContext();
    MyAppState* s = app ? app->state() : nullptr;
    if (s) {
        c.song = s->song.get();
        c.coreThread = s->coreThread;
        c.pluginLibrary = s->pluginLibrary;
        c.shuttingDown = s->shuttingDown.load();
    } else {
        c.song = nullptr;
        c.coreThread = nullptr;
        c.pluginLibrary = nullptr;
    }
    c.published = published;
    SetUiRuntimeContext(c);
}

UiRuntimeHooks MakeAppRuntimeHooks() {
    UiRuntimeHooks h;
    h.splashProgressTick = HookSplashProgressTick;
    h.setSplashStatus = HookSetSplashStatus;
    h.setSplashOwned = HookSetSplashOwned;
    h.closeSplash = HookCloseSplash;
    h.pumpMessages = HookPumpMessages;
    h.requestQuit = HookRequestQuit;
    h.emergencyAudioStop = EmergencyAudioStop;
    h.isUiThread = HookIsUiThread;
    h.post = MyApp::RuntimeUiDispatcherPost;
    h.schedule = MyApp::RuntimeUiSchedulerSchedule;
    return h;
}

// ---- MyApp

MyApp::MyApp(UiDispatcher& dispatcher) : dispatcher_(dispatcher) {}

MyApp::~MyApp() { DestroyState(); }

void MyApp::AttachNewState() {
    state_ = std::make_unique<MyAppState>();
    state_->audioServer = ProcessAudioServer();
    state_->pluginLibrary = ProcessPluginLibrary();
    SetCurrentAppState(state_.get());
}

void MyApp::DestroyState() {
    if (!state_) return;
    if (GetCurrentAppState() == state_.get()) SetCurrentAppState(nullptr);
    state_->instanceMarker.Close();
    state_.reset();
}

void MyApp::AbandonState() {
    if (GetCurrentAppState() == state_.get()) SetCurrentAppState(nullptr);
    (void)state_.release();
}

bool MyApp::Initialize() {
    MyAppState& s = *state_;
    const EarlyPreferences early = ReadEarlyPreferences();

    const SingleInstanceState marker =
        s.instanceMarker.Acquire(GetPerUserFolder(), /*hold_if_others_run=*/true);
    if (marker == SingleInstanceState::kFailed) {
        ShowAppMessageBox(
            PickLocalizedText(early.spanish, "Quillvar startup error", "Error de inicio de Quillvar"),
            PickLocalizedText(early.spanish, "Quillvar could not create the application instance marker.",
                              "Quillvar no pudo crear el marcador de instancia de la aplicación."),
            AppMessageBoxStyle::kError);
        return false;
    }
    if (marker == SingleInstanceState::kAnotherRunning && !early.allowMultipleInstances) {
        // The other instance's window is a browser window of another process, which this one cannot
        // raise; the message tells the user where to look.
        s.instanceMarker.Close();
        ShowAppMessageBox(
            PickLocalizedText(early.spanish, "Quillvar is already running", "Quillvar ya se está ejecutando"),
            PickLocalizedText(early.spanish, "Quillvar is configured to allow only one running instance.",
                              "Quillvar está configurado para permitir una sola instancia en ejecución."),
            AppMessageBoxStyle::kInformation);
        return false;
    }

    s.uiThreadId = std::this_thread::get_id();
    s.splash.spanishUi = early.spanish;
    s.splash.title = BuildAppTitle();

    // The dispatcher "window": its procedure is installed on the loop.
    dispatcher_.SetHandlers([this] { OnDispatcherWake(); }, [this](uint64_t id) { OnDispatcherTimer(id); });
    s.dispatcherWindow = &dispatcher_;

    PublishUiRuntimeContext(this, false);
    PublishUiRuntimeHooks(MakeAppRuntimeHooks());
    SetStartupProgressProvider(ReadAppStartupProgress);
    CreateUiBusQueues();

    // SIGINT and SIGTERM are watched on the loop from the process's start (RunApp); the emergency
    // audio stop also runs at process exit.
    static bool at_exit_installed = false;
    if (!at_exit_installed) {
        std::atexit(EmergencyAudioStop);
        at_exit_installed = true;
    }

    RememberAudioServerForCrash(s.audioServer);
    // Built-in effects live above the slot holder; every slot (and a project's restored plug-ins)
    // reaches them through this creator, so it is in place before the session exists.
    InstallNativePluginCreator(&native_fx::CreateNativeEffect);
    s.song = CreateSessionSong(s.audioServer);
    // The device libraries open on this thread's neighbour, and while one opens every thread start
    // waits for it (thread-local storage is set up under the loader's lock): it begins once the
    // session's own thread (the MIDI sender) has started.
    BeginPortAudioInitialization(s.audioServer);
    PublishUiRuntimeContext(this, false);
    SetSongAudioConfig(s.song.get(), s.audioServer);
    LoadSessionPreferences(s.song.get(), s.pluginLibrary, kPreferencesFileName);
    if (const std::string click_error = TakeMetronomeClickErrorText(); !click_error.empty()) {
        ShowAppMessageBox(PickLocalizedText(early.spanish, "Metronome sound", "Sonido del metrónomo"),
                          click_error, AppMessageBoxStyle::kInformation);
    }
    QV_LOG(1) << "[DIAG] Version=" << kAppVersion << " ReleaseType=" << kAppReleaseType
              << " Build=" << kAppBuildType << " DiagnosticLevel=" << GetDiagnosticLogLevel() << std::endl;

    CreateSplashWindow(s.splash);
    StartPageHostEarlyStep(dispatcher_);
    s.splash.scanStarted = true;
    s.splash.scanFinished = false;
    s.splash.tickCount = 0;
    s.splash.deferredStartupDone = false;

    StartPluginScan(s.pluginLibrary, GetPreferencesSnapshot().pluginDirectories);
    dispatcher_.SetTimer(kStartupTimerId, kStartupTimerPeriodMs);
    PublishUiRuntimeContext(this, false);
    ScheduleUiCallback(kStartupScanPollMs, [this] { PollStartupScanEnd(*this, kStartupScanPollMs); });
    return true;
}

void MyApp::FinishStartupDeferred() {
    MyAppState& s = *state_;
    if (s.splash.deferredStartupDone) return;
    s.splash.deferredStartupDone = true;

    // The stages share the audio settings read and the startup project chosen.
    struct Shared {
        AudioMidiSettings audioMidi;
        std::shared_ptr<StartupProjectChoice> choice;
    };
    auto shared = std::make_shared<Shared>();
    auto stages = std::make_shared<std::vector<StartupStage>>();
    stages->push_back([this](MyAppState& s) {
        ShowStage(s.splash, "Preparing startup...");
        if (!s.coreThread) s.coreThread = CreateCoreThread(s.song.get(), s.audioServer);
        PublishUiRuntimeContext(this, true);
        ShowStage(s.splash, "Configuring audio...");
        return true;
    });
    stages->push_back([shared](MyAppState& s) {
        EnsurePortAudioInitializedForStartup();
        const bool loaded = LoadStartupAudioMidiSettings(s.song.get(), shared->audioMidi);
        QV_LOG(3) << "[CFG] file load=" << (loaded ? 1 : 0) << std::endl;
        PublishStartupAudioStatus();
        ShowStage(s.splash, "Applying audio/MIDI settings...");
        return true;
    });
    stages->push_back([shared](MyAppState& s) {
        const bool applied = ApplyStartupAudioMidiSettings(s.coreThread, shared->audioMidi);
        SetSongAudioConfig(s.song.get(), s.audioServer);
        QV_LOG(3) << "[CFG] applied=" << (applied ? 1 : 0) << std::endl;
        if (applied) {
            PropagateTrackContext(s.song.get());
            LogAudioConfigReady(s.audioServer);
        } else {
            QV_LOG(1) << "[DIAG] AudioConfigError stage=apply reason=no_output_device_or_apply_failed"
                      << std::endl;
        }
        return true;
    });
    stages->push_back([this, shared](MyAppState& s) {
        if (StartupFramesPerBuffer(s.audioServer) < 1) {
            QV_LOG(2) << "[DIAG] StartupProjectDeferred reason=fpb_zero" << std::endl;
            return true;
        }
        // The offer waits for the page's answer; the start-up goes on once it has one.
        std::function<void()> resume = HoldStartupAfterThisStage();
        auto answered = [this, shared, resume](StartupRecoveryResult result) {
            MyAppState* st = state();
            if (st == nullptr || st->shuttingDown.load()) return;
            if (result == StartupRecoveryResult::kRecovered) {
                // The recovered session counts as already checkpointed.
                ProjectRecoveryTickState& r = st->recoveryTick;
                r.dirtyTracked = r.checkpointCommitted = r.storageHoldsCheckpoint = true;
                r.trackedGeneration = r.checkpointGeneration = SongModificationGeneration(st->song.get());
                r.dirtySince = r.lastCheckpointAt = std::chrono::steady_clock::now();
                ShowStage(st->splash, "Recovered previous session...");
            } else {
                st->recoveryStorageKeptForNextStart = result == StartupRecoveryResult::kKeptForNextStart;
                auto choice =
                    std::make_shared<StartupProjectChoice>(ChooseStartupProject(GetPreferencesSnapshot()));
                ShowStage(st->splash, choice->status, choice->detail);
                shared->choice = choice;
            }
            // After the stage that asked has returned, even when the answer came at once.
            PostUiCallback(resume);
        };
        OfferStartupRecovery(s.song.get(), s.splash.spanishUi, std::move(answered));
        return true;
    });
    stages->push_back([shared](MyAppState& s) {
        // Built in a turn of its own: a large session takes a while, and a waiting page shows the
        // stage that names it meanwhile.
        if (shared->choice) CreateStartupProject(s.song.get(), *shared->choice);
        ShowStage(s.splash, "Starting engine...");
        return true;
    });
    stages->push_back([](MyAppState& s) {
        ResumeCoreThread(s.coreThread);
        ShowStage(s.splash, "Creating main window...");
        return true;
    });
    stages->push_back([this](MyAppState& s) {
        if (!OpenMainShellWindowStep(dispatcher_, s.splash.title)) {
            // Without its page nobody can see, save or close the session; end through the ordinary
            // shut-down with a code that says why.
            dispatcher_.PostQuit(kExitNoPage);
            return false;
        }
        PublishUiRuntimeContext(this, true);
        if (!s.shuttingDown.load()) ScheduleProjectRecoveryTick();
        // The session exists: the progress closes and the page's held requests are answered.
        OpenSessionToPageStep();
        RaiseTestFaultIfAsked();
        return true;
    });
    RunStartupStage(stages, 0);
}

void MyApp::RunStartupStage(const std::shared_ptr<std::vector<StartupStage>>& stages, size_t index) {
    if (!state_ || state_->shuttingDown.load() || index >= stages->size()) return;
    // A stage that throws is logged and the start-up goes on: its steps guard themselves, and a page
    // that waits for the session must not wait for ever. Only a stage that says so ends it.
    bool go_on = true;
    RunGuarded("plugin scan timer", [&] { go_on = (*stages)[index](*state_); });
    if (heldStartup_) {
        *heldStartup_ = [this, stages, index] { RunStartupStage(stages, index + 1); };
        heldStartup_.reset();
        if (go_on) return;
    }
    if (!go_on || index + 1 >= stages->size()) return;
    // The next stage waits a moment, so that what this one showed reaches a connected page before
    // the work goes on. A turn of the loop alone is not enough: a page that connected while the stage
    // ran needs several steps of the loop (accept, upgrade, answer) before it is the view. The page's
    // own messages are held meanwhile.
    ScheduleUiCallback(kStartupStageGapMs, [this, stages, index] { RunStartupStage(stages, index + 1); });
}

// ---- Posted and timed callbacks

void MyApp::RuntimeUiDispatcherPost(UiCallback callback) {
    if (!callback || !IsUiRuntimePublished()) return;
    AppStatePin pin;
    if (!pin || !pin->dispatcherWindow || pin->shuttingDown.load()) return;
    AppendPosted(*pin, OnlyWhilePublished(std::move(callback)));
}

void MyApp::PostUiCallback(UiCallback callback) {
    if (!callback) return;
    AppStatePin pin;
    if (!pin || !pin->dispatcherWindow || pin->shuttingDown.load()) return;
    AppendPosted(*pin, std::move(callback));
}

void MyApp::RuntimeUiSchedulerSchedule(int32_t delay_ms, UiCallback callback) {
    if (!callback || !IsUiRuntimePublished()) return;
    AppStatePin pin;
    if (!pin || !pin->dispatcherWindow || pin->shuttingDown.load()) return;
    if (OnUiThread(*pin)) {
        ArmTimedCallback(*pin, delay_ms, OnlyWhilePublished(std::move(callback)));
    } else {
        RuntimeUiDispatcherPost(MakeScheduleRelay(delay_ms, std::move(callback), RuntimeUiSchedulerSchedule));
    }
}

void MyApp::ScheduleUiCallback(int32_t delay_ms, UiCallback callback) {
    if (!callback) return;
    AppStatePin pin;
    if (!pin || !pin->dispatcherWindow || pin->shuttingDown.load()) return;
    if (OnUiThread(*pin)) {
        ArmTimedCallback(*pin, delay_ms, std::move(callback));
    } else {
        PostUiCallback(MakeScheduleRelay(delay_ms, std::move(callback), ScheduleUiCallback));
    }
}

std::function<void()> MyApp::HoldStartupAfterThisStage() {
    auto slot = std::make_shared<std::function<void()>>();
    heldStartup_ = slot;
    return [slot] {
        std::function<void()> resume = std::move(*slot);
        *slot = nullptr;
        if (resume) resume();
    };
}

void MyApp::ScheduleProjectRecoveryTick() { ScheduleUiCallback(2000, RecoveryTickStep); }

void MyApp::OnDispatcherWake() {
    MyAppState& s = *state_;
    if (s.shuttingDown.load()) return;
    std::deque<UiCallback> batch;
    {
        std::lock_guard<std::mutex> lock(s.postedMutex);
        batch.swap(s.postedCallbacks);
    }
    // Each callback is called and destroyed inside its guard; a failure does not stop the batch.
    while (!batch.empty()) {
        RunGuarded("posted UI callback", [&batch] {
            UiCallback callback = std::move(batch.front());
            batch.pop_front();
            callback();
        });
    }
}

void MyApp::OnDispatcherTimer(uint64_t id) {
    MyAppState& s = *state_;
    if (s.shuttingDown.load()) {
        dispatcher_.KillTimer(id);
        return;
    }
    if (id == kStartupTimerId) {
        RunGuarded("plugin scan timer", [this] { StartupSplashTick(*this); });
        return;
    }
    UiCallback callback;
    RunGuarded("plugin scan timer", [&] {
        std::lock_guard<std::mutex> lock(s.timerMutex);
        const auto it = s.timerCallbacks.find(id);
        if (it == s.timerCallbacks.end()) return;
        callback = std::move(it->second);
        s.timerCallbacks.erase(it);
    });
    dispatcher_.KillTimer(id);
    if (callback) {
        RunGuarded("scheduled UI callback", [&callback] {
            UiCallback taken = std::move(callback);
            taken();
        });
    }
}

// ---- The process's run

int RunMessageLoop(MyApp& app) {
    if (!app.Initialize()) return kExitStartupRefused;
    const int code = app.dispatcher().Run(LogCaught);
    const int result = app.Shutdown();
    return code == 0 ? result : code;
}

int RunApp() {
    // Kept alive past the run only in the rare case that a caller still pins the state after the
    // shut-down gave up waiting for it (see MyApp::Shutdown).
    auto* dispatcher = new UiDispatcher();
    // A signal that arrived since the process blocked them is delivered on the loop once it runs.
    // A closed terminal (SIGHUP) asks for the same orderly close as SIGTERM.
    // They stay blocked in every thread: the loop reads them, and no thread's wait on a device or
    // its server is cut short by one.
    if (!dispatcher->WatchSignals({SIGINT, SIGTERM, SIGHUP}, RequestCloseFromSignal)) {
        // Before the log is open: the terminal or the launcher shows it.
        std::fputs("Quillvar: close signals cannot be watched; a signal ends the program without its shut-down\n",
                   stderr);
    }

    int code = kExitFault;
    {
        MyApp app(*dispatcher);
        app.AttachNewState();
        try {
            code = RunMessageLoop(app);
        } catch (const std::exception& e) {
            LogUiException("main loop", e);
            code = kExitFault;
        } catch (...) {
            LogUnknownUiException("main loop");
            code = kExitFault;
        }
        SetCurrentAppState(nullptr);
        // After a refused start (or a fault) the state is still attached; the shut-down has
        // otherwise released it already.
        app.DestroyState();
    }
    StopDiagnosticLogWriter();
    if (GetExternalCallRefs() == 0) delete dispatcher;
    return code;
}
