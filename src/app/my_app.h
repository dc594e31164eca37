// The application object and everything it owns: MyAppState, the two-stage start-up, the message
// loop of the user-interface thread, the dispatcher's posted and timed callbacks, and the shut-down
// with its watchdog. Everything runs on the user-interface thread (the process's main thread) except
// where a function says it may be called from any thread; other threads reach the state only through
// the current-application pointer and its pin count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/ui_runtime.h"
#include "platform/single_instance.h"
#include "platform/ui_dispatcher.h"

class AudioServer;

// The recovery tick's bookkeeping, kept by the application between ticks.
struct ProjectRecoveryTickState {
    bool dirtyTracked = false;
    bool checkpointCommitted = false;
    bool storageHoldsCheckpoint = false;
    uint64_t trackedGeneration = 0;
    uint64_t checkpointGeneration = 0;
    std::chrono::steady_clock::time_point dirtySince{};
    std::chrono::steady_clock::time_point lastCheckpointAt{};
    // The audio server's counts of audible output and input periods as the previous tick read them.
    uint64_t heardOutputPeriods = 0;
    uint64_t heardInputPeriods = 0;
    // A checkpoint is being held back because sound is heard (logged once per hold).
    bool heldForSound = false;
};

// The start-up progress. There is no splash window: while it is "open" its state is printed to
// standard output, and the page shows it while it waits for the session.
struct SplashState {
    bool window = false;
    bool closeAllowed = false;
    std::string progressText = "Starting";
    bool scanStarted = false;
    bool scanFinished = false;
    int tickCount = 0;
    bool deferredStartupDone = false;
    bool spanishUi = false;
    std::string title;
    std::string statusText = "Starting";
    std::string detailText;
    std::string noticeText;
    int scannedCount = 0;
    int totalCount = 0;  // below 1: unknown
    bool indeterminate = true;
    // The last progress line written, so that an unchanged state is not printed again.
    std::string lastPrintedLine;
};

// Who decided that the program closes. A signal gives nobody the chance to save, so the shut-down
// keeps what recovery has in that case.
enum class CloseOrigin { kNone, kUser, kSignal };

struct MyAppState {
    std::thread::id uiThreadId{};
    AudioServer* audioServer = nullptr;
    PluginLibraryService* pluginLibrary = nullptr;
    CoreThread* coreThread = nullptr;  // owned
    std::shared_ptr<Song> song;
    UiDispatcher* dispatcherWindow = nullptr;
    SingleInstanceMarker instanceMarker;
    std::mutex postedMutex;
    std::deque<UiCallback> postedCallbacks;
    std::mutex timerMutex;
    std::unordered_map<uint64_t, UiCallback> timerCallbacks;
    std::atomic<uint64_t> nextTimerId{2};
    std::atomic<bool> shuttingDown{false};
    ProjectRecoveryTickState recoveryTick;
    SplashState splash;
    CloseOrigin closeOrigin = CloseOrigin::kNone;
    // A checkpoint of an earlier run that could not be offered (no page connected): the next start
    // offers it again, so this run's shut-down leaves it unless this run wrote its own.
    bool recoveryStorageKeptForNextStart = false;

    MyAppState();
    // Discards the posted and timed callbacks without running them and releases the Song reference.
    // Destroys no window and stops nothing: the shut-down has done that.
    ~MyAppState();
};

// Timer id of the 80 ms start-up timer; timed callbacks take ids from 2 on.
inline constexpr uint64_t kStartupTimerId = 1;
inline constexpr int32_t kStartupTimerPeriodMs = 80;
// The pause between two stages of the deferred start-up: long enough for the loop to take a few turns
// for a page that connected during the stage before (each step of its connection is a round trip on
// this machine, well under a millisecond) and to send it the progress, and short beside the stages:
// six of them lie between the UI line and the session, which a page waits for.
inline constexpr int32_t kStartupStageGapMs = 1;
// While the plug-in scan is young, its end is looked for this often besides the start-up timer's
// ticks: a scan that finds little ends long before the first tick, and the session waits for it.
inline constexpr int32_t kStartupScanPollMs = 1;
inline constexpr int32_t kStartupScanPollForMs = 400;

class MyApp {
public:
    explicit MyApp(UiDispatcher& dispatcher);
    ~MyApp();
    MyApp(const MyApp&) = delete;
    MyApp& operator=(const MyApp&) = delete;

    // Stage one. False means this process must not run (exit code -1).
    bool Initialize();
    // Stage two, from the start-up timer once the plug-in scan has ended; runs once.
    void FinishStartupDeferred();
    // Tears everything down in order; returns 0. Nothing without a state.
    int Shutdown();

    // Hook slots 8 and 9: any thread; dropped unless the runtime is published.
    static void RuntimeUiDispatcherPost(UiCallback callback);
    static void RuntimeUiSchedulerSchedule(int32_t delay_ms, UiCallback callback);
    // The application's own posted and timed calls: any thread, also before the runtime is published.
    static void PostUiCallback(UiCallback callback);
    static void ScheduleUiCallback(int32_t delay_ms, UiCallback callback);
    static void ScheduleProjectRecoveryTick();

    // RunApp step 1: a fresh state, made the current application.
    void AttachNewState();
    // Detaches and destroys the state if it is still there (after a refused start).
    void DestroyState();
    // Detaches the state without destroying it: a caller still pins it.
    void AbandonState();
    MyAppState* state() { return state_.get(); }
    UiDispatcher& dispatcher() { return dispatcher_; }

    // The dispatcher window's procedure: a wake-up runs the posted callbacks, a timer tick the
    // start-up tick (id 1) or the timed callback of its id.
    void OnDispatcherWake();
    void OnDispatcherTimer(uint64_t id);

    // Called by a start-up stage that waits for something (an answer of the page): the start-up
    // pauses after that stage and goes on when the returned callback runs (once; later runs do
    // nothing). User-interface thread.
    std::function<void()> HoldStartupAfterThisStage();

private:
    // One stage of the deferred start-up; false ends the start-up there.
    using StartupStage = std::function<bool(MyAppState&)>;
    // Runs one stage and posts the next, unless shut-down has begun.
    void RunStartupStage(const std::shared_ptr<std::vector<StartupStage>>& stages, size_t index);

    std::unique_ptr<MyAppState> state_;
    UiDispatcher& dispatcher_;
    std::shared_ptr<std::function<void()>> heldStartup_;
};

// Pins the current application state for the time of a call from any thread (the protocol that
// keeps the shut-down from freeing it underneath). Empty when there is no application.
class AppStatePin {
public:
    AppStatePin();
    ~AppStatePin();
    AppStatePin(const AppStatePin&) = delete;
    AppStatePin& operator=(const AppStatePin&) = delete;
    MyAppState* get() const { return state_; }
    MyAppState* operator->() const { return state_; }
    MyAppState& operator*() const { return *state_; }
    explicit operator bool() const { return state_ != nullptr; }

private:
    MyAppState* state_ = nullptr;
};

// The current-application pointer.
MyAppState* GetCurrentAppState();
void SetCurrentAppState(MyAppState* state);
// Callers currently pinning the state. Kept beside the pointer rather than inside the state, so that
// a caller that counts itself in just as the pointer is cleared never touches a freed state.
int32_t GetExternalCallRefs();

// Copies the Song, CoreThread, plug-in library and shutting-down flag of `app` into the runtime
// context with the given publication; with no application the objects become null.
void PublishUiRuntimeContext(MyApp* app, bool published);

// The runtime hooks of this application.
UiRuntimeHooks MakeAppRuntimeHooks();

// The emergency audio stop: at most once per process; pauses and closes the audio stream.
void EmergencyAudioStop();

// Runs the whole life of the process on the calling (main) thread: start-up, the message loop until
// a quit, shut-down, and the final stop of the log writer. Returns the exit code.
int RunApp();
// Initialize, the loop, then Shutdown; -1 when Initialize refuses.
int RunMessageLoop(MyApp& app);

// The close path for SIGINT and SIGTERM: nobody can be asked about unsaved changes, so it marks the
// runtime as shutting down, stops the audio first and asks the loop to quit; the shut-down that
// follows is the ordinary one.
void RequestCloseFromSignal(int signo);

// The watchdog's grace period; after it a stalled shut-down ends the process with kExitWatchdog.
inline constexpr int kShutdownWatchdogMs = 7000;
