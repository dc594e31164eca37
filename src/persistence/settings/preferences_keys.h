// The key catalogue of the preferences file: for every key of `SongSettings`, how it is read (type,
// value when missing, accepted values, clamps and fallbacks) and how it is written. Any thread; pure
// functions over a parsed document.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/song_settings.h"

// A key whose value could not be taken: it holds the wrong JSON type.
struct PreferenceKeyError {
    std::string key;
    std::string message;
};

// Reads every key of the catalogue from `doc` (an object) into `settings`, in the catalogue's order.
// A missing key leaves its field as the record has it, except where the catalogue gives a value for
// a missing key. A key of the wrong type falls back to the record's default for that field alone and
// is reported in `errors`; every other key is still read.
void ReadPreferenceKeys(const nlohmann::json& doc, SongSettings& settings,
                        std::vector<PreferenceKeyError>& errors);

// Sets every key of the catalogue (and the legacy arm keys) in `doc`, overwriting old values; keys
// that are not the catalogue's stay.
void WritePreferenceKeys(const SongSettings& settings, nlohmann::json& doc);

// "USER", one of the built-in click names, or else "ORIGINAL".
std::string NormalizePreferencesClickId(const std::string& id);

// The names a "uiTheme" may take.
bool IsKnownUiTheme(const std::string& theme);
