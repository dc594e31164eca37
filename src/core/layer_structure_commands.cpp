// Layer and cell structure edits of the core thread. Every track, cell and layer is found again by the
// ids of the command (the page's view may be stale); a move first takes copies of the cells it changes
// so that one undo puts both back, and a missing piece ends the command before anything changed.
// Core thread only, between blocks; the Song's mutex is held while slots change.
#include "core/layer_structure_commands.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/core_shared_routines.h"
#include "core/engine_pause_scope.h"
#include "core/launch_command_branches.h"
#include "core/layer_edit_support.h"
#include "core/session_history.h"
#include "core/session_history_apply.h"
#include "foundation/logging.h"
#include "foundation/ui_event_publishers.h"
#include "song/song.h"
#include "tracks/layer.h"
#include "tracks/scene.h"
#include "tracks/track.h"
#include "tracks/track_state.h"

namespace {

// Largest number of layers one batch delete accepts; the check is inclusive, so 128 ids pass and
// 129 end the command with nothing changed.
constexpr size_t kMaxBatchLayers = 128;

// Accepts a null track, so callers can pass the result of find_track straight in and test just the
// cell: a non-null cell proves that the track exists too. The sign test comes before the cast,
// since a negative row turned into size_t would become a huge index.
Scene* CellOf(Track* track, int32_t row) {
    if (track == nullptr || row < 0 || static_cast<size_t>(row) >= track->scenes.size()) return nullptr;
    return track->scenes[static_cast<size_t>(row)];
}

// The used slot holding the layer with this id; never a free slot, never one found by position.
Layer* UsedLayerById(const Scene* cell, int32_t id) {
    // Negative ids are refused up front because a layer without an id of its own carries a
    // negative Id, and a command holding -1 would otherwise match the first such layer.
    if (cell == nullptr || id < 0) return nullptr;
    for (Layer* layer : cell->layers) {
        if (layer != nullptr && layer->free == 0 && layer->Id == id) return layer;
    }
    return nullptr;
}

// A slot counts as free only when it is also not held. A deleted layer sets held while its history
// entry may still bring it back, so its slot must not be taken for a new copy.
bool HasFreeSlot(const Scene* cell) {
    if (cell == nullptr) return false;
    return std::any_of(cell->layers.begin(), cell->layers.end(),
                       [](const Layer* l) { return l != nullptr && l->free != 0 && l->held == 0; });
}

bool HasUsedLayer(const Scene* cell) { return cell != nullptr && !CollectLayersInUse(cell).empty(); }

// A copy of `source` in a free slot of `cell`; null when the cell has none.
Layer* CopyLayerInto(Song& song, Layer* source, Scene* cell) {
    Layer* slot = cell->add_layer();
    if (slot == nullptr) return nullptr;
    song.copy_layer_into_slot(source, slot, cell);
    return slot;
}

// Copies into `cell`; a copy stays stopped when the receiving track neither plays nor records.
void CopyLayersInto(Song& song, const std::vector<Layer*>& layers, Scene* cell, Track* receiver) {
    const bool runs = receiver != nullptr && (receiver->playing || receiver->recording);
    for (Layer* layer : layers) {
        Layer* copy = CopyLayerInto(song, layer, cell);
        // A null copy means the cell has no slot to give, so the remaining layers would fail as
        // well and the loop ends here.
        if (copy == nullptr) break;
        if (!runs) copy->active = 0;
    }
}

// Entry for edits that only add a layer, such as a duplicate or a copying drag. No kept cell is
// needed, since the added layer is all that undo has to take away. The redo steps go first because
// they describe a state that this edit has left behind.
void RecordLayerAdded(CoreCommandContext& ctx, Track* track, int32_t row, Layer* layer) {
    if (ctx.history != nullptr) {
        ctx.history->clear_redo_stack();
        ctx.history->record_layer_added(track, row, layer);
    }
    ctx.song->mark_modified();
}

// Takes over the action together with the kept cells it owns. A clockTempoBefore of zero or less
// means the clock was not noted yet; a value already present stays as it is.
void RecordEntry(CoreCommandContext& ctx, SessionHistoryAction&& action) {
    // Noted before any repair of the session's clock runs, so that undo can give the clock back.
    if (action.clockTempoBefore <= 0.0) NoteSessionClockBefore(*ctx.song, action);
    if (ctx.history != nullptr)
        ctx.history->record(std::move(action));
    else
        ctx.song->mark_modified();
}

// Builds the one entry that undoes a move: side A is the source and side B the destination, each
// with the cell as it was before the edit. Both unique_ptrs are moved in, so the caller's are
// empty afterwards. Both tracks must be non-null.
SessionHistoryAction CellsMovedEntry(Track* a, int32_t row_a, std::unique_ptr<Scene> before_a, Track* b,
                                     int32_t row_b, std::unique_ptr<Scene> before_b) {
    SessionHistoryAction action;
    action.kind = CellsSwapped;
    action.track = a;
    action.trackId = a->id;
    action.sceneIndex = row_a;
    action.currentScene = a->current_scene;
    action.sceneA = std::move(before_a);
    action.trackB = b;
    action.trackIdB = b->id;
    action.sceneIndexB = row_b;
    action.currentSceneB = b->current_scene;
    action.sceneB = std::move(before_b);
    return action;
}

// ---- Spread

// The slices of a region of `region_bars` bars, or none when the spread is not possible.
std::vector<double> PlanSlices(int mode, double region_bars, bool across_below, double bars_per_slice,
                               int rows_from_here) {
    std::vector<double> slices;
    if (across_below) {
        // Spreading across the rows below uses each row from the source row to the last one, so
        // fewer than two rows leaves nothing to spread onto. In mode 0 the bars may be fractions:
        // 4 bars over 8 rows gives 0.5 bars each.
        const int c = rows_from_here;
        if (c < 2) return {};
        if (mode == 0) {
            slices.assign(static_cast<size_t>(c), region_bars / c);
        } else {
            // Other modes hand out whole bars, the remainder going one each to the first rows.
            // With 10 bars and 4 rows, w / c is 2 and w % c is 2, so the slices are 3, 3, 2, 2.
            // Fewer bars than rows would leave a row with zero bars, hence the refusal.
            const long w = std::max(1L, std::lround(region_bars));
            if (w < c) return {};
            for (int i = 0; i < c; ++i) slices.push_back(static_cast<double>(w / c + (i < w % c ? 1 : 0)));
        }
        return slices;
    }
    double p = bars_per_slice;
    if (mode == 2) p = std::max(1.0, std::round(p));
    // Written as a negated comparison so that NaN is refused along with zero and negative sizes;
    // infinity passes that test and is caught by isfinite.
    if (!(p > 0.0) || !std::isfinite(p)) return {};
    double remaining = region_bars;
    // Cuts pieces of p bars until the region is used up, and the last piece may be shorter: 10
    // bars at 4 per slice gives 4, 4, 2. The tolerance absorbs subtraction residue; taking 0.1
    // from 1.0 ten times leaves about 1e-16, which would otherwise become an extra sliver. The
    // loop may yield one slice more than there are rows, and the caller refuses that count.
    while (remaining > 1e-9 && static_cast<int>(slices.size()) <= rows_from_here) {
        const double take = std::min(remaining, p);
        slices.push_back(take);
        remaining -= take;
    }
    if (remaining > 1e-9) return {};  // more slices than rows
    return slices;
}

// The source layer's switches, read before the cutting starts. The source is itself reshaped into
// the first slice, so the values are kept apart from it.
struct SliceFlags {
    int32_t mute = 0, solo = 0, stretch = 0;
};

// Turns a layer into one slice by narrowing its selection; the clip itself is not cut. The end
// comes in exclusive while the end point is the last frame included, hence the minus one: frames 0
// to 96000 become points 0 and 95999, and the next slice starts at 96000. The position and play
// start move to the slice's first frame, because the copied ones may lie outside the new range.
void ShapeSlice(Layer* layer, double start, double end_exclusive, double bars, const SliceFlags& source) {
    layer->UseSelection = 1;
    layer->set_start_point(static_cast<float>(start));
    layer->set_end_point(static_cast<float>(end_exclusive - 1.0));
    layer->seek(static_cast<float>(start), 0.0f);
    layer->set_play_start(static_cast<float>(start));
    layer->refresh_start_mode();
    layer->PlaybackBars.exchange(bars);
    layer->set_loop_cycle(0);
    layer->recording = 0;
    layer->Mute = source.mute;
    layer->Solo = source.solo;
    layer->set_time_stretch_enabled(source.stretch != 0);
    layer->bump_change_count();
}

// Both cells of a drag changed: their layer lists and tracks are republished, and a destination cell
// that had nothing playing joins a running transport.
void FinishDrag(CoreCommandContext& ctx, Song& song, Track* src_track, int32_t src_row, Track* dst_track,
                int32_t dst_row, bool dst_had_layers) {
    // The second cell is marked only when it differs from the first, as a copy may be dropped onto
    // its own cell. dst_had_layers must be the value from before the edit; afterwards the new
    // copies would count.
    MarkSceneLayersDirty(ctx, src_track->id, src_row);
    if (src_track != dst_track || src_row != dst_row) MarkSceneLayersDirty(ctx, dst_track->id, dst_row);
    MarkTrackStateDirty(ctx, src_track->id);
    if (dst_track != src_track) MarkTrackStateDirty(ctx, dst_track->id);
    if (!dst_had_layers) StartCellIfTransportRunning(&song, dst_track, dst_row);
}

}  // namespace

// Copies one layer into a row of the same track, which may be its own row. Lookup and copy happen
// under the mutex, while the history entry and the dirty marks follow once it is released. If the
// layer is gone or the target has no slot, nothing is recorded.
void HandleLayerDuplicateCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDuplicatePayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    Track* track = song->find_track(p.trackId);
    Layer* copy = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Scene* target = CellOf(track, p.destSceneIndex);
        Layer* layer = UsedLayerById(CellOf(track, p.sceneIndex), p.layerId);
        if (target == nullptr || layer == nullptr) return;
        copy = CopyLayerInto(*song, layer, target);
    }
    if (copy == nullptr) return;
    RecordLayerAdded(ctx, track, p.destSceneIndex, copy);
    MarkSceneLayersDirty(ctx, track->id, p.destSceneIndex);
    MarkTrackStateDirty(ctx, track->id);
}

void HandleLayerDnDCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDnDPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    // Moving a layer onto its own cell changes nothing and ends here, while a copy onto the same
    // cell goes on and adds a second layer.
    if (p.copy == 0 && p.srcTrackId == p.destTrackId && p.srcSceneIndex == p.destSceneIndex) return;
    Track* src_track = song->find_track(p.srcTrackId);
    Track* dst_track = song->find_track(p.destTrackId);
    bool dst_had_layers = false;
    Layer* copy = nullptr;
    std::optional<SessionHistoryAction> moved;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Scene* src = CellOf(src_track, p.srcSceneIndex);
        Scene* dst = CellOf(dst_track, p.destSceneIndex);
        if (src == nullptr || dst == nullptr) return;
        dst_had_layers = SceneHasLayersInUse(dst_track);
        Layer* layer = UsedLayerById(src, p.srcLayerId);
        if (layer == nullptr) return;
        std::unique_ptr<Scene> before_src, before_dst;
        // Only a move keeps cells for the history, because it changes both of them. If the second
        // cell cannot be kept, the first is put back, so a failed move leaves the track as it was.
        if (p.copy == 0) {
            before_src = KeepCellForHistory(*song, *src_track, p.srcSceneIndex);
            if (before_src == nullptr) return;
            before_dst = KeepCellForHistory(*song, *dst_track, p.destSceneIndex);
            if (before_dst == nullptr) {
                PutKeptCellBack(*src_track, p.srcSceneIndex, std::move(before_src));
                return;
            }
            // Keeping a cell puts another one in its place on the track, so the earlier pointers
            // now belong to the history's side. Cells and layer are looked up again, the layer by
            // the same id; editing through the old pointers would alter the undo state.
            src = CellOf(src_track, p.srcSceneIndex);
            dst = CellOf(dst_track, p.destSceneIndex);
            layer = UsedLayerById(src, p.srcLayerId);
        }
        copy = layer != nullptr ? CopyLayerInto(*song, layer, dst) : nullptr;
        // Covers both a layer not found again and a destination with no slot. The kept cells go
        // back in the reverse order of their keeping; for a copy both pointers are null and
        // nothing needs restoring.
        if (copy == nullptr) {
            if (before_dst != nullptr) PutKeptCellBack(*dst_track, p.destSceneIndex, std::move(before_dst));
            if (before_src != nullptr) PutKeptCellBack(*src_track, p.srcSceneIndex, std::move(before_src));
            return;
        }
        if (p.copy == 0) {
            // The source slot is cleared only once the copy exists, because the copy is read from
            // it.
            src->clear_layer(layer);
            moved = CellsMovedEntry(src_track, p.srcSceneIndex, std::move(before_src), dst_track,
                                    p.destSceneIndex, std::move(before_dst));
        }
    }
    // moved holds a value only for a move, which needs the two-cell entry; a copy is recorded as a
    // plain added layer.
    if (moved)
        RecordEntry(ctx, std::move(*moved));
    else
        RecordLayerAdded(ctx, dst_track, p.destSceneIndex, copy);
    FinishDrag(ctx, *song, src_track, p.srcSceneIndex, dst_track, p.destSceneIndex, dst_had_layers);
}

// Drags a whole cell. A copy changes the destination alone and is undone from its one kept cell; a
// move changes both cells and keeps both. The destination is kept first, so a failure on the
// source has just that one to put back.
void HandleCellDnDCommandCore(CoreCommandContext& ctx, const ui_cmd::CellDnDPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    if (p.copy == 0 && p.srcTrackId == p.destTrackId && p.srcSceneIndex == p.destSceneIndex) return;
    Track* src_track = song->find_track(p.srcTrackId);
    Track* dst_track = song->find_track(p.destTrackId);
    bool dst_had_layers = false;
    SessionHistoryAction action;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Scene* src = CellOf(src_track, p.srcSceneIndex);
        Scene* dst = CellOf(dst_track, p.destSceneIndex);
        if (src == nullptr || dst == nullptr) return;
        dst_had_layers = SceneHasLayersInUse(dst_track);
        // An empty source ends the command before any cell is kept, so an empty drag leaves no
        // undo step.
        if (CollectLayersInUse(src).empty()) return;
        const bool same_cell = src == dst;
        std::unique_ptr<Scene> before_dst = KeepCellForHistory(*song, *dst_track, p.destSceneIndex);
        if (before_dst == nullptr) return;
        dst = CellOf(dst_track, p.destSceneIndex);
        // A copy onto its own cell reads the layers the cell had, not the ones it is being given.
        src = same_cell ? before_dst.get() : CellOf(src_track, p.srcSceneIndex);
        if (p.copy != 0) {
            CopyLayersInto(*song, CollectLayersInUse(src), dst, dst_track);
            action.kind = CellReplaced;
            action.track = dst_track;
            action.trackId = dst_track->id;
            action.sceneIndex = p.destSceneIndex;
            action.currentScene = dst_track->current_scene;
            action.sceneA = std::move(before_dst);
        } else {
            std::unique_ptr<Scene> before_src = KeepCellForHistory(*song, *src_track, p.srcSceneIndex);
            if (before_src == nullptr) {
                PutKeptCellBack(*dst_track, p.destSceneIndex, std::move(before_dst));
                return;
            }
            src = CellOf(src_track, p.srcSceneIndex);
            // Both lists are taken before any copying. Taken later, they would include the copies
            // that had just arrived, and the clearing loops below would remove those together with
            // the originals.
            const std::vector<Layer*> src_layers = CollectLayersInUse(src);
            const std::vector<Layer*> dst_layers = CollectLayersInUse(dst);
            // A move onto a cell with layers swaps the two contents.
            CopyLayersInto(*song, src_layers, dst, dst_track);
            CopyLayersInto(*song, dst_layers, src, src_track);
            for (Layer* layer : src_layers) src->clear_layer(layer);
            for (Layer* layer : dst_layers) dst->clear_layer(layer);
            action = CellsMovedEntry(src_track, p.srcSceneIndex, std::move(before_src), dst_track,
                                     p.destSceneIndex, std::move(before_dst));
        }
    }
    RecordEntry(ctx, std::move(action));
    FinishDrag(ctx, *song, src_track, p.srcSceneIndex, dst_track, p.destSceneIndex, dst_had_layers);
}

// Cuts the selected region of one layer into consecutive slices, the first staying in its row and
// the others going one per row below. Everything that can refuse the spread, from the region and
// the plan to the rows below, is checked before the track's cells are kept. Tracks whose
// quantize_mode is neither 0 nor 2 are left alone.
void HandleLayerSpreadCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerSpreadPayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    Track* track = song->find_track(p.trackId);
    if (track == nullptr || (track->quantize_mode != 0 && track->quantize_mode != 2)) return;
    const int mode = track->quantize_mode;
    std::vector<int32_t> rows_touched;
    SessionHistoryAction action;
    {
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        Scene* cell = CellOf(track, p.sceneIndex);
        if (cell == nullptr) return;
        Layer* layer = UsedLayerById(cell, p.layerId);
        // Falls back to the slot at that position, but only for a used layer without an id of its
        // own. For a command naming 3, slot 3 is accepted when its layer's Id is -1 and refused
        // when it is 9, since that is a different layer.
        if (layer == nullptr && p.layerId >= 0 && static_cast<size_t>(p.layerId) < cell->layers.size()) {
            Layer* at = cell->layers[static_cast<size_t>(p.layerId)];
            if (at != nullptr && at->free == 0 && at->Id < 0) layer = at;
        }
        if (layer == nullptr || layer->clip == nullptr) return;
        const double n = static_cast<double>(layer->clip_frames());
        if (n < 1.0) return;
        // The region runs from s up to but not including e. The stored end point is inclusive, so
        // one is added: points 0 and 191999 give a length of 192000 frames. Without a selection
        // the region is the whole clip.
        double s = 0.0, e = n;
        if (layer->UseSelection != 0) {
            s = std::clamp(static_cast<double>(layer->StartPoint), 0.0, n - 1.0);
            e = std::clamp(static_cast<double>(layer->EndPoint) + 1.0, s, n);
        }
        const double length = e - s;
        if (!(length >= 1.0) || !(e > s)) return;
        const double b = std::isfinite(layer->OriginalBars) && layer->OriginalBars > 0.0
                             ? layer->OriginalBars
                             : layer->PlaybackBars.load();
        // The region gets its share of the clip's bars by length: 192000 of 384000 frames in an
        // 8-bar clip is 4 bars. Mode 2 then rounds to whole bars with a minimum of one, so 3.6
        // becomes 4 and 0.3 becomes 1.
        double region_bars = b * length / n;
        if (mode == 2) region_bars = std::max(1.0, std::round(region_bars));
        if (!(region_bars > 0.0) || !std::isfinite(region_bars)) return;
        const int rows_from_here = static_cast<int>(track->scenes.size()) - p.sceneIndex;
        const std::vector<double> slices =
            PlanSlices(mode, region_bars, p.acrossScenesBelow != 0, p.barsPerSlice, rows_from_here);
        // A single slice would be the layer itself, as with 4 bars at 4 per slice, so at least two
        // are required. They must also fit between the source row and the last row.
        if (slices.size() < 2 || static_cast<int>(slices.size()) > rows_from_here) return;
        // Starts at 1 because row 0 of the plan is the source's own cell. Each row below must hold
        // no used layer and have a slot free for its slice, so existing material is not mixed with
        // the slices.
        for (size_t i = 1; i < slices.size(); ++i) {
            const Scene* target = CellOf(track, p.sceneIndex + static_cast<int32_t>(i));
            if (target == nullptr || HasUsedLayer(target) || !HasFreeSlot(target)) return;
        }
        // The entry keeps the cells of the whole track, indexed by row, instead of just the rows
        // that receive slices. The content type is the same before and after, as a spread does not
        // change it.
        action.kind = TrackCleared;
        action.track = track;
        action.trackId = track->id;
        action.currentScene = track->current_scene;
        action.oldContentType = action.newContentType = track->content_type.load();
        // The slices are cut from copies; the originals go to the history, as older steps name their
        // layers.
        if (!KeepTrackCellsForHistory(*song, *track, action.detachedScenes)) return;
        layer = CopyOfKeptLayer(*action.detachedScenes[static_cast<size_t>(p.sceneIndex)], layer,
                                *track->scenes[static_cast<size_t>(p.sceneIndex)]);
        if (layer == nullptr) {
            // Puts the kept cells back from the last row to the first. The decrement inside the
            // condition lets the unsigned index reach 0 and stop there without wrapping.
            for (size_t r = action.detachedScenes.size(); r-- > 0;)
                PutKeptCellBack(*track, static_cast<int32_t>(r), std::move(action.detachedScenes[r]));
            return;
        }

        const SliceFlags flags{static_cast<int32_t>(layer->Mute), static_cast<int32_t>(layer->Solo),
                               static_cast<int32_t>(layer->TimeStretchEnabled)};
        const uint8_t playing = layer->active;
        double start = std::clamp(std::round(s), 0.0, n - 1.0);
        double cumulative = 0.0;
        for (size_t i = 0; i < slices.size(); ++i) {
            cumulative += slices[i];
            // Each boundary comes from the running total of bars, not from adding up rounded
            // lengths, so rounding errors do not pile up. For a region of 192000 frames and two
            // slices of 2 bars, the first ends at 192000 * 2 / 4 = 96000. The last slice takes e
            // directly, so it does not depend on the sum of the bars being exact.
            const double end =
                i + 1 == slices.size() ? e : s + length * std::clamp(cumulative / region_bars, 0.0, 1.0);
            const double end_exclusive = std::clamp(std::round(end), start + 1.0, n);
            const int32_t row = p.sceneIndex + static_cast<int32_t>(i);
            Layer* slice = layer;
            if (i > 0) {
                // By now the source has already been shaped into the first slice, so the copy
                // starts with that slice's range; ShapeSlice then gives it its own.
                slice = CopyLayerInto(*song, layer, CellOf(track, row));
                if (slice == nullptr) {
                    QV_LOG(1) << "[SPREAD] unexpected destination allocation failure trackId=" << track->id
                              << " sourceScene=" << p.sceneIndex << std::endl;
                    for (size_t r = 0; r < track->scenes.size(); ++r)
                        rows_touched.push_back(static_cast<int32_t>(r));
                    break;
                }
            }
            ShapeSlice(slice, start, end_exclusive, slices[i], flags);
            // The first slice keeps the active value the source had, and the slices in the rows
            // below are set to 1.
            slice->active = i == 0 ? playing : 1;
            rows_touched.push_back(row);
            // The next slice begins exactly where this one ended, so neighbours share no frame and
            // leave no gap.
            start = end_exclusive;
        }
    }
    RecordEntry(ctx, std::move(action));
    // When a copy fails, every row is added on top of those already listed, so duplicates are
    // dropped to mark each row once.
    std::sort(rows_touched.begin(), rows_touched.end());
    rows_touched.erase(std::unique(rows_touched.begin(), rows_touched.end()), rows_touched.end());
    for (int32_t row : rows_touched) MarkSceneLayersDirty(ctx, track->id, row);
    MarkTrackStateDirty(ctx, track->id);
}

void HandleLayerDeleteCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerDeletePayload& p) {
    Song* song = ctx.song;
    if (song == nullptr) return;
    const bool batch = !p.layers.empty();
    // A batch needs 2 to 128 ids and the non-zero generation of the current session, because ids
    // from an earlier project could match unrelated layers. A single delete comes through layerId
    // with an empty list.
    if (batch && (p.layers.size() < 2 || p.layers.size() > kMaxBatchLayers || p.songInstance == 0 ||
                  p.songInstance != song->projectSessionGeneration))
        return;
    std::vector<SessionHistoryAction> entries;
    Track* track = nullptr;
    {
        // The pause is taken before the mutex and, being declared first, is released after it, so
        // the slots change only within the pause. Without an audio server there is nothing to
        // pause.
        std::unique_ptr<EnginePauseScope> pause;
        if (ctx.audio_server != nullptr) pause = std::make_unique<EnginePauseScope>(ctx.audio_server);
        std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
        track = song->find_track(p.trackId);
        Scene* cell = CellOf(track, p.sceneIndex);
        if (cell == nullptr) return;
        std::vector<Layer*> targets;
        if (batch) {
            // A batch names layers by id only: a position would reach whatever layer holds that slot now.
            for (int32_t id : p.layers) targets.push_back(UsedLayerById(cell, id));
        } else {
            targets.push_back(cell->find_layer_or_slot(p.layerId));
        }
        // All targets are checked before the first is removed, so one missing, free or repeated
        // layer refuses the whole batch. With ids 5, 7, 5 the third finds the first among the
        // targets before it and the command ends.
        for (size_t i = 0; i < targets.size(); ++i) {
            Layer* layer = targets[i];
            if (layer == nullptr || layer->free != 0) return;
            if (std::find(targets.begin(), targets.begin() + static_cast<long>(i), layer) !=
                targets.begin() + static_cast<long>(i))
                return;
        }
        for (Layer* layer : targets) {
            SessionHistoryAction action;
            action.kind = LayerRemoved;
            action.track = track;
            action.trackId = track->id;
            action.sceneIndex = p.sceneIndex;
            // The entry points at the layer in its slot, not at a copy. Its id, active value and
            // the song's tempo are read before the discard, while they still describe the state
            // undo has to return to.
            action.layer = layer;
            action.layerId = layer->Id;
            action.layerState = layer->active;
            action.prevTempo = song->get_bpm();
            action.prevOriginalSongSpeed = song->original_song_speed;
            // The repair after the delete resets the clock when no material is left.
            NoteSessionClockBefore(*song, action);
            cell->discard_layer(layer, false);
            // Kept out of new hand-outs while the entry may still bring the layer back.
            layer->held = 1;
            layer->bump_change_count();
            entries.push_back(std::move(action));
        }
    }
    if (entries.empty()) return;
    // All entries of a batch carry the same new gesture id, which ties the separate removals
    // together; a single delete carries 0.
    const uint64_t gesture = batch ? NextInternalGestureId() : 0;
    if (ctx.history != nullptr) {
        ctx.history->clear_redo_stack();
        for (SessionHistoryAction& action : entries) {
            action.gestureId = gesture;
            ctx.history->push(ctx.history->undoStack, std::move(action), false);
        }
    } else {
        // With no history nobody can bring the layers back, so what the entries hold is released
        // at once.
        for (SessionHistoryAction& action : entries) ReleaseSessionHistoryActionResources(action);
    }
    song->mark_modified();
    song->purge_unused_audio_clips();
    MarkSceneLayersDirty(ctx, track->id, p.sceneIndex);
    MarkTrackStateDirty(ctx, track->id);
    RepairSongAfterMaterialEdit(ctx, "layer-remove");
}

// Runs when a recording has ended. A finished take becomes an undoable added layer, and the layer
// goes to the warp render hook if one is set. The track state and the cell's layers are reported
// even when no layer was found.
void HandleLayerRecordedCommandCore(CoreCommandContext& ctx, const ui_cmd::LayerRecordingEndedPayload& p) {
    Song* song = ctx.song;
    // A recording of an earlier session ends after that session is gone: nothing of it is here.
    if (song == nullptr || song->projectSessionGeneration != p.songInstanceId) return;
    Track* track = song->find_track(p.trackId);
    Scene* cell = CellOf(track, p.sceneId);
    Layer* layer = nullptr;
    if (cell != nullptr && p.layerId >= 0) {
        // Matches on the id alone, without asking whether the slot is in use; that is tested
        // below, before an undo step is written.
        for (Layer* candidate : cell->layers) {
            if (candidate != nullptr && candidate->Id == p.layerId) {
                layer = candidate;
                break;
            }
        }
    }
    if (layer != nullptr) {
        // An undo step needs a take that really recorded something, sits in a used slot and is no
        // longer recording; otherwise undo would offer to remove a layer that is empty or still
        // being written.
        if (p.recorded != 0 && layer->free == 0 && !layer->recording && ctx.history != nullptr) {
            ctx.history->clear_redo_stack();
            ctx.history->record_layer_added(track, p.sceneId, layer);
        }
        if (ctx.schedule_layer_warp_render) ctx.schedule_layer_warp_render(layer);
    }
    if (track != nullptr) PublishTrackStateEvent(MakeTrackState(*track, true));
    MarkSceneLayersDirty(ctx, p.trackId, p.sceneId);
}

namespace {

void LayerRecordedBranch(CoreThread& core, UiCommand& cmd) {
    if (const auto* p = cmd.get_if<220>()) HandleLayerRecordedCommandCore(CoreCommandContextOf(core), *p);
}

// One branch serves all five kinds. The payload type follows the kind number, and a command whose
// payload does not match it is ignored.
void LayerStructureBranch(CoreThread& core, UiCommand& cmd) {
    CoreCommandContext& ctx = CoreCommandContextOf(core);
    switch (cmd.kind()) {
        case 181:
            if (const auto* p = cmd.get_if<181>()) HandleLayerDuplicateCommandCore(ctx, *p);
            break;
        case 182:
            if (const auto* p = cmd.get_if<182>()) HandleLayerSpreadCommandCore(ctx, *p);
            break;
        case 183:
            if (const auto* p = cmd.get_if<183>()) HandleLayerDnDCommandCore(ctx, *p);
            break;
        case 184:
            if (const auto* p = cmd.get_if<184>()) HandleCellDnDCommandCore(ctx, *p);
            break;
        case 188:
            if (const auto* p = cmd.get_if<188>()) HandleLayerDeleteCommandCore(ctx, *p);
            break;
        default:
            break;
    }
}

}  // namespace

void InstallLayerStructureCommandBranches(std::array<std::atomic<CommandBranch>, kCommandKindCount>& table) {
    for (int kind : {181, 182, 183, 184, 188}) {
        // These kinds are replaced only where the table already holds a branch; an empty entry
        // stays empty. Kind 220 below is stored whatever the table held.
        if (table[kind].load() != nullptr) table[kind].store(&LayerStructureBranch);
    }
    table[220].store(&LayerRecordedBranch);
}
