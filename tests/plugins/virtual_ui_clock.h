// The user-interface thread's queue on a virtual clock (milliseconds), for tests of code that posts and
// schedules user-interface calls: a callback runs only when the test moves the clock past its time, in
// time order, on the test's thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "foundation/ui_runtime.h"

namespace virtual_ui {

inline int64_t g_now = 0;
inline std::multimap<int64_t, UiCallback> g_timers;
inline std::thread::id g_ui_thread;

inline bool OnUi() { return std::this_thread::get_id() == g_ui_thread; }
inline void Post(UiCallback cb) { g_timers.emplace(g_now, std::move(cb)); }
inline void Schedule(int32_t delay_ms, UiCallback cb) {
    g_timers.emplace(g_now + std::max(delay_ms, 1), std::move(cb));
}
inline void AdvanceTo(int64_t until) {
    while (!g_timers.empty() && g_timers.begin()->first <= until) {
        auto it = g_timers.begin();
        g_now = std::max(g_now, it->first);
        UiCallback cb = std::move(it->second);
        g_timers.erase(it);
        cb();
    }
    g_now = until;
}
inline void Advance(int64_t ms) { AdvanceTo(g_now + ms); }

// Makes the calling thread the user-interface thread, with the clock at zero and nothing queued.
inline void Install() {
    g_now = 0;
    g_timers.clear();
    g_ui_thread = std::this_thread::get_id();
    UiRuntimeHooks hooks;
    hooks.isUiThread = &OnUi;
    hooks.post = &Post;
    hooks.schedule = &Schedule;
    PublishUiRuntimeHooks(hooks);
    UiRuntimeContext context;
    context.published = true;
    SetUiRuntimeContext(context);
}
// Drops what is still queued and takes the hooks down.
inline void Uninstall() {
    g_timers.clear();
    ClearUiRuntimeContext();
    UnpublishUiRuntimeHooks();
}

}  // namespace virtual_ui
