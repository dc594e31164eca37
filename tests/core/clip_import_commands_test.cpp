// Clip pool, import and take commands on the core thread's handlers: decoded audio into a cell and
// into the pool (the buffer moves, the first clip fixes the tempo, bad input leaves no trace), pool
// clips into cells (stale sessions dropped, quantised cells cut to their first bar), the pool state,
// take delete and promote with their error texts, the master clip and pool clip removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/command_index.h"
#include "core/commands_clip_import.h"
#include "core/core_thread.h"
#include "core/engine_session.h"
#include "core/session_history.h"
#include "foundation/preferences_snapshot.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_runtime.h"

namespace {

// Runs the handlers directly on the test thread, either by wrapping a payload in a UiCommand for
// ExecuteClipImportCommandCore or by calling a Handle...CommandCore function. The fixture supplies
// one session, one history and the context that ties them together. A test then reads the outcome
// in up to four places: the song's clip pool, the cell's layers, the undo stack and the events
// drained from the interface bus. These share state through a test, so clip ids, undo counts and
// the master clip depend on the order of the steps. Cases that must prove a clean failure
// therefore build a fresh session.
constexpr int kRate = 48000;

class ClipCommands : public ::testing::Test {
protected:
    // The queues come first because handlers publish into them. The context holds plain pointers
    // into `s` and `history`, so it must not outlive either.
    ClipCommands() {
        CreateUiBusQueues();
        PublishPreferencesSnapshot(SongSettings{});
        s.UseSilentShape(kRate, 256);
        ctx.song = s.song.get();
        ctx.history = &history;
        ctx.audio_server = s.server;
        history.set_song(s.song.get());
    }
    // The history is emptied in the destructor body, while the song its entries refer to and the
    // queues still exist; the members are destroyed only afterwards.
    ~ClipCommands() override {
        history.clear_all();
        DestroyUiBusQueues();
    }

    // A track with `rows` cells (row `null_row` left without a cell).
    Track* AddTrack(int id, int quantize_mode = 0, int content_type = kTrackAudio, int rows = 3,
                    int null_row = -1) {
        // The session's AddTrack already supplies row 0, so the loop below starts at 1: `rows` = 3
        // adds rows 1 and 2. A `null_row` of 0 would therefore have no effect.
        Track* t = s.AddTrack(id);
        t->set_quantize_mode(quantize_mode);
        t->set_content_type(content_type);
        std::lock_guard<std::recursive_mutex> lock(s.song->song_mutex);
        for (int row = 1; row < rows; ++row)
            t->scenes.push_back(row == null_row ? nullptr : CreateCellForTrack(s.song.get(), t, row));
        return t;
    }

    static ui_cmd::AudioImportRecord Record(int frames, int channels = 2, const char* path = "/x/loop.wav") {
        ui_cmd::AudioImportRecord r;
        r.path = path;
        r.samples = RampClip(frames);
        // Samples are interleaved, so the buffer is sized to frames times channels: 72000 stereo
        // frames give 144000 floats. The clamp keeps a negative channel count from turning into a
        // huge size_t.
        r.samples.resize(static_cast<size_t>(frames) * static_cast<size_t>(std::max(channels, 0)));
        r.frames = frames;
        r.channels = channels;
        r.sampleRate = kRate;
        r.codec = "WAV";
        r.sourceBitDepth = 24;
        return r;
    }

    // A cell's layer list may also contain preallocated slots, so its size does not tell how many
    // layers are used; the `free` flag does. The row must exist and have a cell, since neither is
    // checked here.
    static std::vector<Layer*> LayersInUse(Track* t, int row) {
        std::vector<Layer*> used;
        for (Layer* l : t->scenes[static_cast<size_t>(row)]->layers)
            if (!l->free) used.push_back(l);
        return used;
    }

    // Popping empties the queue, so a call returns just what was published since the previous one.
    // Tests also call it bare to discard the events of their setup.
    static std::vector<UiEvent> Events() {
        std::vector<UiEvent> out;
        UiEvent evt;
        while (TryPopUiEvent(evt)) out.push_back(std::move(evt));
        return out;
    }
    // The newest payload of kind K wins because later matches overwrite `found`. The pointer
    // refers into `events`: with a temporary, as in Last<47>(Events()), it may only be compared
    // with null, and reading fields needs a vector that is kept.
    template <int K>
    static const auto* Last(const std::vector<UiEvent>& events) {
        const typename ui_evt::PayloadOf<K>::type* found = nullptr;
        for (const UiEvent& e : events)
            if (const auto* p = e.get_if<K>()) found = p;
        return found;
    }

    AudioClip* PoolClip(int32_t id) { return s.song->find_audio_clip(id); }

    // Declared before `history` and `ctx`, so it is destroyed after them and their pointers to its
    // song stay valid until they are gone.
    EngineSession s;
    SessionHistory history;
    CoreCommandContext ctx;
};

TEST_F(ClipCommands, ImportIntoCellAdoptsTheBufferAndTheFirstClipFixesTheTempo) {
    Track* t = AddTrack(1);
    // 1.5 s reads as one bar at 160 BPM.
    UiCommand cmd;
    // 72000 frames at 48000 Hz last 1.5 s; four beats in that time give 4 x 60 / 1.5 = 160 BPM.
    cmd.emplace<178>(ui_cmd::ClipImportCommandPayload{1, 1, Record(72000)});
    // The address is taken before the command runs, so that finding it again in the pool clip
    // proves the buffer was moved.
    const float* buffer = cmd.get_if<178>()->import.samples.data();
    ASSERT_TRUE(ExecuteClipImportCommandCore(ctx, cmd));

    EXPECT_TRUE(cmd.get_if<178>()->import.samples.empty());
    ASSERT_EQ(s.song->audio_clip_pool.size(), 1u);
    AudioClip* clip = s.song->audio_clip_pool[0];
    EXPECT_EQ(clip->samples.data(), buffer) << "the samples were copied";
    EXPECT_EQ(clip->id, 0);
    EXPECT_EQ(clip->name, "/x/loop.wav");
    EXPECT_EQ(clip->file_name, "loop.wav");
    EXPECT_EQ(clip->source_format, "WAV");
    EXPECT_EQ(clip->source_bits_per_sample, 24);
    EXPECT_EQ(clip->source_bit_rate_kbps, 0);

    const std::vector<Layer*> used = LayersInUse(t, 1);
    ASSERT_EQ(used.size(), 1u);
    Layer* layer = used[0];
    EXPECT_EQ(layer->clip, clip);
    EXPECT_EQ(layer->StartPoint, 0.0f);
    // The end point is the index of the last frame, not a count: 72000 - 1 = 71999.
    EXPECT_EQ(layer->EndPoint, 71999.0f);
    EXPECT_EQ(layer->active, 0);
    EXPECT_EQ(s.song->master_clip_id, 0);
    EXPECT_NEAR(s.song->get_bpm(), 160.0, 1e-3);
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(history.undoStack[0].kind, LayerAdded);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[0], false), "Add Layer");
    EXPECT_TRUE(s.song->has_unsaved_changes());

    // A second clip keeps the session tempo and the master clip.
    UiCommand second;
    // 96000 frames are 2 s, one bar at 120 BPM, so a tempo wrongly taken from this clip would show
    // up as a change from 160.
    second.emplace<178>(ui_cmd::ClipImportCommandPayload{1, 2, Record(96000)});
    ExecuteClipImportCommandCore(ctx, second);
    EXPECT_EQ(s.song->master_clip_id, 0);
    EXPECT_NEAR(s.song->get_bpm(), 160.0, 1e-3);
    EXPECT_EQ(LayersInUse(t, 2).size(), 1u);
}

// Refusals are checked against the pool, the cell, the undo stack, the modification counter and
// the master clip, because a handler that fails halfway could leave any of them changed.
TEST_F(ClipCommands, ImportEdgesAndFailuresLeaveNoTrace) {
    struct Case {
        const char* name;
        int track, row, frames, channels;
        size_t sampleCount;  // SIZE_MAX: frames x channels
        bool fullCell;
        bool placed;
        float endPoint;
    };
    const Case cases[] = {
        {"one frame", 1, 0, 1, 2, SIZE_MAX, false, true, 0.0f},
        {"mono", 1, 0, 500, 1, SIZE_MAX, false, true, 499.0f},
        {"no samples", 1, 0, 100, 2, 0, false, false, 0},
        {"no frames", 1, 0, 0, 2, 8, false, false, 0},
        {"no channel", 1, 0, 100, 0, 100, false, false, 0},
        {"buffer shorter than its frames", 1, 0, 100, 2, 150, false, false, 0},
        {"missing track", 9, 0, 100, 2, SIZE_MAX, false, false, 0},
        {"missing row", 1, 7, 100, 2, SIZE_MAX, false, false, 0},
        {"full cell", 1, 0, 100, 2, SIZE_MAX, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per case keeps a placed clip from fixing the tempo or filling a slot for
        // the cases after it.
        EngineSession fresh;
        fresh.UseSilentShape(kRate, 256);
        Track* t = fresh.AddTrack(1);
        SessionHistory h(fresh.song.get());
        CoreCommandContext local;
        local.song = fresh.song.get();
        local.history = &h;
        Scene* cell = t->scenes[0];
        if (c.fullCell) {
            // Filling a cell takes three steps: preallocate if the list is empty, build slots
            // until none is left, then mark them as in use. Without the last step the import could
            // still find a free slot.
            if (cell->layers.empty()) cell->ensure_preallocated_layers(cell->slot_capacity());
            while (cell->build_free_slot() != nullptr) {
            }
            for (Layer* l : cell->layers) l->free = 0;
        }
        // Read after the setup, which may itself have changed the counter, so that the comparison
        // covers the import alone.
        const uint64_t modifications = fresh.song->modification_counter.load();
        // The record is first built with a valid shape, then its fields are overwritten with the
        // case's values. That allows contradictions such as 100 stereo frames, which need 200
        // samples, with a buffer of 150.
        ui_cmd::AudioImportRecord r = Record(std::max(c.frames, 1), std::max(c.channels, 1));
        r.frames = c.frames;
        r.channels = c.channels;
        r.samples.resize(c.sampleCount == SIZE_MAX ? static_cast<size_t>(c.frames) * c.channels
                                                   : c.sampleCount);
        HandleImportAudioToCellCommandCore(local, c.track, c.row, r);
        if (c.placed) {
            ASSERT_EQ(fresh.song->audio_clip_pool.size(), 1u);
            ASSERT_EQ(LayersInUse(t, 0).size(), 1u);
            // One frame gives an end point of 0, the same as its start, and 500 mono frames give
            // 499: the channel count does not enter into it.
            EXPECT_EQ(LayersInUse(t, 0)[0]->EndPoint, c.endPoint);
            EXPECT_EQ(h.undoStack.size(), 1u);
        } else {
            EXPECT_TRUE(fresh.song->audio_clip_pool.empty());
            // A full cell must keep exactly its former number of used layers, while in the other
            // refused cases row 0 stays empty.
            EXPECT_EQ(LayersInUse(t, 0).size(), c.fullCell ? cell->layers.size() : 0u);
            EXPECT_TRUE(h.undoStack.empty());
            EXPECT_EQ(fresh.song->modification_counter.load(), modifications);
            EXPECT_EQ(fresh.song->master_clip_id, -1);
        }
    }
}

// Collects posted callbacks without running them. Being global, it outlives a test and is cleared
// before each round.
std::vector<UiCallback> g_handed_back;
void CollectPosted(UiCallback callback) { g_handed_back.push_back(std::move(callback)); }
// Makes the test thread count as something other than the user-interface thread, so the samples
// have to be posted instead of being dropped on the spot.
bool NotUiThread() { return false; }

// A refused import's samples leave the core thread: they are handed to the user-interface thread,
// which frees them once the posted callback has run.
TEST_F(ClipCommands, ARefusedImportHandsItsSamplesToTheUserInterfaceThread) {
    AddTrack(1);
    UiRuntimeHooks hooks;
    hooks.post = CollectPosted;
    hooks.isUiThread = NotUiThread;
    PublishUiRuntimeHooks(hooks);
    SetUiRuntimeContext({nullptr, nullptr, nullptr, true, false});
    // Both import paths are covered: 178 is refused because row 7 does not exist, 229 because the
    // record claims zero frames although its buffer is filled.
    for (int kind : {178, 229}) {
        SCOPED_TRACE(kind);
        g_handed_back.clear();
        UiCommand cmd;
        ui_cmd::AudioImportRecord record = Record(4096);
        record.frames = kind == 178 ? 4096 : 0;  // a missing row, or a shape the pool refuses
        const float* data = record.samples.data();
        float* left = nullptr;
        if (kind == 178) {
            cmd.emplace<178>(ui_cmd::ClipImportCommandPayload{1, 7, std::move(record)});
            // A true result means the command kind was handled, not that the import succeeded;
            // this one is refused.
            ASSERT_TRUE(ExecuteClipImportCommandCore(ctx, cmd));
            left = cmd.get_if<178>()->import.samples.data();
        } else {
            cmd.emplace<229>(ui_cmd::AddBufferToClipsPoolPayload{std::move(record)});
            ASSERT_TRUE(ExecuteClipImportCommandCore(ctx, cmd));
            left = cmd.get_if<229>()->import.samples.data();
        }
        // A vector that was merely cleared would normally keep its storage and a non-null data(),
        // so null shows that the buffer itself left the command.
        EXPECT_EQ(left, nullptr) << "the command still holds the samples";
        ASSERT_EQ(g_handed_back.size(), 1u);
        EXPECT_NE(data, nullptr);
        g_handed_back.clear();  // frees them, here on the "user-interface thread"
    }
    // The hooks and the context are published process-wide; left in place, they would send the
    // callbacks of later tests into `g_handed_back`.
    UnpublishUiRuntimeHooks();
    ClearUiRuntimeContext();
}

TEST_F(ClipCommands, PoolImportPlacementAndStateFollowTheSession) {
    Track* audio = AddTrack(1);
    AddTrack(2, 0, kTrackMidi);
    UiCommand add;
    add.emplace<229>(ui_cmd::AddBufferToClipsPoolPayload{Record(4800, 2, "/x/pad.flac")});
    ExecuteClipImportCommandCore(ctx, add);
    ASSERT_NE(PoolClip(0), nullptr);
    EXPECT_TRUE(PoolClip(0)->KeepInPool);
    ASSERT_EQ(history.undoStack.size(), 1u);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack[0], false), "Import Clip");
    std::vector<UiEvent> events = Events();
    const ClipsPoolState* state = Last<47>(events);
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->items.size(), 1u);
    EXPECT_EQ(state->value, 1);
    EXPECT_EQ(state->items[0].name, "/x/pad.flac");
    EXPECT_EQ(state->items[0].uses, 0);
    EXPECT_TRUE(state->items[0].keepInPool);
    EXPECT_EQ(state->projectSessionGeneration, s.song->projectSessionGeneration);

    const uint64_t session = s.song->projectSessionGeneration;
    struct Case {
        const char* name;
        int32_t clip, track, row;
        uint64_t session;
    };
    // Every entry differs from the valid placement {0, 1, 1, session} in one field, so a drop can
    // be traced to that field alone.
    const Case dropped[] = {
        {"older session", 0, 1, 1, session - 1}, {"negative clip", -1, 1, 1, session},
        {"negative row", 0, 1, -1, session},     {"MIDI track", 0, 2, 1, session},
        {"missing row", 0, 1, 9, session},       {"clip not in pool", 5, 1, 1, session},
    };
    for (const Case& c : dropped) {
        HandlePlaceClipFromPoolCommandCore(ctx, c.clip, c.track, c.row, c.session);
        EXPECT_TRUE(LayersInUse(audio, 1).empty()) << c.name;
        // A dropped placement is silent: it publishes no error and no new pool state.
        EXPECT_TRUE(Events().empty()) << c.name;
    }
    EXPECT_EQ(history.undoStack.size(), 1u);

    UiCommand place;
    // Uses the values the dropped cases were varied from, which shows that those were refused for
    // their one changed field.
    place.emplace<231>(ui_cmd::PlaceClipFromPoolPayload{0, 1, 1, session});
    ExecuteClipImportCommandCore(ctx, place);
    ASSERT_EQ(LayersInUse(audio, 1).size(), 1u);
    EXPECT_EQ(LayersInUse(audio, 1)[0]->clip, PoolClip(0));
    EXPECT_EQ(history.undoStack.size(), 2u);
    events = Events();
    ASSERT_NE(Last<30>(events), nullptr);
    ASSERT_NE(Last<47>(events), nullptr);
    // The use count follows the layers that play the clip: 0 after the import, 1 after this
    // placement. The state is published again without a request.
    EXPECT_EQ(Last<47>(events)->items[0].uses, 1);

    UiCommand request;
    request.emplace<38>();
    ExecuteClipImportCommandCore(ctx, request);
    EXPECT_NE(Last<47>(Events()), nullptr);
    // Without a song the state is empty with session generation 0 instead of a failure.
    const ClipsPoolState none = BuildClipsPoolState(nullptr);
    EXPECT_TRUE(none.items.empty());
    EXPECT_EQ(none.projectSessionGeneration, 0u);
}

// Four bars are 16 beats, and 16 x 60 / 8 s = 120 BPM. One bar is then 384000 / 4 = 96000 frames,
// so a cut clip ends at frame 95999. A clip that is already one bar long keeps its full length
// even in a quantised cell.
TEST_F(ClipCommands, QuantisedCellsKeepOnlyTheFirstBarOfAWholeClip) {
    // 8 s at 48 kHz reads as 4 bars at 120 BPM.
    struct Case {
        const char* name;
        int quantize_mode;
        int frames;
        float endPoint;
    };
    const Case cases[] = {
        {"four bars, quantised", 1, 384000, 95999.0f},
        {"four bars, free", 0, 384000, 383999.0f},
        {"one bar, quantised", 1, 96000, 95999.0f},
    };
    int id = 1;
    for (const Case& c : cases) {
        // The cases share one session, so each takes its own track id to start with empty cells.
        Track* t = AddTrack(id, c.quantize_mode);
        ui_cmd::AudioImportRecord r = Record(c.frames);
        HandleImportAudioToCellCommandCore(ctx, id, 1, r);
        ASSERT_EQ(LayersInUse(t, 1).size(), 1u) << c.name;
        Layer* layer = LayersInUse(t, 1)[0];
        EXPECT_EQ(layer->StartPoint, 0.0f) << c.name;
        EXPECT_EQ(layer->EndPoint, c.endPoint) << c.name;
        // The same clip placed from the pool is cut the same way.
        HandlePlaceClipFromPoolCommandCore(ctx, layer->clip->id, id, 2, s.song->projectSessionGeneration);
        ASSERT_EQ(LayersInUse(t, 2).size(), 1u) << c.name;
        EXPECT_EQ(LayersInUse(t, 2)[0]->EndPoint, c.endPoint) << c.name;
        ++id;
    }
}

TEST_F(ClipCommands, TakeDeleteAndPromoteAnswerWithTheirResults) {
    Track* rm = AddTrack(1, 1, kTrackRecordMonitor);
    // Rows 0 and 1 have cells and row 2 is null, which keeps "target scene null" (row 2) apart
    // from "target scene out of range" (row 3).
    Track* audio = AddTrack(2, 0, kTrackAudio, 3, 2);
    AddTrack(3, 0, kTrackMidi);
    // A take exists in two places, as a clip in the pool and as an id in the track's list. The
    // handlers look at both, so the helper fills both.
    auto take = [&](int frames) {
        std::vector<float> samples = RampClip(frames);
        AudioClip* c = s.song->create_audio_clip_from_buffer(std::move(samples), 2, frames, kRate, -1);
        rm->rm_take_clip_ids.push_back(c->id);
        return c->id;
    };
    const int32_t usedTake = take(4800);
    const int32_t freeTake = take(4800);
    struct Promote {
        int32_t source, clip, target, row;
        const char* error;
    };
    // The successful promote comes last, so the single layer counted after the loop also proves
    // that the eight failures before it added none.
    const Promote promotes[] = {
        {9, usedTake, 2, 0, "track not found"},
        {1, usedTake, 9, 0, "track not found"},
        {1, 77, 2, 0, "take not found in source track"},
        {1, usedTake, 3, 0, "target track is not audio"},
        {1, usedTake, 1, 0, "target track is not audio"},
        {1, usedTake, 2, -1, "target scene out of range"},
        {1, usedTake, 2, 3, "target scene out of range"},
        {1, usedTake, 2, 2, "target scene null"},
        {1, usedTake, 2, 0, ""},
    };
    for (const Promote& p : promotes) {
        const RmTakePromoteResult r = HandleRmTakePromoteCommandCore(ctx, p.source, p.clip, p.target, p.row);
        EXPECT_EQ(r.error, p.error);
        EXPECT_EQ(r.ok, p.error[0] == '\0') << p.error;
        const std::vector<UiEvent> events = Events();
        // Failures are published too, and the event must carry the same error and layer id as the
        // returned result.
        const RmTakePromoteResult* published = Last<43>(events);
        ASSERT_NE(published, nullptr) << p.error;
        EXPECT_EQ(published->error, p.error);
        EXPECT_EQ(published->layerId, r.layerId);
    }
    ASSERT_EQ(LayersInUse(audio, 0).size(), 1u);
    EXPECT_EQ(LayersInUse(audio, 0)[0]->clip->id, usedTake);
    EXPECT_EQ(rm->rm_take_clip_ids.size(), 2u) << "a promoted take stays in its track's list";

    // Full cell: the promote finds no slot.
    while (audio->scenes[1]->build_free_slot() != nullptr) {
    }
    for (Layer* l : audio->scenes[1]->layers) l->free = 0;
    EXPECT_EQ(HandleRmTakePromoteCommandCore(ctx, 1, usedTake, 2, 1).error, "could not add layer from pool");
    EXPECT_EQ(HandleRmTakePromoteCommandCore(ctx, 1, freeTake, 2, 1).error, "could not add layer from pool");

    struct Delete {
        CoreCommandContext* context;
        int32_t track, clip;
        const char* error;
        bool deletedFromPool;
    };
    CoreCommandContext noSong;
    // The history must not hold the purge back in this test.
    CoreCommandContext noHistory = ctx;
    noHistory.history = nullptr;
    // The order matters. Deleting `usedTake` succeeds but only takes it off the track's list, as
    // the layer in row 0 still plays it. Deleting `freeTake` removes the clip from the pool, so
    // the repeat in the last entry finds nothing.
    const Delete deletes[] = {
        {&noSong, 1, usedTake, "song nullptr", false},
        {&ctx, 9, usedTake, "track not found", false},
        {&ctx, 1, 77, "take or audio clip not found", false},
        {&noHistory, 1, usedTake, "", false},  // a layer still plays it
        {&noHistory, 1, freeTake, "", true},
        {&ctx, 1, freeTake, "take or audio clip not found", false},
    };
    for (const Delete& d : deletes) {
        const RmTakeDeleteResult r = HandleRmTakeDeleteCommandCore(*d.context, d.track, d.clip);
        EXPECT_EQ(r.error, d.error);
        EXPECT_EQ(r.ok, d.error[0] == '\0') << d.error;
        EXPECT_EQ(r.deletedFromPool, d.deletedFromPool) << d.error;
        EXPECT_FALSE(r.deletedFromDisk);
        const std::vector<UiEvent> events = Events();
        const RmTakeDeleteResult* published = Last<42>(events);
        ASSERT_NE(published, nullptr) << d.error;
        EXPECT_EQ(published->error, d.error);
    }
    // Both ids have left the list, yet only the unused clip has left the pool: a successful delete
    // does not imply that the clip is gone.
    EXPECT_TRUE(rm->rm_take_clip_ids.empty());
    EXPECT_NE(PoolClip(usedTake), nullptr);
    EXPECT_EQ(PoolClip(freeTake), nullptr);
}

TEST_F(ClipCommands, MasterClipAndPoolClipRemoval) {
    Track* t = AddTrack(1);
    ui_cmd::AudioImportRecord placed = Record(4800);
    // This import gets id 0 and becomes the master clip; the loose one below gets id 1 and no
    // layer.
    HandleImportAudioToCellCommandCore(ctx, 1, 0, placed);
    ui_cmd::AudioImportRecord loose = Record(4800);
    HandleAddBufferToClipsPoolCommandCore(ctx, loose);
    ASSERT_NE(PoolClip(1), nullptr);
    Events();

    HandleSetMasterClipCommandCore(ctx, 1);
    EXPECT_EQ(s.song->master_clip_id, 1);
    EXPECT_EQ(SessionHistoryActionName(history.undoStack.back(), false), "Set Master Clip");
    std::vector<UiEvent> events = Events();
    ASSERT_NE(Last<50>(events), nullptr);
    EXPECT_EQ(Last<50>(events)->masterClipId, 1);
    const size_t entries = history.undoStack.size();
    // Setting the clip that is already master changes nothing, so it must add no undo entry and
    // publish no event.
    HandleSetMasterClipCommandCore(ctx, 1);
    EXPECT_EQ(history.undoStack.size(), entries);
    EXPECT_EQ(Last<50>(Events()), nullptr);

    // Refused while a layer uses the clip, and while the session history holds entries.
    HandleRemoveClipsPoolClipCommandCore(ctx, 0);
    EXPECT_NE(PoolClip(0), nullptr);
    // Clip 1 has no layer, so here it is only the undo entries that hold the removal back. The
    // pool state is published even though the removal is refused.
    HandleRemoveClipsPoolClipCommandCore(ctx, 1);
    EXPECT_NE(PoolClip(1), nullptr);
    EXPECT_NE(Last<47>(Events()), nullptr);

    // With the entries gone nothing refers to clip 1 any more, and the same command now succeeds.
    history.clear_all();
    HandleRemoveClipsPoolClipCommandCore(ctx, 1);
    EXPECT_EQ(PoolClip(1), nullptr);
    events = Events();
    ASSERT_NE(Last<50>(events), nullptr) << "the master clip left the pool";
    EXPECT_EQ(Last<50>(events)->masterClipId, 0) << "the remaining material became the master";
    ASSERT_NE(Last<47>(events), nullptr);
    EXPECT_EQ(Last<47>(events)->value, 1);
    EXPECT_EQ(LayersInUse(t, 0).size(), 1u);
}

// The index runs the family's branches, and a test's replacement is undone by the reset.
void CountingBranch(CoreThread&, UiCommand&) {}
TEST_F(ClipCommands, BranchesAreInstalledAndRestoredByTheReset) {
    for (int kind : {38, 178, 227, 228, 229, 230, 231, 232, 233})
        EXPECT_FALSE(CommandBranchIsPlaceholder(kind)) << kind;
    // The thread is never started, so DispatchCommand runs the branch right here and its events
    // can be read at once.
    CoreThread core(s.song.get(), s.server, s.song->midi_server, s.server);
    // Registration names no core thread, so the replacement would outlast `core` and reach later
    // tests without the reset.
    ASSERT_TRUE(RegisterCommandBranch(38, &CountingBranch));
    UiCommand request;
    request.emplace<38>();
    DispatchCommand(core, request);
    EXPECT_TRUE(Events().empty());
    ResetCommandBranch(38);
    EXPECT_FALSE(CommandBranchIsPlaceholder(38));
    DispatchCommand(core, request);
    // Getting the event again proves that the reset brought back the family's own branch and not
    // merely a non-placeholder.
    EXPECT_NE(Last<47>(Events()), nullptr);
}

}  // namespace
