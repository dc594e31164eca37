// The project document as the loader reads it: parsing a project file, the typed key reads shared by
// the validation and the loader, the structural validation that runs before any session is touched,
// and the bare-name rule for file names taken from a document. Pure functions; called on the UI thread
// by the loader and by the fuzz target.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Most elements a document's "AudioTracks" may hold: the ordinary tracks of a session and its four
// return tracks.
inline constexpr int32_t kMaxProjectTrackElements = 64 + 4;
// Most layer elements one scene element may hold and warp markers one layer may hold; anything larger
// is not a document this program wrote.
inline constexpr size_t kMaxProjectLayersPerScene = 1024;
inline constexpr size_t kMaxProjectWarpMarkers = 8192;

// Thrown by the typed reads for a key of the wrong kind or a number out of range.
class ProjectKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Typed reads with a default: an absent key (or a value that is not an object) gives the default, a key
// of another kind throws ProjectKeyError. Integers accept any JSON number inside the int32 range (a
// fraction is truncated) and booleans; a number outside the range, NaN or infinite, is refused.
int32_t ReadProjectInt(const nlohmann::json& object, const char* key, int32_t fallback);
double ReadProjectNumber(const nlohmann::json& object, const char* key, double fallback);
bool ReadProjectBool(const nlohmann::json& object, const char* key, bool fallback);
std::string ReadProjectString(const nlohmann::json& object, const char* key, const std::string& fallback);
// True for a JSON integer, or a floating number with an integral value, inside the int32 range.
bool IsProjectInteger(const nlohmann::json& value);

// Opens and parses the file; the first complete JSON value counts, text after it is ignored. False
// with "openFailed", "parseError" or "readError".
bool ParseProjectFile(const std::string& path, nlohmann::json& document, std::string& error);
// The same on text already in memory (no "openFailed").
bool ParseProjectText(const std::string& text, nlohmann::json& document, std::string& error);

// The structural check of a parsed document; the first problem as a camelCase code.
bool ValidateProjectJsonSemantics(const nlohmann::json& document, std::string* errorOut);
// An optional key holding integers in -1..2147483647.
bool ValidateIntegerArrayField(const nlohmann::json& document, const char* key, const char* arrayCode,
                               const char* entryCode, std::string* errorOut);
// The entry's "Channel" when it is an integer 0..15, else -1.
int32_t ReadMidiMapChannel(const nlohmann::json& entry);

// A file name from a document names a file inside the files folder only: not empty, no separator, not
// "." or "..", no drive or root.
bool IsBareProjectFileName(const std::string& name);
