// The page's MIDI exports: "exportMidi:clip" (a cell's MIDI layers, merged or one file each),
// "exportMidi:layer" (one layer), "exportMidi:pool" (every MIDI track), "exportMidi:scenes" and
// "exportMidi:tracks" (the chosen rows or tracks). Each copies the events it needs under the Song's
// lock, asks for a file or a folder, writes Standard MIDI Files and answers once with an "ack".
// User-interface thread; the dispatcher schedules every request instead of running it inside the
// message, and a request made for a page that has since gone does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class WebView;
class WebRequestTable;

using MidiExportPathAnswer = std::function<void(std::optional<std::string>)>;

// Where the exports ask their questions. An empty member uses the program's dialog of that kind;
// tests put scripted answers in its place.
struct MidiExportDialogs {
    std::function<void(const std::string& folder, const std::string& file_name, MidiExportPathAnswer)>
        save_file;
    std::function<void(const std::string& title, const std::string& folder, MidiExportPathAnswer)>
        pick_folder;
    std::function<void(const std::string& caption, const std::string& text, std::function<void()> closed)>
        info_box;
};
void SetMidiExportDialogs(MidiExportDialogs dialogs);

// The handlers: `view` is the page that asked; the answer is posted to it.
void ExecuteExportMidiClipRequest(std::shared_ptr<WebView> view, const nlohmann::json& request);
void ExecuteExportMidiLayerRequest(std::shared_ptr<WebView> view, const nlohmann::json& request);
void ExecuteExportMidiPoolRequest(std::shared_ptr<WebView> view, const nlohmann::json& request);
void ExecuteExportMidiScenesRequest(std::shared_ptr<WebView> view, const nlohmann::json& request);
void ExecuteExportMidiTracksRequest(std::shared_ptr<WebView> view, const nlohmann::json& request);

// Every byte below 32, the double quote and each of * / : < > ? \ | becomes '_'; other bytes (UTF-8
// included) stay; an empty name becomes "clip".
std::string SanitizeExportFileName(std::string_view name);
// ".mid" appended unless the path already ends with exactly ".mid".
std::string EnsureMidExtension(std::string path);
// Replaces the file whole (temporary file, checked flush and close, rename); false when any step failed.
bool WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Binds the five types: each is scheduled with the page and a copy of the request (none for the
// pool) and runs only while that page is still the current one.
void RegisterMidiExportRequestHandlers(WebRequestTable& table);
