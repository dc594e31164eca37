// MIDI Learn: arming a capture of the next message for a mapping template, committing or rejecting
// what the core thread captured, and the two-step calibration of a CC button's press and release
// values. User-interface thread inside an engine pause; the core thread's side (capturing, recording
// the calibration values) lives in the Song's MIDI input path.
#pragma once

#include <cstdint>
#include <string>

class MidiMapping;
class Song;

// Capture ids come from one process-wide counter shared by both learns, starting at 1.
uint64_t TakeMidiCaptureId();

// Flushes a leftover capture, then arms a new one for the template (owner -1 GLOBAL).
void BeginMidiLearnCapture(Song& song, int32_t parent_track, const std::string& control_name,
                           uint64_t capture_id, const std::string& ctrl_type, const std::string& gesture);
// Commits a captured message as a mapping ("midiMapCreated") or rejects it ("midiLearnRejected");
// drops the template of a cancelled capture. Nothing when nothing was captured or cancelled.
void FlushPendingMidiLearnCapture(Song& song);
// Fills `mapping` (the map takes ownership), installs its actions and appends it; publishes
// "midiMapCreated" with `capture_id` when `publish`. The project loader uses it without publishing.
void MidiLearnProcess(Song& song, MidiMapping* mapping, int32_t parent_track, const std::string& control_name,
                      const std::string& ctrl_type, const std::string& msg_type, int32_t note,
                      int32_t channel, bool publish, uint64_t capture_id = 0);
// "MIDI input already mapped to" ... : every other mapping on the same input, " | " between them.
std::string DescribeMidiLearnTarget(Song& song, const MidiMapping& mapping);

// Starts the calibration of an explicit-gesture CC button mapping; false when there is none.
bool BeginCcButtonLearn(Song& song, int32_t parent_track, const std::string& control_name,
                        uint64_t capture_id);
void CancelCcButtonLearn(Song& song);
// Stores a completed calibration on every non-legacy mapping of that controller; the step returns
// to 0 either way. False when the step was not complete or the mapping changed meanwhile.
bool ApplyLearnedCcPressReleaseValues(Song& song);
