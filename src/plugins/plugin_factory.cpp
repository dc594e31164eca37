// PluginFactory: one slot's plug-in holder. Creation runs on the user-interface thread; the slot
// contents are published atomically for the core thread, which reads them once per block.
#include "plugins/plugin_factory.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "foundation/logging.h"
#include "foundation/runtime_flags.h"
#include "foundation/ui_runtime.h"
#include "plugins/native_plugin_hook.h"
#include "plugins/plugin_gui_manager.h"
#include "plugins/plugin_text.h"
#include "plugins/vst2_plugin.h"
#include "plugins/vst3_plugin.h"

namespace {

// Lets a block that loaded the plug-in just before it was taken out finish with it.
void LetRunningBlockFinish() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

// Cleanup runs through the caller's reference, so the object itself goes only when the last shared
// pointer to it does. Null is accepted because callers pass on whatever the slot exchange gave
// them.
void CleanupSwallowing(const std::shared_ptr<IPlugin>& plugin) {
    if (!plugin) return;
    try {
        plugin->cleanup();
    } catch (...) {
        // A plug-in that fails to clean up is still released; nothing more can be done with it.
    }
}

}  // namespace

// Counts a posted task as running, under the same mutex the destructor waits with. A null state or
// a closing holder leaves the guard inactive, and the task must then return without touching its
// captured `this`. The state is shared, so the task can make this test even when the holder is
// gone.
PluginFactoryDispatchGuard::PluginFactoryDispatchGuard(std::shared_ptr<PluginFactoryDispatchState> state)
    : state_(std::move(state)) {
    if (!state_ || state_->closing.load()) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closing.load()) return;
        ++state_->activeTasks;
        active_ = true;
    }
    // The destructor may have set closing between the test and the increment; it then waits only for
    // tasks it saw, so this one withdraws.
    if (state_->closing.load()) release();
}

// Safe to call twice: the constructor may have withdrawn already, and the guard's destructor calls
// it again. The count drops under the mutex so that the waiting destructor cannot miss the change
// between its test and its sleep.
void PluginFactoryDispatchGuard::release() {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->activeTasks;
        active_ = false;
    }
    state_->idle.notify_all();
}

PluginFactory::PluginFactory()
    : dispatch_state_(std::make_shared<PluginFactoryDispatchState>()),
      load_status_(std::make_shared<std::atomic<int32_t>>(kPluginLoadIdle)) {
    // The status sits in its own shared cell so that a queued apply keeps the cell it was
    // scheduled with, even after a reset has put a new one in the holder.
    deferred_snapshot_status_.store(std::make_shared<std::atomic<int32_t>>(kSnapshotIdle));
}

PluginFactory::~PluginFactory() {
    if (dispatch_state_) {
        // Set before the count is looked at, so a task that starts from here on gets an inactive
        // guard and only those already counted are waited for.
        dispatch_state_->closing.store(true);
        std::unique_lock<std::mutex> lock(dispatch_state_->mutex);
        // The wait gives up the mutex while it sleeps, which running tasks need to lower the
        // count. It returns false only when tasks are still counted after 2500 ms.
        if (!dispatch_state_->idle.wait_for(lock, std::chrono::milliseconds(2500),
                                            [this] { return dispatch_state_->activeTasks == 0; })) {
            QV_LOG(1) << "[SHUTDOWN][WARN] PluginFactory active callback wait timed out callbacks="
                      << dispatch_state_->activeTasks << std::endl;
        }
    }
    // An exception leaving a destructor would end the program. The fallback empties the slot by
    // hand and only drops the editor manager's state for this holder; the lock taken inside
    // unloadPlugin has been released by the unwinding, so taking it again does not block.
    try {
        unloadPlugin();
    } catch (...) {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        plugin_.store(nullptr);
        bypassed_.store(false);
        PluginGuiManager::releaseEditorWindowState(this);
    }
}

void PluginFactory::setOwnerTrack(Song* song, int track_id) {
    owner_song_ = song;
    owner_track_id_ = track_id;
}

// The acquire load pairs with the release in storePlugin_ and exchangePlugin, so a reader sees the
// instance as it was before publication. The returned copy keeps the plug-in alive even if the
// slot is emptied meanwhile.
std::shared_ptr<IPlugin> PluginFactory::getPlugin() const { return plugin_.load(std::memory_order_acquire); }

bool PluginFactory::hasPlugin() const { return plugin_.load(std::memory_order_acquire) != nullptr; }

void PluginFactory::storePlugin_(std::shared_ptr<IPlugin> plugin) {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    plugin_.store(std::move(plugin), std::memory_order_release);
}

std::shared_ptr<IPlugin> PluginFactory::exchangePlugin(std::shared_ptr<IPlugin> plugin) {
    // Set before the exchange, so a thread that reads the new plug-in from the slot also finds its
    // owner. The replaced instance keeps its old owner value, and passing null simply empties the
    // slot.
    if (plugin) plugin->owner = this;
    std::lock_guard<std::mutex> lock(slot_mutex_);
    return plugin_.exchange(std::move(plugin), std::memory_order_acq_rel);
}

void PluginFactory::releasePlugin() { unloadPlugin(); }

int32_t PluginFactory::getLoadStatus() const { return load_status_ ? load_status_->load() : kPluginLoadFailed; }

int32_t PluginFactory::getDeferredSnapshotStatus() const {
    std::shared_ptr<std::atomic<int32_t>> cell = deferred_snapshot_status_.load();
    return cell ? cell->load() : kSnapshotFailed;
}

void PluginFactory::resetLoadStatus() {
    if (load_status_) load_status_->store(kPluginLoadIdle);
}

// An apply still queued holds the old cell, finds it no longer scheduled and returns without
// loading. The fresh idle cell is what lets the next beginDeferredSnapshotApply start, as that
// accepts only kSnapshotIdle.
void PluginFactory::resetDeferredSnapshotStatus_() {
    if (std::shared_ptr<std::atomic<int32_t>> old = deferred_snapshot_status_.load()) old->store(kSnapshotFailed);
    deferred_snapshot_status_.store(std::make_shared<std::atomic<int32_t>>(kSnapshotIdle));
}

// Off the user-interface thread this posts itself and returns at once, so the caller learns the
// outcome from the load status. The checks on path, file and type come before the slot is touched:
// a request they refuse leaves the present plug-in in place, while a failure after them leaves the
// slot empty.
void PluginFactory::createPlugin(PluginType type, const std::wstring& path, int sample_rate, int block_size,
                                 int slot) {
    if (sample_rate <= 0) sample_rate = 44100;
    if (block_size <= 0) block_size = 64;
    std::shared_ptr<std::atomic<int32_t>> status = load_status_;
    // Stored before the post. Otherwise a polling thread could still read kPluginLoadPublished
    // from the previous load and take it for the result of this one.
    status->store(kPluginLoadRequested);
    const std::string utf8 = Utf16ToUtf8Replacing(path);
    if (!IsUiThread()) {
        if (IsUiRuntimePublished()) {
            std::shared_ptr<PluginFactoryDispatchState> state = dispatch_state_;
            // The dispatch state and status cell are captured as shared pointers, so the task can
            // use them after the holder is gone; `this` is used only behind an active guard. The
            // path is copied because the caller does not wait.
            PostToUi([this, state, status, type, path, sample_rate, block_size, slot] {
                PluginFactoryDispatchGuard guard(state);
                if (!guard.active()) return;
                if (IsAppShuttingDown()) {
                    status->store(kPluginLoadFailed);
                    return;
                }
                try {
                    createPlugin(type, path, sample_rate, block_size, slot);
                } catch (const std::exception& e) {
                    // A posted load that fails must not leave the core thread waiting 20 s for it.
                    QV_LOG(1) << "[DIAG] PluginError name=" << Utf16ToUtf8Replacing(path)
                              << " code=create_exception detail=" << e.what() << std::endl;
                    status->store(kPluginLoadFailed);
                }
            });
            return;
        }
        QV_LOG_AS(3, 1) << "PluginFactory::createPlugin: fuera del hilo UI y sin main loop. Abort." << std::endl;
        status->store(kPluginLoadFailed);
        return;
    }
    if (IsAppShuttingDown()) {
        status->store(kPluginLoadFailed);
        return;
    }
    if (path.empty()) {
        QV_LOG_AS(3, 1) << "PluginFactory::createPlugin: ruta vacía." << std::endl;
        QV_LOG(1) << "[DIAG] PluginError name=(empty) code=empty_path" << std::endl;
        status->store(kPluginLoadFailed);
        return;
    }
    // A built-in effect is named by an id handed to its creator, not by a file, so only the other
    // types are looked up on disk.
    if (type != PluginType::NATIVE) {
        // Not-found means missing; any other error of the test reaches the caller.
        if (!std::filesystem::exists(std::filesystem::path(utf8))) {
            QV_LOG_AS(3, 1) << "PluginFactory::createPlugin: no existe el archivo: " << utf8 << std::endl;
            QV_LOG(1) << "[DIAG] PluginError name=" << utf8 << " code=missing_file" << std::endl;
            status->store(kPluginLoadFailed);
            return;
        }
    }
    if (type == PluginType::VST2 && !Vst2SupportEnabled()) {
        QV_LOG_AS(3, 1) << "PluginFactory::createPlugin: VST2 disabled by build flag. Path=" << utf8 << std::endl;
        status->store(kPluginLoadFailed);
        return;
    }
    // From here the present plug-in is given up and is not put back if the new one fails. A
    // snapshot still queued for it is abandoned first, and the bypass does not carry over to its
    // successor.
    resetDeferredSnapshotStatus_();
    bypassed_.store(false);
    std::shared_ptr<IPlugin> old;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        // Blocks starting after this read an empty slot, while `old` keeps the instance alive
        // through the steps below.
        old = plugin_.exchange(nullptr);
    }
    if (old) {
        // The order matters: the editor closes while the plug-in still works, then a block that
        // already read the pointer gets its 3 ms, and only then is the plug-in cleaned up.
        PluginGuiManager::closeEditorRetained(this, old);
        LetRunningBlockFinish();
        CleanupSwallowing(old);
        old.reset();
    }
    std::shared_ptr<IPlugin> created;
    try {
        if (type == PluginType::VST2) {
            created =
                std::make_shared<Vst2Plugin>(this, path, EditorParentHandle{}, sample_rate, block_size, 0);
        } else if (type == PluginType::VST3) {
            created = std::make_shared<Vst3Plugin>(this, path, EditorParentHandle{}, sample_rate, block_size);
        } else if (type == PluginType::NATIVE) {
            const NativePluginCreator creator = GetNativePluginCreator();
            // With no creator installed `created` stays empty, and the load ends in the common
            // failure path below.
            if (creator == nullptr) {
                QV_LOG(1) << "[PLUGIN] Built-in effects are not available in this build yet; load refused. id="
                          << utf8 << std::endl;
            } else {
                created = creator(this, path, static_cast<double>(sample_rate), block_size);
            }
        } else {
            QV_LOG_AS(3, 1) << "PluginFactory::createPlugin: tipo no soportado." << std::endl;
        }
    } catch (const std::exception& e) {
        QV_LOG_AS(3, 1) << "Excepción al crear plugin: " << e.what() << std::endl;
        created.reset();
    } catch (...) {
        QV_LOG_AS(3, 1) << "Error desconocido al crear plugin." << std::endl;
        created.reset();
    }
    // An instance can be constructed and still report that it did not load. It is dropped here,
    // before the core thread could pick it up from the slot.
    if (created && !created->isLoaded()) {
        QV_LOG(1) << "[DIAG] PluginError name=" << utf8 << " code=init_failed_not_published" << std::endl;
        created.reset();
    }
    if (!created) {
        QV_LOG(1) << "[DIAG] PluginError name=" << utf8 << " code=create_failed" << std::endl;
        // closeEditorRetained kept the slot's window for a successor. As there is none, the window
        // goes too.
        PluginGuiManager::destroyEditorWindow(this);
    }
    if (created) created->owner = this;
    // Noted before the move, which leaves `created` empty.
    const bool published = created != nullptr;
    storePlugin_(std::move(created));
    // Written after the slot, so a thread that polls and sees kPluginLoadPublished finds the
    // plug-in already there.
    status->store(published ? kPluginLoadPublished : kPluginLoadFailed);
    if (published) {
        QV_LOG(1) << "[DIAG] PluginLoad name=" << utf8 << " type=" << PluginTypeName(type) << std::endl;
    }
    (void)slot;
}

// From another thread the two resets happen at once on the caller and again when the posted call
// runs; the slot is emptied only in that second pass. Without a user-interface runtime the work is
// done on the calling thread, leaving windows alone.
void PluginFactory::removePlugin() {
    resetDeferredSnapshotStatus_();
    resetLoadStatus();
    if (!IsUiThread() && IsUiRuntimePublished()) {
        std::shared_ptr<PluginFactoryDispatchState> state = dispatch_state_;
        PostToUi([this, state] {
            PluginFactoryDispatchGuard guard(state);
            if (guard.active()) removePlugin();
        });
        return;
    }
    std::shared_ptr<IPlugin> old;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        old = plugin_.exchange(nullptr);
        bypassed_.store(false);
    }
    // Windows may be closed only on their own thread while its runtime is up. Otherwise just the
    // editor manager's state for this holder is released.
    const bool windows = IsUiThread() && IsUiRuntimePublished();
    // A slot without a plug-in can still have a window, so this path clears the window or its
    // state as well.
    if (!old) {
        QV_LOG_AS(3, 1) << "PluginFactory::removePlugin: no hay plugin." << std::endl;
        if (windows)
            PluginGuiManager::destroyEditorWindow(this);
        else
            PluginGuiManager::releaseEditorWindowState(this);
        return;
    }
    if (windows) {
        PluginGuiManager::closeEditorRetained(this, old);
        PluginGuiManager::destroyEditorWindow(this);
    } else {
        PluginGuiManager::releaseEditorWindowState(this);
    }
    LetRunningBlockFinish();
    CleanupSwallowing(old);
}

// Never posts, which is what lets the destructor use it: by then the holder is closing, and a
// posted task would get an inactive guard and do nothing.
void PluginFactory::unloadPlugin() {
    resetDeferredSnapshotStatus_();
    std::shared_ptr<IPlugin> old;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        old = plugin_.exchange(nullptr);
        bypassed_.store(false);
    }
    if (old && IsUiThread() && IsUiRuntimePublished()) {
        PluginGuiManager::closeEditorRetained(this, old);
        PluginGuiManager::destroyEditorWindow(this);
    } else {
        PluginGuiManager::releaseEditorWindowState(this);
    }
    CleanupSwallowing(old);
}

// Ownership passes to the caller, and the instance's owner and the slot's bypass stay as they
// were. An empty slot returns null without the wait.
std::shared_ptr<IPlugin> PluginFactory::takePlugin() {
    std::shared_ptr<IPlugin> taken;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        taken = plugin_.exchange(nullptr);
    }
    if (taken) LetRunningBlockFinish();
    return taken;
}

// Null is ignored rather than emptying the slot. Unlike exchangePlugin this leaves the instance's
// owner as it is and does not hand back what it replaces.
void PluginFactory::installPlugin(std::shared_ptr<IPlugin> plugin) {
    if (plugin) storePlugin_(std::move(plugin));
}

// True means the apply was scheduled or has run, not that the file was loaded; the outcome is in
// the status cell. On the user-interface thread it runs before the return, so even a LoadChunk
// that throws gives true, with the status at kSnapshotFailed.
bool PluginFactory::beginDeferredSnapshotApply(const std::string& snapshot_path) {
    if (snapshot_path.empty() || IsAppShuttingDown()) return false;
    std::shared_ptr<IPlugin> plugin = getPlugin();
    std::shared_ptr<std::atomic<int32_t>> cell = deferred_snapshot_status_.load();
    if (!plugin || !cell) return false;
    int32_t expected = kSnapshotIdle;
    // Only one caller can move a cell from idle to scheduled. Once it holds 1, 2 or 3, further
    // requests get false until resetDeferredSnapshotStatus_ installs a new cell.
    if (!cell->compare_exchange_strong(expected, kSnapshotScheduled)) return false;
    const int track_id = owner_track_id_;
    // The apply runs only while this holder still holds the very plug-in it was scheduled for; the
    // dispatch guard keeps the holder alive for the check.
    auto apply = [this, plugin, snapshot_path, cell, track_id] {
        if (cell->load() != kSnapshotScheduled) return;
        if (IsAppShuttingDown() || !IsUiRuntimePublished()) {
            QV_LOG(2) << "[DIAG] DeferredSnapshotApply aborted: shutdown trackId=" << track_id
                      << " snapshot=" << snapshot_path << std::endl;
            cell->store(kSnapshotFailed);
            return;
        }
        // Comparing pointers is enough here: the captured `plugin` keeps the instance alive, so a
        // newer plug-in cannot have the same address.
        if (getPlugin() != plugin) {
            QV_LOG(2) << "[DIAG] DeferredSnapshotApply aborted: stale target trackId=" << track_id
                      << " snapshot=" << snapshot_path << std::endl;
            cell->store(kSnapshotFailed);
            return;
        }
        try {
            plugin->LoadChunk(snapshot_path.c_str());
            int32_t scheduled = kSnapshotScheduled;
            // A plain store could overwrite a reset made while LoadChunk ran. The exchange
            // succeeds only if the cell is still at 1, so an abandoned cell stays at 3.
            cell->compare_exchange_strong(scheduled, kSnapshotApplied);
        } catch (...) {
            cell->store(kSnapshotFailed);
        }
    };
    if (IsUiThread()) {
        apply();
        return true;
    }
    if (!IsUiRuntimePublished()) {
        // Nothing would ever run the apply, so the cell must not stay at scheduled.
        cell->store(kSnapshotFailed);
        return false;
    }
    std::shared_ptr<PluginFactoryDispatchState> state = dispatch_state_;
    PostToUi([state, cell, apply] {
        PluginFactoryDispatchGuard guard(state);
        if (!guard.active() || IsAppShuttingDown()) {
            cell->store(kSnapshotFailed);
            return;
        }
        apply();
    });
    return true;
}

// The plug-in is looked up when the posted call runs, not when it was requested, so a plug-in
// swapped in between is the one shown.
void PluginFactory::Show() {
    QV_LOG_AS(3, 1) << "PluginFactory::Show() START" << std::endl;
    if (IsUiThread()) {
        if (std::shared_ptr<IPlugin> plugin = getPlugin()) {
            PluginGuiManager::openEditor(plugin.get());
            QV_LOG_AS(3, 1) << "PluginFactory::Show() END" << std::endl;
        } else {
            QV_LOG_AS(3, 1) << "PluginFactory::Show(): ERROR no plugin loaded" << std::endl;
        }
        return;
    }
    if (!IsUiRuntimePublished()) return;
    std::shared_ptr<PluginFactoryDispatchState> state = dispatch_state_;
    PostToUi([this, state] {
        PluginFactoryDispatchGuard guard(state);
        if (guard.active()) Show();
    });
}

void PluginFactory::Hide() {
    std::shared_ptr<IPlugin> plugin = getPlugin();
    if (!plugin) return;
    if (IsUiThread()) {
        PluginGuiManager::closeEditor(plugin.get());
    } else if (IsUiRuntimePublished()) {
        // The task captures the instance instead of the holder, so it needs no dispatch guard. It
        // closes the editor of the plug-in held at the time of the call, even if that has left the
        // slot since.
        PostToUi([plugin] { PluginGuiManager::closeEditor(plugin.get()); });
    }
}

void PluginFactory::closeEditorForMove() {
    if (!IsUiRuntimePublished()) return;
    std::shared_ptr<IPlugin> plugin;
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        // Picked now rather than in the task, because the slot may hold another plug-in by the
        // time the task runs.
        plugin = plugin_.load();
    }
    if (!plugin) return;
    std::shared_ptr<PluginFactoryDispatchState> state = dispatch_state_;
    PostToUi([this, state, plugin] {
        PluginFactoryDispatchGuard guard(state);
        if (guard.active()) PluginGuiManager::closeEditorRetained(this, plugin);
    });
}

void PluginFactory::destroyEditor() { PluginGuiManager::destroyEditorWindow(this); }

bool PluginFactory::isEditorWindowOpen() { return PluginGuiManager::isEditorWindowOpen(this); }

void PluginFactory::layoutEditor() {
    if (PluginGuiManager::hasEditorWindow(this)) PluginGuiManager::layoutEditorWindow(this);
}

void PluginFactory::resizeEditor(int width, int height) {
    if (width > 0 && height > 0 && PluginGuiManager::hasEditorWindow(this)) {
        PluginGuiManager::resizeEditorWindow(this, width, height);
    }
}

// Turns a raw pointer into a shared one by asking the owner's slot. The result is empty once the
// slot holds something else, for example after exchangePlugin, which leaves the old owner value in
// place. The raw pointer is read here, so it must still point to a live plug-in.
std::shared_ptr<IPlugin> LockOwnedPlugin(IPlugin* plugin) {
    if (plugin == nullptr || plugin->owner == nullptr) return {};
    std::shared_ptr<IPlugin> held = plugin->owner->getPlugin();
    return held.get() == plugin ? held : nullptr;
}
