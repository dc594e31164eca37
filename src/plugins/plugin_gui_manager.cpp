// The editor manager's entries, open attempts with retries, suspension and shut-down. The entry map
// is guarded by one mutex held only while entries are copied or changed; hosts and plug-ins are
// called after it is released. Window work on the user-interface thread.
#include "plugins/plugin_gui_manager.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_event_payloads.h"
#include "foundation/ui_event_publishers.h"
#include "foundation/ui_runtime.h"
#include "plugins/plugin_editor_host.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_text.h"

namespace {

// Maps each slot's factory to its window host, plug-in and shared state, and takes editors through
// opening, hiding and destruction. openEditor makes or reuses a host, attaches the plug-in and
// starts a chain of open attempts. Delayed steps carry shared pointers and the generation numbers
// read when the chain began, and stop once either number has moved on. Registering a host or
// detaching an entry raises the generation, so steps left over from an earlier window do nothing.
// Suspension is kept apart from the entries and is pushed to the registered hosts when its
// combined result changes.
constexpr int kOpenAttemptDelaysMs[6] = {0, 120, 400, 1000, 2200, 4200};
constexpr int kConfirmDelaysMs[3] = {40, 180, 500};
// Must match the length of kOpenAttemptDelaysMs, because the scheduler checks n against this limit
// and then indexes the table with it.
constexpr int kOpenAttempts = 6;
constexpr int kCascadePositions = 10;
constexpr int kCascadeStep = 24;
constexpr int kCascadeOffset = 60;

// Changed under the map mutex (or on the user-interface thread), read without it by the posted and
// timed calls on the user-interface thread: a slot may be released on any thread meanwhile, so the
// fields are atomic.
struct EditorWindowState {
    std::atomic<IPluginEditorHost*> host{nullptr};
    std::atomic<bool> open{false};
    std::atomic<uint64_t> generation{1};
};

// Handed out by value: the shared pointers in a copy keep the state and the plug-in alive after
// the entry is erased, but the raw host pointer does not keep the window alive.
struct EditorWindowEntry {
    IPluginEditorHost* host = nullptr;
    std::shared_ptr<EditorWindowState> state;
    std::shared_ptr<PluginEditorDeferredResizeState> resize;
    std::shared_ptr<IPlugin> plugin;
};

std::mutex g_map_mutex;
std::unordered_map<PluginFactory*, EditorWindowEntry> g_entries;
// The count and the reasons are not covered by the map mutex; the functions that change them
// return early off the user-interface thread.
int g_suspend_count = 0;
std::set<std::string> g_suspend_reasons;
// The result last pushed to the hosts, compared with the new one so that an unchanged state causes
// no calls.
bool g_suspended = false;
int g_cascade_index = 0;

using StatePtr = std::shared_ptr<EditorWindowState>;
using ResizePtr = std::shared_ptr<PluginEditorDeferredResizeState>;
using PluginPtr = std::shared_ptr<IPlugin>;

// Turns a raw pointer into shared ownership by asking its owner for the plug-in it holds now. If
// the owner already holds another one, the first member is null while the factory is still set, so
// callers test both. The raw pointer must still be valid on entry, since its owner field is read
// first.
std::pair<PluginPtr, PluginFactory*> LockPluginAndOwner(IPlugin* plugin) {
    if (plugin == nullptr) return {};
    PluginFactory* owner = plugin->owner;
    if (owner == nullptr) return {};
    PluginPtr held = owner->getPlugin();
    return {held.get() == plugin ? held : nullptr, owner};
}

// Uses find, not operator[], so asking about an unknown factory adds no entry and yields one with
// null members.
EditorWindowEntry GetEditorEntry(PluginFactory* factory) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    auto it = g_entries.find(factory);
    return it == g_entries.end() ? EditorWindowEntry{} : it->second;
}

void RegisterEditorHost(PluginFactory* factory, IPluginEditorHost* host) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    EditorWindowEntry& e = g_entries[factory];
    if (!e.state) e.state = std::make_shared<EditorWindowState>();
    e.host = host;
    e.resize = host != nullptr ? host->getDeferredResizeState() : nullptr;
    e.state->host = host;
    e.state->open = false;
    // Makes steps scheduled for an earlier host of this slot fail their generation check.
    ++e.state->generation;
    // Called with the map mutex held, and that mutex is not recursive, so the factory must not
    // call back into functions here that lock it.
    factory->setEditorWindowRegistered(host != nullptr);
}

void AttachPluginToEditorEntry(PluginFactory* factory, PluginPtr plugin) {
    std::lock_guard<std::mutex> lock(g_map_mutex);
    EditorWindowEntry& e = g_entries[factory];
    if (!e.state) e.state = std::make_shared<EditorWindowState>();
    e.plugin = std::move(plugin);
}

// Removes the entry only if it still belongs to the given state, so a late call for an old window
// cannot remove the entry of a newer one. The host itself is not destroyed; callers that want that
// do it afterwards.
void DetachEditorEntry(PluginFactory* factory, const StatePtr& state) {
    if (!state) return;
    ResizePtr resize;
    // Declared outside the locked block so that, if this is the last reference, the plug-in is
    // destroyed after the mutex is released.
    PluginPtr released;
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        auto it = g_entries.find(factory);
        if (it == g_entries.end() || it->second.state != state) return;
        resize = std::move(it->second.resize);
        released = std::move(it->second.plugin);
        state->host = nullptr;
        state->open = false;
        ++state->generation;
        factory->setEditorWindowRegistered(false);
        g_entries.erase(it);
    }
    // Invalidates the host's deferred resize state too, which StillCurrent checks alongside the
    // window state.
    if (resize) {
        resize->plugin = nullptr;
        resize->applyPending = false;
        ++resize->generation;
    }
}

std::string TitleOf(IPlugin& plugin) {
    std::string name = Utf16ToUtf8Replacing(plugin.getName());
    return name.empty() ? std::string("VST Plugin") : name;
}

std::string Address(const void* p) {
    std::ostringstream out;
    out << p;
    return out.str();
}

// Declared ahead because a failed attempt schedules the next one, and the scheduler in turn runs
// the attempt.
void ExecutePluginEditorOpenAttempt(ResizePtr resize, uint64_t resize_generation, StatePtr state,
                                    uint64_t state_generation, PluginFactory* factory, PluginPtr plugin,
                                    int n);

void SchedulePluginEditorOpenAttempt(ResizePtr resize, uint64_t resize_generation, StatePtr state,
                                     uint64_t state_generation, PluginFactory* factory, PluginPtr plugin,
                                     int n) {
    if (!resize || !state || factory == nullptr || !plugin || n >= kOpenAttempts) return;
    // Each delay counts from the previous failed attempt, not from the first: attempt 1 comes 120
    // ms after attempt 0, attempt 2 another 400 ms later, and attempt 5 at least 7920 ms after the
    // start.
    if (kOpenAttemptDelaysMs[n] > 0) {
        ScheduleUiCall(kOpenAttemptDelaysMs[n], [=] {
            ExecutePluginEditorOpenAttempt(resize, resize_generation, state, state_generation, factory,
                                           plugin, n);
        });
    } else {
        ExecutePluginEditorOpenAttempt(resize, resize_generation, state, state_generation, factory, plugin,
                                       n);
    }
}

// True while neither generation has moved, the resize state still names this plug-in and the
// window still has a host. The pointers are tested first, as the later terms dereference them.
bool StillCurrent(const ResizePtr& resize, uint64_t resize_generation, const StatePtr& state,
                  uint64_t state_generation, const PluginPtr& plugin) {
    return resize && state && plugin && resize->generation == resize_generation &&
           state->generation == state_generation && resize->plugin == plugin.get() && state->host != nullptr;
}

void SchedulePluginEditorVisibilityConfirm(ResizePtr resize, uint64_t resize_generation, StatePtr state,
                                           uint64_t state_generation, PluginPtr plugin, int step) {
    if (step >= 3) return;
    // The delays add up, so the checks run about 40, 220 and 720 ms after the editor opened. The
    // first shows and activates the window; the later two only raise it. The chain ends early if
    // the editor has closed or the window has changed.
    ScheduleUiCall(kConfirmDelaysMs[step], [=] {
        if (!StillCurrent(resize, resize_generation, state, state_generation, plugin) ||
            !plugin->isEditorOpen()) {
            return;
        }
        // Read once: a release on another thread may clear it after the check above.
        IPluginEditorHost* host = state->host;
        if (host == nullptr) return;
        if (step == 0) {
            host->setVisible(true);
            host->activate();
        } else {
            host->bringToTop();
        }
        if (step + 1 < 3) {
            SchedulePluginEditorVisibilityConfirm(resize, resize_generation, state, state_generation, plugin,
                                                  step + 1);
        }
    });
}

void ExecutePluginEditorOpenAttempt(ResizePtr resize, uint64_t resize_generation, StatePtr state,
                                    uint64_t state_generation, PluginFactory* factory, PluginPtr plugin,
                                    int n) {
    if (factory == nullptr || n >= kOpenAttempts) return;
    // Time may have passed since scheduling, so the window may have been closed, replaced or given
    // another plug-in.
    if (!StillCurrent(resize, resize_generation, state, state_generation, plugin)) return;
    IPluginEditorHost* host = state->host;
    if (host == nullptr) return;
    QV_LOG(2) << "[PLUGIN][GUI] open attempt=" << n << " factory=" << Address(factory) << std::endl;
    host->setVisible(true);
    host->bringToTop();
    // An editor that is already open is not shown a second time; the attempt goes straight to the
    // success branch.
    if (!plugin->isEditorOpen()) {
        try {
            plugin->Show();
        } catch (...) {
            // A plug-in that throws from its editor gets the next attempt like one that failed.
        }
    }
    // Success is judged by the plug-in's own open state, not by Show returning without an
    // exception.
    if (plugin->isEditorOpen()) {
        state->open = true;
        host->setVisible(true);
        host->activate();
        // ApplyPluginEditorSuspendState calls hosts only when the state changes, so a window
        // opened during a suspension has to be told here.
        if (IsUiThread() && g_suspended) host->setSuspended(true);
        SchedulePluginEditorVisibilityConfirm(resize, resize_generation, state, state_generation, plugin, 0);
        QV_LOG(2) << "[PLUGIN][GUI] open success attempt=" << n << " factory=" << Address(factory)
                  << std::endl;
        return;
    }
    state->open = false;
    host->setVisible(false);
    // With six attempts, n = 5 is the last: the window is taken down instead of staying registered
    // without an editor.
    if (n + 1 >= kOpenAttempts) {
        QV_LOG(1) << "[PLUGIN][GUI] open failed after retries factory=" << Address(factory) << std::endl;
        host->setPlugin(nullptr);
        try {
            plugin->Hide();
        } catch (...) {
        }
        plugin->setEditorParent({});
        // Detaching before destroy clears state->host, so the host's destroyed callback finds no
        // match and does not detach again.
        DetachEditorEntry(factory, state);
        host->destroy();
        return;
    }
    SchedulePluginEditorOpenAttempt(resize, resize_generation, state, state_generation, factory, plugin,
                                    n + 1);
}

// Leaves the entry, the host and the generation in place, so the next openEditor can reuse the
// same window and position.
void HideEditorKeepWindow(PluginFactory* factory, const PluginPtr& plugin) {
    IPluginEditorHost* host = GetEditorEntry(factory).host;
    if (host != nullptr) host->setPlugin(nullptr);
    plugin->Hide();
    plugin->setEditorParent({});
    if (host != nullptr) host->setVisible(false);
    // The entry is looked up afresh after the plug-in calls; if it has gone meanwhile, there is
    // nothing to mark.
    if (StatePtr state = GetEditorEntry(factory).state) state->open = false;
}

void DestroyEditorWindowNow(PluginFactory* factory, const StatePtr& state, const PluginPtr& plugin,
                            uint64_t generation) {
    // A posted call may arrive after the slot got a new window; the generation has then moved on
    // and that window is left alone.
    if (state->generation != generation) return;
    IPluginEditorHost* host = state->host;
    if (host == nullptr) return;
    // The plug-in is taken off the host, hidden and stripped of its parent while the window still
    // exists; destroy comes last.
    host->setPlugin(nullptr);
    if (plugin) {
        try {
            plugin->Hide();
        } catch (...) {
        }
        plugin->setEditorParent({});
    }
    state->open = false;
    DetachEditorEntry(factory, state);
    host->destroy();
}

}  // namespace

namespace PluginGuiManager {

void openEditor(IPlugin* raw) {
    if (raw == nullptr) return;
    // Named copies, not a structured binding: the lambdas below capture them.
    const auto locked = LockPluginAndOwner(raw);
    const PluginPtr plugin = locked.first;
    PluginFactory* const factory = locked.second;
    if (!plugin || factory == nullptr) return;
    if (!IsUiThread()) {
        // The lambda holds the shared pointer, so the raw pointer is valid when the call runs, and
        // the owner check is then repeated on the user-interface thread.
        PostToUi([plugin] { openEditor(plugin.get()); });
        return;
    }
    EditorWindowEntry entry = GetEditorEntry(factory);
    IPluginEditorHost* host = entry.host;
    // A host whose parent is no longer the current one is not reused: it is taken down here, and
    // the null pointer leads into the creation branch below.
    if (host != nullptr && !host->isParentCurrent()) {
        host->setPlugin(nullptr);
        plugin->Hide();
        plugin->setEditorParent({});
        DetachEditorEntry(factory, entry.state);
        host->destroy();
        host = nullptr;
    }
    const std::string title = TitleOf(*plugin);
    if (host == nullptr) {
        host = CreatePluginEditorHost(title, 800, 600);
        if (host == nullptr) {
            QV_LOG(1) << "[PLUGIN][GUI] no editor window could be made (no main window or window system)"
                      << std::endl;
            return;
        }
        RegisterEditorHost(factory, host);
        StatePtr state = GetEditorEntry(factory).state;
        // The callbacks hold the state weakly, so they do not prolong its life and do nothing once
        // it is gone.
        std::weak_ptr<EditorWindowState> weak = state;
        // Copied now so that the visibility callback need not touch the factory later.
        const int32_t track_id = factory->owner_track_id();
        const int32_t slot = factory->owner_slot();
        host->setVisibilityCallback([weak, track_id, slot](bool shown) {
            StatePtr s = weak.lock();
            if (!s) return;
            s->open = shown;
            // The page's slot list follows what the window really does, the user's own close included.
            if (slot >= 0) PublishPluginWindowEvent(PluginWindowState{track_id, slot, shown ? 1 : 0});
        });
        host->setDestroyedCallback([weak, factory, host] {
            StatePtr s = weak.lock();
            if (!s) return;
            s->open = false;
            // Only a window that goes away by itself still matches here; the teardown paths in
            // this file detach first, which sets the state's host to null.
            if (s->host == host) DetachEditorEntry(factory, s);
        });
        // Before the main window has reported where it is, the cascade starts from the screen's
        // corner: left where the window system puts them, editors opened one after another would
        // cover each other exactly.
        int left = 0, top = 0;
        if (!GetMainShellWindowOrigin(left, top)) left = top = 0;
        const int k = g_cascade_index % kCascadePositions;
        // With the main window at (100, 50) and k = 3, the editor goes to (232, 182): the origin
        // plus 60 plus 3 * 24. The eleventh window starts again at the first position.
        host->moveTo(left + kCascadeOffset + k * kCascadeStep, top + kCascadeOffset + k * kCascadeStep);
        ++g_cascade_index;
    }
    host->setTitle(title);
    host->setPlugin(plugin.get());
    AttachPluginToEditorEntry(factory, plugin);
    host->setResizable(true);
    host->preparePanel();
    // The parent is requested after preparePanel and must be set before the first attempt, which
    // calls Show.
    plugin->setEditorParent(host->getEditorParent());
    StatePtr state = GetEditorEntry(factory).state;
    if (state) state->open = false;
    ResizePtr resize = host->getDeferredResizeState();
    // The generations are read only after the set-up above, so changes made by it do not cancel
    // the new chain.
    if (resize && state && plugin) {
        ExecutePluginEditorOpenAttempt(resize, resize->generation, state, state->generation, factory, plugin,
                                       0);
    }
}

void closeEditorRetained(PluginFactory* factory, PluginPtr plugin) {
    if (factory == nullptr || !plugin) return;
    if (!IsUiThread()) {
        // Capturing the shared pointer keeps the plug-in alive until the posted close has run,
        // even if its slot lets go of it first.
        PostToUi([factory, plugin] { closeEditorRetained(factory, plugin); });
        return;
    }
    HideEditorKeepWindow(factory, plugin);
}

void closeEditor(IPlugin* raw) {
    auto [plugin, factory] = LockPluginAndOwner(raw);
    if (!plugin || factory == nullptr) return;
    closeEditorRetained(factory, plugin);
}

void destroyEditorWindow(PluginFactory* factory) {
    if (factory == nullptr) return;
    EditorWindowEntry entry = GetEditorEntry(factory);
    if (!entry.state) return;
    StatePtr state = entry.state;
    PluginPtr plugin = entry.plugin;
    // Read on the calling thread, so the posted call refers to the window that existed when
    // destruction was requested.
    const uint64_t generation = state->generation;
    if (IsUiThread()) {
        DestroyEditorWindowNow(factory, state, plugin, generation);
    } else {
        PostToUi([factory, state, plugin, generation] {
            DestroyEditorWindowNow(factory, state, plugin, generation);
        });
    }
}

void releaseEditorWindowState(PluginFactory* factory) {
    // Without an entry the state is null, and DetachEditorEntry returns at once.
    DetachEditorEntry(factory, GetEditorEntry(factory).state);
}

bool hasEditorWindow(PluginFactory* factory) { return GetEditorEntry(factory).host != nullptr; }

bool isEditorWindowOpen(PluginFactory* factory) {
    StatePtr state = GetEditorEntry(factory).state;
    return state && state->open;
}

void layoutEditorWindow(PluginFactory* factory) {
    StatePtr state = GetEditorEntry(factory).state;
    if (!state) return;
    const uint64_t generation = state->generation;
    // Posted even from the user-interface thread, so the layout does not run inside the caller;
    // the generation check drops it if the window has changed by then.
    PostToUi([state, generation] {
        IPluginEditorHost* host = state->host;
        if (state->generation == generation && host != nullptr) host->layoutPanel();
    });
}

void resizeEditorWindow(PluginFactory* factory, int width, int height) {
    if (width <= 0 || height <= 0) return;
    StatePtr state = GetEditorEntry(factory).state;
    if (!state) return;
    const uint64_t generation = state->generation;
    PostToUi([state, generation, width, height] {
        IPluginEditorHost* host = state->host;
        if (state->generation != generation || host == nullptr) return;
        int w = 0, h = 0;
        host->getClientSize(w, h);
        // Differences of up to two pixels in both directions count as equal: a request for 800 x
        // 600 leaves an 801 x 598 window alone, but resizes one of 803 x 600.
        if (std::abs(w - width) <= 2 && std::abs(h - height) <= 2) return;
        host->setClientSize(width, height);
        host->relayout();
    });
}

}  // namespace PluginGuiManager

void ApplyPluginEditorSuspendState() {
    // Either source is enough: with a count of 1 and the reason "app" set, popping the count
    // leaves the windows suspended until the reason is cleared too.
    const bool suspended = g_suspend_count != 0 || !g_suspend_reasons.empty();
    if (suspended == g_suspended) return;
    g_suspended = suspended;
    // The hosts are copied under the lock and called after it, so a host may call back into
    // functions that take the mutex.
    std::vector<IPluginEditorHost*> hosts;
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        for (const auto& [factory, entry] : g_entries) {
            if (entry.host != nullptr) hosts.push_back(entry.host);
        }
    }
    for (IPluginEditorHost* host : hosts) host->setSuspended(suspended);
}

void PushPluginEditorSuspend() {
    if (!IsUiThread()) return;
    ++g_suspend_count;
    ApplyPluginEditorSuspendState();
}

void PopPluginEditorSuspend() {
    // A pop without a matching push is ignored, which keeps the count from going negative.
    if (!IsUiThread() || g_suspend_count == 0) return;
    --g_suspend_count;
    ApplyPluginEditorSuspendState();
}

void SetPluginEditorSuspendReason(const std::string& reason, bool active) {
    // Reasons form a set, unlike the count: setting "app" twice needs only one clear. Other names
    // are ignored.
    if (!IsUiThread() || (reason != "app" && reason != "topbar")) return;
    if (active)
        g_suspend_reasons.insert(reason);
    else
        g_suspend_reasons.erase(reason);
    ApplyPluginEditorSuspendState();
}

void ClearPluginEditorSuspendReasons() {
    if (!IsUiThread()) return;
    // Leaves the push count alone, so windows stay suspended while a push is outstanding.
    g_suspend_reasons.clear();
    ApplyPluginEditorSuspendState();
}

bool ArePluginEditorsSuspended() { return g_suspended; }

void CloseAllPluginEditorWindowsForShutdown() {
    if (!IsUiThread()) {
        QV_LOG(1) << "[SHUTDOWN][PLUGIN-GUI] close-all skipped: not UI thread" << std::endl;
        return;
    }
    // Works on copies because DetachEditorEntry locks the same mutex and erases from the map,
    // which would deadlock or break a loop over the map itself.
    std::vector<std::pair<PluginFactory*, EditorWindowEntry>> entries;
    {
        std::lock_guard<std::mutex> lock(g_map_mutex);
        for (const auto& [factory, entry] : g_entries) entries.emplace_back(factory, entry);
    }
    if (entries.empty()) return;
    QV_LOG(2) << "[SHUTDOWN][PLUGIN-GUI] closing hosts=" << entries.size() << std::endl;
    for (auto& [factory, entry] : entries) {
        if (!entry.state || entry.host == nullptr) continue;
        // Raised before any plug-in call, so pending open and confirm steps for this window are
        // already void.
        ++entry.state->generation;
        if (entry.resize) {
            entry.resize->plugin = nullptr;
            entry.resize->applyPending = false;
            ++entry.resize->generation;
        }
        entry.host->setPlugin(nullptr);
        if (entry.plugin) {
            // An exception from one plug-in must not keep the remaining windows from being closed.
            try {
                entry.plugin->Hide();
            } catch (...) {
                QV_LOG(1) << "[SHUTDOWN][PLUGIN-GUI] exception while hiding editor" << std::endl;
            }
            entry.plugin->setEditorParent({});
        }
        entry.host->setVisible(false);
        DetachEditorEntry(factory, entry.state);
        entry.host->destroy();
    }
    // Runs after the last destroy, while the local copies still hold their plug-in references.
    UiRuntimePumpMessages();
}
