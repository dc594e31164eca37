// libFuzzer target over the page message path: parsing, the envelope, receipts, routing, the
// request frame's readers and the replies. Every text that reaches the view must be one JSON
// object with a "uiStateSeq", written as the serialiser writes it, whatever the page sent; and every
// handler must see the message as the general parser reads it (an escaped lone surrogate read as
// U+FFFD), whichever reader read it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "../tests/web_bridge/same_json_document.h"
#include "requests/request_frame.h"
#include "web_bridge/message_dispatcher.h"
#include "web_bridge/replies.h"
#include "web_bridge/request_type_table.h"
#include "web_bridge/web_view.h"

namespace {

// Runs each input as one page message through the dispatcher and traps when a reply or a parsed
// message breaks the rules. The request table, its one-track song and the checking view are built
// once and reused for every input. Handlers answer through the view, which inspects each text as
// it is posted. The raw input is also held in a global, because the first router receives only the
// parsed message and must parse the original bytes again to compare the two.
class CheckingView : public WebView {
public:
    void PostWebMessageAsJson(std::string text) override {
        // Parsing without exceptions turns malformed text into a discarded value, which is not an
        // object and so traps on the next line.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("uiStateSeq")) __builtin_trap();
        // Catches stray whitespace, unsorted keys or different escapes, which a parse alone would
        // accept.
        if (text != parsed.dump()) __builtin_trap();
    }
};

// Refers to the fuzzer's buffer without copying it, so it is valid only during the current call
// and must be set before dispatch.
std::string_view g_input;

// The only track has position 0 but id 5, so a lookup that confuses the two finds nothing.
class OneTrackSong : public RequestSongLookup {
public:
    std::optional<int32_t> track_id_at(int32_t i) const override {
        return i == 0 ? std::optional<int32_t>(5) : std::nullopt;
    }
    std::optional<TrackTarget> find_track(int32_t id) const override {
        return id == 5 ? std::optional<TrackTarget>(TrackTarget{5, 0, false, 0}) : std::nullopt;
    }
    std::optional<int32_t> selected_track_position() const override { return 0; }
    SceneRowCopy scene_row(int32_t id, int32_t scene) const override {
        SceneRowCopy row;
        if (id != 5) return row;
        // Other scenes of track 5 report no scene row, yet the slot below is still filled in; only
        // an unknown id returns an untouched row.
        row.status = scene == 0 ? SceneRowCopy::Status::kFound : SceneRowCopy::Status::kNoSceneRow;
        LayerSlotCopy slot;
        slot.present = true;
        slot.layerId = 2;
        row.slots.push_back(slot);
        return row;
    }
};

WebRequestTable& Table() {
    // The table is never destroyed, and the song is static so the captureless handlers can take
    // its address.
    static WebRequestTable* table = [] {
        auto* t = new WebRequestTable();
        static OneTrackSong song;
        // A setter in the frame's shape: read, resolve, clamp, echo.
        t->BindHandler("setTrackVolume", [](const WebRequest& r) {
            nlohmann::json reply = {{"trackId", EchoField(r.message, "trackId")}};
            double value = 0;
            int32_t id = ResolveRequestTrackId(&song, r.message);
            // The value is tested before the track, so a message with both wrong answers
            // invalidValue.
            if (!ReadDoubleField(r.message, "value", 1.0, value)) {
                reply["ok"] = false;
                reply["error"] = "invalidValue";
            } else if (id < 0) {
                reply["ok"] = false;
                reply["error"] = kErrTrackNotFound;
            } else {
                reply["ok"] = true;
                reply["value"] = value;
            }
            SendAckToWebView(r.sender, r.type, reply);
        });
        t->BindHandler("fireCell", [](const WebRequest& r) {
            std::string scene;
            int32_t scene_index =
                ReadStringField(r.message, "sceneId", "", scene) ? ParseSceneIdString(scene) : -1;
            std::string layer;
            LayerTarget target;
            // The resolved target and the ids are not used further; the point is to run the
            // readers on arbitrary fields.
            if (ReadStringField(r.message, "layerId", "", layer)) {
                ResolveLayerTarget(&song, ParseTrackIdField(&song, r.message, "trackId"), scene_index,
                                   ParseLayerIdString(layer), target);
            }
            bool present = false;
            std::vector<int32_t> ids;
            ReadJsonIntArrayField(r.message, "ids", present, ids);
            // Echoing the whole message sends arbitrary page content through the view's checks.
            SendAckToWebView(r.sender, r.type, r.message);
        });
        // Throws when the key is absent or not a number, which exercises dispatch with a failing
        // handler.
        t->BindHandler("getSession", [](const WebRequest& r) { r.message.at("mustExist").get<int>(); });
        // Sees every message first and claims none.
        t->BindRouter(WebRequestStage::kChromeCommand, [](const WebRequest& r) {
            std::string storage;
            // The storage must stay in scope until the parse is done, as the returned view may
            // point into it.
            const std::string_view read = ReplaceLoneSurrogateEscapes(g_input, storage);
            if (!SameJsonDocument(r.message, nlohmann::json::parse(read, nullptr, false, false)))
                __builtin_trap();
            return false;
        });
        t->BindRouter(WebRequestStage::kTransportRouter, [](const WebRequest& r) {
            // Returning false leaves the message for later stages; true claims it.
            if (r.type != "transportPlay") return false;
            SendAckToWebView(r.sender, r.type, r.message.value("payload", nlohmann::json()));
            return true;
        });
        return t;
    }();
    return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CheckingView view;
    g_input = std::string_view(reinterpret_cast<const char*>(data), size);
    DispatchWebMessage(Table(), &view, &view, std::string_view(reinterpret_cast<const char*>(data), size));
    // The request id must be cleared after every dispatch, even when a handler threw, or it would
    // carry over into the next message.
    if (!GetCurrentHostBridgeRequestId().empty()) __builtin_trap();
    return 0;
}
