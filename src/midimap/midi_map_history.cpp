// MIDI map snapshots and the edit scope. User-interface thread (capture also on the core thread).
#include "midimap/midi_map_history.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <tuple>

#include "foundation/logging.h"
#include "midimap/midi_mapping.h"
#include "song/song.h"
#include "tracks/track.h"

bool CaptureMidiMappingSnapshot(Song* song, MidiMappingSnapshot& out) {
    if (song == nullptr) return false;
    std::lock_guard<std::recursive_mutex> lock(song->song_mutex);
    MidiMappingSnapshot entries;
    entries.reserve(song->midi_map.size());
    for (const MidiMapping* m : song->midi_map) {
        if (m == nullptr) return false;
        MidiMappingSnapshotEntry e;
        if (m->pendingVisibleTrack == 0 && m->parentTrack >= 0) {
            if (static_cast<size_t>(m->parentTrack) >= song->tracks.size()) return false;
            const Track* track = song->tracks[static_cast<size_t>(m->parentTrack)];
            if (track == nullptr) return false;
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
    try {
        captured_ = CaptureMidiMappingSnapshot(song_, before_);
    } catch (...) {
        captured_ = false;
    }
}

ScopedMidiMappingHistoryEdit::~ScopedMidiMappingHistoryEdit() {
    if (!captured_ || song_ == nullptr || song_->projectSessionGeneration != generation_) return;
    try {
        MidiMappingSnapshot after;
        if (!CaptureMidiMappingSnapshot(song_, after) || after == before_) return;
        song_->mark_modified();
    } catch (const std::exception&) {
        QV_LOG(1) << "[MIDI MAP][HISTORY] snapshot failed: " << label_ << std::endl;
    }
}
