// The shut-down of the application, its watchdog, the emergency audio stop and the close path of
// SIGINT, SIGTERM and SIGHUP. User-interface thread, except the watchdog's own thread and the emergency stop,
// which may run anywhere.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_text.h"
#include "app/main_shell_window.h"
#include "app/my_app.h"
#include "app/shutdown_watchdog.h"
#include "app/splash.h"
#include "app/startup_recovery.h"
#include "app/startup_steps.h"
#include "audio/audio_server.h"
#include "foundation/logging.h"
#include "foundation/ui_bus.h"

namespace {

std::atomic<bool> g_emergency_stop_done{false};

void LogCaughtDuringShutdown(const char* context, const std::exception* e) {
    if (e) {
        LogUiException(context, *e);
    } else {
        LogUnknownUiException(context);
    }
}

void WatchdogExpired() {
    static const char kLine[] =
        "[SHUTDOWN][WATCHDOG] forcing process exit after stalled native/plugin teardown\n";
    // Only async-signal-safe calls: the stalled thread may hold any lock.
    (void)!::write(STDERR_FILENO, kLine, sizeof(kLine) - 1);
    ::_exit(kExitWatchdog);
}

constexpr int kPumpRounds = 8;
constexpr auto kPumpPause = std::chrono::milliseconds(12);
constexpr auto kPinWaitLimit = std::chrono::milliseconds(2500);

}  // namespace

void EmergencyAudioStop() {
    if (g_emergency_stop_done.exchange(true)) return;
    AudioServer* server = ProcessAudioServer();
    PauseAudioEngine(server);
    StopAudioStream(server);
}

void RequestCloseFromSignal(int signo) {
    AppStatePin pin;
    QV_LOG(1) << "[SHUTDOWN] signal=" << signo << " close requested" << std::endl;
    if (!pin || !pin->dispatcherWindow) return;
    if (pin->shuttingDown.load() || pin->closeOrigin != CloseOrigin::kNone) {
        QV_LOG(2) << "[SHUTDOWN] signal=" << signo << " ignored reason=already_closing" << std::endl;
        return;
    }
    pin->closeOrigin = CloseOrigin::kSignal;
    UiRuntimeContext context = GetUiRuntimeContext();
    context.shuttingDown = true;
    SetUiRuntimeContext(context);
    // The audio stops before anything else is touched.
    EmergencyAudioStop();
    QV_LOG(2) << "[SHUTDOWN] audio stopped" << std::endl;
    // What the close path stores once the close has been decided.
    SaveMainShellWindowPlacement();
    // Not through the quit hook: that refuses before the runtime is published, and a signal during
    // start-up must still end the program in order.
    pin->dispatcherWindow->PostQuit(kExitClean);
}

int MyApp::Shutdown() {
    if (!state_) return kExitClean;
    MyAppState& s = *state_;
    QV_LOG(2) << "[SHUTDOWN] begin" << std::endl;
    s.shuttingDown.store(true);
    // A clean exit leaves no recovery checkpoint behind. After a signal nobody was asked about
    // unsaved changes, so the checkpoint stays for the next start to offer.
    if (s.closeOrigin == CloseOrigin::kSignal && SessionHasUnsavedChanges(s.song.get())) {
        QV_LOG(1) << "[SHUTDOWN] recovery kept reason=closed_by_signal_with_unsaved_changes" << std::endl;
    } else if (s.recoveryStorageKeptForNextStart && !s.recoveryTick.storageHoldsCheckpoint) {
        // An earlier run's checkpoint that nobody could be asked about is not this run's to remove.
        CancelStartupRecoveryOffer();
        QV_LOG(1) << "[SHUTDOWN] recovery kept reason=offer_not_answered" << std::endl;
    } else {
        ClearRecoveryStorageStep("clean_shutdown");
    }
    PublishUiRuntimeContext(this, true);
    NotifyPageOfClosing();
    for (int i = 0; i < kPumpRounds; ++i) {
        dispatcher_.PumpPending(LogCaughtDuringShutdown);
        std::this_thread::sleep_for(kPumpPause);
    }

    QV_LOG(2) << "[SHUTDOWN] pause audio before teardown" << std::endl;
    PauseAudioEngine(s.audioServer);

    // The wait for pinned callers below is bounded on its own; it is not a stalled teardown, so it does
    // not eat into the grace the plug-ins and the audio driver are given.
    ShutdownWatchdog watchdog(std::chrono::milliseconds(kShutdownWatchdogMs) + kPinWaitLimit,
                              WatchdogExpired);

    QV_LOG(2) << "[SHUTDOWN] close plugin editors before UI runtime unpublish" << std::endl;
    ClosePluginEditorsStep();
    dispatcher_.PumpPending(LogCaughtDuringShutdown);

    SetUiRuntimeContext({s.song.get(), s.coreThread, s.pluginLibrary, false, true});
    SetCurrentAppState(nullptr);

    const auto wait_start = std::chrono::steady_clock::now();
    while (GetExternalCallRefs() != 0) {
        const auto elapsed = std::chrono::steady_clock::now() - wait_start;
        if (elapsed > kPinWaitLimit) {
            QV_LOG(1) << "[SHUTDOWN][WARN] externalCallRefs wait timeout refs=" << GetExternalCallRefs()
                      << " elapsedMs="
                      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << std::endl;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    SetUiRuntimeContext({nullptr, nullptr, nullptr, false, GetUiRuntimeContext().shuttingDown});
    BumpUiRuntimeGeneration();
    {
        std::deque<UiCallback> dropped;
        {
            std::lock_guard<std::mutex> lock(s.postedMutex);
            dropped.swap(s.postedCallbacks);
        }
    }
    dispatcher_.KillTimer(kStartupTimerId);
    {
        std::unordered_map<uint64_t, UiCallback> dropped;
        {
            std::lock_guard<std::mutex> lock(s.timerMutex);
            for (const auto& entry : s.timerCallbacks) dispatcher_.KillTimer(entry.first);
            dropped.swap(s.timerCallbacks);
        }
    }

    JoinPluginScanThread(s.pluginLibrary);
    JoinPortAudioInitialization();
    StopAndDeleteCoreThread(s.coreThread);
    StopAudioStream(s.audioServer);
    DestroyUiBusQueues();
    ReleaseSessionSong(s.song, s.audioServer);
    // The audio server lives for the whole process, so nothing else releases PortAudio.
    if (s.audioServer) s.audioServer->terminatePortAudio();
    UnpublishUiRuntimeHooks();
    SetStartupProgressProvider(nullptr);
    ClearUiRuntimeContext();

    DestroyMainShellWindow();
    CloseSplashWindow(s.splash);
    dispatcher_.ClearHandlers();
    s.dispatcherWindow = nullptr;
    s.instanceMarker.Close();

    // Never freed while someone still pins it: that caller would read freed memory. Such a caller
    // has outlived the wait above; the process ends soon, and the state goes with it.
    if (GetExternalCallRefs() == 0) {
        state_.reset();
    } else {
        QV_LOG(1) << "[SHUTDOWN][WARN] application state kept refs=" << GetExternalCallRefs() << std::endl;
        AbandonState();
    }
    watchdog.Finish();
    QV_LOG(2) << "[SHUTDOWN] end" << std::endl;
    return kExitClean;
}
