// The windows plug-in editors live in: a top-level editor window holding one child panel, into which
// a plug-in embeds its own editor (the panel's X11 window id, XEmbed style). The program uses the X11
// implementation when a display opens; tests and headless runs use the recording fake. Everything
// here runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A window of the system (an X11 window id for the X11 system); 0 is none.
using EditorWindowId = uint64_t;

// What a top-level window tells its owner. Changes the owner makes itself are reported before its
// call returns, as a native window reports its own show and size changes; the user's actions (a
// close button, a resize by the window manager) arrive while events are processed.
class EditorWindowListener {
public:
    virtual ~EditorWindowListener() = default;
    virtual void onClientResized(int width, int height) = 0;
    virtual void onCloseRequested() = 0;
    virtual void onShownChanged(bool shown) = 0;
    // The last call for the window; the listener may delete itself in it.
    virtual void onDestroyed() = 0;
};

class EditorWindowSystem {
public:
    virtual ~EditorWindowSystem() = default;

    // A top-level tool window whose client area is width x height (at least 1 x 1); 0 on failure.
    virtual EditorWindowId createTopLevel(const std::string& title, int width, int height,
                                          EditorWindowListener* listener) = 0;
    // A visible child window of `parent` at 0, 0, size 1 x 1; 0 on failure.
    virtual EditorWindowId createPanel(EditorWindowId parent) = 0;
    virtual bool isAlive(EditorWindowId id) const = 0;
    virtual void setTitle(EditorWindowId id, const std::string& title) = 0;
    virtual void setVisible(EditorWindowId id, bool visible) = 0;
    virtual bool isVisible(EditorWindowId id) const = 0;
    // Raises the window; with `activate` it also asks for the input focus.
    virtual void raise(EditorWindowId id, bool activate) = 0;
    virtual void move(EditorWindowId id, int x, int y) = 0;
    // Sizes the client area (a panel: its whole size, placed at 0, 0 of its parent).
    virtual void setClientSize(EditorWindowId id, int width, int height) = 0;
    virtual bool clientSize(EditorWindowId id, int& width, int& height) const = 0;
    // Destroys the window and its children; a top-level's listener hears onDestroyed before it returns.
    virtual void destroy(EditorWindowId id) = 0;
    // Windows below `id` at any depth (those a plug-in made in the panel), parents first.
    virtual std::vector<EditorWindowId> descendants(EditorWindowId id) = 0;
    // Shows a plug-in's window at 0, 0 with the given size.
    virtual void fitChild(EditorWindowId child, int width, int height) = 0;
    virtual void focus(EditorWindowId id) = 0;
    virtual void redraw(EditorWindowId id) = 0;
    // The pixel scale of the screen the window is on; 1.0 when unknown.
    virtual double dpiScale(EditorWindowId) const { return 1.0; }
    // The value a plug-in receives as its parent, and its platform type text.
    virtual void* nativeHandle(EditorWindowId id) const { return reinterpret_cast<void*>(id); }
    virtual const char* platformType() const { return "X11EmbedWindowID"; }
    // Delivers what the system has queued (user closes, resizes). The descriptor to watch for it, or -1.
    virtual void processEvents() {}
    virtual int connectionFd() const { return -1; }
};

// The X11 system on the display of $DISPLAY; null (and the reason) when none can be opened.
std::unique_ptr<EditorWindowSystem> CreateX11EditorWindowSystem(std::string* error);

// The fake: keeps every window as a record, reports like the X11 system, and lets a test act as the
// user or as a plug-in that embeds its own windows.
class FakeEditorWindowSystem final : public EditorWindowSystem {
public:
    struct Window {
        EditorWindowId parent = 0;
        EditorWindowListener* listener = nullptr;
        std::string title;
        bool visible = false;
        bool topLevel = false;
        int x = 0, y = 0, width = 1, height = 1;
        int raised = 0, activated = 0, focused = 0, redrawn = 0;
    };

    EditorWindowId createTopLevel(const std::string& title, int width, int height,
                                  EditorWindowListener* listener) override;
    EditorWindowId createPanel(EditorWindowId parent) override;
    bool isAlive(EditorWindowId id) const override { return windows_.count(id) != 0; }
    void setTitle(EditorWindowId id, const std::string& title) override;
    void setVisible(EditorWindowId id, bool visible) override;
    bool isVisible(EditorWindowId id) const override;
    void raise(EditorWindowId id, bool activate) override;
    void move(EditorWindowId id, int x, int y) override;
    void setClientSize(EditorWindowId id, int width, int height) override;
    bool clientSize(EditorWindowId id, int& width, int& height) const override;
    void destroy(EditorWindowId id) override;
    std::vector<EditorWindowId> descendants(EditorWindowId id) override;
    void fitChild(EditorWindowId child, int width, int height) override;
    void focus(EditorWindowId id) override;
    void redraw(EditorWindowId id) override;

    // Test controls.
    const Window* find(EditorWindowId id) const;
    // A window a plug-in makes inside `parent`.
    EditorWindowId addChild(EditorWindowId parent, int width, int height);
    // The user resizes the window (the size its listener then hears) or presses its close button.
    void userResize(EditorWindowId id, int width, int height);
    void userClose(EditorWindowId id);
    std::vector<EditorWindowId> topLevels() const;
    bool failTopLevel = false;
    bool failPanel = false;

private:
    Window* get(EditorWindowId id);
    std::map<EditorWindowId, Window> windows_;
    EditorWindowId next_ = 0x100;
};
