// The "audioMidi" object of the preferences file: reading the device choice at start-up and for the
// audio-configuration request (user-interface thread), writing it after a configuration was applied
// (core thread) or sent by the page (user-interface thread), under the settings write lock.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/audio_midi_settings.h"

inline constexpr const char* kLegacyAudioMidiFileName = "SettingsAudioMidi.xml";

// Fills `out` from the preferences file's "audioMidi" object (or, for older files, the audio keys at
// its root), else from the legacy file at `legacy_path`, then completes what the file left open from
// `devices` (host API, default devices, channel-pair lists, MIDI ids); without a directory only the
// file's values and the pure rules apply. True when a source supplied the object and all its keys
// could be read; the record is complete either way.
bool LoadSettingsAudioMidi(const std::string& legacy_path, AudioMidiSettings& out,
                           const AudioDeviceDirectory* devices);

// Writes `settings` as the "audioMidi" object of the preferences file, replacing the old object as a
// whole and keeping every other key. Failures are logged. Returns whether the file was written.
bool SaveSettingsAudioMidi(const AudioMidiSettings& settings, const AudioDeviceDirectory* devices);

// The object that SaveSettingsAudioMidi stores (exposed for the file-format tests).
nlohmann::json BuildAudioMidiObject(const AudioMidiSettings& settings, const AudioDeviceDirectory* devices);

// "HostApiType" as written: the PortAudio type id of a host API name, -1 for names not in the table.
int32_t WrittenHostApiType(const std::string& name);

// 0, 2, 4, ... for every pair that fits in `channels`.
void FillDefaultChannelPairs(std::vector<int32_t>& list, int32_t channels);

// Reads a channel-pair list from a page message: non-negative integers only, sorted, no repeats.
void PreferencesIntListReader(const nlohmann::json& object, const std::string& key,
                              std::vector<int32_t>& out);
