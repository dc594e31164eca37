// MIDI map snapshots and the edit scope. User-interface thread (capture also on the core thread).
#include "midimap/midi_map_history.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_command.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "song/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"

bool CaptureMidiMappingSnapshot(Song* song, MidiMappingSnapshot& out) {
    if (song == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    // Entries are gathered here and moved to the output only at the end, so a failed capture
    // leaves the caller's snapshot as it was.
    MidiMappingSnapshot entries;
    entries.reserve(song->midi_map.size());
    for (const MidiMapping* m : song->midi_map) {
        if (m == nullptr) return false;
        MidiMappingSnapshotEntry e;
        if (m->pendingVisibleTrack == 0 && m->parentTrack >= 0) {
            if (static_cast<size_t>(m->parentTrack) >= song->tracks.size()) return false;
            const Track* track = song->tracks[static_cast<size_t>(m->parentTrack)];
            if (track == nullptr) return false;
            // The owner is kept as a track id, not a position, so the snapshot still finds its
            // track after the list is reordered.
            e.trackId = track->id;
        }
        e.pendingVisibleTrack = m->pendingVisibleTrack;
        e.controlName = m->controlName;
        e.ctrlType = m->ctrlType;
        e.msgType = m->msgType;
        e.gesture = m->gesture;
        e.status = m->status;
        e.note = m->note;
        e.channel = m->channel;
        e.ccPressValue = m->ccPressValue;
        e.ccReleaseValue = m->ccReleaseValue;
        entries.push_back(std::move(e));
    }
    // Sorting makes two captures comparable with ==: a map that was only reordered does not count
    // as an edit.
    std::sort(entries.begin(), entries.end(),
              [](const MidiMappingSnapshotEntry& a, const MidiMappingSnapshotEntry& b) {
                  return std::tie(a.trackId, a.pendingVisibleTrack, a.controlName) <
                         std::tie(b.trackId, b.pendingVisibleTrack, b.controlName);
              });
    out = std::move(entries);
    return true;
}

ScopedMidiMappingHistoryEdit::ScopedMidiMappingHistoryEdit(Song* song, std::string label)
    : song_(song), label_(label.empty() ? "Edit MIDI Mapping" : std::move(label)) {
    if (song_ != nullptr) generation_ = song_->projectSessionGeneration;
    // A capture that throws only costs the history entry; the edit itself goes ahead.
    try {
        captured_ = CaptureMidiMappingSnapshot(song_, before_);
    } catch (...) {
        captured_ = false;
    }
}

ScopedMidiMappingHistoryEdit::~ScopedMidiMappingHistoryEdit() {
    // If another project session has begun since construction, the two snapshots would belong to
    // different songs, so nothing is recorded.
    if (!captured_ || song_ == nullptr || song_->projectSessionGeneration != generation_) return;
    // An exception leaving a destructor would end the program, so a failed second capture is
    // logged instead.
    try {
        MidiMappingSnapshot after;
        if (!CaptureMidiMappingSnapshot(song_, after) || after == before_) return;
        // Marked before the push, so a full command ring loses the undo entry but not the modified
        // state.
        song_->mark_modified();
        UiCommand cmd;
        cmd.emplace<125>(
            ui_cmd::MidiMapHistoryPayload{generation_, std::move(before_), std::move(after), label_});
        if (!TryPushUiCommand(cmd))
            QV_LOG(1) << "[MIDI MAP][HISTORY] failed to enqueue " << label_ << std::endl;
    } catch (const std::exception&) {
        QV_LOG(1) << "[MIDI MAP][HISTORY] snapshot failed: " << label_ << std::endl;
    }
}

bool RestoreMidiMappingSnapshot(Song* song, const MidiMappingSnapshot& snapshot,
                                std::vector<MidiMapping*>& out) {
    if (song == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    // The new mappings are owned here until all are built. An early return frees them and leaves
    // `out` untouched.
    std::vector<std::unique_ptr<MidiMapping>> built;
    for (const MidiMappingSnapshotEntry& e : snapshot) {
        int32_t owner = -1;
        if (e.trackId >= 0) {
            auto it = std::find_if(song->tracks.begin(), song->tracks.end(),
                                   [&](const Track* t) { return t != nullptr && t->id == e.trackId; });
            // One missing track fails the whole restore, not just its mapping.
            if (it == song->tracks.end()) return false;
            owner = static_cast<int32_t>(it - song->tracks.begin());
        }
        int32_t pending = e.pendingVisibleTrack;
        if (pending > 0) {
            // The visible number may have gained a track since the capture, in which case the
            // mapping becomes an ordinary one.
            const int32_t index = VisibleTrackNumberToIndex(song, pending);
            if (index >= 0) {
                owner = index;
                pending = 0;
            } else {
                // Pending number 3 gives owner -5. The result is always below -1, so it is neither
                // a position nor GLOBAL.
                owner = -2 - pending;
            }
        }
        auto m = std::make_unique<MidiMapping>();
        m->parentTrack = owner;
        m->pendingVisibleTrack = pending;
        m->set_control_name(e.controlName);
        m->set_ctrl_type(e.ctrlType);
        m->msgType = e.msgType;
        m->gesture = e.gesture;
        m->status = e.status;
        m->note = e.note;
        m->channel = e.channel;
        m->ccPressValue = e.ccPressValue;
        m->ccReleaseValue = e.ccReleaseValue;
        // This comes last because it reads the owner and the pending number, and keeps a toggle
        // only if the control type is already set.
        UpdateMidiControlName(*song, *m, e.controlName);
        built.push_back(std::move(m));
    }
    for (auto& m : built) out.push_back(m.release());
    return true;
}

int32_t ImportMidiMappings(Song& song, std::vector<MidiMapping*>& list, bool keep_track_mappings) {
    std::vector<MidiMapping*> next;
    std::vector<MidiMapping*> replaced;
    int32_t count = 0;
    for (MidiMapping* m : song.midi_map) {
        // Pending mappings have an owner below -1, so they are kept along with the track mappings;
        // only GLOBAL ones and null entries are replaced.
        if (keep_track_mappings && m != nullptr && m->parentTrack != -1) {
            next.push_back(m);
            continue;
        }
        replaced.push_back(m);
        ++count;
    }
    next.insert(next.end(), list.begin(), list.end());
    // The map now owns these mappings, so the caller's list must not still refer to them.
    list.clear();
    song.midi_map.swap(next);
    // Deletion waits until the swap, so the live map never holds a freed mapping.
    for (MidiMapping* m : replaced) delete m;
    song.cc_learn.state = 0;
    ResetMidiGestureSlots(song);
    // The press event handler compares this generation, so events queued under the replaced map
    // are ignored.
    BumpMidiMapGeneration(song);
    // Counts the entries removed, not those imported.
    return count;
}
