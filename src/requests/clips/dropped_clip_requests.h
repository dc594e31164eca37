// Files the page hands over inside a message: an audio or MIDI file dropped on a cell (a data URL,
// decoded on the decode thread and queued for the core thread as a new layer of the cell) and an
// uploaded audio file (Base64, stored by the decode thread; the reply names the stored path).
// User-interface thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ui_command.h"

class WebRequestTable;
class WebView;

// The longest dropped audio file accepted as one clip: ten minutes, far beyond any loop, while a
// hostile file claiming hours is refused before it is decoded.
inline constexpr double kMaxDroppedAudioSeconds = 600.0;

// What decoding a dropped file gave: the command to queue, or the refusal's error code, its line for
// the debugger output, whether the reply carries the command-ring counters and, for a refusal for
// want of memory, the words the reply's "message" gives the page.
struct DroppedFileDecode {
    UiCommand command;
    const char* error = nullptr;
    const char* text = nullptr;
    bool ui_bus = false;
    std::string message;
};

// Decodes the dropped file's `bytes` (audio or MIDI; `path`, where they were stored, gives the
// decoder by its extension and the clip its name) into the import command for the cell, and removes
// the stored file, whatever the outcome. Any thread.
DroppedFileDecode DecodeDroppedFile(const std::string& path, std::vector<uint8_t> bytes, bool is_midi,
                                    int32_t track_id, int32_t scene_index, double session_rate);

void ExecuteAddAudioClipFromDropRequest(WebView* view, const nlohmann::json& request);
void ExecuteAddMidiClipFromDropRequest(WebView* view, const nlohmann::json& request);
void ExecuteDroppedClipFromSpaRequest(WebView* view, const nlohmann::json& request, std::string_view op,
                                      bool is_midi);
void ExecuteImportAudioFileRequest(WebView* view, const nlohmann::json& request);

// Moves the decoder's frames x channels samples into `out` and empties `decoded`. False, with `out`
// empty and `decoded` untouched, for a shape that is not positive, a product that overflows or a
// buffer shorter than the shape.
bool AdoptDecodedAudioBuffer(std::vector<float>& decoded, int64_t frames, int32_t channels,
                             std::vector<float>& out);

// The last component of a name sent by the page: the text after the last "/" or "\" and after a
// drive prefix such as "C:". Empty when nothing usable is left: the name ends in a separator, is
// "." or "..", or holds a control byte. Whatever the page sends, a file named this way lies directly
// inside its folder.
std::string FinalNameComponent(std::string_view name);

// The private folders that dropped and uploaded files are written to ("QuillvarDrop" and
// "Quillvar_Imported" in the per-user folder, created 0700); empty when they cannot be made.
std::filesystem::path GetDropFolder();
std::filesystem::path GetImportedAudioDirectory();

// Writes the bytes as the file `name` directly inside `folder`, replacing an earlier file of that
// name whole (temporary file created 0600 and exclusively, flushed, renamed); never through a
// symbolic link. False when the file cannot be created or written completely.
bool WritePrivateFileReplacing(const std::filesystem::path& folder, const std::string& name,
                               const std::vector<uint8_t>& bytes, std::filesystem::path& written);

// One diagnostic line of a refused drop on the debugger output: the op's prefix and the text.
void LogClipDropRequest(bool is_midi, std::string_view text);
// The drop reply: "ok", the four echoed texts and, on failure, "error" and optionally "uiBus".
void SendDroppedClipError(WebView* view, std::string_view op, const nlohmann::json& echo, const char* error,
                          bool attach_ui_bus);

void RegisterDroppedClipRequestHandlers(WebRequestTable& table);
