// The runtime context and the runtime hooks. Written on the user-interface thread, read anywhere.
#include "foundation/ui_runtime.h"

#include <atomic>
#include <utility>

#include "foundation/runtime_flags.h"

namespace {

// Holds the process-wide runtime state in two groups of atomics with different guarantees. Context
// fields are stored and loaded one by one, while the hooks and their generation are read together
// under a sequence lock. A posted callback passes the publication check, takes a snapshot of hooks
// and generation, and then either runs at once or goes to the application's hook in a wrapper that
// checks both again when it runs.
struct ContextCells {
    std::atomic<Song*> song{nullptr};
    std::atomic<CoreThread*> core_thread{nullptr};
    std::atomic<PluginLibraryService*> plugin_library{nullptr};
    std::atomic<bool> published{false};
    std::atomic<bool> shutting_down{false};
};
ContextCells g_context;

// The slots are atomic even under the sequence lock, because a reader may load one while a writer
// stores it; the reader then discards what it got.
struct HookCells {
    std::atomic<void (*)()> splash_progress_tick{nullptr};
    std::atomic<void (*)(const char*)> set_splash_status{nullptr};
    std::atomic<void (*)(int)> set_splash_owned{nullptr};
    std::atomic<void (*)()> close_splash{nullptr};
    std::atomic<void (*)()> pump_messages{nullptr};
    std::atomic<void (*)()> request_quit{nullptr};
    std::atomic<void (*)()> emergency_audio_stop{nullptr};
    std::atomic<bool (*)()> is_ui_thread{nullptr};
    std::atomic<void (*)(UiCallback)> post{nullptr};
    std::atomic<void (*)(int32_t, UiCallback)> schedule{nullptr};
    // Even while stable, odd while a writer is inside.
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> generation{1};
};
HookCells g_hooks;

std::atomic<StartupProgressProvider> g_startup_progress{nullptr};

constexpr auto kRelaxed = std::memory_order_relaxed;

template <typename Write>
void WriteHooks(Write&& write) {
    // A write takes the sequence from 4 to 5 and, at the end, to 6. This does not keep writers
    // apart: two at once would make it even with both still inside, so all writes must stay on one
    // thread.
    g_hooks.sequence.fetch_add(1, kRelaxed);
    // Keeps the slot stores behind the odd count: a reader that picks up a new slot value also
    // finds the sequence changed and retries.
    std::atomic_thread_fence(std::memory_order_release);
    write();
    // Advanced inside the write, so that a snapshot never pairs new hooks with the old generation.
    g_hooks.generation.fetch_add(1, std::memory_order_acq_rel);
    g_hooks.sequence.fetch_add(1, std::memory_order_release);
}

void StoreSlots(const UiRuntimeHooks& h) {
    g_hooks.splash_progress_tick.store(h.splashProgressTick, kRelaxed);
    g_hooks.set_splash_status.store(h.setSplashStatus, kRelaxed);
    g_hooks.set_splash_owned.store(h.setSplashOwned, kRelaxed);
    g_hooks.close_splash.store(h.closeSplash, kRelaxed);
    g_hooks.pump_messages.store(h.pumpMessages, kRelaxed);
    g_hooks.request_quit.store(h.requestQuit, kRelaxed);
    g_hooks.emergency_audio_stop.store(h.emergencyAudioStop, kRelaxed);
    g_hooks.is_ui_thread.store(h.isUiThread, kRelaxed);
    g_hooks.post.store(h.post, kRelaxed);
    g_hooks.schedule.store(h.schedule, kRelaxed);
}

// A consistent read of whatever `read` loads: retried while a writer is inside or has passed by.
template <typename Read>
void ReadHooks(Read&& read) {
    for (;;) {
        const uint64_t before = g_hooks.sequence.load(std::memory_order_acquire);
        if (before & 1u) continue;
        // May run several times before a pass counts, so it should only load and assign, never
        // call a hook.
        read();
        // Holds the slot loads before the second look at the sequence; without it a change during
        // the read could go unnoticed.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_hooks.sequence.load(kRelaxed) == before) return;
    }
}

template <typename Fn>
Fn ReadSlot(const std::atomic<Fn>& slot) {
    Fn value = nullptr;
    // Only the load is retried. The callers invoke the returned pointer after the loop, so a hook
    // runs once per call.
    ReadHooks([&] { value = slot.load(kRelaxed); });
    return value;
}

// Holds the generation at the time of posting; runs the callback only if it still holds and the
// runtime is published.
UiCallback StampWithGeneration(UiCallback callback, uint64_t generation) {
    return [callback = std::move(callback), generation]() mutable {
        // Both tests are needed: clearing the context does not advance the generation, and
        // replacing the hooks does not touch the published flag. A callback stamped 3 is dropped
        // once a bump has made it 4.
        if (GetUiRuntimeGeneration() != generation || !IsUiRuntimePublished()) return;
        callback();
    };
}

}  // namespace

void SetUiRuntimeContext(const UiRuntimeContext& c) {
    g_context.song.store(c.song, std::memory_order_release);
    g_context.core_thread.store(c.coreThread, std::memory_order_release);
    g_context.plugin_library.store(c.pluginLibrary, std::memory_order_release);
    // Stored after the pointers, so a thread that reads true here and then loads a pointer finds
    // one at least as new. Clearing nulls the pointers first, so true can briefly go with a null
    // song.
    g_context.published.store(c.published, std::memory_order_release);
    g_context.shutting_down.store(c.shuttingDown, std::memory_order_release);
    SetAppShuttingDown(c.shuttingDown);
}

void ClearUiRuntimeContext() { SetUiRuntimeContext(UiRuntimeContext{}); }

UiRuntimeContext GetUiRuntimeContext() {
    UiRuntimeContext c;
    c.song = g_context.song.load(std::memory_order_acquire);
    c.coreThread = g_context.core_thread.load(std::memory_order_acquire);
    c.pluginLibrary = g_context.plugin_library.load(std::memory_order_acquire);
    c.published = g_context.published.load(std::memory_order_acquire);
    c.shuttingDown = g_context.shutting_down.load(std::memory_order_acquire);
    return c;
}

Song* GetRuntimeSong() { return g_context.song.load(std::memory_order_acquire); }
CoreThread* GetRuntimeCoreThread() { return g_context.core_thread.load(std::memory_order_acquire); }
PluginLibraryService* GetRuntimePluginLibrary() {
    return g_context.plugin_library.load(std::memory_order_acquire);
}
bool IsUiRuntimePublished() { return g_context.published.load(std::memory_order_acquire); }

void PublishUiRuntimeHooks(const UiRuntimeHooks& hooks) {
    WriteHooks([&] { StoreSlots(hooks); });
}

void UnpublishUiRuntimeHooks() {
    // Storing empty slots also advances the generation, which drops the callbacks still queued.
    WriteHooks([] { StoreSlots(UiRuntimeHooks{}); });
}

void BumpUiRuntimeGeneration() {
    // An empty write leaves the hooks in place and only invalidates callbacks stamped earlier.
    WriteHooks([] {});
}

uint64_t GetUiRuntimeGeneration() { return g_hooks.generation.load(std::memory_order_acquire); }

bool SnapshotUiRuntimeHooks(UiRuntimeHooks& h, uint64_t& generation) {
    ReadHooks([&] {
        h.splashProgressTick = g_hooks.splash_progress_tick.load(kRelaxed);
        h.setSplashStatus = g_hooks.set_splash_status.load(kRelaxed);
        h.setSplashOwned = g_hooks.set_splash_owned.load(kRelaxed);
        h.closeSplash = g_hooks.close_splash.load(kRelaxed);
        h.pumpMessages = g_hooks.pump_messages.load(kRelaxed);
        h.requestQuit = g_hooks.request_quit.load(kRelaxed);
        h.emergencyAudioStop = g_hooks.emergency_audio_stop.load(kRelaxed);
        h.isUiThread = g_hooks.is_ui_thread.load(kRelaxed);
        h.post = g_hooks.post.load(kRelaxed);
        h.schedule = g_hooks.schedule.load(kRelaxed);
        generation = g_hooks.generation.load(kRelaxed);
    });
    return true;
}

void UiRuntimeSplashProgressTick() {
    if (auto fn = ReadSlot(g_hooks.splash_progress_tick)) fn();
}
void UiRuntimeSetSplashStatus(const char* text) {
    if (auto fn = ReadSlot(g_hooks.set_splash_status)) fn(text);
}
void UiRuntimeSetSplashOwned(int owned) {
    if (auto fn = ReadSlot(g_hooks.set_splash_owned)) fn(owned);
}
void UiRuntimeCloseSplash() {
    if (auto fn = ReadSlot(g_hooks.close_splash)) fn();
}
void UiRuntimePumpMessages() {
    if (auto fn = ReadSlot(g_hooks.pump_messages)) fn();
}
void UiRuntimeRequestQuit() {
    if (auto fn = ReadSlot(g_hooks.request_quit)) fn();
}
void UiRuntimeEmergencyAudioStop() {
    if (auto fn = ReadSlot(g_hooks.emergency_audio_stop)) fn();
}
UiRuntimeIsUiThreadHook GetUiRuntimeIsUiThreadHook() { return ReadSlot(g_hooks.is_ui_thread); }

void PostToUi(UiCallback callback) {
    if (!callback || !IsUiRuntimePublished()) return;
    UiRuntimeHooks hooks;
    uint64_t generation = 0;
    SnapshotUiRuntimeHooks(hooks, generation);
    if (hooks.isUiThread && hooks.isUiThread()) {
        // This path has no wrapper, so the check is made here, after the hook call. The callback
        // finishes before PostToUi returns, so the caller must not hold a lock that it takes.
        if (GetUiRuntimeGeneration() == generation && IsUiRuntimePublished()) callback();
        return;
    }
    // Without a post hook the callback is dropped silently.
    if (hooks.post) hooks.post(StampWithGeneration(std::move(callback), generation));
}

void ScheduleUiCall(int32_t delay_ms, UiCallback callback) {
    if (!callback || !IsUiRuntimePublished()) return;
    UiRuntimeHooks hooks;
    uint64_t generation = 0;
    SnapshotUiRuntimeHooks(hooks, generation);
    // Unlike PostToUi there is no shortcut on the user-interface thread; even a delay of 0 goes
    // through the hook.
    if (hooks.schedule) hooks.schedule(delay_ms, StampWithGeneration(std::move(callback), generation));
}

bool IsUiThread() {
    // The main window is the page's browser window, which belongs to another process; only the
    // hook can answer.
    const UiRuntimeIsUiThreadHook hook = GetUiRuntimeIsUiThreadHook();
    // False also means that no hook is installed, even when asked on the user-interface thread.
    return hook != nullptr && hook();
}

StartupProgress GetStartupProgress() {
    // Loaded once, so the pointer tested is the pointer called.
    const StartupProgressProvider provider = g_startup_progress.load(std::memory_order_acquire);
    return provider ? provider() : StartupProgress{};
}

void SetStartupProgressProvider(StartupProgressProvider provider) {
    g_startup_progress.store(provider, std::memory_order_release);
}
