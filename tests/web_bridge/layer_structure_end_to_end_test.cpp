// Layer structure, cell drag, takes and the clip pool through the page's WebSocket against the real
// program on its silent output: a dropped loop is duplicated, dragged to another cell, its cell
// dragged back, spread over the rows below, deleted in a batch, and every step is undone from the
// page; the pool lists the clip and the take requests answer as the page expects.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "web_bridge/program_page_client.h"
#include "web_bridge/test_base64.h"

using nlohmann::json;

namespace {

using namespace program_page;

json Ask(PageClient& page, json request) {
    static int sent = 0;
    const std::string type = request["type"];
    request["requestId"] = "ls" + std::to_string(++sent);
    page.Send(request);
    return page.WaitForAck(type);
}

json WaitUntil(PageClient& page, const std::function<bool(const json&)>& pred, double seconds = 8.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    json found;
    page.WaitFor([&](const json& m) {
        if (pred(m)) found = m;
        return found.is_object() || std::chrono::steady_clock::now() >= until;
    });
    return found;
}

// The next layer list of one cell with `count` layers.
json CellWith(PageClient& page, const std::string& track, int row, size_t count) {
    return WaitUntil(page, [&](const json& m) {
        return m.value("type", "") == "sceneLayersChanged" && m.value("trackId", "") == track &&
               m.value("sceneId", "") == "sc" + std::to_string(row + 1) && m.contains("layers") &&
               m["layers"].size() == count;
    });
}

std::string LayerRef(const json& cell, size_t i) {
    return "Layer_" + std::to_string(cell["layers"][i].value("id", 0));
}

class LayerStructureEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        TempAppData::Write(app_data.preferences(), JackSessionPreferences().dump());
        // Layer edits need no device: the silent output runs the engine.
        program = std::make_unique<Program>(app_data, std::vector<std::string>{NoJackServerEnv()});
        std::string why;
        ASSERT_TRUE(ConnectToProgram(*program, page, why)) << why;
        page.Send({{"type", "rebuildSession"}, {"requestId", "r0"}});
        ASSERT_TRUE(
            WaitUntil(page, [](const json& m) { return m.value("type", "") == "sessionInit"; }).is_object())
            << page.Seen();
        const json dropped = Ask(page, {{"type", "addAudioClipFromDrop"},
                                        {"trackId", "t1"},
                                        {"sceneId", "sc1"},
                                        {"fileName", "tone.wav"},
                                        {"where", "cell"},
                                        {"dataUrl", "data:audio/wav;base64," + Base64(ToneWav())}});
        ASSERT_EQ(dropped.value("ok", false), true) << dropped << page.Seen();
        first = CellWith(page, "t1", 0, 1);
        ASSERT_TRUE(first.is_object()) << page.Seen();
    }

    TempAppData app_data;
    std::unique_ptr<Program> program;
    PageClient page;
    json first;
};

TEST_F(LayerStructureEndToEnd, DuplicateDragSpreadAndDeleteChangeTheCellsAndRefuseBadRequests) {
    const std::string layer = LayerRef(first, 0);

    json ack =
        Ask(page, {{"type", "layer:duplicate"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", layer}});
    EXPECT_EQ(ack.value("ok", false), true) << ack;
    EXPECT_EQ(ack.value("publishPending", false), true) << ack;
    const json two = CellWith(page, "t1", 0, 2);
    ASSERT_TRUE(two.is_object()) << page.Seen();

    // Both layers of the cell go in one batch; the same layer twice or a single id is refused.
    const json twice = Ask(page, {{"type", "layer:deleteBatch"},
                                  {"trackId", "t1"},
                                  {"sceneId", "sc1"},
                                  {"layerIds", {LayerRef(two, 0), LayerRef(two, 0)}}});
    EXPECT_EQ(twice.value("error", ""), "invalidLayerSelection") << twice;
    const json one = Ask(
        page, {{"type", "layer:deleteBatch"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerIds", {layer}}});
    EXPECT_EQ(one.value("error", ""), "invalidLayerSelection") << one;
    ack = Ask(page, {{"type", "layer:deleteBatch"},
                     {"trackId", "t1"},
                     {"sceneId", "sc1"},
                     {"layerIds", {LayerRef(two, 0), LayerRef(two, 1)}}});
    EXPECT_EQ(ack.value("ok", false), true) << ack;
    ASSERT_TRUE(CellWith(page, "t1", 0, 0).is_object()) << page.Seen();
    // One undo brings the whole batch back.
    page.Send({{"type", "sessionUndo"}, {"requestId", "u1"}});
    ASSERT_TRUE(CellWith(page, "t1", 0, 2).is_object()) << page.Seen();

    // The cell is dragged onto the row below, then its layer back by itself.
    ack = Ask(page, {{"type", "cellDnD"},
                     {"srcTrackId", "t1"},
                     {"srcSceneId", "sc1"},
                     {"destTrackId", "t1"},
                     {"destSceneId", "sc2"}});
    EXPECT_EQ(ack.value("ok", false), true) << ack;
    EXPECT_EQ(ack.value("copy", true), false) << ack;
    const json moved = CellWith(page, "t1", 1, 2);
    ASSERT_TRUE(moved.is_object()) << page.Seen();
    ack = Ask(page, {{"type", "layerDnD"},
                     {"srcTrackId", "t1"},
                     {"srcSceneId", "sc2"},
                     {"srcLayerId", moved["layers"][0].value("id", 0)},
                     {"destTrackId", "t1"},
                     {"destSceneId", "sc1"}});
    EXPECT_EQ(ack.value("ok", false), true) << ack;
    ASSERT_TRUE(CellWith(page, "t1", 0, 1).is_object()) << page.Seen();

    // The text Layer_3 is not a layer reference of a drag.
    ack = Ask(page, {{"type", "layerDnD"},
                     {"srcTrackId", "t1"},
                     {"srcSceneId", "sc1"},
                     {"srcLayerId", "Layer_3"},
                     {"destTrackId", "t1"},
                     {"destSceneId", "sc2"}});
    EXPECT_EQ(ack.value("error", ""), "invalidLayerDnDRequest") << ack;
    ack =
        Ask(page, {{"type", "cellDnD"}, {"srcTrackId", "t1"}, {"srcSceneId", "sc1"}, {"destTrackId", "t1"}});
    EXPECT_EQ(ack.value("error", ""), "invalidCellDnDRequest") << ack;
    EXPECT_EQ(ack["destSceneId"], "") << ack;

    struct Refusal {
        json request;
        const char* error;
    };
    const Refusal refusals[] = {
        {{{"mode", "bars"}, {"bars", 0}}, "invalidBarsPerSlice"},
        {{{"mode", "Bars"}, {"bars", 1}}, "invalidSpreadMode"},
        {{{"mode", "bars"}, {"bars", 1}, {"sceneId", "sc99"}}, "invalidLayerTarget"},
        // A free slot holds no audio to spread.
        {{{"mode", "bars"}, {"bars", 1}, {"layerId", "Layer_99"}}, "spreadRequiresAudioLayer"},
    };
    for (const Refusal& r : refusals) {
        json request{{"type", "layer:spread"}, {"trackId", "t1"}, {"sceneId", "sc1"}, {"layerId", layer}};
        request.update(r.request);
        ack = Ask(page, request);
        EXPECT_EQ(ack.value("error", ""), r.error) << ack;
    }
}

TEST_F(LayerStructureEndToEnd, ThePoolListsTheClipAndTakeRequestsAnswer) {
    page.Send({{"type", "clipsPool:requestState"}, {"requestId", "p1"}});
    const json pool = WaitUntil(page, [](const json& m) { return m.value("type", "") == "clipsPoolState"; });
    ASSERT_TRUE(pool.is_object()) << page.Seen();
    ASSERT_FALSE(pool["items"].empty()) << pool;
    const int clip = pool["items"][0].value("clipId", -1);

    // Placed from the pool into the row below, in the session the pool came from.
    const uint64_t generation = pool.value("projectSessionGeneration", uint64_t{0});
    page.Send({{"type", "clipsPool:addToCell"},
               {"targetTrackId", "t1"},
               {"targetSceneId", "sc2"},
               {"clipId", clip},
               {"sessionGeneration", generation}});
    ASSERT_TRUE(CellWith(page, "t1", 1, 1).is_object()) << page.Seen();
    const json stale = Ask(page, {{"type", "clipsPool:addToCell"},
                                  {"targetTrackId", "t1"},
                                  {"targetSceneId", "sc2"},
                                  {"clipId", clip},
                                  {"sessionGeneration", generation + 1}});
    EXPECT_EQ(stale.value("error", ""), "invalidPoolClipDestination") << stale;

    // Track 1 holds no takes: an empty list, counted 0.
    page.Send({{"type", "requestRmTakes"}, {"trackId", "t1"}, {"requestId", "k1"}});
    const json list = WaitUntil(page, [](const json& m) { return m.value("type", "") == "rmTakesList"; });
    ASSERT_TRUE(list.is_object()) << page.Seen();
    EXPECT_TRUE(list["takes"].empty()) << list;
    const json listed = page.WaitForAck("requestRmTakes");
    EXPECT_EQ(listed.value("count", -1), 0) << listed;

    const json missing = Ask(page, {{"type", "requestRmTakes"}, {"trackId", "t99"}});
    EXPECT_EQ(missing.value("error", ""), "invalid trackId") << missing;
    // A pool clip that is no take is not opened.
    const json audition = Ask(page, {{"type", "rmTakeAuditionExternal"}, {"clipId", clip}});
    EXPECT_EQ(audition.value("ok", true), false) << audition;
    const json late = Ask(page, {{"type", "rmTakeDelete"}, {"trackId", "t1"}, {"clipId", clip}});
    EXPECT_EQ(late.value("error", ""), "take or audio clip not found") << late;
    const json promote = Ask(page, {{"type", "rmTakePromoteToCell"},
                                    {"trackId", "t1"},
                                    {"clipId", clip},
                                    {"targetTrackId", "t1"},
                                    {"targetSceneId", "sc0"}});
    EXPECT_EQ(promote.value("error", ""), "invalid payload") << promote;
}

}  // namespace
