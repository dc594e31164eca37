/*
 * Exercises the helpers that turn a JSON request into checked ids, layer copies, typed fields and
 * a queued command. Written ids are parsed, then resolved against a RequestSongLookup; FakeSong
 * answers those lookups from a small table, and MakeSong fills the session that the resolving
 * tests share. Failures are pinned as closely as hits: -1, an empty text, a reason or a refusal.
 * The push test needs the global UI queues created first, and destroys them before its case
 * without a queue.
 */
#include "requests/request_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"

using nlohmann::json;

namespace {

// A session as a table: the track list (0 marks an empty entry) and per track the scene rows.
class FakeSong : public RequestSongLookup {
public:
    struct FakeTrack {
        int32_t id;
        int32_t kind = 0;
        bool selected = false;
        std::vector<std::optional<std::vector<LayerSlotCopy>>> rows;  // nullopt: empty scene
    };
    // nullopt marks an empty entry. It still takes up a position, so in MakeSong track 12 lies at
    // index 2 and is written t3.
    std::vector<std::optional<FakeTrack>> tracks;

    std::optional<int32_t> track_id_at(int32_t i) const override {
        if (i < 0 || i >= static_cast<int32_t>(tracks.size()) || !tracks[i]) return std::nullopt;
        return tracks[i]->id;
    }
    // The index in the target counts empty entries too, and the third field is true for kind 3
    // alone.
    std::optional<TrackTarget> find_track(int32_t id) const override {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i] && tracks[i]->id == id) {
                return TrackTarget{id, static_cast<int32_t>(i), tracks[i]->kind == 3, tracks[i]->kind};
            }
        }
        return std::nullopt;
    }
    std::optional<int32_t> selected_track_position() const override {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (tracks[i] && tracks[i]->selected) return static_cast<int32_t>(i);
        }
        return std::nullopt;
    }
    // A row past the end and an empty scene get different statuses, so callers can tell them
    // apart. An unknown track returns the row with its default status. `scene` has to be zero or
    // more on entry, as only the upper end is tested here.
    SceneRowCopy scene_row(int32_t id, int32_t scene) const override {
        SceneRowCopy row;
        for (const auto& t : tracks) {
            if (!t || t->id != id) continue;
            if (scene >= static_cast<int32_t>(t->rows.size())) {
                row.status = SceneRowCopy::Status::kNoSceneRow;
            } else if (!t->rows[scene]) {
                row.status = SceneRowCopy::Status::kSceneEmpty;
            } else {
                row.status = SceneRowCopy::Status::kFound;
                row.quantizeMode = 2;
                row.slots = *t->rows[scene];
            }
            return row;
        }
        return row;
    }
};

LayerSlotCopy Slot(int32_t layer_id) {
    LayerSlotCopy s;
    s.present = true;
    s.layerId = layer_id;
    return s;
}

// Ids and slots differ here: in track 5, slot 0 holds layer 4, slot 1 layer 7, slot 2 nothing and
// slot 3 a layer without an id. A lookup that mixes up the two therefore gives a visibly wrong
// result.
FakeSong MakeSong() {
    FakeSong song;
    LayerSlotCopy clip = Slot(7);
    clip.hasAudioClip = true;
    clip.audioClipId = 11;
    clip.clipFrames = -5;
    clip.clipPath = "/takes/a.wav";
    LayerSlotCopy midi = Slot(-1);
    midi.hasMidiClip = true;
    midi.midiLengthSamples = 96000;
    midi.midiEvents = {{0, 0x90, 60, 100}};
    midi.playbackBars = 2;
    // Track 5 at t1, an empty entry at t2, track 12 (MIDI, selected) at t3.
    song.tracks = {
        FakeSong::FakeTrack{
            5, 0, false, {std::vector<LayerSlotCopy>{Slot(4), clip, LayerSlotCopy{}, midi}, std::nullopt}},
        std::nullopt, FakeSong::FakeTrack{12, 1, true, {}}};
    return song;
}

TEST(ParseTrackIdField, WrittenFormsTable) {
    FakeSong song = MakeSong();
    // 4294967301 is 2^32 + 5, and 2147483648 is one above the int32 maximum, so both have to be
    // refused before narrowing. A t number is a one-based position, so t1 is track 5, while plain
    // digits are the id itself. Trailing text is ignored, so 12abc gives 12, but 2.0 is refused
    // although it is whole.
    const std::pair<json, int32_t> cases[] = {
        {5, 5},
        {99, 99},  // not checked for existence
        {-3, -1},
        {0, 0},
        {int64_t{4294967301}, -1},  // would be 5 in its low 32 bits: never another track's id
        {uint64_t{2147483648u}, -1},
        {int64_t{-2147483648LL} - 1, -1},
        {2.0, -1},
        {"master", -2},
        {"MASTER", -2},
        {"Master", -1},
        {"t1", 5},
        {"T3", 12},
        {"t3x", 12},
        {"t2", -1},  // empty entry
        {"t4", -1},
        {"t0", -1},
        {"t", -1},
        {"tx", -1},
        {"12", 12},
        {"12abc", 12},
        {" +7", 7},
        {"-4", -1},
        {"99999999999", -1},
        {"", -1},
        {true, -1},
        {nullptr, -1},
        {json::array({1}), -1},
        {json::object(), -1},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ParseTrackIdField(&song, {{"trackId", value}}, "trackId"), expected) << value.dump();
    }
    EXPECT_EQ(ParseTrackIdField(&song, json::object(), "trackId"), -1);
    EXPECT_EQ(ParseTrackIdField(nullptr, {{"trackId", "t1"}}, "trackId"), -1);
    EXPECT_EQ(ParseTrackIdField(&song, json::array(), "trackId"), -1);
}

TEST(ParseSceneAndLayerIds, WrittenFormsTable) {
    // Scene texts count from one and the results from zero, so SC3 gives 2 and sc0 names no scene.
    const std::pair<const char*, int32_t> scenes[] = {
        {"sc1", 0},  {"SC3", 2},  {"sC10", 9},  {"sc0", -1}, {"sc", -1},
        {"sx1", -1}, {"scx", -1}, {"sc-2", -1}, {"", -1},    {"sc99999999999", -1}};
    for (const auto& [text, expected] : scenes) EXPECT_EQ(ParseSceneIdString(text), expected) << text;

    // Layer numbers are not shifted. A negative number becomes 0 after Layer_, but is refused
    // after L or on its own.
    const std::pair<const char*, int32_t> layers[] = {
        {"Layer_3", 3}, {"layer_0", 0}, {"Layer_-4", 0}, {"Layer_", -1}, {"L2", 2}, {"l5", 5},
        {"L-1", -1},    {"L", -1},      {"7", 7},        {"-7", -1},     {"", -1},  {"abc", -1}};
    for (const auto& [text, expected] : layers) EXPECT_EQ(ParseLayerIdString(text), expected) << text;
}

TEST(ResolveRequestTrack, ByIdOrIndex) {
    FakeSong song = MakeSong();
    // Unlike ParseTrackIdField, this checks that the track exists, so 99 gives -1, and master is
    // refused too. trackIndex counts from zero with empty entries included: 1 is the empty one and
    // 2 is track 12. A null trackId counts as absent and lets trackIndex decide.
    const std::pair<json, int32_t> cases[] = {
        {{{"trackId", 5}}, 5},         {{{"trackId", 99}}, -1},
        {{{"trackId", "master"}}, -1}, {{{"trackId", "t3"}}, 12},
        {{{"trackIndex", 0}}, 5},      {{{"trackIndex", 1}}, -1},
        {{{"trackIndex", 2}}, 12},     {{{"trackIndex", 3}}, -1},
        {{{"trackIndex", -1}}, -1},    {{{"trackIndex", "0"}}, -1},
        {{{"trackIndex", 1e300}}, -1}, {{{"trackId", nullptr}, {"trackIndex", 2}}, 12},
        {json::object(), -1},
    };
    for (const auto& [request, expected] : cases) {
        EXPECT_EQ(ResolveRequestTrackId(&song, request), expected) << request.dump();
    }
    EXPECT_EQ(ResolveRequestTrackId(nullptr, {{"trackId", 5}}), -1);

    TrackTarget target;
    ASSERT_TRUE(ResolveRequestTrackTarget(&song, {{"trackId", "t3"}}, target));
    EXPECT_EQ(target.trackId, 12);
    EXPECT_EQ(target.listIndex, 2);
    EXPECT_EQ(target.kind, 1);
    EXPECT_FALSE(ResolveRequestTrackTarget(&song, {{"trackId", 99}}, target));
}

TEST(ResolveLayerTarget, ByLayerIdThenSlotPosition) {
    FakeSong song = MakeSong();
    struct Case {
        int32_t track, scene, layer;
        bool ok;
        int32_t layer_index;
    } cases[] = {
        {5, 0, 7, true, 7},    // found by its id
        {5, 0, 0, false, -1},  // no layer 0, and slot 0 holds layer 4: a stale id reaches no other layer
        {5, 0, 4, true, 4},    // id 4 before slot 4 (which does not exist)
        {5, 0, 3, true, 3},    // no layer 3: slot 3, whose layer has no id, gives its position
        {5, 0, 2, false, -1},  // slot 2 empty
        {5, 0, 9, false, -1},  // beyond the slots
        {5, 1, 0, false, -1},  // empty scene
        {5, 2, 0, false, -1},  // no such row
        {6, 0, 0, false, -1}, {-1, 0, 0, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.track << "/" << c.scene << "/" << c.layer);
        LayerTarget out;
        // A leftover value, so that the reset on failure can be seen.
        out.trackId = 1234;
        EXPECT_EQ(ResolveLayerTarget(&song, c.track, c.scene, c.layer, out), c.ok);
        // The index is the layer's id when it has one: layer 7 in slot 1 gives 7, not 1. A layer
        // without an id gives its slot.
        EXPECT_EQ(out.layerIndex, c.layer_index);
        if (!c.ok) EXPECT_EQ(out.trackId, -1) << "reset on failure";
    }
    LayerTarget clip;
    ASSERT_TRUE(ResolveLayerTarget(&song, 5, 0, 7, clip));
    EXPECT_TRUE(clip.hasAudioClip);
    EXPECT_EQ(clip.audioClipId, 11);
    EXPECT_EQ(clip.clipFrames, 0) << "a negative stored length reads as 0";
    EXPECT_EQ(clip.clipPath, "/takes/a.wav");
    EXPECT_EQ(clip.clipPresent, 1.0f);

    LayerTarget by_slot;
    ASSERT_TRUE(ResolveLayerTarget(&song, 5, 0, 3, by_slot));
    EXPECT_EQ(by_slot.layerId, -1);
    EXPECT_FALSE(by_slot.hasAudioClip);
}

TEST(ResolveMidiClipLayer, ReasonsTable) {
    FakeSong song = MakeSong();
    // Each kind of miss has its own text. Scene 1 exists but is empty, while scene 4 lies past the
    // two rows; slot 2 is empty, while slot 9 lies past the four slots. An empty reason marks
    // success.
    struct Case {
        const RequestSongLookup* s;
        int32_t track, scene, layer;
        const char* reason;
    } cases[] = {
        {nullptr, 5, 0, 0, "song nullptr"},  {&song, 5, -1, 0, "invalid ids"},
        {&song, 6, 0, 0, "track not found"}, {&song, 5, 4, 0, "scene out of range"},
        {&song, 5, 1, 0, "scene nullptr"},   {&song, 5, 0, 9, "layer out of range"},
        {&song, 5, 0, 2, "layer nullptr"},   {&song, 5, 0, 3, ""},
    };
    for (const auto& c : cases) {
        MidiLayerTarget out;
        // Preset so that the last row shows success clearing an old reason.
        std::string reason = "stale";
        EXPECT_EQ(ResolveMidiClipLayer(c.s, c.track, c.scene, c.layer, out, reason),
                  std::string(c.reason).empty());
        EXPECT_EQ(reason, c.reason);
    }
    MidiLayerTarget midi;
    std::string reason;
    ASSERT_TRUE(ResolveMidiClipLayer(&song, 5, 0, 3, midi, reason));
    EXPECT_EQ(midi.layerIndex, 3) << "slot 3 holds a layer without an id: its position";
    EXPECT_TRUE(midi.hasMidiClip);
    EXPECT_EQ(midi.quantizeMode, 2);
    EXPECT_EQ(midi.lengthSamples, 96000);
    ASSERT_EQ(midi.notes.size(), 1u);
    EXPECT_EQ(midi.notes[0].data1, 60);
}

TEST(TrackReferenceTexts, SelectedAndIdToRef) {
    FakeSong song = MakeSong();
    EXPECT_EQ(CollectSelectedTrackInfo(&song), "t3");
    EXPECT_EQ(CollectSelectedTrackInfo(nullptr), "");
    // -2 means master in this variant alone; TrackIdToRefString below gives an empty text for it.
    EXPECT_EQ(TrackIdOrMasterToRefString(&song, -2), "master");
    EXPECT_EQ(TrackIdOrMasterToRefString(&song, 12), "t3");
    EXPECT_EQ(TrackIdOrMasterToRefString(&song, 99), "");
    EXPECT_EQ(TrackIdToRefString(&song, -2), "");
    EXPECT_EQ(TrackIdToRefString(nullptr, 5), "");
}

TEST(RequestFieldReaders, RefuseWhatWouldBeMisread) {
    // 2^40 fits int64 but not int32, and 1e308 * 10 overflows to infinity.
    const json request = {{"i", 3},   {"f", 2.9},     {"b", true},         {"big", int64_t{1} << 40},
                          {"s", "x"}, {"n", nullptr}, {"inf", 1e308 * 10}, {"neg", -2.5}};
    // A missing field succeeds with the fallback, here -9, while a present null is refused.
    // Fractions are cut toward zero, so -2.5 reads as -2. `true` reads as the integer 1, yet the
    // integer 3 does not read as a boolean.
    struct IntCase {
        const char* name;
        bool ok;
        int32_t value;
    } ints[] = {{"i", true, 3},  {"f", true, 2},  {"b", true, 1},    {"missing", true, -9}, {"big", false, 0},
                {"s", false, 0}, {"n", false, 0}, {"inf", false, 0}, {"neg", true, -2}};
    for (const auto& c : ints) {
        int32_t out = 0;
        EXPECT_EQ(ReadInt32Field(request, c.name, -9, out), c.ok) << c.name;
        if (c.ok) EXPECT_EQ(out, c.value) << c.name;
    }
    int64_t wide = 0;
    EXPECT_TRUE(ReadInt64Field(request, "big", 0, wide));
    EXPECT_EQ(wide, int64_t{1} << 40);
    double d = 0;
    EXPECT_TRUE(ReadDoubleField(request, "f", 0, d));
    EXPECT_EQ(d, 2.9);
    EXPECT_FALSE(ReadDoubleField(request, "inf", 0, d));
    EXPECT_FALSE(ReadDoubleField(request, "s", 0, d));
    bool b = false;
    EXPECT_TRUE(ReadBoolField(request, "b", false, b));
    EXPECT_FALSE(ReadBoolField(request, "i", false, b));
    std::string s;
    EXPECT_TRUE(ReadStringField(request, "missing", "dflt", s));
    EXPECT_EQ(s, "dflt");
    EXPECT_FALSE(ReadStringField(request, "i", "", s));
    EXPECT_EQ(EchoField(request, "missing"), "");
    EXPECT_EQ(EchoField(request, "f"), 2.9);
}

TEST(RequestJsonHelpers, PairsAndIntArrays) {
    // The last pair with a repeated key wins.
    EXPECT_EQ(JsonObjectFromPairs({{"a", 1}, {"b", 2}, {"a", 3}}), (json{{"a", 3}, {"b", 2}}));

    bool present = false;
    std::vector<int32_t> list{42};
    // An absent field leaves the list alone, so what the caller put there beforehand survives.
    ReadJsonIntArrayField({{"x", 1}}, "ids", present, list);
    EXPECT_FALSE(present);
    EXPECT_EQ(list, std::vector<int32_t>{42});
    // The second 3, -2, the text "4", 2.5 and 2^33 drop out, and the remaining 3, 1 is sorted to
    // 1, 3. The earlier 42 is replaced, not added to.
    ReadJsonIntArrayField({{"ids", {3, 1, 3, -2, "4", 2.5, int64_t{1} << 33}}}, "ids", present, list);
    EXPECT_TRUE(present);
    EXPECT_EQ(list, (std::vector<int32_t>{1, 3}));
    // Present but not an array: the old list is emptied, not kept as for an absent field.
    ReadJsonIntArrayField({{"ids", "1,2"}}, "ids", present, list);
    EXPECT_TRUE(list.empty());
}

TEST(PushRequestCommand, RefusalCarriesTheDropCounters) {
    CreateUiBusQueues();
    for (uint64_t i = 0; i < kUiBusRingCapacity; ++i) {
        UiCommand fill;
        ASSERT_TRUE(TryPushUiCommand(fill));
    }
    // Taken before the push, because the refusal itself raises the counter.
    uint64_t dropped_before = GetUiCommandRingDropCount();
    UiCommand cmd;
    json reply = {{"ok", true}, {"trackId", 5}};
    EXPECT_FALSE(PushRequestCommand(cmd, reply));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "queueUnavailableOrFull");
    EXPECT_EQ(reply["uiBus"]["cmdDropped"], dropped_before + 1) << "counts the push just refused";
    EXPECT_EQ(reply["trackId"], 5);
    DestroyUiBusQueues();

    // With the queues destroyed the push fails with the same code, so the error alone does not
    // tell a full ring from a missing one.
    json no_ring = json::object();
    EXPECT_FALSE(PushRequestCommand(cmd, no_ring));
    EXPECT_EQ(no_ring["error"], "queueUnavailableOrFull");
}

}  // namespace
