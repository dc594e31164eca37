// Loading Xlib and its shared-memory extension on first use. Any thread.
#include "platform/x11_library.h"

#include <mutex>

#include "platform/shared_library.h"

namespace {

struct Loaded {
    SharedLibrary xlib, xext;
    X11Library entries;
    bool complete = false;
};

// Never destroyed: editor windows and captures may still close their displays during static
// destruction.
Loaded& Instance() {
    static Loaded* const loaded = new Loaded();
    return *loaded;
}

bool Load(Loaded& l, std::string& error) {
    if (!l.xlib.open({"libX11.so.6"}, error) || !l.xext.open({"libXext.so.6"}, error)) return false;
#define QV_X11_RESOLVE(library, name) \
    if (!l.library.resolve(l.entries.name, #name, error)) return false;
    QV_X11_ENTRY_POINTS(QV_X11_RESOLVE)
#undef QV_X11_RESOLVE
    return true;
}

}  // namespace

const X11Library* LoadX11Library(std::string& error) {
    static std::mutex mutex;
    Loaded& loaded = Instance();
    std::lock_guard<std::mutex> lock(mutex);
    if (!loaded.complete) loaded.complete = Load(loaded, error);
    return loaded.complete ? &loaded.entries : nullptr;
}

const X11Library& X11() { return Instance().entries; }
