// Editing the session's MIDI map: finding, adding, deleting and clearing mappings, changing their
// input, gesture, CC values and owner, the conversions between track positions, ids and visible track
// numbers, and the checks that keep one MIDI input from driving conflicting mappings (with the texts
// the page shows). User-interface thread, inside an engine pause, so the core thread does not read
// the map meanwhile; the track conversions take the Song's recursive lock briefly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MidiMapping;
class Song;

// The mapping of that owner (-1 GLOBAL) and control name, or null.
MidiMapping* FindMidiMapping(Song& song, int32_t parent_track, const std::string& control_name);
// Appends a new "std"-less mapping with the actions installed; false when the owner already has one.
bool AddMidiMapping(Song& song, int32_t parent_track, const std::string& control_name,
                    const std::string& ctrl_type, const std::string& msg_type, int32_t note, int32_t channel);
bool DeleteMidiMapping(Song& song, int32_t parent_track, const std::string& control_name);
// Deletes every mapping, or only the GLOBAL ones; returns how many went.
int32_t ClearMidiMappings(Song& song, bool global_only);

bool SetMidiMappingCcValues(Song& song, int32_t parent_track, const std::string& control_name, int32_t press,
                            int32_t release);
bool SetMidiMappingGesture(Song& song, int32_t parent_track, const std::string& control_name,
                           const std::string& gesture);
bool SetMidiMappingInput(Song& song, int32_t parent_track, const std::string& control_name,
                         const std::string& ctrl_type, const std::string& message_kind);
bool UpdateMidiControlNote(Song& song, int32_t parent_track, const std::string& control_name, int32_t note,
                           int32_t channel, int32_t& out_note, int32_t& out_channel);
bool SetMidiMappingTrack(Song& song, int32_t parent_track, int32_t new_parent_track,
                         const std::string& control_name);

// Clears the per-button gesture state so no gesture continues across an edit.
void ResetMidiGestureSlots(Song& song);
// Every map change moves the generation: queued gesture events and holds of the old map are dropped.
void BumpMidiMapGeneration(Song& song);
// True while a MIDI Learn capture or a CC calibration runs.
bool IsMidiLearnInProgress(const Song& song);

int32_t TrackIdAtIndex(Song* song, int32_t index);
int32_t TrackIndexToVisibleNumber(Song* song, int32_t index);
int32_t VisibleTrackNumberToIndex(Song* song, int32_t visible_number);
// 0x90/0xB0/0xE0 with the channel clamped to 0..15; 0 for another kind text.
uint64_t MidiMessageKindToStatus(const std::string& kind, int32_t channel);

// Empty when the edit keeps the map consistent, else the text for the page. `existing` is the
// mapping being edited (null when adding); `candidate` the mapping as it would be.
std::string ValidateMidiMappingEdit(Song& song, const MidiMapping* existing, const MidiMapping& candidate);
const MidiMapping* FindMidiMappingWithSameInput(const std::vector<const MidiMapping*>& list,
                                                const MidiMapping* candidate);
std::string DescribeMidiInputConflict(Song& song, const std::vector<const MidiMapping*>& list,
                                      const MidiMapping& candidate);
// The per-button gesture rule for the note or CC button of `candidate` over `set` (the candidate
// included): the first text that applies, empty when the button is consistent. Not for pitch bend.
std::string MidiButtonRuleText(const std::vector<const MidiMapping*>& set, const MidiMapping& candidate);
std::string DescribeMappingOwner(Song& song, const MidiMapping& mapping);
