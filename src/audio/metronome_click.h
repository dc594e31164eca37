// The metronome's click sounds: the nine built-in presets (three decoded from embedded recordings, six
// synthesised), the user click imported from an audio file, and the process-wide cache of the click
// the preferences select, prepared once as 44100 Hz mono floats. Problems are Spanish texts; the last
// one also waits as a pending error for the start-up information box.
// Threads: the user-interface thread (start-up, preference loading, the page's requests) and whoever
// builds a Song; two mutexes, never held together and never while a click is decoded or loaded.
// Nothing here runs on the audio path: the metronome copies the click into its own voice.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/song_settings.h"

// One preset row: its id and, for the three recorded presets, the complete WAV file.
struct BuiltinMetronomeClick {
    const char* id;
    const unsigned char* wav_bytes;  // null for a synthesised preset
    size_t wav_size;
};

// How a preset is cut, faded and scaled after decoding or synthesis.
struct MetronomeClickTuning {
    const char* id;
    float length_limit_seconds;
    float fade_out_seconds;
    float gain;
};

inline constexpr int kBuiltinMetronomeClickCount = 9;
const BuiltinMetronomeClick* GetBuiltinMetronomeClicks();
const MetronomeClickTuning* GetMetronomeClickTunings();

// "USER" and the preset ids stay; anything else (compared exactly) becomes "ORIGINAL".
std::string NormalizeMetronomeClickId(const std::string& id);

// Where the user click lives: "samples/MetronomeUser.wav" inside the per-user folder. The program's
// own folder (with the built-in "samples") may be read-only and is shared by every user of the
// machine, so an imported click goes where this user can always write. When there is no per-user
// folder it falls back to "samples" under the resource root.
std::filesystem::path GetUserMetronomeClickPath();

// The cache key of the selection: id|user name, and for "USER" the file's size ("|missing" when
// unreadable) and its last-write time, so a replaced file is prepared again.
std::string BuildMetronomeClickCacheKey(const SongSettings& settings);

// Makes the cache hold the click the settings select; a cache hit prepares nothing. On success
// `error` may still hold the warning that the user click was missing and "ORIGINAL" is used.
bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string* error = nullptr);
bool PrepareActiveMetronomeClick(const SongSettings& settings, std::string& error);

// Copies the cached click (preparing it from the preferences snapshot when the cache is empty).
bool TryGetPreparedMetronomeClick(std::vector<float>* samples, int* rate = nullptr);

// Returns the pending error text and clears it.
void TakeMetronomeClickError(std::string& out);
std::string TakeMetronomeClickError();

// Converts a readable audio file (WAV, FLAC, MP3) into the user click file: mono, 44100 Hz, a 6 ms
// fade-out, 16-bit PCM. `display_name` receives the source's stem. Empties the cache on success.
bool ImportUserMetronomeClick(const std::string& source_path, std::string* display_name = nullptr,
                              std::string* error = nullptr);

// The preparation steps, exposed for the cache and the tests.
bool PrepareMetronomeClickSamples(const SongSettings& settings, std::vector<float>* samples, int* rate,
                                  std::string* error);
bool PrepareBuiltinMetronomeClick(const BuiltinMetronomeClick& row, std::vector<float>* samples, int* rate,
                                  std::string* error);
bool LoadExternalMetronomeClick(const std::filesystem::path& path, std::vector<float>* samples, int* rate,
                                std::string* error);
