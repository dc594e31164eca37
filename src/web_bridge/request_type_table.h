// The page protocol's dispatch table: every request type the dispatcher recognises, the stage that
// owns it, and the handler bound to it. Subsystems bind their handlers and routers at start-up;
// a type with no handler bound is answered as unhandled. User-interface thread only.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class WebView;

// One page message as the handlers receive it. The message and the views live only for the call.
struct WebRequest {
    WebView* sender = nullptr;     // the view that sent the message; replies go here
    WebView* main_view = nullptr;  // the current page view (the same one in normal operation)
    std::string type;
    std::string request_id;
    std::string file_path;  // "filepath", else "path", when a non-empty string
    const nlohmann::json& message;
};

// The stages in the order the dispatcher tries them.
enum class WebRequestStage {
    kChromeCommand = 1,    // window commands of the main window
    kDispatcherHead = 2,   // requests answered at the head of the dispatcher
    kTransportRouter = 3,  // transport, tempo and metronome
    kMidiMapRouter = 4,    // MIDI mapping
    kMainChain = 5,        // one handler per type
};

struct WebRequestTypeInfo {
    std::string_view type;
    WebRequestStage stage;
    bool main_view_only;  // ignored, without a reply, when the sender is not the main view
};

// The 215 recognised types in dispatch order.
const std::vector<WebRequestTypeInfo>& RecognisedWebRequestTypes();

using WebRequestHandler = std::function<void(const WebRequest&)>;
// A router (or the chrome-command stage) answers true when it claimed the type.
using WebRequestRouter = std::function<bool(const WebRequest&)>;

class WebRequestTable {
public:
    WebRequestTable();

    // Binds the handler of one type of the head or the main chain. False for a type that is not
    // recognised or belongs to a router stage.
    bool BindHandler(std::string_view type, WebRequestHandler handler);
    // Binds the router of the chrome, transport or MIDI-mapping stage (replacing an earlier one).
    bool BindRouter(WebRequestStage stage, WebRequestRouter router);
    void UnbindAll();

    // Routes one request through the stages; false when no stage claimed it.
    bool Route(const WebRequest& request) const;

private:
    struct Entry {
        WebRequestStage stage;
        bool main_view_only;
        WebRequestHandler handler;
    };
    std::unordered_map<std::string_view, Entry> entries_;
    WebRequestRouter chrome_;
    WebRequestRouter transport_;
    WebRequestRouter midi_map_;
};

// The table the program's dispatcher uses.
WebRequestTable& GetWebRequestTable();
