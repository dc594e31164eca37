// The recording editor window system of tests and headless runs. User-interface thread.
#include <algorithm>

#include "platform/editor_windows.h"

// Keeps a table of pretend windows in memory, so that editor window code can run without a
// display. The creating calls add an entry and return its id, with 0 meaning failure; later calls
// look the entry up and do nothing, or report false, when it is gone. Visibility and size changes,
// close requests and destruction reach the window's listener, while raise, focus and redraw only
// add to counters in the entry.
EditorWindowId FakeEditorWindowSystem::createTopLevel(const std::string& title, int width, int height,
                                                      EditorWindowListener* listener) {
    if (failTopLevel) return 0;
    const EditorWindowId id = ++next_;
    Window& w = windows_[id];
    w.listener = listener;
    w.title = title;
    w.topLevel = true;
    w.width = std::max(1, width);
    w.height = std::max(1, height);
    return id;
}

EditorWindowId FakeEditorWindowSystem::createPanel(EditorWindowId parent) {
    // A panel needs a living parent. No listener is set here, so size or visibility changes on a
    // panel notify nobody.
    if (failPanel || !isAlive(parent)) return 0;
    const EditorWindowId id = ++next_;
    Window& w = windows_[id];
    w.parent = parent;
    w.visible = true;
    return id;
}

FakeEditorWindowSystem::Window* FakeEditorWindowSystem::get(EditorWindowId id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
}

const FakeEditorWindowSystem::Window* FakeEditorWindowSystem::find(EditorWindowId id) const {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : &it->second;
}

void FakeEditorWindowSystem::setTitle(EditorWindowId id, const std::string& title) {
    if (Window* w = get(id)) w->title = title;
}

void FakeEditorWindowSystem::setVisible(EditorWindowId id, bool visible) {
    Window* w = get(id);
    // Setting the present state again returns early, so the listener hears only real changes.
    if (w == nullptr || w->visible == visible) return;
    w->visible = visible;
    if (w->listener != nullptr) w->listener->onShownChanged(visible);
}

bool FakeEditorWindowSystem::isVisible(EditorWindowId id) const {
    const Window* w = find(id);
    return w != nullptr && w->visible;
}

void FakeEditorWindowSystem::raise(EditorWindowId id, bool activate) {
    if (Window* w = get(id)) {
        ++w->raised;
        if (activate) ++w->activated;
    }
}

void FakeEditorWindowSystem::move(EditorWindowId id, int x, int y) {
    if (Window* w = get(id)) {
        w->x = x;
        w->y = y;
    }
}

void FakeEditorWindowSystem::setClientSize(EditorWindowId id, int width, int height) {
    Window* w = get(id);
    if (w == nullptr) return;
    // Clamped before the comparison: asking 0 by 0 of a 1 by 1 window counts as unchanged and
    // sends no event.
    width = std::max(1, width);
    height = std::max(1, height);
    if (w->width == width && w->height == height) return;
    w->width = width;
    w->height = height;
    if (w->listener != nullptr) w->listener->onClientResized(width, height);
}

bool FakeEditorWindowSystem::clientSize(EditorWindowId id, int& width, int& height) const {
    const Window* w = find(id);
    if (w == nullptr) return false;
    width = w->width;
    height = w->height;
    return true;
}

void FakeEditorWindowSystem::destroy(EditorWindowId id) {
    Window* w = get(id);
    if (w == nullptr) return;
    // Descendants go first, while the parent links that lead to them still exist; none of them
    // gets an onDestroyed call.
    for (EditorWindowId child : descendants(id)) windows_.erase(child);
    EditorWindowListener* listener = w->listener;
    windows_.erase(id);
    // The entry is already gone here, so a listener that looks up `id` finds nothing and a
    // repeated destroy returns early.
    if (listener != nullptr) listener->onDestroyed();
}

std::vector<EditorWindowId> FakeEditorWindowSystem::descendants(EditorWindowId id) {
    std::vector<EditorWindowId> out;
    std::vector<EditorWindowId> frontier{id};
    while (!frontier.empty()) {
        // With panel 2 under window 1 and child 3 under panel 2, 1 yields 2, then 2 yields 3; `id`
        // itself is left out.
        const EditorWindowId parent = frontier.back();
        frontier.pop_back();
        for (const auto& [child, w] : windows_) {
            if (w.parent == parent) {
                out.push_back(child);
                frontier.push_back(child);
            }
        }
    }
    return out;
}

void FakeEditorWindowSystem::fitChild(EditorWindowId child, int width, int height) {
    if (Window* w = get(child)) {
        // Written directly, past setClientSize, so there is no minimum of 1 and no listener call.
        w->x = w->y = 0;
        w->width = width;
        w->height = height;
        w->visible = true;
    }
}

void FakeEditorWindowSystem::focus(EditorWindowId id) {
    if (Window* w = get(id)) ++w->focused;
}

void FakeEditorWindowSystem::redraw(EditorWindowId id) {
    if (Window* w = get(id)) ++w->redrawn;
}

EditorWindowId FakeEditorWindowSystem::addChild(EditorWindowId parent, int width, int height) {
    if (!isAlive(parent)) return 0;
    const EditorWindowId id = ++next_;
    Window& w = windows_[id];
    w.parent = parent;
    w.width = width;
    w.height = height;
    return id;
}

void FakeEditorWindowSystem::userResize(EditorWindowId id, int width, int height) {
    setClientSize(id, width, height);
}

void FakeEditorWindowSystem::userClose(EditorWindowId id) {
    Window* w = get(id);
    // Only passes the request on; the entry stays until destroy is called.
    if (w != nullptr && w->listener != nullptr) w->listener->onCloseRequested();
}

std::vector<EditorWindowId> FakeEditorWindowSystem::topLevels() const {
    std::vector<EditorWindowId> out;
    for (const auto& [id, w] : windows_) {
        if (w.topLevel) out.push_back(id);
    }
    return out;
}
