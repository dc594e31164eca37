// How any thread finds the session objects and reaches the user-interface thread: the runtime
// context (the live Song, CoreThread and plug-in library, and whether the runtime is published or
// shutting down) and the runtime hooks (ten entry points into the application, guarded by a
// sequence lock and stamped with a generation). PostToUi and ScheduleUiCall stamp every callback
// with the generation; a callback that runs under another generation is dropped.
//
// It lives below every subsystem and the application fills it in at start-up, so that the model,
// the engine and the requests reach the program without including it. The context and the hooks
// are written on the user-interface thread only; every reader, on any thread, reads without locking.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class Song;
class CoreThread;
class PluginLibraryService;

// A callback that runs on the user-interface thread.
using UiCallback = std::function<void()>;

struct UiRuntimeContext {
    Song* song = nullptr;
    CoreThread* coreThread = nullptr;
    PluginLibraryService* pluginLibrary = nullptr;
    bool published = false;
    bool shuttingDown = false;
};

// Stores every field (shuttingDown also drives IsAppShuttingDown of the runtime flags).
void SetUiRuntimeContext(const UiRuntimeContext& context);
void ClearUiRuntimeContext();
UiRuntimeContext GetUiRuntimeContext();

// Each reads one field; a reader treats a null object as "not available".
Song* GetRuntimeSong();
CoreThread* GetRuntimeCoreThread();
PluginLibraryService* GetRuntimePluginLibrary();
bool IsUiRuntimePublished();

// The ten hooks the application installs. Any slot may be null.
struct UiRuntimeHooks {
    void (*splashProgressTick)() = nullptr;
    void (*setSplashStatus)(const char* text) = nullptr;
    void (*setSplashOwned)(int owned) = nullptr;
    void (*closeSplash)() = nullptr;
    void (*pumpMessages)() = nullptr;
    void (*requestQuit)() = nullptr;
    void (*emergencyAudioStop)() = nullptr;
    bool (*isUiThread)() = nullptr;
    void (*post)(UiCallback callback) = nullptr;
    void (*schedule)(int32_t delay_ms, UiCallback callback) = nullptr;
};

// Writers (user-interface thread): each advances the generation.
void PublishUiRuntimeHooks(const UiRuntimeHooks& hooks);
void UnpublishUiRuntimeHooks();
void BumpUiRuntimeGeneration();

// 1 at process start.
uint64_t GetUiRuntimeGeneration();
// A consistent copy of the ten slots and the generation they belong to.
bool SnapshotUiRuntimeHooks(UiRuntimeHooks& hooks, uint64_t& generation);

// Callers of slots 0 to 6: each does nothing when its slot is empty.
void UiRuntimeSplashProgressTick();
void UiRuntimeSetSplashStatus(const char* text);
void UiRuntimeSetSplashOwned(int owned);
void UiRuntimeCloseSplash();
void UiRuntimePumpMessages();
void UiRuntimeRequestQuit();
void UiRuntimeEmergencyAudioStop();
using UiRuntimeIsUiThreadHook = bool (*)();
// Slot 7, or null.
UiRuntimeIsUiThreadHook GetUiRuntimeIsUiThreadHook();

// Runs `callback` on the user-interface thread: at once when called there (and the generation and
// the publication still hold), otherwise posted. Dropped while the runtime is not published, and when
// it runs under another generation. An exception of a callback run at once reaches the caller.
void PostToUi(UiCallback callback);
// Runs `callback` on the user-interface thread after `delay_ms` (below 2 means about 1 ms). Dropped
// like PostToUi's callbacks.
void ScheduleUiCall(int32_t delay_ms, UiCallback callback);
bool IsUiThread();

// The start-up progress as the page shows it while it waits for the session. `open` is false once
// the progress display has closed, and when there is no application. User-interface thread.
struct StartupProgress {
    bool open = false;
    std::string title;
    std::string statusLine;
    std::string detail;
    std::string notice;
    int percent = -1;  // 0..100, or -1 while the total is unknown
};
StartupProgress GetStartupProgress();
// Installed by the application; null gives a closed progress.
using StartupProgressProvider = StartupProgress (*)();
void SetStartupProgressProvider(StartupProgressProvider provider);
