// MIDI Learn commit and calibration. User-interface thread inside an engine pause.
#include "midimap/midi_map_learn.h"

#include <atomic>
#include <vector>

#include "foundation/logging.h"
#include "foundation/ui_bus.h"
#include "foundation/ui_event.h"
#include "midimap/midi_map_edit.h"
#include "midimap/midi_map_engine.h"
#include "song/midi_mapping.h"
#include "song/song.h"

namespace {

// Carries one learn request from template to live mapping. BeginMidiLearnCapture leaves a heap
// template in song.pending_learned_mapping and arms the capture; the learn_captured_ fields and
// the two atomic flags bring the answer back, and FlushPendingMidiLearnCapture turns it into a
// mapping through MidiLearnProcess or deletes the template. CC calibration runs separately on
// song.cc_learn: its state is set to 1 at the start and must have reached 3 before
// ApplyLearnedCcPressReleaseValues stores anything.
std::atomic<uint64_t> g_capture_counter{1};

uint8_t KindOf(int32_t status) { return static_cast<uint8_t>(status & 0xF0); }

// Data byte and channel go back to -1 because 0 is a valid value for both, while 0 is not a status
// a channel message can have.
void ResetCapturedFields(Song& song) {
    song.learn_captured_status = 0;
    song.learn_captured_data1 = -1;
    song.learn_captured_channel = -1;
}

void PublishRejected(Song& song, const std::string& reason) {
    MidiLearnRejected event{"MIDI Learn rejected: " + reason, song.projectSessionGeneration,
                            song.learn_request_context};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<53>(event);
}

std::vector<const MidiMapping*> MapView(const Song& song) {
    return std::vector<const MidiMapping*>(song.midi_map.begin(), song.midi_map.end());
}

}  // namespace

// Relaxed order is enough: the ids only have to differ, not to order other memory.
uint64_t TakeMidiCaptureId() { return g_capture_counter.fetch_add(1, std::memory_order_relaxed); }

void BeginMidiLearnCapture(Song& song, int32_t parent_track, const std::string& control_name,
                           uint64_t capture_id, const std::string& ctrl_type, const std::string& gesture) {
    // Must come first: a message already captured for the previous template is settled here under
    // its old request id, before the template and learn_request_context are replaced.
    FlushPendingMidiLearnCapture(song);
    song.cc_learn.state = 0;
    song.learn_capture_armed = false;
    song.learn_captured.store(false);
    song.learn_cancelled.store(false);
    ResetCapturedFields(song);
    delete song.pending_learned_mapping;
    song.pending_learned_mapping = nullptr;
    song.learn_request_context = capture_id;
    auto* m = new MidiMapping();
    m->set_control_name(control_name);
    m->set_ctrl_type(ctrl_type);
    m->set_gesture(gesture);
    m->parentTrack = parent_track;
    song.pending_learned_mapping = m;
    // Armed last, once the flags, captured fields and template all belong to the new request.
    song.learn_capture_armed = true;
}

std::string DescribeMidiLearnTarget(Song& song, const MidiMapping& mapping) {
    return DescribeMidiInputConflict(song, MapView(song), mapping);
}

void FlushPendingMidiLearnCapture(Song& song) {
    // The exchange reads and clears the flag in one step, so a cancel is honoured once, and it
    // wins over a message captured for the same template.
    if (song.learn_cancelled.exchange(false)) {
        delete song.pending_learned_mapping;
        song.pending_learned_mapping = nullptr;
        ResetCapturedFields(song);
        return;
    }
    if (!song.learn_captured.exchange(false)) return;
    MidiMapping* m = song.pending_learned_mapping;
    // A capture without a template has nothing to become, for example when a cancel deleted the
    // template while learn_captured stayed set.
    if (m == nullptr) {
        ResetCapturedFields(song);
        return;
    }
    m->msgType = "std";
    m->status = static_cast<uint64_t>(song.learn_captured_status);
    m->note = static_cast<uint64_t>(song.learn_captured_data1);
    m->channel = static_cast<uint64_t>(song.learn_captured_channel);

    const uint8_t kind = KindOf(song.learn_captured_status);
    const bool note_or_cc = kind == 0x80 || kind == 0x90 || kind == 0xB0;
    std::string reason;
    // The template is not in the map yet, so the checks that compare inputs get a view with it
    // appended.
    std::vector<const MidiMapping*> with_template = MapView(song);
    with_template.push_back(m);
    // The first reason found wins. An explicit gesture needs a note or CC on a button control, and
    // press_hold is limited further to the timer nudges of INC_BPM and DEC_BPM. A "double"
    // template that captured status 0xE3 has kind 0xE0 and is refused.
    if (FindMidiMapping(song, m->parentTrack, m->controlName) != nullptr) {
        reason = "mapping already exists";
    } else if (m->gesture != "legacy" && (!note_or_cc || !IsButtonMidiMapMode(*m) ||
                                          (m->gesture == "press_hold" && !IsMomentaryTimerTempoNudge(*m)))) {
        reason = "gesture requires a Note/CC button control";
    } else if (FindMidiMappingWithSameInput(with_template, m) != nullptr) {
        reason = "MIDI input already mapped to " + DescribeMidiLearnTarget(song, *m);
    } else if (note_or_cc) {
        reason = MidiButtonRuleText(with_template, *m);
    }
    if (!reason.empty()) {
        QV_LOG(1) << "[DIAG] MidiLearnRejected control=" << m->controlName << " reason=" << reason
                  << std::endl;
        PublishRejected(song, reason);
        delete m;
        song.pending_learned_mapping = nullptr;
        ResetCapturedFields(song);
        return;
    }
    // Ownership passes to the map below, so the pending pointer is cleared first; left set, the
    // next capture would delete a mapping the map still holds.
    song.pending_learned_mapping = nullptr;
    MidiLearnProcess(song, m, m->parentTrack, m->controlName, m->ctrlType, "std", song.learn_captured_data1,
                     song.learn_captured_channel, true, song.learn_request_context);
    ResetCapturedFields(song);
}

// Leaves status alone: the caller has to set it beforehand, because the kind text in the published
// event is derived from it.
void MidiLearnProcess(Song& song, MidiMapping* m, int32_t parent_track, const std::string& control_name,
                      const std::string& ctrl_type, const std::string& msg_type, int32_t note,
                      int32_t channel, bool publish, uint64_t capture_id) {
    m->parentTrack = parent_track;
    m->ctrlType = ctrl_type;
    m->msgType = msg_type;
    // Widened through a signed type, so -1 becomes all ones and casting back to int32_t gives -1
    // again.
    m->note = static_cast<uint64_t>(static_cast<int64_t>(note));
    m->channel = static_cast<uint64_t>(static_cast<int64_t>(channel));
    UpdateMidiControlName(song, *m, control_name);
    song.midi_map.push_back(m);
    BumpMidiMapGeneration(song);
    const int32_t track_id = TrackIdAtIndex(&song, parent_track);
    QV_LOG(3) << "[MIDI MAP] created controlName=" << control_name << " msgType=" << msg_type
              << " note=" << note << " channel=" << channel
              << " scope=" << (parent_track < 0 ? "selected" : "track") << " trackId=" << track_id
              << std::endl;
    if (!publish) return;
    MidiMapCreated event{control_name, msg_type, MidiMappingKindText(m->status), note,      channel,
                         parent_track, track_id, song.projectSessionGeneration,  capture_id};
    if (UiEventRing* ring = GetUiEventRing()) ring->try_push_alternative<52>(event);
}

bool BeginCcButtonLearn(Song& song, int32_t parent_track, const std::string& control_name,
                        uint64_t capture_id) {
    const MidiMapping* m = FindMidiMapping(song, parent_track, control_name);
    if (m == nullptr || (m->status & 0xF0) != 0xB0 || !IsButtonMidiMapMode(*m) || m->gesture == "legacy")
        return false;
    song.cc_learn.controller = static_cast<int32_t>(m->note);
    song.cc_learn.channel = static_cast<int32_t>(m->channel);
    song.cc_learn.mapping_ref = parent_track;
    song.cc_learn.control_name = control_name;
    song.cc_learn.first_value = -1;
    song.cc_learn.second_value = -1;
    song.cc_learn.capture_id = capture_id;
    ResetMidiGestureSlots(song);
    BumpMidiMapGeneration(song);
    song.cc_learn.state = 1;
    return true;
}

void CancelCcButtonLearn(Song& song) {
    song.cc_learn.state = 0;
    song.cc_learn.first_value = -1;
    song.cc_learn.second_value = -1;
}

bool ApplyLearnedCcPressReleaseValues(Song& song) {
    if (song.cc_learn.state != 3) return false;
    // Back to idle before any validation, so a refused result cannot be applied by a second call.
    song.cc_learn.state = 0;
    // Looked up again by owner and name, since no pointer was kept, and the controller and channel
    // must still match those recorded at the start. Press 127 with release 0 passes; 64 with 64
    // fails, as equal values cannot tell press from release.
    const MidiMapping* m = FindMidiMapping(song, song.cc_learn.mapping_ref, song.cc_learn.control_name);
    const int32_t press = song.cc_learn.first_value;
    const int32_t release = song.cc_learn.second_value;
    if (m == nullptr || (m->status & 0xF0) != 0xB0 ||
        static_cast<int32_t>(m->note) != song.cc_learn.controller ||
        static_cast<int32_t>(m->channel) != song.cc_learn.channel || press < 0 || press > 127 ||
        release < 0 || release > 127 || press == release)
        return false;
    const uint64_t number = m->note;
    const uint64_t channel = m->channel;
    for (MidiMapping* other : song.midi_map) {
        if (other == nullptr || (other->status & 0xF0) != 0xB0 || other->gesture == "legacy") continue;
        if (other->note != number || other->channel != channel) continue;
        other->ccPressValue = static_cast<uint8_t>(press);
        other->ccReleaseValue = static_cast<uint8_t>(release);
    }
    ResetMidiGestureSlots(song);
    BumpMidiMapGeneration(song);
    return true;
}
